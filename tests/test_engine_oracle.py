"""The index's BM25 answers against an exhaustive scorer written here, over the pipeline's own
tokenizer: Lucene's IDF ln(1 + (N - df + 0.5) / (df + 0.5)), k1 = 1.2, b = 0.75, a document's length
its title's and text's tokens, a query term weighted by how often the query says it. A comparison
with a fresh build cannot see a fault both share; this one can. The corpus has far more matching
documents than the rerank depth, and its best matches come last in row order."""

import math
import random
from collections import Counter

import pytest

from vexo_retrieval import _engine

K1, B = 1.2, 0.75
RERANK_DEPTH = 30


def make_corpus():
    rng = random.Random(7)
    filler = [f"w{i}x" for i in range(300)]
    docs = []
    for i in range(400):
        if i < 340:  # long documents, most holding a query word once
            words = rng.choices(filler, k=rng.randint(20, 80))
            if rng.random() < 0.7:
                words.insert(rng.randrange(len(words)), "zebra")
            if rng.random() < 0.3:
                words.insert(rng.randrange(len(words)), "okapi")
        else:  # short documents that say the query words often: the best matches, last in row order
            words = rng.choices(filler, k=rng.randint(5, 15)) + ["zebra"] * rng.randint(2, 4) + ["okapi"] * rng.randint(1, 3)
            rng.shuffle(words)
        docs.append((f"d{i:03d}", f"note {filler[i % 300]}", " ".join(words)))
    return docs


def oracle(docs, query):
    """Every matching document with its BM25 score, best first (ties by row order)."""
    tokens = [_engine._tokenize(title) + _engine._tokenize(text) for _, title, text in docs]
    n = len(docs)
    average = sum(len(t) for t in tokens) / n
    df = Counter(term for t in tokens for term in set(t))
    wanted = Counter(_engine._tokenize(query))
    scored = []
    for row, ((doc_id, _, _), doc_tokens) in enumerate(zip(docs, tokens)):
        tf = Counter(doc_tokens)
        score = 0.0
        for term, times in wanted.items():
            if tf[term]:
                idf = math.log(1 + (n - df[term] + 0.5) / (df[term] + 0.5))
                score += idf * times * tf[term] * (K1 + 1) / (tf[term] + K1 * (1 - B + B * len(doc_tokens) / average))
        if score > 0:
            scored.append((-score, row, doc_id))
    return [(doc_id, -neg) for neg, _, doc_id in sorted(scored)]


def assert_same_ranking(hits, expected, top_k):
    """The hits are the oracle's best top_k in its order, each with its own score; documents whose
    scores tie (within float rounding) may come in either order."""
    true_score = dict(expected)
    assert [h["score"] for h in hits] == pytest.approx([s for _, s in expected[:top_k]], rel=1e-5)
    for h, (want_id, want_score) in zip(hits, expected):
        assert h["score"] == pytest.approx(true_score.get(h["doc_id"], math.nan), rel=1e-5), h["doc_id"]
        if h["doc_id"] != want_id:
            assert true_score[h["doc_id"]] == pytest.approx(want_score, rel=1e-5), f"{h['doc_id']} for {want_id}"


@pytest.fixture
def pure_bm25(monkeypatch):
    """The pipeline with its ranking stages off: its answer is its BM25 candidates."""
    monkeypatch.setattr(_engine, "_stages", {"signals": False, "wave": False, "spatial": False, "routing": False})
    yield
    _engine._idf.clear()


QUERIES = ["zebra", "okapi", "zebra okapi", "zebra zebra okapi", "okapi w3x", "zebra unknownword"]


@pytest.mark.parametrize("query", QUERIES)
@pytest.mark.parametrize("top_k", [1, 10, 100, 400])
def test_bm25_answers_equal_an_exhaustive_scorer(pure_bm25, query, top_k):
    docs = make_corpus()
    _engine.index_corpus({doc_id: {"title": title, "text": text} for doc_id, title, text in docs})
    expected = oracle(docs, query)
    assert len(expected) > RERANK_DEPTH
    assert_same_ranking(_engine.retrieve(query, top_k=top_k), expected, top_k)


def test_after_removing_the_best_matches_the_answers_equal_the_scorer_over_the_survivors(pure_bm25):
    docs = make_corpus()
    _engine.index_corpus({doc_id: {"title": title, "text": text} for doc_id, title, text in docs})
    best = [doc_id for doc_id, _ in oracle(docs, "zebra okapi")[:15]]
    added = [("late1", "", "zebra okapi okapi"), ("late2", "zebra", "w1x w2x")]
    _engine._apply_changes(best, [(d, t, x) for d, t, x in added], "oracle", 1)
    survivors = [d for d in docs if d[0] not in best] + added
    for query in QUERIES:
        assert_same_ranking(_engine.retrieve(query, top_k=50), oracle(survivors, query), 50)


def test_the_reranked_pool_is_the_best_bm25_candidates(monkeypatch):
    """With every default stage on, the documents reranked for a top 30 are the scorer's best 30,
    each with its own BM25 score as the base of its explanation."""
    docs = make_corpus()
    _engine.index_corpus({doc_id: {"title": title, "text": text} for doc_id, title, text in docs})
    try:
        expected = oracle(docs, "zebra okapi")[:RERANK_DEPTH]
        hits = _engine.retrieve("zebra okapi", top_k=RERANK_DEPTH, explain=True)
        assert {h["doc_id"] for h in hits} == {d for d, _ in expected}
        want = dict(expected)
        for h in hits:
            assert h["signals"]["base_score"] == pytest.approx(want[h["doc_id"]], rel=1e-5)
    finally:
        _engine._idf.clear()
