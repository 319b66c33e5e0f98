// The 256-point real transform is computed as a 128-point complex transform of the even and
// odd samples packed as real and imaginary parts, then split into the real signal's bins.
// Real and imaginary parts live in separate arrays: the butterflies then run as plain double
// arithmetic that the compiler vectorises, with no partial stores of packed complex values.
#include "wave/fft.hpp"

#include <array>
#include <cmath>
#include <numbers>

namespace vexo::wave {
namespace {

constexpr int kHalf = 128;   // complex points
constexpr int kLog2Half = 7;

struct Tables {
    // Twiddles of each stage, contiguous: the stage of butterfly span `half` starts at
    // offset half - 1 and holds e^(-2 pi i k / (2 half)) for k < half.
    std::array<double, kHalf - 1> stage_re{}, stage_im{};
    std::array<double, kHalf + 1> split_re{}, split_im{};  // e^(-2 pi i k / 256), k <= 128
    std::array<int, kHalf> bit_reversed{};

    Tables() {
        for (int half = 1; half < kHalf; half <<= 1)
            for (int k = 0; k < half; ++k) {
                const double angle = -std::numbers::pi * k / half;
                stage_re[half - 1 + k] = std::cos(angle);
                stage_im[half - 1 + k] = std::sin(angle);
            }
        for (int k = 0; k <= kHalf; ++k) {
            const double angle = -2.0 * std::numbers::pi * k / (2 * kHalf);
            split_re[k] = std::cos(angle);
            split_im[k] = std::sin(angle);
        }
        for (int i = 0; i < kHalf; ++i) {
            int r = 0;
            for (int b = 0; b < kLog2Half; ++b) r |= ((i >> b) & 1) << (kLog2Half - 1 - b);
            bit_reversed[i] = r;
        }
    }
};

const Tables& tables() {
    static const Tables t;
    return t;
}

// In-place iterative radix-2 decimation in time over input already in bit-reversed order.
void fft128(double* re, double* im, const Tables& t) {
    for (int half = 1; half < kHalf; half <<= 1) {
        const double* wr = &t.stage_re[half - 1];
        const double* wi = &t.stage_im[half - 1];
        for (int start = 0; start < kHalf; start += 2 * half) {
            double* ar = re + start;
            double* ai = im + start;
            double* br = ar + half;
            double* bi = ai + half;
            for (int k = 0; k < half; ++k) {
                const double vr = br[k] * wr[k] - bi[k] * wi[k];
                const double vi = br[k] * wi[k] + bi[k] * wr[k];
                br[k] = ar[k] - vr;
                bi[k] = ai[k] - vi;
                ar[k] += vr;
                ai[k] += vi;
            }
        }
    }
}

}  // namespace

void rfft256(const double* in, std::complex<double>* out) {
    const Tables& t = tables();
    alignas(64) double re[kHalf], im[kHalf];
    for (int n = 0; n < kHalf; ++n) {
        re[t.bit_reversed[n]] = in[2 * n];
        im[t.bit_reversed[n]] = in[2 * n + 1];
    }
    fft128(re, im, t);
    for (int k = 0; k <= kHalf; ++k) {
        const int m = (kHalf - k) % kHalf;
        const int j = k % kHalf;
        // even = (Z[k] + conj(Z[128-k])) / 2, odd = (Z[k] - conj(Z[128-k])) / 2i
        const double even_re = 0.5 * (re[j] + re[m]), even_im = 0.5 * (im[j] - im[m]);
        const double odd_re = 0.5 * (im[j] + im[m]), odd_im = -0.5 * (re[j] - re[m]);
        out[k] = {even_re + t.split_re[k] * odd_re - t.split_im[k] * odd_im,
                  even_im + t.split_re[k] * odd_im + t.split_im[k] * odd_re};
    }
}

}  // namespace vexo::wave
