// Block routing: the pipeline's documents cut into blocks of consecutive indices, each block
// summarised by its strongest stems (summed TF x IDF) and its mean wave power fingerprint; a
// query goes to its best-scoring blocks, and BM25 then visits only their documents. Corpora of
// fewer than min_blocks blocks are not routed (an empty route means: visit every document).
//
// The pipeline's road: after its own build and the wave build, call build() with its postings
// and the wave power spectra; per query, call route() with the query's stems as term ids and its
// power fingerprint and its current document count, so that documents appended after the build
// (which belong to no block) are still visited.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "spatial/corpus.hpp"
#include "spatial/points.hpp"

namespace vexo::routing {

using spatial::CorpusTerms;
using spatial::QueryTerm;
using spatial::TermPostings;
using spatial::Vocabulary;

inline constexpr std::size_t kBlockSize = 256;
inline constexpr std::size_t kMinBlocks = 8;
inline constexpr std::size_t kTopBlocks = 16;
inline constexpr std::size_t kBlockTermLimit = 200;
inline constexpr double kPowerWeight = 0.5;
inline constexpr double kNormFloor = 1e-12;
inline constexpr std::size_t kBytesPerStoredTerm = 80;

struct Config {
    std::size_t block_size = kBlockSize;
    std::size_t min_blocks = kMinBlocks;
    std::size_t term_limit = kBlockTermLimit;
};

using BlockRange = std::pair<std::int64_t, std::int64_t>;  // start <= i < end
using BlockTerms = std::vector<std::pair<int32_t, double>>; // term id -> summed TF x IDF, in map order

// One built router.
struct Router {
    std::size_t n_docs = 0;
    std::size_t n_blocks = 0;
    std::vector<BlockRange> ranges;
    std::shared_ptr<const Vocabulary> vocabulary;
    std::vector<BlockTerms> block_terms;
    std::vector<std::vector<int32_t>> blocks_of_term;   // term id -> blocks holding it, ascending
    std::shared_ptr<const std::vector<float>> block_powers;  // n_blocks x power_bins, or null
    std::size_t power_bins = 0;
};

struct State {
    std::shared_ptr<const Router> router;  // set while indexed
    bool indexed = false;
    std::size_t n_docs = 0, n_blocks = 0, power_bins = 0;
    std::uint64_t generation = 0;
};

std::shared_ptr<const State> current();

// Builds and publishes. `power` may be empty (no rows): the router then has no block powers, as
// when its row count differs from n_docs.
std::shared_ptr<const State> build(const CorpusTerms& terms, std::size_t n_docs,
                                   const spatial::PointsView<float>& power, const Config& config = {});

// ceil(n_docs / block_size).
std::size_t block_count(std::size_t n_docs, std::size_t block_size);

// Block ranges of n_blocks blocks over n_docs documents.
std::vector<BlockRange> block_ranges(std::size_t n_docs, std::size_t n_blocks, std::size_t block_size);

// Each block's strongest stems: TF x IDF summed per block, terms without positive IDF skipped,
// postings at or beyond n_blocks * block_size skipped, capped at term_limit by a stable sort.
std::vector<BlockTerms> term_fingerprints(const CorpusTerms& terms, std::size_t n_blocks, const Config& config);

// Column means of each block's power rows, as float32.
std::vector<float> block_power_means(const spatial::PointsView<float>& power, std::span<const BlockRange> ranges);

// Block scores: the IDF of every distinct query term found in a block, plus 0.5 x the cosine of
// the block's mean power with the query's power (when both exist).
std::vector<double> block_scores(const Router& router, std::span<const QueryTerm> terms,
                                 std::optional<std::span<const float>> power_query);
void add_power_scores(const spatial::PointsView<float>& block_powers, std::span<const float> power_query,
                      std::span<double> scores);

// Documents of the top_blocks best blocks (every document when that covers all blocks; no
// particular block order); empty before a ready build.
std::vector<int32_t> select_documents(std::span<const double> scores, std::span<const BlockRange> ranges,
                                      std::size_t n_docs, std::size_t top_blocks);
// `live_docs`: the pipeline's current document count. Documents appended since the build (from
// the router's n_docs up to live_docs) belong to no block, so a non-empty route carries them too.
std::vector<int32_t> route(const State& state, std::span<const QueryTerm> terms,
                           std::optional<std::span<const float>> power_query, std::size_t top_blocks = kTopBlocks,
                           std::size_t live_docs = 0);

struct Stats {
    bool indexed = false;
    std::size_t n_docs = 0, n_blocks = 0, block_size = 0;
    std::vector<BlockRange> block_ranges;
    std::size_t top_blocks = 0, total_terms_stored = 0;
    double avg_terms_per_block = 0.0;
    bool has_power_spectra = false;
    std::size_t power_bins = 0, estimated_bytes = 0;
};
struct StatsInput {
    bool indexed = false;
    std::size_t n_docs = 0, n_blocks = 0, block_size = kBlockSize, top_blocks = kTopBlocks;
    std::vector<BlockRange> block_ranges;
    std::size_t total_terms_stored = 0;
    bool has_power_spectra = false;
    std::size_t power_bins = 0, block_power_bytes = 0;
};
Stats make_stats(const StatsInput& in);
Stats stats(const State& state, const Config& config = {}, std::size_t top_blocks = kTopBlocks);

}  // namespace vexo::routing
