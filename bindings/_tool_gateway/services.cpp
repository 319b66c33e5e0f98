/*
 * Builds the gateway's Services table: groups of callbacks through which the core gateway reaches
 * the Python side's engine, corpus store, chunker and answer composer. Where a Python function or
 * store method is still the package's own, callbacks go straight to the core engine or the SQLite
 * database; otherwise they call the Python attributes. Python values the core only passes along
 * are wrapped as Carried handles that drop their reference under the GIL. Python errors become
 * ServiceFailure through rethrow_as_failure, core errors through core_call, and Python work is
 * wrapped in python_call.
 */
#include "services.hpp"

#include <nanobind/stl/shared_ptr.h>
#include "py_string.hpp"

#include <algorithm>

#include "engine/engine.hpp"
#include "gateway/gateway.hpp"
#include "engine_options.hpp"
#include "py_console.hpp"
#include "py_json.hpp"
#include "sqlite_bridge.hpp"
#include "store/corpus_db.hpp"

namespace nb = nanobind;
using namespace nb::literals;
namespace gw = vexo::gateway;

namespace vexo::gateway_binding {

using bridge::truthy;

// ---- values crossing the boundary -------------------------------------------------------------

gw::Carried carry(nb::object value) {
    // release() hands the reference over to the Carried, so the nb::object no longer drops it. The
    // deleter acquires the GIL before Py_DECREF, so a Carried can be destroyed from code that does
    // not hold it.
    return gw::Carried(value.release().ptr(), [](const void* p) {
        nb::gil_scoped_acquire gil;
        Py_DECREF(static_cast<PyObject*>(const_cast<void*>(p)));
    });
}

nb::object uncarried(const gw::Carried& value) {
    if (!value) return nb::none();
    // An empty Carried stands for None. Otherwise a new reference is borrowed, so the Carried
    // keeps its own.
    return nb::borrow(static_cast<PyObject*>(const_cast<void*>(value.get())));
}

// Turns any Python value into UTF-8 through str(). If bridge::utf8_of raises, the text is
// re-encoded with backslashreplace, so every convertible value yields some string.
std::string text_of(nb::handle value) {
    nb::str text(value);
    try {
        return bridge::utf8_of(text);  // a file name's surrogate escapes: its own bytes
    } catch (nb::python_error&) {
        // A lone surrogate that escapes no byte: shown escaped, as a message can be.
        nb::object bytes = nb::steal(PyUnicode_AsEncodedString(text.ptr(), "utf-8", "backslashreplace"));
        // A failure of the fallback encoding itself is raised as the pending Python error.
        if (!bytes.is_valid()) throw nb::python_error();
        return std::string(PyBytes_AS_STRING(bytes.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.ptr())));
    }
}

// Names are resolved inside the vexo_retrieval package; for example "_engine" imports
// vexo_retrieval._engine.
nb::object package_module(const char* name) { return nb::module_::import_((std::string("vexo_retrieval.") + name).c_str()); }

void rethrow_as_failure(nb::python_error& error) {
    // Only subclasses of Exception are converted. KeyboardInterrupt, SystemExit and other
    // BaseException errors are rethrown unchanged.
    if (!error.matches(PyExc_Exception)) throw;  // an interrupt is never a service's failure
    nb::handle kind = reinterpret_cast<PyObject*>(Py_TYPE(error.value().ptr()));
    // The failure's kind is the exception class's name, such as ValueError, and its message is the
    // exception's text; the current exception is kept alongside.
    throw gw::ServiceFailure(nb::cast<std::string>(kind.attr("__name__")), text_of(error.value()),
                             std::current_exception());
}

void rethrow_as_failure(const nb::cast_error& error) {
    // A failed cast is reported with the kind TypeError and the cast's own message.
    throw gw::ServiceFailure("TypeError", error.what(), std::current_exception());
}

namespace {

// Runs fn on the core; an ordinary error leaves it as a ServiceFailure that keeps the error.
template <class Fn>
auto core_call(Fn&& fn) -> decltype(fn()) {
    try {
        return fn();
    } catch (const std::exception& e) {
        // Any std::exception becomes a ServiceFailure of kind "Error". Other thrown types pass
        // through unchanged.
        throw gw::ServiceFailure("Error", e.what(), std::current_exception());
    }
}

// None gives nullopt, a str is cast directly, and any other value goes through str() via text_of.
std::optional<std::string> optional_text(nb::handle value) {
    if (value.is_none()) return std::nullopt;
    if (nb::isinstance<nb::str>(value)) return nb::cast<std::string>(value);
    return text_of(value);
}

// Same reading as the search road: a missing key or a non-str value gives an empty string.
std::string field_text(nb::handle chunk, const char* key) {
    nb::object value = chunk.attr("get")(key, "");
    return nb::isinstance<nb::str>(value) ? nb::cast<std::string>(value) : std::string();
}

nb::object engine_module() { return package_module("_engine"); }

// True while `fn` is the package's own function `name` of `module`, not a replacement.
bool is_own_function(nb::handle fn, const char* module, const char* name) {
    nb::handle type = reinterpret_cast<PyObject*>(Py_TYPE(fn.ptr()));
    // A replacement written in Python is a plain function, not an nb_func, so this check rejects
    // it. A different nanobind function still has to pass the module and name test.
    if (nb::cast<std::string>(type.attr("__name__")) != "nb_func") return false;
    return nb::cast<std::string>(fn.attr("__module__")) == module && nb::cast<std::string>(fn.attr("__name__")) == name;
}

bool engine_function_is_own(const char* name) {
    return is_own_function(engine_module().attr(name), "vexo_retrieval._engine", name);
}

std::vector<gw::Hit> hits_of(nb::handle list, bool explained) {
    std::vector<gw::Hit> out;
    for (nb::handle hit : list) {
        gw::Hit h{nb::cast<std::string>(hit["doc_id"]), nb::cast<double>(hit["score"]), nullptr};
        // Signals are carried only when explanations were asked for and the hit contains that key;
        // otherwise the field stays null.
        if (explained && nb::cast<bool>(hit.attr("__contains__")("signals"))) h.signals = carry(hit["signals"]);
        out.push_back(std::move(h));
    }
    return out;
}

std::vector<gw::Hit> core_hits(std::vector<engine::IdHit> found) {
    std::vector<gw::Hit> out;
    out.reserve(found.size());
    // Ids are moved out of the engine's results. Core hits carry no signals.
    for (auto& h : found) out.push_back({std::move(h.id), h.hit.score, nullptr});
    return out;
}

// ---- the pipeline ---------------------------------------------------------------------------------

std::vector<gw::Hit> retrieve(const std::string& query, long long top_k) {
    // First, under python_call, this checks whether retrieve is still the engine's own. If so, the
    // module's query options are read and top_k is clamped to 0..1'000'000'000 before the cast to
    // size_t, so a negative value cannot wrap.
    auto options = python_call([&]() -> std::optional<engine::QueryOptions> {
        if (!engine_function_is_own("retrieve")) return std::nullopt;
        engine::QueryOptions options = bridge::query_options_from(engine_module());
        options.top_k = static_cast<std::size_t>(std::clamp<long long>(top_k, 0, 1'000'000'000));
        return options;
    });
    if (options) {
        // A non-positive top_k returns no hits without searching.
        if (top_k <= 0) return {};
        // The core search runs outside python_call, and its errors become a ServiceFailure through
        // core_call.
        return core_call([&] { return core_hits(engine::global_engine().search(query, *options)); });
    }
    // A replaced retrieve gets the unclamped top_k, and its hits are read without signals.
    return python_call([&] { return hits_of(engine_module().attr("retrieve")(bridge::py_str(query), "top_k"_a = top_k), false); });
}

std::vector<gw::Hit> retrieve_explained(const std::string& query, long long top_k,
                                        const std::optional<json::Value>& weights) {
    // Keeps weights and options together so that options.weights can point at weights that live as
    // long as the search.
    struct Direct {
        engine::Weights weights;
        engine::QueryOptions options;
    };
    auto direct = python_call([&]() -> std::optional<Direct> {
        if (!engine_function_is_own("retrieve")) return std::nullopt;
        // Given weights are turned back into a Python value for weights_from; when none were
        // given, None is passed.
        Direct d{bridge::weights_from(weights ? bridge::python_value(*weights) : nb::none()),
                 bridge::query_options_from(engine_module())};
        d.options.top_k = static_cast<std::size_t>(std::clamp<long long>(top_k, 0, 1'000'000'000));
        return d;
    });
    if (!direct) {
        // A replaced retrieve is asked to explain, with the given weights or None.
        return python_call([&] {
            nb::object given = weights ? bridge::python_value(*weights) : nb::none();
            return hits_of(engine_module().attr("retrieve")(bridge::py_str(query), "top_k"_a = top_k, "explain"_a = true,
                                                            "weights"_a = given),
                           true);
        });
    }
    if (top_k <= 0) return {};
    // The pointer is set only once direct holds its final value, since it points into direct's own
    // storage.
    direct->options.weights = &direct->weights;
    std::vector<engine::IdHit> found = core_call([&] { return engine::global_engine().search(query, direct->options); });
    // Building the signals creates Python objects, so this step goes back through python_call.
    return python_call([&] {
        std::vector<gw::Hit> out;
        for (auto& h : found) out.push_back({std::move(h.id), h.hit.score, carry(bridge::signals_of(h.hit))});
        return out;
    });
}

std::vector<std::optional<std::string>> titles(const std::vector<std::string>& doc_ids) {
    // When get_doc_title is the engine's own, titles come from the core in one batch, and every id
    // gets a present value.
    bool own = python_call([] { return engine_function_is_own("get_doc_title"); });
    if (own) {
        std::vector<std::string> found = core_call([&] { return engine::global_engine().titles_of(doc_ids); });
        return {std::make_move_iterator(found.begin()), std::make_move_iterator(found.end())};
    }
    // Otherwise each id is looked up one by one, and a None title becomes nullopt.
    return python_call([&] {
        nb::object get_doc_title = engine_module().attr("get_doc_title");
        std::vector<std::optional<std::string>> out;
        for (const auto& id : doc_ids) out.push_back(optional_text(get_doc_title(bridge::py_str(id))));
        return out;
    });
}

// The process's index answers for every chunk it holds with the same title and text, whoever
// retrieved it: its tokens were made by the tokenizer the exclusions read with.
std::vector<std::optional<std::size_t>> known_words(const std::vector<std::vector<std::string>>& runs,
                                                    const std::vector<vexo::query::PooledChunk>& chunks) {
    std::vector<engine::DocumentInput> docs;
    docs.reserve(chunks.size());
    // Only each pooled chunk's id, title and text are handed to the core's runs_held.
    for (const auto& chunk : chunks) docs.push_back({chunk.id, chunk.title, chunk.text});
    return core_call([&] { return engine::global_engine().runs_held(runs, docs); });
}

std::vector<std::pair<std::string, double>> default_weights() {
    return python_call([] {
        std::vector<std::pair<std::string, double>> out;
        // Each name is converted with text_of and each value through float(), so an int weight is
        // accepted too.
        for (auto [name, value] : nb::cast<nb::dict>(engine_module().attr("get_default_weights")()))
            out.emplace_back(text_of(name), nb::cast<double>(nb::float_(value)));
        return out;
    });
}

// The module and function names are captured as raw pointers, so they must outlive the callback;
// the string literals given in pipeline() do.
std::function<gw::Carried()> stage_stats(const char* module, const char* function) {
    // Stats are fetched afresh each time the callback runs and are returned as a Carried.
    return [module, function] { return python_call([&] { return carry(package_module(module).attr(function)()); }); };
}

gw::Services::Pipeline pipeline() {
    gw::Services::Pipeline p;
    // indexed and documents read module attributes on every call, so they follow the engine's
    // current state.
    p.indexed = [] { return python_call([] { return truthy(engine_module().attr("_indexed")); }); };
    p.documents = [] { return python_call([] { return nb::cast<long long>(engine_module().attr("_N")); }); };
    p.retrieve = retrieve;
    p.retrieve_explained = retrieve_explained;
    p.titles = titles;
    p.known_words = known_words;
    p.default_weights = default_weights;
    p.stage_stats = {{"wave", stage_stats("_wave", "wave_stats")},
                     {"spatial", stage_stats("_spatial", "spatial_stats")},
                     {"shuntway", stage_stats("_shuntway", "shuntway_stats")}};
    return p;
}

// ---- the corpus store -----------------------------------------------------------------------------

// The store's connection while the store is the package's own and `method` is its own (not
// replaced on the class or the instance): then the core reads the database directly.
std::shared_ptr<sql::Connection> own_store_connection(nb::handle store, const char* method) {
    nb::handle type = reinterpret_cast<PyObject*>(Py_TYPE(store.ptr()));
    // Three tests must pass. The store's class comes from the package's corpus_store module, the
    // method found on the class was defined there, and the instance's __dict__ does not shadow it.
    if (nb::cast<std::string>(type.attr("__module__")) != "vexo_retrieval.corpus_store") return nullptr;
    nb::object declared = nb::getattr(type, method, nb::none());
    if (declared.is_none() || nb::cast<std::string>(declared.attr("__module__")) != "vexo_retrieval.corpus_store")
        return nullptr;
    nb::object own = nb::getattr(store, "__dict__", nb::none());
    if (!own.is_none() && nb::cast<bool>(own.attr("__contains__")(method))) return nullptr;
    std::shared_ptr<sql::Connection> conn;
    // Finally _db must cast to a shared sql::Connection. Anything else yields nullptr, and the
    // Python road is taken.
    return nb::try_cast(nb::getattr(store, "_db", nb::none()), conn) ? conn : nullptr;
}

gw::ChunkMap core_chunks(std::shared_ptr<sql::Connection> conn, const std::vector<std::string>& ids) {
    gw::ChunkMap out;
    // An empty id list returns at once without opening a CorpusDb.
    if (ids.empty()) return out;
    // Rows are keyed by doc_id, so an id the database lacks is simply absent from the map.
    for (auto& c : store::CorpusDb(std::move(conn)).chunks_batch(ids, false))
        out.emplace(std::move(c.doc_id), query::ChunkFields{std::move(c.title), std::move(c.source_file),
                                                           std::move(c.source_name), std::move(c.text)});
    return out;
}

gw::ChunkMap python_chunks(nb::handle store, const std::vector<std::string>& ids) {
    nb::list list;
    for (const auto& id : ids) list.append(bridge::py_str(id));
    nb::object found = store.attr("get_chunks_batch")(list);
    gw::ChunkMap out;
    // The store's answer is cast to a dict, and its keys become the map's keys.
    for (auto [id, chunk] : nb::cast<nb::dict>(found))
        out.emplace(nb::cast<std::string>(id), query::ChunkFields{field_text(chunk, "title"), field_text(chunk, "source_file"),
                                                                  field_text(chunk, "source_name"), field_text(chunk, "text")});
    return out;
}

gw::SourceRecord source_record(nb::handle record) {
    nb::dict listing;
    // The six attributes are copied into a dict that is carried whole. Name, path and the two
    // counts are also read out for the core.
    for (const char* field : {"name", "type", "path", "chunks", "files", "ingested_at"}) listing[field] = record.attr(field);
    return {text_of(listing["name"]), text_of(listing["path"]), carry(listing), nb::cast<long long>(listing["chunks"]),
            nb::cast<long long>(listing["files"])};
}

// Whether the store is the package's own, its add and its rebuild not replaced: then the term
// graph waits for the call's last path (a caller's rebuild_index is obeyed at every add).
bool builds_graph_once(nb::handle store) {
    // All four methods must be the package's own; the && chain stops at the first that is not.
    return own_store_connection(store, "add_chunks") && own_store_connection(store, "rebuild_index") &&
           own_store_connection(store, "_finish_adds") && own_store_connection(store, "_rebuild_without_term_graph");
}

nb::dict add_arguments(const std::string& name, const std::string& type, const std::string& path,
                       const gw::Chunked& chunked, bool own_store, bool graph_once) {
    nb::dict args;
    args["source_name"] = bridge::py_str(name);
    args["source_type"] = bridge::py_str(type);
    args["source_path"] = bridge::py_str(path);
    args["chunks"] = uncarried(chunked.records);
    // A changes-only chunking passes the kept files, the stamps and, when present, the unlisted
    // folders gathered by chunk_changes.
    if (chunked.changes_only) {
        args["_kept_files"] = uncarried(chunked.kept);
        if (chunked.unlisted) args["_unlisted_folders"] = uncarried(chunked.unlisted);
        args["_file_stamps"] = uncarried(chunked.stamps);
        args["_with_change"] = true;  // the package's own store: it tells what the add changed
    } else if (own_store) {
        // This road read whole files: each replaces its stored rows, whoever held them.
        args["_whole_files"] = true;
        args["_with_change"] = true;
    }
    // _term_graph_later is sent only when builds_graph_once held for this store.
    if (graph_once) args["_term_graph_later"] = true;
    return args;
}

// (chunks, files) the store's counting method gives for the texts (names or paths); none for a
// store of the caller's own, which has no such method. `store` gives the store, with the GIL held.
template <class Store>
std::optional<std::pair<long long, long long>> held_counts(const Store& store, const char* method,
                                                           const std::vector<std::string>& texts) {
    // The store is fetched inside python_call because obtaining it touches Python. counts[0] is
    // read as chunks and counts[1] as files.
    return python_call([&]() -> std::optional<std::pair<long long, long long>> {
        nb::object held = store();
        if (!nb::hasattr(held, method)) return std::nullopt;
        nb::list listed;
        for (const auto& text : texts) listed.append(bridge::py_str(text));
        nb::object counts = held.attr(method)(listed);
        return std::make_pair(nb::cast<long long>(counts[0]), nb::cast<long long>(counts[1]));
    });
}

gw::Services::Store store_services(nb::handle gateway) {
    // The gateway handle is captured without taking a reference, so these callbacks must not
    // outlive the gateway object. The store is re-read from _source_mgr on every call.
    auto store = [gateway] { return gateway.attr("_source_mgr"); };
    gw::Services::Store s;
    s.chunks = [store](const std::vector<std::string>& ids) {
        // Ownership is checked again on each call. Only when it holds are chunks read from SQLite,
        // outside python_call.
        auto conn = python_call([&] { return own_store_connection(store(), "get_chunks_batch"); });
        if (conn) return core_call([&] { return core_chunks(conn, ids); });
        return python_call([&] { return python_chunks(store(), ids); });
    };
    s.config = [store](const std::string& key) {
        return python_call([&] { return optional_text(store().attr("get_project_config")(bridge::py_str(key))); });
    };
    s.set_config = [store](const std::string& key, const std::string& value) {
        python_call([&] { store().attr("set_project_config")(bridge::py_str(key), bridge::py_str(value)); });
    };
    s.sources = [store] {
        return python_call([&] {
            std::vector<gw::SourceRecord> out;
            for (nb::handle record : store().attr("get_sources")()) out.push_back(source_record(record));
            return out;
        });
    };
    s.source_count = [store] { return python_call([&] { return nb::cast<long long>(store().attr("total_sources")); }); };
    s.holds_path = [store](const std::string& name, const std::string& path) {
        return python_call([&] {
            nb::object held = store();
            // A store of the caller's own: its manifest path, as the text it was given.
            if (nb::hasattr(held, "_holds_path"))
                return truthy(held.attr("_holds_path")(bridge::py_str(name), bridge::py_str(path)));
            // Otherwise the store's sources mapping is consulted. A missing or non-dict entry, no
            // path key, or a None path all give false; otherwise the path's text must match
            // exactly.
            nb::object entry = held.attr("sources").attr("get")(bridge::py_str(name));
            if (!nb::isinstance<nb::dict>(entry) || !nb::borrow<nb::dict>(entry).contains("path")) return false;
            nb::object listed = entry["path"];
            return !listed.is_none() && text_of(listed) == path;
        });
    };
    s.holds_rows_under = [store](const std::string& path) {
        return python_call([&] {
            nb::object held = store();
            // A store of the caller's own: no rows are known to be held, so nothing is written for a
            // path that gave nothing.
            return nb::hasattr(held, "_holds_rows_under") && truthy(held.attr("_holds_rows_under")(bridge::py_str(path)));
        });
    };
    s.file_stamps = [store](const std::string& name, const std::string& path) {
        return python_call([&] { return carry(store().attr("_file_stamps")(bridge::py_str(name), bridge::py_str(path))); });
    };
    s.held_by = [store](const std::vector<std::string>& names) { return held_counts(store, "_held_by", names); };
    s.held_under = [store](const std::vector<std::string>& paths) { return held_counts(store, "_held_under", paths); };
    s.add = [store](const std::string& name, const std::string& type, const std::string& path, const gw::Chunked& chunked) {
        return python_call([&] {
            // own and builds_graph_once are both worked out on each add, just before add_chunks is
            // called.
            bool own = own_store_connection(store(), "add_chunks") != nullptr;
            nb::object added =
                store().attr("add_chunks")(**add_arguments(name, type, path, chunked, own, builds_graph_once(store())));
            // chunks, files and index_time_ms must be in the result. rows_added, rows_removed and
            // _turn are read only when present.
            gw::AddedSource out{nb::cast<long long>(added["chunks"]), nb::cast<long long>(added["files"]),
                                nb::cast<double>(added["index_time_ms"])};
            nb::dict result = nb::cast<nb::dict>(added);
            if (result.contains("rows_added")) out.rows_added = nb::cast<long long>(result["rows_added"]);
            if (result.contains("rows_removed")) out.rows_removed = nb::cast<long long>(result["rows_removed"]);
            if (result.contains("_turn")) out.turn = carry(result["_turn"]);
            return out;
        });
    };
    s.finish_adds = [store] { return python_call([&] { return nb::cast<double>(store().attr("_finish_adds")()); }); };
    s.remove = [store](const std::string& name) {
        return python_call([&] {
            nb::object result = store().attr("remove_source")(bridge::py_str(name));
            // removed counts as true unless it equals 0, and the whole result is carried back.
            return gw::RemovedSource{!result["removed"].equal(nb::int_(0)), carry(result)};
        });
    };
    s.store_memory = [store](const std::string& text, const gw::Carried& tags, const gw::Carried& session_id) {
        return python_call([&] {
            return text_of(store().attr("store_memory")(bridge::py_str(text), "tags"_a = uncarried(tags),
                                                        "session_id"_a = uncarried(session_id)));
        });
    };
    s.supersedes = [store](const std::string& memory_id) {
        return python_call([&]() -> std::optional<std::string> {
            nb::object memory = store().attr("get_memory")(bridge::py_str(memory_id));
            // A missing or falsy memory gives nullopt. Otherwise its supersedes field is read,
            // where None also gives nullopt.
            if (memory.is_none() || !truthy(memory)) return std::nullopt;
            return optional_text(memory.attr("get")("supersedes"));
        });
    };
    s.recall = [store](const std::string& query, long long limit, const gw::Carried& tags) {
        return python_call([&] {
            return carry(store().attr("recall_memories")(bridge::py_str(query), "limit"_a = limit, "tags"_a = uncarried(tags)));
        });
    };
    s.memory_count = [store] {
        // Only the type of _db is checked here, not whether the store or its methods are the
        // package's own.
        auto conn = python_call([&] {
            std::shared_ptr<sql::Connection> c;
            return nb::try_cast(nb::getattr(store(), "_db", nb::none()), c) ? c : nullptr;
        });
        if (conn) return core_call([&] { return static_cast<long long>(store::CorpusDb(conn).count_memories()); });
        // A connection of the caller's own runs the core's statement through its DB-API.
        return static_cast<long long>(store::count_memories_through([&](const std::string& sql) {
            return python_call([&]() -> std::optional<sql::Value> {
                nb::object row = store().attr("_db").attr("execute")(bridge::py_str(sql)).attr("fetchone")();
                if (row.is_none()) return std::nullopt;
                return bridge::from_python(row[0], 1);
            });
        }));
    };
    s.set_authority = [store](const std::string& file, double weight, const std::string& category) {
        python_call([&] { store().attr("set_authority")(bridge::py_str(file), weight, bridge::py_str(category)); });
    };
    s.authority_summary = [store] { return python_call([&] { return carry(store().attr("get_authority_summary")()); }); };
    s.data_dir = [store] {
        return python_call([&] {
            nb::object dir = nb::getattr(store(), "_data_dir", nb::none());
            // A store without _data_dir, or with None there, falls back to the gateway's default
            // data directory.
            return dir.is_none() ? gw::default_data_dir() : text_of(dir);
        });
    };
    return s;
}

// ---- the chunker ------------------------------------------------------------------------------

gw::Chunked chunked_records(nb::object records) {
    gw::Chunked out;
    // The count is taken before records is moved into the Carried.
    out.count = nb::len(records);
    out.records = carry(std::move(records));
    return out;
}

gw::Services::Chunker chunker_services(nb::handle gateway) {
    gw::Services::Chunker c;
    // _CODE_HOST is read once, when the services are built. The other chunker callbacks query
    // Python on each call.
    c.code_host = nb::cast<std::string>(gateway.attr("_CODE_HOST"));
    c.chunk = [](const std::string& type, const std::string& path, const std::string& source, const std::string& clone_dir) {
        return python_call([&] {
            nb::object chunker = package_module("chunker");
            nb::str p = bridge::py_str(path), name = bridge::py_str(source);
            // Any type other than directory, file or git falls through to chunk_web. The records
            // are item 0 of chunk_directory's result and item 1 of clone_and_chunk's.
            if (type == "directory") return chunked_records(chunker.attr("chunk_directory")(p, name)[0]);
            if (type == "file") return chunked_records(chunker.attr("chunk_file")(p, name));
            if (type == "git") return chunked_records(chunker.attr("clone_and_chunk")(p, name, bridge::py_str(clone_dir))[1]);
            return chunked_records(chunker.attr("chunk_web")(p, name));
        });
    };
    c.reads_changes = [gateway](const std::string& type) {
        return python_call([&] {
            nb::object chunker = package_module("chunker");
            const char* road = type == "file" ? "chunk_file" : "chunk_directory";
            // Changes are read only while the chunker's road is still its builtin function and the
            // store offers _file_stamps.
            return chunker.attr(road).is(chunker.attr((std::string("_") + road + "_builtin").c_str())) &&
                   nb::hasattr(gateway.attr("_source_mgr"), "_file_stamps");
        });
    };
    c.chunk_changes = [](const std::string& type, const std::string& path, const std::string& source, bool held,
                         const gw::Carried& carried) {
        return python_call([&] {
            nb::object stamps = uncarried(carried);
            nb::object chunker = package_module("chunker");
            // A file's changes take path, source and stamps. A directory's also get None and the
            // held flag.
            nb::object result = type == "file"
                                    ? chunker.attr("_chunk_file_changes")(bridge::py_str(path), bridge::py_str(source), stamps)
                                    : chunker.attr("_chunk_directory_changes")(bridge::py_str(path), bridge::py_str(source),
                                                                               stamps, nb::none(), held);
            // The result holds records, kept files and stamps, plus unlisted folders when it has a
            // fourth item.
            gw::Chunked out = chunked_records(result[0]);
            out.changes_only = true;
            nb::object kept = result[1];
            out.kept_count = nb::len(kept);
            out.kept = carry(kept);
            out.stamps = carry(result[2]);
            if (nb::len(result) > 3) {
                nb::object unlisted = result[3];
                out.unlisted_count = nb::len(unlisted);
                out.unlisted = carry(unlisted);
            }
            return out;
        });
    };
    c.clone_folder_name = [](const std::string& url) {
        return python_call([&] { return text_of(package_module("chunker").attr("_clone_folder_name")(bridge::py_str(url))); });
    };
    return c;
}

// ---- the answer composer ------------------------------------------------------------------------

std::optional<gw::ModelWindow> model_window(nb::handle composer) {
    nb::object llm = composer.attr("llm");
    // A model without prompt_token_budget or count_tokens gives no window.
    if (!nb::hasattr(llm, "prompt_token_budget") || !nb::hasattr(llm, "count_tokens")) return std::nullopt;
    gw::ModelWindow window;
    // The budget is asked for against the gateway's answer system prompt.
    window.prompt_budget = nb::cast<long long>(llm.attr("prompt_token_budget")(gw::ANSWER_SYSTEM_PROMPT));
    nb::object context = nb::getattr(llm, "context_window", nb::none());
    // context_window is taken only when it is a Python int; anything else leaves the window's
    // default.
    if (PyLong_Check(context.ptr())) window.context_window = nb::cast<long long>(context);
    // count_tokens is carried so the returned window can call it later, each time under
    // python_call.
    gw::Carried counter = carry(llm.attr("count_tokens"));
    window.count = [counter](const std::string& prompt) {
        return python_call([&] { return nb::cast<long long>(uncarried(counter)(bridge::py_str(prompt))); });
    };
    return window;
}

gw::Services::Composer composer_services(nb::handle gateway) {
    auto composer = [gateway] { return gateway.attr("_answer_composer"); };
    gw::Services::Composer c;
    // present only checks that the composer is not None, while configured reads the composer's own
    // flag.
    c.present = [composer] { return python_call([&] { return !composer().is_none(); }); };
    c.configured = [composer] { return python_call([&] { return truthy(composer().attr("configured")); }); };
    c.problem = [gateway] {
        return python_call([&] { return optional_text(nb::getattr(gateway, "_composer_problem", nb::none())); });
    };
    c.window = [composer] { return python_call([&] { return model_window(composer()); }); };
    c.generate = [composer](const std::string& prompt, const std::string& system) {
        return python_call([&] {
            nb::object response = composer().attr("llm").attr("generate")(bridge::py_str(prompt), "system"_a = bridge::py_str(system));
            // A response whose text is None gives nullopt.
            return optional_text(response.attr("text"));
        });
    };
    return c;
}

}  // namespace

gw::Services services_for_call(nb::handle gateway, std::function<void()> start) {
    gw::Services s;
    // start is captured by value and runs under python_call when the core calls it.
    s.start = [start] { python_call(start); };
    s.catch_up = [gateway] {
        python_call([&] {
            nb::object store = gateway.attr("_source_mgr");
            // A store without _sync_external is skipped.
            if (nb::hasattr(store, "_sync_external")) store.attr("_sync_external")();
        });
    };
    // The groups are built afresh for each call; their callbacks keep the gateway handle, not a
    // snapshot of its state.
    s.pipeline = pipeline();
    s.store = store_services(gateway);
    s.chunker = chunker_services(gateway);
    s.composer = composer_services(gateway);
    return s;
}

}  // namespace vexo::gateway_binding
