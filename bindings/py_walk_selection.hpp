// What a walk takes, as the chunker's module says it at the moment of the call: its
// TEXT_EXTENSIONS and SKIP_DIRS (rebindable attributes), as the system's bytes. The ingest, the
// change check and the identity decision of a write ask the same selection.
#pragma once

#include <nanobind/nanobind.h>
#include "py_string.hpp"

#include <string>
#include <unordered_set>

#include "py_text.hpp"
#include "store/folder_walk.hpp"

namespace vexo::py {

inline std::unordered_set<std::string> name_set(nanobind::handle values) {
    std::unordered_set<std::string> out;
    for (auto value : values)
        if (PyUnicode_Check(value.ptr())) out.insert(fs_encode(value));
    return out;
}

inline store::WalkSelection walk_selection() {
    nanobind::module_ chunker = nanobind::module_::import_("vexo_retrieval.chunker");
    return {name_set(chunker.attr("TEXT_EXTENSIONS")), name_set(chunker.attr("SKIP_DIRS"))};
}

}  // namespace vexo::py
