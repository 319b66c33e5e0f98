import re
import types

import pytest

from vexo_retrieval import _engine as real_engine


def make_fake_engine():
    """A small stand-in for the BM25 pipeline with the module interface the store relies on."""
    eng = types.ModuleType("fake_engine")
    eng.calls = []
    eng._STOP = {"the", "a", "of"}
    eng._idf, eng._postings_idx, eng._postings_tf = {}, {}, {}
    eng._doc_ids, eng._doc_texts, eng._doc_titles = [], [], []
    eng._indexed, eng._N = False, 0

    def _tokenize(text):
        return re.findall(r"\w+", text.lower())

    def index_corpus(corpus):
        eng.calls.append(("index_corpus", dict(corpus)))
        for container in (eng._idf, eng._postings_idx, eng._postings_tf, eng._doc_ids, eng._doc_texts,
                          eng._doc_titles):
            container.clear()
        for doc_id, doc in corpus.items():
            add_to_index(doc_id, doc["text"], title=doc["title"])
        eng._indexed = True

    def add_to_index(doc_id, text, title=""):
        idx = len(eng._doc_ids)
        eng._doc_ids.append(doc_id)
        eng._doc_texts.append(text)
        eng._doc_titles.append(title)
        for term in set(_tokenize(title + " " + text)):
            eng._postings_idx.setdefault(term, []).append(idx)
            eng._idf[term] = 1.0
        eng._N = len(eng._doc_ids)

    def retrieve(query, top_k=10):
        terms = set(_tokenize(query))
        scored = [(len(terms & set(_tokenize(t))), d) for d, t in zip(eng._doc_ids, eng._doc_texts)]
        return [{"doc_id": d, "score": float(s)} for s, d in sorted(scored, reverse=True) if s][:top_k]

    eng._tokenize, eng.index_corpus, eng.add_to_index, eng.retrieve = _tokenize, index_corpus, add_to_index, retrieve
    return eng


@pytest.fixture
def engine(monkeypatch):
    """Installs the fake pipeline wherever the store and the term graph reach it."""
    from vexo_retrieval import corpus_store, term_graph

    fake = make_fake_engine()
    monkeypatch.setattr(corpus_store, "_orb", fake)
    monkeypatch.setattr(term_graph, "_orb", fake)
    return fake


@pytest.fixture
def real_pipeline(monkeypatch):
    """The package's own pipeline; tests that need real retrieval skip until it exists."""
    if not hasattr(real_engine, "index_corpus"):
        pytest.skip("vexo_retrieval._engine has no index_corpus yet")
    from vexo_retrieval import corpus_store, term_graph

    monkeypatch.setattr(corpus_store, "_orb", real_engine)
    monkeypatch.setattr(term_graph, "_orb", real_engine)
    return real_engine
