// vexo_retrieval._spatial: the spatial index's state as module attributes, over the core's
// published snapshot. Every function first brings the attributes up to the core's latest build
// (the pipeline may have built natively), then reads them; objects that are still the core's own
// take the native fast path, objects a caller bound in their place are obeyed.
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/optional.h>
#include "py_string.hpp"

#include <cmath>
#include <limits>
#include <optional>
#include <type_traits>
#include <string>
#include <unordered_set>
#include <variant>
#include <vector>

#include "spatial/spatial_index.hpp"
#include "py_console.hpp"
#include "spatial_arrays.hpp"

namespace nb = nanobind;
using namespace nb::literals;
using namespace vexo::spatial;
using vexo::bind::as_array;
using vexo::bind::as_index;
using vexo::bind::distinct_stems;
using vexo::bridge::truthy;

namespace {

// ---- Python classes over the core's neighbour searches -------------------------------------

// KD-tree over float32 points (SciPy's cKDTree calling convention for the parts callers use).
struct PyKdTree {
    // The tree is shared, so the published index and this wrapper can hold the same one.
    std::shared_ptr<const KdTree> tree;
    // Returned unchanged by the `data` property.
    nb::object data;  // the points as an N x m float32 array
};

// _HashGrid over points kept in float32 or float64, as the caller's positions were.
struct PyHashGrid {
    nb::object positions;  // as handed to the constructor
    // The alternative in use fixes the element type every query and `_build` works in.
    std::variant<std::shared_ptr<const GridSearch<float>>, std::shared_ptr<const GridSearch<double>>> search;
};

template <class T>
std::shared_ptr<const GridSearch<T>> make_grid_search(const vexo::bind::CArray<T>& arr, std::optional<double> cell) {
    // The points are copied into shared storage. The grid and later searches then do not depend on
    // the caller's array staying alive or unchanged.
    auto data = std::make_shared<const std::vector<T>>(arr.data(), arr.data() + arr.size());
    PointsView<T> view{data->data(), arr.shape(0), arr.shape(1)};
    std::shared_ptr<const HashGrid> grid;
    {
        nb::gil_scoped_release unlocked;
        grid = std::make_shared<const HashGrid>(view, cell);
    }
    return std::make_shared<const GridSearch<T>>(grid, data, view.rows, view.cols);
}

const HashGrid& grid_of(const PyHashGrid& g) {
    return std::visit([](const auto& s) -> const HashGrid& { return s->grid(); }, g.search);
}

// nanobind hands `__init__` uninitialised storage, hence the placement new. A float32 array stays
// in float32; any other dtype takes the float64 path.
void init_hash_grid(PyHashGrid* self, nb::handle positions, std::optional<double> cell_size) {
    nb::object arr = vexo::bind::numpy().attr("asarray")(positions);
    std::string kind = nb::cast<std::string>(arr.attr("dtype").attr("name"));
    if (kind == "float32") {
        new (self) PyHashGrid{nb::borrow(positions), make_grid_search(as_array<float>(arr, 2, "positions"), cell_size)};
    } else {
        new (self) PyHashGrid{nb::borrow(positions), make_grid_search(as_array<double>(arr, 2, "positions"), cell_size)};
    }
}

template <class T>
std::vector<T> point_of(nb::handle pos, std::size_t width) {
    auto arr = as_array<T>(pos, 1, "pos");
    // A longer `pos` is accepted and copied whole; a shorter one is rejected. For example, a grid
    // over 3 columns raises for a 2-value `pos`.
    if (arr.shape(0) < width) throw nb::value_error("pos has fewer values than the grid's points have columns");
    return std::vector<T>(arr.data(), arr.data() + arr.shape(0));
}

// Only the first `dims` entries of the key become the tuple.
nb::tuple key_tuple(const CellKey& key, std::size_t dims) {
    nb::list out;
    for (std::size_t d = 0; d < dims; ++d) out.append(key[d]);
    return nb::tuple(out);
}

// The element type of a search's point data: float or double.
template <class Search>
using ElementOf = typename std::remove_cvref_t<decltype(*std::declval<Search>().data())>::value_type;

// f(grid search); the search is held for the call, so a concurrent _build that replaces it
// cannot free it under a query running without the GIL.
template <class F>
decltype(auto) with_grid(const PyHashGrid& g, F&& f) {
    return std::visit(
        [&](const auto& s) -> decltype(auto) {
            // Copying the shared pointer keeps this search alive for the call even if `g.search`
            // is replaced meanwhile.
            auto held = s;
            return f(*held);
        },
        g.search);
}

nb::tuple grid_cell_key(const PyHashGrid& g, nb::handle pos) {
    return with_grid(g, [&](const auto& s) {
        using T = ElementOf<decltype(s)>;
        // The width check uses the hashed dimensions, not every column.
        std::vector<T> p = point_of<T>(pos, s.grid().hash_dims());
        return key_tuple(s.grid().cell_key(p.data()), s.grid().hash_dims());
    });
}

nb::object grid_query(const PyHashGrid& g, nb::handle pos, long long k) {
    return with_grid(g, [&](const auto& s) {
        using T = ElementOf<decltype(s)>;
        std::vector<T> p = point_of<T>(pos, s.points().cols);
        std::vector<int32_t> found;
        // A `k` of zero or less returns an empty array without searching.
        if (k > 0) {
            nb::gil_scoped_release unlocked;
            found = s.query(p.data(), static_cast<std::size_t>(k));
        }
        return vexo::bind::int32_array(std::move(found));
    });
}

// Appends every row of `positions` to its cell. The grid may be shared with a published index,
// so the grid is copied and replaced rather than changed in place.
void grid_build(PyHashGrid& g, nb::handle positions) {
    g.search = with_grid(g, [&](const auto& s) -> decltype(g.search) {
        using T = ElementOf<decltype(s)>;
        auto arr = as_array<T>(positions, 2, "positions");
        // Copies the current grid so the shared original is left as it was.
        auto grid = std::make_shared<HashGrid>(s.grid());
        grid->add_rows(PointsView<T>{arr.data(), arr.shape(0), arr.shape(1)});
        // The new search keeps the old point data and row count, in the same element type.
        return std::make_shared<const GridSearch<T>>(grid, s.data(), s.points().rows, s.points().cols);
    });
}

// Maps each cell's key tuple to the list of row indices stored in that slot.
nb::dict grid_cells(const PyHashGrid& g) {
    const HashGrid& grid = grid_of(g);
    nb::dict out;
    for (std::size_t slot = 0; slot < grid.keys().size(); ++slot) {
        nb::list docs;
        for (int32_t i : grid.cell(slot)) docs.append(i);
        out[key_tuple(grid.keys()[slot], grid.hash_dims())] = docs;
    }
    return out;
}

void init_kdtree(PyKdTree* self, nb::handle data, long long leafsize) {
    auto arr = as_array<float>(data, 2, "data");
    auto points = std::make_shared<const std::vector<float>>(arr.data(), arr.data() + arr.size());
    std::size_t rows = arr.shape(0), cols = arr.shape(1);
    std::shared_ptr<const KdTree> tree;
    {
        nb::gil_scoped_release unlocked;
        // A leafsize below 1 is raised to 1.
        tree = std::make_shared<const KdTree>(points, rows, cols, static_cast<std::size_t>(std::max(leafsize, 1LL)));
    }
    // `data` shares the copied points rather than the caller's array.
    new (self) PyKdTree{tree, vexo::bind::shared_array(points, {rows, cols})};
}

// (distances, indices) like cKDTree.query for one point: scalars for k = 1, else arrays of k
// entries, padded with inf and n when the tree holds fewer points.
nb::tuple kdtree_query(const PyKdTree& t, nb::handle x, long long k) {
    // A `k` below 1 is rejected before any search.
    if (k < 1) throw nb::value_error("k must be at least 1");
    auto arr = as_array<float>(x, 1, "x");
    std::vector<float> point(arr.data(), arr.data() + arr.shape(0));
    std::vector<int32_t> idx;
    std::vector<double> sq;
    {
        nb::gil_scoped_release unlocked;
        t.tree->search(point, static_cast<std::size_t>(k), idx, sq);
    }
    if (k == 1) {
        // With an empty tree the answer is (inf, n), as for a missing neighbour.
        if (idx.empty()) return nb::make_tuple(std::numeric_limits<double>::infinity(), t.tree->rows());
        return nb::make_tuple(std::sqrt(sq[0]), idx[0]);
    }
    // Padding example: k = 4 over a tree of 2 points gives distances [d0, d1, inf, inf] and
    // indices [i0, i1, 2, 2].
    std::vector<double> dist(static_cast<std::size_t>(k), std::numeric_limits<double>::infinity());
    std::vector<int64_t> ind(static_cast<std::size_t>(k), static_cast<int64_t>(t.tree->rows()));
    for (std::size_t j = 0; j < idx.size(); ++j) {
        dist[j] = std::sqrt(sq[j]);
        ind[j] = idx[j];
    }
    std::size_t n = dist.size();
    return nb::make_tuple(vexo::bind::owned_array(std::move(dist), {n}), vexo::bind::owned_array(std::move(ind), {n}));
}

// ---- Module state ----------------------------------------------------------------------------

// What this module last published from the core, so that attributes still holding these exact
// objects can be read natively.
struct Published {
    std::uint64_t generation = 0;
    std::shared_ptr<const Index> index;
    nb::object positions, projection, centroids, tree, grid;
};
Published& published() {
    static Published* p = new Published();  // emptied at exit, before the interpreter goes
    return *p;
}
void forget_published() {
    Published& pub = published();
    pub = Published();
}

// Every row view shares one copied array, and the dict is keyed by each centroid's stem.
nb::object wrap_centroids(const TermCentroids& c) {
    nb::dict out;
    auto values = std::make_shared<const std::vector<float>>(c.values);
    nb::list rows = vexo::bind::rows_of(vexo::bind::shared_array(values, {c.size(), c.dims}));
    for (std::size_t r = 0; r < c.size(); ++r) {
        const std::string& stem = c.vocabulary->stem(static_cast<std::size_t>(c.terms[r]));
        out[nb::str(stem.data(), stem.size())] = rows[r];
    }
    return out;
}

void publish_index(nb::module_& m, const std::shared_ptr<const Index>& index) {
    Published& pub = published();
    pub.index = index;
    // Both arrays share the index's own storage.
    pub.projection = vexo::bind::shared_array(index->projection, {index->bins, index->dims});
    pub.positions = vexo::bind::shared_array(index->positions, {index->rows, index->dims});
    // Both are reset first, so at most one of `_tree` and `_hashgrid` is non-None after
    // publishing.
    pub.tree = nb::none();
    pub.grid = nb::none();
    if (index->tree) {
        // The tree's `data` is the same positions object as `_positions`.
        pub.tree = nb::cast(PyKdTree{index->tree, pub.positions});
    } else {
        pub.grid = nb::cast(PyHashGrid{pub.positions, index->grid});
    }
    pub.centroids = wrap_centroids(*index->centroids);
    m.attr("_projection") = pub.projection;
    m.attr("_positions") = pub.positions;
    m.attr("_tree") = pub.tree;
    m.attr("_hashgrid") = pub.grid;
    m.attr("_term_centroids") = pub.centroids;
}

// Brings the module attributes up to the core's latest build, in the build's order, flag last.
void sync(nb::module_& m) {
    // Unlike the block router, an unindexed state leaves the index attributes as they were; only
    // `_n_docs` and the flag change.
    std::shared_ptr<const State> state = current();
    Published& pub = published();
    if (state->generation == pub.generation) return;
    m.attr("_n_docs") = state->n_docs;
    // A new index is published only when the core's index object changed. This keeps identities
    // stable for the native fast paths.
    if (state->indexed && state->index && state->index != pub.index) publish_index(m, state->index);
    m.attr("_spatial_indexed") = state->indexed;
    pub.generation = state->generation;
}

nb::module_ this_module() { return nb::module_::import_("vexo_retrieval._spatial"); }

Config config_of(nb::module_& m) {
    Config c;
    c.dims = static_cast<std::size_t>(as_index(m.attr("SPATIAL_DIMS")));
    c.default_k = as_index(m.attr("SPATIAL_K"));
    c.min_docs = static_cast<std::size_t>(as_index(m.attr("_MIN_DOCS")));
    c.centroid_sample = static_cast<std::size_t>(as_index(m.attr("_CENTROID_SAMPLE")));
    c.centroid_mix = nb::cast<double>(m.attr("_CENTROID_MIX"));
    c.idf_floor = nb::cast<double>(m.attr("_IDF_FLOOR"));
    // The backend follows `_HAS_KDTREE`, so a caller can force the hash grid by setting it false.
    c.backend = truthy(m.attr("_HAS_KDTREE")) ? Backend::kdtree : Backend::hashgrid;
    return c;
}

// ---- Functions -------------------------------------------------------------------------------

void build_spatial_index(nb::handle power_spectra, nb::handle postings_idx, nb::handle idf) {
    nb::module_ m = this_module();
    sync(m);
    Config config = config_of(m);
    auto power = as_array<float>(power_spectra, 2, "power_spectra");
    std::vector<std::string> stems;
    std::vector<vexo::bind::CArray<int32_t>> arrays;  // keep the postings alive while unlocked
    std::vector<double> idf_of;
    vexo::bind::for_each_item(postings_idx, [&](nb::handle stem, nb::handle docs) {
        stems.push_back(nb::cast<std::string>(stem));
        arrays.push_back(as_array<int32_t>(docs, 1, "postings"));
        // A stem missing from `idf` gets 0.0 here, whereas query weighting below defaults to 1.0.
        idf_of.push_back(vexo::bind::float_get(idf, stem, 0.0));
    });
    std::vector<TermPostings> postings(arrays.size());
    for (std::size_t t = 0; t < arrays.size(); ++t) {
        // Negative indices become huge ones, which the build rejects as missing rows.
        postings[t].docs = {reinterpret_cast<const uint32_t*>(arrays[t].data()), arrays[t].shape(0)};
    }
    {
        nb::gil_scoped_release unlocked;
        CorpusTerms terms{std::make_shared<const Vocabulary>(std::move(stems)), postings, idf_of};
        build(PointsView<float>{power.data(), power.shape(0), power.shape(1)}, terms, config);
    }
    // Publishes the index just built.
    sync(m);
}

// The IDF-weighted centroid of the query's stems, from whatever `_term_centroids` holds.
std::optional<std::vector<float>> query_centroid(nb::module_& m, nb::handle query_tokens, nb::handle idf) {
    // `_IDF_FLOOR` is read at call time and passed to `weighted_centroid`.
    const double floor = nb::cast<double>(m.attr("_IDF_FLOOR"));
    nb::object centroids = m.attr("_term_centroids");
    nb::object idf_get = nb::borrow(idf).attr("get");
    std::vector<std::string> stems = distinct_stems(query_tokens);
    Published& pub = published();
    // The native path applies only when `_term_centroids` is still the published dict.
    if (pub.index && centroids.is(pub.centroids)) {
        const TermCentroids& own = *pub.index->centroids;
        std::vector<WeightedRow> rows;
        for (const std::string& stem : stems) {
            // A stem outside the vocabulary or without a centroid row gives a negative row and is
            // skipped.
            int32_t row = own.row_of(own.vocabulary->find(stem));
            if (row < 0) continue;
            rows.push_back({row, nb::cast<double>(idf_get(stem, 1.0))});
        }
        return weighted_centroid(own, rows, floor);
    }
    // A map bound by a caller: gather the query's centroids into a small table of their own.
    TermCentroids table;
    std::vector<WeightedRow> rows;
    for (const std::string& stem : stems) {
        nb::str key(stem.c_str());
        // A result of 0 skips the stem. −1 means a Python error, which is re-raised.
        if (PySequence_Contains(centroids.ptr(), key.ptr()) != 1) {
            if (PyErr_Occurred()) throw nb::python_error();
            continue;
        }
        auto point = as_array<float>(centroids[key], 1, "centroid");
        // The first centroid found fixes the table width, and every later one must match it.
        if (table.size() == 0) table.dims = point.shape(0);
        if (point.shape(0) != table.dims) throw nb::value_error("stem centroids differ in width");
        // Rows are numbered by position in this local table, and the terms take the same ids 0, 1,
        // 2 and so on.
        rows.push_back({static_cast<int32_t>(table.terms.size()), nb::cast<double>(idf_get(key, 1.0))});
        table.terms.push_back(static_cast<int32_t>(table.terms.size()));
        table.values.insert(table.values.end(), point.data(), point.data() + point.shape(0));
    }
    return weighted_centroid(table, rows, floor);
}

nb::object compute_token_centroid(nb::handle query_tokens, nb::handle idf) {
    nb::module_ m = this_module();
    sync(m);
    auto centroid = query_centroid(m, query_tokens, idf);
    // An empty optional from `weighted_centroid` becomes None.
    if (!centroid) return nb::none();
    std::size_t n = centroid->size();
    return vexo::bind::owned_array(std::move(*centroid), {n});
}

// query_power x projection, from the core's matrix or from one a caller bound.
std::vector<float> projected_query(nb::module_& m, nb::handle query_power, std::size_t& dims) {
    nb::object projection = m.attr("_projection");
    // The query is read in float64 for the projection.
    auto query = as_array<double>(query_power, 1, "query_power");
    PointsView<double> point{query.data(), 1, query.shape(0)};
    Published& pub = published();
    // The published projection is used natively only while `_projection` is still the published
    // object.
    if (pub.index && projection.is(pub.projection)) {
        dims = pub.index->dims;
        return project(point, *pub.index->projection, dims);
    }
    auto matrix = as_array<float>(projection, 2, "_projection");
    dims = matrix.shape(1);
    // The projection needs one row per query value. For example, a 64 × 8 matrix needs a 64-value
    // `query_power` and yields 8 dimensions.
    if (matrix.shape(0) != point.cols) {
        throw nb::value_error("query_power does not have the width of the indexed fingerprints");
    }
    return project(point, {matrix.data(), matrix.size()}, dims);
}

// Four cases, in order: the native tree, any other tree object's `query`, the native grid, and any
// other grid object's `query`.
nb::object search_neighbours(nb::module_& m, const std::vector<float>& point, std::size_t count) {
    nb::object tree = m.attr("_tree");
    if (!tree.is_none()) {
        if (nb::isinstance<PyKdTree>(tree)) {
            const PyKdTree& t = nb::cast<const PyKdTree&>(tree);
            std::vector<int32_t> found;
            {
                nb::gil_scoped_release unlocked;
                found = t.tree->nearest(point, count);
            }
            return vexo::bind::int32_array(std::move(found));
        }
        nb::object arr = vexo::bind::owned_array(std::vector<float>(point), {point.size()});
        // Follows the cKDTree convention that `query` returns a (distances, indices) pair.
        nb::object idx = tree.attr("query")(arr, "k"_a = count)[1];
        // With k = 1 the indices come back as a scalar, so `atleast_1d` turns them into an array
        // first.
        return vexo::bind::numpy().attr("atleast_1d")(idx).attr("astype")("int32");
    }
    nb::object grid = m.attr("_hashgrid");
    if (nb::isinstance<PyHashGrid>(grid)) {
        nb::object arr = vexo::bind::owned_array(std::vector<float>(point), {point.size()});
        return grid_query(nb::cast<const PyHashGrid&>(grid), arr, static_cast<long long>(count));
    }
    nb::object arr = vexo::bind::owned_array(std::vector<float>(point), {point.size()});
    return grid.attr("query")(arr, count);
}

nb::object spatial_candidates(nb::handle query_power, nb::handle query_tokens, nb::handle idf, nb::handle k) {
    nb::module_ m = this_module();
    sync(m);
    // Returns an empty result when the index is unbuilt or `_positions` was cleared.
    if (!truthy(m.attr("_spatial_indexed")) || m.attr("_positions").is_none()) return vexo::bind::int32_array({});
    long long want = as_index(k.is_none() ? m.attr("SPATIAL_K") : nb::borrow(k));
    std::size_t dims = 0;
    std::vector<float> direct = projected_query(m, query_power, dims);
    auto centroid = query_centroid(m, query_tokens, idf);
    std::vector<float> point = query_point(direct, centroid, nb::cast<double>(m.attr("_CENTROID_MIX")));
    // A fresh Config carries only the wanted count into `neighbour_count`.
    Config config;
    config.default_k = want;
    // A negative `_n_docs` counts as 0.
    std::size_t count = neighbour_count(want, static_cast<std::size_t>(std::max<long long>(0, as_index(m.attr("_n_docs")))), config);
    // With nothing to return, no search is run.
    if (count == 0) return vexo::bind::int32_array({});
    return search_neighbours(m, point, count);
}

nb::object spatial_indexed() {
    nb::module_ m = this_module();
    sync(m);
    return m.attr("_spatial_indexed");
}

nb::dict spatial_stats() {
    nb::module_ m = this_module();
    sync(m);
    StatsInput in;
    in.indexed = truthy(m.attr("_spatial_indexed"));
    nb::dict out;
    if (!in.indexed) {
        out["indexed"] = false;
        return out;
    }
    in.n_docs = static_cast<std::size_t>(as_index(m.attr("_n_docs")));
    in.dims = static_cast<std::size_t>(as_index(m.attr("SPATIAL_DIMS")));
    // Counts the stems in whatever map `_term_centroids` holds.
    in.n_term_centroids = nb::len(nb::object(m.attr("_term_centroids")));
    in.has_kdtree = !m.attr("_tree").is_none();
    nb::object grid = m.attr("_hashgrid");
    // The grid is counted only when no tree is bound.
    in.has_hashgrid = !in.has_kdtree && !grid.is_none();
    if (in.has_hashgrid) {
        // Read as attributes, so any grid object with `n_cells` and `_cell_size` works here.
        in.hashgrid_cells = static_cast<std::size_t>(as_index(grid.attr("n_cells")));
        in.hashgrid_cell_size = nb::cast<double>(grid.attr("_cell_size"));
    }
    Stats s = make_stats(in);
    out["indexed"] = true;
    out["n_docs"] = s.n_docs;
    out["dims"] = s.dims;
    out["n_term_centroids"] = s.n_term_centroids;
    out["has_kdtree"] = s.has_kdtree;
    out["backend"] = s.backend;
    out["bytes_per_doc"] = s.bytes_per_doc;
    out["total_bytes"] = s.total_bytes;
    if (s.hashgrid_cells) {
        out["hashgrid_cells"] = *s.hashgrid_cells;
        out["hashgrid_cell_size"] = *s.hashgrid_cell_size;
    }
    return out;
}

}  // namespace

NB_MODULE(_spatial, m) {
    // Like the router's, these settings are attributes that `config_of` reads back at call time.
    m.attr("SPATIAL_DIMS") = kSpatialDims;
    m.attr("SPATIAL_K") = kSpatialK;
    m.attr("_MIN_DOCS") = kMinDocs;
    m.attr("_CENTROID_SAMPLE") = kCentroidSample;
    m.attr("_CENTROID_MIX") = kCentroidMix;
    m.attr("_IDF_FLOOR") = kIdfFloor;
    // Fixes the default backend, and decides below whether a `cKDTree` class is defined at all.
    m.attr("_HAS_KDTREE") = kdtree_available();

    // The state attributes start out matching an unindexed module.
    m.attr("_positions") = nb::none();
    m.attr("_projection") = nb::none();
    m.attr("_tree") = nb::none();
    m.attr("_hashgrid") = nb::none();
    m.attr("_term_centroids") = nb::dict();
    m.attr("_spatial_indexed") = false;
    m.attr("_n_docs") = 0;

    nb::class_<PyHashGrid>(m, "_HashGrid")
        .def("__init__", &init_hash_grid, "positions"_a, "cell_size"_a = nb::none())
        .def_prop_ro("_hash_dims", [](const PyHashGrid& g) { return grid_of(g).hash_dims(); })
        .def_prop_ro("_positions", [](const PyHashGrid& g) { return g.positions; })
        .def_prop_ro("_cell_size", [](const PyHashGrid& g) { return grid_of(g).cell_size(); })
        .def_prop_ro("_grid", &grid_cells)
        .def_prop_ro("n_cells", [](const PyHashGrid& g) { return grid_of(g).n_cells(); })
        .def("__len__", [](const PyHashGrid& g) { return grid_of(g).size(); })
        .def("_cell_key", &grid_cell_key, "pos"_a)
        .def("_build", &grid_build, "positions"_a)
        .def("query", &grid_query, "pos"_a, "k"_a = static_cast<long long>(kGridDefaultK));

    // The class is named `cKDTree` only when the core has a KD-tree.
    if (kdtree_available()) {
        nb::class_<PyKdTree>(m, "cKDTree")
            .def("__init__", &init_kdtree, "data"_a, "leafsize"_a = 16)
            .def_prop_ro("data", [](const PyKdTree& t) { return t.data; })
            .def_prop_ro("n", [](const PyKdTree& t) { return t.tree->rows(); })
            .def_prop_ro("m", [](const PyKdTree& t) { return t.tree->cols(); })
            .def("query", &kdtree_query, "x"_a, "k"_a = 1);
    } else {
        // Still registered (hidden) so that instances can be recognised; not published by name.
        nb::class_<PyKdTree>(m, "_NoKDTree");
    }

    // `.none()` lets None through to the function for each argument.
    m.def("build_spatial_index", &build_spatial_index, "power_spectra"_a.none(), "postings_idx"_a.none(), "idf"_a.none());
    m.def("spatial_candidates", &spatial_candidates, "query_power"_a.none(), "query_tokens"_a.none(), "idf"_a.none(),
          "k"_a = nb::none());
    m.def("_compute_token_centroid", &compute_token_centroid, "query_tokens"_a.none(), "idf"_a.none());
    m.def("spatial_indexed", &spatial_indexed);
    m.def("spatial_stats", &spatial_stats);
    // Releases the published Python objects before the interpreter shuts down.
    nb::module_::import_("atexit").attr("register")(nb::cpp_function(&forget_published));
}
