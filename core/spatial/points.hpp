// Row-major matrices of points as the spatial stages read them, and the neighbour searches they
// choose between.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace vexo::spatial {

// A read-only rows x cols matrix, row i belonging to document index i.
template <class T>
struct PointsView {
    const T* data = nullptr;
    std::size_t rows = 0;
    std::size_t cols = 0;
    const T* row(std::size_t i) const { return data + i * cols; }
};

// A nearest-neighbour search over one build's document points.
class NeighbourSearch {
public:
    virtual ~NeighbourSearch() = default;
    // At most k document indices near `point` (one value per column of the points).
    virtual std::vector<int32_t> nearest(std::span<const float> point, std::size_t k) const = 0;
};

}  // namespace vexo::spatial
