// Hash grid: a uniform grid over the first (at most four) coordinates of the document points,
// the neighbour search used when the KD-tree is not built in. A query ranks the documents of its
// own cell and the neighbouring cells (two cells out when those are empty) by exact squared
// distance over all coordinates.
//
// The grid keeps no points of its own: callers hand it the same points at every call, in the
// precision they hold them (float or double).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "spatial/points.hpp"

namespace vexo::spatial {

inline constexpr std::size_t kMaxHashDims = 4;
inline constexpr double kMinCellSize = 1e-6;
inline constexpr std::size_t kGridDefaultK = 200;

using CellKey = std::array<int32_t, kMaxHashDims>;  // unused trailing axes stay 0

struct CellKeyHash {
    std::size_t operator()(const CellKey& key) const noexcept;
};

// Cell coordinate of one value: the quotient truncated toward zero. A quotient beyond the int32
// range saturates at its end, and NaN takes INT32_MIN (the value the truncating instruction
// gives), so every point has a defined cell.
int32_t cell_coordinate(double quotient);

// Side length of a cell: a tenth of the mean 5th-95th percentile spread of the hashed columns,
// never below kMinCellSize.
template <class T>
double default_cell_size(const PointsView<T>& points, std::size_t hash_dims);

class HashGrid {
public:
    // `cell_size` empty: computed from the points. Builds over every row at once.
    template <class T>
    HashGrid(const PointsView<T>& points, std::optional<double> cell_size);

    std::size_t hash_dims() const { return hash_dims_; }
    double cell_size() const { return cell_size_; }
    std::size_t size() const { return entries_; }          // entries over all cells
    std::size_t n_cells() const { return keys_.size(); }   // occupied cells

    template <class T>
    CellKey cell_key(const T* pos) const;

    // Appends row i of `points` to its cell, for every row in ascending order.
    template <class T>
    void add_rows(const PointsView<T>& points);

    // At most k indices near `pos`: all candidates nearest first when they number k or fewer,
    // else the k nearest (also nearest first). Distances are computed in T.
    template <class T>
    std::vector<int32_t> query(const PointsView<T>& points, const T* pos, std::size_t k) const;

    // Occupied cells in the order they were first written, with their document indices.
    const std::vector<CellKey>& keys() const { return keys_; }
    const std::vector<int32_t>& cell(std::size_t slot) const { return cells_[slot]; }

private:
    const std::vector<int32_t>* find(const CellKey& key) const;
    template <class T>
    void collect_ring(const CellKey& centre, int reach, std::vector<int32_t>& out) const;

    std::size_t hash_dims_ = 0;
    double cell_size_ = kMinCellSize;
    std::size_t entries_ = 0;
    std::vector<CellKey> keys_;
    std::vector<std::vector<int32_t>> cells_;
    std::unordered_map<CellKey, std::size_t, CellKeyHash> slot_of_;
};

// A grid together with the points it was built over, as one build's neighbour search.
template <class T>
class GridSearch final : public NeighbourSearch {
public:
    GridSearch(std::shared_ptr<const HashGrid> grid, std::shared_ptr<const std::vector<T>> data,
               std::size_t rows, std::size_t cols);
    std::vector<int32_t> nearest(std::span<const float> point, std::size_t k) const override;
    std::vector<int32_t> query(const T* pos, std::size_t k) const { return grid_->query(points_, pos, k); }
    const HashGrid& grid() const { return *grid_; }
    const PointsView<T>& points() const { return points_; }
    const std::shared_ptr<const std::vector<T>>& data() const { return data_; }
    const std::shared_ptr<const HashGrid>& grid_ptr() const { return grid_; }

private:
    std::shared_ptr<const HashGrid> grid_;
    std::shared_ptr<const std::vector<T>> data_;
    PointsView<T> points_;
};

}  // namespace vexo::spatial
