"""The confidence guard: grading reranked score lists, offline analysis, and the guarded retriever."""

import dataclasses
import subprocess
import sys

import numpy as np
import pytest

from vexo_retrieval import _confidence, _engine
from vexo_retrieval._confidence import (ConfidenceMetrics, GuardedResult, GuardedRetriever, analyze_score_distribution,
                                        batch_confidence_report, compute_confidence)

# ---- constants and records ------------------------------------------------------------------------


def test_thresholds_and_stages():
    assert (_confidence._TOP_SCORE_HIGH, _confidence._TOP_SCORE_LOW, _confidence._GAP_HIGH, _confidence._GAP_LOW,
            _confidence._ENTROPY_HIGH, _confidence._VARIANCE_LOW, _confidence._TOP5_SPREAD_LOW) == (
        5.0, 2.0, 2.0, 0.5, 0.8, 1.0, 3.5)
    assert _confidence._EXPANSION_STAGES == [200, 500, 1000]


def test_records_are_dataclasses_with_fresh_defaults():
    assert [f.name for f in dataclasses.fields(ConfidenceMetrics)] == [
        "top_score", "second_score", "score_gap", "top20_mean", "top20_std", "top20_entropy", "level", "reason"]
    assert ConfidenceMetrics() == ConfidenceMetrics(0.0, 0.0, 0.0, 0.0, 0.0, 0.0, "LOW", "")
    a, b = GuardedResult(), GuardedResult()
    assert [f.name for f in dataclasses.fields(GuardedResult)] == [
        "results", "confidence", "expanded", "candidate_pool", "expansion_stages_tried", "latency_ms"]
    assert (a.results, a.expanded, a.candidate_pool, a.expansion_stages_tried, a.latency_ms) == ([], False, 200, 0, 0.0)
    assert a.results is not b.results and a.confidence is not b.confidence and a.confidence == ConfidenceMetrics()


# ---- compute_confidence ---------------------------------------------------------------------------

@pytest.mark.parametrize("scores, level, reason", [
    ([], "LOW", "insufficient_candidates"),
    ([4.0], "LOW", "insufficient_candidates"),
    ([6.0, 1.0], "HIGH", "ok"),
    ([2.0, 1.5, 1.0], "LOW", "top_score=2.00<2.0; gap=0.50<0.5; norm_entropy=0.93>0.8; std=0.41<1.0"),
    ([7.0, 6.0, 5.5, 5.0, 4.0, 3.0], "MEDIUM", "top5_spread=3.00<3.5"),
    ([0.0, -3.0], "MEDIUM", "top_score=0.00<2.0"),
    ([3.0, 2.0, 1.0, 0.0], "MEDIUM", "ok"),
    ([3.0, 1.0], "MEDIUM", "ok"),                              # std exactly 1.0 casts no vote
    ([9.0, 6.5, 6.0, 5.8, 5.5], "HIGH", "ok"),                  # spread exactly 3.5 casts no vote
    ([1.0, 9.0, 3.0], "LOW", "top_score=1.00<2.0; gap=-8.00<0.5"),  # no sorting: the first is the top
])
def test_grades_and_reasons(scores, level, reason):
    m = compute_confidence(np.array(scores, dtype=np.float64))
    assert (m.level, m.reason) == (level, reason)
    if len(scores) <= 1:
        assert m == ConfidenceMetrics(reason="insufficient_candidates")


def test_features_match_numpy():
    w = np.array([8.5, 3.2, 2.1, 1.8, 1.5, 1.2, 0.8, 0.5, 0.3, 0.1, -0.2, -0.5, -0.8, -1.0, -1.2, -1.5, -1.8, -2.0,
                  -2.2, -2.5, 99.0], dtype=np.float64)  # the 21st score is outside the window
    m = compute_confidence(w)
    window = w[:20]
    p = np.exp(window - window.max())
    p = p / p.sum()
    assert (m.top_score, m.second_score, m.score_gap) == (8.5, 3.2, 8.5 - 3.2)
    assert m.top20_mean == np.mean(window) and m.top20_std == np.std(window)
    assert m.top20_entropy == pytest.approx(-np.sum(p * np.log(p + 1e-12)) / np.log(20), rel=1e-12)
    assert all(type(getattr(m, f)) is float for f in ["top_score", "top20_mean", "top20_entropy"])


def test_thresholds_are_read_from_the_module_at_each_call(monkeypatch):
    scores = np.array([6.0, 5.9], dtype=np.float64)
    assert compute_confidence(scores).reason == "gap=0.10<0.5; norm_entropy=1.00>0.8; std=0.05<1.0"
    monkeypatch.setattr(_confidence, "_ENTROPY_HIGH", 1.5)
    monkeypatch.setattr(_confidence, "_GAP_LOW", 0.05)
    monkeypatch.setattr(_confidence, "_VARIANCE_LOW", 0.01)
    m = compute_confidence(scores)
    assert (m.level, m.reason) == ("HIGH", "ok")
    monkeypatch.setattr(_confidence, "_GAP_LOW", 0.25)
    assert compute_confidence(scores).reason == "gap=0.10<0.25"


@pytest.mark.parametrize("bad", [np.array(["a", "b"]), [object(), object()]])
def test_non_numeric_scores_raise(bad):
    with pytest.raises((TypeError, ValueError)):
        compute_confidence(bad)


# ---- offline analysis -----------------------------------------------------------------------------

def test_analysis_sorts_and_reports_in_key_order():
    a = analyze_score_distribution([1.0, 9.0, 3.0])
    assert list(a) == ["level", "top_score", "second_score", "score_gap", "top20_mean", "top20_std", "top20_entropy",
                       "reason"]
    assert (a["level"], a["top_score"], a["second_score"], a["score_gap"], a["reason"]) == ("HIGH", 9.0, 3.0, 6.0, "ok")
    assert analyze_score_distribution([])["reason"] == "insufficient_candidates"


def test_batch_report_counts_levels_and_lists_low_queries():
    report = batch_confidence_report({"weak": [1.0, 1.0, 1.0], "strong": [9.0, 1.0], "mid": [3.0, 2.0, 1.0, 0.0]})
    assert list(report) == ["high", "medium", "low", "total", "low_pct", "low_queries"]
    assert (report["high"], report["medium"], report["low"], report["total"]) == (1, 1, 1, 3)
    assert report["low_pct"] == 33.33333333333333
    assert report["low_queries"] == [{"query": "weak", "top_score": 1.0, "score_gap": 0.0,
                                      "reason": "top_score=1.00<2.0; gap=0.00<0.5; norm_entropy=1.00>0.8; std=0.00<1.0"}]
    assert batch_confidence_report({}) == {"high": 0, "medium": 0, "low": 0, "total": 0, "low_pct": 0.0,
                                           "low_queries": []}


def test_batch_report_fails_whole_on_a_bad_list():
    with pytest.raises((TypeError, ValueError)):
        batch_confidence_report({"ok": [1.0, 2.0], "bad": ["x", 1.0]})


# ---- the self-test --------------------------------------------------------------------------------

def test_self_test_runs_as_a_program():
    out = subprocess.run([sys.executable, "-m", "vexo_retrieval._confidence"], capture_output=True, text=True,
                         timeout=60, check=True).stdout.splitlines()
    assert out[0].endswith(" \u2014 confidence detection self-test") and out[1] == ""
    assert out[2:] == ["  Test HIGH: level=HIGH, top=8.5, gap=5.3, entropy=0.03",
                       "  Test LOW:  level=LOW, top=1.1, gap=0.10, entropy=1.00",
                       "  Test MED:  level=MEDIUM, top=4.5, gap=0.70, entropy=0.40",
                       "  Test WEAK: level=LOW, top=-1.5, gap=0.10, entropy=0.95",
                       "", "  All self-tests passed."]


# ---- the guarded retriever ------------------------------------------------------------------------

class Pipeline:
    """A first stage that returns the first `top_k` of a fixed list (or scripted lists per call)."""

    def __init__(self, docs=(), script=None):
        self.docs, self.script, self.calls = list(docs), script, []

    def retrieve(self, query, top_k=10):
        self.calls.append(top_k)
        if self.script is not None:
            return self.script[len(self.calls) - 1] if len(self.calls) <= len(self.script) else []
        return [{"doc_id": d, "score": float(len(self.docs) - i)} for i, d in enumerate(self.docs[:top_k])]


class Reranker:
    """Scores a pair from a table keyed by document text (default 0.0)."""

    def __init__(self, scores=None, default=0.0):
        self.scores, self.default, self.calls = scores or {}, default, []

    def predict(self, pairs, batch_size=32, show_progress_bar=True):
        self.calls.append((list(pairs), batch_size, show_progress_bar))
        return [self.scores.get(text, self.default) for _, text in pairs]


FLAT = {}  # every pair scores 0.0: always LOW


def confident_scores(n):
    # HIGH when reranked whole: one clear winner, a wide spread
    return {f"text {i}": (9.0 if i == 0 else -float(i)) for i in range(n)}


@pytest.mark.parametrize("max_expansion, stages", [
    (1000, [200, 500, 1000]), (500, [200, 500]), (300, [200, 300]), (150, [150]), (2000, [200, 500, 1000, 2000]),
])
def test_stage_lists(max_expansion, stages):
    g = GuardedRetriever(Pipeline(), Reranker(), {}, max_expansion)
    assert g._stages == stages and g._max_expansion == max_expansion


def test_the_collaborators_are_held_unvalidated():
    g = GuardedRetriever(None, None, {}, 7)
    assert (g._orb, g._reranker, g._doc_texts, g._stages) == (None, None, {}, [7])
    texts = {}
    g = GuardedRetriever(orb_pipeline=None, reranker=None, doc_texts=None)
    assert g._doc_texts is None and g._stages == [200, 500, 1000]
    assert GuardedRetriever(_engine, None, texts)._doc_texts is texts


def test_stages_are_read_at_construction(monkeypatch):
    monkeypatch.setattr(_confidence, "_EXPANSION_STAGES", [50, 100])
    g = GuardedRetriever(Pipeline(), Reranker(), {}, max_expansion=100)
    monkeypatch.setattr(_confidence, "_EXPANSION_STAGES", [200])
    assert g._stages == [50, 100]


def test_a_confident_first_stage_stops_at_once():
    docs = [f"d{i}" for i in range(300)]
    texts = {d: f"text {i}" for i, d in enumerate(docs)}
    pipeline, reranker = Pipeline(docs), Reranker(confident_scores(300))
    r = GuardedRetriever(pipeline, reranker, texts).retrieve("q", top_k=3)
    assert pipeline.calls == [200] and len(reranker.calls) == 1
    pairs, batch, progress = reranker.calls[0]
    assert (len(pairs), batch, progress, pairs[0]) == (200, 64, False, ("q", "text 0"))
    assert r.confidence.level == "HIGH" and r.expanded is False
    assert (r.candidate_pool, r.expansion_stages_tried) == (200, 1)
    assert r.results == [{"doc_id": "d0", "score": 9.0, "prefilter_score": 300.0},
                         {"doc_id": "d1", "score": -1.0, "prefilter_score": 299.0},
                         {"doc_id": "d2", "score": -2.0, "prefilter_score": 298.0}]
    assert r.latency_ms > 0.0


def test_an_empty_first_stage_returns_the_defaults():
    reranker = Reranker()
    r = GuardedRetriever(Pipeline(), reranker, {}).retrieve("q")
    assert reranker.calls == [] and r.latency_ms > 0.0
    assert (r.results, r.confidence, r.expanded, r.candidate_pool, r.expansion_stages_tried) == (
        [], ConfidenceMetrics(), False, 200, 0)


def test_a_low_stage_followed_by_an_empty_one_keeps_the_first():
    pipeline = Pipeline(script=[[{"doc_id": "a", "score": 1.0}, {"doc_id": "b", "score": 0.5}]])
    r = GuardedRetriever(pipeline, Reranker(FLAT), {}).retrieve("q")
    assert pipeline.calls == [200, 500]
    assert [h["doc_id"] for h in r.results] == ["a", "b"] and r.confidence.level == "LOW"
    assert (r.expanded, r.candidate_pool, r.expansion_stages_tried) == (True, 200, 1)


def test_a_small_corpus_that_stays_low_runs_every_stage():
    pipeline, reranker = Pipeline(["a", "b", "c"]), Reranker(FLAT)
    r = GuardedRetriever(pipeline, reranker, {}).retrieve("q")
    assert pipeline.calls == [200, 500, 1000] and len(reranker.calls) == 3
    assert (r.expanded, r.candidate_pool, r.expansion_stages_tried) == (True, 1000, 3)


def test_a_single_stage_never_expands():
    r = GuardedRetriever(Pipeline(["a", "b"]), Reranker(FLAT), {}, max_expansion=150).retrieve("q")
    assert (r.expanded, r.candidate_pool, r.expansion_stages_tried, r.confidence.level) == (False, 150, 1, "LOW")


def test_top_k_zero_still_grades_every_candidate():
    docs = [f"d{i}" for i in range(10)]
    texts = {d: f"text {i}" for i, d in enumerate(docs)}
    r = GuardedRetriever(Pipeline(docs), Reranker(confident_scores(10)), texts).retrieve("q", top_k=0)
    assert r.results == [] and r.confidence.top_score == 9.0 and r.confidence.second_score == -1.0


def test_candidates_without_text_or_score_are_still_ranked():
    pipeline = Pipeline(script=[[{"doc_id": "x"}, {"doc_id": "y", "score": 3}]])
    texts = {"y": "y" * 5000}
    reranker = Reranker({"": 1.0, "y" * 2000: 0.5})
    r = GuardedRetriever(pipeline, reranker, texts, max_expansion=150).retrieve("q")
    assert [p[1] for p in reranker.calls[0][0]] == ["", "y" * 2000]
    assert r.results == [{"doc_id": "x", "score": 1.0, "prefilter_score": 0.0},
                         {"doc_id": "y", "score": 0.5, "prefilter_score": 3}]


@pytest.mark.parametrize("scores, error", [
    ([1.0], ValueError),             # fewer scores than pairs: never a shorter list
    ([1.0, 2.0, 3.0], ValueError),   # more scores than pairs
    (RuntimeError("model gone"), RuntimeError),
])
def test_reranker_failures_reach_the_caller(scores, error):
    class Broken:
        def predict(self, pairs, batch_size=64, show_progress_bar=False):
            if isinstance(scores, Exception):
                raise scores
            return scores

    g = GuardedRetriever(Pipeline(["a", "b"]), Broken(), {})
    with pytest.raises(error):
        g.retrieve("q")
    with pytest.raises(error):
        g.retrieve_with_fallback("q", bm25_fallback=lambda q, top_k=200: [{"doc_id": "z"}])


@pytest.mark.parametrize("candidate, texts, error", [
    ({"score": 1.0}, {}, KeyError),
    ({"doc_id": "a"}, {"a": None}, TypeError),
])
def test_bad_candidates_fail_the_call(candidate, texts, error):
    with pytest.raises(error):
        GuardedRetriever(Pipeline(script=[[candidate]]), Reranker(), texts).retrieve("q")


def test_a_failing_first_stage_reaches_the_caller():
    class Down:
        def retrieve(self, query, top_k=10):
            raise ConnectionError("index offline")

    with pytest.raises(ConnectionError):
        GuardedRetriever(Down(), Reranker(), {}).retrieve("q")


# ---- the fallback merge ---------------------------------------------------------------------------

def fallback_of(*hits):
    calls = []

    def fallback(query, top_k=10):
        calls.append((query, top_k))
        return list(hits)

    fallback.calls = calls
    return fallback


def test_a_grade_other_than_low_skips_the_fallback():
    docs = [f"d{i}" for i in range(20)]
    texts = {d: f"text {i}" for i, d in enumerate(docs)}
    fallback = fallback_of({"doc_id": "new"})
    g = GuardedRetriever(Pipeline(docs), Reranker(confident_scores(20)), texts)
    r = g.retrieve_with_fallback("q", top_k=2, bm25_fallback=fallback)
    assert fallback.calls == [] and r.confidence.level == "HIGH" and len(r.results) == 2


@pytest.mark.parametrize("hits", [[], None, [{"doc_id": "a", "score": 1.0}]])
def test_a_fallback_with_nothing_new_leaves_the_result(hits):
    pipeline = Pipeline(["a", "b"])
    fallback = lambda q, top_k=200: hits  # noqa: E731
    g = GuardedRetriever(pipeline, Reranker(FLAT), {}, max_expansion=150)
    plain = g.retrieve("q")
    r = g.retrieve_with_fallback("q", bm25_fallback=fallback)
    assert r.results == plain.results and r.candidate_pool == 150
    assert r.latency_ms < plain.latency_ms + 1000  # not increased by a fallback duration beyond the call's own


def test_fallback_hits_merge_reranked_and_marked():
    pipeline = Pipeline(["a", "b"])
    texts = {"a": "A", "b": "B", "n1": "N1", "n2": "N2"}
    reranker = Reranker({"A": 1.0, "B": 0.5, "N1": 1.0, "N2": 3.0})
    fallback = fallback_of({"doc_id": "b", "score": 9.0}, {"doc_id": "n1", "score": 4.0},
                           {"doc_id": "n2"}, {"doc_id": "n1", "score": 4.0})
    g = GuardedRetriever(pipeline, reranker, texts, max_expansion=150)
    r = g.retrieve_with_fallback("q", top_k=10, bm25_fallback=fallback)
    assert fallback.calls == [("q", 200)] and pipeline.calls == [150, 150]
    assert r.results == [
        {"doc_id": "n2", "score": 3.0, "prefilter_score": 0.0, "source": "bm25_fallback"},
        {"doc_id": "a", "score": 1.0, "prefilter_score": 2.0},  # a guarded hit wins a tie
        {"doc_id": "n1", "score": 1.0, "prefilter_score": 4.0, "source": "bm25_fallback"},
        {"doc_id": "n1", "score": 1.0, "prefilter_score": 4.0, "source": "bm25_fallback"},  # listed twice: kept twice
        {"doc_id": "b", "score": 0.5, "prefilter_score": 1.0},
    ]
    assert r.candidate_pool == 150 + 3 and r.expansion_stages_tried == 1
    assert r.confidence == compute_confidence(np.array([3.0, 1.0, 1.0, 1.0, 0.5]))


def test_the_fallback_after_an_empty_first_stage():
    fallback = fallback_of({"doc_id": "x", "score": 2.0}, {"doc_id": "y", "score": 1.0})
    g = GuardedRetriever(Pipeline(), Reranker({"X": 2.0}), {"x": "X", "y": "Y"})
    r = g.retrieve_with_fallback("q", top_k=1, bm25_fallback=fallback)
    assert r.results == [{"doc_id": "x", "score": 2.0, "prefilter_score": 2.0, "source": "bm25_fallback"}]
    assert (r.candidate_pool, r.expanded, r.expansion_stages_tried) == (202, False, 0)


def test_the_guard_over_the_real_pipeline():
    corpus = {f"p{i}": {"title": f"page {i}", "text": f"river {'delta ' * (i % 5)}boat{i}"} for i in range(300)}
    _engine.index_corpus(corpus)
    texts = {d: v["text"] for d, v in corpus.items()}

    class OverlapReranker:
        """4 per query word the text holds: a crude cross-encoder on the thresholds' scale."""

        def predict(self, pairs, batch_size=64, show_progress_bar=False):
            return np.array([4.0 * sum(w in t.split() for w in q.split()) for q, t in pairs])

    g = GuardedRetriever(_engine, OverlapReranker(), texts)
    r = g.retrieve("delta boat7", top_k=5)
    assert r.results[0] == {"doc_id": "p7", "score": 8.0, "prefilter_score": r.results[0]["prefilter_score"]}
    assert (r.confidence.level, r.expansion_stages_tried, r.candidate_pool) == ("MEDIUM", 1, 200)
    assert all(h["prefilter_score"] > 0 for h in r.results)
    # the fallback merges pipeline hits beyond the pool only; a BM25 fallback adds nothing here
    fallback = lambda q, top_k=200: _engine.retrieve(q, top_k=top_k)  # noqa: E731
    again = g.retrieve_with_fallback("delta boat7", top_k=5, bm25_fallback=fallback)
    assert [h["doc_id"] for h in again.results] == [h["doc_id"] for h in r.results]
