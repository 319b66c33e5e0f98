// CorpusStore's change check, refresh and watcher of directory sources, added to the class that
// bindings/corpus_store.cpp defines.
#pragma once

#include <nanobind/nanobind.h>

namespace vexo::corpus_store_binding {

void register_directory_sources(nanobind::module_& m);

}  // namespace vexo::corpus_store_binding
