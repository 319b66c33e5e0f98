// NumPy's legacy seeded generator (numpy.random.RandomState): the Mersenne Twister MT19937 seeded
// from one 32-bit integer, its 53-bit uniform doubles, and the polar Gauss transform that keeps
// its second value for the next draw. Stages that promise "the same numbers as RandomState(seed)"
// draw from here, so a matrix drawn in C++ equals the one NumPy would give, bit for bit.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace vexo::random {

class LegacyRandomState {
public:
    explicit LegacyRandomState(std::uint32_t seed);

    std::uint32_t next_uint32();
    double random_sample();   // [0, 1), as RandomState.random_sample
    double standard_normal(); // as RandomState.randn / standard_normal

    // rows x cols standard normal values, row by row (RandomState.randn(rows, cols)).
    std::vector<double> randn(std::size_t rows, std::size_t cols);

private:
    void regenerate();

    static constexpr int kStateLength = 624;
    std::array<std::uint32_t, kStateLength> key_{};
    int pos_ = kStateLength;
    bool has_gauss_ = false;
    double gauss_ = 0.0;
};

}  // namespace vexo::random
