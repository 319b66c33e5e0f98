// The store's road to an index that equals the rows: catch-up by journal replay, the index file
// on disk, and the background thread that keeps the file up to date off the callers' path. Works
// on the instance's attributes (_db, _data_dir, _index_lock) and the pipeline as the module
// attribute _orb, read at each call.
#pragma once

#include <nanobind/nanobind.h>

#include <cstddef>
#include <functional>

namespace vexo::corpus_store_binding {

// True when the pipeline can take changes and name its position (_apply_changes,
// _index_position); otherwise every build is the pipeline's full index_corpus.
bool pipeline_takes_changes();

// Which road a catch-up took, for the start-up's console lines: they say what happened.
struct CatchUpRoad {
    enum class Kind { Held, FromFile, Built } kind = Kind::Held;  // the index held, the file, or every row
    std::size_t changes = 0;                                       // journal rows replayed on top
    std::function<void()> before_build;                            // called just before a full build
};

// Brings the pipeline's index up to the rows of this store's database: replays the journal from
// the index's position, else loads the index file and replays from there, else builds from every
// row. Call with _index_lock held and only when pipeline_takes_changes(). True when the index
// changed; `road`, when given, learns which way it went.
bool catch_up_index(nanobind::handle self, CatchUpRoad* road = nullptr);

// The full build from every row (an empty table empties the index), position recorded.
void build_from_rows(nanobind::handle self);

// Keeps `thread` for the exit hook, which joins every such thread before the process tears the
// native state down.
void join_at_exit(nanobind::handle thread);

void register_index_catch_up(nanobind::module_& m);

}  // namespace vexo::corpus_store_binding
