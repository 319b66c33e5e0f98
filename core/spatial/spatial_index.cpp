/*
 * Builds and serves the process-wide spatial candidate index. build projects each document's power
 * row through a seeded random matrix, indexes the projected points with a KD-tree or a hash grid,
 * averages stem centroids from the postings, and publishes everything as a new immutable State.
 * Readers take current() and keep that pointer, so a later publish never alters a snapshot in use.
 * candidates projects the query the same way, blends it with its stems' IDF-weighted centroid,
 * clamps k, and asks the index's search for neighbours. stats reduces a State to reportable
 * figures through make_stats.
 */
#include "spatial/spatial_index.hpp"

#include <atomic>
#include <cmath>
#include <stdexcept>
#include <string>
#include <unordered_set>

#include "common/legacy_random.hpp"

namespace vexo::spatial {

namespace {

// The State starts out empty but never null, so current() always has something to return; an
// atomic shared_ptr means a reader loads either the old snapshot or the new one whole.
std::atomic<std::shared_ptr<const State>> g_state{std::make_shared<const State>()};
std::atomic<std::uint64_t> g_generation{0};

// The State is filled completely before store, so no reader sees it half-built. Generations start
// at 1 with the first publish, and the initial State keeps 0.
std::shared_ptr<const State> publish(std::shared_ptr<const Index> index, bool indexed, std::size_t n_docs) {
    auto state = std::make_shared<State>();
    state->index = std::move(index);
    state->indexed = indexed;
    state->n_docs = n_docs;
    state->generation = ++g_generation;
    std::shared_ptr<const State> published = std::move(state);
    g_state.store(published);
    return published;
}

// Terms with no documents, or with IDF below idf_floor, get no row and keep -1. A term past the
// end of the idf list counts as IDF 0. Only the first centroid_sample postings are averaged: a
// stem in 2000 documents, under the default 500, averages its first 500.
std::shared_ptr<const TermCentroids> build_centroids(const std::vector<float>& positions, std::size_t rows,
                                                     std::size_t dims, const CorpusTerms& terms,
                                                     const Config& config) {
    auto out = std::make_shared<TermCentroids>();
    out->dims = dims;
    out->vocabulary = terms.vocabulary;
    out->row_of_term.assign(terms.postings.size(), -1);
    std::vector<double> sum(dims);
    for (std::size_t t = 0; t < terms.postings.size(); ++t) {
        std::span<const uint32_t> docs = terms.postings[t].docs;
        if (docs.empty()) continue;
        double idf = t < terms.idf.size() ? terms.idf[t] : 0.0;
        if (idf < config.idf_floor) continue;
        std::size_t n = std::min(docs.size(), config.centroid_sample);
        std::fill(sum.begin(), sum.end(), 0.0);
        for (std::size_t j = 0; j < n; ++j) {
            // The throw happens before build publishes, so the previous State stays current.
            if (docs[j] >= rows) {
                throw std::out_of_range("posting names document row " + std::to_string(docs[j]) + " of only " +
                                        std::to_string(rows) + " rows");
            }
            const float* p = positions.data() + static_cast<std::size_t>(docs[j]) * dims;
            for (std::size_t d = 0; d < dims; ++d) sum[d] += p[d];
        }
        // The new row is the count of centroids so far, which keeps terms, values and row_of_term
        // aligned in postings order.
        out->row_of_term[t] = static_cast<int32_t>(out->terms.size());
        out->terms.push_back(static_cast<int32_t>(t));
        // Sums stay in double and are divided by n before being narrowed to float.
        for (std::size_t d = 0; d < dims; ++d) out->values.push_back(static_cast<float>(sum[d] / n));
    }
    return out;
}

}  // namespace

int32_t TermCentroids::row_of(int32_t term) const {
    // Negative ids and ids past the postings both map to -1, which weighted_centroid then skips.
    if (term < 0 || static_cast<std::size_t>(term) >= row_of_term.size()) return -1;
    return row_of_term[static_cast<std::size_t>(term)];
}

const NeighbourSearch& Index::search() const {
    // The grid is used only when no tree was built.
    if (tree) return *tree;
    return *grid;
}

std::shared_ptr<const State> current() { return g_state.load(); }

std::vector<float> projection_matrix(std::size_t bins, std::size_t dims) {
    random::LegacyRandomState rng(kProjectionSeed);
    std::vector<double> normal = rng.randn(bins, dims);
    // The draws are rounded to float32 first, then scaled in double and rounded again: the same
    // float32 matrix as scaling a float32 array in place by a float64 factor.
    const double scale = 1.0 / std::sqrt(static_cast<double>(dims));
    std::vector<float> out(normal.size());
    for (std::size_t i = 0; i < normal.size(); ++i) {
        // Example: with dims = 8 the scale is 1/sqrt(8), about 0.3536, applied to each draw after
        // it is rounded to float32.
        out[i] = static_cast<float>(static_cast<double>(static_cast<float>(normal[i])) * scale);
    }
    return out;
}

template <class T>
std::vector<float> project(const PointsView<T>& points, std::span<const float> projection, std::size_t dims) {
    // Example: 64 bins at dims 8 need 512 projection values. On a mismatch the message reports the
    // bin count the projection implies; dims 0 avoids the division.
    if (projection.size() != points.cols * dims) {
        throw std::invalid_argument("fingerprints have " + std::to_string(points.cols) +
                                    " values, the projection expects " +
                                    std::to_string(dims ? projection.size() / dims : 0));
    }
    std::vector<float> out(points.rows * dims);
    std::vector<double> acc(dims);
    // Each output row is the sum, over bins, of the bin's value times that bin's projection row,
    // accumulated in double and narrowed once per dimension.
    for (std::size_t r = 0; r < points.rows; ++r) {
        std::fill(acc.begin(), acc.end(), 0.0);
        const T* row = points.row(r);
        for (std::size_t b = 0; b < points.cols; ++b) {
            const double v = row[b];
            const float* proj = projection.data() + b * dims;
            for (std::size_t d = 0; d < dims; ++d) acc[d] += v * proj[d];
        }
        for (std::size_t d = 0; d < dims; ++d) out[r * dims + d] = static_cast<float>(acc[d]);
    }
    return out;
}
template std::vector<float> project<float>(const PointsView<float>&, std::span<const float>, std::size_t);
template std::vector<float> project<double>(const PointsView<double>&, std::span<const float>, std::size_t);

std::shared_ptr<const State> build(const PointsView<float>& power, const CorpusTerms& terms, const Config& config) {
    const std::size_t rows = power.rows;
    std::shared_ptr<const State> previous = current();
    // Too few rows republish the previous index with indexed false. candidates then returns
    // nothing, but stats still count the last complete build's centroids, and the generation still
    // advances.
    if (rows < config.min_docs) return publish(previous->index, false, rows);

    auto index = std::make_shared<Index>();
    index->rows = rows;
    index->bins = power.cols;
    index->dims = config.dims;
    // Projection and positions are shared by the Index and its tree or grid, so they live as long
    // as any snapshot a reader still holds.
    auto projection = std::make_shared<const std::vector<float>>(projection_matrix(power.cols, config.dims));
    auto positions = std::make_shared<const std::vector<float>>(project(power, *projection, config.dims));
    index->projection = projection;
    index->positions = positions;
    if (config.backend == Backend::kdtree) {
        // KdTree throws when nanoflann is absent; the default Config picks kdtree only when
        // kdtree_available() reports it.
        index->tree = std::make_shared<const KdTree>(positions, rows, config.dims);
    } else {
        PointsView<float> view{positions->data(), rows, config.dims};
        // nullopt lets the grid derive its cell size from the projected points.
        auto grid = std::make_shared<const HashGrid>(view, std::nullopt);
        index->grid = std::make_shared<const GridSearch<float>>(grid, positions, rows, config.dims);
    }
    // Centroids are built last, so an out-of-range posting throws before anything is published.
    index->centroids = build_centroids(*positions, rows, config.dims, terms, config);
    return publish(std::move(index), true, rows);
}

std::optional<std::vector<float>> weighted_centroid(const TermCentroids& centroids,
                                                    std::span<const WeightedRow> rows, double idf_floor) {
    // A row is marked seen before the weight test, so if its first occurrence falls below
    // idf_floor, any later occurrence of that row is dropped too.
    std::unordered_set<int32_t> seen;
    std::vector<const float*> points;
    std::vector<float> weights;
    for (const WeightedRow& r : rows) {
        if (r.row < 0 || static_cast<std::size_t>(r.row) >= centroids.size()) continue;
        if (!seen.insert(r.row).second) continue;
        if (r.weight < idf_floor) continue;
        points.push_back(centroids.row(static_cast<std::size_t>(r.row)));
        weights.push_back(static_cast<float>(r.weight));
    }
    if (points.empty()) return std::nullopt;
    // Weights are normalised by their float sum: weights 1.5 and 0.5 give shares of 0.75 and 0.25.
    float total = 0.0f;
    for (float w : weights) total += w;
    std::vector<float> out(centroids.dims, 0.0f);
    for (std::size_t i = 0; i < points.size(); ++i) {
        const float w = weights[i] / total;
        for (std::size_t d = 0; d < centroids.dims; ++d) out[d] += w * points[i][d];
    }
    return out;
}

std::optional<std::vector<float>> token_centroid(const TermCentroids& centroids, std::span<const QueryTerm> terms,
                                                 double idf_floor) {
    std::vector<WeightedRow> rows;
    rows.reserve(terms.size());
    // Term ids become centroid rows here; unknown terms become -1, which weighted_centroid skips.
    for (const QueryTerm& t : terms) rows.push_back({centroids.row_of(t.term), t.idf});
    return weighted_centroid(centroids, rows, idf_floor);
}

std::vector<float> query_point(std::span<const float> direct, const std::optional<std::vector<float>>& centroid,
                               double mix) {
    std::vector<float> out(direct.begin(), direct.end());
    if (!centroid) return out;
    if (centroid->size() != out.size()) throw std::invalid_argument("centroid and projected query differ in width");
    // Example: mix 0.25 with direct 2 and centroid 6 gives 0.75 * 2 + 0.25 * 6 = 3.
    const float keep = static_cast<float>(1.0 - mix), blend = static_cast<float>(mix);
    for (std::size_t d = 0; d < out.size(); ++d) out[d] = keep * direct[d] + blend * (*centroid)[d];
    return out;
}

std::size_t neighbour_count(std::optional<std::int64_t> k, std::size_t n_docs, const Config& config) {
    // Example, with the default Config: an empty k means 200, 120 documents cut that to 120, and k
    // = -5 gives 0.
    std::int64_t want = k.value_or(config.default_k);
    if (want <= 0) return 0;
    return std::min(static_cast<std::size_t>(want), n_docs);
}

std::vector<int32_t> candidates(const State& state, std::span<const float> query_power,
                                std::span<const QueryTerm> terms, std::optional<std::int64_t> k,
                                const Config& config) {
    // Both checks are needed, because a too-small build leaves index set but indexed false.
    if (!state.indexed || !state.index) return {};
    const Index& index = *state.index;
    // The query power is read as one row, so its length must equal the build's bins or project
    // throws.
    PointsView<float> query{query_power.data(), 1, query_power.size()};
    std::vector<float> direct = project(query, *index.projection, index.dims);
    auto centroid = token_centroid(*index.centroids, terms, config.idf_floor);
    std::vector<float> point = query_point(direct, centroid, config.centroid_mix);
    // n_docs equals the indexed rows here, since indexed is true, so count never exceeds the
    // documents held.
    std::size_t count = neighbour_count(k, state.n_docs, config);
    if (count == 0) return {};
    // The grid may return fewer than count indices when the cells around the point hold fewer
    // documents.
    return index.search().nearest(point, count);
}

Stats make_stats(const StatsInput& in) {
    Stats s;
    s.indexed = in.indexed;
    if (!in.indexed) return s;
    s.n_docs = in.n_docs;
    s.dims = in.dims;
    s.n_term_centroids = in.n_term_centroids;
    s.has_kdtree = in.has_kdtree;
    // Any indexed state without a tree is reported as hashgrid.
    s.backend = in.has_kdtree ? "kdtree" : "hashgrid";
    // Sizes count 4 bytes per float32 coordinate: 10000 documents at 8 dims give 32 bytes per
    // document and 320000 in total.
    s.bytes_per_doc = in.dims * 4;
    s.total_bytes = in.n_docs * in.dims * 4;
    if (in.has_hashgrid) {
        s.hashgrid_cells = in.hashgrid_cells;
        s.hashgrid_cell_size = in.hashgrid_cell_size;
    }
    return s;
}

Stats stats(const State& state, const Config& config) {
    StatsInput in;
    // The counts below come from whatever index is held, even after a too-small build; make_stats
    // drops them when the state is not indexed.
    in.indexed = state.indexed && state.index;
    in.n_docs = state.n_docs;
    // dims comes from the caller's config, not from the index.
    in.dims = config.dims;
    if (state.index) {
        in.n_term_centroids = state.index->centroids->size();
        in.has_kdtree = state.index->tree != nullptr;
        in.has_hashgrid = state.index->grid != nullptr;
        if (in.has_hashgrid) {
            in.hashgrid_cells = state.index->grid->grid().n_cells();
            in.hashgrid_cell_size = state.index->grid->grid().cell_size();
        }
    }
    return make_stats(in);
}

}  // namespace vexo::spatial
