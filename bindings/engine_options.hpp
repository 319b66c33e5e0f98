// The ranking stages a query runs, as the engine module's _stages dict (stage name -> truth)
// says at the time of the call: every binding that queries the engine obeys it the same way.
#pragma once

#include <nanobind/nanobind.h>

#include "engine/retrieval.hpp"
#include "py_console.hpp"

namespace vexo::bridge {

// The core's default options with each stage that _stages names switched as it says; a module
// without a _stages dict runs the defaults. top_k and weights are the caller's to set.
inline vexo::engine::QueryOptions query_options_from(nanobind::handle engine_module) {
    namespace nb = nanobind;
    vexo::engine::QueryOptions options;
    nb::object stages = nb::getattr(engine_module, "_stages", nb::none());
    if (!nb::isinstance<nb::dict>(stages)) return options;
    nb::dict named = nb::borrow<nb::dict>(stages);
    auto obey = [&](const char* name, bool& use) {
        if (named.contains(name)) use = truthy(named[name]);
    };
    obey("signals", options.use_signals);
    obey("wave", options.use_wave);
    obey("spatial", options.use_spatial);
    obey("routing", options.use_routing);
    return options;
}

}  // namespace vexo::bridge
