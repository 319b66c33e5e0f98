// The store's catch-up (core/store/index_catch_up) over the pipeline the module attribute _orb
// names, read at each call, and the background job that keeps the index file up to date off the
// callers' path on a Python thread. Works on the instance's attributes (_db, _data_dir,
// _index_lock).
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <functional>

#include "store/index_catch_up.hpp"

namespace vexo::corpus_store_binding {

// True when the pipeline can take changes and name its position (_apply_changes,
// _index_position); otherwise every build is the pipeline's full index_corpus.
bool pipeline_takes_changes();

// What a store opening over `rows` rows does to the pipeline _orb names (the core's start_up_step).
store::index_catch_up::StartUp start_up_step(std::int64_t rows);

// Empties the pipeline's index in place (no position named).
void empty_index(nanobind::handle engine);

// Brings the pipeline's index up to the rows of this store's database: replays the journal from
// the index's position, else loads the index file and replays from there, else builds from every
// row (`before_build`, called with the GIL held, hears it first). Call with _index_lock held and
// only when pipeline_takes_changes(); `turn_held` when the caller holds the pipeline's turn too.
// The outcome says whether the index changed and which way it went.
store::index_catch_up::Outcome catch_up_index(nanobind::handle self, const std::function<void()>& before_build = {},
                                              bool turn_held = false);

// The full build from every row (an empty table empties the index), position recorded.
void build_from_rows(nanobind::handle self);

// Keeps `thread` for the exit hook, which joins every such thread before the process tears the
// native state down.
void join_at_exit(nanobind::handle thread);

void register_index_catch_up(nanobind::module_& m);

}  // namespace vexo::corpus_store_binding
