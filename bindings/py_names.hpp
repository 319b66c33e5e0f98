// Names at the Python boundary. What the store keeps and every road shows is a name's text
// (common/name_text.hpp); what a caller gives as a path is the system's bytes, a str in
// os.fsdecode's form (a stray byte as a surrogate escape).
#pragma once

#include <nanobind/nanobind.h>

#include <string>

#include "common/name_text.hpp"
#include "common/utf8.hpp"
#include "py_text.hpp"
#include "sqlite_bridge.hpp"
#include "store/place.hpp"

namespace vexo::py {

// A path a caller gave (a str or a path-like object) as its name's text; an address is text
// already.
inline std::string path_text(nanobind::handle path) {
    std::string bytes = fs_encode(path);
    return store::is_address(bytes) ? bytes : names::name_text(bytes);
}

// A record's name field (its doc id, title or file) as the store keeps it. The chunker's records
// hold the text already; a str with surrogate escapes holds a name's bytes, and becomes their text.
inline sql::Value name_value(nanobind::handle value, std::size_t index) {
    sql::Value out = bridge::from_python(value, index);
    if (auto* text = std::get_if<std::string>(&out); text && !utf8::is_valid(*text)) *text = names::name_text(*text);
    return out;
}

}  // namespace vexo::py
