// The store's catch-up (core/store/index_catch_up) over the pipeline the module attribute _orb
// names, read at each call, and the background jobs that keep the term graph and the index file
// up to date off the callers' path on Python threads. Works on the instance's attributes (_db,
// _data_dir, _index_lock, _expander).
#pragma once

#include <nanobind/nanobind.h>

namespace vexo::corpus_store_binding {

// True when the pipeline can take changes and name its position (_apply_changes,
// _index_position); otherwise every build is the pipeline's full index_corpus.
bool pipeline_takes_changes();

// Brings the pipeline's index up to the rows of this store's database: replays the journal from
// the index's position, else loads the index file and replays from there, else builds from every
// row. Call with _index_lock held and only when pipeline_takes_changes(). True when the index changed.
bool catch_up_index(nanobind::handle self);

// The full build from every row (an empty table empties the index), position recorded.
void build_from_rows(nanobind::handle self);

// Asks for a term-graph update on the thread "vexo-term-graph": one run at a time, and requests
// made while one runs become one more run.
void request_term_graph(nanobind::handle self);

// Keeps `thread` for the exit hook, which joins every such thread before the process tears the
// native state down.
void join_at_exit(nanobind::handle thread);

void register_index_catch_up(nanobind::module_& m);

}  // namespace vexo::corpus_store_binding
