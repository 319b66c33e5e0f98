// vexo_retrieval.corpus_store: the corpus of one data directory (corpus.db and sources.json).
//
// The SQL lives in core/store; this module keeps what callers see as plain attributes
// (sources, _chunk_count, _indexing, _expander, _tri_fusion, the two locks) on the instance and
// drives the outside retrieval pipeline, reached as the module attribute _orb at every call.
#include <nanobind/nanobind.h>
#include <nanobind/stl/shared_ptr.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/vector.h>
#include "py_walk_selection.hpp"
#include "py_string.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "common/files.hpp"
#include "common/text.hpp"
#include "common/timestamp.hpp"
#include "corpus_store/directory_sources.hpp"
#include "corpus_store/index_catch_up.hpp"
#include "corpus_store/instance_state.hpp"
#include "corpus_store/learned_state.hpp"
#include "corpus_store/memories.hpp"
#include "corpus_store/authority.hpp"
#include "corpus_store/workflow_services.hpp"
#include "py_console.hpp"
#include <unistd.h>

#include "py_file_stamps.hpp"
#include "py_names.hpp"
#include "py_text.hpp"
#include "sqlite_bridge.hpp"
#include "store/corpus_db.hpp"
#include "store/directory_sources.hpp"
#include "store/file_rows.hpp"
#include "store/foreign_commits.hpp"
#include "store/source_workflows.hpp"
#include "store/stored_names.hpp"
#include "store/write_turn.hpp"

namespace nb = nanobind;
using namespace nb::literals;
using vexo::bridge::PyLockGuard;
using vexo::bridge::print_line;
using vexo::text::format_fixed;
using vexo::text::format_thousands;

namespace {

using vexo::corpus_store_binding::orb;
using vexo::corpus_store_binding::store_module;
using vexo::corpus_store_binding::without_gil;

struct Store {
    std::shared_ptr<vexo::sql::Connection> conn;
    std::unique_ptr<vexo::store::CorpusDb> db;
    std::unique_ptr<vexo::store::FileRows> file_rows;
    // Index builds and resets since construction; the start-up run skips its snapshot once a
    // newer build has run, so it never replaces a newer index with older rows.
    std::atomic<std::uint64_t> index_generation{0};
    std::uint64_t startup_generation = 0;
    // Orders manifest saves: without it, two threads' saves could land in the wrong order and
    // leave the older manifest on disk.
    std::mutex save_mutex;
    // The manifest as last read from or written to corpus.db (name -> entry JSON), so a save
    // writes back only what this process changed and keeps other processes' entries.
    std::unordered_map<std::string, std::string> synced;
    // What this process knows of other processes' commits, and what a search does about them.
    std::unique_ptr<vexo::store::ForeignCommits> commits;
};

// The instance as Python sees it, for its plain attributes.
struct Self {
    Store& store;
    nb::object obj;

    explicit Self(Store& s) : store(s), obj(nb::borrow(nb::find(&s))) {}
    nb::object get(const char* name) const { return obj.attr(name); }
    nb::object get(const char* name, nb::handle fallback) const { return nb::getattr(obj, name, fallback); }
    void set(const char* name, nb::handle value) const { nb::setattr(obj, name, value); }
    nb::object call(const char* method) const { return obj.attr(method)(); }
    long long chunk_count() const { return nb::cast<long long>(get("_chunk_count")); }
};

// ---- construction and manifest -----------------------------------------------------------------

nb::object default_data_dir() {
    nb::object path = nb::module_::import_("pathlib").attr("Path");
    nb::object here = path(store_module().attr("__file__")).attr("resolve")();
    return here.attr("parent").attr("parent") / nb::str("_data");
}

nb::object sources_path(const Self& self) { return self.get("_data_dir") / nb::str("sources.json"); }

// A missing, unreadable or malformed manifest is an empty one; text that is not UTF-8 is an error.
nb::object read_manifest(const Self& self) {
    nb::object empty = nb::dict();
    nb::object path = sources_path(self);
    if (!nb::cast<bool>(path.attr("exists")())) return empty;
    nb::object text;
    try {
        text = path.attr("read_text")("encoding"_a = "utf-8");
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_OSError)) throw;
        return empty;
    }
    nb::module_ json = nb::module_::import_("json");
    try {
        nb::object parsed = json.attr("loads")(text);
        // Every operation expects a map of source names; anything else counts as no manifest.
        return PyDict_Check(parsed.ptr()) ? parsed : empty;
    } catch (nb::python_error& e) {
        if (!e.matches(json.attr("JSONDecodeError"))) throw;
        return empty;
    }
}

using vexo::bridge::py_str;

std::string entry_json(nb::handle entry) {
    return nb::cast<std::string>(nb::module_::import_("json").attr("dumps")(entry));
}

// The manifest in corpus.db as a dict in manifest order; remembers it as the synced state.
nb::dict manifest_from_db(Store& s) {
    std::vector<vexo::store::ManifestRow> rows;
    {
        nb::gil_scoped_release unlocked;
        rows = s.db->manifest();
    }
    nb::object loads = nb::module_::import_("json").attr("loads");
    nb::dict out;
    s.synced.clear();
    for (const auto& row : rows) {
        out[py_str(row.name)] = loads(py_str(row.entry_json));
        s.synced[row.name] = row.entry_json;
    }
    return out;
}

// Replaces the contents of `sources` in place, so whoever holds the dict sees the new state.
void replace_sources(const Self& self, nb::dict fresh) {
    nb::object sources = self.get("sources");
    if (!PyDict_Check(sources.ptr())) {
        self.set("sources", fresh);
        return;
    }
    sources.attr("clear")();
    sources.attr("update")(fresh);
}

// Picks up another process's commits (the manifest read again); true when there were some.
// Unless `wait` (the reads' calls), a look that would wait for another thread of this process (a
// write under way) is left to a later call.
bool reload_if_changed(Store& s, bool wait = true) {
    using Wait = vexo::store::ForeignCommits::Wait;
    return without_gil([&] { return s.commits->look(wait ? Wait::Yes : Wait::IfFree); });
}

void remember_stamp(Store& s) {
    without_gil([&] { s.commits->wrote(); });
}

void write_manifest_file(Store& s, bool only_when_stale);

void save_sources(Store& s) {
    Self self(s);
    std::unique_lock order(s.save_mutex, std::defer_lock);
    {
        nb::gil_scoped_release unlocked;  // never wait for the mutex while holding the GIL
        order.lock();
    }
    // What this process changed goes to corpus.db first (every entry is serialised before anything
    // is written, so a value JSON cannot hold changes nothing); entries other processes added stay.
    nb::dict sources = nb::cast<nb::dict>(self.get("sources"));
    std::vector<vexo::store::ManifestRow> upserts;
    std::vector<std::string> deletes;
    std::unordered_map<std::string, bool> present;
    for (auto [name, entry] : sources) {
        std::string key = nb::cast<std::string>(name), text = entry_json(entry);
        present[key] = true;
        auto known = s.synced.find(key);
        if (known != s.synced.end() && known->second == text) continue;
        nb::object path = entry.attr("get")("path", "");
        upserts.push_back({key, vexo::bridge::utf8_of(nb::str(path)), text});
    }
    for (const auto& [name, text] : s.synced)
        if (!present.count(name)) deletes.push_back(name);
    {
        nb::gil_scoped_release unlocked;
        s.db->merge_manifest(upserts, deletes);
    }
    for (const auto& row : upserts) s.synced[row.name] = row.entry_json;
    for (const auto& name : deletes) s.synced.erase(name);
    order.unlock();
    write_manifest_file(s, false);
}

// sources.json is written from corpus.db under the data directory's lock, so of two processes
// saving at once the later write holds both processes' sources. With only_when_stale, a file that
// already says what corpus.db says is left alone.
void write_manifest_file(Store& s, bool only_when_stale) {
    Self self(s);
    std::string dir = nb::cast<std::string>(nb::str(self.get("_data_dir")));
    std::string path = nb::cast<std::string>(nb::str(sources_path(self)));
    std::optional<vexo::files::DirectoryLock> dir_lock;
    {
        nb::gil_scoped_release unlocked;
        dir_lock.emplace(dir);
    }
    std::vector<vexo::store::ManifestRow> rows;
    {
        nb::gil_scoped_release unlocked;
        rows = s.db->manifest();
    }
    nb::object loads = nb::module_::import_("json").attr("loads");
    nb::dict all;
    for (const auto& row : rows) all[py_str(row.name)] = loads(py_str(row.entry_json));
    std::string data = nb::cast<std::string>(nb::module_::import_("json").attr("dumps")(all, "indent"_a = 2));
    nb::gil_scoped_release unlocked;
    if (only_when_stale && vexo::files::read_text_or_empty(path) == data) return;
    vexo::files::write_atomic(path, data, 0600);
}

// An entry for rows whose source an older version listed only in sources.json, lost there.
nb::dict entry_for_unlisted(const vexo::store::UnlistedSource& u) {
    std::string path = u.first_file;
    if (u.files > 1) {
        std::size_t n = 0;
        while (n < u.first_file.size() && n < u.last_file.size() && u.first_file[n] == u.last_file[n]) ++n;
        path = u.first_file.substr(0, n);
        auto slash = path.rfind('/');
        if (slash != std::string::npos) path = path.substr(0, slash == 0 ? 1 : slash);
    }
    nb::dict entry;
    entry["type"] = u.files > 1 ? "directory" : "file";
    entry["path"] = py_str(path);
    entry["chunks"] = u.chunks;
    entry["files"] = u.files;
    entry["ingested_at"] = vexo::timestamp::now_iso_utc();
    entry["watch"] = false;
    return entry;
}

nb::dict corpus_dict(Store& s) {
    std::unique_ptr<vexo::sql::Cursor> rows;
    {
        nb::gil_scoped_release unlocked;
        rows = s.db->corpus_rows();
    }
    nb::dict corpus;
    nb::str title_key("title"), text_key("text");
    for (;;) {
        std::vector<vexo::sql::Row> batch;
        {
            nb::gil_scoped_release unlocked;
            batch = rows->fetchmany(4096);
        }
        if (batch.empty()) break;
        for (const auto& row : batch) {
            nb::dict entry;
            entry[title_key] = vexo::bridge::to_python(row[1]);
            entry[text_key] = vexo::bridge::to_python(row[2]);
            corpus[vexo::bridge::to_python(row[0])] = entry;
        }
    }
    nb::gil_scoped_release unlocked;
    rows.reset();
    return corpus;
}

// A data directory from before the manifest lived in corpus.db: its sources.json is taken in, and
// rows of sources that file had lost are listed again, so every row belongs to a listed source.
void import_manifest(Store& s) {
    bool created;
    {
        nb::gil_scoped_release unlocked;
        created = s.db->ensure_manifest_table();
    }
    if (!created) return;
    Self self(s);
    std::vector<vexo::store::ManifestRow> rows;
    for (auto [name, entry] : nb::cast<nb::dict>(read_manifest(self))) {
        if (!nb::isinstance<nb::str>(name) || !PyDict_Check(entry.ptr())) continue;
        rows.push_back(vexo::store::manifest_entry_as_text(
            {vexo::bridge::utf8_of(name), vexo::bridge::utf8_of(nb::str(entry.attr("get")("path", ""))), entry_json(entry)}));
    }
    std::vector<vexo::store::UnlistedSource> unlisted;
    {
        nb::gil_scoped_release unlocked;
        s.db->merge_manifest(rows, {});
        unlisted = s.db->unlisted_sources();
    }
    rows.clear();
    for (const auto& u : unlisted) rows.push_back({u.name, u.first_file, entry_json(entry_for_unlisted(u))});
    nb::gil_scoped_release unlocked;
    s.db->merge_manifest(rows, {});
}

void load_state(Store& s) {
    Self self(s);
    without_gil([&] { s.commits->opened(); });
    self.set("sources", manifest_from_db(s));
    // A crash between a commit and the file's rewrite left sources.json behind corpus.db.
    if (!s.synced.empty()) write_manifest_file(s, true);
    // A pipeline that takes changes catches up from the index file on the thread; the rows are
    // read there only when there is no usable file. Otherwise the thread indexes this snapshot.
    nb::object args = nb::make_tuple();
    if (!vexo::corpus_store_binding::pipeline_takes_changes()) {
        nb::dict corpus = nb::cast<nb::dict>(self.call("_get_corpus_dict"));
        if (nb::len(corpus) == 0) return;
        args = nb::make_tuple(corpus);
    } else {
        using vexo::store::index_catch_up::StartUp;
        StartUp step = vexo::corpus_store_binding::start_up_step(self.chunk_count());
        if (step == StartUp::Empty) self.call("_reset_orb_index");
        if (step != StartUp::CatchUp) return;
    }
    s.startup_generation = s.index_generation.load();
    self.set("_indexing", nb::bool_(true));
    nb::object thread = nb::module_::import_("threading").attr("Thread")(
        "target"_a = self.get("_background_index"), "args"_a = args, "daemon"_a = true);
    // The process must not tear down the native index while this thread still builds it.
    vexo::corpus_store_binding::join_at_exit(thread);
    thread.attr("start")();
}

vexo::store::ForeignCommits::Services foreign_services(Store& s);

void init_store(Store* s, nb::object data_dir) {
    new (s) Store();
    // The construction steps call the instance's own methods, so it must be usable already.
    nb::inst_mark_ready(nb::find(s));
    Self self(*s);
    if (data_dir.is_none()) data_dir = default_data_dir();
    nb::object dir = nb::module_::import_("pathlib").attr("Path")(data_dir);
    std::string dir_text = nb::cast<std::string>(nb::str(dir));
    self.set("_data_dir", dir);
    {
        nb::gil_scoped_release unlocked;
        vexo::store::create_data_dir(dir_text);  // marked: never walked as documents
    }
    self.set("sources", nb::dict());
    {
        nb::gil_scoped_release unlocked;
        s->conn = vexo::store::CorpusDb::open(dir_text);
        s->db = std::make_unique<vexo::store::CorpusDb>(s->conn);
        s->file_rows = std::make_unique<vexo::store::FileRows>(s->conn);
        s->commits = std::make_unique<vexo::store::ForeignCommits>(*s->db, foreign_services(*s));
    }
    self.set("_db", nb::cast(s->conn));
    nb::object lock = nb::module_::import_("threading").attr("Lock");
    self.set("_expander", nb::none());
    self.set("_index_lock", lock());
    self.set("_db_lock", lock());
    import_manifest(*s);
    auto left_apart = without_gil([&] { return s->file_rows->adopt(); });
    for (const auto& line : left_apart) vexo::bridge::print_error_line(line);
    self.set("_chunk_count", self.call("_count_chunks_db"));  // the adoption may drop a second copy
    self.call("_load_state");
}

// ---- start-up indexing and index builds -------------------------------------------------------

bool is_ordinary_error(nb::python_error& e) { return e.matches(PyExc_Exception); }

// The start-up run: the given snapshot goes to the pipeline's full build; without one the index
// catches up with the rows (from the index file when it belongs to them).
void background_index(Store& s, nb::object corpus) {
    Self self(s);
    vexo::store::workflow::StartUpServices services;
    services.hold_index = [&self]() -> std::shared_ptr<void> {
        struct Held {
            const Self& self;
            PyLockGuard lock;
            Held(const Self& me) : self(me), lock(me.get("_index_lock")) {}
            ~Held() { self.set("_indexing", nb::bool_(false)); }
        };
        return std::make_shared<Held>(self);
    };
    services.newer_build_ran = [&s] { return s.index_generation.load() != s.startup_generation; };
    services.takes_changes = [&corpus] {
        return corpus.is_none() && vexo::corpus_store_binding::pipeline_takes_changes();
    };
    services.total_chunks = [&self] { return static_cast<std::int64_t>(self.chunk_count()); };
    services.snapshot_size = [&self, &corpus] {
        if (corpus.is_none()) corpus = self.call("_get_corpus_dict");
        return static_cast<std::int64_t>(nb::len(corpus));
    };
    services.catch_up = [&self](const std::function<void()>& before_build) {
        return vexo::corpus_store_binding::catch_up_index(self.obj, before_build);
    };
    services.index_snapshot = [&corpus] { orb().attr("index_corpus")(corpus); };
    services.say = [](const std::string& line) { print_line(line); };
    services.now_s = [] { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); };
    services.ordinary_failure = [](std::exception_ptr failure) -> std::optional<std::string> {
        try {
            std::rethrow_exception(failure);
        } catch (nb::python_error& e) {
            if (!is_ordinary_error(e)) return std::nullopt;
            return nb::cast<std::string>(nb::str(e.value()));
        } catch (const std::exception& e) {
            return std::string(e.what());
        } catch (...) {
            return std::nullopt;
        }
    };
    vexo::store::workflow::start_up_index(services);
}

void build_fusion(const Self& self, nb::handle corpus) {
    nb::object fusion = self.get("_tri_fusion", nb::none());
    if (fusion.is_none()) return;
    fusion.attr("build_index")(corpus);
    long long anchors = nb::cast<long long>(fusion.attr("_n_anchors"));
    double ms = nb::cast<double>(fusion.attr("_build_time_ms"));
    print_line("    ORB BVH: " + format_thousands(anchors) + " anchors, " + format_fixed(ms, 0) + "ms");
}

// The attached term graph ends every rebuild, also over no rows, under the index lock, on the
// caller's thread; its failure is the rebuild's.
void build_term_graph(const Self& self) {
    nb::object expander = self.get("_expander", nb::none());
    if (!expander.is_none()) expander.attr("build_from_corpus")(self.get("_db"), "merge"_a = true);
}

// `with_term_graph` false: another process's commit, whose writer keeps the term graph.
void rebuild_index(Store& s, bool with_term_graph = true) {
    Self self(s);
    vexo::store::workflow::IndexServices services;
    services.hold_index = [&s, &self]() -> std::shared_ptr<void> {
        struct Held {
            const Self& self;
            PyLockGuard lock;
            Held(const Self& me) : self(me), lock(me.get("_index_lock")) { self.set("_indexing", nb::bool_(true)); }
            ~Held() { self.set("_indexing", nb::bool_(false)); }
        };
        auto held = std::make_shared<Held>(self);
        ++s.index_generation;
        return held;
    };
    services.total_chunks = [&self] { return static_cast<std::int64_t>(self.chunk_count()); };
    services.max_chunks = [] { return nb::cast<std::int64_t>(store_module().attr("MAX_CHUNKS")); };
    services.say = [](const std::string& line) { print_line(line); };
    services.takes_changes = [] { return vexo::corpus_store_binding::pipeline_takes_changes(); };
    services.catch_up = [&self] { vexo::corpus_store_binding::catch_up_index(self.obj); };
    services.fusion_attached = [&self] { return !self.get("_tri_fusion", nb::none()).is_none(); };
    services.build_from_map = [&self](bool with_pipeline) {
        nb::object corpus = self.call("_get_corpus_dict");
        if (nb::len(corpus) == 0) return;
        if (with_pipeline) orb().attr("index_corpus")(corpus);
        build_fusion(self, corpus);
    };
    services.build_term_graph = [&self, with_term_graph] {
        if (with_term_graph) build_term_graph(self);
    };
    // The services call Python, so the workflow runs with the GIL; its heavy steps release it.
    vexo::store::workflow::rebuild_index(services);
}

// The lock the instance attribute names at this moment, taken when free: held until the
// returned value goes, none when another thread holds it.
std::shared_ptr<void> try_hold(Store& s, const char* name) {
    nb::gil_scoped_acquire gil;
    nb::object lock = Self(s).get(name);
    if (!nb::cast<bool>(lock.attr("acquire")(false))) return nullptr;
    return std::shared_ptr<void>(new nb::object(std::move(lock)), [](void* held) {
        nb::gil_scoped_acquire again;
        auto* taken = static_cast<nb::object*>(held);
        try {
            taken->attr("release")();
        } catch (nb::python_error& e) {
            e.discard_as_unraisable("releasing a store lock");
        }
        delete taken;
    });
}

// The term graph another process keeps: whether it holds edges now is read, never built.
void reread_term_graph(const Self& self) {
    nb::object expander = self.get("_expander", nb::none());
    if (expander.is_none() || !nb::hasattr(expander, "_has_data")) return;
    expander.attr("_ready") = nb::bool_(vexo::bridge::truthy(expander.attr("_has_data")()));
}

// What the core's catch-up reaches of this instance. Each service takes the GIL for its call.
vexo::store::ForeignCommits::Services foreign_services(Store& s) {
    Store* me = &s;
    vexo::store::ForeignCommits::Services f;
    f.index_lock = [me] { return try_hold(*me, "_index_lock"); };
    f.db_lock = [me] { return try_hold(*me, "_db_lock"); };
    f.reload_manifest = [me] {
        nb::gil_scoped_acquire gil;
        replace_sources(Self(*me), manifest_from_db(*me));
    };
    f.publish_count = [me] {
        nb::gil_scoped_acquire gil;
        Self self(*me);
        self.set("_chunk_count", self.call("_count_chunks_db"));
    };
    f.takes_changes = [] {
        nb::gil_scoped_acquire gil;
        return vexo::corpus_store_binding::pipeline_takes_changes();
    };
    f.index_changing = [me] { ++me->index_generation; };
    f.catch_up = [me] {
        nb::gil_scoped_acquire gil;
        return vexo::corpus_store_binding::catch_up_index(Self(*me).obj, {}, /*turn_held=*/true).changed;
    };
    f.rebuild = [me](bool rows) {
        nb::gil_scoped_acquire gil;
        if (rows)
            rebuild_index(*me, /*with_term_graph=*/false);
        else
            Self(*me).call("_reset_orb_index");
    };
    f.reread_term_graph = [me] {
        nb::gil_scoped_acquire gil;
        reread_term_graph(Self(*me));
    };
    return f;
}

// Empties the pipeline whatever the rows hold: a caller may reset with rows still stored, and the
// next change then builds them again.
void reset_orb_index(Store& s) {
    Self self(s);
    PyLockGuard lock(self.get("_index_lock"));
    ++s.index_generation;
    {
        // The index file is written from the pipeline under its turn, never half emptied.
        std::unique_lock<std::mutex> turn(vexo::store::index_catch_up::pipeline_mutex(), std::defer_lock);
        without_gil([&] { turn.lock(); });
        vexo::corpus_store_binding::empty_index(orb());
    }
    // An empty table's position lets the next add replay instead of building in full.
    if (vexo::corpus_store_binding::pipeline_takes_changes() && self.chunk_count() == 0)
        vexo::corpus_store_binding::build_from_rows(self.obj);
}

template <class Op>
void under_db_lock(Store& s, Op&& op) {
    PyLockGuard lock(Self(s).get("_db_lock"));
    nb::gil_scoped_release unlocked;
    op(*s.db);
}

// ---- adding and removing sources --------------------------------------------------------------

// The entries an add recounted in its transaction (rows it took from them), as corpus.db now
// holds them; changed in place, so whoever holds an entry sees its counts.
void take_recounted(Store& s, const std::vector<std::string>& names, const std::string& replaced = {}) {
    if (names.empty()) return;
    std::vector<vexo::store::ManifestRow> rows = without_gil([&] { return s.db->manifest(); });
    nb::object sources = Self(s).get("sources");
    nb::object loads = nb::module_::import_("json").attr("loads");
    for (const auto& row : rows) {
        if (std::find(names.begin(), names.end(), row.name) == names.end()) continue;
        nb::object fresh = loads(py_str(row.entry_json));
        nb::object held = sources.attr("get")(py_str(row.name));
        if (PyDict_Check(held.ptr()) && row.name != replaced)
            held.attr("update")(fresh);
        else
            sources[py_str(row.name)] = fresh;
        s.synced[row.name] = row.entry_json;
    }
}

// The workflows' services, with the manifest's changes kept in `synced` too, so a save writes
// back only what this process changed.
vexo::store::workflow::Services store_services(Store& s) {
    auto services = vexo::corpus_store_binding::workflow_services(nb::find(&s));
    services.take_entries = [&s](const std::vector<std::string>& names, const std::string& replaced) {
        nb::gil_scoped_acquire gil;
        take_recounted(s, names, replaced);
    };
    auto forget = services.forget;
    services.forget = [&s, forget](const std::string& name) {
        forget(name);
        nb::gil_scoped_acquire gil;
        s.synced.erase(name);
    };
    auto forget_all = services.forget_all;
    services.forget_all = [&s, forget_all] {
        forget_all();
        nb::gil_scoped_acquire gil;
        s.synced.clear();
    };
    return services;
}

// record.get(key, fallback), without a method call for plain dicts.
nb::object record_get(nb::handle record, const char* key, nb::handle fallback) {
    if (PyDict_Check(record.ptr())) {
        PyObject* value = PyDict_GetItemString(record.ptr(), key);
        return nb::borrow(value ? nb::handle(value) : fallback);
    }
    return record.attr("get")(key, fallback);
}

// record[key]: a missing key raises KeyError.
nb::object record_item(nb::handle record, const char* key) { return record[nb::str(key)]; }

// A directory source's rows carry their file's time, so that later edits are detected; a record
// that brings no time of its own gets its read's (the stamp of the bytes read, when the road
// stamped it), else the file's time now.
vexo::sql::Value directory_file_time(const std::string& source_file) {
    std::string path = vexo::names::name_bytes(source_file);
    std::optional<double> mtime;
    {
        nb::gil_scoped_release unlocked;
        mtime = vexo::store::file_mtime(path);
    }
    if (!mtime) return std::monostate{};
    return *mtime;
}

// The rows of the records, their names as text (a record's own file defaults to the source's path).
std::vector<vexo::store::ChunkRow> chunk_rows(nb::handle records, nb::handle source_path, bool directory,
                                              const std::optional<std::vector<vexo::store::FileStamp>>& read_stamps) {
    using vexo::bridge::from_python;
    using vexo::py::name_value;
    std::vector<vexo::store::ChunkRow> rows;
    nb::str empty("");
    nb::handle none = nb::none();
    std::unordered_map<std::string, vexo::sql::Value> file_times;
    if (read_stamps)
        for (const auto& stamp : *read_stamps)
            file_times.emplace(stamp.path, stamp.mtime_seconds());
    for (nb::handle record : records) {
        vexo::sql::Value source_file = name_value(record_get(record, "source_file", source_path), 5);
        vexo::sql::Value mtime = from_python(record_get(record, "file_mtime", none), 7);
        const std::string* file = std::get_if<std::string>(&source_file);
        if (directory && std::holds_alternative<std::monostate>(mtime) && file) {
            auto found = file_times.find(*file);
            if (found == file_times.end()) found = file_times.emplace(*file, directory_file_time(*file)).first;
            mtime = found->second;
        }
        rows.push_back({name_value(record_item(record, "doc_id"), 1), name_value(record_get(record, "title", empty), 2),
                        from_python(record_item(record, "text"), 3), std::move(source_file),
                        from_python(record_get(record, "line", none), 6), std::move(mtime)});
    }
    return rows;
}

// Distinct non-empty source files among the records (a record without one counts as empty), or 1.
long long count_files(nb::handle records) {
    nb::set files;
    for (nb::handle record : records) {
        nb::object file = record_get(record, "source_file", nb::none());
        if (vexo::bridge::truthy(file)) files.add(file);
    }
    return nb::len(files) ? static_cast<long long>(nb::len(files)) : 1;
}

nb::object keep_watch(nb::handle previous, const std::string& source_type) {
    if (PyDict_Check(previous.ptr()) && nb::borrow<nb::dict>(previous).contains("watch"))
        return previous[nb::str("watch")];
    return nb::bool_(source_type == "directory");
}

// A folder or file ingested again through its stamps: the files left unread (unchanged since
// their stamps), the files read, and the stamps of every file the path now holds.
void take_kept_files(vexo::store::PathWrite& write, nb::handle kept, nb::handle stamps) {
    if (kept.is_none() && stamps.is_none()) return;
    write.kept.emplace();
    if (!kept.is_none())
        for (nb::handle f : kept) write.kept->push_back(vexo::py::fs_encode(f));
    write.stamps = vexo::py::file_stamps_from(stamps);
    std::unordered_set<std::string> unread(write.kept->begin(), write.kept->end());
    for (const auto& stamp : *write.stamps)
        if (!unread.count(stamp.path)) write.read.push_back(stamp.path);
}

// The write turn an add kept for its caller (term graph later), held while the capsule lives.
nb::capsule turn_capsule(std::shared_ptr<void> turn) {
    return nb::capsule(new std::shared_ptr<void>(std::move(turn)),
                       [](void* held) noexcept { delete static_cast<std::shared_ptr<void>*>(held); });
}

nb::dict add_chunks(Store& s, const std::string& source_name, const std::string& source_type, nb::object source_path,
                    nb::sequence chunks, nb::object kept_files, nb::object file_stamps, bool with_change,
                    bool whole_files, bool term_graph_later, nb::object unlisted_folders) {
    Self self(s);
    vexo::store::PathWrite write;
    write.whole_files = whole_files || !kept_files.is_none() || !file_stamps.is_none();
    // The path a caller gave is the system's bytes; the manifest and the rows keep its text.
    const std::string path_text = vexo::py::path_text(source_path);
    nb::str path_str = py_str(path_text);
    take_kept_files(write, kept_files, file_stamps);
    // Rows of local files carry their file's time, so a refresh sees later edits.
    write.rows = chunk_rows(chunks, path_str, source_type == "directory" || source_type == "file", write.stamps);
    vexo::store::check_source_name(source_name);
    if (!unlisted_folders.is_none())
        for (nb::handle folder : unlisted_folders) write.unlisted.push_back(vexo::py::fs_encode(folder));
    if (write.whole_files) write.selection = vexo::py::walk_selection();
    reload_if_changed(s);
    nb::object sources = self.get("sources");
    nb::dict entry;
    entry["type"] = source_type;
    entry["path"] = path_str;
    entry["chunks"] = 0;  // counted from the rows in the write
    entry["files"] = 0;
    entry["ingested_at"] = vexo::timestamp::now_iso_utc();
    entry["watch"] = keep_watch(sources.attr("get")(source_name), source_type);
    write.name = source_name;
    write.path = path_text;
    write.entry_json = entry_json(entry);
    auto services = store_services(s);
    auto added = without_gil(
        [&] { return vexo::store::workflow::add_path(*s.file_rows, services, std::move(write), term_graph_later); });
    const vexo::store::PathWritten& written = added.written;
    double index_ms = added.index_ms;
    remember_stamp(s);
    for (const auto& gone : written.released)
        vexo::bridge::print_error_line("  source \"" + source_name + "\" let go of " + gone +
                                       ": it no longer exists there");
    for (const auto& kept : written.kept)
        vexo::bridge::print_error_line(vexo::store::identity::kept_line(kept));

    nb::dict result;
    bool changes_only = !kept_files.is_none() || !file_stamps.is_none();
    // The records of this call; a read of a path's changes, the rows the source now holds.
    result["chunks"] = changes_only ? written.path_chunks : static_cast<long long>(nb::len(chunks));
    result["files"] = changes_only ? std::max<long long>(1, written.path_files) : count_files(chunks);
    result["index_time_ms"] = index_ms;
    if (with_change) {
        result["rows_added"] = written.change.added;
        result["rows_removed"] = written.change.removed;
    }
    if (added.turn) result["_turn"] = turn_capsule(std::move(added.turn));
    return result;
}

// The term graph over what adds left for later (_term_graph_later), once, under the index lock;
// returns its time in ms.
double finish_adds(Store& s) {
    auto services = store_services(s);
    return without_gil([&] { return vexo::store::workflow::finish_adds(*s.file_rows, services); });
}

nb::dict removal(long long removed, long long chunks_removed) {
    nb::dict result;
    result["removed"] = removed;
    result["chunks_removed"] = chunks_removed;
    return result;
}

nb::dict remove_source(Store& s, const std::string& name) {
    reload_if_changed(s);
    auto services = store_services(s);
    auto removed = without_gil([&] { return vexo::store::workflow::remove_source(*s.file_rows, services, name); });
    if (removed.removed) remember_stamp(s);
    return removal(removed.removed, removed.chunks_removed);
}

nb::dict remove_all(Store& s) {
    reload_if_changed(s);
    long long sources = static_cast<long long>(nb::len(Self(s).get("sources")));
    auto services = store_services(s);
    auto removed = without_gil([&] { return vexo::store::workflow::remove_all(*s.db, services, sources); });
    remember_stamp(s);
    return removal(removed.removed, removed.chunks_removed);
}

// Brings this process up to date with commits other processes made to the same corpus.db; the
// core decides and never waits. True when the index changed.
bool sync_external(Store& s) {
    return without_gil([&] { return s.commits->catch_up(); });
}

nb::object memory_warning(Store& s) {
    Self self(s);
    long long count = nb::cast<long long>(self.get("total_chunks"));
    long long max_chunks = nb::cast<long long>(store_module().attr("MAX_CHUNKS"));
    if (count <= max_chunks) return nb::none();
    return nb::str(("Corpus (" + format_thousands(count) + " chunks) exceeds recommended max (" +
                    format_thousands(max_chunks) + "). Performance may degrade.")
                       .c_str());
}

// ---- lookups ----------------------------------------------------------------------------------

std::vector<std::string> id_list(nb::handle doc_ids) {
    std::vector<std::string> ids;
    for (nb::handle id : doc_ids) ids.push_back(nb::cast<std::string>(id));
    return ids;
}

nb::dict chunk_info_map(Store& s, nb::handle doc_ids, bool with_authority) {
    nb::dict out;
    if (doc_ids.is_none() || nb::len(doc_ids) == 0) return out;
    auto ids = id_list(doc_ids);
    std::vector<vexo::store::ChunkInfo> found;
    {
        nb::gil_scoped_release unlocked;
        found = s.db->chunks_batch(ids, with_authority);
    }
    for (const auto& c : found) {
        nb::dict info;
        info["title"] = c.title;
        info["text"] = c.text;
        info["source_name"] = c.source_name;
        info["source_file"] = c.source_file;
        info["line"] = vexo::bridge::to_python(c.line);
        if (with_authority) info["authority_weight"] = c.authority_weight;
        out[vexo::bridge::py_str(c.doc_id)] = info;
    }
    return out;
}

nb::dict chunk_meta(Store& s, const std::string& doc_id) {
    std::optional<vexo::store::ChunkMeta> meta;
    {
        nb::gil_scoped_release unlocked;
        meta = s.db->chunk_meta(doc_id);
    }
    nb::dict out;
    if (!meta) return out;
    out["source_name"] = meta->source_name;
    out["source_file"] = meta->source_file;
    out["line"] = vexo::bridge::to_python(meta->line);
    return out;
}

nb::list get_sources(Store& s) {
    reload_if_changed(s, false);
    Self self(s);
    nb::object source = nb::module_::import_("vexo_retrieval.models").attr("Source");
    nb::list out;
    for (auto [name, entry] : nb::cast<nb::dict>(self.get("sources"))) {
        out.append(source("name"_a = name, "type"_a = entry["type"], "path"_a = entry["path"],
                          "chunks"_a = entry["chunks"], "files"_a = entry["files"],
                          "ingested_at"_a = entry["ingested_at"], "watch"_a = entry.attr("get")("watch", false)));
    }
    return out;
}

// The sources as corpus.db holds them now, whatever the manifest in memory says: a write cut short
// after its commit has not brought that one up to date.
nb::dict stored_sources(Store& s) {
    auto rows = without_gil([&] { return s.db->manifest(); });
    nb::object loads = nb::module_::import_("json").attr("loads");
    nb::dict out;
    for (const auto& row : rows) out[vexo::bridge::py_str(row.name)] = loads(vexo::bridge::py_str(row.entry_json));
    return out;
}

template <class R>
R unlocked(Store& s, R (vexo::store::CorpusDb::*op)()) {
    nb::gil_scoped_release release;
    return ((*s.db).*op)();
}

}  // namespace

NB_MODULE(corpus_store, m) {
    vexo::bridge::register_error_translation();
    vexo::bridge::require_connection_type();
    store_module() = m;  // this module, for _orb and MAX_CHUNKS as they stand at each call
    m.attr("MAX_CHUNKS") = 500000;
    // A wait for another process's write says so on standard error: through sys.stderr when this
    // thread holds the interpreter, else straight to the descriptor (taking the interpreter from
    // inside a database call could wait on a thread that waits on this connection).
    vexo::sql::set_lock_wait_notice([](const std::string& line) {
        if (Py_IsInitialized() && PyGILState_Check()) {
            try {
                vexo::bridge::print_error_line(line);
                return;
            } catch (nb::python_error& e) {
                e.restore();
                PyErr_Clear();
            }
        }
        std::string text = line + "\n";
        [[maybe_unused]] auto n = ::write(2, text.data(), text.size());
    });
    m.attr("_orb") = nb::module_::import_("vexo_retrieval._engine");
    m.def(
        "_path_text", [](nb::handle path) { return vexo::py::path_text(path); }, "path"_a,
        "A path as the store keeps and shows it: its name's text (a backslash doubled, a byte that is no "
        "UTF-8 as \\xNN); an address as it is.");
    // A wait for the write turn that Ctrl-C ended: the interrupt it left set is what is raised.
    nb::register_exception_translator([](const std::exception_ptr& p, void*) {
        try {
            std::rethrow_exception(p);
        } catch (const vexo::store::WaitInterrupted&) {
            if (!PyErr_Occurred()) PyErr_SetNone(PyExc_KeyboardInterrupt);
        }
    });

    nb::class_<Store>(m, "CorpusStore", nb::dynamic_attr(),
                      "The chunks and the source manifest of one data directory.")
        .def("__init__", &init_store, nb::arg("data_dir").none() = nb::none())
        .def("_sources_path", [](Store& s) { return sources_path(Self(s)); })
        .def("_load_state", &load_state)
        .def("_background_index", &background_index, "corpus"_a.none() = nb::none())
        .def("_save_sources", &save_sources)
        .def("_get_corpus_dict", &corpus_dict)
        .def("add_chunks", &add_chunks, "source_name"_a, "source_type"_a, "source_path"_a, "chunks"_a,
             "_kept_files"_a = nb::none(), "_file_stamps"_a = nb::none(), "_with_change"_a = false,
             "_whole_files"_a = false, "_term_graph_later"_a = false, "_unlisted_folders"_a = nb::none())
        .def("_finish_adds", &finish_adds,
             "The term graph over the rows of every add that left it for later, once; its time in ms.")
        .def("_rebuild_without_term_graph", [](Store& s) { rebuild_index(s, /*with_term_graph=*/false); },
             "The index brought up to the rows; the term graph left as it stands.")
        .def(
            "_holds_path",
            [](Store& s, const std::string& name, nb::handle path) {
                std::string text = vexo::py::path_text(path);
                return without_gil([&] { return s.file_rows->holds(name, text); });
            },
            "name"_a, "path"_a, "True when the source holds the place this path names.")
        .def(
            "_held_by",
            [](Store& s, const std::vector<std::string>& names) {
                return without_gil([&] { return vexo::store::count_claimed_rows(*s.conn, names); });
            },
            "names"_a, "(chunks, files) the sources hold together, a file two of them claim counted once.")
        .def(
            "_held_under",
            [](Store& s, nb::handle paths) {
                std::vector<std::string> texts;
                for (nb::handle path : paths) texts.push_back(vexo::py::path_text(path));
                return without_gil([&] {
                    std::vector<std::string> places;
                    for (const auto& text : texts) places.push_back(vexo::store::place_of_name(text));
                    return vexo::store::count_rows_under(*s.conn, places);
                });
            },
            "paths"_a, "(chunks, files) stored under the paths together, a file two of them hold counted once.")
        .def(
            "_holds_rows_under",
            [](Store& s, nb::handle path) {
                std::string text = vexo::py::path_text(path);
                return without_gil([&] { return s.file_rows->holds_rows_under(text); });
            },
            "path"_a, "True when rows of files at or below the place this path names are stored, whoever read them.")
        .def("_file_stamps",
             [](Store& s, const std::string& name, nb::handle under) {
                 std::optional<std::string> top;
                 if (!under.is_none()) top = vexo::py::path_text(under);
                 auto stamps = without_gil([&] { return vexo::store::FileStampDb(s.conn).stamps(name, top); });
                 nb::list out;
                 for (const auto& st : stamps)
                     out.append(vexo::py::file_stamp_tuple(st));
                 return out;
             },
             "name"_a, "under"_a = nb::none())
        .def("remove_source", &remove_source, "name"_a)
        .def("remove_all", &remove_all)
        .def("rebuild_index", [](Store& s) { rebuild_index(s); })
        .def("memory_warning", &memory_warning)
        .def("_mark_artifacts_stale",
             [](Store& s) { under_db_lock(s, [](vexo::store::CorpusDb& db) { db.mark_artifacts_stale(); }); })
        .def("_clear_artifacts",
             [](Store& s) { under_db_lock(s, [](vexo::store::CorpusDb& db) { db.clear_artifacts(); }); })
        .def("_reset_orb_index", &reset_orb_index)
        .def(
            "_table_exists",
            [](Store& s, const std::string& name) {
                nb::gil_scoped_release release;
                return s.db->table_exists(name);
            },
            "name"_a)
        .def("get_sources", &get_sources)
        .def("_stored_sources", &stored_sources)
        .def(
            "get_chunk_text",
            [](Store& s, const std::string& doc_id) {
                nb::gil_scoped_release release;
                return s.db->chunk_text(doc_id);
            },
            "doc_id"_a)
        .def("get_chunk_meta", &chunk_meta, "doc_id"_a)
        .def(
            "get_chunks_batch", [](Store& s, nb::handle ids) { return chunk_info_map(s, ids, false); },
            nb::arg("doc_ids").none())
        .def(
            "get_chunks_with_authority", [](Store& s, nb::handle ids) { return chunk_info_map(s, ids, true); },
            nb::arg("doc_ids").none())
        .def("_count_chunks_db", [](Store& s) { return unlocked(s, &vexo::store::CorpusDb::count_chunks); })
        .def_prop_ro("total_chunks", [](Store& s) { return Self(s).get("_chunk_count"); })
        .def_prop_ro("total_sources",
                     [](Store& s) {
                         reload_if_changed(s, false);
                         return nb::len(Self(s).get("sources"));
                     })
        .def(
            "_changes_left_undone",
            [](Store& s) { return Self(s).get("_left_undone", nb::int_(0)); },
            "The changes to the rows that this store's writes found left by a process that ended before its "
            "term graph took them, and finished.")
        .def("_sync_external", &sync_external,
             "Picks up what other processes committed to corpus.db; True when the index was rebuilt.")
        .def_prop_ro("indexing",
                     [](Store& s) { return vexo::bridge::truthy(Self(s).get("_indexing", nb::bool_(false))); });
    vexo::corpus_store_binding::register_project_config(m);
    vexo::corpus_store_binding::register_memories(m);
    vexo::corpus_store_binding::register_learned_state(m);
    vexo::corpus_store_binding::register_directory_sources(m);
    register_authority(m.attr("CorpusStore"));
    vexo::corpus_store_binding::register_index_catch_up(m);
}
