// What this process knows of other processes' commits to corpus.db, and the one place that
// decides what a call does about them.
//
// Picking up another process's commit is a read: the manifest is read again, the pipeline's index
// replays the journal the other process wrote (or loads the index file it published), and the term
// graph is read as its writer left it. The process that changes the rows builds the term graph in
// its own call; a reader never builds it, so it never takes the database's write lock and never
// waits for another process's. A search never waits for a lock of this process either: what it
// cannot take at once stays noted, and a later call takes it.
//
// The lock order. Every road takes these locks in this order, skipping any it does not need, and
// none takes an earlier one while it holds a later one:
//
//   0. the data directory's write turn (store/write_turn.hpp), between processes: a writer's,
//      from before its rows' transaction until the term graph took them (a search never takes it);
//   1. the store's index lock (`_index_lock`): every change to the pipeline's index and the term
//      graph's build;
//   2. the pipeline's turn (index_catch_up::pipeline_mutex()): the pipeline is one per process,
//      the index file is written from it;
//   3. the store's database lock (`_db_lock`): the cached count and the memory writes;
//   4. the connection's gate (sql::Connection): one thread inside the writing connection;
//   5. this class's own mutexes: the look's, held across the manifest's reload (a read through
//      the connection's reader, which waits for no write), then the fields', never held across a
//      call out.
//
// The interpreter lock is never held while waiting for any of them: the services that need it
// take it for their own call.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "store/corpus_db.hpp"

namespace vexo::store {

class ForeignCommits {
public:
    // A lock the caller keeps where others reach it (an attribute a caller may replace), taken
    // when free without waiting: held while the returned value lives, none when it was held.
    using TryHold = std::function<std::shared_ptr<void>()>;

    struct Services {
        TryHold index_lock, db_lock;
        // The manifest in memory, read again from corpus.db after another process's commit.
        std::function<void()> reload_manifest;
        // The cached count recounted from the rows (called with the database lock held).
        std::function<void()> publish_count;
        // Whether the pipeline replays the journal (else it is built whole from every row).
        std::function<bool()> takes_changes;
        // Heard before the index changes, so an older start-up snapshot never replaces it.
        std::function<void()> index_changing;
        // With the index lock and the pipeline's turn held: the index brought up to the rows by
        // reading them; true when it changed.
        std::function<bool()> catch_up;
        // A pipeline that takes no changes: built again from every row (`rows`), or emptied. It
        // takes the index lock itself and builds no term graph.
        std::function<void(bool rows)> rebuild;
        // The term graph another process keeps, read as it stands (whether it holds edges).
        std::function<void()> reread_term_graph;
    };

    ForeignCommits(CorpusDb& db, Services services) : db_(db), services_(std::move(services)) {}
    ForeignCommits(const ForeignCommits&) = delete;
    ForeignCommits& operator=(const ForeignCommits&) = delete;

    // At opening: the data version and what the corpus holds are this process's starting point.
    void opened();

    // Whether corpus.db's data version moved since the last look (another process committed):
    // then the manifest is read again and the change is noted for the index. `Wait::IfFree`
    // (the reads) skips the look while another thread of this process is inside the connection,
    // and a later call makes it; a write's look waits its turn.
    enum class Wait { Yes, IfFree };
    bool look(Wait wait);

    // After this process's own write: what the corpus holds now is no other process's change.
    void wrote();

    // The search's catch-up: looks, and when another process's changes are noted brings the index
    // up to them. A pipeline that replays the journal never waits: with the index lock, the
    // pipeline's turn or the database lock held by another thread, the changes stay noted for a
    // later call and the index stays as it stands. A pipeline that takes no changes (a caller's
    // own) is built again whole on the call, and that build waits its turn at the index lock.
    // True when the index changed.
    bool catch_up();

    bool noted() const;

private:
    bool catch_up_replaying();
    bool catch_up_whole();

    CorpusDb& db_;
    Services services_;
    std::mutex look_;
    mutable std::mutex fields_;
    std::int64_t seen_version_ = 0;
    std::optional<ContentStamp> stamp_;
    bool noted_ = false;  // other processes' changes seen since the index last took them
};

}  // namespace vexo::store
