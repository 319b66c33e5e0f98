// KD-tree over float32 document points with exact k-nearest search by Euclidean distance,
// distances taken in double precision. Built only when nanoflann was found at build time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "spatial/points.hpp"

namespace vexo::spatial {

// Whether this build has a KD-tree (nanoflann was found).
bool kdtree_available();

inline constexpr std::size_t kDefaultLeafSize = 16;

class KdTree final : public NeighbourSearch {
public:
    // Holds `data` (rows x cols, row-major) for its lifetime. Throws std::runtime_error when the
    // KD-tree is not built in.
    KdTree(std::shared_ptr<const std::vector<float>> data, std::size_t rows, std::size_t cols,
           std::size_t leaf_size = kDefaultLeafSize);
    ~KdTree() override;

    // The min(k, rows) nearest indices, nearest first, with their squared distances.
    void search(std::span<const float> point, std::size_t k, std::vector<int32_t>& indices,
                std::vector<double>& sq_distances) const;
    std::vector<int32_t> nearest(std::span<const float> point, std::size_t k) const override;

    std::size_t rows() const { return rows_; }
    std::size_t cols() const { return cols_; }
    const std::shared_ptr<const std::vector<float>>& data() const { return data_; }

private:
    struct Impl;
    std::shared_ptr<const std::vector<float>> data_;
    std::size_t rows_ = 0;
    std::size_t cols_ = 0;
    std::unique_ptr<Impl> impl_;
};

}  // namespace vexo::spatial
