// A real FFT of exactly 256 points, unnormalised (X(k) = sum_j x(j) e^(-2 pi i j k / 256)),
// the only length the wave fingerprints use.
#pragma once

#include <complex>

namespace vexo::wave {

// out: the 129 bins 0..128 of the transform of in (256 samples).
void rfft256(const double* in, std::complex<double>* out);

}  // namespace vexo::wave
