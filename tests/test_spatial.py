"""Spatial candidates: projection, stem centroids, KD-tree and hash-grid neighbours, statistics.

References are written here from the formulas with NumPy and compared with the module.
"""

import itertools
import json
import subprocess
import sys

import numpy as np
import pytest

from vexo_retrieval import _spatial as sp

DIMS = 8


# ---- references --------------------------------------------------------------------------


def ref_projection(bins):
    proj = np.random.RandomState(42).randn(bins, DIMS).astype(np.float32)
    proj *= 1.0 / np.sqrt(DIMS)
    return proj


def ref_centroids(positions, postings, idf):
    out = {}
    for stem, docs in postings.items():
        if len(docs) == 0 or idf.get(stem, 0.0) < 0.5:
            continue
        out[stem] = positions[np.asarray(docs)[:500]].astype(np.float64).mean(axis=0)
    return out


def ref_token_centroid(centroids, tokens, idf):
    pts, ws = [], []
    for stem in dict.fromkeys(tokens):
        if stem not in centroids:
            continue
        w = idf.get(stem, 1.0)
        if w < 0.5:
            continue
        pts.append(np.asarray(centroids[stem], dtype=np.float64))
        ws.append(w)
    if not pts:
        return None
    ws = np.asarray(ws) / np.sum(ws)
    return (ws[:, None] * np.asarray(pts)).sum(axis=0)


def ref_query_point(query_power, tokens, idf):
    direct = np.asarray(query_power, dtype=np.float64) @ sp._projection.astype(np.float64)
    centroid = ref_token_centroid(sp._term_centroids, tokens, idf)
    return direct if centroid is None else 0.5 * direct + 0.5 * centroid


def ref_grid_query(positions, cell_size, pos, k):
    """The hash grid's query, written out over plain NumPy."""
    d = min(positions.shape[1], 4)
    keys = [tuple(int(x / cell_size) for x in row[:d]) for row in positions]
    centre = tuple(int(x / cell_size) for x in pos[:d])

    def ring(reach):
        cells = {tuple(c + o for c, o in zip(centre, off)) for off in itertools.product(range(-reach, reach + 1), repeat=d)}
        return [i for i, key in enumerate(keys) if key in cells]

    cand = ring(1) or ring(2)
    if not cand:
        return np.array([], dtype=np.int32), np.array([])
    cand = np.array(sorted(set(cand)))
    dist = ((positions[cand].astype(np.float64) - pos) ** 2).sum(axis=1)
    order = np.argsort(dist, kind="stable")[:k]
    return cand[order], dist[order]


def sq_dist(positions, point, idx):
    return ((positions[idx].astype(np.float64) - point) ** 2).sum(axis=1)


# ---- fixtures ------------------------------------------------------------------------------


def make_corpus(n, bins=64, seed=0):
    rng = np.random.default_rng(seed)
    power = rng.random((n, bins), dtype=np.float32)
    postings = {
        "alpha": np.arange(0, n, 3, dtype=np.int32),
        "beta": np.array([5, 7, 9], dtype=np.int32),
        "gamma": np.arange(n - 1, -1, -5, dtype=np.int32),
        "rare": np.array([1], dtype=np.int32),
    }
    idf = {"alpha": 1.2, "beta": 2.5, "gamma": 0.8, "rare": 4.0}
    return power, postings, idf


@pytest.fixture
def built():
    power, postings, idf = make_corpus(120)
    sp.build_spatial_index(power, postings, idf)
    return power, postings, idf


@pytest.fixture
def hashgrid_backend(monkeypatch):
    monkeypatch.setattr(sp, "_HAS_KDTREE", False)


# ---- module surface --------------------------------------------------------------------------


def test_fresh_module_state_and_constants():
    code = (
        "import numpy as np, json\n"
        "from vexo_retrieval import _spatial as sp\n"
        "c = sp.spatial_candidates(np.ones(64, np.float32), ['a'], {'a': 1.0})\n"
        "print(json.dumps([sp.SPATIAL_DIMS, sp.SPATIAL_K, sp._MIN_DOCS, sp._CENTROID_SAMPLE, sp._CENTROID_MIX,\n"
        "  sp._IDF_FLOOR, sp._HAS_KDTREE, hasattr(sp, 'cKDTree'), sp._positions, sp._projection, sp._tree,\n"
        "  sp._hashgrid, sp._term_centroids, sp._spatial_indexed, sp._n_docs, sp.spatial_indexed(),\n"
        "  sp.spatial_stats(), str(c.dtype), len(c), sp._compute_token_centroid(['a'], {})]))\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert json.loads(out.stdout) == [
        8, 200, 50, 500, 0.5, 0.5, True, True, None, None, None, None, {}, False, 0, False,
        {"indexed": False}, "int32", 0, None,
    ]
    assert out.stderr == ""


def test_projection_is_numpys_seeded_matrix(built):
    assert sp._projection.dtype == np.float32
    assert np.array_equal(sp._projection, ref_projection(64))
    power = np.random.default_rng(3).random((60, 20), dtype=np.float32)
    sp.build_spatial_index(power, {}, {})
    assert np.array_equal(sp._projection, ref_projection(20))


def test_positions_are_projected_power(built):
    power, _, _ = built
    assert sp._positions.dtype == np.float32 and sp._positions.shape == (120, DIMS)
    np.testing.assert_allclose(sp._positions, power.astype(np.float64) @ ref_projection(64), rtol=1e-5, atol=1e-5)


def test_published_arrays_are_read_only_and_builds_replace_them(built):
    old_positions, old_centroids = sp._positions, sp._term_centroids
    snapshot = old_positions.copy()
    with pytest.raises(ValueError):
        sp._positions[0, 0] = 1.0
    power, postings, idf = make_corpus(80, seed=9)
    sp.build_spatial_index(power, postings, idf)
    assert sp._positions is not old_positions and sp._term_centroids is not old_centroids
    assert np.array_equal(old_positions, snapshot)


# ---- build sizes -------------------------------------------------------------------------------


@pytest.mark.parametrize("sizes, ready", [((49,), False), ((50,), True), ((100, 49), False), ((49, 100), True)])
def test_build_size_threshold(sizes, ready):
    for n in sizes:
        power, postings, idf = make_corpus(n)
        sp.build_spatial_index(power, postings, idf)
    assert sp.spatial_indexed() is ready and sp._spatial_indexed is ready
    assert sp._n_docs == sizes[-1]
    got = sp.spatial_candidates(np.ones(64, np.float32), ["alpha"], idf)
    assert got.dtype == np.int32
    if ready:
        assert len(got) == min(200, sizes[-1])
    else:
        assert len(got) == 0
        assert sp.spatial_stats() == {"indexed": False}


def test_small_build_keeps_earlier_index_objects(built):
    before = (sp._positions, sp._projection, sp._tree, sp._hashgrid, sp._term_centroids)
    power, postings, idf = make_corpus(10)
    sp.build_spatial_index(power, postings, idf)
    assert (sp._positions, sp._projection, sp._tree, sp._hashgrid, sp._term_centroids) == before
    assert sp._n_docs == 10 and sp._spatial_indexed is False


# ---- stem centroids ------------------------------------------------------------------------------


def test_centroids_match_reference(built):
    _, postings, idf = built
    ref = ref_centroids(sp._positions, postings, idf)
    assert list(sp._term_centroids) == list(ref)
    for stem, c in sp._term_centroids.items():
        assert c.dtype == np.float32 and c.shape == (DIMS,)
        np.testing.assert_allclose(c, ref[stem], rtol=1e-5, atol=1e-6)


@pytest.mark.parametrize(
    "docs, build_idf, has_centroid",
    [
        ([1, 2, 3], 0.5, True),       # the floor itself qualifies
        ([1, 2, 3], 0.49, False),
        ([1, 2, 3], None, False),     # absent from the build's IDF map
        ([], 3.0, False),             # no postings
        ([4, 4, 9], 1.0, True),       # a repeated index counts twice
    ],
)
def test_centroid_eligibility(docs, build_idf, has_centroid):
    power, postings, idf = make_corpus(60)
    postings["probe"] = np.array(docs, dtype=np.int32)
    if build_idf is not None:
        idf["probe"] = build_idf
    sp.build_spatial_index(power, postings, idf)
    assert ("probe" in sp._term_centroids) is has_centroid
    if has_centroid:
        want = sp._positions[np.array(docs)].astype(np.float64).mean(axis=0)
        np.testing.assert_allclose(sp._term_centroids["probe"], want, rtol=1e-5, atol=1e-6)


def test_centroid_samples_first_500_postings_in_order():
    power, postings, idf = make_corpus(1300)
    order = np.random.default_rng(5).permutation(1300)[:1200].astype(np.int32)
    postings["long"] = order
    idf["long"] = 1.0
    sp.build_spatial_index(power, postings, idf)
    want = sp._positions[order[:500]].astype(np.float64).mean(axis=0)
    np.testing.assert_allclose(sp._term_centroids["long"], want, rtol=1e-5, atol=1e-6)


@pytest.mark.parametrize(
    "tokens, query_idf",
    [
        (["alpha", "beta"], {"alpha": 1.0, "beta": 3.0}),
        (["alpha", "alpha", "alpha", "beta"], {"alpha": 1.0, "beta": 3.0}),  # repeats count once
        (["beta", "unknown"], {"beta": 2.0, "unknown": 9.0}),
        (["alpha", "beta"], {"alpha": 1.0}),   # beta absent from the query's map weighs 1.0
        (["alpha", "beta"], {"alpha": 0.5, "beta": 0.49}),
    ],
)
def test_token_centroid_matches_reference(built, tokens, query_idf):
    got = sp._compute_token_centroid(tokens, query_idf)
    want = ref_token_centroid(sp._term_centroids, tokens, query_idf)
    assert got.dtype == np.float32 and got.shape == (DIMS,)
    np.testing.assert_allclose(got, want, rtol=1e-5, atol=1e-6)


@pytest.mark.parametrize(
    "tokens, query_idf",
    [([], {}), (["unknown", "other"], {"unknown": 5.0}), (["alpha", "beta"], {"alpha": 0.49, "beta": 0.1})],
)
def test_query_without_usable_stems_is_placed_by_power_alone(built, tokens, query_idf):
    assert sp._compute_token_centroid(tokens, query_idf) is None
    q = np.random.default_rng(11).random(64, dtype=np.float32)
    assert np.array_equal(sp.spatial_candidates(q, tokens, query_idf, k=15), sp.spatial_candidates(q, [], {}, k=15))


# ---- KD-tree candidates ----------------------------------------------------------------------


@pytest.mark.parametrize("tokens", [[], ["alpha", "rare"], ["beta", "beta", "gamma"]])
def test_kdtree_candidates_are_the_nearest_documents(built, tokens):
    _, _, idf = built
    q = np.random.default_rng(7).random(64, dtype=np.float32)
    got = sp.spatial_candidates(q, tokens, idf)
    assert got.dtype == np.int32 and len(got) == 120 and sorted(got) == list(range(120))
    point = ref_query_point(q, tokens, idf)
    dist = sq_dist(sp._positions, point, got)
    assert np.all(np.diff(dist) >= -1e-6), "nearest first"
    np.testing.assert_allclose(dist[:20], np.sort(sq_dist(sp._positions, point, np.arange(120)))[:20], rtol=1e-5)


@pytest.mark.parametrize("k, length", [(None, 120), (1, 1), (7, 7), (500, 120), (0, 0), (-3, 0)])
def test_candidate_count(built, k, length):
    got = sp.spatial_candidates(np.ones(64, np.float32), ["alpha"], {"alpha": 1.0}, k=k)
    assert got.dtype == np.int32 and got.ndim == 1 and len(got) == length


def test_ckdtree_query_matches_brute_force():
    pts = np.random.default_rng(2).normal(size=(300, 5)).astype(np.float32)
    tree = sp.cKDTree(pts)
    x = np.zeros(5, np.float32)
    d1, i1 = tree.query(x)
    brute = np.sqrt(sq_dist(pts, x, np.arange(300)))
    assert i1 == int(np.argmin(brute)) and d1 == pytest.approx(brute.min())
    d, i = tree.query(x, k=10)
    np.testing.assert_allclose(d, np.sort(brute)[:10], rtol=1e-6)
    d, i = tree.query(x, k=305)
    assert np.isinf(d[-1]) and i[-1] == 300 and tree.n == 300 and tree.m == 5


# ---- hash-grid backend -------------------------------------------------------------------------


def test_hashgrid_backend_candidates_match_reference(hashgrid_backend):
    power, postings, idf = make_corpus(400, seed=4)
    sp.build_spatial_index(power, postings, idf)
    assert sp._tree is None and isinstance(sp._hashgrid, sp._HashGrid)
    assert sp._hashgrid._positions is sp._positions
    cell = sp._hashgrid._cell_size
    for seed, tokens, k in [(1, [], 200), (2, ["alpha"], 5), (3, ["beta", "rare"], 40)]:
        q = np.random.default_rng(seed).random(64, dtype=np.float32)
        got = sp.spatial_candidates(q, tokens, idf, k=k)
        point = ref_query_point(q, tokens, idf).astype(np.float32)
        want, want_dist = ref_grid_query(sp._positions, cell, point, k)
        assert got.dtype == np.int32
        assert sorted(got) == sorted(want)


def test_stats_with_each_backend(built, monkeypatch):
    stats = sp.spatial_stats()
    assert list(stats) == ["indexed", "n_docs", "dims", "n_term_centroids", "has_kdtree", "backend",
                           "bytes_per_doc", "total_bytes"]
    assert stats == {"indexed": True, "n_docs": 120, "dims": 8, "n_term_centroids": 4, "has_kdtree": True,
                     "backend": "kdtree", "bytes_per_doc": 32, "total_bytes": 3840}
    monkeypatch.setattr(sp, "_HAS_KDTREE", False)
    power, postings, idf = make_corpus(1000)
    sp.build_spatial_index(power, postings, idf)
    stats = sp.spatial_stats()
    assert stats["backend"] == "hashgrid" and stats["has_kdtree"] is False and stats["total_bytes"] == 32000
    assert stats["hashgrid_cells"] == sp._hashgrid.n_cells and stats["hashgrid_cell_size"] == sp._hashgrid._cell_size
    assert list(stats)[-2:] == ["hashgrid_cells", "hashgrid_cell_size"]
    assert json.loads(json.dumps(stats)) == stats


class NoTruth:
    def __bool__(self):
        raise ZeroDivisionError("no truth value")


def test_a_flag_whose_truth_test_fails_raises_its_error(monkeypatch):
    # The failed truth test is raised where it happens, not read as False with the error left pending.
    monkeypatch.setattr(sp, "_HAS_KDTREE", NoTruth())
    power, postings, idf = make_corpus(60)
    with pytest.raises(ZeroDivisionError, match="no truth value"):
        sp.build_spatial_index(power, postings, idf)


# ---- _HashGrid ---------------------------------------------------------------------------------


@pytest.mark.parametrize("cols, hashed", [(8, 4), (3, 3), (1, 1)])
def test_grid_hashes_at_most_four_columns(cols, hashed):
    pts = np.random.default_rng(0).normal(size=(50, cols)).astype(np.float32)
    grid = sp._HashGrid(pts)
    assert grid._hash_dims == hashed and len(grid._cell_key(pts[0])) == hashed
    assert grid._positions is pts


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_grid_default_cell_size_is_a_tenth_of_the_mean_spread(dtype):
    pts = np.random.default_rng(1).normal(size=(500, 8)).astype(dtype)
    spreads = [np.percentile(pts[:, c], 95) - np.percentile(pts[:, c], 5) for c in range(4)]
    assert sp._HashGrid(pts)._cell_size == pytest.approx(float(np.mean(spreads)) / 10.0, rel=1e-6)


@pytest.mark.parametrize(
    "pts, cell_size, want",
    [
        (np.ones((20, 8), np.float32), None, 1e-6),   # no spread
        (np.random.default_rng(2).random((20, 8)), 0.0, 1e-6),
        (np.random.default_rng(2).random((20, 8)), 0.25, 0.25),
    ],
)
def test_grid_cell_size_floor(pts, cell_size, want):
    assert sp._HashGrid(pts, cell_size)._cell_size == want


@pytest.mark.parametrize(
    "value, cell", [(0.9, 0), (-0.9, 0), (1.0, 1), (1.7, 1), (-1.0, -1), (-1.7, -1), (2.5, 2)]
)
def test_grid_keys_truncate_toward_zero(value, cell):
    grid = sp._HashGrid(np.zeros((3, 4), np.float32), 1.0)
    assert grid._cell_key(np.full(4, value, np.float32)) == (cell,) * 4


def test_grid_cells_hold_ascending_indices_and_survive_queries():
    pts = np.random.default_rng(3).normal(size=(200, 8)).astype(np.float32)
    grid = sp._HashGrid(pts, 0.7)
    cells = grid._grid
    keys = [grid._cell_key(p) for p in pts]
    assert list(cells) == list(dict.fromkeys(keys))
    assert all(docs == sorted(docs) for docs in cells.values())
    assert len(grid) == 200 and grid.n_cells == len(set(keys))
    for p in pts[:20]:
        grid.query(p, 5)
    assert len(grid) == 200 and grid.n_cells == len(set(keys)) and grid._grid == cells


@pytest.mark.parametrize("n_near, k, length", [(6, 10, 6), (30, 10, 10), (30, 0, 0), (30, 30, 30)])
def test_grid_query_count_and_order(n_near, k, length):
    rng = np.random.default_rng(4)
    near = rng.uniform(-0.9, 0.9, size=(n_near, 8)).astype(np.float32)
    far = rng.uniform(50, 60, size=(40, 8)).astype(np.float32)
    pts = np.vstack([near, far])
    grid = sp._HashGrid(pts, 1.0)
    pos = np.zeros(8, np.float32)
    got = grid.query(pos, k)
    assert got.dtype == np.int32 and len(got) == length
    dist = sq_dist(pts, pos, np.arange(n_near))
    assert set(got) == set(np.argsort(dist)[:length])
    if length == n_near:
        assert np.all(np.diff(sq_dist(pts, pos, got)) >= 0)


@pytest.mark.parametrize("offset, found", [(2.5, [0]), (3.5, [])])
def test_grid_widens_to_two_cells_then_gives_up(offset, found):
    pts = np.zeros((1, 4), np.float32)
    pts[0, 0] = offset  # cell 2 (found two cells out) or 3 (beyond reach) along one axis
    grid = sp._HashGrid(pts, 1.0)
    got = grid.query(np.zeros(4, np.float32), 5)
    assert got.dtype == np.int32 and list(got) == found


def test_grid_default_k_is_200():
    pts = np.random.default_rng(5).uniform(-0.5, 0.5, size=(300, 4)).astype(np.float32)
    assert len(sp._HashGrid(pts, 1.0).query(np.zeros(4, np.float32))) == 200


def test_grid_build_appends_rows():
    pts = np.random.default_rng(6).normal(size=(30, 4)).astype(np.float32)
    grid = sp._HashGrid(pts, 0.5)
    grid._build(pts)
    assert len(grid) == 60 and all(docs == sorted(docs) for docs in grid._grid.values())


def test_grid_keys_of_huge_and_nan_coordinates_are_defined():
    # With the 1e-6 floor, large coordinates leave the int32 range; NaN has no cell of its own.
    pts = np.array([[1e30, -1e30, 3.0e3, 0.0], [np.nan, 0.0, 0.0, 0.0], [0.0, 0.0, 0.0, 0.0]], np.float32)
    grid = sp._HashGrid(pts, 0.0)
    lo, hi = np.iinfo(np.int32).min, np.iinfo(np.int32).max
    assert grid._cell_key(pts[0]) == (hi, lo, hi, 0)
    assert grid._cell_key(pts[1])[0] == lo
    assert list(grid.query(pts[0], 3)) == [0]
    assert list(grid.query(pts[2], 3)) == [2]
    assert len(grid) == 3


# ---- callers' rebinding and errors ----------------------------------------------------------------


def test_rebound_attributes_are_obeyed(built, monkeypatch):
    _, _, idf = built
    q = np.random.default_rng(8).random(64, dtype=np.float32)
    monkeypatch.setattr(sp, "_spatial_indexed", False)
    assert len(sp.spatial_candidates(q, [], idf)) == 0 and sp.spatial_stats() == {"indexed": False}
    monkeypatch.setattr(sp, "_spatial_indexed", True)

    custom = {"alpha": np.full(DIMS, 3.0, np.float32)}
    monkeypatch.setattr(sp, "_term_centroids", custom)
    np.testing.assert_allclose(sp._compute_token_centroid(["alpha", "beta"], idf), custom["alpha"])

    grid = sp._HashGrid(sp._positions)
    monkeypatch.setattr(sp, "_tree", None)
    monkeypatch.setattr(sp, "_hashgrid", grid)
    point = ref_query_point(q, ["alpha"], idf).astype(np.float32)
    assert sorted(sp.spatial_candidates(q, ["alpha"], idf, k=5)) == sorted(grid.query(point, 5))

    class BruteTree:
        def query(self, x, k):
            d = sq_dist(sp._positions, x, np.arange(len(sp._positions)))
            idx = np.argsort(d)[:k]
            return np.sqrt(d[idx]), idx

    monkeypatch.setattr(sp, "_tree", BruteTree())
    got = sp.spatial_candidates(q, [], idf, k=4)
    assert got.dtype == np.int32 and list(got) == list(BruteTree().query(ref_query_point(q, [], idf), 4)[1])


def test_failed_build_keeps_previous_index(built):
    before = (sp._positions, sp._term_centroids)
    power, postings, idf = make_corpus(60)
    for bad in (np.array([3, 60], np.int32), np.array([-1], np.int32)):
        with pytest.raises(IndexError):
            sp.build_spatial_index(power, {**postings, "bad": bad}, {**idf, "bad": 1.0})
        assert (sp._positions, sp._term_centroids) == before and sp._n_docs == 120 and sp.spatial_indexed()


@pytest.mark.parametrize(
    "call, error",
    [
        (lambda: sp.build_spatial_index(np.ones(64, np.float32), {}, {}), ValueError),
        (lambda: sp.build_spatial_index(np.ones((60, 64), np.float32), [], {}), AttributeError),
        (lambda: sp.spatial_candidates(np.ones(32, np.float32), [], {}), ValueError),
        (lambda: sp.spatial_candidates(np.ones(32, np.float32), [], {}, k=0), ValueError),  # checked before k
    ],
)
def test_input_errors_reach_the_caller(built, call, error):
    with pytest.raises(error):
        call()


def test_queries_on_threads_during_builds():
    # Builds publish whole snapshots; queries running without the GIL keep the one they started on.
    import threading

    power, postings, idf = make_corpus(3000)
    sp.build_spatial_index(power, postings, idf)
    errors, stop = [], threading.Event()

    def query():
        q = np.random.default_rng(threading.get_ident() % 1000).random(64, dtype=np.float32)
        while not stop.is_set():
            try:
                got = sp.spatial_candidates(q, ["alpha", "beta"], idf, k=50)
                assert got.dtype == np.int32 and len(got) in (0, 50)
            except Exception as exc:  # reported below
                errors.append(exc)
                return

    threads = [threading.Thread(target=query) for _ in range(4)]
    for t in threads:
        t.start()
    for seed in range(6):
        sp.build_spatial_index(*make_corpus(3000 if seed % 2 else 40, seed=seed))
    stop.set()
    for t in threads:
        t.join()
    assert errors == []
