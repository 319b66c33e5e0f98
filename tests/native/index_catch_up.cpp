// The store's catch-up over a pipeline double that keeps its documents in a list: which road each
// situation takes (replay, the file, a full build), that the result always equals the rows, when
// the file is written, and the background job's one-run-at-a-time rule.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "check.hpp"
#include "journal_fixture.hpp"
#include "store/chunk_log.hpp"
#include "store/index_catch_up.hpp"

namespace {

namespace catch_up = vexo::store::index_catch_up;
namespace sync = vexo::store::index_sync;
using journal_fixture::fresh_db;
using journal_fixture::put;
using vexo::store::positional;

// Documents are kept as "id=text" strings in the same form rows_of produces, so a test can compare
// the index with the rows by plain vector equality. Each service call is appended to calls, and a
// test reads that list to see which road the catch-up took.
struct FakePipeline {
    std::vector<std::string> docs;  // "id=text", in index order
    std::optional<sync::Position> at;
    std::vector<std::string> calls;
    bool fail_apply = false;
    // What save stored for each path. load restores both the documents and the position from here,
    // so a test can plant a file at any position with any contents by writing into this map, as
    // the longer-index case does.
    std::map<std::string, std::pair<sync::Position, std::vector<std::string>>> files;  // path -> saved

    // The callbacks capture this, so the FakePipeline must outlive the Pipeline it returns. With
    // keeps_files false, load and save are left unset; that is how the plain pipeline checks that
    // the core never asks such a pipeline for a file.
    catch_up::Pipeline services(bool keeps_files = true) {
        catch_up::Pipeline p;
        p.position = [this] { return at; };
        // Records "apply R-A" with the counts of removed ids and added rows; for example,
        // replacing one row gives "apply 1-1". When fail_apply is set it returns false before docs
        // or at change. Otherwise a document is dropped if any removed id matches the part before
        // '=', and added rows are appended in the order given.
        p.apply = [this](std::vector<std::string>& removed, std::vector<sync::Row>& added, const sync::Position& to) {
            calls.push_back("apply " + std::to_string(removed.size()) + "-" + std::to_string(added.size()));
            if (fail_apply) return false;
            std::vector<std::string> kept;
            for (const auto& d : docs) {
                const std::string id = d.substr(0, d.find('='));
                bool gone = false;
                for (const auto& r : removed) gone |= r == id;
                if (!gone) kept.push_back(d);
            }
            for (const auto& r : added) kept.push_back(r.doc_id + "=" + r.text);
            docs = kept;
            at = to;
            return true;
        };
        // A build replaces every document with the given rows, keeps their order and moves to the
        // given position; it never reports failure.
        p.build = [this](std::vector<sync::Row>& rows, const sync::Position& to) {
            calls.push_back("build");
            docs.clear();
            for (const auto& r : rows) docs.push_back(r.doc_id + "=" + r.text);
            at = to;
        };
        // The core compares this count with the row count; the short-index and longer-index cases
        // below depend on it.
        p.documents = [this] { return static_cast<std::int64_t>(docs.size()); };
        if (keeps_files) {
            // A miss sets why to "no such file". The catch-up passes that reason on as set_aside
            // and through its listener.
            p.load = [this](const std::string& path, std::string& why) -> std::optional<sync::Position> {
                calls.push_back("load");
                auto found = files.find(path);
                if (found == files.end()) {
                    why = "no such file";
                    return std::nullopt;
                }
                docs = found->second.second;
                at = found->second.first;
                return at;
            };
            p.save = [this](const std::string& path, const sync::Position& to) {
                calls.push_back("save");
                files[path] = {to, docs};
                // A real file is written as well as the map entry, because the core checks the
                // path on disk; the deleted-file case depends on this.
                std::ofstream(path) << "index";  // the file the core looks for
            };
        }
        return p;
    }
};

// Reads chunks in rowid order. INSERT OR REPLACE gives a replaced row a new rowid, so it moves to
// the end, just as the fake apply appends added rows at the end.
std::vector<std::string> rows_of(vexo::sql::Connection& db) {
    std::vector<std::string> out;
    for (const auto& row : db.execute("SELECT doc_id, text FROM chunks ORDER BY rowid")->fetchall())
        out.push_back(vexo::store::text_of(row[0]) + "=" + vexo::store::text_of(row[1]));
    return out;
}

// The lock callback handed to write_file in these tests returns an empty pointer.
std::shared_ptr<void> no_lock() { return nullptr; }

// Every block runs on one database and one FakePipeline and starts from the state the block before
// it left, so reordering the blocks changes which road each catch-up takes.
void roads() {
    const std::string dir = "/tmp/vexo_catch_up_" + std::to_string(::getpid());
    ::mkdir(dir.c_str(), 0700);
    const std::string path = dir + "/index.bin";
    // A file is due once the entries since it exceed rows/20. With 40 rows that allows 2 entries:
    // one change (the r3 put) is not due, while four changes over 43 rows (4 > 2.15) are due.
    const sync::FileRule rule{0, 20000, 20};  // a file after every change past a twentieth of the rows
    auto db = fresh_db();
    for (int i = 0; i < 40; ++i) put(*db, "r" + std::to_string(i), "text " + std::to_string(i));
    FakePipeline engine;
    auto p = engine.services();

    // Nothing is held and nothing exists at path, so neither a replay nor a load is possible and
    // the only call is a build.
    auto first = catch_up::catch_up(*db, p, path, rule);
    check(engine.calls == std::vector<std::string>{"build"}, "nothing held and no file: a full build");
    check(first.changed && first.write_file && engine.docs == rows_of(*db), "the build equals the rows, file due");
    check(catch_up::write_file(*db, p, path, no_lock) && !engine.calls.empty() && engine.calls.back() == "save",
          "the file is written");
    // At an unchanged position the write is refused. After the file is deleted, the same position
    // writes again, so the core checks the file on disk as well as the position it recorded.
    check(!catch_up::write_file(*db, p, path, no_lock), "a file at this position is not written again");
    std::remove(path.c_str());
    check(catch_up::write_file(*db, p, path, no_lock) && ::access(path.c_str(), F_OK) == 0,
          "a file deleted and asked for again at the same position is written again");

    engine.calls.clear();
    // Replacing an existing row gives one removed id and one added row.
    put(*db, "r3", "changed");
    auto one = catch_up::catch_up(*db, p, path, rule);
    check(engine.calls == std::vector<std::string>{"apply 1-1"}, "one change replays just that change");
    check(one.changed && !one.write_file, "one entry behind 40 rows: the file is not due");
    check(!catch_up::catch_up(*db, p, path, rule).changed, "an index at the newest entry stays");
    for (int i = 0; i < 3; ++i) put(*db, "n" + std::to_string(i), "new");
    check(catch_up::catch_up(*db, p, path, rule).write_file, "past a twentieth of the rows the file is due");
    check(engine.docs == rows_of(*db), "replays equal the rows");

    // A new process: nothing held, the file loads and the changes since are replayed.
    put(*db, "late", "late words");
    // Clearing at and docs makes the engine look like a new process. The file still stands at the
    // first build's position. Since then come r3 (replaced), n0 to n2 and late, so the expected
    // call is "apply 1-5".
    engine.at.reset();
    engine.docs.clear();
    engine.calls.clear();
    catch_up::catch_up(*db, p, path, rule);
    check(engine.calls == std::vector<std::string>{"load", "apply 1-5"}, "the file, then what came after it");
    check(engine.docs == rows_of(*db), "loaded and replayed equals the rows");

    // A failing change leaves an unknown index: the file serves it again.
    engine.fail_apply = true;
    engine.calls.clear();
    put(*db, "x", "x");
    catch_up::catch_up(*db, p, path, rule);
    check(!engine.calls.empty() && engine.calls.front() == "apply 0-1" && engine.calls.back() == "build",
          "a failed replay ends in a build");
    check(engine.docs == rows_of(*db), "and the build equals the rows");
    check(!sync::file_seq(*db), "the file that could not serve is forgotten");
    engine.fail_apply = false;

    // An index of another history (a copy of the database that changed apart) is rebuilt.
    engine.at = sync::Position{vexo::store::chunk_log::epoch(*db), vexo::store::chunk_log::last_seq(*db), "0000000000000000"};
    engine.calls.clear();
    engine.files.clear();
    std::string heard;
    auto other = catch_up::catch_up(*db, p, path, rule, [&](const std::string& why) { heard = why; });
    check(engine.calls == std::vector<std::string>{"load", "build"}, "another history is built again");
    check(other.set_aside == "no such file" && heard == "no such file",
          "the file that could not serve is set aside with the loader's reason, said before the build");

    // A count that disagrees with the rows is never served.
    engine.docs.pop_back();
    engine.calls.clear();
    catch_up::catch_up(*db, p, path, rule);
    check(engine.calls == std::vector<std::string>{"load", "build"} && engine.docs == rows_of(*db),
          "a short index is rebuilt");

    // Nor one that holds more documents than the rows, though its position is theirs.
    check(engine.at.has_value(), "the build stands at the rows' position");
    // This stops the test before *engine.at is dereferenced if the check above failed.
    if (!engine.at) return;
    std::vector<std::string> longer = rows_of(*db);
    longer.push_back("ghost=no row holds this");
    engine.files[path] = {*engine.at, longer};
    std::ofstream(path) << "index";
    engine.at.reset();
    engine.docs.clear();
    engine.calls.clear();
    catch_up::catch_up(*db, p, path, rule);
    check(engine.calls == std::vector<std::string>{"load", "build"} && engine.docs == rows_of(*db),
          "a file at the rows' position holding more documents than the rows is rebuilt");

    // Stale temporaries of killed writes go with the next write; a pipeline without files writes none.
    const std::string stale = path + ".tmp.4242.0";
    std::ofstream(stale) << "half";
    put(*db, "y", "y");
    catch_up::catch_up(*db, p, path, rule);
    check(catch_up::write_file(*db, p, path, no_lock) && ::access(stale.c_str(), F_OK) != 0,
          "the next write removes a killed write's temporary file");
    FakePipeline plain;
    auto q = plain.services(false);
    // With no load or save, build_from_rows never reports a file as due and write_file refuses.
    check(!catch_up::build_from_rows(*db, q).write_file && !catch_up::write_file(*db, q, path, no_lock),
          "a pipeline that keeps no file is never asked for one");
    std::remove(path.c_str());
    std::remove((path + ".lock").c_str());
    ::rmdir(dir.c_str());
}

// The test holds gate, so the first run blocks inside its body and later requests arrive while it
// runs. The starter gives each run a new std::thread and keeps it, so threads.size() counts the
// threads started.
void jobs() {
    std::atomic<int> runs{0};
    std::mutex gate;
    std::unique_lock hold(gate);
    std::vector<std::thread> threads;
    std::vector<std::string> reports;
    catch_up::Job job(
        [&] {
            std::lock_guard wait_for_gate(gate);
            // Only the first run throws, which checks that a failure is reported and that the run
            // requested meanwhile still happens.
            if (++runs == 1) throw std::runtime_error("first run broke");
        },
        [&](std::function<void()> run) { threads.emplace_back(run); },
        [&](const std::string& what) { reports.push_back(what); });
    job.request();
    job.request();
    // The first request starts a run. The next two arrive while that run waits on the gate and
    // together make one more run.
    job.request();  // while the first runs: one more run for both
    // While the run is blocked, a 1 ms wait times out and returns false.
    check(!job.wait(std::chrono::milliseconds(1)), "a run under way is waited for");
    hold.unlock();
    check(job.wait(), "the job ends");
    check(runs == 2 && threads.size() == 1, "requests during a run make one more run on the same thread");
    check(reports == std::vector<std::string>{"first run broke"}, "a failing run is reported, the next one runs");
    job.request();
    check(job.wait() && runs == 3 && threads.size() == 2, "a request after the end starts a new run");
    for (auto& t : threads) t.join();
}

// A store that opens without rows in a process whose pipeline holds another store's rows (this
// directory's before a restore emptied it) still has them to let go of.
void start_up() {
    using Step = catch_up::StartUp;
    // start_up_step chooses from the row count and what documents reports: Nothing when both are
    // zero, CatchUp when there are rows, and Empty when there are no rows but the pipeline holds
    // documents or documents is unset.
    FakePipeline engine;
    auto p = engine.services();
    check(catch_up::start_up_step(p, 0) == Step::Nothing, "no rows and nothing held: nothing to do");
    check(catch_up::start_up_step(p, 3) == Step::CatchUp, "rows are caught up with");
    engine.docs = {"old=rows before the restore"};
    check(catch_up::start_up_step(p, 0) == Step::Empty, "no rows but a pipeline holding some: emptied");
    p.documents = nullptr;
    engine.docs.clear();
    check(catch_up::start_up_step(p, 0) == Step::Empty, "a pipeline that cannot tell what it holds is emptied");
}

}  // namespace

int main() {
    roads();
    jobs();
    start_up();
    return native_test::finish("index_catch_up");
}
