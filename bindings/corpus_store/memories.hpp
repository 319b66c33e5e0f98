// CorpusStore's project configuration and agent memories, added to the class that
// bindings/corpus_store.cpp defines. Both read the store's state (_db, _db_lock, _chunk_count)
// as instance attributes and the pipeline as the module attribute _orb at every call.
#pragma once

#include <nanobind/nanobind.h>

namespace vexo::corpus_store_binding {

void register_project_config(nanobind::module_& m);
void register_memories(nanobind::module_& m);

}  // namespace vexo::corpus_store_binding
