/*
 * Implements MT19937. The constructor expands the seed into 624 words, regenerate() twists the
 * whole block once it is used up, and next_uint32() tempers one word per call. random_sample()
 * joins two draws into one 53-bit double. standard_normal() draws samples in pairs until it gets a
 * usable point, returns one normal value and keeps the other for the next call.
 */
#include "common/legacy_random.hpp"

#include <cmath>

namespace vexo::random {

namespace {
constexpr int kShift = 397;
constexpr std::uint32_t kMatrixA = 0x9908b0dfU;
constexpr std::uint32_t kUpperMask = 0x80000000U;
constexpr std::uint32_t kLowerMask = 0x7fffffffU;
}  // namespace

LegacyRandomState::LegacyRandomState(std::uint32_t seed) {
    key_[0] = seed;
    for (int i = 1; i < kStateLength; ++i) {
        key_[i] = 1812433253U * (key_[i - 1] ^ (key_[i - 1] >> 30)) + static_cast<std::uint32_t>(i);
    }
    // Setting pos_ to the end forces a regenerate before the first draw.
    pos_ = kStateLength;
}

void LegacyRandomState::regenerate() {
    int i = 0;
    for (; i < kStateLength - kShift; ++i) {
        std::uint32_t y = (key_[i] & kUpperMask) | (key_[i + 1] & kLowerMask);
        key_[i] = key_[i + kShift] ^ (y >> 1) ^ (-(y & 1U) & kMatrixA);
    }
    // Here i + kShift passes the end, so the index wraps back by kStateLength.
    for (; i < kStateLength - 1; ++i) {
        std::uint32_t y = (key_[i] & kUpperMask) | (key_[i + 1] & kLowerMask);
        key_[i] = key_[i + (kShift - kStateLength)] ^ (y >> 1) ^ (-(y & 1U) & kMatrixA);
    }
    std::uint32_t y = (key_[kStateLength - 1] & kUpperMask) | (key_[0] & kLowerMask);
    key_[kStateLength - 1] = key_[kShift - 1] ^ (y >> 1) ^ (-(y & 1U) & kMatrixA);
    pos_ = 0;
}

std::uint32_t LegacyRandomState::next_uint32() {
    if (pos_ == kStateLength) regenerate();
    std::uint32_t y = key_[pos_++];
    y ^= (y >> 11);
    y ^= (y << 7) & 0x9d2c5680U;
    y ^= (y << 15) & 0xefc60000U;
    y ^= (y >> 18);
    return y;
}

double LegacyRandomState::random_sample() {
    std::uint32_t a = next_uint32() >> 5;
    std::uint32_t b = next_uint32() >> 6;
    // a has 27 bits and b has 26. a * 2^26 + b is a 53-bit integer, and dividing it by 2^53 puts
    // it in [0, 1).
    return (a * 67108864.0 + b) / 9007199254740992.0;
}

double LegacyRandomState::standard_normal() {
    if (has_gauss_) {
        has_gauss_ = false;
        double kept = gauss_;
        gauss_ = 0.0;
        return kept;
    }
    double x1, x2, r2;
    // A point outside the unit circle is redrawn, and so is r2 == 0, since log(0) would be
    // infinite.
    do {
        x1 = 2.0 * random_sample() - 1.0;
        x2 = 2.0 * random_sample() - 1.0;
        r2 = x1 * x1 + x2 * x2;
    } while (r2 >= 1.0 || r2 == 0.0);
    double f = std::sqrt(-2.0 * std::log(r2) / r2);
    gauss_ = f * x1;
    has_gauss_ = true;
    return f * x2;
}

std::vector<double> LegacyRandomState::randn(std::size_t rows, std::size_t cols) {
    std::vector<double> out(rows * cols);
    for (double& v : out) v = standard_normal();
    return out;
}

}  // namespace vexo::random
