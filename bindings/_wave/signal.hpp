// Signals and fingerprints of token lists given as Python objects, made from the waves that the
// module attributes _cos_waves and _sin_waves hold at the time of the call.
#pragma once

#include <nanobind/nanobind.h>

#include "wave/wave_index.hpp"

namespace vexo::wave_binding {

namespace nb = nanobind;

struct Fingerprint {
    float power[wave::kPowerBins];
    wave::Complex64 phases[wave::kPhaseBands];
};

// The 256-sample signal of a token list (a sized sequence of stems).
void build_signal(nb::handle tokens, double* signal256);
Fingerprint fingerprint_of_tokens(nb::handle tokens);

// New NumPy arrays holding a fingerprint: (float32 (64,), complex64 (4,)).
nb::object power_array(const Fingerprint& fp);
nb::object phases_array(const Fingerprint& fp);

}  // namespace vexo::wave_binding
