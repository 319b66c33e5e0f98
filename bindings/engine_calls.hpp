// How bindings query the process-wide index: the stages that the pipeline module's `_stages`
// switches on (read at each query, so benchmarks and callers can switch one), weights from a
// map, and the explain form's signal map. Shared by the pipeline module and the tool gateway,
// which queries the index directly while `_engine.retrieve` is the pipeline's own.
#pragma once

#include <nanobind/nanobind.h>
#include <nanobind/stl/string_view.h>

#include <algorithm>
#include <cmath>
#include <string_view>

#include "engine/engine.hpp"

namespace vexo::engine_calls {

namespace nb = nanobind;

inline engine::Weights weights_from(nb::handle weights) {
    engine::Weights w = engine::Weights::defaults();
    if (weights.is_none()) return w;
    for (auto [key, value] : nb::cast<nb::dict>(weights)) {
        if (!nb::isinstance<nb::str>(key)) continue;
        double* slot = w.find(nb::cast<std::string_view>(key));
        if (!slot) continue;
        double v = nb::cast<double>(nb::float_(value));
        if (std::isfinite(v)) *slot = v;
    }
    return w;
}

inline bool stage_enabled(nb::handle engine_module, const char* name, bool otherwise) {
    nb::object stages = nb::getattr(engine_module, "_stages", nb::none());
    if (!nb::isinstance<nb::dict>(stages)) return otherwise;
    nb::dict d = nb::borrow<nb::dict>(stages);
    return d.contains(name) ? nb::cast<bool>(nb::bool_(d[name])) : otherwise;
}

// The options of one query; `weights` must outlive the query.
inline engine::QueryOptions options_from(nb::handle engine_module, long long top_k, const engine::Weights* weights) {
    engine::QueryOptions options;
    options.top_k = static_cast<std::size_t>(std::clamp<long long>(top_k, 0, 1'000'000'000));
    options.weights = weights;
    options.use_signals = stage_enabled(engine_module, "signals", true);
    options.use_wave = stage_enabled(engine_module, "wave", true);
    options.use_spatial = stage_enabled(engine_module, "spatial", false);
    options.use_routing = stage_enabled(engine_module, "routing", false);
    return options;
}

inline nb::dict signals_of(const engine::Hit& hit) {
    const auto& names = engine::signal_names();
    nb::dict signals;
    signals["base_score"] = hit.base;
    for (std::size_t k = 0; k < names.size(); ++k) signals[names[k].c_str()] = hit.contributions[k];
    signals["wave"] = hit.wave;
    return signals;
}

}  // namespace vexo::engine_calls
