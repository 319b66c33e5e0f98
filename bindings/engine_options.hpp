// How bindings query the process-wide index: the ranking stages a query runs, as the engine
// module's _stages dict (stage name -> truth) says at the time of the call, the weights of a
// weight map, and the explain form's signal map. The pipeline module and the tool gateway (which
// queries the index directly while `_engine.retrieve` is the pipeline's own) obey them the same way.
#pragma once

#include <nanobind/nanobind.h>
#include <nanobind/stl/string_view.h>

#include <cmath>
#include <string_view>

#include "engine/engine.hpp"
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

// A weight map as the pipeline takes it: known names with finite values; the rest keep their defaults.
inline vexo::engine::Weights weights_from(nanobind::handle weights) {
    vexo::engine::Weights w = vexo::engine::Weights::defaults();
    if (weights.is_none()) return w;
    for (auto [key, value] : nanobind::cast<nanobind::dict>(weights)) {
        if (!nanobind::isinstance<nanobind::str>(key)) continue;
        double* slot = w.find(nanobind::cast<std::string_view>(key));
        if (!slot) continue;
        double v = nanobind::cast<double>(nanobind::float_(value));
        if (std::isfinite(v)) *slot = v;
    }
    return w;
}

inline nanobind::dict signals_of(const vexo::engine::Hit& hit) {
    const auto& names = vexo::engine::signal_names();
    nanobind::dict signals;
    signals["base_score"] = hit.base;
    for (std::size_t k = 0; k < names.size(); ++k) signals[names[k].c_str()] = hit.contributions[k];
    signals["wave"] = hit.wave;
    return signals;
}

}  // namespace vexo::bridge
