/*
 * Min-max normalises each signal to [0, 1], then fuses the three normalised signals per document.
 * The fused score is a weighted sum times a consensus bonus, sorted stably with ties kept in
 * order. The first top_k are kept, minus any non-finite or non-positive scores. contributions
 * turns raw score sums into percent shares.
 */
#include "fusion/fused_ranking.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace vexo::fusion {

std::vector<double> normalize(const std::vector<double>& values) {
    double lo = std::numeric_limits<double>::infinity(), hi = -lo;
    for (double v : values)
        if (std::isfinite(v)) {
            lo = std::min(lo, v);
            hi = std::max(hi, v);
        }
    std::vector<double> out(values.size());
    // With no finite value, hi - lo is -inf, so the negated test also counts as flat. For example,
    // {2, 4, 6} maps to {0, 0.5, 1}, and {3, 3} maps to {1, 1}.
    const bool flat = !(hi - lo >= kFlatRange);  // also when no value is finite
    for (std::size_t i = 0; i < values.size(); ++i) {
        const double v = values[i];
        if (std::isnan(v)) out[i] = 0.0;
        else if (std::isinf(v)) out[i] = v > 0 ? 1.0 : 0.0;
        else out[i] = flat ? 1.0 : (v - lo) / (hi - lo);
    }
    return out;
}

FusedRanking fuse(const FusedInput& input, const std::array<double, 3>& weights, long long top_k) {
    FusedRanking result;
    std::vector<FusedDoc> docs;
    docs.reserve(input.values.size());
    for (std::size_t d = 0; d < input.values.size(); ++d) {
        const auto& v = input.values[d];
        double score = weights[0] * v[0] + weights[1] * v[1] + weights[2] * v[2];
        // For example, with weights {0.5, 0.3, 0.2} and v = {1, 0.5, 0}: the sum is 0.65, there
        // are two hits, and 0.65 × 1.15 = 0.7475.
        const int hits = (v[0] > 0) + (v[1] > 0) + (v[2] > 0);
        if (hits == 3) {
            score *= kBonusThree;
            ++result.consensus.three;
        } else if (hits == 2) {
            score *= kBonusTwo;
            ++result.consensus.two;
        } else {
            ++result.consensus.one;
        }
        docs.push_back({d, score, hits});
    }
    // NaN sorts last, so the order stays a strict weak order; it is dropped below anyway.
    auto key = [](const FusedDoc& f) { return std::isnan(f.score) ? -std::numeric_limits<double>::infinity() : f.score; };
    std::stable_sort(docs.begin(), docs.end(), [&](const FusedDoc& a, const FusedDoc& b) { return key(a) > key(b); });
    // The cut to top_k happens before the filter. A dropped document is not replaced by a later
    // one, so fewer than top_k hits can come back.
    const std::size_t keep = top_k <= 0 ? 0 : std::min<std::size_t>(docs.size(), static_cast<std::size_t>(top_k));
    for (std::size_t i = 0; i < keep; ++i)
        if (docs[i].score > 0 && std::isfinite(docs[i].score)) result.hits.push_back(docs[i]);
    return result;
}

std::array<double, 3> contributions(const std::array<double, 3>& raw_sums) {
    const double total = raw_sums[0] + raw_sums[1] + raw_sums[2];
    // A total that is NaN, infinite, zero or negative gives all zeros rather than dividing by it.
    if (!(total > 0) || !std::isfinite(total)) return {0.0, 0.0, 0.0};
    return {raw_sums[0] / total * 100.0, raw_sums[1] / total * 100.0, raw_sums[2] / total * 100.0};
}

}  // namespace vexo::fusion
