"""Block routing: build states, term and power fingerprints, routes and statistics.

References are written here from the formulas with NumPy and compared with the module.
"""

import json
import subprocess
import sys

import numpy as np
import pytest

from vexo_retrieval import _shuntway as sw

BLOCK = 256


# ---- references -----------------------------------------------------------------------------


def ref_fingerprints(postings_idx, postings_tf, idf, n_blocks, limit=200):
    blocks = [{} for _ in range(n_blocks)]
    for stem, docs in postings_idx.items():
        tf = postings_tf[stem]
        term_idf = idf.get(stem, 0.0)
        if term_idf <= 0:
            continue
        for i, b in enumerate(np.asarray(docs) // BLOCK):
            if b < n_blocks:
                blocks[b][stem] = blocks[b].get(stem, 0.0) + float(tf[i]) * term_idf
    out = []
    for block in blocks:
        if len(block) > limit:
            block = dict(sorted(block.items(), key=lambda kv: kv[1], reverse=True)[:limit])
        out.append(block)
    return out


def ref_scores(block_terms, block_powers, tokens, idf, power_query):
    scores = np.zeros(len(block_terms))
    for b, terms in enumerate(block_terms):
        scores[b] = sum(idf.get(s, 0.0) for s in set(tokens) if s in terms)
    if power_query is not None and block_powers is not None:
        qn = np.linalg.norm(power_query)
        if qn > 1e-12:
            norms = np.linalg.norm(block_powers, axis=1)
            dots = block_powers.astype(np.float64) @ power_query
            cos = np.where(norms > 1e-12, dots / np.maximum(norms * qn, 1e-300), 0.0)
            scores += 0.5 * cos
    return scores


def docs_of_blocks(blocks, n_docs):
    return sorted(i for b in blocks for i in range(b * BLOCK, min(b * BLOCK + BLOCK, n_docs)))


# ---- fixtures ---------------------------------------------------------------------------------


def make_corpus(n_docs, n_stems=300, seed=0, bins=64):
    rng = np.random.default_rng(seed)
    postings, tfs, idf = {}, {}, {}
    for i in range(n_stems):
        docs = np.sort(rng.choice(n_docs, size=int(rng.integers(1, min(400, n_docs) + 1)), replace=False))
        postings[f"s{i}"] = docs.astype(np.int32)
        tfs[f"s{i}"] = rng.integers(1, 6, size=len(docs)).astype(np.float32)
        idf[f"s{i}"] = float(rng.uniform(0.1, 5.0))
    power = rng.random((n_docs, bins), dtype=np.float32)
    return postings, tfs, idf, power


def build(n_docs, seed=0, power=True, **kw):
    postings, tfs, idf, spectra = make_corpus(n_docs, seed=seed, **kw)
    sw.build_shuntway_index(postings, tfs, idf, np.ones(n_docs, np.float32), n_docs, spectra if power else None)
    return postings, tfs, idf, spectra


@pytest.fixture
def routed():
    return build(6000)  # 24 blocks


# ---- module surface ----------------------------------------------------------------------------


def test_fresh_module_state_and_constants():
    code = (
        "import json\n"
        "from vexo_retrieval import _shuntway as sw\n"
        "r = sw.shuntway_route(['a'], {'a': 1.0})\n"
        "print(json.dumps([sw.BLOCK_SIZE, sw.MIN_BLOCKS, sw.TOP_BLOCKS, sw._BLOCK_TERM_LIMIT, sw._n_docs,\n"
        "  sw._n_blocks, sw._block_ranges, sw._block_terms, sw._block_powers, sw._power_bins,\n"
        "  sw._shuntway_indexed, sw.shuntway_indexed(), sw.shuntway_stats(), str(r.dtype), len(r)]))\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert json.loads(out.stdout) == [256, 8, 16, 200, 0, 0, [], [], None, 0, False, False, {"indexed": False},
                                      "int32", 0]
    assert out.stderr == ""


# ---- build states --------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "n_docs, n_blocks, indexed",
    [(0, 0, False), (1, 1, False), (1792, 7, False), (1793, 8, True), (4097, 17, True)],
)
def test_build_states(n_docs, n_blocks, indexed):
    build(5000)  # a routed build first: unrouted builds must clear it
    if n_docs:
        build(n_docs, seed=1)
    else:
        sw.build_shuntway_index({}, {}, {}, np.ones(0, np.float32), 0, None)
    assert (sw._n_docs, sw._n_blocks, sw._shuntway_indexed, sw.shuntway_indexed()) == (n_docs, n_blocks, indexed, indexed)
    if indexed:
        assert sw._block_ranges[-1] == ((n_blocks - 1) * BLOCK, n_docs)
        assert sw._block_ranges == [(b * BLOCK, min(b * BLOCK + BLOCK, n_docs)) for b in range(n_blocks)]
        assert len(sw._block_terms) == n_blocks
    else:
        assert (sw._block_ranges, sw._block_terms, sw._block_powers) == ([], [], None)
        assert sw._power_bins == 64  # kept from the routed build
        route = sw.shuntway_route(["s1"], {"s1": 1.0})
        assert route.dtype == np.int32 and len(route) == 0
        assert sw.shuntway_stats() == {"indexed": False}


def test_small_build_does_not_need_frequencies():
    sw.build_shuntway_index({"a": np.array([0], np.int32)}, {}, {"a": 1.0}, np.ones(10, np.float32), 10)
    assert sw._n_blocks == 1 and not sw._shuntway_indexed


# ---- fingerprints ----------------------------------------------------------------------------------


def test_term_fingerprints_match_reference(routed):
    postings, tfs, idf, _ = routed
    want = ref_fingerprints(postings, tfs, idf, 24)
    assert len(sw._block_terms) == 24
    for got, ref in zip(sw._block_terms, want):
        assert list(got) == list(ref)
        assert list(got.values()) == pytest.approx(list(ref.values()))
    again = sw._build_term_fingerprints(postings, tfs, idf)
    assert again == sw._block_terms and again is not sw._block_terms


@pytest.mark.parametrize(
    "stem_idf, stored",
    [(1.0, True), (0.0, False), (-2.0, False), (None, False)],
)
def test_stems_without_positive_idf_enter_no_fingerprint(stem_idf, stored):
    postings, tfs, idf, _ = make_corpus(2100, n_stems=20)
    postings["probe"], tfs["probe"] = np.array([0, 300], np.int32), np.array([1, 1], np.float32)
    idf.pop("probe", None)
    if stem_idf is not None:
        idf["probe"] = stem_idf
    sw.build_shuntway_index(postings, tfs, idf, None, 2100)
    assert ("probe" in sw._block_terms[0]) is stored and ("probe" in sw._block_terms[1]) is stored
    route_idf = {**idf, "probe": 50.0}
    routed = sorted(sw.shuntway_route(["probe", "s1"], route_idf, top_blocks=2))
    if stored:
        assert routed == docs_of_blocks([0, 1], 2100)
    else:
        assert routed == sorted(sw.shuntway_route(["s1"], route_idf, top_blocks=2))


def test_postings_beyond_the_blocks_are_skipped():
    postings = {"late": np.array([5, 2100, 4000, -1], np.int32)}
    tfs = {"late": np.ones(4, np.float32)}
    sw.build_shuntway_index(postings, tfs, {"late": 1.0}, None, 2100)  # 9 blocks: indices < 2304
    assert [b for b, terms in enumerate(sw._block_terms) if "late" in terms] == [0, 8]


@pytest.mark.parametrize("n_stems", [200, 201])
def test_fingerprint_cap(n_stems):
    # Block 0 holds stems t0.. with falling sums; t50 is lowered to tie with the last stem.
    postings, tfs, idf = {}, {}, {}
    for i in range(n_stems):
        postings[f"t{i}"] = np.array([0], np.int32)
        tfs[f"t{i}"] = np.array([1000 - i], np.float32)
        idf[f"t{i}"] = 1.0
    tfs["t50"] = tfs[f"t{n_stems - 1}"].copy()
    sw.build_shuntway_index(postings, tfs, idf, None, 8 * BLOCK)
    block = sw._block_terms[0]
    assert len(block) == 200
    if n_stems == 200:
        assert list(block) == [f"t{i}" for i in range(200)]  # unsorted, in first-insertion order
    else:
        # Sorted by sum; of the two equal smallest sums the one met later is dropped.
        assert "t200" not in block and list(block)[-1] == "t50"
        assert list(block.values()) == sorted(block.values(), reverse=True)


def test_failed_build_keeps_previous_router(routed):
    before = (sw._n_docs, sw._n_blocks, sw._block_terms, sw._block_ranges)
    postings, tfs, idf, _ = make_corpus(2100)
    del tfs["s3"]
    with pytest.raises(KeyError):
        sw.build_shuntway_index(postings, tfs, idf, None, 2100)
    assert (sw._n_docs, sw._n_blocks, sw._block_terms, sw._block_ranges) == before and sw.shuntway_indexed()
    assert len(sw.shuntway_route(["s1"], idf)) == 16 * BLOCK


def test_block_powers_are_block_means(routed):
    *_, power = routed
    assert sw._block_powers.dtype == np.float32 and sw._block_powers.shape == (24, 64) and sw._power_bins == 64
    want = np.array([power[s:e].astype(np.float64).mean(axis=0) for s, e in sw._block_ranges])
    np.testing.assert_allclose(sw._block_powers, want, rtol=1e-5)


def test_spectra_of_another_row_count_are_ignored():
    postings, tfs, idf, power = make_corpus(3000)
    sw.build_shuntway_index(postings, tfs, idf, None, 3000, power[:2999])
    assert sw._block_powers is None and sw._power_bins == 0
    stats = sw.shuntway_stats()
    assert stats["has_power_spectra"] is False and stats["power_bins"] == 0


# ---- routes ------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "tokens, with_power, top",
    [
        (["s1", "s2", "s3"], True, None),
        (["s1", "s2", "s3"], False, 5),
        (["s7", "s7", "s7", "s40"], True, 3),
        (["nowhere"], True, 4),
        ([f"s{i}" for i in range(0, 300, 7)], True, 10),
    ],
)
def test_route_takes_the_best_blocks(routed, tokens, with_power, top):
    _, _, idf, power = routed
    q = power[123] if with_power else None
    got = sw.shuntway_route(tokens, idf, q, top)
    k = top if top is not None else 16
    scores = ref_scores(sw._block_terms, sw._block_powers, tokens, idf, q)
    chosen = np.unique(np.asarray(got) // BLOCK)
    assert got.dtype == np.int32 and len(chosen) == k
    assert sorted(got) == docs_of_blocks(chosen, 6000)
    # Ties at the cut may be chosen either way: compare the chosen scores, not the block ids.
    np.testing.assert_allclose(np.sort(scores[chosen]), np.sort(scores)[-k:], rtol=1e-6)


def test_repeated_stem_scores_once(routed):
    _, _, idf, _ = routed
    assert np.array_equal(sw.shuntway_route(["s5", "s5", "s9"], idf, top_blocks=4),
                          sw.shuntway_route(["s9", "s5"], idf, top_blocks=4))


def test_zero_power_query_scores_terms_only(routed):
    _, _, idf, _ = routed
    zero = np.zeros(64, np.float32)
    assert np.array_equal(sw.shuntway_route(["s1", "s8"], idf, zero, 4), sw.shuntway_route(["s1", "s8"], idf, None, 4))


def test_block_with_zero_power_gets_cosine_zero():
    postings, tfs, idf, power = make_corpus(2304)
    power[: 3 * BLOCK] = 0.0  # blocks 0..2 have no power
    sw.build_shuntway_index(postings, tfs, idf, None, 2304, power)
    got = sw.shuntway_route([], idf, np.ones(64, np.float32), 6)
    assert sorted(got) == docs_of_blocks(range(3, 9), 2304)


@pytest.mark.parametrize(
    "n_docs, top, length",
    [
        (1793, None, 1793),     # 8 blocks, default: everything
        (4096, None, 4096),     # 16 blocks
        (3000, 0, 0),
        (3000, 12, 3000),       # at the block count
        (3000, 40, 3000),
    ],
)
def test_route_sizes(n_docs, top, length):
    _, _, idf, _ = build(n_docs)
    got = sw.shuntway_route(["s1"], idf, None, top)
    assert got.dtype == np.int32 and len(got) == length
    if length == n_docs:
        assert np.array_equal(got, np.arange(n_docs))


@pytest.mark.parametrize("last_block_chosen, length", [(False, 4096), (True, 3841)])
def test_route_of_seventeen_blocks(last_block_chosen, length):
    postings = {"first": np.array([0], np.int32), "last": np.array([4096], np.int32)}
    tfs = {k: np.ones(1, np.float32) for k in postings}
    sw.build_shuntway_index(postings, tfs, {"first": 1.0, "last": 1.0}, None, 4097)
    got = sw.shuntway_route(["last"] if last_block_chosen else ["first"], {"first": 1.0, "last": 1.0})
    assert len(got) == length and (4096 in got) is last_block_chosen


def test_route_without_matches_still_takes_k_blocks(routed):
    got = sw.shuntway_route(["nowhere"], {}, None, 3)
    assert len(got) == 3 * BLOCK and len(set(np.asarray(got) // BLOCK)) == 3


def test_documents_appended_after_the_build_are_not_routed(routed):
    _, _, idf, _ = routed
    for top in (None, 30):
        assert np.asarray(sw.shuntway_route(["s1"], idf, None, top)).max() < 6000


@pytest.mark.parametrize(
    "call, error",
    [
        (lambda idf: sw.shuntway_route(["s1"], idf, np.ones(32, np.float32)), ValueError),
        (lambda idf: sw.shuntway_route(["s1"], idf, None, -1), ValueError),
        (lambda idf: sw.shuntway_route(["s1"], None), AttributeError),
    ],
)
def test_route_errors(routed, call, error):
    with pytest.raises(error):
        call(routed[2])


# ---- statistics and rebinding --------------------------------------------------------------------


def test_stats(routed):
    stats = sw.shuntway_stats()
    total = sum(len(b) for b in sw._block_terms)
    assert list(stats) == ["indexed", "n_docs", "n_blocks", "block_size", "block_ranges", "top_blocks",
                           "total_terms_stored", "avg_terms_per_block", "has_power_spectra", "power_bins",
                           "estimated_bytes"]
    assert stats == {
        "indexed": True, "n_docs": 6000, "n_blocks": 24, "block_size": 256, "block_ranges": sw._block_ranges,
        "top_blocks": 16, "total_terms_stored": total, "avg_terms_per_block": round(total / 24, 1),
        "has_power_spectra": True, "power_bins": 64, "estimated_bytes": 80 * total + 24 * 64 * 4,
    }
    assert json.dumps(stats)


def test_rebound_attributes_are_obeyed(routed, monkeypatch):
    _, _, idf, _ = routed
    monkeypatch.setattr(sw, "TOP_BLOCKS", 2)
    assert len(sw.shuntway_route(["s1"], idf)) == 2 * BLOCK and sw.shuntway_stats()["top_blocks"] == 2
    custom = [{} for _ in range(24)]
    custom[19]["s1"] = 1.0
    monkeypatch.setattr(sw, "_block_terms", custom)
    monkeypatch.setattr(sw, "_block_powers", None)
    assert sorted(sw.shuntway_route(["s1"], idf, None, 1)) == docs_of_blocks([19], 6000)
    monkeypatch.setattr(sw, "_shuntway_indexed", False)
    assert len(sw.shuntway_route(["s1"], idf)) == 0 and sw.shuntway_stats() == {"indexed": False}


def test_rebound_block_size_is_used_by_the_build(monkeypatch):
    monkeypatch.setattr(sw, "BLOCK_SIZE", 100)
    postings, tfs, idf, power = make_corpus(900)
    sw.build_shuntway_index(postings, tfs, idf, None, 900, power)
    assert sw._n_blocks == 9 and sw._block_ranges[-1] == (800, 900)


def test_routes_on_threads_during_builds():
    import threading

    postings, tfs, idf, power = make_corpus(5000)
    sw.build_shuntway_index(postings, tfs, idf, None, 5000, power)
    errors, stop = [], threading.Event()

    def route():
        while not stop.is_set():
            try:
                got = sw.shuntway_route(["s1", "s2"], idf, power[0], 4)
                assert got.dtype == np.int32 and len(got) <= 4 * BLOCK
            except Exception as exc:  # reported below
                errors.append(exc)
                return

    threads = [threading.Thread(target=route) for _ in range(4)]
    for t in threads:
        t.start()
    for seed in range(6):
        n = 5000 if seed % 2 else 1000
        p, t_, i, pw = make_corpus(n, seed=seed)
        sw.build_shuntway_index(p, t_, i, None, n, pw)
    stop.set()
    for t in threads:
        t.join()
    assert errors == []
