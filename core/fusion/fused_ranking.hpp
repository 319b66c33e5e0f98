// Fusing the anchor, BM25 and keyword signals into one ranking: min-max normalisation of each
// signal, a weighted sum, and a consensus bonus for documents that several signals found.
#pragma once

#include <array>
#include <cstddef>
#include <vector>

namespace vexo::fusion {

inline constexpr double kFlatRange = 1e-12;     // a smaller spread of values normalises to all 1.0
inline constexpr double kBonusThree = 1.3;      // all three signals above 0
inline constexpr double kBonusTwo = 1.15;       // exactly two signals above 0

// Min-max normalisation to [0, 1]: the lowest value 0.0, the highest 1.0, and every value 1.0 when
// they span less than kFlatRange. Non-finite values do not set the range: +inf maps to 1.0, -inf
// and NaN to 0.0, so a normalised value is always finite.
std::vector<double> normalize(const std::vector<double>& values);

// Normalised signal values of every fused document (0.0 where a signal lacks it).
struct FusedInput {
    std::vector<std::array<double, 3>> values;  // anchor, BM25, keyword; one entry per document
};

struct FusedDoc {
    std::size_t doc = 0;  // position in FusedInput::values
    double score = 0.0;
    int ray_hits = 0;
};

struct Consensus {
    long long three = 0, two = 0, one = 0;
};

struct FusedRanking {
    std::vector<FusedDoc> hits;  // best first, at most top_k, finite positive scores only
    Consensus consensus;         // over every fused document
};

// Weighted sum (added left to right), the consensus bonus, a stable sort by score, the first top_k
// (top_k <= 0: none), and only those whose score is finite and above 0.
FusedRanking fuse(const FusedInput& input, const std::array<double, 3>& weights, long long top_k);

// Each signal's share of the raw score mass in percent; all 0.0 unless the total is finite and above 0.
std::array<double, 3> contributions(const std::array<double, 3>& raw_sums);

}  // namespace vexo::fusion
