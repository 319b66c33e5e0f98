"""TriFusion: the anchor index build, the anchor search, normalisation, fused retrieval and its metrics."""

import hashlib
import math
import types

import numpy as np
import pytest

from vexo_retrieval import _engine, tri_fusion
from vexo_retrieval.tri_fusion import TriFusion

SKIP_LINE = "  ORB BVH: skipped (BM25 index not ready yet)\n"


def fake_pipeline(idf, hits=(), keyword=(), stop=frozenset({"the", "a"})):
    """A pipeline whose tokenizer splits on white space and whose results are fixed."""
    calls = []

    def retrieve(query, top_k=10):
        calls.append(("retrieve", query, top_k))
        return [dict(h) for h in hits]

    def keyword_search(query, limit=500):
        calls.append(("keyword_search", query, limit))
        return [dict(h) for h in keyword]

    return types.SimpleNamespace(_idf=dict(idf), _tokenize=lambda text: text.lower().split(), _STOP=stop,
                                 retrieve=retrieve, keyword_search=keyword_search, calls=calls)


@pytest.fixture
def orb(monkeypatch):
    pipeline = fake_pipeline({"zeta": 3.0, "alpha": 2.0, "beta": 2.0, "gamma": 0.5, "common": 0.1})
    monkeypatch.setattr(tri_fusion, "_orb", pipeline)
    return pipeline


def md5_point(stem):
    digest = hashlib.md5(stem.encode("utf-8")).digest()
    return np.array([digest[0] / 255.0, digest[1] / 255.0, digest[2] / 255.0], dtype=np.float32)


# ---- construction and stem positions -------------------------------------------------------------

def test_a_new_retriever_is_unbuilt():
    f = TriFusion()
    assert (f._anchors_per_doc, f._min_idf, f._weights) == (10, 0.5, (0.3, 0.5, 0.2))
    assert f.enabled is False and f._n_anchors == 0 and f._n_docs == 0
    assert f._build_time_ms == 0.0 and f._memory_mb == 0.0 and f._last_query is None
    assert f._anchor_positions is None and f._anchor_doc_idx is None and f._anchor_idf is None
    assert not hasattr(f, "_doc_ids") and not hasattr(f, "_doc_id_to_idx")


@pytest.mark.parametrize("args", [(3, 1.5, [1, 2, 3]), (None, None, None)])
def test_constructor_keeps_its_arguments_unvalidated(args):
    f = TriFusion(*args)
    assert (f._anchors_per_doc, f._min_idf, f._weights) == args


@pytest.mark.parametrize("stem, idf, scale", [
    ("apple", 0.0, 1.0),
    ("apple", 3.0, 2.0),
    ("apple", 1.0, math.sqrt(2.0)),
    ("naïve", 0.0, 1.0),
    ("apple", -5.0, 1.0),  # a negative IDF counts as 0: the square root stays defined
])
def test_stem_position_is_the_md5_point_spread_by_idf(stem, idf, scale):
    pos = TriFusion._stem_to_pos(stem, idf)
    assert pos.dtype == np.float32 and pos.shape == (3,)
    np.testing.assert_allclose(pos, md5_point(stem) * np.float32(scale), rtol=1e-6)
    np.testing.assert_array_equal(pos, TriFusion._stem_to_pos(stem, idf))


def test_stem_position_default_idf_is_one():
    np.testing.assert_array_equal(TriFusion._stem_to_pos("apple"), TriFusion._stem_to_pos("apple", 1.0))
    np.testing.assert_array_equal(TriFusion._stem_to_pos("apple", 0.0), md5_point("apple"))


# ---- the build -----------------------------------------------------------------------------------

def anchors_of(f):
    """Per document index: the anchor stems' IDFs in stored order."""
    out = {}
    for d, idf in zip(f._anchor_doc_idx.tolist(), f._anchor_idf.tolist()):
        out.setdefault(d, []).append(idf)
    return out


def test_build_places_the_rarest_distinct_stems_of_each_document(orb, capsys):
    f = TriFusion(anchors_per_doc=2)
    corpus = {
        "d0": {"title": "alpha", "text": "beta zeta alpha gamma"},  # zeta, then alpha beats beta (first seen)
        "d1": {"title": "", "text": "common common"},               # nothing qualifies: no anchors
        "d2": {"text": "gamma gamma"},                               # min_idf itself qualifies
    }
    assert f.build_index(corpus) is None
    assert capsys.readouterr().out == ""
    assert f.enabled is True and f._n_docs == 3 and f._n_anchors == 3
    assert f._doc_ids == ["d0", "d1", "d2"] and f._doc_id_to_idx == {"d0": 0, "d1": 1, "d2": 2}
    assert f._anchor_positions.dtype == np.float32 and f._anchor_positions.shape == (3, 3)
    assert f._anchor_doc_idx.dtype == np.int32 and f._anchor_idf.dtype == np.float32
    assert f._anchor_doc_idx.tolist() == [0, 0, 2]
    assert f._anchor_idf.tolist() == [3.0, 2.0, 0.5]
    np.testing.assert_array_equal(f._anchor_positions[0], TriFusion._stem_to_pos("zeta", 3.0))
    np.testing.assert_array_equal(f._anchor_positions[1], TriFusion._stem_to_pos("alpha", 2.0))
    assert f._memory_mb == 3 * 20 / 1048576 and f._build_time_ms > 0.0


def test_equal_idfs_keep_their_first_occurrence_order(orb):
    f = TriFusion(anchors_per_doc=1)
    f.build_index({"d": {"title": "beta", "text": "alpha beta"}})
    np.testing.assert_array_equal(f._anchor_positions[0], TriFusion._stem_to_pos("beta", 2.0))


@pytest.mark.parametrize("idf, per_doc, printed", [
    ({}, 10, SKIP_LINE),                      # no pipeline index yet
    ({"alpha": 0.4}, 10, ""),                 # no qualified stem
    ({"alpha": 2.0}, 0, ""),                  # no anchor slot
    ({"omega": 2.0}, 10, ""),                 # qualified stems, none in the documents
])
def test_builds_that_find_nothing_leave_the_retriever_disabled(monkeypatch, capsys, idf, per_doc, printed):
    monkeypatch.setattr(tri_fusion, "_orb", fake_pipeline(idf))
    f = TriFusion(anchors_per_doc=per_doc)
    f._n_docs = 7
    f.build_index({"d": {"text": "alpha"}})
    assert capsys.readouterr().out == printed
    assert f.enabled is False and f._n_anchors == 0 and f._anchor_positions is None
    assert f._n_docs == (7 if not idf else 1)


def test_a_build_that_finds_nothing_keeps_the_previous_anchors(orb):
    f = TriFusion()
    f.build_index({"a": {"text": "alpha"}, "b": {"text": "beta"}})
    positions, ids = f._anchor_positions, f._doc_ids
    f.build_index({"x": {"text": "common"}})
    assert f.enabled is False and f._n_docs == 1 and f._n_anchors == 2
    assert f._anchor_positions is positions and f._doc_ids is ids
    # The old arrays name documents beyond the new count: a direct search is refused, not written past.
    with pytest.raises(IndexError):
        f._bvh_query(["alpha"], {"alpha": 2.0})
    assert f.retrieve("alpha", top_k=3) == []  # disabled: the pipeline's own (empty) list


def test_memory_of_a_thousand_anchors(monkeypatch):
    idf = {f"s{i}": 1.0 for i in range(10)}
    monkeypatch.setattr(tri_fusion, "_orb", fake_pipeline(idf))
    f = TriFusion()
    f.build_index({f"d{i}": {"text": " ".join(idf)} for i in range(100)})
    assert f._n_anchors == 1000 and f._memory_mb == 0.019073486328125
    assert f.get_metrics()["memory_mb"] == 0.02


@pytest.mark.parametrize("value", [{"title": None, "text": "alpha"}, {"text": 5}, "not a map"])
def test_a_bad_corpus_value_fails_the_build_and_keeps_the_state(orb, value):
    f = TriFusion()
    f.build_index({"a": {"text": "alpha"}})
    with pytest.raises((TypeError, AttributeError)):
        f.build_index({"ok": {"text": "beta"}, "bad": value})
    assert f._n_docs == 2 and f.enabled is True and f._doc_ids == ["a"]


def test_a_stem_in_every_document_keeps_finite_positive_weights(monkeypatch):
    # Under the classic BM25 IDF a stem in every document has an IDF below zero; with min_idf
    # lowered to admit it, its anchors still weigh a little and never push a score below zero.
    n = 4
    idf = {"every": math.log((n - n + 0.5) / (n + 0.5)), "rare": math.log((n - 1 + 0.5) / 1.5), "zero": 0.0}
    monkeypatch.setattr(tri_fusion, "_orb", fake_pipeline(
        idf, hits=[{"doc_id": f"d{i}", "score": 1.0 + i} for i in range(n)]))
    f = TriFusion(min_idf=-10.0)
    f.build_index({f"d{i}": {"text": "every zero" + (" rare" if i == 0 else "")} for i in range(n)})
    assert f._n_anchors == 2 * n + 1
    assert np.all(np.isfinite(f._anchor_idf)) and np.all(f._anchor_idf > 0)
    assert np.all(np.isfinite(f._anchor_positions))
    scores = f._bvh_query(["every"], {"every": idf["every"]}, top_k=n)
    assert len(scores) == n and all(math.isfinite(s) and s > 0 for s in scores.values())
    hits = f.retrieve("every rare", top_k=10)
    assert hits and all(math.isfinite(h["score"]) and h["score"] > 0 for h in hits)


def test_build_over_the_real_pipeline_matches_the_generic_path(monkeypatch):
    corpus = {f"doc{i}": {"title": f"Report {i % 5}", "text": f"alpha beta{i % 3} gamma{i % 11} delta{i} " * 3}
              for i in range(60)}
    corpus["extra"] = {"title": "Not indexed", "text": "gamma1 delta7 unseen"}  # tokenized afresh
    _engine.index_corpus({k: v for k, v in corpus.items() if k != "extra"})
    native = TriFusion(anchors_per_doc=4, min_idf=1.0)
    native.build_index(corpus)
    through_python = types.SimpleNamespace(_idf=dict(_engine._idf.items()), _tokenize=_engine._tokenize)
    monkeypatch.setattr(tri_fusion, "_orb", through_python)
    generic = TriFusion(anchors_per_doc=4, min_idf=1.0)
    generic.build_index(corpus)
    assert native.enabled and native._n_anchors == generic._n_anchors
    for name in ["_anchor_positions", "_anchor_doc_idx", "_anchor_idf"]:
        np.testing.assert_array_equal(getattr(native, name), getattr(generic, name))
    assert native._doc_ids == generic._doc_ids == list(corpus)


# ---- the anchor search ---------------------------------------------------------------------------

def reference_scores(positions, doc_idx, anchor_idf, n_docs, stems, idf, decay=5.0):
    acc = np.zeros(n_docs, dtype=np.float64)
    for stem in stems:
        q = idf.get(stem, 1.0)
        pos = TriFusion._stem_to_pos(stem, q)
        dists = np.linalg.norm(positions - pos, axis=1)
        contrib = anchor_idf * np.float32(q) * np.exp(-dists * np.float32(decay))
        np.add.at(acc, doc_idx, contrib)
    return acc


@pytest.fixture
def random_anchors():
    rng = np.random.default_rng(7)
    stems = [f"stem{i}" for i in range(12)]
    idf = {s: float(rng.uniform(0.5, 4.0)) for s in stems}
    rows = [(d, s) for d in range(30) for s in rng.choice(stems, size=3, replace=False)]
    positions = np.array([TriFusion._stem_to_pos(s, idf[s]) for _, s in rows], dtype=np.float32)
    doc_idx = np.array([d for d, _ in rows], dtype=np.int32)
    anchor_idf = np.array([idf[s] for _, s in rows], dtype=np.float32)
    f = TriFusion()
    f._anchor_positions, f._anchor_doc_idx, f._anchor_idf, f._n_docs = positions, doc_idx, anchor_idf, 32
    return f, idf


@pytest.mark.parametrize("top_k", [100, 32, 10, 1])
def test_anchor_search_matches_the_brute_force_formula(random_anchors, top_k):
    f, idf = random_anchors
    stems = ["stem1", "stem5", "unknown"]
    got = f._bvh_query(stems, idf, top_k=top_k)
    ref = reference_scores(f._anchor_positions, f._anchor_doc_idx, f._anchor_idf, 32, stems, idf)
    if top_k >= 32:
        # every nonzero document, ascending (the last two documents have no anchors)
        assert list(got) == [d for d in range(32) if ref[d] != 0] == list(range(30))
    else:
        assert sorted(got) == sorted(np.argsort(-ref, kind="stable")[:top_k].tolist())
    for d, s in got.items():
        assert isinstance(d, int) and s == pytest.approx(ref[d], rel=1e-6)


def test_a_built_index_searches_like_its_published_arrays(orb):
    f = TriFusion(anchors_per_doc=3)
    f.build_index({f"d{i}": {"text": " ".join(["alpha", "beta", "zeta", "gamma"][i % 4:])} for i in range(9)})
    query = (["alpha", "zeta", "other"], {"alpha": 2.0, "zeta": 3.0})
    built = f._bvh_query(*query, top_k=500)
    f._anchor_positions = f._anchor_positions.copy()  # a caller's own array: the brute-force path
    copied = f._bvh_query(*query, top_k=500)
    assert list(built) == list(copied)
    assert list(built.values()) == pytest.approx(list(copied.values()), rel=1e-6)


@pytest.mark.parametrize("stems, built", [([], True), (["alpha"], False)])
def test_anchor_search_without_stems_or_index_is_empty(orb, stems, built):
    f = TriFusion()
    if built:
        f.build_index({"a": {"text": "alpha"}})
    assert f._bvh_query(stems, {}) == {}


def test_several_anchors_near_the_query_add_up():
    f = TriFusion()
    p = TriFusion._stem_to_pos("alpha", 2.0)
    f._anchor_positions = np.array([p, p, p], dtype=np.float32)
    f._anchor_doc_idx = np.array([0, 0, 1], dtype=np.int32)
    f._anchor_idf = np.array([2.0, 2.0, 2.0], dtype=np.float32)
    f._n_docs = 2
    assert f._bvh_query(["alpha"], {"alpha": 2.0}) == {0: 8.0, 1: 4.0}
    assert f._bvh_query(["alpha"], {"alpha": 2.0}, top_k=1) == {0: 8.0}
    assert f._bvh_query(["alpha"], {"alpha": 2.0}, top_k=0) == {}


@pytest.mark.parametrize("doc_idx", [[0, 5], [0, -1]])
def test_anchor_search_refuses_document_indices_outside_the_index(doc_idx):
    f = TriFusion()
    f._anchor_positions = np.zeros((2, 3), dtype=np.float32)
    f._anchor_doc_idx = np.array(doc_idx, dtype=np.int32)
    f._anchor_idf = np.ones(2, dtype=np.float32)
    f._n_docs = 3
    with pytest.raises(IndexError):
        f._bvh_query(["alpha"], {})


# ---- normalisation --------------------------------------------------------------------------------

@pytest.mark.parametrize("scores, expected", [
    ({}, {}),
    ({"a": 7.0}, {"a": 1.0}),
    ({"a": 2.0, "b": 2.0}, {"a": 1.0, "b": 1.0}),
    ({"a": 1.0, "b": 1.0 + 1e-13}, {"a": 1.0, "b": 1.0}),
    ({"b": 3, "a": 1, "c": 2}, {"b": 1.0, "a": 0.0, "c": 0.5}),
    ({"a": -2.0, "b": 2.0}, {"a": 0.0, "b": 1.0}),
    # non-finite raw scores never make a normalised value non-finite
    ({"a": float("inf"), "b": 1.0, "c": 3.0}, {"a": 1.0, "b": 0.0, "c": 1.0}),
    ({"a": float("nan"), "b": 1.0}, {"a": 0.0, "b": 1.0}),
])
def test_normalize(scores, expected):
    got = TriFusion._normalize(scores)
    assert got == expected and list(got) == list(expected)


# ---- fused retrieval -------------------------------------------------------------------------------

def fused(monkeypatch, anchors, bm25, keyword, **kw):
    """A built retriever whose three signals return exactly the given doc id -> score maps."""
    pipeline = fake_pipeline({"alpha": 2.0}, hits=[{"doc_id": d, "score": s} for d, s in bm25.items()],
                             keyword=[{"doc_id": d, "score": s} for d, s in keyword.items()])
    monkeypatch.setattr(tri_fusion, "_orb", pipeline)
    f = TriFusion(**kw)
    ids = sorted(set(anchors) | set(bm25) | set(keyword) | {"pad"})
    f.build_index({d: {"text": "alpha"} for d in ids})
    f._bvh_query = lambda stems, idf, top_k=500: {ids.index(d): s for d, s in anchors.items()}
    return f, pipeline


def by_id(hits):
    return {h["doc_id"]: (round(h["score"], 12), h["ray_hits"]) for h in hits}


def test_fused_scores_follow_the_weights_and_consensus_bonus(monkeypatch):
    f, _ = fused(monkeypatch,
                 anchors={"all": 9.0, "low": 1.0},
                 bm25={"all": 5.0, "two": 5.0, "one": 5.0, "low": 1.0},
                 keyword={"all": 2.0, "two": 2.0, "low": 1.0})
    hits = f.retrieve("alpha", top_k=10)
    assert [h["doc_id"] for h in hits] == ["all", "two", "one"]
    assert by_id(hits) == {"all": (1.3, 3), "two": (round((0.5 + 0.2) * 1.15, 12), 2), "one": (0.5, 1)}
    stats = f._last_query
    assert list(stats) == ["bvh_ms", "bm25_ms", "keyword_ms", "fusion_ms", "total_ms", "ray_consensus",
                           "signal_contributions", "candidates"]
    # "low" is the lowest of every signal: 0.0 everywhere, counted under one, not returned
    assert stats["ray_consensus"] == {"three": 1, "two": 1, "one": 2}
    assert stats["candidates"] == {"bvh": 2, "bm25": 4, "keyword": 3, "fused": 4}
    assert stats["signal_contributions"] == {"bvh_pct": round(10 / 31 * 100, 1), "bm25_pct": round(16 / 31 * 100, 1),
                                             "keyword_pct": round(5 / 31 * 100, 1)}


@pytest.mark.parametrize("weights, expected", [
    ((1.0, 0.0, 0.0), {"x": (1.0, 1)}),
    ((0.0, 1.0, 1.0), {}),  # found only by the anchor signal, whose weight is 0: score 0, dropped
    ((0.5, 0.5, 0.0), {"x": (0.5, 1)}),
])
def test_a_document_of_one_signal_scores_its_weight(monkeypatch, weights, expected):
    f, _ = fused(monkeypatch, anchors={"x": 3.0}, bm25={}, keyword={}, weights=weights)
    assert by_id(f.retrieve("alpha")) == expected


def test_top_k_cuts_after_the_sort_and_zero_counts_the_query(monkeypatch):
    f, _ = fused(monkeypatch, anchors={}, bm25={"a": 3.0, "b": 2.0, "c": 1.0}, keyword={})
    assert [h["doc_id"] for h in f.retrieve("alpha", top_k=1)] == ["a"]
    assert f.retrieve("alpha", top_k=0) == []
    assert f._query_count == 2 and f._last_query["candidates"]["fused"] == 3


def test_no_signal_gives_an_empty_list_and_zero_shares(monkeypatch):
    f, _ = fused(monkeypatch, anchors={}, bm25={}, keyword={})
    assert f.retrieve("nothing") == []
    assert f._last_query["signal_contributions"] == {"bvh_pct": 0.0, "bm25_pct": 0.0, "keyword_pct": 0.0}
    assert f._last_query["ray_consensus"] == {"three": 0, "two": 0, "one": 0} and f._query_count == 1


def test_query_stems_drop_stop_words_and_short_tokens_unless_nothing_is_left(monkeypatch):
    f, _ = fused(monkeypatch, anchors={}, bm25={}, keyword={})
    seen = []
    f._bvh_query = lambda stems, idf, top_k=500: seen.append((list(stems), dict(idf))) or {}
    f.retrieve("The alpha x alpha beta")
    f.retrieve("the a x y z w v u")
    f.retrieve("")
    assert seen[0] == (["alpha", "beta"], {"alpha": 2.0, "beta": 1.0})
    assert seen[1][0] == ["the", "a", "x", "y", "z"]
    assert seen[2] == ([], {})


def test_a_disabled_retriever_passes_the_pipeline_list_through(orb):
    f = TriFusion()
    sentinel = [{"doc_id": "p", "score": 1.0}]
    orb.retrieve = lambda query, top_k=10: sentinel if top_k == 7 else None
    assert f.retrieve("alpha", top_k=7) is sentinel
    assert f._query_count == 0 and f._last_query is None and f._total_ms == 0.0


@pytest.mark.parametrize("breakage, error", [
    ("weights", ValueError),
    ("pipeline", RuntimeError),
    ("hit", KeyError),
])
def test_a_failing_query_changes_no_counter(monkeypatch, breakage, error):
    f, pipeline = fused(monkeypatch, anchors={}, bm25={"a": 1.0}, keyword={})
    f.retrieve("alpha")
    before = (f._query_count, f._last_query, f._total_ms)
    if breakage == "weights":
        f._weights = (0.3, 0.7)
    elif breakage == "pipeline":
        pipeline.keyword_search = lambda query, limit=500: (_ for _ in ()).throw(RuntimeError("down"))
    else:
        pipeline.retrieve = lambda query, top_k=10: [{"score": 1.0}]
    with pytest.raises(error):
        f.retrieve("alpha")
    assert (f._query_count, f._last_query, f._total_ms) == before


def test_each_signal_asks_for_500_candidates(monkeypatch):
    f, pipeline = fused(monkeypatch, anchors={}, bm25={"a": 1.0}, keyword={})
    asked = []
    f._bvh_query = lambda stems, idf, top_k=500, decay=5.0: asked.append((top_k, decay)) or {}
    f.retrieve("alpha", top_k=3)
    assert asked == [(500, 5.0)]
    assert pipeline.calls[-2:] == [("retrieve", "alpha", 500), ("keyword_search", "alpha", 500)]


def test_anchor_indices_beyond_the_document_list_are_dropped(monkeypatch):
    f, _ = fused(monkeypatch, anchors={}, bm25={}, keyword={})
    f._bvh_query = lambda stems, idf, top_k=500: {0: 2.0, 99: 5.0}
    assert [h["doc_id"] for h in f.retrieve("alpha")] == [f._doc_ids[0]]


# ---- metrics ----------------------------------------------------------------------------------------

def test_metrics_of_a_fresh_retriever():
    assert TriFusion().get_metrics() == {
        "enabled": False, "n_anchors": 0, "n_docs": 0, "build_time_ms": 0.0, "memory_mb": 0.0, "query_count": 0,
        "avg_bvh_ms": 0.0, "avg_bm25_ms": 0.0, "avg_keyword_ms": 0.0, "avg_fusion_ms": 0.0, "avg_total_ms": 0.0,
        "last_query": None}


def test_metrics_average_and_round_the_running_sums(monkeypatch):
    f, _ = fused(monkeypatch, anchors={}, bm25={"a": 1.0}, keyword={})
    f.retrieve("alpha")
    f._query_count, f._total_bvh_ms, f._total_ms = 4, 1.0, 0.125
    f._build_time_ms, f._memory_mb = 12.25, 0.125
    m = f.get_metrics()
    assert list(m) == ["enabled", "n_anchors", "n_docs", "build_time_ms", "memory_mb", "query_count", "avg_bvh_ms",
                       "avg_bm25_ms", "avg_keyword_ms", "avg_fusion_ms", "avg_total_ms", "last_query"]
    assert (m["avg_bvh_ms"], m["avg_total_ms"], m["build_time_ms"], m["memory_mb"]) == (0.25, 0.03, 12.2, 0.12)
    assert m["last_query"] is f._last_query and m["enabled"] is True


# ---- over the real pipeline and store ----------------------------------------------------------------

def test_fused_retrieval_over_the_real_pipeline():
    corpus = {f"d{i}": {"title": f"note {i}", "text": f"orchard apples pears {'quince ' * (i % 4)}plums{i}"}
              for i in range(40)}
    _engine.index_corpus(corpus)
    f = TriFusion()
    f.build_index(corpus)
    hits = f.retrieve("quince plums7", top_k=5)
    assert hits[0]["doc_id"] == "d7" and hits[0]["ray_hits"] == 3
    assert all(h["score"] > 0 and math.isfinite(h["score"]) for h in hits)
    assert f.get_metrics()["query_count"] == 1


def test_the_corpus_store_builds_an_attached_retriever(tmp_path, capsys):
    from vexo_retrieval.corpus_store import CorpusStore

    store = CorpusStore(data_dir=str(tmp_path))
    store._tri_fusion = TriFusion()
    chunks = [{"doc_id": f"c{i}", "title": "t", "text": f"lantern harbour{i} ferry", "source_file": "/f"}
              for i in range(5)]
    store.add_chunks("s", "file", "/f", chunks)
    f = store._tri_fusion
    assert f.enabled and f._doc_ids == [f"c{i}" for i in range(5)] and f._n_anchors > 0
    assert f"    ORB BVH: {f._n_anchors:,} anchors, {f._build_time_ms:.0f}ms\n" in capsys.readouterr().out
    assert f.retrieve("harbour3")[0]["doc_id"] == "c3"
    store.remove_all()
