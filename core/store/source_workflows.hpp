// The store's changes of sources as workflows: adding one path, refreshing a directory source,
// removing one source or all. Each writes its rows in one transaction (file_rows), then keeps
// the rest in step in a fixed order: the manifest in memory, the cached count, the index, the
// stored answers, sources.json. What lies outside the database (the index, the caller's view of
// the manifest, the stale marks taken under the caller's lock) is reached through Services, so a
// caller's rebound attribute is obeyed and native tests can put fakes behind it.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <memory>
#include <string>
#include <vector>

#include "store/corpus_db.hpp"
#include "store/file_rows.hpp"
#include "store/index_catch_up.hpp"
#include "store/write_turn.hpp"

namespace vexo::store::workflow {

struct Services {
    // The manifest in memory: `listed` says whether a name is there; `take_entries` reads the
    // named entries back from corpus.db after a write (`replaced`: the add's own, a new map);
    // `forget` drops a removed one; `forget_all` empties it.
    std::function<bool(const std::string& name)> listed;
    std::function<void(const std::vector<std::string>& names, const std::string& replaced)> take_entries;
    std::function<void(const std::string& name)> forget;
    std::function<void()> forget_all;
    std::function<void()> publish_chunk_count;  // recounts the rows into the cached count
    std::function<std::int64_t()> total_chunks;  // the cached count
    std::function<void()> rebuild_index;
    std::function<void()> rebuild_without_term_graph;
    std::function<void()> reset_index;
    std::function<void()> build_term_graph;  // an attached term graph brought up to the rows, under the index lock
    // The data directory's write turn (store/write_turn.hpp), held from before a write's rows
    // until the term graph took them; `note_left_undone` hears, with the turn newly taken by this
    // process, that a write whose process ended left the graph behind.
    std::function<WriteTurn()> take_write_turn;
    std::function<void()> note_left_undone;
    std::function<void()> mark_artifacts_stale;
    std::function<void()> clear_artifacts_with_rows;  // every row, stored answer and manifest entry, at once
    std::function<void()> save_sources;
    std::function<double()> now_ms;  // a steady clock
};

struct Added {
    PathWritten written;
    double index_ms = 0.0;  // the rebuild's time, any wait for the index lock included
    // With the term graph left for later: the write turn, which the caller keeps until
    // finish_adds has built it.
    std::shared_ptr<void> turn;
};

// One path of a source: the rows of the files it read replace every row of those files, whichever
// source held them, in one transaction; every source that changed is recounted there.
// `term_graph_later`: the index takes the rows, the term graph waits for finish_adds (an ingest
// of several paths builds it once, after the last).
Added add_path(FileRows& rows, const Services& services, PathWrite write, bool term_graph_later = false);

// The term graph over the rows of every add that left it for later, once; those writes are then
// finished. Returns its time (ms).
double finish_adds(FileRows& rows, const Services& services);

// A directory source's refresh after its change check found changes.
Refreshed refresh(FileRows& rows, const Services& services, RefreshRows refresh);

struct Removed {
    std::int64_t removed = 0, chunks_removed = 0;
};

// One source with its entry, releasing its claims: the rows of files no other source claims go,
// the others stay counted where they are claimed. A name the manifest does not hold changes nothing.
Removed remove_source(FileRows& rows, const Services& services, const std::string& name);

// Every source and row; `sources` is how many the manifest listed.
Removed remove_all(CorpusDb& db, const Services& services, std::int64_t sources);

// What an index rebuild reaches: the caller's index lock (held, with the indexing flag set, while
// the returned value lives), the pipeline, the fusion retriever and the term graph attached to
// the store, each as the caller has it at that moment.
struct IndexServices {
    std::function<std::shared_ptr<void>()> hold_index;
    std::function<std::int64_t()> total_chunks;  // the cached count
    std::function<std::int64_t()> max_chunks;
    std::function<void(const std::string& line)> say;
    std::function<bool()> takes_changes;  // the pipeline replays changes instead of building whole
    std::function<void()> catch_up;       // brings such a pipeline up to the rows
    std::function<bool()> fusion_attached;
    // Builds from one map of every row: the pipeline too when `with_pipeline`, then the fusion
    // retriever when one is attached (neither when there is no row).
    std::function<void(bool with_pipeline)> build_from_map;
    std::function<void()> build_term_graph;  // an attached term graph, also over no rows
};

// Brings everything built from the rows up to them, under the index lock, on the caller's thread.
void rebuild_index(const IndexServices& services);

// What the start-up indexing run reaches: the index lock (held while the returned value lives,
// the indexing flag cleared when it goes), whether a rebuild already indexed newer rows, and the
// pipeline: caught up with the rows (from index.bin when it serves), or given the snapshot the
// constructor took when it takes no changes.
struct StartUpServices {
    std::function<std::shared_ptr<void>()> hold_index;
    std::function<bool()> newer_build_ran;
    std::function<bool()> takes_changes;
    std::function<std::int64_t()> total_chunks;  // the cached count
    std::function<std::int64_t()> snapshot_size;
    // `before_build` hears that every row is about to be indexed.
    std::function<index_catch_up::Outcome(const std::function<void()>& before_build)> catch_up;
    std::function<void()> index_snapshot;
    std::function<void(const std::string& line)> say;
    std::function<double()> now_s;  // a steady clock
    // The message of an ordinary failure; none for an interrupt or an exit, which pass through.
    std::function<std::optional<std::string>(std::exception_ptr)> ordinary_failure;
};

// The start-up run: its lines say how the index came up to the rows ("  Background indexing N
// chunks..." and "... complete: N chunks in S s", "  Index loaded from index.bin ...", "  Index
// already held ..."), or "  Background indexing failed: " with the message.
void start_up_index(const StartUpServices& services);

}  // namespace vexo::store::workflow
