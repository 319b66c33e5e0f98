// vexo_retrieval.answer_composer: answers with citation markers from retrieved chunks, in the
// standard, exhaustive and comprehensive modes, through the backend of the provider layer.
#include "answer_composer/python_parts.hpp"

#include "compose/composer.hpp"
#include "compose/markers.hpp"
#include "compose/prompts.hpp"
#include "py_console.hpp"

#include "py_string.hpp"
#include <nanobind/stl/vector.h>

namespace nb = nanobind;
using namespace nb::literals;

namespace vexo::composer_binding {

namespace {

using vexo::bridge::truthy;

// Borrowed module pointer, set first in module init. module_attr reads attributes at call time, so
// a module attribute that is rebound later is picked up by the next call.
PyObject* g_module = nullptr;

nb::object module_attr(const char* name) { return nb::borrow<nb::module_>(g_module).attr(name); }

// Every field starts as None. configured is true only once llm has been set to something else.
struct Composer {
    nb::object llm = nb::none();
    nb::object provider = nb::none();
    nb::object model = nb::none();
};

bool has_key(nb::handle map, const char* key) {
    // Uses the `in` protocol, so for a dict it tests keys. An error raised by __contains__ is
    // propagated.
    int found = PySequence_Contains(map.ptr(), nb::str(key).ptr());
    if (found < 0) throw nb::python_error();
    return found == 1;
}

nb::object get_key(nb::handle map, const char* key, nb::handle fallback) {
    // Does two lookups, a membership test and then indexing, so a None value stored under the key
    // is returned as is.
    return has_key(map, key) ? nb::object(map[key]) : nb::borrow(fallback);
}

std::string str_of(nb::handle value) { return nb::cast<std::string>(nb::str(value)); }

std::string text_arg(nb::handle value, const char* what) {
    if (!PyUnicode_Check(value.ptr()))
        throw nb::type_error((std::string(what) + " must be str, not " + Py_TYPE(value.ptr())->tp_name).c_str());
    // Only a real str is accepted, with no coercion, and the TypeError names the argument.
    return nb::cast<std::string>(value);
}

// None or empty: "".
std::string optional_text(nb::handle value, const char* what) {
    // None gives the empty string, and any other non-str raises TypeError.
    if (value.is_none()) return {};
    return text_arg(value, what);
}

std::string label_of(nb::handle source) {
    // "source" wins over "title", and "unknown" is the fallback. A falsy line, such as 0 or "", is
    // dropped: {"title": "Guide", "line": 0} gives name "Guide" and no line text.
    std::string name = has_key(source, "source")  ? str_of(source["source"])
                       : has_key(source, "title") ? str_of(source["title"])
                                                  : "unknown";
    nb::object line = get_key(source, "line", nb::none());
    std::optional<std::string> line_text;
    if (truthy(line)) line_text = str_of(line);
    return compose::source_label(name, line_text);
}

std::string code_path_of(nb::handle source) {
    nb::object path = has_key(source, "source") ? nb::object(source["source"])
                      : has_key(source, "title") ? nb::object(source["title"])
                                                 : nb::object(nb::str(""));
    // Unlike label_of, a non-str source or title gives an empty path instead of its str().
    return PyUnicode_Check(path.ptr()) ? nb::cast<std::string>(path) : std::string();
}

double score_of(nb::handle source) {
    nb::object score = get_key(source, "score", nb::int_(0));
    // A missing score counts as 0. bool passes the check as an int subclass, so True becomes 1.0,
    // while a numeric string raises TypeError.
    if (!PyLong_Check(score.ptr()) && !PyFloat_Check(score.ptr()))
        throw nb::type_error((std::string("score must be a number, not ") + Py_TYPE(score.ptr())->tp_name).c_str());
    return nb::cast<double>(nb::float_(score));
}

std::vector<compose::AnswerSource> answer_sources(nb::handle results) {
    std::vector<compose::AnswerSource> out;
    // None means no results. Any other object must be iterable, and each item must support `in`
    // and indexing by key.
    if (results.is_none()) return out;
    for (nb::handle r : results) {
        compose::AnswerSource s;
        s.label = label_of(r);
        s.path = code_path_of(r);
        s.text = text_arg(get_key(r, "text", nb::str("")), "a source's text");
        s.score = score_of(r);
        // The result's "label" key fills kind, defaulting to "semantic". The citation label itself
        // comes from label_of.
        s.kind = str_of(get_key(r, "label", nb::str("semantic")));
        out.push_back(std::move(s));
    }
    return out;
}

std::vector<compose::KeywordSource> keyword_sources(nb::handle keyword_results) {
    std::vector<compose::KeywordSource> out;
    if (keyword_results.is_none()) return out;
    for (nb::handle k : keyword_results) {
        compose::KeywordSource s;
        s.label = label_of(k);
        s.text = text_arg(get_key(k, "text", nb::str("")), "a keyword source's text");
        // A missing matched_terms means no terms. Every term must be a str.
        for (nb::handle term : get_key(k, "matched_terms", nb::list()))
            s.matched_terms.push_back(text_arg(term, "a matched term"));
        out.push_back(std::move(s));
    }
    return out;
}

compose::Request base_request(const Composer& self, nb::handle query, nb::handle results, nb::handle keyword_results,
                              nb::handle extra_system) {
    compose::Request request;
    request.query = text_arg(query, "query");
    request.results = answer_sources(results);
    request.keyword_results = keyword_sources(keyword_results);
    request.extra_system = optional_text(extra_system, "extra_system");
    // The provider is passed on only when it is a str, so a backend object stored as the provider
    // leaves request.provider at its default.
    if (PyUnicode_Check(self.provider.ptr())) request.provider = nb::cast<std::string>(self.provider);
    return request;
}

nb::list labels_to_list(const std::vector<std::string>& labels) {
    nb::list out;
    // The explicit size keeps any embedded NUL bytes in the label.
    for (const auto& label : labels) out.append(nb::str(label.c_str(), label.size()));
    return out;
}

nb::dict stats_to_dict(const compose::Stats& stats) {
    nb::dict out;
    for (const auto& [key, value] : stats.entries()) {
        if (auto n = std::get_if<long long>(&value)) out[key.c_str()] = *n;
        else if (auto b = std::get_if<bool>(&value)) out[key.c_str()] = nb::bool_(*b);
        else out[key.c_str()] = nb::str(std::get<std::string>(value).c_str());
    }
    return out;
}

nb::str to_str(const std::string& text) { return nb::str(text.c_str(), text.size()); }

// Runs a mode with the GIL released; Python is reached only through the model and callbacks.
template <typename Mode>
compose::Answer run_released(Mode&& mode) {
    // Every Python argument is turned into C++ values before this point, because nothing may touch
    // Python objects without the GIL. The GIL is retaken when the guard is destroyed, on return or
    // on an exception.
    nb::gil_scoped_release unlocked;
    return mode();
}

nb::tuple generate_answer(nb::handle self_obj, nb::handle query, nb::handle results, nb::handle confidence,
                          nb::handle cmd_context, nb::handle keyword_results, nb::handle extra_system) {
    Composer& self = nb::cast<Composer&>(self_obj);
    compose::Request request = base_request(self, query, results, keyword_results, extra_system);
    // confidence is taken through str(), so it may be any object. cmd_context is used only when it
    // is a str.
    request.confidence = str_of(confidence);
    if (PyUnicode_Check(cmd_context.ptr())) request.cmd_context = nb::cast<std::string>(cmd_context);
    auto model = python_model(self_obj);
    compose::Answer answer = run_released([&] { return compose::standard_answer(*model, request); });
    return nb::make_tuple(to_str(answer.text), labels_to_list(answer.labels));
}

nb::tuple generate_exhaustive(nb::handle self_obj, nb::handle query, nb::handle results, long batch_size,
                              nb::handle on_batch, nb::handle keyword_results, nb::handle extra_system,
                              nb::handle cancelled) {
    Composer& self = nb::cast<Composer&>(self_obj);
    compose::Request request = base_request(self, query, results, keyword_results, extra_system);
    request.batch_size = batch_size;
    auto model = python_model(self_obj);
    // Exhaustive mode passes None for the phase2, section and token callbacks.
    compose::Callbacks callbacks = python_callbacks(on_batch, cancelled, nb::none(), nb::none(), nb::none());
    compose::Answer answer = run_released([&] { return compose::exhaustive_answer(*model, request, callbacks); });
    return nb::make_tuple(to_str(answer.text), labels_to_list(answer.labels), stats_to_dict(answer.stats));
}

nb::tuple generate_comprehensive(nb::handle self_obj, nb::handle query, nb::handle results, long batch_size,
                                 nb::handle on_batch, nb::handle on_section, nb::handle on_phase2,
                                 nb::handle keyword_results, nb::handle extra_system, nb::handle cancelled,
                                 nb::handle on_token) {
    Composer& self = nb::cast<Composer&>(self_obj);
    compose::Request request = base_request(self, query, results, keyword_results, extra_system);
    request.batch_size = batch_size;
    auto model = python_model(self_obj);
    // The pool is read from _SECTION_POOL at every call. comprehensive_answer receives the model
    // pointer itself rather than a reference to it.
    auto pool = python_pool(module_attr("_SECTION_POOL"));
    compose::Callbacks callbacks = python_callbacks(on_batch, cancelled, on_phase2, on_section, on_token);
    compose::Answer answer =
        run_released([&] { return compose::comprehensive_answer(model, *pool, request, callbacks); });
    return nb::make_tuple(to_str(answer.text), labels_to_list(answer.labels), stats_to_dict(answer.stats));
}

void configure(nb::handle self_obj, nb::handle provider, nb::handle model, nb::handle api_key, nb::handle base_url,
               nb::kwargs settings) {
    Composer& self = nb::cast<Composer&>(self_obj);
    // Extra keyword arguments are forwarded to get_llm unchanged.
    nb::object backend = module_attr("get_llm")("backend"_a = provider, "model"_a = model, "api_key"_a = api_key,
                                                "base_url"_a = base_url, **settings);
    // The fields are assigned only after get_llm returns, so a failing call leaves the composer as
    // it was.
    self.llm = backend;
    self.provider = nb::borrow(provider);
    // A falsy model, None or "", falls back to the backend's own model attribute.
    self.model = truthy(model) ? nb::borrow(model) : nb::object(backend.attr("model"));
}

nb::set extract_citations(nb::handle text) {
    std::string body = text_arg(text, "text");
    nb::set found;
    // Numbered matches go through int(), so a match "12" gives the int 12. Keyword matches stay
    // strings with "K" prepended, so "2" gives "K2". The set removes repeated citations.
    nb::object as_int = nb::module_::import_("builtins").attr("int");
    for (const auto& digits : compose::find_markers(body, compose::MarkerKind::Numbered))
        found.add(as_int(to_str(digits)));
    for (const auto& digits : compose::find_markers(body, compose::MarkerKind::Keyword)) found.add(to_str("K" + digits));
    return found;
}

nb::list parse_outline(nb::handle outline) { return labels_to_list(compose::parse_outline(text_arg(outline, "outline"))); }

void add_constants(nb::module_& m) {
    nb::module_ re = nb::module_::import_("re");
    m.attr("_CITE_NUM_RE") = re.attr("compile")(R"(\[(\d+)\])");
    m.attr("_CITE_KW_RE") = re.attr("compile")(R"(\[K(\d+)\])");
    m.attr("_CITE_ANY_RE") = re.attr("compile")(R"(\[(?:K?\d+)\])");
    m.attr("_OUTLINE_NUMBER_RE") = re.attr("compile")(R"(^[\d]+[.)]\s*)");
    m.attr("_OUTLINE_BULLET_RE") = re.attr("compile")("^[-*\u2022]\\s*");
    // One pool with four workers is created at import and shared by every composer in the process.
    m.attr("_SECTION_POOL") = nb::module_::import_("concurrent.futures")
                                  .attr("ThreadPoolExecutor")("max_workers"_a = 4, "thread_name_prefix"_a = "section");
    m.attr("_SYSTEM_DOCUMENT") = to_str(compose::SYSTEM_DOCUMENT);
    m.attr("_SYSTEM_CODE") = to_str(compose::SYSTEM_CODE);
    nb::dict modifiers;
    for (const auto& [name, addendum] : compose::CONFIDENCE_MODIFIERS) modifiers[to_str(name)] = to_str(addendum);
    m.attr("_CONFIDENCE_MODIFIERS") = modifiers;
    nb::set extensions;
    for (const auto& ext : compose::CODE_EXTENSIONS) extensions.add(to_str(ext));
    m.attr("_CODE_EXTENSIONS") = extensions;
}

// The composer holds its backend, and a backend may hold the composer's module or the composer
// itself: the collector must see these references to break such cycles.
int composer_traverse(PyObject* self, visitproc visit, void* arg) {
    // A heap type must visit its own type. A Python object whose C++ Composer is not yet
    // constructed has fields that are not valid to read, so it reports nothing more.
    Py_VISIT(Py_TYPE(self));
    if (!nb::inst_ready(self)) return 0;
    Composer* c = nb::inst_ptr<Composer>(self);
    Py_VISIT(c->llm.ptr());
    Py_VISIT(c->provider.ptr());
    Py_VISIT(c->model.ptr());
    return 0;
}

int composer_clear(PyObject* self) {
    Composer* c = nb::inst_ptr<Composer>(self);
    // Rebinding to None drops the references that traverse reports, which is how the collector
    // breaks a cycle through the backend.
    c->llm = nb::none();
    c->provider = nb::none();
    c->model = nb::none();
    return 0;
}

PyType_Slot composer_slots[] = {{Py_tp_traverse, reinterpret_cast<void*>(composer_traverse)},
                                {Py_tp_clear, reinterpret_cast<void*>(composer_clear)},
                                {0, nullptr}};

void add_composer(nb::module_& m) {
    // The type slots add traverse and clear. The private _provider and _model setters accept None,
    // while provider and model are read-only.
    nb::class_<Composer>(m, "AnswerComposer", nb::type_slots(composer_slots))
        .def(nb::init<>())
        .def_prop_rw("llm", [](const Composer& self) { return self.llm; },
                     [](Composer& self, nb::handle value) { self.llm = nb::borrow(value); },
                     nb::for_setter(nb::arg("value").none()))
        .def_prop_rw("_provider", [](const Composer& self) { return self.provider; },
                     [](Composer& self, nb::handle value) { self.provider = nb::borrow(value); },
                     nb::for_setter(nb::arg("value").none()))
        .def_prop_rw("_model", [](const Composer& self) { return self.model; },
                     [](Composer& self, nb::handle value) { self.model = nb::borrow(value); },
                     nb::for_setter(nb::arg("value").none()))
        .def_prop_ro("configured", [](const Composer& self) { return !self.llm.is_none(); })
        .def_prop_ro("provider", [](const Composer& self) { return self.provider; })
        .def_prop_ro("model", [](const Composer& self) { return self.model; })
        .def("configure", &configure, nb::arg("provider").none(), "model"_a = nb::none(), "api_key"_a = nb::none(),
             "base_url"_a = nb::none(), "settings"_a)
        .def("generate_answer", &generate_answer, "query"_a, "results"_a.none(), "confidence"_a,
             "cmd_context"_a = nb::none(), "keyword_results"_a = nb::none(), "extra_system"_a = nb::none())
        .def("generate_exhaustive", &generate_exhaustive, "query"_a, "results"_a.none(), "batch_size"_a = 10,
             "on_batch"_a = nb::none(), "keyword_results"_a = nb::none(), "extra_system"_a = nb::none(),
             "cancelled"_a = nb::none())
        .def("generate_comprehensive", &generate_comprehensive, "query"_a, "results"_a.none(), "batch_size"_a = 10,
             "on_batch"_a = nb::none(), "on_section"_a = nb::none(), "on_phase2"_a = nb::none(),
             "keyword_results"_a = nb::none(), "extra_system"_a = nb::none(), "cancelled"_a = nb::none(),
             "on_token"_a = nb::none())
        .def_static("_parse_outline", &parse_outline, "text"_a);
}

}  // namespace

}  // namespace vexo::composer_binding

NB_MODULE(answer_composer, m) {
    using namespace vexo::composer_binding;
    // Set before anything else, because module_attr depends on it.
    g_module = m.ptr();
    // The provider layer must be there: without get_llm and LLMBackend the module cannot load.
    nb::module_ llm_layer = nb::module_::import_("vexo_retrieval._llm");
    m.attr("get_llm") = llm_layer.attr("get_llm");
    m.attr("LLMBackend") = llm_layer.attr("LLMBackend");
    // The constants, including _SECTION_POOL, are set before the class is added.
    add_constants(m);
    m.def("_extract_citations", &extract_citations, "text"_a);
    m.def("_is_code_result", [](const std::string& source_path) { return vexo::compose::is_code_result(source_path); },
          "source_path"_a);
    add_composer(m);
}
