/*
 * Buckets document points into the cells of a uniform grid, keyed by the truncated quotients of
 * their first hash_dims_ coordinates, and answers nearest-neighbour queries by ranking the
 * documents in the cells around the query. The constructor fixes the cell size, either given or
 * derived from percentile spreads, and then add_rows files every row. keys_, cells_ and slot_of_
 * stay in step, so a key's slot indexes both vectors. query gathers candidates through
 * collect_ring and find, then orders them by exact squared distance over all columns. GridSearch
 * keeps the shared points alive beside the grid built over them.
 */
#include "spatial/hash_grid.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <string>

namespace vexo::spatial {

// Each of the four key components is mixed into the running hash, with unused trailing axes mixed
// in as zeros; casting to uint32 first keeps negative coordinates from sign-extending.
std::size_t CellKeyHash::operator()(const CellKey& key) const noexcept {
    std::uint64_t h = 0x9e3779b97f4a7c15ULL;
    for (int32_t c : key) {
        h ^= static_cast<std::uint32_t>(c) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    }
    return static_cast<std::size_t>(h);
}

int32_t cell_coordinate(double quotient) {
    constexpr double lo = static_cast<double>(std::numeric_limits<int32_t>::min());
    constexpr double hi = static_cast<double>(std::numeric_limits<int32_t>::max());
    if (std::isnan(quotient)) return std::numeric_limits<int32_t>::min();
    if (quotient <= lo) return std::numeric_limits<int32_t>::min();
    if (quotient >= hi) return std::numeric_limits<int32_t>::max();
    // Because truncation goes toward zero, quotients 0.7 and -0.7 both give cell 0, so cell 0
    // spans twice the width of any other cell on each axis.
    return static_cast<int32_t>(quotient);  // truncates toward zero
}

namespace {

// NumPy's percentile with linear interpolation over an already sorted column.
double sorted_percentile(const std::vector<double>& sorted, double q) {
    // The column must be non-empty; default_cell_size only calls this with rows > 0. Example: 5
    // values and q = 95 give a virtual index of about 3.8, so lo = 3, hi = 4 and t is about 0.8.
    double virtual_index = q / 100.0 * static_cast<double>(sorted.size() - 1);
    std::size_t lo = static_cast<std::size_t>(std::floor(virtual_index));
    std::size_t hi = std::min(lo + 1, sorted.size() - 1);
    double t = virtual_index - static_cast<double>(lo);
    double a = sorted[lo], b = sorted[hi], diff = b - a;
    // For t >= 0.5 the value steps back from b, so t = 0 yields exactly a and t = 1 would yield
    // exactly b.
    return t < 0.5 ? a + diff * t : b - diff * (1.0 - t);
}

// NaN sorts last, as NumPy sorts it.
template <class T>
bool nan_last_less(T a, T b) {
    // A NaN is never less than anything, and every number is less than a NaN, so NaNs gather at
    // the end while the ordering stays strict and weak, as std::sort requires.
    if (std::isnan(a)) return false;
    if (std::isnan(b)) return true;
    return a < b;
}

}  // namespace

template <class T>
double default_cell_size(const PointsView<T>& points, std::size_t hash_dims) {
    // With no rows or no hashed axis there is no spread to measure.
    if (points.rows == 0 || hash_dims == 0) return kMinCellSize;
    double spread_sum = 0.0;
    std::vector<double> column(points.rows);
    for (std::size_t c = 0; c < hash_dims; ++c) {
        for (std::size_t r = 0; r < points.rows; ++r) column[r] = points.row(r)[c];
        std::sort(column.begin(), column.end(), nan_last_less<double>);
        // After the NaN-last sort, any NaN in the column sits at back(), so this one check catches
        // it.
        if (std::isnan(column.back())) return kMinCellSize;
        spread_sum += sorted_percentile(column, 95.0) - sorted_percentile(column, 5.0);
    }
    // Example: two hashed columns with spreads 4 and 6 give (4 + 6) / 2 / 10 = 0.5. A result of 0
    // from constant columns is raised later by the constructor.
    return spread_sum / static_cast<double>(hash_dims) / 10.0;
}

template <class T>
HashGrid::HashGrid(const PointsView<T>& points, std::optional<double> cell_size)
    : hash_dims_(std::min(points.cols, kMaxHashDims)) {
    double size = cell_size ? *cell_size : default_cell_size(points, hash_dims_);
    // A NaN, negative or zero size becomes kMinCellSize, so cell_key never divides by zero.
    cell_size_ = (std::isnan(size) || size < kMinCellSize) ? kMinCellSize : size;
    add_rows(points);
}

template <class T>
CellKey HashGrid::cell_key(const T* pos) const {
    CellKey key{};
    // Rows and queries both pass through here with the same T, so a query point at a row's exact
    // position lands in that row's cell.
    const T size = static_cast<T>(cell_size_);
    for (std::size_t d = 0; d < hash_dims_; ++d) key[d] = cell_coordinate(static_cast<double>(pos[d] / size));
    return key;
}

template <class T>
void HashGrid::add_rows(const PointsView<T>& points) {
    for (std::size_t i = 0; i < points.rows; ++i) {
        CellKey key = cell_key(points.row(i));
        // The slot keys_.size() is stored only for an unseen key, and it equals the index the
        // following push_backs give the new cell, which keeps all three containers aligned.
        auto [it, inserted] = slot_of_.try_emplace(key, keys_.size());
        if (inserted) {
            keys_.push_back(key);
            cells_.emplace_back();
        }
        // Rows arrive in ascending order, so each cell's list is sorted by document index.
        cells_[it->second].push_back(static_cast<int32_t>(i));
        ++entries_;
    }
}

const std::vector<int32_t>* HashGrid::find(const CellKey& key) const {
    auto it = slot_of_.find(key);
    // An empty cell yields nullptr rather than an empty list; the pointer stays valid only until
    // cells_ grows.
    return it == slot_of_.end() ? nullptr : &cells_[it->second];
}

template <class T>
void HashGrid::collect_ring(const CellKey& centre, int reach, std::vector<int32_t>& out) const {
    // Offsets in {-reach..reach}^d in lexicographic order, as an odometer over the axes.
    std::array<int, kMaxHashDims> offset{};
    // The odometer starts at the all -reach corner. For example, reach 1 over 2 axes visits
    // (-1,-1), (-1,0), (-1,1), (0,-1) and so on up to (1,1), nine cells in all.
    for (std::size_t d = 0; d < hash_dims_; ++d) offset[d] = -reach;
    for (;;) {
        CellKey key{};
        bool in_range = true;
        for (std::size_t d = 0; d < hash_dims_; ++d) {
            // The sum is taken in int64 so that an offset past INT32_MAX or INT32_MIN is detected
            // instead of wrapping.
            std::int64_t c = static_cast<std::int64_t>(centre[d]) + offset[d];
            if (c < std::numeric_limits<int32_t>::min() || c > std::numeric_limits<int32_t>::max()) {
                in_range = false;  // no cell can exist out there
                break;
            }
            key[d] = static_cast<int32_t>(c);
        }
        if (in_range) {
            if (const auto* docs = find(key)) out.insert(out.end(), docs->begin(), docs->end());
        }
        std::size_t d = hash_dims_;
        while (d > 0 && offset[d - 1] == reach) offset[--d] = -reach;
        if (d == 0) return;
        ++offset[d - 1];
    }
}

template <class T>
std::vector<int32_t> HashGrid::query(const PointsView<T>& points, const T* pos, std::size_t k) const {
    CellKey centre = cell_key(pos);
    std::vector<int32_t> cand;
    collect_ring<T>(centre, 1, cand);
    // The wider ring, 5^d cells (625 for four axes), is tried only when all 3^d inner cells are
    // empty.
    if (cand.empty()) collect_ring<T>(centre, 2, cand);
    if (cand.empty()) return {};
    // Ascending order makes cand.back() the largest index, which is checked next, and makes
    // candidate position equal to document order for tie-breaking.
    std::sort(cand.begin(), cand.end());
    cand.erase(std::unique(cand.begin(), cand.end()), cand.end());

    if (static_cast<std::size_t>(cand.back()) >= points.rows) {
        throw std::out_of_range("grid holds document " + std::to_string(cand.back()) + " beyond its " +
                                std::to_string(points.rows) + " points");
    }
    std::vector<T> dist(cand.size());
    for (std::size_t j = 0; j < cand.size(); ++j) {
        const T* row = points.row(static_cast<std::size_t>(cand[j]));
        // The distance runs over every column, not just the hashed axes, and accumulates in T.
        T sum = 0;
        for (std::size_t c = 0; c < points.cols; ++c) {
            T diff = row[c] - pos[c];
            sum += diff * diff;
        }
        dist[j] = sum;
    }
    std::vector<std::size_t> order(cand.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    // NaN distances rank last and equal distances fall back to position, so the final order does
    // not depend on how nth_element shuffles.
    auto closer = [&](std::size_t a, std::size_t b) {
        if (nan_last_less(dist[a], dist[b])) return true;
        if (nan_last_less(dist[b], dist[a])) return false;
        return a < b;
    };
    k = std::min(k, cand.size());
    // Example: 300 candidates with k = 200 are partitioned so that the 200 closest come first, and
    // only those are sorted; k = 0 returns empty.
    if (k < cand.size()) std::nth_element(order.begin(), order.begin() + k, order.end(), closer);
    order.resize(k);
    std::sort(order.begin(), order.end(), closer);
    std::vector<int32_t> out(k);
    for (std::size_t j = 0; j < k; ++j) out[j] = cand[order[j]];
    return out;
}

template <class T>
GridSearch<T>::GridSearch(std::shared_ptr<const HashGrid> grid, std::shared_ptr<const std::vector<T>> data,
                          std::size_t rows, std::size_t cols)
    : grid_(std::move(grid)), data_(std::move(data)), points_{data_->data(), rows, cols} {}

template <class T>
std::vector<int32_t> GridSearch<T>::nearest(std::span<const float> point, std::size_t k) const {
    // The query is widened to T. It needs at least points.cols values, since query reads that
    // many.
    std::vector<T> pos(point.begin(), point.end());
    return grid_->query(points_, pos.data(), k);
}

#define VEXO_HASH_GRID_FOR(T)                                                                   \
    template double default_cell_size<T>(const PointsView<T>&, std::size_t);                   \
    template HashGrid::HashGrid(const PointsView<T>&, std::optional<double>);                  \
    template CellKey HashGrid::cell_key<T>(const T*) const;                                    \
    template void HashGrid::add_rows<T>(const PointsView<T>&);                                 \
    template std::vector<int32_t> HashGrid::query<T>(const PointsView<T>&, const T*, std::size_t) const; \
    template class GridSearch<T>;
// Instantiates every template member for float and for double points.
VEXO_HASH_GRID_FOR(float)
VEXO_HASH_GRID_FOR(double)
#undef VEXO_HASH_GRID_FOR

}  // namespace vexo::spatial
