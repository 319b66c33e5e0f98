// Read-only mapping views over the core's frequency map and wave cache. They stand where the
// module's dicts stem -> frequency / cosine wave / sine wave stand, without a Python object per
// stem: a wave is handed out as a zero-copy float64 view kept alive by the map it belongs to.
#pragma once

#include <nanobind/nanobind.h>

#include <memory>
#include <string_view>

#include "wave/wave_index.hpp"

namespace vexo::wave_binding {

namespace nb = nanobind;

enum class MapKind { Frequency, Cosine, Sine };

struct WaveMapView {
    std::shared_ptr<const wave::FreqMap> map;
    MapKind kind;
};

// Registers the view type on the module (and with collections.abc.Mapping).
void register_map_views(nb::module_& m);

nb::object make_map_view(std::shared_ptr<const wave::FreqMap> map, MapKind kind);

// The view inside obj when obj is one of ours of the given kind, else nullptr.
const WaveMapView* as_map_view(nb::handle obj, MapKind kind);

// The freq-map row of a token (-1: no wave). Tokens that are not str have no wave; an
// unhashable token raises TypeError as a dict lookup would.
int32_t row_of_token(const wave::FreqMap& map, nb::handle token);

}  // namespace vexo::wave_binding
