#include "spatial/kd_tree.hpp"

#include <stdexcept>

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
using Tree = nanoflann::KDTreeSingleIndexAdaptor<nanoflann::L2_Simple_Adaptor<double, PointCloud, double>,
                                                 PointCloud, -1, uint32_t>;
}  // namespace

struct KdTree::Impl {
    PointCloud cloud;
    Tree tree;
    Impl(const float* data, std::size_t rows, std::size_t cols)
        : cloud{data, rows, cols},
          tree(static_cast<int>(cols), cloud, nanoflann::KDTreeSingleIndexAdaptorParams(16)) {}
};

KdTree::KdTree(std::shared_ptr<const std::vector<float>> data, std::size_t rows, std::size_t cols)
    : data_(std::move(data)), rows_(rows), cols_(cols) {
    if (data_->size() < rows * cols) throw std::invalid_argument("KD-tree points are shorter than rows x cols");
    if (rows > 0) impl_ = std::make_unique<Impl>(data_->data(), rows, cols);
}

void KdTree::search(std::span<const float> point, std::size_t k, std::vector<int32_t>& indices,
                    std::vector<double>& sq_distances) const {
    if (point.size() != cols_) throw std::invalid_argument("query point has the wrong number of coordinates");
    k = std::min(k, rows_);
    indices.clear();
    sq_distances.clear();
    if (k == 0 || !impl_) return;
    std::vector<double> query(point.begin(), point.end());
    std::vector<uint32_t> found(k);
    sq_distances.resize(k);
    std::size_t n = impl_->tree.knnSearch(query.data(), k, found.data(), sq_distances.data());
    sq_distances.resize(n);
    indices.assign(found.begin(), found.begin() + static_cast<std::ptrdiff_t>(n));
}

#else

bool kdtree_available() { return false; }

struct KdTree::Impl {};

KdTree::KdTree(std::shared_ptr<const std::vector<float>> data, std::size_t rows, std::size_t cols)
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
