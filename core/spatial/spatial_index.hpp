// Spatial candidates: every document's wave power fingerprint projected to a few dimensions by a
// fixed random matrix, searched by KD-tree (or hash grid) around a blend of the query's projected
// power and the IDF-weighted centroid of its stems. The process-wide index is an immutable
// snapshot; a build publishes a new one atomically, so queries on other threads see one build
// whole.
//
// The pipeline's road: after its own build and the wave build, call build() with the wave power
// spectra and its postings; per query, call candidates() with the query's power fingerprint and
// its stems as term ids, and merge the result into its BM25 candidates.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "spatial/corpus.hpp"
#include "spatial/hash_grid.hpp"
#include "spatial/kd_tree.hpp"
#include "spatial/points.hpp"

namespace vexo::spatial {

inline constexpr std::size_t kSpatialDims = 8;
inline constexpr std::int64_t kSpatialK = 200;
inline constexpr std::size_t kMinDocs = 50;
inline constexpr std::size_t kCentroidSample = 500;
inline constexpr double kCentroidMix = 0.5;
inline constexpr double kIdfFloor = 0.5;
inline constexpr std::uint32_t kProjectionSeed = 42;

enum class Backend { kdtree, hashgrid };

struct Config {
    std::size_t dims = kSpatialDims;
    std::int64_t default_k = kSpatialK;
    std::size_t min_docs = kMinDocs;
    std::size_t centroid_sample = kCentroidSample;
    double centroid_mix = kCentroidMix;
    double idf_floor = kIdfFloor;
    Backend backend = kdtree_available() ? Backend::kdtree : Backend::hashgrid;
};

// Stem centroids of one build: the mean point of (at most centroid_sample of) each informative
// stem's documents.
struct TermCentroids {
    std::size_t dims = 0;
    std::shared_ptr<const Vocabulary> vocabulary;
    std::vector<int32_t> terms;        // centroid row -> term id, in postings order
    std::vector<float> values;         // rows x dims
    std::vector<int32_t> row_of_term;  // term id -> centroid row, -1 without one
    std::size_t size() const { return terms.size(); }
    const float* row(std::size_t r) const { return values.data() + r * dims; }
    int32_t row_of(int32_t term) const;
};

// One complete build.
struct Index {
    std::size_t rows = 0, bins = 0, dims = 0;
    std::shared_ptr<const std::vector<float>> positions;   // rows x dims
    std::shared_ptr<const std::vector<float>> projection;  // bins x dims
    std::shared_ptr<const KdTree> tree;                    // exactly one of tree and grid is set
    std::shared_ptr<const GridSearch<float>> grid;
    std::shared_ptr<const TermCentroids> centroids;
    const NeighbourSearch& search() const;
};

struct State {
    std::shared_ptr<const Index> index;  // the last complete build, kept by too-small builds
    bool indexed = false;
    std::size_t n_docs = 0;              // rows handed to the last build, too small or not
    std::uint64_t generation = 0;        // grows with every build
};

std::shared_ptr<const State> current();

// Builds from power spectra (rows x bins, row = document index) and the pipeline's terms, and
// publishes the result. Fewer than min_docs rows: only the flag and n_docs change. A posting
// that names a missing row throws std::out_of_range and leaves the published state as it was.
std::shared_ptr<const State> build(const PointsView<float>& power, const CorpusTerms& terms,
                                   const Config& config = {});

// The seeded bins x dims projection, scaled by 1/sqrt(dims), in float32.
std::vector<float> projection_matrix(std::size_t bins, std::size_t dims);

// points (rows x bins) times projection (bins x dims), float32 results of double sums.
template <class T>
std::vector<float> project(const PointsView<T>& points, std::span<const float> projection, std::size_t dims);

struct WeightedRow {
    int32_t row = -1;  // centroid row
    double weight = 0.0;
};
// IDF-weighted mean of the given centroid rows (repeats count once, weights below idf_floor are
// skipped); none when nothing remains.
std::optional<std::vector<float>> weighted_centroid(const TermCentroids& centroids,
                                                    std::span<const WeightedRow> rows, double idf_floor);
// The same from query term ids with their IDF.
std::optional<std::vector<float>> token_centroid(const TermCentroids& centroids,
                                                 std::span<const QueryTerm> terms, double idf_floor);

// (1 - mix) * direct + mix * centroid, or direct without a centroid.
std::vector<float> query_point(std::span<const float> direct, const std::optional<std::vector<float>>& centroid,
                               double mix);

// min(k, n_docs) clamped at 0 (k empty: the default).
std::size_t neighbour_count(std::optional<std::int64_t> k, std::size_t n_docs, const Config& config);

// The pipeline's candidate search; empty before a ready build.
std::vector<int32_t> candidates(const State& state, std::span<const float> query_power,
                                std::span<const QueryTerm> terms, std::optional<std::int64_t> k = std::nullopt,
                                const Config& config = {});

struct Stats {
    bool indexed = false;
    std::size_t n_docs = 0, dims = 0, n_term_centroids = 0;
    bool has_kdtree = false;
    std::string backend;
    std::size_t bytes_per_doc = 0, total_bytes = 0;
    std::optional<std::size_t> hashgrid_cells;
    std::optional<double> hashgrid_cell_size;
};

struct StatsInput {
    bool indexed = false;
    std::size_t n_docs = 0, dims = 0, n_term_centroids = 0;
    bool has_kdtree = false;
    bool has_hashgrid = false;
    std::size_t hashgrid_cells = 0;
    double hashgrid_cell_size = 0.0;
};
Stats make_stats(const StatsInput& in);
Stats stats(const State& state, const Config& config = {});

}  // namespace vexo::spatial
