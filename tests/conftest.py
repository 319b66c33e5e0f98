"""Shared test set-up.

The chunker binds ``read_file`` and ``ALL_EXTENSIONS`` of ``vexo_retrieval.readers`` when it
loads. Where the readers module is not built yet, a small stand-in takes its place so the same
tests run unchanged against the real readers once they are there.
"""

import os
import re
import sys
import types

import pytest

_PLAIN_TEXT = {
    ".txt", ".md", ".log", ".ini", ".cfg", ".csv", ".tsv", ".json", ".xml", ".yaml", ".yml", ".py",
    ".js", ".ts", ".jsx", ".tsx", ".java", ".c", ".cpp", ".hpp", ".h", ".go", ".rs", ".rb", ".sh",
    ".bash", ".zsh", ".fish", ".sql", ".html", ".htm", ".css", ".scss", ".less", ".swift", ".kt",
    ".scala", ".r", ".m", ".pl", ".lua", ".toml", ".env", ".gitignore", ".dockerfile", ".tex",
    ".bib", ".srt", ".vtt",
}
_DOCUMENTS = {
    ".pdf", ".docx", ".doc", ".xlsx", ".xls", ".pptx", ".ppt", ".rtf", ".odt", ".ods", ".odp",
    ".epub", ".eml", ".msg", ".mbox",
}
_IMAGES = {".png", ".jpg", ".jpeg", ".tiff", ".tif", ".bmp", ".gif", ".webp"}


def _stand_in_readers():
    module = types.ModuleType("vexo_retrieval.readers")
    module.ALL_EXTENSIONS = frozenset(_PLAIN_TEXT | _DOCUMENTS | _IMAGES | {".zip"})

    def read_file(path):
        name = os.path.basename(path)
        dot = name.rfind(".")
        ext = name[dot:].lower() if 0 < dot < len(name) - 1 else ""
        if ext not in _PLAIN_TEXT:
            return "", "unsupported"
        try:
            with open(path, "rb") as f:
                data = f.read()
        except OSError:
            return "", "read_error"
        try:
            return data.decode("utf-8"), ext[1:]
        except UnicodeDecodeError:
            return data.decode("latin-1"), ext[1:]

    module.read_file = read_file
    return module


try:
    import vexo_retrieval.readers  # noqa: F401
except ImportError:
    import vexo_retrieval

    sys.modules["vexo_retrieval.readers"] = vexo_retrieval.readers = _stand_in_readers()

from vexo_retrieval import _engine as real_engine  # noqa: E402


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


@pytest.fixture
def fresh_gateway(tmp_path, monkeypatch):
    """The tool gateway started afresh on a data directory of its own (tmp_path / "data")."""
    from vexo_retrieval import _engine
    from vexo_retrieval import tool_gateway as gw

    monkeypatch.setenv("VEXO_DATA_DIR", str(tmp_path / "data"))
    for name, value in [("_source_mgr", None), ("_expander", None), ("_answer_composer", None), ("_initialized", False)]:
        monkeypatch.setattr(gw, name, value)
    _engine._doc_ids.clear()
    yield gw
    _engine._doc_ids.clear()
