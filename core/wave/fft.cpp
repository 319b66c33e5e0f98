// The 256-point real transform is computed as a 128-point complex transform of the even and
// odd samples packed as real and imaginary parts, then split into the real signal's bins.
#include "wave/fft.hpp"

#include <array>
#include <cmath>
#include <numbers>

namespace vexo::wave {
namespace {

constexpr int kHalf = 128;   // complex points
constexpr int kLog2Half = 7;

using cd = std::complex<double>;

// Plain complex product: std::complex's operator* adds a NaN-recovery path the FFT never needs.
inline cd mul(cd a, cd b) {
    return {a.real() * b.real() - a.imag() * b.imag(), a.real() * b.imag() + a.imag() * b.real()};
}

struct Tables {
    std::array<cd, kHalf / 2> twiddle{};   // e^(-2 pi i k / 128), k < 64
    std::array<cd, kHalf + 1> split{};     // e^(-2 pi i k / 256), k <= 128
    std::array<int, kHalf> bit_reversed{};

    Tables() {
        for (int k = 0; k < kHalf / 2; ++k) twiddle[k] = std::polar(1.0, -2.0 * std::numbers::pi * k / kHalf);
        for (int k = 0; k <= kHalf; ++k) split[k] = std::polar(1.0, -2.0 * std::numbers::pi * k / (2 * kHalf));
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
void fft128(cd* a, const Tables& t) {
    for (int len = 2; len <= kHalf; len <<= 1) {
        const int half = len / 2;
        const int stride = kHalf / len;
        for (int start = 0; start < kHalf; start += len) {
            for (int k = 0; k < half; ++k) {
                const cd w = t.twiddle[k * stride];
                const cd u = a[start + k];
                const cd v = mul(a[start + k + half], w);
                a[start + k] = u + v;
                a[start + k + half] = u - v;
            }
        }
    }
}

}  // namespace

void rfft256(const double* in, cd* out) {
    const Tables& t = tables();
    std::array<cd, kHalf> z;
    for (int n = 0; n < kHalf; ++n) z[t.bit_reversed[n]] = cd(in[2 * n], in[2 * n + 1]);
    fft128(z.data(), t);
    for (int k = 0; k <= kHalf; ++k) {
        const cd zk = z[k % kHalf];
        const cd zm = std::conj(z[(kHalf - k) % kHalf]);
        const cd even = 0.5 * (zk + zm);
        const cd diff = zk - zm;
        const cd odd(0.5 * diff.imag(), -0.5 * diff.real());  // diff / 2i
        out[k] = even + mul(t.split[k], odd);
    }
}

}  // namespace vexo::wave
