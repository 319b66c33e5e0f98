// vexo_retrieval._tool_gateway: the work of the tool gateway's tools and start-up. The public
// module vexo_retrieval.tool_gateway declares the tools for the MCP library and calls in here;
// its attributes (_source_mgr, _answer_composer, _initialized, _CODE_HOST, ToolError, ...) are
// the gateway's state, read at each call.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <thread>

#include "common/files.hpp"
#include "common/process.hpp"
#include "common/text.hpp"
#include "gateway/gateway.hpp"
#include "_tool_gateway/passage.hpp"
#include "_tool_gateway/search_road.hpp"
#include "ingest/report.hpp"
#include "py_json.hpp"
#include "py_text.hpp"
#include "py_console.hpp"

namespace nb = nanobind;
using namespace nb::literals;
namespace gw = vexo::gateway;

namespace {

using vexo::bridge::truthy;

nb::object g_gateway;     // the public module the tools were declared in
std::mutex g_start_mutex;  // one start-up at a time

nb::object gateway() {
    if (!g_gateway.is_valid()) throw std::runtime_error("the tool gateway module is not bound");
    return g_gateway;
}

nb::object package_module(const char* name) { return nb::module_::import_((std::string("vexo_retrieval.") + name).c_str()); }

bool is_ordinary_error(nb::python_error& e) { return e.matches(PyExc_Exception); }

[[noreturn]] void raise_tool_error(const std::string& message) {
    nb::object cls = gateway().attr("ToolError");
    PyErr_SetObject(cls.ptr(), nb::str(message.c_str(), message.size()).ptr());
    throw nb::python_error();
}

// Text for a message: an unpaired surrogate is written as its escape instead of failing the message.
std::string to_text(nb::handle value) {
    nb::object bytes = nb::steal(PyUnicode_AsEncodedString(nb::str(value).ptr(), "utf-8", "backslashreplace"));
    if (!bytes.is_valid()) throw nb::python_error();
    return std::string(PyBytes_AS_STRING(bytes.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.ptr())));
}

// Refuses, by the argument's name, a text (or a list's text) that has no UTF-8 form.
void require_utf8(nb::handle value, const char* what) {
    if (PyList_Check(value.ptr()) || PyTuple_Check(value.ptr())) {
        for (nb::handle item : value) require_utf8(item, what);
        return;
    }
    if (!nb::isinstance<nb::str>(value) || PyUnicode_AsUTF8AndSize(value.ptr(), nullptr)) return;
    PyErr_Clear();
    raise_tool_error(gw::invalid_text_message(what));
}

// The blank check of the text arguments: null, empty or only whitespace.
void require_text(nb::handle value, const char* message, const char* what) {
    if (value.is_none()) raise_tool_error(message);
    if (!nb::isinstance<nb::str>(value)) throw nb::type_error("expected text");
    require_utf8(value, what);
    if (gw::is_blank(nb::cast<std::string>(value))) raise_tool_error(message);
}

// A count the caller asked for, cut to `most` when larger; any other value passes unchanged.
nb::object bounded(nb::handle count, long long most) {
    if (!PyLong_Check(count.ptr())) return nb::borrow(count);
    int overflow = 0;
    long long value = PyLong_AsLongLongAndOverflow(count.ptr(), &overflow);
    if (overflow > 0 || (overflow == 0 && value > most)) return nb::int_(most);
    return nb::borrow(count);
}

nb::object store() { return gateway().attr("_source_mgr"); }

nb::str py_text(const std::string& s) { return nb::str(s.c_str(), s.size()); }

// ---- start-up -----------------------------------------------------------------------------------

std::string data_dir() {
    nb::object os = nb::module_::import_("os");
    nb::object value = os.attr("environ").attr("get")("VEXO_DATA_DIR");
    if (!value.is_none()) return nb::cast<std::string>(value);
    return nb::cast<std::string>(os.attr("path").attr("expanduser")("~/.vexo"));
}

void wait_for_startup_indexing(nb::handle source_mgr) {
    if (!nb::hasattr(source_mgr, "_indexing")) return;
    for (int poll = 0; poll < 600; ++poll) {
        if (!truthy(source_mgr.attr("_indexing"))) return;
        nb::gil_scoped_release unlocked;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

// Why the composer has no model, for the query tool's no_answer_reason: start-up drops a failing
// configuration and goes on without one.
void note_composer_problem(const std::string& problem) { gateway().attr("_composer_problem") = py_text(problem); }

void try_builtin_model(nb::handle composer) {
    try {
        nb::object llm = package_module("_llm");
        if (!truthy(llm.attr("LLAMA_CPP_AVAILABLE"))) return;
        if (!truthy(package_module("builtin_llm").attr("model_exists")())) return;
        composer.attr("configure")("provider"_a = "local");
    } catch (nb::python_error& e) {
        if (!is_ordinary_error(e)) throw;
        note_composer_problem(gw::builtin_model_problem(to_text(e.value())));
    }
}

void try_saved_settings(nb::handle composer, nb::handle source_mgr) {
    nb::object settings = source_mgr.attr("get_llm_config")();
    if (!truthy(settings)) return;
    if (!truthy(settings.attr("get")("provider"))) return;
    nb::dict kwargs;
    for (nb::handle item : settings.attr("items")())
        if (!item[1].is_none()) kwargs[item[0]] = item[1];
    try {
        composer.attr("configure")(**kwargs);
        gateway().attr("_composer_problem") = nb::none();
    } catch (nb::python_error& e) {
        if (!is_ordinary_error(e)) throw;
        note_composer_problem(gw::saved_settings_problem(to_text(e.value())));
    }
}

void set_up_composer(nb::handle module, nb::handle source_mgr) {
    try {
        nb::object composer = package_module("answer_composer").attr("AnswerComposer")();
        module.attr("_answer_composer") = composer;
        try_builtin_model(composer);
        if (!truthy(composer.attr("configured"))) try_saved_settings(composer, source_mgr);
    } catch (nb::python_error& e) {
        if (!is_ordinary_error(e)) throw;
        module.attr("_answer_composer") = nb::none();
    }
}

void run_startup(nb::handle module) {
    module.attr("_composer_problem") = nb::none();
    package_module("_engine");
    nb::object store_class = package_module("corpus_store").attr("CorpusStore");
    nb::object graph_class = package_module("term_graph").attr("TermGraph");
    std::string dir = data_dir();
    nb::module_::import_("os").attr("makedirs")(py_text(dir), "exist_ok"_a = true);
    nb::object source_mgr = store_class("data_dir"_a = py_text(dir));
    module.attr("_source_mgr") = source_mgr;
    wait_for_startup_indexing(source_mgr);
    nb::object expander = graph_class(source_mgr.attr("_db"));
    module.attr("_expander") = expander;
    source_mgr.attr("_expander") = expander;
    set_up_composer(module, source_mgr);
    module.attr("_initialized") = true;
}

// Concurrent first calls wait for one start-up instead of each building its own store.
void ensure_init() {
    nb::object module = gateway();
    if (truthy(module.attr("_initialized"))) return;
    std::unique_lock lock(g_start_mutex, std::defer_lock);
    {
        nb::gil_scoped_release unlocked;  // never wait for the lock while holding the GIL
        lock.lock();
    }
    if (truthy(module.attr("_initialized"))) return;
    run_startup(module);
}

// The start-up, then what other processes sharing the data directory committed since the last call
// (their sources and memories become searchable here too).
void ensure_current() {
    ensure_init();
    nb::object source_mgr = gateway().attr("_source_mgr");
    if (nb::hasattr(source_mgr, "_sync_external")) source_mgr.attr("_sync_external")();
}

// ---- search, query and explain ------------------------------------------------------------------

struct Hits {
    nb::list list;
    nb::dict chunks;
};

// Fetches the hits' chunks with one batch lookup.
Hits with_chunks(nb::object hits) {
    Hits out{nb::list(hits), nb::dict()};
    nb::list ids;
    for (nb::handle hit : out.list) ids.append(hit["doc_id"]);
    out.chunks = nb::cast<nb::dict>(store().attr("get_chunks_batch")(ids));
    return out;
}

std::string chunk_field(const nb::dict& chunks, nb::handle doc_id, const char* field) {
    nb::object chunk = chunks.attr("get")(doc_id, nb::dict());
    nb::object value = chunk.attr("get")(field, "");
    return nb::cast<std::string>(value);
}

double raw_score(nb::handle hit) { return nb::cast<double>(hit["score"]); }

nb::list search_hits(const Hits& hits, nb::handle engine, std::size_t text_chars = gw::SEARCH_TEXT_CHARS) {
    nb::list out;
    for (nb::handle hit : hits.list) {
        nb::object doc_id = hit["doc_id"];
        nb::dict item;
        item["title"] = engine.attr("get_doc_title")(doc_id);
        item["text"] = py_text(gw::cut(chunk_field(hits.chunks, doc_id, "text"), text_chars));
        item["score"] = gw::report_score(raw_score(hit));
        item["source"] = py_text(chunk_field(hits.chunks, doc_id, "source_file"));
        out.append(item);
    }
    return out;
}

nb::list search_cut(nb::object query, nb::object top_k, std::size_t text_chars) {
    ensure_current();
    require_text(query, gw::QUERY_EMPTY, "Query");
    nb::object engine = package_module("_engine");
    if (!truthy(engine.attr("_indexed"))) return nb::list();
    nb::object hits = gw::retrieve_for_tools(engine, store(), query, bounded(top_k, gw::MAX_TOP_K));
    if (nb::len(hits) == 0) return nb::list();
    return search_hits(with_chunks(hits), engine, text_chars);
}

nb::list search(nb::object query, nb::object top_k) { return search_cut(query, top_k, gw::SEARCH_TEXT_CHARS); }

// The search tool's hits with each chunk's whole text: the command line picks its own passage.
nb::list search_whole(nb::object query, nb::object top_k) { return search_cut(query, top_k, std::string::npos); }

std::string label_of(nb::handle item) {
    nb::object title = item["title"];
    if (!title.is_none() && truthy(title)) return to_text(title);
    return nb::cast<std::string>(item["source"]);
}

// The answer of the query tool, why there is none, and how its context was cut to fit the model.
struct Answer {
    nb::object text = nb::none();
    std::string no_answer_reason;
    nb::object context_cut = nb::none();
};

// "Kind: message" of an error, or the kind alone when it has no message.
std::string error_text(nb::python_error& e) {
    std::string kind = nb::cast<std::string>(nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(e.value().ptr()))).attr("__name__"));
    std::string message = to_text(e.value());
    return message.empty() ? kind : kind + ": " + message;
}

// The hits cut to the backend's context window, when the backend says how many tokens its prompt
// may hold (the built-in model): a prompt past the window would fail instead of answering.
nb::object fit_to_window(nb::handle llm, const std::string& query, std::vector<gw::ContextHit>& context) {
    if (!nb::hasattr(llm, "prompt_token_budget") || !nb::hasattr(llm, "count_tokens")) return nb::none();
    long long budget = nb::cast<long long>(llm.attr("prompt_token_budget")(gw::ANSWER_SYSTEM_PROMPT));
    nb::object count = llm.attr("count_tokens");
    gw::FittedContext fitted = gw::fit_context(
        query, context, budget, [&](const std::string& prompt) { return nb::cast<long long>(count(py_text(prompt))); });
    if (fitted.left_out == 0) return nb::none();
    context = fitted.hits;
    nb::dict cut;
    cut["hits_given"] = fitted.hits_given;
    cut["hits_used"] = fitted.hits.size();
    cut["chars_left_out"] = fitted.left_out;
    cut["context_window"] = nb::getattr(llm, "context_window", nb::none());
    return cut;
}

Answer generate_answer(nb::handle query, const nb::list& results) {
    nb::object composer = gateway().attr("_answer_composer");
    Answer out;
    if (composer.is_none()) {
        out.no_answer_reason = gw::NO_COMPOSER;
        return out;
    }
    try {
        if (!truthy(composer.attr("configured"))) {
            nb::object problem = nb::getattr(gateway(), "_composer_problem", nb::none());
            out.no_answer_reason = problem.is_none() ? gw::NO_MODEL_CONFIGURED : to_text(problem);
            return out;
        }
        std::vector<gw::ContextHit> context;
        for (nb::handle item : results) {
            if (context.size() == gw::ANSWER_CONTEXT_HITS) break;
            context.push_back({label_of(item), nb::cast<std::string>(item["text"])});
        }
        nb::object llm = composer.attr("llm");
        std::string question = nb::cast<std::string>(query);
        out.context_cut = fit_to_window(llm, question, context);
        std::string prompt = gw::answer_prompt(question, context);
        nb::object response = llm.attr("generate")(py_text(prompt), "system"_a = gw::ANSWER_SYSTEM_PROMPT);
        out.text = response.attr("text");
        if (out.text.is_none()) out.no_answer_reason = gw::MODEL_GAVE_NO_TEXT;
    } catch (nb::python_error& e) {
        if (!is_ordinary_error(e)) throw;
        out.text = nb::none();
        out.no_answer_reason = gw::model_failed_message(error_text(e));
    }
    return out;
}

// The map of the query tool; `no_answer_reason` only when the answer is null, `context_cut` only
// when hits were cut to fit the model's context window.
nb::dict query_result(nb::object results, const Answer& answer, const char* confidence) {
    nb::dict out;
    out["results"] = results;
    out["answer"] = answer.text;
    out["confidence"] = confidence;
    if (answer.text.is_none()) out["no_answer_reason"] = py_text(answer.no_answer_reason);
    if (!answer.context_cut.is_none()) out["context_cut"] = answer.context_cut;
    return out;
}

Answer no_answer(const char* reason) {
    Answer out;
    out.no_answer_reason = reason;
    return out;
}

nb::dict query(nb::object query_text, nb::object top_k) {
    ensure_current();
    require_text(query_text, gw::QUERY_EMPTY, "Query");
    nb::object engine = package_module("_engine");
    if (!truthy(engine.attr("_indexed"))) return query_result(nb::list(), no_answer(gw::NOTHING_INDEXED), "NONE");
    nb::object hits = gw::retrieve_for_tools(engine, store(), query_text, bounded(top_k, gw::MAX_TOP_K));
    if (nb::len(hits) == 0) return query_result(nb::list(), no_answer(gw::NO_HITS), "NONE");
    Hits fetched = with_chunks(hits);
    nb::list results = search_hits(fetched, engine);
    Answer answer = generate_answer(query_text, results);
    const char* label = gw::confidence(nb::len(fetched.list), raw_score(fetched.list[0]));
    return query_result(results, answer, label);
}

// The saved weights' text parsed; none when there is no entry, it is empty, or it cannot be
// read or parsed.
std::optional<nb::object> read_saved_weights() {
    try {
        nb::object text = store().attr("get_project_config")(gw::WEIGHTS_KEY);
        if (!nb::isinstance<nb::str>(text) || nb::len(text) == 0) return std::nullopt;
        return vexo::bridge::parse_json(nb::cast<std::string>(text));
    } catch (nb::python_error& e) {
        if (!is_ordinary_error(e)) throw;
    }
    return std::nullopt;
}

nb::dict search_explain(nb::object query_text, nb::object top_k) {
    ensure_current();
    require_text(query_text, gw::QUERY_EMPTY, "Query");
    nb::object engine = package_module("_engine");
    nb::dict out;
    out["query"] = query_text;
    if (!truthy(engine.attr("_indexed"))) {
        out["results"] = nb::list();
        out["weights"] = engine.attr("get_default_weights")();
        return out;
    }
    nb::object weights = read_saved_weights().value_or(nb::none());
    nb::object hits = engine.attr("retrieve")(query_text, "top_k"_a = bounded(top_k, gw::MAX_TOP_K),
                                              "explain"_a = true, "weights"_a = weights);
    Hits fetched = with_chunks(hits);
    nb::list results;
    for (nb::handle hit : fetched.list) {
        nb::object doc_id = hit["doc_id"];
        nb::dict item;
        item["title"] = engine.attr("get_doc_title")(doc_id);
        item["text"] = py_text(gw::cut(chunk_field(fetched.chunks, doc_id, "text"), gw::EXPLAIN_TEXT_CHARS));
        item["source"] = py_text(chunk_field(fetched.chunks, doc_id, "source_file"));
        item["score"] = gw::report_score(raw_score(hit));
        item["signals"] = hit.attr("get")("signals", nb::dict());
        results.append(item);
    }
    out["results"] = results;
    out["weights"] = !weights.is_none() && truthy(weights) ? weights : engine.attr("get_default_weights")();
    return out;
}

// ---- weights ------------------------------------------------------------------------------------

std::optional<double> weight_value(nb::handle value) {
    if (nb::isinstance<nb::str>(value)) return gw::weight_from_text(nb::cast<std::string>(value));
    if (PyBool_Check(value.ptr())) return value.ptr() == Py_True ? 1.0 : 0.0;
    if (!PyFloat_Check(value.ptr()) && !PyLong_Check(value.ptr()) && !nb::hasattr(value, "__float__"))
        return std::nullopt;
    double number = PyFloat_AsDouble(value.ptr());
    if (number == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();  // an integer too large for a float is no weight
        return std::nullopt;
    }
    return gw::finite(number);
}

nb::dict set_weights(nb::object weights) {
    ensure_init();
    nb::object defaults = package_module("_engine").attr("get_default_weights")();
    nb::dict merged;
    std::vector<std::string> names;
    for (auto [name, value] : nb::cast<nb::dict>(defaults)) {
        merged[name] = value;
        names.push_back(to_text(name));
    }
    // Anything but a map of names to numbers (true, a list, a number) is refused whole.
    if (!PyDict_Check(weights.ptr())) raise_tool_error(gw::WEIGHTS_NOT_MAP);
    for (nb::handle entry : weights.attr("items")()) {
        nb::object name = entry[0];
        if (!truthy(defaults.attr("__contains__")(name))) raise_tool_error(gw::unknown_weight_message(to_text(name), names));
        std::optional<double> value = weight_value(entry[1]);
        if (!value) raise_tool_error(gw::weight_not_number_message(to_text(name)));
        merged[name] = *value;
        if (*value < 0) raise_tool_error(gw::weight_negative_message(to_text(name)));
    }
    std::string text = vexo::bridge::json_text(merged);
    store().attr("set_project_config")(gw::WEIGHTS_KEY, py_text(text));
    nb::dict out;
    out["weights"] = merged;
    out["status"] = "ok";
    return out;
}

nb::dict get_weights() {
    ensure_init();
    nb::object defaults = package_module("_engine").attr("get_default_weights")();
    std::optional<nb::object> saved = read_saved_weights();
    nb::dict out;
    out["weights"] = saved ? *saved : defaults;
    out["is_default"] = !saved;
    return out;
}

// ---- ingestion and sources ---------------------------------------------------------------------

std::string store_data_dir() {
    nb::object dir = nb::getattr(store(), "_data_dir", nb::none());
    return dir.is_none() ? data_dir() : nb::cast<std::string>(nb::str(dir));
}

// Clones made by ingest live in the data directory, one folder per repository URL.
nb::object clone_dir_for(nb::handle chunker, nb::handle url) {
    std::string repos = store_data_dir() + "/_repos";
    {
        nb::gil_scoped_release unlocked;
        vexo::files::make_private_dir(repos);
    }
    return nb::module_::import_("os").attr("path").attr("join")(py_text(repos),
                                                                chunker.attr("_clone_folder_name")(url));
}

nb::object chunk_path(nb::handle chunker, const std::string& type, nb::handle path, const std::string& name) {
    nb::str source = py_text(name);
    if (type == "directory") return chunker.attr("chunk_directory")(path, source)[0];
    if (type == "file") return chunker.attr("chunk_file")(path, source);
    if (type == "git") return chunker.attr("clone_and_chunk")(path, source, clone_dir_for(chunker, path))[1];
    return chunker.attr("chunk_web")(path, source);
}

// A folder ingested again reads only the files that changed since their stamps; the store keeps
// the other files' rows. Taken only while chunk_directory is the chunker's own (a caller who
// rebinds it is obeyed through the full road).
struct FolderChanges {
    nb::object records, kept, stamps;
};

bool reads_changes_only(nb::handle chunker) {
    return chunker.attr("chunk_directory").is(chunker.attr("_chunk_directory_builtin")) &&
           nb::hasattr(store(), "_file_stamps");
}

// Stamps of the source's files when the store lists the source for this same folder.
nb::object stored_stamps(const std::string& source, const std::string& path) {
    nb::object entry = store().attr("sources").attr("get")(py_text(source));
    if (entry.is_none() || !nb::isinstance<nb::dict>(entry)) return nb::list();
    nb::object listed = nb::borrow<nb::dict>(entry).contains("path") ? entry["path"] : nb::none();
    if (listed.is_none() || !vexo::files::same_place(to_text(listed), path)) return nb::list();
    return store().attr("_file_stamps")(py_text(source));
}

FolderChanges chunk_folder_changes(nb::handle chunker, nb::handle path, const std::string& source,
                                   const std::string& path_text) {
    nb::object result = chunker.attr("_chunk_directory_changes")(path, py_text(source), stored_stamps(source, path_text));
    return {result[0], result[1], result[2]};
}

// The sources the store lists, as (name, path) pairs.
std::vector<std::pair<std::string, std::string>> taken_names() {
    std::vector<std::pair<std::string, std::string>> taken;
    for (nb::handle record : store().attr("get_sources")())
        taken.emplace_back(to_text(record.attr("name")), to_text(record.attr("path")));
    return taken;
}

nb::dict ingest(nb::object paths, nb::object name) {
    ensure_current();
    nb::object chunker = package_module("chunker");
    std::optional<std::string> given;
    require_utf8(name, "Source name");
    require_utf8(paths, "Path");
    if (nb::isinstance<nb::str>(name)) given = nb::cast<std::string>(name);
    if (given && given->empty()) given.reset();  // an empty name counts as none
    if (given)
        if (auto problem = gw::source_name_problem(*given)) raise_tool_error(*problem);
    // Every path is classified before anything is stored: a call that names a missing path stores
    // nothing, whichever place that path has in the list.
    std::string code_host = nb::cast<std::string>(gateway().attr("_CODE_HOST"));
    std::vector<std::string> types, missing;
    for (nb::handle path : paths) {
        std::string text = nb::cast<std::string>(path);
        std::optional<std::string> type = gw::path_type(text, code_host);
        if (!type) missing.push_back(text);
        types.push_back(type.value_or(""));
    }
    if (!missing.empty()) raise_tool_error(gw::path_not_found_message(vexo::text::join(missing, ", ")));
    long long chunks = 0, files = 0;
    double index_ms = 0.0;
    nb::list added_names;
    std::size_t index = 0;
    for (nb::handle path : paths) {
        std::string text = nb::cast<std::string>(path);
        // Without a given name, a second place whose last component is taken gets a name of its own.
        std::string source = given ? *given : gw::distinct_source_name(gw::source_name(text, std::nullopt), text,
                                                                        taken_names());
        std::optional<std::string> type = types[index++];
        nb::object records;
        std::optional<FolderChanges> folder;
        try {
            if (*type == "directory" && reads_changes_only(chunker))
                folder = chunk_folder_changes(chunker, path, source, text);
            records = folder ? folder->records : chunk_path(chunker, *type, path, source);
        } catch (nb::python_error& e) {
            if (!is_ordinary_error(e)) throw;
            raise_tool_error(gw::ingest_failure_message(text, to_text(e.value())));
        }
        if (nb::len(records) == 0 && (!folder || nb::len(folder->kept) == 0)) continue;
        nb::dict args;
        args["source_name"] = py_text(source);
        args["source_type"] = py_text(*type);
        args["source_path"] = path;
        args["chunks"] = records;
        if (folder) {
            args["_kept_files"] = folder->kept;
            args["_file_stamps"] = folder->stamps;
        }
        nb::object added = store().attr("add_chunks")(**args);
        chunks += nb::cast<long long>(added["chunks"]);
        files += nb::cast<long long>(added["files"]);
        index_ms += nb::cast<double>(added["index_time_ms"]);
        added_names.append(py_text(source));
    }
    nb::dict out;
    // Only paths that added something count: a run that added nothing says so.
    out["sources_added"] = nb::len(added_names);
    out["chunks"] = chunks;
    out["files"] = files;
    out["index_time_ms"] = vexo::text::py_round(index_ms, 1);
    out["source_names"] = added_names;
    return out;
}
// The paths as ingest takes them: a leading "~" expanded, as a shell would have done.
nb::list home_expanded(nb::handle paths) {
    nb::list out;
    for (nb::handle path : paths) {
        if (!nb::isinstance<nb::str>(path) || !PyUnicode_AsUTF8AndSize(path.ptr(), nullptr)) {
            PyErr_Clear();  // a text without UTF-8 is refused by the tool itself, after its start-up
            out.append(path);
            continue;
        }
        std::string text = nb::cast<std::string>(path);
        std::string expanded = gw::expand_home(text);
        out.append(expanded == text ? nb::borrow(path) : nb::object(py_text(expanded)));
    }
    return out;
}

// The files of one ingest call that gave no text, with the reader's reason: an agent learns what
// is missing from the corpus. Added to the result only when there are any.
void add_files_without_text(nb::dict& result, const vexo::ingest::IngestReport& report) {
    auto missing = report.files_without_text();
    if (missing.empty()) return;
    nb::list items;
    for (const auto& file : missing) {
        nb::dict item;
        item["path"] = vexo::py::fs_decode(file.path);
        item["reason"] = py_text(file.reason);
        items.append(item);
    }
    result["files_without_text"] = items;
}

// The files of one ingest call that no reader takes (their extension), counted by extension and
// listed up to a cap: an agent learns what the corpus leaves out. Added only when there are any.
void add_files_passed_over(nb::dict& result, const vexo::ingest::IngestReport& report) {
    vexo::ingest::PassedOver passed = report.files_passed_over();
    if (passed.total == 0) return;
    nb::dict by_extension;
    for (const auto& [extension, count] : passed.by_extension) by_extension[py_text(extension)] = count;
    nb::list files;
    for (const auto& path : passed.paths) files.append(vexo::py::fs_decode(path));
    nb::dict item;
    item["total"] = passed.total;
    item["by_extension"] = by_extension;
    item["files"] = files;
    item["summary"] = py_text(vexo::ingest::passed_over_summary(passed));
    result["files_passed_over"] = item;
}

// One ingest call with its own report: the files this thread reads while the call runs.
nb::dict reported_ingest(nb::object paths, nb::object name) {
    auto report = std::make_shared<vexo::ingest::IngestReport>();
    nb::dict result;
    {
        vexo::ingest::EnteredReport entered(report, true);
        result = ingest(home_expanded(paths), name);
    }
    add_files_without_text(result, *report);
    add_files_passed_over(result, *report);
    return result;
}

nb::list list_sources() {
    ensure_current();
    nb::list out;
    for (nb::handle record : store().attr("get_sources")()) {
        nb::dict item;
        for (const char* field : {"name", "type", "path", "chunks", "files", "ingested_at"})
            item[field] = record.attr(field);
        out.append(item);
    }
    return out;
}

nb::object delete_source(nb::object name) {
    ensure_current();
    require_utf8(name, "Source name");
    nb::object result = store().attr("remove_source")(name);
    if (result["removed"].equal(nb::int_(0)))
        raise_tool_error(gw::source_not_found_message(to_text(name)));
    return result;
}

// ---- statistics and resources ------------------------------------------------------------------

long long memory_count(nb::handle source_mgr) {
    try {
        nb::object row = source_mgr.attr("_db").attr("execute")("SELECT COUNT(*) FROM memories").attr("fetchone")();
        if (!row.is_none()) return nb::cast<long long>(row[0]);
    } catch (nb::python_error& e) {
        if (!is_ordinary_error(e)) throw;
    } catch (const nb::cast_error&) {
    }
    return 0;
}

nb::dict get_stats() {
    ensure_current();
    nb::object engine = package_module("_engine");
    struct Stage {
        const char* module;
        const char* function;
        const char* key;
    };
    const Stage stages[] = {{"_wave", "wave_stats", "wave"},
                            {"_spatial", "spatial_stats", "spatial"},
                            {"_shuntway", "shuntway_stats", "shuntway"}};
    nb::object modules[3];
    for (int i = 0; i < 3; ++i) modules[i] = package_module(stages[i].module);
    nb::dict pipeline;
    for (int i = 0; i < 3; ++i) {
        try {
            pipeline[stages[i].key] = modules[i].attr(stages[i].function)();
        } catch (nb::python_error& e) {
            if (!is_ordinary_error(e)) throw;
        }
    }
    nb::object source_mgr = store();
    long long memories = memory_count(source_mgr);
    nb::object indexed = engine.attr("_indexed");
    nb::dict out;
    out["total_chunks"] = truthy(indexed) ? engine.attr("_N") : nb::int_(0);
    out["total_sources"] = source_mgr.attr("total_sources");
    out["total_memories"] = memories;
    out["indexed"] = indexed;
    out["pipeline"] = pipeline;
    return out;
}

nb::str resource_text(nb::handle value) { return py_text(vexo::bridge::json_text(value, 2)); }

nb::str resource_stats() {
    ensure_init();
    return resource_text(gateway().attr("get_stats")());
}

nb::str resource_sources() {
    ensure_init();
    return resource_text(gateway().attr("list_sources")());
}

// ---- memories -----------------------------------------------------------------------------------

nb::dict store_memory(nb::object text, nb::object tags, nb::object session_id) {
    ensure_init();
    require_text(text, gw::MEMORY_TEXT_EMPTY, "Memory text");
    require_utf8(tags, "Tag");
    require_utf8(session_id, "Session id");
    nb::object source_mgr = store();
    nb::object memory_id = source_mgr.attr("store_memory")(text, "tags"_a = tags, "session_id"_a = session_id);
    nb::object memory = source_mgr.attr("get_memory")(memory_id);
    nb::dict out;
    out["memory_id"] = memory_id;
    out["stored"] = py_text(gw::cut(nb::cast<std::string>(text), gw::STORED_PREVIEW_CHARS));
    out["supersedes"] = !memory.is_none() && truthy(memory) ? memory.attr("get")("supersedes") : nb::none();
    return out;
}

nb::object recall_memory(nb::object query_text, nb::object limit, nb::object tags) {
    ensure_current();
    require_text(query_text, gw::QUERY_EMPTY, "Query");
    require_utf8(tags, "Tag");
    return store().attr("recall_memories")(query_text, "limit"_a = bounded(limit, gw::MAX_RECALL_LIMIT),
                                           "tags"_a = tags);
}

std::string session_of(nb::handle session_id) {
    if (!nb::isinstance<nb::str>(session_id)) return gw::session_part(std::nullopt);
    return gw::session_part(nb::cast<std::string>(session_id));
}

nb::dict set_working_memory(nb::object key, nb::object value, nb::object session_id) {
    ensure_init();
    require_text(key, gw::KEY_EMPTY, "Key");
    require_utf8(value, "Value");
    require_utf8(session_id, "Session id");
    std::string session = session_of(session_id);
    std::string composed = gw::working_memory_key(session, nb::cast<std::string>(key));
    store().attr("set_project_config")(py_text(composed), value);
    nb::dict out;
    out["key"] = key;
    out["stored"] = py_text(gw::cut(nb::cast<std::string>(value), gw::STORED_PREVIEW_CHARS));
    out["session_id"] = py_text(session);
    return out;
}

nb::dict get_working_memory(nb::object key, nb::object session_id) {
    ensure_init();
    require_text(key, gw::KEY_EMPTY, "Key");
    require_utf8(session_id, "Session id");
    std::string session = session_of(session_id);
    std::string composed = gw::working_memory_key(session, nb::cast<std::string>(key));
    nb::dict out;
    out["key"] = key;
    out["value"] = store().attr("get_project_config")(py_text(composed));
    out["session_id"] = py_text(session);
    return out;
}

// ---- source authority ---------------------------------------------------------------------------

// A weight is a real number: True is no weight, and NaN would later reach JSON output.
std::optional<double> authority_weight(nb::handle weight) {
    if (PyBool_Check(weight.ptr()) || !(PyFloat_Check(weight.ptr()) || PyLong_Check(weight.ptr()))) return std::nullopt;
    double value = PyFloat_AsDouble(weight.ptr());
    if (value == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        return std::nullopt;
    }
    return value;
}

nb::dict set_source_authority(nb::object source_file, nb::object weight, nb::object category) {
    ensure_init();
    if (source_file.is_none() || (nb::isinstance<nb::str>(source_file) && nb::len(source_file) == 0))
        raise_tool_error(gw::SOURCE_FILE_REQUIRED);
    require_utf8(source_file, "source_file");
    require_utf8(category, "Category");
    if (auto problem = gw::authority_weight_problem(authority_weight(weight))) raise_tool_error(*problem);
    store().attr("set_authority")(source_file, weight, category);
    nb::dict out;
    out["source_file"] = source_file;
    out["weight"] = weight;
    out["category"] = category;
    return out;
}

nb::object get_authority_summary() {
    ensure_init();
    return store().attr("get_authority_summary")();
}

}  // namespace

NB_MODULE(_tool_gateway, m) {
    m.def("bind", [](nb::object module) { g_gateway = module; }, "module"_a,
          "Makes `module` the gateway whose state and ToolError the tools use.");
    m.def("ensure_init", &ensure_init);
    m.def("kill_running_programs", &vexo::process::kill_running,
          "Kills every outside program (git) a tool is waiting for, with what it started.");
    m.def("search", &search, "query"_a.none(), "top_k"_a.none());
    m.def("search_whole", &search_whole, "query"_a.none(), "top_k"_a.none(),
          "The search tool's hits with each chunk's whole text (for the command line).");
    vexo::gateway::register_passage(m);
    m.def("query", &query, "query"_a.none(), "top_k"_a.none());
    m.def("ingest", &reported_ingest, "paths"_a, "name"_a.none());
    m.def("list_sources", &list_sources);
    m.def("delete_source", &delete_source, "name"_a.none());
    m.def("get_stats", &get_stats);
    m.def("store_memory", &store_memory, "text"_a.none(), "tags"_a.none(), "session_id"_a.none());
    m.def("recall_memory", &recall_memory, "query"_a.none(), "limit"_a.none(), "tags"_a.none());
    m.def("search_explain", &search_explain, "query"_a.none(), "top_k"_a.none());
    m.def("set_weights", &set_weights, "weights"_a.none());
    m.def("get_weights", &get_weights);
    m.def("set_source_authority", &set_source_authority, "source_file"_a.none(), "weight"_a.none(),
          "category"_a.none());
    m.def("get_authority_summary", &get_authority_summary);
    m.def("set_working_memory", &set_working_memory, "key"_a.none(), "value"_a.none(), "session_id"_a.none());
    m.def("get_working_memory", &get_working_memory, "key"_a.none(), "session_id"_a.none());
    m.def("resource_stats", &resource_stats);
    m.def("resource_sources", &resource_sources);
    // Releasing the module at exit would call into a finalizing interpreter.
    nb::module_::import_("atexit").attr("register")(nb::cpp_function([]() { g_gateway.release(); }));
}
