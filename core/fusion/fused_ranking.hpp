// Fusion retrieval (`tri_fusion`) and the confidence guard (`_confidence`): two retrievers an
// outside caller may put in front of the pipeline. The package's own search road does not use
// them (on CISI both lost quality against the pipeline alone: docs/ARCHITECTURE.md); the corpus
// store only rebuilds an attached fusion retriever's anchors after each index rebuild.
//
// How it fits together:
// - Three signals per query, each asked for its best 500 documents: the anchor search
//   (anchor_index.hpp: each document's rarest stems as points in 3-D, scored by their nearness to
//   the query's stems), the pipeline's BM25 retrieve, and the pipeline's keyword search.
// - The anchors are built from the pipeline's own index where it offers one (engine_anchors.hpp:
//   its IDF table and the stems it already made of each document), so a build tokenizes nothing
//   twice and the anchors are the pipeline's stems.
// - This header fuses the signals: each normalised to [0, 1], a weighted sum (anchor, BM25,
//   keyword), a bonus for documents that two or three signals found, a stable sort, and each
//   signal's share of the score mass for the statistics.
// - The guard (confidence.hpp) grades a reranked score list HIGH, MEDIUM or LOW from the shape of
//   its distribution, and widens the candidate pool in stages while the grade stays LOW.
//
// Invariants, and why:
// - Every score stays finite and every hit's score is above 0: an IDF is a weight of at least
//   kMinWeight, normalisation ignores non-finite values for its range, and a hit whose fused
//   score is not finite and positive is dropped; an IDF form that gives a common stem 0 or less
//   must not turn a sum into NaN.
// - Equal scores keep their order (stable sorts throughout), so a ranking is the same on every
//   run and machine.
// - The binding keeps every attribute on the instance and reads it at each call, so a caller who
//   rebinds the weights or the arrays is obeyed; its counters move only after a query succeeded.
//
// This header: min-max normalisation of each signal, the weighted sum, and the consensus bonus
// for documents that several signals found.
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
