#include "corpus_store/index_catch_up.hpp"

#include "py_string.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "corpus_store/instance_state.hpp"
#include "store/index_catch_up.hpp"
#include "store/index_sync.hpp"

namespace vexo::corpus_store_binding {

namespace {

using namespace nb::literals;
namespace sync = store::index_sync;
namespace catch_up = store::index_catch_up;

bool is_ordinary_error(nb::python_error& e) { return e.matches(PyExc_Exception); }

nb::str py(const std::string& s) { return vexo::py::text(s); }

std::string index_file_path(nb::handle self) { return text_of(self.attr("_data_dir") / nb::str("index.bin")); }

bool pipeline_keeps_files(nb::handle engine) {
    return nb::hasattr(engine, "_save_index") && nb::hasattr(engine, "_load_index");
}

std::optional<sync::Position> position_of(nb::handle value) {
    if (value.is_none()) return std::nullopt;
    return sync::Position::from_label(nb::cast<std::string>(value[0]), nb::cast<std::int64_t>(value[1]));
}

// After a full build: an empty change names the position the build stands at. A pipeline that
// refuses it keeps an index that is right but unnamed, so the next change builds in full again.
void name_position(nb::handle engine, const sync::Position& at) {
    try {
        engine.attr("_apply_changes")(nb::list(), nb::list(), py(at.label()), at.seq);
    } catch (nb::python_error& e) {
        if (!is_ordinary_error(e)) throw;
    }
}

// The pipeline module the caller may have rebound (corpus_store._orb, read once per road), as
// the core's services. The core calls them without the GIL; each takes it.
catch_up::Pipeline pipeline_services(nb::object engine) {
    catch_up::Pipeline p;
    auto shared = std::make_shared<nb::object>(engine);
    p.position = [shared]() {
        nb::gil_scoped_acquire gil;
        return position_of((*shared).attr("_index_position")());
    };
    p.apply = [shared](std::vector<std::string>& removed, std::vector<sync::Row>& added, const sync::Position& at) {
        nb::gil_scoped_acquire gil;
        nb::list gone, arrived;
        for (const auto& id : removed) gone.append(py(id));
        for (auto& row : added) {
            arrived.append(nb::make_tuple(py(row.doc_id), py(row.title), py(row.text)));
            row = {};  // held once, not twice
        }
        try {
            (*shared).attr("_apply_changes")(gone, arrived, py(at.label()), at.seq);
        } catch (nb::python_error& e) {
            if (!is_ordinary_error(e)) throw;
            return false;
        }
        return true;
    };
    p.build = [shared](std::vector<sync::Row>& rows, const sync::Position& at) {
        nb::gil_scoped_acquire gil;
        nb::handle engine = *shared;
        if (rows.empty()) {
            empty_index(engine);
        } else {
            nb::dict corpus;
            nb::str title_key("title"), text_key("text");
            for (auto& row : rows) {
                nb::dict entry;
                entry[title_key] = py(row.title);
                entry[text_key] = py(row.text);
                corpus[py(row.doc_id)] = entry;
                row = {};  // held once, not twice, while the map grows
            }
            rows = {};
            engine.attr("index_corpus")(corpus);
        }
        name_position(engine, at);
    };
    p.documents = [shared]() -> std::optional<std::int64_t> {
        nb::gil_scoped_acquire gil;
        if (!nb::hasattr(*shared, "_N")) return std::nullopt;
        return nb::cast<std::int64_t>((*shared).attr("_N"));
    };
    if (pipeline_keeps_files(engine)) {
        p.load = [shared](const std::string& path, std::string& why) -> std::optional<sync::Position> {
            nb::gil_scoped_acquire gil;
            try {
                nb::list reasons;
                nb::object loaded;
                try {
                    loaded = (*shared).attr("_load_index")(py(path), "why"_a = reasons);
                } catch (nb::python_error& e) {
                    if (!e.matches(PyExc_TypeError)) throw;
                    loaded = (*shared).attr("_load_index")(py(path));  // a pipeline that gives no reasons
                }
                if (loaded.is_none() && nb::len(reasons)) why = text_of(reasons[0]);
                return position_of(loaded);
            } catch (nb::python_error& e) {
                if (!is_ordinary_error(e)) throw;
                why = text_of(e.value());
                return std::nullopt;
            }
        };
        p.save = [shared](const std::string& path, const sync::Position& at) {
            nb::gil_scoped_acquire gil;
            (*shared).attr("_save_index")(py(path), py(at.label()), at.seq);
        };
    }
    return p;
}

// ---- the index-file job --------------------------------------------------------------------------

// Writes the index as it stands, under the pipeline's turn so that the position written is the
// index's own, and under the file lock so that of two processes the newer file stays. It needs
// no index lock: an ingest that holds it for its term graph has its rows' index published
// meanwhile, for the processes that start before it ends.
void write_index_file(nb::handle self) {
    if (!pipeline_takes_changes()) return;
    catch_up::Pipeline pipeline = pipeline_services(orb());
    auto db = connection_of(self);
    const std::string path = index_file_path(self);
    auto lock_index = []() -> std::shared_ptr<void> {
        return std::make_shared<std::unique_lock<std::mutex>>(catch_up::pipeline_mutex());
    };
    nb::gil_scoped_release unlocked;
    catch_up::write_file(*db, pipeline, path, lock_index);
}

// The instance attribute that keeps the store's index-file job.
constexpr const char* kIndexFileJobAttr = "_index_file_job";

// The store's index-file job: the core's runner of write_index_file on the Python thread
// "vexo-index-file", made at the first request.
catch_up::Job& index_file_job(nb::handle self) {
    nb::object held = nb::getattr(self, kIndexFileJobAttr, nb::none());
    if (held.is_none()) {
        PyObject* me = self.ptr();  // borrowed: a running thread holds the instance
        auto body = [me]() {
            nb::gil_scoped_acquire gil;
            try {
                write_index_file(nb::handle(me));
            } catch (nb::python_error& e) {
                if (!is_ordinary_error(e)) return;  // the thread's run ends; nothing to report
                throw std::runtime_error(text_of(e.value()));
            }
        };
        auto start = [me](std::function<void()> run) {
            nb::gil_scoped_acquire gil;
            nb::object owner = nb::borrow(me);
            nb::object target = nb::cpp_function([owner, run]() {
                nb::gil_scoped_release unlocked;
                run();
            });
            nb::object thread = nb::module_::import_("threading").attr("Thread")(
                "target"_a = target, "name"_a = "vexo-index-file", "daemon"_a = true);
            join_at_exit(thread);
            thread.attr("start")();
        };
        auto report = [](const std::string& what) {
            nb::gil_scoped_acquire gil;
            bridge::print_line("  Index file write failed: " + what);
        };
        auto* job = new catch_up::Job(body, start, report);
        held = nb::capsule(job, [](void* p) noexcept { delete static_cast<catch_up::Job*>(p); });
        nb::setattr(self, kIndexFileJobAttr, held);
    }
    return *static_cast<catch_up::Job*>(nb::cast<nb::capsule>(held).data());
}

void request_index_file(nb::handle self) {
    catch_up::Job& job = index_file_job(self);
    nb::gil_scoped_release unlocked;
    job.request();
}

sync::FileRule file_rule() {
    nb::handle m = store_module();
    return {nb::cast<std::int64_t>(m.attr("_INDEX_FILE_MIN_GAP")), nb::cast<std::int64_t>(m.attr("_INDEX_FILE_MAX_GAP")),
            nb::cast<std::int64_t>(m.attr("_INDEX_FILE_ROWS_PER_ENTRY"))};
}

// Joins the store's index-file job, newest requests included; false when the timeout ran out.
bool join_background(nb::handle self, nb::handle timeout) {
    if (nb::getattr(self, kIndexFileJobAttr, nb::none()).is_none()) return true;
    std::optional<std::chrono::steady_clock::duration> left;
    if (!timeout.is_none())
        left = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(nb::cast<double>(timeout)));
    catch_up::Job& job = index_file_job(self);
    nb::gil_scoped_release unlocked;
    return job.wait(left);
}

// Runs a road on the pipeline under its turn: taken here, or already held by the caller.
template <class Road>
catch_up::Outcome on_pipeline(nb::handle self, Road&& road, bool turn_held = false) {
    catch_up::Pipeline pipeline = pipeline_services(orb());
    auto db = connection_of(self);
    nb::gil_scoped_release unlocked;
    std::unique_lock<std::mutex> turn(catch_up::pipeline_mutex(), std::defer_lock);
    if (!turn_held) turn.lock();
    return road(*db, pipeline);
}

}  // namespace

void empty_index(nb::handle engine) {
    engine.attr("_indexed") = false;
    for (const char* name : {"_postings_idx", "_postings_tf", "_idf", "_doc_ids", "_doc_texts", "_doc_titles"})
        engine.attr(name).attr("clear")();
    engine.attr("_N") = 0;
}

bool pipeline_takes_changes() {
    nb::object engine = orb();
    return nb::hasattr(engine, "_apply_changes") && nb::hasattr(engine, "_index_position");
}

catch_up::StartUp start_up_step(std::int64_t rows) {
    catch_up::Pipeline pipeline = pipeline_services(orb());
    nb::gil_scoped_release unlocked;
    return catch_up::start_up_step(pipeline, rows);
}

catch_up::Outcome catch_up_index(nb::handle self, const std::function<void()>& before_build, bool turn_held) {
    const std::string path = index_file_path(self);
    const sync::FileRule rule = file_rule();
    // A damaged or foreign index file is said once, with why, before every row is indexed again.
    std::function<void(const std::string&)> hear_build = [&before_build](const std::string& set_aside) {
        nb::gil_scoped_acquire gil;
        if (!set_aside.empty()) bridge::print_line("  index.bin set aside (" + set_aside + "): indexing every row again");
        if (before_build) before_build();
    };
    catch_up::Outcome out = on_pipeline(
        self,
        [&](sql::Connection& db, const catch_up::Pipeline& pipeline) {
            return catch_up::catch_up(db, pipeline, path, rule, hear_build);
        },
        turn_held);
    if (out.write_file) request_index_file(self);
    return out;
}

void build_from_rows(nb::handle self) {
    catch_up::Outcome out = on_pipeline(self, [&](sql::Connection& db, const catch_up::Pipeline& pipeline) {
        return catch_up::build_from_rows(db, pipeline);
    });
    if (out.write_file) request_index_file(self);
}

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
    const sync::FileRule rule;
    m.attr("_INDEX_FILE_MIN_GAP") = rule.min_gap;
    m.attr("_INDEX_FILE_MAX_GAP") = rule.max_gap;
    m.attr("_INDEX_FILE_ROWS_PER_ENTRY") = rule.rows_per_entry;
    nb::handle cls = m.attr("CorpusStore");
    add_method(
        cls, "_catch_up_index",
        [](nb::handle self) -> nb::object {
            if (!pipeline_takes_changes()) return nb::none();
            bridge::PyLockGuard lock(self.attr("_index_lock"));
            return nb::bool_(catch_up_index(self).changed);
        },
        "Brings the pipeline's index up to the rows by replaying the journal; None when the pipeline "
        "cannot take changes (the caller then uses its own road).");
    add_method(cls, "_join_background", &join_background, "timeout"_a.none() = nb::none(),
               "Waits for the index-file thread, requests made meanwhile included.");
}

}  // namespace vexo::corpus_store_binding
