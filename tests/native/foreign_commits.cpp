// The decision a search makes about other processes' commits, over a real corpus.db written through
// a second connection (SQLite's data version moves for it as for another process) and services
// that record what they were asked: what is caught up and when, and that a lock held elsewhere
// leaves the change noted for a later call instead of being waited for.
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "check.hpp"
#include "store/corpus_db.hpp"
#include "store/foreign_commits.hpp"
#include "store/index_catch_up.hpp"
#include "store/sql_values.hpp"

namespace {

using vexo::store::CorpusDb;
using vexo::store::ForeignCommits;
using vexo::store::positional;

// Drives ForeignCommits against a real corpus.db, with a second connection committing as another
// process would. Fake services record each step they are asked to take, so every check compares
// the recorded sequence with the expected one. Fake's flags decide whether each lock can be taken,
// whether the pipeline takes changes, and whether a catch-up changed the index. take() hands over
// the recorded calls and clears them between checks. Two pipelines are covered: one that replays
// changes under both locks, and one that rebuilds after letting the database lock go.
struct Fake {
    std::vector<std::string> calls;
    bool index_free = true, db_free = true, replays = true, changes = true;

    ForeignCommits::TryHold lock(const std::string& name, const bool& free) {
        // free is captured by reference, so flipping index_free or db_free later changes what the
        // next attempt sees.
        return [this, name, &free]() -> std::shared_ptr<void> {
            if (!free) return nullptr;
            calls.push_back("take " + name);
            // The deleter only records the release and ignores the pointer, so the Fake is never
            // deleted through this handle.
            return std::shared_ptr<void>(this, [this, name](void*) { calls.push_back("let go " + name); });
        };
    }

    // Most services just append their word. takes_changes and catch_up return replays and changes,
    // which is how the tests steer the path.
    ForeignCommits::Services services() {
        ForeignCommits::Services s;
        s.index_lock = lock("index", index_free);
        s.db_lock = lock("db", db_free);
        s.reload_manifest = [this] { calls.push_back("manifest"); };
        s.publish_count = [this] { calls.push_back("count"); };
        s.takes_changes = [this] { return replays; };
        s.index_changing = [this] { calls.push_back("changing"); };
        s.catch_up = [this] {
            calls.push_back("catch up");
            return changes;
        };
        s.rebuild = [this](bool rows) { calls.push_back(rows ? "rebuild" : "reset"); };
        s.reread_term_graph = [this] { calls.push_back("graph read"); };
        return s;
    }
    // Returns the calls so far and leaves the list empty, so each check sees only the steps since
    // the last take.
    std::vector<std::string> take() { return std::exchange(calls, {}); }
};

using Calls = std::vector<std::string>;

struct Dir {
    std::filesystem::path path;
    explicit Dir(const std::string& name)
        : path(std::filesystem::temp_directory_path() / ("vexo_native_" + name + "_" + std::to_string(::getpid()))) {
        // Clears anything left from an earlier run with the same name before creating the
        // directory afresh.
        std::filesystem::remove_all(path);
        std::filesystem::create_directories(path);
    }
    ~Dir() { std::filesystem::remove_all(path); }
};

// A row committed by the other connection, as another process's ingest commits one.
void other_adds(vexo::sql::Connection& other, const std::string& id) {
    other.execute("INSERT INTO chunks (doc_id, title, text, source_name, source_file) VALUES (?, '', 'words', 's', 'f')",
                  positional({id}));
    other.commit();
}

// Replaying order: index lock, then database lock, with the count published under both. The
// database lock is let go before the index is marked changing and caught up. The term graph is
// read before the index lock goes.
const Calls kFullCatchUp = {"take index", "take db", "count", "let go db", "changing", "catch up", "graph read",
                            "let go index"};

void a_replaying_pipeline() {
    Dir dir("foreign_replay");
    auto own = CorpusDb::open(dir.path.string());
    auto other = CorpusDb::open(dir.path.string());
    CorpusDb db(own);
    db.ensure_manifest_table();
    Fake fake;
    ForeignCommits commits(db, fake.services());
    commits.opened();

    check(!commits.catch_up() && fake.take().empty(), "nothing committed elsewhere: nothing done");

    other_adds(*other, "a");
    fake.index_free = false;
    check(!commits.catch_up(), "the index held here: nothing caught up");
    // With the index lock unavailable, only the manifest is reloaded, and noted() keeps the change
    // for the next call.
    check(fake.take() == Calls{"manifest"} && commits.noted(), "the manifest is read again, the change stays noted");
    fake.index_free = true;
    // The full sequence runs, and noted() is cleared once catch_up succeeds.
    check(commits.catch_up() && fake.take() == kFullCatchUp && !commits.noted(),
          "the next call catches up, in the lock order, and reads the term graph");
    check(!commits.catch_up() && fake.take().empty(), "taken once");

    other_adds(*other, "b");
    fake.db_free = false;
    check(!commits.catch_up() && commits.noted(), "the database lock held: still noted");
    // With the database lock unavailable, the index lock is taken and let go with nothing between,
    // after the manifest reload.
    check(fake.take() == Calls{"manifest", "take index", "let go index"}, "nothing counted, nothing caught up");
    fake.db_free = true;

    // The pipeline's turn held by another thread (an index file being written).
    std::promise<void> holding, done;
    // The writer holds the pipeline mutex until done is set. holding tells the main thread the
    // mutex is taken before it calls catch_up.
    std::thread writer([&] {
        std::lock_guard turn(vexo::store::index_catch_up::pipeline_mutex());
        holding.set_value();
        done.get_future().wait();
    });
    holding.get_future().wait();
    bool caught = commits.catch_up();
    // The recorded calls are taken before done is set, so they show only the attempt made while
    // the mutex was held.
    Calls during = fake.take();
    done.set_value();
    writer.join();
    // Only the index lock is taken and released, so catch_up does not wait on the pipeline mutex.
    check(!caught && commits.noted() && during == Calls{"take index", "let go index"},
          "the pipeline's turn held: the index is let go at once, still noted");
    fake.changes = false;
    check(!commits.catch_up(), "an index the change leaves as it was");
    // The expected sequence is kFullCatchUp without "graph read", because catch_up reported no
    // change.
    Calls unchanged = kFullCatchUp;
    unchanged.erase(std::find(unchanged.begin(), unchanged.end(), "graph read"));
    check(fake.take() == unchanged, "leaves the term graph unread");

    // A look that would wait for a write of this process under way is left for a later call.
    other_adds(*other, "c");
    // An uncommitted write on the own connection stays open while the other thread looks.
    own->execute("INSERT INTO chunks (doc_id, title, text, source_name, source_file) VALUES ('mine', '', 'w', 's', 'f')");
    std::promise<bool> looked;
    std::thread reader([&] { looked.set_value(commits.look(ForeignCommits::Wait::IfFree)); });
    bool seen = looked.get_future().get();
    reader.join();
    // The look returns false and notes nothing, so row "c" is not lost: the look after the
    // rollback finds it.
    check(!seen && !commits.noted(), "a look while this process writes is not taken");
    own->rollback();
    check(commits.look(ForeignCommits::Wait::IfFree) && commits.noted(), "the next look takes it");
    // Discards whatever the look recorded.
    fake.take();

    own->execute("INSERT INTO chunks (doc_id, title, text, source_name, source_file) VALUES ('mine', '', 'w', 's', 'f')");
    own->commit();
    // wrote() follows the own commit, so the data version that commit moved is not later taken as
    // another process's change.
    commits.wrote();
    fake.changes = true;
    check(commits.catch_up(), "the noted change is caught up");
    fake.take();
    check(!commits.catch_up() && fake.take().empty(), "this process's own commit is no other process's change");
}

void a_pipeline_built_whole() {
    Dir dir("foreign_whole");
    auto own = CorpusDb::open(dir.path.string());
    auto other = CorpusDb::open(dir.path.string());
    CorpusDb db(own);
    db.ensure_manifest_table();
    Fake fake;
    // takes_changes now returns false, so a change is handled by rebuild instead of replay.
    fake.replays = false;
    ForeignCommits commits(db, fake.services());
    commits.opened();

    other_adds(*other, "a");
    // No index lock is taken on this path. Rows are counted under the database lock, the rebuild
    // runs after it is let go, and then the term graph is read.
    check(commits.catch_up() && fake.take() == Calls{"manifest", "take db", "count", "let go db", "rebuild", "graph read"},
          "the rows changed: counted, then built again with the database lock let go");
    // A commit that adds a table but touches no chunk row.
    other->execute("CREATE TABLE elsewhere (k INTEGER)");
    other->commit();
    // The database lock is taken to compare the rows, but nothing is counted or rebuilt, and
    // noted() is cleared.
    check(!commits.catch_up() && fake.take() == Calls{"manifest", "take db", "let go db"} && !commits.noted(),
          "a commit that leaves the rows as they were builds nothing");
    other->execute("DELETE FROM chunks");
    other->commit();
    // With every chunk deleted, rebuild is called with false, which Fake records as "reset".
    check(commits.catch_up() && fake.take() == Calls{"manifest", "take db", "count", "let go db", "reset", "graph read"},
          "no rows left: the index is emptied");
}

}  // namespace

int main() {
    a_replaying_pipeline();
    a_pipeline_built_whole();
    return native_test::finish("foreign_commits");
}
