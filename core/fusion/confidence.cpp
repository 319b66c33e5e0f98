/*
 * Rates how clearly a reranked candidate list has a winner, and drives staged widening of the
 * candidate pool. compute_confidence takes scores sorted best first and derives the top score, the
 * gap, and the mean, spread and entropy of a leading window. It turns these into votes and a HIGH,
 * MEDIUM or LOW level with reasons. run_stages fetches and reranks each stage, orders the scores
 * through descending_order, and widens only while the level stays LOW.
 */
#include "fusion/confidence.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "common/text.hpp"
#include "query/pool_widening.hpp"

namespace vexo::fusion {

namespace {

// NumPy's summation order for a contiguous float64 array (pairwise, eight running sums per
// block), so the features equal what NumPy computes for the same window, bit for bit.
double numpy_sum(std::span<const double> a) {
    const std::size_t n = a.size();
    if (n < 8) {
        double res = 0.0;
        for (double v : a) res += v;
        return res;
    }
    if (n <= 128) {
        double r[8];
        for (int j = 0; j < 8; ++j) r[j] = a[j];
        std::size_t i = 8;
        // Example: with n = 20, r is filled from a0..a7, one pass adds a8..a15, and a16..a19 are
        // then added one at a time to the combined total.
        for (; i < n - (n % 8); i += 8)
            for (int j = 0; j < 8; ++j) r[j] += a[i + j];
        double res = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
        for (; i < n; ++i) res += a[i];
        return res;
    }
    std::size_t half = n / 2;
    // The split stays a multiple of eight: n = 300 splits at 144, and its right part of 156 splits
    // again at 72.
    half -= half % 8;
    return numpy_sum(a.first(half)) + numpy_sum(a.subspan(half));
}

double mean(std::span<const double> w) { return numpy_sum(w) / static_cast<double>(w.size()); }

double population_std(std::span<const double> w, double m) {
    std::vector<double> sq(w.size());
    for (std::size_t i = 0; i < w.size(); ++i) sq[i] = (w[i] - m) * (w[i] - m);
    return std::sqrt(numpy_sum(sq) / static_cast<double>(w.size()));
}

double normalised_entropy(std::span<const double> w) {
    const double top = *std::max_element(w.begin(), w.end());
    std::vector<double> e(w.size());
    // Subtracting the maximum keeps every exponent at or below zero, so exp cannot overflow.
    for (std::size_t i = 0; i < w.size(); ++i) e[i] = std::exp(w[i] - top);
    const double sum = numpy_sum(e);
    std::vector<double> terms(w.size());
    for (std::size_t i = 0; i < w.size(); ++i) {
        const double p = e[i] / sum;
        terms[i] = p * std::log(p + 1e-12);
    }
    // Dividing by the log of the count makes equal scores give about 1 and one dominant score
    // about 0.
    return -numpy_sum(terms) / std::log(static_cast<double>(w.size()));
}

std::string vote(const char* prefix, double value, char sign, const Threshold& t) {
    return std::string(prefix) + text::format_fixed(value, 2) + sign + t.text;
}

}  // namespace

Confidence compute_confidence(std::span<const double> scores, const Thresholds& t) {
    Confidence c;
    const std::size_t n_all = scores.size();
    // With no second score there is no gap, so the other fields are left as initialised.
    if (n_all <= 1) {
        c.reason = "insufficient_candidates";
        return c;
    }
    c.top_score = scores[0];
    c.second_score = scores[1];
    c.score_gap = c.top_score - c.second_score;
    const auto window = scores.first(std::min(n_all, kWindow));
    c.top20_mean = mean(window);
    c.top20_std = population_std(window, c.top20_mean);
    c.top20_entropy = normalised_entropy(window);

    int high = 0, low = 0;
    std::vector<std::string> reasons;
    if (c.top_score >= t.top_score_high.value) {
        // A high top score alone counts as two votes, which is enough for HIGH when nothing votes
        // low; high votes add no reason text.
        high += 2;
    } else if (c.top_score <= t.top_score_low.value) {
        ++low;
        reasons.push_back(vote("top_score=", c.top_score, '<', t.top_score_low));
    }
    if (c.score_gap >= t.gap_high.value) {
        ++high;
    } else if (c.score_gap <= t.gap_low.value) {
        ++low;
        reasons.push_back(vote("gap=", c.score_gap, '<', t.gap_low));
    }
    if (c.top20_entropy >= t.entropy_high.value) {
        ++low;
        reasons.push_back(vote("norm_entropy=", c.top20_entropy, '>', t.entropy_high));
    }
    if (c.top20_std < t.variance_low.value) {
        ++low;
        reasons.push_back(vote("std=", c.top20_std, '<', t.variance_low));
    }
    if (c.top_score >= t.top_score_high.value) {
        // With fewer than kSpreadDepth candidates the spread is infinite and never votes low.
        const double spread = n_all < kSpreadDepth ? std::numeric_limits<double>::infinity()
                                                   : scores[0] - scores[kSpreadDepth - 1];
        if (spread < t.top5_spread_low.value) {
            ++low;
            reasons.push_back(vote("top5_spread=", spread, '<', t.top5_spread_low));
        }
    }
    // Example: a high top score (two high votes) with high entropy (one low vote) gives MEDIUM;
    // two low votes give LOW whatever the high count.
    if (low >= 3) c.level = "LOW";
    else if (high >= 2 && low == 0) c.level = "HIGH";
    else if (low >= 2) c.level = "LOW";
    else c.level = "MEDIUM";
    c.reason = reasons.empty() ? "ok" : text::join(reasons, "; ");
    return c;
}

std::vector<long long> expansion_stages(const std::vector<long long>& configured, long long max_expansion) {
    std::vector<long long> stages;
    for (long long s : configured)
        if (s <= max_expansion) stages.push_back(s);
    // Example: stages {50, 100, 400} with a maximum of 200 give {50, 100, 200}; an empty list
    // gives {200}.
    if (stages.empty() || stages.back() < max_expansion) stages.push_back(max_expansion);
    return stages;
}

std::vector<std::size_t> descending_order(std::span<const double> scores) {
    std::vector<std::size_t> order(scores.size());
    std::iota(order.begin(), order.end(), 0);
    // NaN is ranked as minus infinity so that the comparison stays a strict weak order and NaN
    // scores sort last; stable_sort keeps equal scores in index order.
    auto key = [&](std::size_t i) { return std::isnan(scores[i]) ? -std::numeric_limits<double>::infinity() : scores[i]; };
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return key(a) > key(b); });
    return order;
}

GuardOutcome run_stages(const std::vector<long long>& stages, const GuardCalls& calls, const Thresholds& thresholds) {
    GuardOutcome out;
    if (stages.empty()) return out;
    // fetch gets the stage's own size (an unvalidated one below 1 included); the loop sees it as
    // a pool size only to go on to wider stages.
    auto pool_of = [](long long stage_size) { return stage_size > 0 ? static_cast<std::size_t>(stage_size) : 0; };
    std::size_t stage = 0;
    // The argument from widen_pool is ignored: the lambda tracks the stage itself and returns 0
    // when no wider stage should run, otherwise the next stage's size as a pool.
    auto try_stage = [&](std::size_t) -> std::size_t {
        if (stage > 0) out.expanded = true;
        const std::size_t count = calls.fetch(stages[stage]);
        if (count == 0) return 0;  // the earlier stages' result stands
        std::vector<double> scores = calls.rerank(count);
        out.order = descending_order(scores);
        std::vector<double> sorted(count);
        for (std::size_t i = 0; i < count; ++i) sorted[i] = scores[out.order[i]];
        out.confidence = compute_confidence(sorted, thresholds);  // over every candidate, not only top_k
        out.scores = std::move(scores);
        out.reranked = true;
        out.candidate_pool = stages[stage];
        out.stages_tried = static_cast<long long>(stage) + 1;
        // stage advances only on LOW confidence; past the last stage, the final LOW result is
        // kept.
        if (out.confidence.level != "LOW" || ++stage >= stages.size()) return 0;
        return pool_of(stages[stage]);
    };
    query::widen_pool(pool_of(stages[0]), try_stage);
    return out;
}

}  // namespace vexo::fusion
