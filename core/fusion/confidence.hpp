// Grading a reranked score list HIGH, MEDIUM or LOW from the shape of its distribution, and the
// guarded retriever's staged widening of the candidate pool while the grade stays LOW.
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace vexo::fusion {

// A threshold as the caller's module holds it: its value, and its text for the reason line.
struct Threshold {
    double value = 0.0;
    std::string text;
};

struct Thresholds {
    Threshold top_score_high{5.0, "5.0"}, top_score_low{2.0, "2.0"}, gap_high{2.0, "2.0"}, gap_low{0.5, "0.5"},
        entropy_high{0.8, "0.8"}, variance_low{1.0, "1.0"}, top5_spread_low{3.5, "3.5"};
};

struct Confidence {
    double top_score = 0.0, second_score = 0.0, score_gap = 0.0;
    double top20_mean = 0.0, top20_std = 0.0, top20_entropy = 0.0;
    std::string level = "LOW";
    std::string reason;
};

inline constexpr std::size_t kWindow = 20;  // scores the distribution features look at
inline constexpr std::size_t kSpreadDepth = 5;

// Scores best first (the first one is the top score, sorted or not).
Confidence compute_confidence(std::span<const double> scores, const Thresholds& thresholds);

// Pool sizes of the guarded retriever: the configured stages up to max_expansion, ending with it.
std::vector<long long> expansion_stages(const std::vector<long long>& configured, long long max_expansion);

// Positions of scores, highest first; equal scores keep their order.
std::vector<std::size_t> descending_order(std::span<const double> scores);

// The staged retrieval. fetch(pool) asks the first stage for a pool and gives its candidate
// count (0: none); rerank(count) scores the candidates just fetched, one score per candidate.
// Stages run in order through query::widen_pool: a stage no wider than the one before ends the run.
struct GuardCalls {
    std::function<std::size_t(long long pool)> fetch;
    std::function<std::vector<double>(std::size_t count)> rerank;
};

struct GuardOutcome {
    bool reranked = false;              // some stage had candidates; the fields below describe the last such
    std::vector<std::size_t> order;     // candidates of that stage, best first
    std::vector<double> scores;         // reranker scores, by candidate
    Confidence confidence;
    long long candidate_pool = 0;
    long long stages_tried = 0;
    bool expanded = false;
};

GuardOutcome run_stages(const std::vector<long long>& stages, const GuardCalls& calls, const Thresholds& thresholds);

}  // namespace vexo::fusion
