// vexo_retrieval._tool_gateway: the tool gateway's names. The public module
// vexo_retrieval.tool_gateway declares the tools for the MCP library and calls in here; its
// attributes (_source_mgr, _answer_composer, _initialized, _CODE_HOST, ToolError, ...) are the
// gateway's state, read at each call. The tools' workflows are core/gateway's; this module turns
// the arguments into the core's records, builds the services of each call and turns the results
// into the tools' maps.
#include <nanobind/nanobind.h>
#include "py_string.hpp"

#include <climits>
#include <mutex>
#include <optional>

#include "_tool_gateway/passage.hpp"
#include "_tool_gateway/services.hpp"
#include "_tool_gateway/start_up.hpp"
#include "common/process.hpp"
#include "gateway/gateway.hpp"
#include "gateway/start_up.hpp"
#include "gateway/tools.hpp"
#include "ingest/report.hpp"
#include "py_console.hpp"
#include "py_json.hpp"
#include "py_text.hpp"
#include "sqlite_bridge.hpp"

namespace nb = nanobind;
using namespace nb::literals;
namespace gw = vexo::gateway;
using vexo::gateway_binding::carry;
using vexo::gateway_binding::text_of;
using vexo::gateway_binding::uncarried;

namespace {

using vexo::bridge::truthy;

// Binds the tool gateway's workflows for Python. Each exposed tool turns its Python arguments into
// the core's argument records, runs the core workflow with this call's services while the GIL is
// released, and turns the result into dicts and lists. The module handed to bind is kept in
// g_gateway and read on every call for its state and its ToolError class, so the tools can only
// work after bind has run. Start-up is serialized by g_start_mutex and skipped when the module's
// _initialized attribute is truthy, which is checked both before and after taking the lock. Core
// refusals become ToolError, argument type errors become TypeError, and a service failure rethrows
// the exception it carries.
nb::object g_gateway;     // the public module the tools were declared in
// Taken only through start_turn, so no thread waits for it while holding the GIL.
std::mutex g_start_mutex;  // one start-up at a time

nb::object gateway() {
    // Reached when a tool or resource is called before bind.
    if (!g_gateway.is_valid()) throw std::runtime_error("the tool gateway module is not bound");
    return g_gateway;
}

// ---- start-up -----------------------------------------------------------------------------------

std::unique_lock<std::mutex> start_turn() {
    // The lock is deferred so it is taken only after the GIL is released. The returned lock keeps
    // the mutex held until the caller's scope ends, while the GIL is taken back when this function
    // returns.
    std::unique_lock lock(g_start_mutex, std::defer_lock);
    nb::gil_scoped_release unlocked;  // never wait for the lock while holding the GIL
    lock.lock();
    return lock;
}

template <class Step>
void run_start_up_step(Step&& step) {
    // The services are built from the gateway module while the GIL is still held.
    gw::StartUpServices services = vexo::gateway_binding::start_up_services(gateway());
    try {
        nb::gil_scoped_release unlocked;
        // The step runs without the GIL. The catch below runs after this release has ended, so the
        // GIL is held again when rethrowing.
        step(services);
    } catch (const gw::ServiceFailure& failure) {
        // A failure carrying the exception a service raised rethrows that exception, so the caller
        // sees it unchanged; otherwise the ServiceFailure itself propagates.
        if (failure.original) std::rethrow_exception(failure.original);
        throw;
    }
}

// Concurrent first calls wait for one start-up instead of each building its own store.
void start_gateway(gw::ComposerStep composer) {
    nb::object module = gateway();
    // Fast path: once the module reports itself started, no lock is taken.
    if (truthy(module.attr("_initialized"))) return;
    auto turn = start_turn();
    // Checked again after the wait, because another thread may have finished the start-up while
    // this one waited.
    if (truthy(module.attr("_initialized"))) return;
    run_start_up_step([&](const gw::StartUpServices& s) { gw::start_up(s, composer); });
}

// Tools and resources always start with the composer set up at once.
void ensure_init() { start_gateway(gw::ComposerStep::Now); }

// composer=false defers the composer step, leaving it to set_up_composer.
void ensure_init_with(bool composer) { start_gateway(composer ? gw::ComposerStep::Now : gw::ComposerStep::Deferred); }

void set_up_composer() {
    // There is no _initialized check here, so each call runs the composer step again; the lock
    // only keeps it from overlapping a start-up.
    auto turn = start_turn();
    run_start_up_step([](const gw::StartUpServices& s) { gw::set_up_composer(s); });
}

// ---- calling the core -------------------------------------------------------------------------

[[noreturn]] void raise_tool_error(const std::string& message) {
    nb::object cls = gateway().attr("ToolError");
    // Sets Python's error indicator to the gateway's ToolError with the message, then throws
    // python_error so nanobind raises that error in the caller.
    PyErr_SetObject(cls.ptr(), vexo::bridge::py_str(message).ptr());
    throw nb::python_error();
}

// Runs a tool's workflow without the GIL, with this call's services; the core's refusals become
// the gateway's errors, and a service's error the caller sees unchanged.
template <class Fn>
auto run_tool(Fn&& workflow) {
    // The services for this call are built with the GIL held and are given a callback that runs
    // ensure_init.
    gw::Services services = vexo::gateway_binding::services_for_call(gateway(), [] { ensure_init(); });
    try {
        nb::gil_scoped_release unlocked;
        // The workflow's return type decides run_tool's return type. Every catch branch below
        // raises, so nothing falls through.
        return workflow(services);
    } catch (const gw::ToolError& e) {
        raise_tool_error(e.what());
    } catch (const gw::ArgumentTypeError& e) {
        // The core's argument type errors reach Python as TypeError.
        throw nb::type_error(e.what());
    } catch (const gw::ServiceFailure& failure) {
        if (failure.original) std::rethrow_exception(failure.original);
        throw;
    }
}

// ---- arguments ------------------------------------------------------------------------------------

gw::TextArg text_arg(nb::handle value) {
    // None gives a default TextArg; a non-string gives NotText with no text.
    if (value.is_none()) return {};
    if (!nb::isinstance<nb::str>(value)) return {gw::TextArg::Kind::NotText, {}};
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(value.ptr(), &size);
    // UTF-8 encoding fails for a string holding lone surrogates. The Python error is cleared so
    // the kind reports the failure instead of raising.
    if (!data) {
        PyErr_Clear();
        return {gw::TextArg::Kind::NoUtf8, {}};
    }
    // The size is used so an embedded NUL stays part of the text.
    return gw::TextArg::of(std::string(data, static_cast<std::size_t>(size)));
}

// A list of texts; anything but a list or tuple is one value that is not text.
std::optional<std::vector<gw::TextArg>> text_list_arg(nb::handle value) {
    if (value.is_none()) return std::nullopt;
    std::vector<gw::TextArg> out;
    // A single string such as "a.md" becomes one NotText item and is not split into characters.
    if (!PyList_Check(value.ptr()) && !PyTuple_Check(value.ptr())) {
        out.push_back({gw::TextArg::Kind::NotText, {}});
        return out;
    }
    // Each item is checked on its own, so a list mixing strings and numbers keeps one record per
    // position.
    for (nb::handle item : value) out.push_back(text_arg(item));
    return out;
}

// A path: the file system's bytes, a name that is not UTF-8 by its surrogate escapes (os.fsencode),
// so any file the system can open can be named; a lone surrogate that escapes no byte is refused.
gw::TextArg path_arg(nb::handle value) {
    gw::TextArg arg = text_arg(value);
    // Only a string without a UTF-8 form goes further; None, non-strings and valid text keep
    // text_arg's result.
    if (arg.kind != gw::TextArg::Kind::NoUtf8) return arg;
    PyObject* bytes = PyUnicode_AsEncodedString(value.ptr(), "utf-8", "surrogateescape");
    if (!bytes) {
        PyErr_Clear();
        return arg;
    }
    std::string raw(PyBytes_AS_STRING(bytes), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes)));
    // The new bytes object is released once its contents are copied.
    Py_DECREF(bytes);
    return gw::TextArg::of(std::move(raw));
}

std::vector<gw::TextArg> path_list_arg(nb::handle value) {
    // None or any value that is not a list or tuple gives one NotText entry. For a list or tuple,
    // each entry is replaced below by the path reading of the same position; both passes walk the
    // same items, so the indexes match.
    std::vector<gw::TextArg> out = text_list_arg(value).value_or(std::vector<gw::TextArg>{{gw::TextArg::Kind::NotText, {}}});
    if (PyList_Check(value.ptr()) || PyTuple_Check(value.ptr())) {
        std::size_t i = 0;
        for (nb::handle item : value) out[i++] = path_arg(item);
    }
    return out;
}

// True only for a string without a UTF-8 form; non-strings give false.
bool lacks_utf8(nb::handle value) { return text_arg(value).kind == gw::TextArg::Kind::NoUtf8; }

// A value handed to the store as given; a text, or a list or tuple holding one, without a UTF-8
// form is noted for the tool to refuse.
gw::PassedArg passed_arg(nb::handle value) {
    gw::PassedArg out;
    if (value.is_none()) return out;
    // The value itself goes to the store unchanged; only the flag records a bad string.
    out.value = carry(nb::borrow(value));
    out.invalid_text = lacks_utf8(value);
    if (PyList_Check(value.ptr()) || PyTuple_Check(value.ptr()))
        for (nb::handle item : value) out.invalid_text = out.invalid_text || lacks_utf8(item);
    return out;
}

gw::CountArg count_arg(nb::handle value) {
    // Only Python ints pass. bool is a subclass of int, so True counts as 1; anything else is
    // recorded as not a count.
    if (!PyLong_Check(value.ptr())) return {false, 0};
    int overflow = 0;
    long long count = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    // Values beyond long long are clamped, not refused: 10**30 becomes LLONG_MAX and -10**30
    // becomes LLONG_MIN.
    if (overflow) count = overflow > 0 ? LLONG_MAX : LLONG_MIN;
    return {true, count};
}

std::optional<double> weight_value(nb::handle value) {
    // A string is parsed by the core's own rule.
    if (nb::isinstance<nb::str>(value)) return gw::weight_from_text(nb::cast<std::string>(value));
    // Unlike authority_weight, booleans are accepted here, as 1.0 and 0.0.
    if (PyBool_Check(value.ptr())) return value.ptr() == Py_True ? 1.0 : 0.0;
    // Besides floats and ints, any object with __float__ is read as a number.
    if (!PyFloat_Check(value.ptr()) && !PyLong_Check(value.ptr()) && !nb::hasattr(value, "__float__"))
        return std::nullopt;
    double number = PyFloat_AsDouble(value.ptr());
    if (number == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();  // an integer too large for a float is no weight
        return std::nullopt;
    }
    return gw::finite(number);
}

std::optional<std::vector<gw::WeightEntry>> weights_arg(nb::handle weights) {
    // A value that is not a dict gives nullopt; the core decides how to refuse it.
    if (!PyDict_Check(weights.ptr())) return std::nullopt;
    std::vector<gw::WeightEntry> out;
    for (auto [name, value] : nb::borrow<nb::dict>(weights))
        out.push_back({text_of(name), nb::isinstance<nb::str>(name), weight_value(value)});
    return out;
}

// A weight is a real number: True is no weight, and NaN would later reach JSON output.
std::optional<double> authority_weight(nb::handle weight) {
    // Only int and float are accepted. bool is checked first because it is a subclass of int;
    // strings and objects with __float__ are refused here, unlike in weight_value.
    if (PyBool_Check(weight.ptr()) || !(PyFloat_Check(weight.ptr()) || PyLong_Check(weight.ptr()))) return std::nullopt;
    double value = PyFloat_AsDouble(weight.ptr());
    // An int too large for a double raises OverflowError, which is cleared and gives no weight.
    if (value == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        return std::nullopt;
    }
    return value;
}

// ---- results ----------------------------------------------------------------------------------

nb::object optional_str(const std::optional<std::string>& text) {
    return text ? nb::object(vexo::bridge::py_str(*text)) : nb::none();
}

nb::dict hit_map(const gw::SearchHit& hit) {
    nb::dict item;
    item["title"] = optional_str(hit.title);
    item["text"] = vexo::bridge::py_str(hit.text);
    item["score"] = hit.score;
    item["source"] = vexo::bridge::py_str(hit.source);
    return item;
}

nb::list hit_maps(const std::vector<gw::SearchHit>& hits) {
    nb::list out;
    for (const auto& hit : hits) out.append(hit_map(hit));
    return out;
}

nb::dict explained_hit_map(const gw::SearchHit& hit) {
    nb::dict item;
    item["title"] = optional_str(hit.title);
    item["text"] = vexo::bridge::py_str(hit.text);
    item["source"] = vexo::bridge::py_str(hit.source);
    item["score"] = hit.score;
    // A hit without signals gets an empty dict, so the key is always present.
    item["signals"] = hit.signals ? uncarried(hit.signals) : nb::object(nb::dict());
    return item;
}

nb::dict context_cut_map(const gw::ContextCut& cut) {
    nb::dict out;
    out["hits_given"] = cut.hits_given;
    out["hits_used"] = cut.hits_used;
    out["chars_left_out"] = cut.chars_left_out;
    // No known context window is reported as None.
    out["context_window"] = cut.context_window ? nb::object(nb::int_(*cut.context_window)) : nb::none();
    return out;
}

// `no_answer_reason` only when the answer is null, `context_cut` only when hits were cut to fit
// the model's context window.
nb::dict answer_map(const gw::QueryAnswer& answer) {
    nb::dict out;
    out["results"] = hit_maps(answer.results);
    out["answer"] = optional_str(answer.answer);
    out["confidence"] = vexo::bridge::py_str(answer.confidence);
    if (!answer.answer) out["no_answer_reason"] = vexo::bridge::py_str(answer.no_answer_reason);
    if (answer.context_cut) out["context_cut"] = context_cut_map(*answer.context_cut);
    return out;
}

nb::list files_without_text_list(const std::vector<vexo::ingest::FileWithoutText>& files) {
    nb::list items;
    for (const auto& file : files) {
        nb::dict item;
        item["path"] = vexo::bridge::py_str(file.path);  // the report keeps names as text
        item["reason"] = vexo::bridge::py_str(file.reason);
        items.append(item);
    }
    return items;
}

nb::list files_read_in_part_list(const std::vector<vexo::ingest::FileReadInPart>& files) {
    nb::list items;
    for (const auto& file : files) {
        nb::dict item;
        item["path"] = vexo::bridge::py_str(file.path);
        item["left_out"] = vexo::bridge::py_str(file.left_out);
        items.append(item);
    }
    return items;
}

nb::dict passed_over_map(const vexo::ingest::PassedOver& passed) {
    nb::dict by_extension;
    // The per-extension counts become a dict keyed by the extension text.
    for (const auto& [extension, count] : passed.by_extension) by_extension[vexo::bridge::py_str(extension)] = count;
    nb::list files;
    for (const auto& path : passed.paths) files.append(vexo::bridge::py_str(path));  // the report keeps names as text
    nb::list passed_by;
    for (const auto& entry : passed.by_reason) {
        nb::dict one;
        one["path"] = vexo::bridge::py_str(entry.path);
        one["reason"] = vexo::bridge::py_str(entry.reason);
        passed_by.append(one);
    }
    nb::dict item;
    item["total"] = passed.total;
    item["by_extension"] = by_extension;
    item["files"] = files;
    item["passed_by"] = passed_by;
    // The one-line summary comes from the ingest report's own wording.
    item["summary"] = vexo::bridge::py_str(vexo::ingest::passed_over_summary(passed));
    return item;
}

// What gave no text, what was read in part, what no reader takes and the addresses that failed are
// added only when there are any.
nb::dict ingest_map(const gw::IngestSummary& summary, bool with_changes) {
    nb::dict out;
    out["sources_added"] = summary.sources_added;
    out["chunks"] = summary.chunks;
    out["files"] = summary.files;
    out["index_time_ms"] = summary.index_time_ms;
    nb::list names;
    for (const auto& name : summary.source_names) names.append(vexo::bridge::py_str(name));
    out["source_names"] = names;
    // The counts of what this call changed are added only for the command line.
    if (with_changes) {
        out["chunks_added"] = summary.chunks_added;
        out["chunks_removed"] = summary.chunks_removed;
        out["held_chunks"] = summary.held_chunks;
        out["held_files"] = summary.held_files;
    }
    if (!summary.files_without_text.empty()) out["files_without_text"] = files_without_text_list(summary.files_without_text);
    if (!summary.files_read_in_part.empty()) out["files_read_in_part"] = files_read_in_part_list(summary.files_read_in_part);
    if (!summary.passed_over.empty()) out["files_passed_over"] = passed_over_map(summary.passed_over);
    if (!summary.failed.empty()) {
        nb::list failed;
        for (const auto& [path, reason] : summary.failed) {
            nb::dict item;
            item["path"] = vexo::bridge::py_str(path);
            item["reason"] = vexo::bridge::py_str(reason);
            failed.append(item);
        }
        out["failed"] = failed;
    }
    return out;
}

nb::dict stats_map(const gw::Stats& stats) {
    nb::dict pipeline;
    // The pipeline values are carried Python objects, handed back as they are.
    for (const auto& [key, value] : stats.pipeline) pipeline[vexo::bridge::py_str(key)] = uncarried(value);
    nb::dict out;
    out["total_chunks"] = stats.total_chunks;
    out["total_sources"] = stats.total_sources;
    out["total_memories"] = stats.total_memories;
    out["indexed"] = stats.indexed;
    out["pipeline"] = pipeline;
    return out;
}

// ---- the tools --------------------------------------------------------------------------------

nb::list search_cut(nb::handle query, nb::handle top_k, std::size_t text_chars) {
    gw::TextArg q = text_arg(query);
    gw::CountArg k = count_arg(top_k);
    // text_chars is the cut each hit's text gets; npos keeps the whole chunk.
    return hit_maps(run_tool([&](gw::Services& s) { return gw::search(s, q, k, text_chars); }));
}

// The tool itself cuts each hit to the core's SEARCH_TEXT_CHARS.
nb::list search(nb::handle query, nb::handle top_k) { return search_cut(query, top_k, gw::SEARCH_TEXT_CHARS); }

// The search tool's hits with each chunk's whole text: the command line picks its own passage.
nb::list search_whole(nb::handle query, nb::handle top_k) { return search_cut(query, top_k, std::string::npos); }

nb::dict query_cut(nb::handle query_text, nb::handle top_k, std::size_t text_chars) {
    gw::TextArg q = text_arg(query_text);
    gw::CountArg k = count_arg(top_k);
    return answer_map(run_tool([&](gw::Services& s) { return gw::query(s, q, k, text_chars); }));
}

nb::dict query(nb::handle query_text, nb::handle top_k) { return query_cut(query_text, top_k, gw::SEARCH_TEXT_CHARS); }

// The query tool's answer with each hit's whole chunk: the command line shows the same passage as
// for a search; the model still reads the tool's cut.
nb::dict query_whole(nb::handle query_text, nb::handle top_k) { return query_cut(query_text, top_k, std::string::npos); }

nb::dict search_explain(nb::object query_text, nb::handle top_k) {
    gw::TextArg q = text_arg(query_text);
    gw::CountArg k = count_arg(top_k);
    gw::Explained explained = run_tool([&](gw::Services& s) { return gw::search_explain(s, q, k); });
    nb::list results;
    for (const auto& hit : explained.results) results.append(explained_hit_map(hit));
    nb::dict out;
    // The query is echoed as the Python object received, not as the converted text.
    out["query"] = query_text;
    out["results"] = results;
    out["weights"] = vexo::bridge::python_value(explained.weights);
    return out;
}

nb::dict set_weights(nb::handle weights) {
    // A non-dict gives nullopt, which is passed to the core as it is.
    auto entries = weights_arg(weights);
    gw::WeightsReport report = run_tool([&](gw::Services& s) { return gw::set_weights(s, entries); });
    nb::dict out;
    out["weights"] = vexo::bridge::python_value(report.weights);
    // The status is "ok" whenever the workflow returned without raising.
    out["status"] = "ok";
    return out;
}

nb::dict get_weights() {
    gw::WeightsReport report = run_tool([](gw::Services& s) { return gw::get_weights(s); });
    nb::dict out;
    out["weights"] = vexo::bridge::python_value(report.weights);
    out["is_default"] = report.is_default;
    return out;
}

nb::dict ingest(nb::handle paths, nb::handle name, bool with_changes) {
    std::vector<gw::TextArg> path_args = path_list_arg(paths);
    gw::TextArg name_arg = text_arg(name);
    // with_changes only decides which keys the map gets; the workflow is the same.
    return ingest_map(run_tool([&](gw::Services& s) { return gw::ingest(s, path_args, name_arg); }), with_changes);
}

nb::list list_sources() {
    std::vector<gw::SourceRecord> records = run_tool([](gw::Services& s) { return gw::list_sources(s); });
    nb::list out;
    // Each record's listing is the Python object the core carried.
    for (const auto& record : records) out.append(uncarried(record.listing));
    return out;
}

nb::object delete_source(nb::handle name) {
    gw::TextArg n = text_arg(name);
    return uncarried(run_tool([&](gw::Services& s) { return gw::delete_source(s, n); }));
}

nb::dict get_stats() { return stats_map(run_tool([](gw::Services& s) { return gw::get_stats(s); })); }

// Resources are the tools' results as JSON text indented by 2.
nb::str resource_text(nb::handle value) { return vexo::bridge::py_str(vexo::bridge::json_text(value, 2)); }

// The resources call the tools through the module's names, as an agent would.
nb::str resource_stats() {
    // Going through the module's attribute runs whatever the module has declared under that name,
    // so resources and agents share one path.
    ensure_init();
    return resource_text(gateway().attr("get_stats")());
}

nb::str resource_sources() {
    ensure_init();
    return resource_text(gateway().attr("list_sources")());
}

nb::dict store_memory(nb::handle text, nb::handle tags, nb::handle session_id) {
    gw::TextArg t = text_arg(text);
    // Tags and session are passed as given; only strings without UTF-8 are flagged.
    gw::PassedArg tag_args = passed_arg(tags), session = passed_arg(session_id);
    gw::StoredMemory stored = run_tool([&](gw::Services& s) { return gw::store_memory(s, t, tag_args, session); });
    nb::dict out;
    out["memory_id"] = vexo::bridge::py_str(stored.memory_id);
    out["stored"] = vexo::bridge::py_str(stored.stored);
    out["supersedes"] = optional_str(stored.supersedes);
    return out;
}

nb::object recall_memory(nb::handle query_text, nb::handle limit, nb::handle tags) {
    gw::TextArg q = text_arg(query_text);
    gw::CountArg l = count_arg(limit);
    gw::PassedArg tag_args = passed_arg(tags);
    return uncarried(run_tool([&](gw::Services& s) { return gw::recall_memory(s, q, l, tag_args); }));
}

nb::dict set_working_memory(nb::object key, nb::handle value, nb::handle session_id) {
    gw::TextArg k = text_arg(key), v = text_arg(value), session = text_arg(session_id);
    gw::WorkingMemory wm = run_tool([&](gw::Services& s) { return gw::set_working_memory(s, k, v, session); });
    nb::dict out;
    // The key is echoed as the Python object received.
    out["key"] = key;
    out["stored"] = optional_str(wm.value);
    out["session_id"] = vexo::bridge::py_str(wm.session_id);
    return out;
}

nb::dict get_working_memory(nb::object key, nb::handle session_id) {
    gw::TextArg k = text_arg(key), session = text_arg(session_id);
    gw::WorkingMemory wm = run_tool([&](gw::Services& s) { return gw::get_working_memory(s, k, session); });
    nb::dict out;
    out["key"] = key;
    out["value"] = optional_str(wm.value);
    out["session_id"] = vexo::bridge::py_str(wm.session_id);
    return out;
}

// The result echoes the arguments as the tool received them.
nb::dict set_source_authority(nb::object source_file, nb::object weight, nb::object category) {
    gw::TextArg file = text_arg(source_file), cat = text_arg(category);
    std::optional<double> w = authority_weight(weight);
    run_tool([&](gw::Services& s) {
        gw::set_source_authority(s, file, w, cat);
        // The returned 0 is discarded; only a raised error matters here.
        return 0;
    });
    nb::dict out;
    out["source_file"] = source_file;
    // The weight is echoed as received, even a value authority_weight read as no weight, once the
    // workflow has accepted the call.
    out["weight"] = weight;
    out["category"] = category;
    return out;
}

nb::object get_authority_summary() {
    return uncarried(run_tool([](gw::Services& s) { return gw::get_authority_summary(s); }));
}

}  // namespace

NB_MODULE(_tool_gateway, m) {
    vexo::bridge::register_error_translation();
    // Rebinding replaces the module, and later calls read the new one's state.
    m.def("bind", [](nb::object module) { g_gateway = module; }, "module"_a,
          "Makes `module` the gateway whose state and ToolError the tools use.");
    // composer defaults to true, the same start-up the tools trigger.
    m.def("ensure_init", &ensure_init_with, "composer"_a = true,
          "The gateway's start-up, once per process; composer=False defers the answer composer (and "
          "the built-in model's load) to set_up_composer, for a process that answers nothing.");
    m.def("set_up_composer", &set_up_composer,
          "The start-up's composer step, for a gateway started with it deferred: a fresh composer, "
          "configured with the built-in model or else the saved settings.");
    m.def("kill_running_programs", &vexo::process::kill_running,
          "Kills every outside program (git) a tool is waiting for, with what it started.");
    m.def("search", &search, "query"_a.none(), "top_k"_a.none());
    m.def("search_whole", &search_whole, "query"_a.none(), "top_k"_a.none(),
          "The search tool's hits with each chunk's whole text (for the command line).");
    // The passage functions are registered from their own unit, between the search and query
    // tools.
    vexo::gateway_binding::register_passage(m);
    m.def("query", &query, "query"_a.none(), "top_k"_a.none());
    m.def("query_whole", &query_whole, "query"_a.none(), "top_k"_a.none(),
          "The query tool's answer with each hit's whole chunk (for the command line); the model reads "
          "the tool's cut of each.");
    m.def("ingest", &ingest, "paths"_a.none(), "name"_a.none(), "with_changes"_a = false,
          "The ingest tool; with_changes adds chunks_added and chunks_removed (what this call changed, "
          "beside the sources' totals) for the command line.");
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
