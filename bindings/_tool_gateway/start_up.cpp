/*
 * Builds the start-up services the core drives, each a lambda that takes the GIL through
 * python_call and reads or sets attributes of the gateway module. The store and the composer are
 * looked up as module attributes at each call, so the object that open_store or make_composer
 * assigned is the one every later service sees. has_saved_settings and configure_saved share one
 * carried dict: configure_saved applies whatever has_saved_settings last stored, so the check is
 * expected to come first.
 */
#include "start_up.hpp"

#include "py_string.hpp"

#include "py_console.hpp"
#include "services.hpp"

namespace nb = nanobind;
using namespace nb::literals;
namespace gw = vexo::gateway;

namespace vexo::gateway_binding {

namespace {

using bridge::truthy;


// The saved settings as configure's keyword arguments, without the unset ones; none when nothing
// names a provider.
std::optional<nb::dict> saved_settings(nb::handle store) {
    // A None or empty mapping is falsy and gives nullopt, as does a mapping whose "provider" entry
    // is missing or falsy.
    nb::object settings = store.attr("get_llm_config")();
    if (!truthy(settings) || !truthy(settings.attr("get")("provider"))) return std::nullopt;
    nb::dict kwargs;
    // Each item is a (key, value) pair; a None value is dropped, so an unset setting is not passed
    // to configure at all.
    for (nb::handle item : settings.attr("items")())
        if (!item[1].is_none()) kwargs[item[0]] = item[1];
    return kwargs;
}

}  // namespace

gw::StartUpServices start_up_services(nb::handle gateway) {
    // These re-read the attribute on every call instead of capturing the object, so they follow
    // any later rebinding of _source_mgr or _answer_composer.
    auto store = [gateway] { return gateway.attr("_source_mgr"); };
    auto composer = [gateway] { return gateway.attr("_answer_composer"); };
    gw::StartUpServices s;
    s.open_store = [gateway](const std::string& dir) {
        python_call([&] {
            // Every module the start-up needs is loaded before the store is made: a missing one
            // fails the start-up before anything is created.
            package_module("_engine");
            nb::object store_class = package_module("corpus_store").attr("CorpusStore");
            package_module("term_graph");
            // exist_ok lets an existing directory through; the store is only created once the
            // directory exists.
            nb::module_::import_("os").attr("makedirs")(bridge::py_str(dir), "exist_ok"_a = true);
            gateway.attr("_source_mgr") = store_class("data_dir"_a = bridge::py_str(dir));
        });
    };
    s.store_indexing = [store] {
        return python_call([&]() -> std::optional<bool> {
            // A store without an _indexing attribute gives nullopt, which the caller can tell
            // apart from a false flag.
            nb::object flag = nb::getattr(store(), "_indexing", nb::none());  // read once per poll
            if (flag.is_none()) return std::nullopt;
            return truthy(flag);
        });
    };
    s.attach_term_graph = [gateway, store] {
        python_call([&] {
            nb::object mgr = store();
            // One term graph is built over the store's _db and bound as _expander on both the
            // gateway and the store, so the two share the same object.
            nb::object expander = package_module("term_graph").attr("TermGraph")(mgr.attr("_db"));
            gateway.attr("_expander") = expander;
            mgr.attr("_expander") = expander;
        });
    };
    s.make_composer = [gateway] {
        python_call([&] { gateway.attr("_answer_composer") = package_module("answer_composer").attr("AnswerComposer")(); });
    };
    s.drop_composer = [gateway] { python_call([&] { gateway.attr("_answer_composer") = nb::none(); }); };
    s.builtin_model_ready = [] {
        return python_call([] {
            // && short-circuits: model_exists is not called when LLAMA_CPP_AVAILABLE is falsy.
            return truthy(package_module("_llm").attr("LLAMA_CPP_AVAILABLE")) &&
                   truthy(package_module("builtin_llm").attr("model_exists")());
        });
    };
    s.configure_builtin = [composer] { python_call([&] { composer().attr("configure")("provider"_a = "local"); }); };
    s.composer_configured = [composer] { return python_call([&] { return truthy(composer().attr("configured")); }); };
    // Shared by the two lambdas below, so the dict read by has_saved_settings is still there when
    // configure_saved runs on its own copy.
    auto saved = std::make_shared<gw::Carried>();  // read once, configured from what was read
    s.has_saved_settings = [store, saved] {
        return python_call([&] {
            std::optional<nb::dict> kwargs = saved_settings(store());
            // Only a found dict overwrites the shared value; a false return leaves the previously
            // stored one in place.
            if (kwargs) *saved = carry(*kwargs);
            return kwargs.has_value();
        });
    };
    s.configure_saved = [composer, saved] {
        // The carried object is taken as a dict without a type check and spread as configure's
        // keyword arguments.
        python_call([&] { composer().attr("configure")(**nb::borrow<nb::dict>(uncarried(*saved))); });
    };
    s.note_problem = [gateway](const std::optional<std::string>& problem) {
        // An empty optional resets _composer_problem to None.
        python_call([&] { gateway.attr("_composer_problem") = problem ? nb::object(bridge::py_str(*problem)) : nb::none(); });
    };
    s.mark_started = [gateway] { python_call([&] { gateway.attr("_initialized") = true; }); };
    s.say = [](const std::string& line) {
        // The newline is appended here, so callers pass the line without one.
        python_call([&] { nb::module_::import_("sys").attr("stderr").attr("write")(bridge::py_str(line + "\n")); });
    };
    return s;
}

}  // namespace vexo::gateway_binding
