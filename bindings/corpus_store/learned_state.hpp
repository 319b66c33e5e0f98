// CorpusStore's remembered queries, knowledge artifacts and file citations, added to the class
// that bindings/corpus_store.cpp defines.
#pragma once

#include <nanobind/nanobind.h>

namespace vexo::corpus_store_binding {

void register_learned_state(nanobind::module_& m);

}  // namespace vexo::corpus_store_binding
