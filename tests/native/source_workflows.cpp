// Who owns which rows, on a real corpus.db with fake services: a file held by two sources, one
// name over several paths, one place under two spellings; and the order in which the workflows
// keep the manifest, the count, the index, the stored answers and sources.json in step.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "check.hpp"
#include "temp_files.hpp"
#include "store/corpus_db.hpp"
#include "store/file_rows.hpp"
#include "store/source_workflows.hpp"
#include "store/sql_values.hpp"

namespace st = vexo::store;
namespace wf = vexo::store::workflow;
namespace fs = std::filesystem;

using native_test::write_file;

namespace {

std::string temp_folder() { return native_test::temp_folder("vexo_source_workflows"); }

// A chunk row for file with the given id and text; the text defaults to t, which is why rows_of
// lines end in |t.
st::ChunkRow row(const std::string& id, const std::string& file, const std::string& text = "t") {
    return {id, std::string("title"), text, file, std::monostate{}, std::monostate{}};
}

// A manifest entry with chunks and files at 0; the checks expect the workflow to write the real
// counts, which counts_of reads back.
std::string entry(const std::string& type, const std::string& path) {
    return "{\"type\": \"" + type + "\", \"path\": \"" + path + "\", \"chunks\": 0, \"files\": 0, "
           "\"ingested_at\": \"t\", \"watch\": true}";
}

// (source_name, source_file, text) of every row, sorted.
std::vector<std::string> rows_of(vexo::sql::Connection& db) {
    // Ordering by all three columns makes the list stable, so it can be compared whole.
    std::vector<std::string> out;
    for (auto& r : db.execute("SELECT source_name, source_file, text FROM chunks ORDER BY 1, 2, 3")->fetchall())
        out.push_back(st::text_of(r[0]) + "|" + st::text_of(r[1]) + "|" + st::text_of(r[2]));
    return out;
}

// Cuts the entry's JSON from the chunks key up to the ingested_at key, giving for example
// "chunks": 4, "files": 2; this relies on the key order entry writes. A missing or misplaced key
// gives ?, and a name not in the manifest gives unlisted.
std::string counts_of(st::CorpusDb& db, const std::string& name) {
    for (const auto& m : db.manifest())
        if (m.name == name) {
            auto chunks = m.entry_json.find("\"chunks\": ");
            auto files = m.entry_json.find(", \"ingested_at\"");
            if (chunks == std::string::npos || files == std::string::npos || files < chunks) return "?";
            return m.entry_json.substr(chunks, files - chunks);
        }
    return "unlisted";
}

// The data folder is made before the database is opened in it.
std::shared_ptr<vexo::sql::Connection> open_in(const std::string& data_dir) {
    st::create_data_dir(data_dir);
    return st::CorpusDb::open(data_dir);
}

// Services that record what the workflow asked for, in order.
struct Fake {
    // calls logs every service used, in order; listed_names answers listed, so a name not in it is
    // one the manifest does not hold.
    std::vector<std::string> calls;
    std::vector<std::string> listed_names;
    std::int64_t chunks = 0;
    // clock moves by a fixed amount per index step (12.5 for a full rebuild, 2.5 without the term
    // graph, 10 for the term graph), so now_ms lets the workflow's timings be checked exactly.
    double clock = 0.0;
    // turns_held counts turns not yet let go; a turn's first flag is true only when none was held
    // as it was taken.
    int turns_held = 0;

    wf::Services services() {
        wf::Services s;
        s.listed = [this](const std::string& name) {
            for (const auto& n : listed_names)
                if (n == name) return true;
            return false;
        };
        s.take_entries = [this](const std::vector<std::string>& names, const std::string& replaced) {
            std::string joined;
            for (const auto& n : names) joined += (joined.empty() ? "" : ",") + n;
            // Logged as entries, the names joined by commas, then new and the replaced name if
            // any: an add of one gives entries one new one.
            calls.push_back("entries " + joined + (replaced.empty() ? "" : " new " + replaced));
        };
        s.forget = [this](const std::string& name) { calls.push_back("forget " + name); };
        s.forget_all = [this] { calls.push_back("forget all"); };
        s.publish_chunk_count = [this] { calls.push_back("count"); };
        s.total_chunks = [this] { return chunks; };
        s.rebuild_index = [this] {
            calls.push_back("rebuild");
            clock += 12.5;
        };
        s.rebuild_without_term_graph = [this] {
            calls.push_back("rebuild without term graph");
            clock += 2.5;
        };
        s.reset_index = [this] { calls.push_back("reset"); };
        s.build_term_graph = [this] {
            calls.push_back("term graph");
            clock += 10.0;
        };
        s.take_write_turn = [this] {
            calls.push_back("turn");
            bool first = turns_held == 0;
            ++turns_held;
            // The shared pointer holds this Fake without owning it: its deleter only logs and
            // decrements, and it runs once the last copy of the turn is gone, which the term graph
            // test relies on.
            return st::WriteTurn{std::shared_ptr<void>(this, [this](void*) {
                                     calls.push_back("turn let go");
                                     --turns_held;
                                 }),
                                 first};
        };
        s.note_left_undone = [this] { calls.push_back("left undone"); };
        s.mark_artifacts_stale = [this] { calls.push_back("stale"); };
        s.clear_artifacts_with_rows = [this] { calls.push_back("clear"); };
        s.save_sources = [this] { calls.push_back("save"); };
        s.now_ms = [this] { return clock; };
        return s;
    }
};

struct Store {
    // Members start in the order they are declared: dir before the connection opened in it, and
    // the connection before the two views over it.
    std::string dir = temp_folder();
    std::shared_ptr<vexo::sql::Connection> conn = open_in(dir + "/data");
    st::CorpusDb db{conn};
    st::FileRows files{conn};
    Fake fake;

    Store() { db.ensure_manifest_table(); }
    ~Store() { fs::remove_all(dir); }

    // kept lists files the write leaves as they are, as the unchanged path test shows;
    // term_graph_later keeps the write turn and leaves the term graph to finish_adds.
    wf::Added add(const std::string& name, const std::string& type, const std::string& path,
                  std::vector<st::ChunkRow> rows, std::optional<std::vector<std::string>> kept = std::nullopt,
                  bool term_graph_later = false) {
        st::PathWrite w{name, path, entry(type, path), std::move(rows), {}, std::move(kept), std::nullopt, true};
        return wf::add_path(files, fake.services(), std::move(w), term_graph_later);
    }
};

void a_file_in_two_sources_is_one_version() {
    Store s;
    std::string t = s.dir + "/t", x = t + "/a/x.txt", top = t + "/top.txt";
    write_file(x, "six chunks");
    write_file(top, "top");
    // root holds x.txt's three rows and top.txt's one; sub then writes the same ids for x.txt,
    // under a folder root also covers.
    s.add("root", "directory", t, {row("x:0", x, "old 0"), row("x:1", x, "old 1"), row("x:2", x, "old 2"), row("top:0", top)});
    auto taken = s.add("sub", "directory", t + "/a", {row("x:0", x, "old 0"), row("x:1", x, "old 1"), row("x:2", x, "old 2")});
    check(taken.written.recounted == std::vector<std::string>{"sub", "root"}, "the source that held the file is recounted");
    check(counts_of(s.db, "root") == "\"chunks\": 4, \"files\": 2",
          "root still claims the file under its folder: " + counts_of(s.db, "root"));

    // The file shrinks and root reads it again: every row of it goes, sub's included.
    auto again = s.add("root", "directory", t, {row("x:0", x, "new 0")}, std::vector<std::string>{top});
    // The three rows removed are x.txt's old ones; one new row comes in, and top.txt stays through
    // the kept list. Root's 2 is the new x row and top, and sub's 1 is the new x row under t/a.
    check(rows_of(*s.conn) == std::vector<std::string>{"root|" + x + "|new 0", "root|" + top + "|t"},
          "one version of x.txt stands in the rows");
    check(again.written.change == st::RowChange{1, 3}, "the summary is the rows' change: one added, three removed");
    check(counts_of(s.db, "sub") == "\"chunks\": 1, \"files\": 1", "sub is recounted in the same transaction");
    check(counts_of(s.db, "root") == "\"chunks\": 2, \"files\": 2", "and root counts all its rows");
}

void a_name_holds_several_paths() {
    Store s;
    std::string a = s.dir + "/t1/a.txt", b = s.dir + "/t2/b.txt";
    write_file(a, "alpha");
    write_file(b, "beta");
    s.add("n", "directory", s.dir + "/t1", {row("a:0", a)});
    auto second = s.add("n", "directory", s.dir + "/t2", {row("b:0", b)});
    // The first folder's row is untouched, so the entry counts 2 while path_chunks and path_files
    // give only t2's 1.
    check(second.written.change == st::RowChange{1, 0}, "a second folder adds and removes nothing of the first");
    check(counts_of(s.db, "n") == "\"chunks\": 2, \"files\": 2", "the name's entry counts every path's rows");
    check(second.written.path_chunks == 1 && second.written.path_files == 1, "the path's own rows are told apart");
    // No rows and b listed as kept: the path is read again with nothing changed.
    auto unchanged = s.add("n", "directory", s.dir + "/t2", {}, std::vector<std::string>{b});
    check(unchanged.written.change == st::RowChange{0, 0}, "an unchanged path changes nothing");
    check(rows_of(*s.conn).size() == 2, "and the first folder's row stays");
    auto places = s.files.places("n");
    check(places.size() == 2 && places[0].place == s.dir + "/t1" && places[1].place == s.dir + "/t2",
          "both places are held, in the order given");
}

void one_place_under_two_spellings() {
    Store s;
    // The working folder is saved so it can be restored at the end; a relative path names a
    // different place from each working folder.
    char before[PATH_MAX];
    if (!::getcwd(before, sizeof before)) return check(false, "the working folder can be read");
    std::string notes = s.dir + "/notes", note = notes + "/x.md";
    write_file(note, "apples");
    if (::chdir(s.dir.c_str()) != 0) return check(false, "the test can enter its folder");
    // The relative text notes is given while the working folder is the test folder, and the row
    // names the file relatively too.
    s.add("notes", "directory", "notes", {row("rel:0", "notes/x.md")});
    check(s.files.holds("notes", notes + "/"), "the relative text means the folder it named, however spelled later");
    auto absolute = s.add("notes", "directory", notes, {row("abs:0", note)});
    check(rows_of(*s.conn) == std::vector<std::string>{"notes|" + note + "|t"}, "the file's rows under the other spelling went");
    // The absolute spelling names the same folder, so the relative row is replaced: one removed,
    // one added.
    check(absolute.written.change == st::RowChange{1, 1}, "its spelling changed: one row removed, one added");
    std::string elsewhere = s.dir + "/elsewhere";
    // elsewhere/notes exists, so notes from elsewhere names a real folder, just not the one held.
    fs::create_directories(elsewhere + "/notes");
    if (::chdir(elsewhere.c_str()) != 0) return check(false, "the test can change folder");
    check(!s.files.holds("notes", "notes"), "from another folder the same text names another place");
    // Restoring the working folder keeps the later tests, which run in this process, from
    // resolving their paths here.
    if (::chdir(before) != 0) check(false, "the working folder comes back");
}

void legacy_relative_paths_stay_unplaced() {
    // A stored relative text gets the unplaced prefix; an absolute one is normalised, so
    // /a/./b/../c/ drops the dot, cancels b with .., and loses its trailing slash to give /a/c.
    check(st::legacy_place("docs") == std::string(st::kUnplaced) + "docs", "a stored relative text has no place");
    check(st::legacy_place("/a/./b/../c/") == "/a/c", "a stored absolute text stands for itself");
    check(st::legacy_place("https://h/x") == "https://h/x", "an address is its own place");
}

void the_workflows_keep_the_rest_in_step_in_order() {
    Store s;
    std::string a = s.dir + "/a.txt";
    write_file(a, "alpha");
    auto added = s.add("one", "file", a, {row("a:0", a)});
    // An add takes the turn and runs each step inside it; the turn is let go only after
    // sources.json is saved.
    check(s.fake.calls == std::vector<std::string>{"turn", "entries one new one", "count", "rebuild", "stale", "save",
                                                   "turn let go"},
          "an add, in the write turn: entries, count, index, stale answers, sources.json");
    check(added.index_ms == 12.5, "the index time is the rebuild's");

    s.fake.calls.clear();
    // listed_names is still empty here, so the name is not listed and not even the turn is taken.
    check(wf::remove_source(s.files, s.fake.services(), "nobody").removed == 0 && s.fake.calls.empty(),
          "removing a name the manifest does not hold changes nothing");
    s.fake.listed_names = {"one"};
    auto removed = wf::remove_source(s.files, s.fake.services(), "one");
    check(removed.removed == 1 && removed.chunks_removed == 1, "the source's row is removed");
    // Here the stale mark comes before the turn; with no row left, reset and the term graph take
    // the place of a rebuild.
    check(s.fake.calls == std::vector<std::string>{"stale", "turn", "forget one", "count", "reset", "term graph",
                                                   "save", "turn let go"},
          "answers are marked stale before the rows go; no row left: the index is emptied, not rebuilt");

    s.add("two", "file", a, {row("a:0", a)});
    s.fake.calls.clear();
    // remove_all is expected to clear the stored answers first and to take no write turn.
    auto all = wf::remove_all(s.db, s.fake.services(), 1);
    check(all.removed == 1 && all.chunks_removed == 1, "removing all counts what was there");
    check(s.fake.calls == std::vector<std::string>{"clear", "forget all", "count", "reset", "save"}, "and empties the rest");
}

// An ingest of several paths: the index takes each path's rows, the term graph all of them once,
// and the write turn is kept until it has. A write whose process ended before its graph was built
// is found by the next process to take the turn.
void the_term_graph_waits_for_the_last_path() {
    Store s;
    std::string a = s.dir + "/a.txt", b = s.dir + "/b.txt";
    write_file(a, "alpha");
    write_file(b, "beta");
    // With term_graph_later, each add builds the index without the term graph (2.5 on the clock)
    // and hands the turn to the caller instead of letting it go.
    auto first = s.add("n", "file", a, {row("a:0", a)}, std::nullopt, true);
    auto second = s.add("n", "file", b, {row("b:0", b)}, std::nullopt, true);
    check(s.fake.calls == std::vector<std::string>{"turn", "entries n new n", "count", "rebuild without term graph", "stale", "save",
                                                   "turn", "entries n new n", "count", "rebuild without term graph", "stale", "save"},
          "each path: the index, not the term graph; the turn stays held");
    check(first.index_ms == 2.5 && first.turn && second.turn && s.fake.turns_held == 2 && s.files.unfinished(),
          "the caller holds the turns; the writes are unfinished");
    s.fake.calls.clear();
    // finish_adds builds the term graph once for both writes; 10.0 is that step's advance of the
    // clock.
    double took = wf::finish_adds(s.files, s.fake.services());
    check(took == 10.0 && s.fake.calls == std::vector<std::string>{"term graph"} && !s.files.unfinished(),
          "the term graph once, then the writes are finished");
    first.turn.reset();
    // Each turn has its own deleter; both must run for turns_held to reach 0.
    second.turn.reset();
    check(s.fake.turns_held == 0, "the turn goes with its last holder");

    // A process that ends between its rows and its term graph leaves the write unfinished.
    auto ended = s.add("n", "file", a, {row("a:0", a, "edited")}, std::nullopt, true);
    // The turn is dropped without finish_adds, as a process ending before its term graph would
    // leave it.
    ended.turn.reset();
    s.fake.calls.clear();
    s.add("n", "file", b, {row("b:0", b, "edited")});
    // The next add, not deferred, hears left undone right after taking the turn and finishes the
    // earlier write.
    check(s.fake.calls.size() > 2 && s.fake.calls[0] == "turn" && s.fake.calls[1] == "left undone",
          "the next writer to take the turn hears of the work left");
    check(!s.files.unfinished(), "and finishes it");
    s.fake.calls.clear();
    s.add("n", "file", b, {row("b:0", b, "again")});
    check(std::count(s.fake.calls.begin(), s.fake.calls.end(), "left undone") == 0, "a finished write leaves nothing");
}

// The turn between processes: a second process waits while the first holds it and takes it once
// the first lets go; threads of one process share it.
void the_write_turn_is_one_process_at_a_time() {
    std::string dir = temp_folder(), lock = st::write_turn_file(dir);
    // to_child and to_parent carry one-byte signals: the first child sends h once it holds the
    // turn and waits for g before it ends.
    int to_child[2], to_parent[2];
    if (pipe(to_child) != 0 || pipe(to_parent) != 0) return check(false, "pipes");
    pid_t child = fork();
    if (child == 0) {
        auto turn = st::take_write_turn(lock);
        char c = 'h';
        [[maybe_unused]] auto w = write(to_parent[1], &c, 1);  // held
        [[maybe_unused]] auto r = read(to_child[0], &c, 1);    // told to let go
        // The child leaves with _exit, skipping destructors, so its turn goes only when the
        // process ends; the exit code is 0 only if it held the turn first.
        _exit(turn.first ? 0 : 1);
    }
    char c;
    // The parent waits for h, so both later takers find the turn already held.
    [[maybe_unused]] auto r = read(to_parent[0], &c, 1);
    int status = 0;
    pid_t other = fork();
    if (other == 0) {
        st::TurnWait refuse;
        // An interrupted check that always answers true makes the wait give up with
        // WaitInterrupted, which this second child turns into exit code 0.
        refuse.interrupted = [] { return true; };
        bool interrupted = false;
        try {
            st::take_write_turn(lock, refuse);
        } catch (const st::WaitInterrupted&) {
            interrupted = true;
        }
        _exit(interrupted ? 0 : 1);
    }
    waitpid(other, &status, 0);
    check(WIFEXITED(status) && WEXITSTATUS(status) == 0, "a wait ends when it is interrupted");
    bool noticed = false;
    st::TurnWait wait;
    // With notice_after 0, the notice is expected while the parent waits; the notice is what sends
    // g, so the first child lets go only after the parent has said it waits.
    wait.notice_after = 0;
    wait.notice = [&] {
        noticed = true;
        char go = 'g';
        [[maybe_unused]] auto w = write(to_child[1], &go, 1);
    };
    auto mine = st::take_write_turn(lock, wait);
    waitpid(child, &status, 0);
    check(noticed && mine.first && WIFEXITED(status) && WEXITSTATUS(status) == 0,
          "the second process waited, said so, and took the turn when the first let go");
    fs::create_directory_symlink(dir, dir + "-link");
    // The same folder reached through a symlink gives a lock path spelled another way, yet this
    // process already holds the turn, so first is false.
    auto again = st::take_write_turn(st::write_turn_file(dir + "-link"));
    check(!again.first, "another holder of this process, by another spelling of the folder, shares it");
    // Both holds are released before the folder and the link are removed.
    mine.held.reset();
    again.held.reset();
    fs::remove(dir + "-link");
    fs::remove_all(dir);
}

// A rebuild's steps, as a fake index records them.
struct FakeIndex {
    std::vector<std::string> calls;
    bool replays = true, fusion = false, fail_graph = false;
    std::int64_t chunks = 3;

    wf::IndexServices services() {
        wf::IndexServices s;
        // A shared_ptr made from nullptr with a deleter still runs the deleter when its count
        // reaches zero, so unlock is logged when the rebuild lets the lock go.
        s.hold_index = [this]() -> std::shared_ptr<void> {
            calls.push_back("lock");
            return std::shared_ptr<void>(nullptr, [this](void*) { calls.push_back("unlock"); });
        };
        s.total_chunks = [this] { return chunks; };
        // The warning is for a count past 500000: 500001 adds a say line at index 1, giving 5
        // calls, while 500000 keeps the plain 4.
        s.max_chunks = [] { return std::int64_t{500000}; };
        s.say = [this](const std::string& line) { calls.push_back("say " + line); };
        s.takes_changes = [this] { return replays; };
        s.catch_up = [this] { calls.push_back("catch up"); };
        s.fusion_attached = [this] { return fusion; };
        s.build_from_map = [this](bool with_pipeline) { calls.push_back(with_pipeline ? "map pipeline" : "map fusion"); };
        s.build_term_graph = [this] {
            // With fail_graph, the graph step throws before it is logged, so the last call must be
            // unlock.
            if (fail_graph) throw std::runtime_error("graph failed");
            calls.push_back("graph");
        };
        return s;
    }
};

void a_rebuild_reaches_what_is_attached_under_the_lock() {
    FakeIndex index;
    wf::rebuild_index(index.services());
    check(index.calls == std::vector<std::string>{"lock", "catch up", "graph", "unlock"},
          "a pipeline that replays changes catches up; no map without a fusion retriever");
    // Each run starts from a fresh FakeIndex, so calls and the switches set before do not carry
    // over.
    index = FakeIndex{};
    index.fusion = true;
    wf::rebuild_index(index.services());
    check(index.calls == std::vector<std::string>{"lock", "catch up", "map fusion", "graph", "unlock"},
          "an attached fusion retriever builds from the map");
    index = FakeIndex{};
    index.replays = false;
    wf::rebuild_index(index.services());
    check(index.calls == std::vector<std::string>{"lock", "map pipeline", "graph", "unlock"},
          "a pipeline that takes no changes builds from the map");
    index = FakeIndex{};
    index.chunks = 500001;
    wf::rebuild_index(index.services());
    check(index.calls.size() == 5 && index.calls[1] ==
              "say   WARNING: 500,001 chunks exceeds recommended max (500,000). Consider removing sources or increasing RAM.",
          "past the recommended size the rebuild warns");
    index = FakeIndex{};
    index.chunks = 500000;
    wf::rebuild_index(index.services());
    check(index.calls.size() == 4, "at the recommended size it does not");
    index = FakeIndex{};
    index.fail_graph = true;
    bool raised = false;
    try {
        wf::rebuild_index(index.services());
    } catch (const std::runtime_error&) {
        raised = true;
    }
    check(raised && !index.calls.empty() && index.calls.back() == "unlock", "a failing step lets the lock go and is raised");
}

// The start-up run's lines, as fakes make them.
struct FakeStartUp {
    std::vector<std::string> said;
    bool replays = true, newer = false, fail = false;
    bool unlocked = false;
    double clock = 0.0;
    // An outcome that came from index.bin with 1 change replayed and 1234567 rows; replayed and
    // rows are what the start-up line counts.
    vexo::store::index_catch_up::Outcome outcome{true, false, vexo::store::index_catch_up::Road::FromFile, 1, {}, 1234567};
    std::int64_t count_before = 1234567;  // the cached count when the run began

    wf::StartUpServices services() {
        wf::StartUpServices s;
        s.hold_index = [this]() -> std::shared_ptr<void> {
            return std::shared_ptr<void>(nullptr, [this](void*) { unlocked = true; });
        };
        s.newer_build_ran = [this] { return newer; };
        s.takes_changes = [this] { return replays; };
        s.total_chunks = [this] { return count_before; };
        s.snapshot_size = [] { return std::int64_t{3}; };
        // catch_up calls before_build only on the Built road; each catch-up adds 3.14159 to the
        // clock, said as 3.1s.
        s.catch_up = [this](const std::function<void()>& before_build) {
            if (fail) throw std::runtime_error("disk on fire");
            if (outcome.road == vexo::store::index_catch_up::Road::Built) before_build();
            clock += 3.14159;
            return outcome;
        };
        // Indexing the snapshot adds 0.25, said as 0.2s, for the 3 chunks snapshot_size gives.
        s.index_snapshot = [this] { clock += 0.25; };
        s.say = [this](const std::string& line) { said.push_back(line); };
        s.now_s = [this] { return clock; };
        // ordinary_failure turns a failure into the words to say; returning nothing marks it as
        // one to pass on, as the interrupt case does.
        s.ordinary_failure = [](std::exception_ptr failure) -> std::optional<std::string> {
            try {
                std::rethrow_exception(failure);
            } catch (const std::exception& e) {
                return std::string(e.what());
            }
        };
        return s;
    }
};

void the_start_up_run_says_how_the_index_came() {
    FakeStartUp run;
    wf::start_up_index(run.services());
    check(run.said == std::vector<std::string>{"  Index loaded from index.bin and caught up with 1 change: 1,234,567 chunks in 3.1s"},
          "the file, and the changes replayed after it");
    // Another process committed between the count and the catch-up: the line gives the rows the
    // index came up to, not the count read before.
    run = FakeStartUp{};
    // count_before 1 against rows 33604: the line must follow the outcome, not the count read
    // before.
    run.count_before = 1;
    run.outcome.replayed = 33603;
    run.outcome.rows = 33604;
    wf::start_up_index(run.services());
    check(run.said == std::vector<std::string>{"  Index loaded from index.bin and caught up with 33,603 changes: 33,604 chunks in 3.1s"},
          "the line counts the rows caught up with");
    run = FakeStartUp{};
    run.outcome.road = vexo::store::index_catch_up::Road::Built;
    wf::start_up_index(run.services());
    check(run.said == std::vector<std::string>{"  Background indexing 1,234,567 chunks...",
                                              "  Background indexing complete: 1,234,567 chunks in 3.1s"},
          "every row indexed again: both lines");
    run = FakeStartUp{};
    // With replays false the run indexes the snapshot, so both background lines appear and the
    // second counts the snapshot's 3 chunks.
    run.replays = false;
    wf::start_up_index(run.services());
    check(run.said.size() == 2 && run.said[1] == "  Background indexing complete: 3 chunks in 0.2s",
          "a pipeline that takes no changes indexes the snapshot");
    run = FakeStartUp{};
    run.fail = true;
    wf::start_up_index(run.services());
    check(run.said == std::vector<std::string>{"  Background indexing failed: disk on fire"} && run.unlocked,
          "a failure is said, and the lock goes");
    run = FakeStartUp{};
    run.fail = true;
    auto services = run.services();
    services.ordinary_failure = [](std::exception_ptr) { return std::optional<std::string>(); };  // an interrupt
    bool passed_through = false;
    try {
        wf::start_up_index(services);
    } catch (const std::runtime_error&) {
        passed_through = true;
    }
    check(passed_through && run.said.empty() && run.unlocked, "an interrupt passes through, unsaid, and the lock goes");
    run = FakeStartUp{};
    run.newer = true;
    wf::start_up_index(run.services());
    check(run.said.empty() && run.unlocked, "after a newer build the run says and does nothing");
}

// A case that throws is reported as a failure; the others still run.
void run(const char* name, void (*test)()) {
    try {
        test();
    } catch (const std::exception& e) {
        check(false, std::string(name) + " threw: " + e.what());
    }
}

}  // namespace

int main() {
    run("a file in two sources", a_file_in_two_sources_is_one_version);
    run("a name over several paths", a_name_holds_several_paths);
    run("one place under two spellings", one_place_under_two_spellings);
    run("legacy places", legacy_relative_paths_stay_unplaced);
    run("the workflows' order", the_workflows_keep_the_rest_in_step_in_order);
    run("the term graph once a call", the_term_graph_waits_for_the_last_path);
    run("the write turn", the_write_turn_is_one_process_at_a_time);
    run("the rebuild", a_rebuild_reaches_what_is_attached_under_the_lock);
    run("the start-up run", the_start_up_run_says_how_the_index_came);
    return native_test::finish("source workflows");
}
