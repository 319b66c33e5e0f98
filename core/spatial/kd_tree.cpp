#include "spatial/kd_tree.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <utility>

#ifdef VEXO_HAVE_NANOFLANN
#include <nanoflann.hpp>
#endif

namespace vexo::spatial {

#ifdef VEXO_HAVE_NANOFLANN

bool kdtree_available() { return true; }

namespace {
// nanoflann's view of the points: coordinates read as double, so distances match a tree built
// over the float32 points widened to float64.
struct PointCloud {
    const float* data;
    std::size_t rows;
    std::size_t cols;
    std::size_t kdtree_get_point_count() const { return rows; }
    double kdtree_get_pt(std::size_t idx, std::size_t dim) const { return data[idx * cols + dim]; }
    template <class Box>
    bool kdtree_get_bbox(Box&) const { return false; }
};

// The k nearest so far in a max-heap: nanoflann's own result set keeps them sorted by insertion,
// which costs O(k) per accepted point and dominates at k = 200.
class NearestHeap {
public:
    explicit NearestHeap(std::size_t capacity) : capacity_(capacity) { heap_.reserve(capacity); }
    bool full() const { return heap_.size() == capacity_; }
    std::size_t size() const { return heap_.size(); }
    double worstDist() const { return full() ? heap_.front().first : std::numeric_limits<double>::max(); }
    bool addPoint(double dist, uint32_t index) {
        if (!full()) {
            heap_.emplace_back(dist, index);
            std::push_heap(heap_.begin(), heap_.end());
        } else if (std::make_pair(dist, index) < heap_.front()) {
            std::pop_heap(heap_.begin(), heap_.end());
            heap_.back() = {dist, index};
            std::push_heap(heap_.begin(), heap_.end());
        }
        return true;
    }
    // Nearest first; equal distances by ascending index.
    std::vector<std::pair<double, uint32_t>> sorted() {
        std::sort_heap(heap_.begin(), heap_.end());
        return std::move(heap_);
    }

private:
    std::size_t capacity_;
    std::vector<std::pair<double, uint32_t>> heap_;
};

class TreeBase {
public:
    virtual ~TreeBase() = default;
    virtual void find(const double* query, NearestHeap& result) const = 0;
    virtual uint32_t row_of(uint32_t position) const = 0;
};

// DIM > 0 fixes the dimension at compile time (the spatial index's 8), -1 takes it at run time.
//
// After the build the tree reads a copy of the points laid out in its own leaf order, so a leaf's
// points lie side by side in memory; it then reports leaf-order positions, mapped back to row
// indices through `rows_of_`.
template <int DIM>
class Tree final : public TreeBase {
public:
    Tree(const float* data, std::size_t rows, std::size_t cols, std::size_t leaf_size)
        : cloud_{data, rows, cols},
          tree_(static_cast<int>(cols), cloud_, nanoflann::KDTreeSingleIndexAdaptorParams(leaf_size)) {
        rows_of_.assign(tree_.vAcc.begin(), tree_.vAcc.end());
        ordered_.resize(rows * cols);
        for (std::size_t i = 0; i < rows; ++i) {
            std::copy_n(data + static_cast<std::size_t>(rows_of_[i]) * cols, cols, ordered_.data() + i * cols);
            tree_.vAcc[i] = static_cast<uint32_t>(i);
        }
        cloud_.data = ordered_.data();
    }
    void find(const double* query, NearestHeap& result) const override {
        tree_.findNeighbors(result, query, nanoflann::SearchParams());
    }
    uint32_t row_of(uint32_t position) const override { return rows_of_[position]; }

private:
    using Index = nanoflann::KDTreeSingleIndexAdaptor<nanoflann::L2_Simple_Adaptor<double, PointCloud, double>,
                                                      PointCloud, DIM, uint32_t>;
    PointCloud cloud_;
    Index tree_;
    std::vector<uint32_t> rows_of_;
    std::vector<float> ordered_;
};
}  // namespace

struct KdTree::Impl {
    std::unique_ptr<TreeBase> tree;
    Impl(const float* data, std::size_t rows, std::size_t cols, std::size_t leaf_size) {
        if (cols == 8) {
            tree = std::make_unique<Tree<8>>(data, rows, cols, leaf_size);
        } else {
            tree = std::make_unique<Tree<-1>>(data, rows, cols, leaf_size);
        }
    }
};

KdTree::KdTree(std::shared_ptr<const std::vector<float>> data, std::size_t rows, std::size_t cols,
               std::size_t leaf_size)
    : data_(std::move(data)), rows_(rows), cols_(cols) {
    if (data_->size() < rows * cols) throw std::invalid_argument("KD-tree points are shorter than rows x cols");
    if (rows > 0) impl_ = std::make_unique<Impl>(data_->data(), rows, cols, std::max<std::size_t>(leaf_size, 1));
}

void KdTree::search(std::span<const float> point, std::size_t k, std::vector<int32_t>& indices,
                    std::vector<double>& sq_distances) const {
    if (point.size() != cols_) throw std::invalid_argument("query point has the wrong number of coordinates");
    k = std::min(k, rows_);
    indices.clear();
    sq_distances.clear();
    if (k == 0 || !impl_) return;
    std::vector<double> query(point.begin(), point.end());
    NearestHeap result(k);
    impl_->tree->find(query.data(), result);
    std::vector<std::pair<double, uint32_t>> found = result.sorted();
    for (auto& entry : found) entry.second = impl_->tree->row_of(entry.second);
    // Equal distances by ascending row index, whatever the leaf order.
    std::sort(found.begin(), found.end());
    for (const auto& [dist, index] : found) {
        sq_distances.push_back(dist);
        indices.push_back(static_cast<int32_t>(index));
    }
}

#else

bool kdtree_available() { return false; }

struct KdTree::Impl {};

KdTree::KdTree(std::shared_ptr<const std::vector<float>> data, std::size_t rows, std::size_t cols, std::size_t)
    : data_(std::move(data)), rows_(rows), cols_(cols) {
    throw std::runtime_error("this build has no KD-tree (nanoflann was not found)");
}

void KdTree::search(std::span<const float>, std::size_t, std::vector<int32_t>&, std::vector<double>&) const {}

#endif

KdTree::~KdTree() = default;

std::vector<int32_t> KdTree::nearest(std::span<const float> point, std::size_t k) const {
    std::vector<int32_t> indices;
    std::vector<double> sq_distances;
    search(point, k, indices, sq_distances);
    return indices;
}

}  // namespace vexo::spatial
