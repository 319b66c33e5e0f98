// The module attributes of _wave and their publication from the core's wave index.
//
// The attributes are the state that callers see and may rebind; every function reads them at
// each call. The core index is published into them whenever its generation moved since the last
// publication, so a build driven from C++ shows up at the next call (or at _sync()).
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <memory>

#include "wave/wave_index.hpp"

namespace vexo::wave_binding {

namespace nb = nanobind;

// Attribute names, interned once.
enum class Attr {
    FreqMap, CosWaves, SinWaves, PowerSpectra, PhaseBands, StemFn, WaveIndexed,
    CacheKey, CachePower, CachePhases, Count
};

void init_module_state(nb::module_& m);

// Borrowed reference to the attribute's current value; NameError when a caller deleted it.
nb::handle get_attr(Attr a);
void set_attr(Attr a, nb::handle value);

// Republishes the attributes from the core state if it changed since the last publication.
// A full build also empties the query cache.
void publish_core_state();

// What the last publication put into the attributes: lets a function that finds the very same
// objects still in place work on the core's buffers directly.
struct Published {
    std::shared_ptr<const wave::State> state;
    nb::handle power_array;   // the objects bound to _power_spectra / _phase_bands_arr
    nb::handle phases_array;
};
const Published& published();

// True when _power_spectra and _phase_bands_arr still hold what the core published, and the
// core has not moved on since.
bool fingerprints_are_published();

}  // namespace vexo::wave_binding
