#include "corpus_store/index_catch_up.hpp"

#include <nanobind/stl/string.h>

#include <sys/stat.h>

#include <mutex>
#include <optional>

#include "corpus_store/instance_state.hpp"
#include "store/chunk_log.hpp"
#include "store/index_sync.hpp"

namespace vexo::corpus_store_binding {

namespace {

using namespace nb::literals;
namespace sync = store::index_sync;

// The pipeline is one per process while index locks are one per store: a second store in the
// same process (tests, tools) must not change the index between another's position read and
// what it does with it. Taken after _index_lock, never while waiting with the GIL held.
std::mutex& engine_mutex() {
    static std::mutex m;
    return m;
}

class EngineTurn {
public:
    EngineTurn() {
        nb::gil_scoped_release unlocked;
        lock_ = std::unique_lock(engine_mutex());
    }

private:
    std::unique_lock<std::mutex> lock_;
};

bool is_ordinary_error(nb::python_error& e) { return e.matches(PyExc_Exception); }

bool pipeline_keeps_files(nb::handle engine) {
    return nb::hasattr(engine, "_save_index") && nb::hasattr(engine, "_load_index");
}

std::string data_path(nb::handle self, const char* name) { return text_of(self.attr("_data_dir") / nb::str(name)); }
std::string index_file_path(nb::handle self) { return data_path(self, "index.bin"); }

std::optional<sync::Position> position_of(nb::handle value) {
    if (value.is_none()) return std::nullopt;
    return sync::Position::from_label(nb::cast<std::string>(value[0]), nb::cast<std::int64_t>(value[1]));
}

std::optional<sync::Position> held_position(nb::handle engine) { return position_of(engine.attr("_index_position")()); }

sync::Plan plan_for(nb::handle self, const std::optional<sync::Position>& held) {
    auto db = connection_of(self);
    nb::gil_scoped_release unlocked;
    return sync::plan(*db, held);
}

// The cheap insurance that the index holds as many documents as there are rows; a hand edit or
// a file that is not what its position says shows here.
bool holds_row_count(nb::handle engine, std::int64_t rows) {
    if (!nb::hasattr(engine, "_N")) return true;
    return nb::cast<std::int64_t>(engine.attr("_N")) == rows;
}

nb::str py(const std::string& s) { return nb::str(s.data(), s.size()); }

// After a full build: an empty change names the position the build stands at. A pipeline that
// refuses it keeps an index that is right but unnamed, so the next change builds in full again.
void record_position(nb::handle engine, const sync::Position& at) {
    try {
        engine.attr("_apply_changes")(nb::list(), nb::list(), py(at.label()), at.seq);
    } catch (nb::python_error& e) {
        if (!is_ordinary_error(e)) throw;
    }
}

// Applies a plan that needs no full build; false when it cannot serve (a rebuild is due, or the
// result disagrees with the rows). A pipeline that fails part-way through a change holds an
// index nobody can name: the caller rebuilds.
bool serve(nb::handle engine, sync::Plan& plan, bool& changed) {
    if (plan.step == sync::Step::Rebuild) return false;
    if (plan.step == sync::Step::Replay) {
        nb::list removed, added;
        for (const auto& id : plan.removed) removed.append(py(id));
        for (auto& row : plan.added) {
            added.append(nb::make_tuple(py(row.doc_id), py(row.title), py(row.text)));
            row = {};
        }
        try {
            engine.attr("_apply_changes")(removed, added, py(plan.target.label()), plan.target.seq);
        } catch (nb::python_error& e) {
            if (!is_ordinary_error(e)) throw;
            return false;
        }
        changed = true;
    }
    return holds_row_count(engine, plan.rows);
}

// The index file when it belongs to these rows: loaded, then the changes made since replayed.
// A file that cannot serve them is forgotten, so that the next write replaces it.
bool serve_from_file(nb::handle self, nb::handle engine) {
    if (!pipeline_keeps_files(engine)) return false;
    std::string path = index_file_path(self);
    struct stat info;
    if (::stat(path.c_str(), &info) != 0) return false;
    std::optional<sync::Position> loaded;
    try {
        loaded = position_of(engine.attr("_load_index")(py(path)));
    } catch (nb::python_error& e) {
        if (!is_ordinary_error(e)) throw;
    }
    bool changed = false;
    if (loaded) {
        sync::Plan plan = plan_for(self, loaded);
        if (serve(engine, plan, changed)) return true;
    }
    auto db = connection_of(self);
    nb::gil_scoped_release unlocked;
    sync::file_rejected(*db);
    return false;
}

void empty_index(nb::handle engine) {
    engine.attr("_indexed") = false;
    for (const char* name : {"_postings_idx", "_postings_tf", "_idf", "_doc_ids", "_doc_texts", "_doc_titles"})
        engine.attr(name).attr("clear")();
    engine.attr("_N") = 0;
}

void full_build(nb::handle self, nb::handle engine) {
    auto db = connection_of(self);
    sync::Snapshot snapshot;
    {
        nb::gil_scoped_release unlocked;
        snapshot = sync::read_all(*db);
    }
    if (snapshot.rows.empty()) {
        empty_index(engine);
    } else {
        nb::dict corpus;
        nb::str title_key("title"), text_key("text");
        for (auto& row : snapshot.rows) {
            nb::dict entry;
            entry[title_key] = py(row.title);
            entry[text_key] = py(row.text);
            corpus[py(row.doc_id)] = entry;
            row = {};  // held once, not twice, while the map grows
        }
        snapshot.rows = {};
        engine.attr("index_corpus")(corpus);
    }
    record_position(engine, snapshot.at);
}

// ---- background work ---------------------------------------------------------------------------

// One background job of a store: at most one thread runs it, and a request while it runs makes
// it run once more. The state lives on the instance and is touched only with the GIL held.
struct Job {
    const char* thread_attr;
    const char* again_attr;
    const char* thread_name;
    const char* failure_line;
    void (*body)(nb::handle self);
};

void run_job(nb::object self, const Job& job) {
    for (;;) {
        nb::setattr(self, job.again_attr, nb::bool_(false));
        try {
            job.body(self);
        } catch (nb::python_error& e) {
            if (!is_ordinary_error(e)) {
                nb::setattr(self, job.thread_attr, nb::none());
                throw;
            }
            bridge::print_line(std::string(job.failure_line) + text_of(e.value()));
        } catch (const std::exception& e) {
            // A database or file error of the job; the next request tries again.
            bridge::print_line(std::string(job.failure_line) + e.what());
        }
        // Held so that dropping the attribute frees nothing (no finaliser runs, no other thread
        // gets the GIL) between the look at the request flag and the end of the run.
        nb::object me = nb::getattr(self, job.thread_attr, nb::none());
        if (bridge::truthy(nb::getattr(self, job.again_attr, nb::bool_(false)))) continue;
        nb::setattr(self, job.thread_attr, nb::none());
        return;
    }
}

void request(nb::handle self, const Job& job) {
    if (!nb::getattr(self, job.thread_attr, nb::none()).is_none()) {
        nb::setattr(self, job.again_attr, nb::bool_(true));
        return;
    }
    nb::object owner = nb::borrow(self);
    const Job* which = &job;
    nb::object target = nb::cpp_function([owner, which]() { run_job(owner, *which); });
    nb::object thread = nb::module_::import_("threading").attr("Thread")("target"_a = target,
                                                                         "name"_a = job.thread_name, "daemon"_a = true);
    nb::setattr(self, job.thread_attr, thread);
    join_at_exit(thread);
    thread.attr("start")();
}

void update_term_graph(nb::handle self) {
    nb::object expander = nb::getattr(self, "_expander", nb::none());
    if (expander.is_none()) return;
    nb::object db = self.attr("_db");
    if (nb::hasattr(expander, "_catch_up"))
        expander.attr("_catch_up")(db);
    else
        expander.attr("build_from_corpus")(db, "merge"_a = true);
}

// Writes the index as it stands, under the index lock so that the position written is the
// index's own, and under the file lock so that of two processes the newer file stays.
void write_index_file(nb::handle self) {
    nb::object engine = orb();
    if (!pipeline_takes_changes() || !pipeline_keeps_files(engine)) return;
    std::string path = index_file_path(self);
    auto db = connection_of(self);
    std::optional<sync::FileLock> file_lock;
    {
        nb::gil_scoped_release unlocked;
        file_lock.emplace(path + ".lock");
        sync::remove_stale_temporaries(path);
    }
    bridge::PyLockGuard index_lock(self.attr("_index_lock"));
    EngineTurn turn;
    auto held = held_position(engine);
    std::string epoch;
    std::optional<std::int64_t> written;
    {
        nb::gil_scoped_release unlocked;
        epoch = store::chunk_log::epoch(*db);
        written = sync::file_seq(*db);
    }
    if (!held || held->epoch != epoch) return;  // the index is not (or no longer) these rows'
    // A file at this position, or a newer one another process wrote, stays.
    struct stat info;
    if (written && *written >= held->seq && ::stat(path.c_str(), &info) == 0) return;
    engine.attr("_save_index")(py(path), py(held->label()), held->seq);
    nb::gil_scoped_release unlocked;
    ::chmod(path.c_str(), 0600);
    sync::file_written(*db, held->seq);
}

const Job kTermGraphJob{"_term_graph_thread", "_term_graph_again", "vexo-term-graph", "  Term graph update failed: ",
                        &update_term_graph};
const Job kIndexFileJob{"_index_file_thread", "_index_file_again", "vexo-index-file", "  Index file write failed: ",
                        &write_index_file};

sync::FileRule file_rule() {
    nb::handle m = store_module();
    return {nb::cast<std::int64_t>(m.attr("_INDEX_FILE_MIN_GAP")), nb::cast<std::int64_t>(m.attr("_INDEX_FILE_MAX_GAP"))};
}

void request_file_when_due(nb::handle self, const sync::Plan& plan) {
    if (!pipeline_keeps_files(orb())) return;
    auto db = connection_of(self);
    std::optional<std::int64_t> written;
    {
        nb::gil_scoped_release unlocked;
        written = sync::file_seq(*db);
    }
    if (sync::file_due(file_rule(), written, plan.target.seq, plan.rows)) request(self, kIndexFileJob);
}

// Joins the store's background threads, newest requests included; false when the timeout ran out.
bool join_background(nb::handle self, nb::handle timeout) {
    nb::object time = nb::module_::import_("time");
    std::optional<double> deadline;
    if (!timeout.is_none()) deadline = nb::cast<double>(time.attr("monotonic")()) + nb::cast<double>(timeout);
    for (;;) {
        bool any = false;
        for (const Job* job : {&kTermGraphJob, &kIndexFileJob}) {
            nb::object thread = nb::getattr(self, job->thread_attr, nb::none());
            if (thread.is_none()) continue;
            any = true;
            if (!deadline) {
                thread.attr("join")();
                continue;
            }
            double left = *deadline - nb::cast<double>(time.attr("monotonic")());
            if (left <= 0) return false;
            thread.attr("join")(left);
        }
        if (!any) return true;
    }
}

}  // namespace

bool pipeline_takes_changes() {
    nb::object engine = orb();
    return nb::hasattr(engine, "_apply_changes") && nb::hasattr(engine, "_index_position");
}

bool catch_up_index(nb::handle self) {
    nb::object engine = orb();
    EngineTurn turn;
    sync::Plan plan = plan_for(self, held_position(engine));
    bool changed = false;
    if (serve(engine, plan, changed)) {
        if (changed) request_file_when_due(self, plan);
        return changed;
    }
    if (!serve_from_file(self, engine)) {
        full_build(self, engine);
        request(self, kIndexFileJob);
        return true;
    }
    plan = plan_for(self, held_position(engine));
    request_file_when_due(self, plan);
    return true;
}

void build_from_rows(nb::handle self) {
    nb::object engine = orb();
    EngineTurn turn;
    full_build(self, engine);
    if (pipeline_keeps_files(engine)) request(self, kIndexFileJob);
}

void request_term_graph(nb::handle self) { request(self, kTermGraphJob); }

void join_at_exit(nb::handle thread) {
    nb::handle m = store_module();
    nb::object threads = nb::getattr(m, "_background_threads", nb::none());
    if (threads.is_none()) {
        threads = nb::list();
        m.attr("_background_threads") = threads;
        // Threads still building native state when the interpreter finalises would run on in a
        // torn-down process: they are joined first.
        nb::object join_all = nb::cpp_function([]() {
            nb::object all = store_module().attr("_background_threads");
            while (nb::len(all) > 0) all.attr("pop")(0).attr("join")();
        });
        nb::module_::import_("atexit").attr("register")(join_all);
    }
    nb::list kept;  // threads not started yet, or still running
    for (nb::handle t : threads)
        if (t.attr("ident").is_none() || bridge::truthy(t.attr("is_alive")())) kept.append(t);
    threads.attr("clear")();
    threads.attr("extend")(kept);
    threads.attr("append")(thread);
}

void register_index_catch_up(nb::module_& m) {
    m.attr("_INDEX_FILE_MIN_GAP") = 1000;
    m.attr("_INDEX_FILE_MAX_GAP") = 20000;
    nb::handle cls = m.attr("CorpusStore");
    add_method(
        cls, "_catch_up_index",
        [](nb::handle self) -> nb::object {
            if (!pipeline_takes_changes()) return nb::none();
            bridge::PyLockGuard lock(self.attr("_index_lock"));
            return nb::bool_(catch_up_index(self));
        },
        "Brings the pipeline's index up to the rows by replaying the journal; None when the pipeline "
        "cannot take changes (the caller then uses its own road).");
    add_method(
        cls, "_request_term_graph",
        [](nb::handle self) {
            if (!nb::getattr(self, "_expander", nb::none()).is_none()) request_term_graph(self);
        },
        "Starts the term graph's catch-up on its thread (a long-running server calls it at start: "
        "commands leave the graph behind).");
    add_method(cls, "_join_background", &join_background, "timeout"_a.none() = nb::none(),
               "Waits for the term-graph and index-file threads, requests made meanwhile included.");
}

}  // namespace vexo::corpus_store_binding
