"""What the store learns from use: remembered queries, knowledge artifacts and file citations,
over a real store (the fake pipeline's tokenizer: lower-cased \\w+ runs, stop words the/a/of)."""

import hashlib
import sqlite3
import threading

import pytest

from vexo_retrieval import citations as citations_module
from vexo_retrieval.corpus_store import CorpusStore

ARTIFACT_KEYS = ["answer_text", "sources_cited", "corpus_version", "chunks_processed", "batches", "hit_count",
                 "created_at", "stale", "similar", "original_query"]
SIMILAR_KEYS = ARTIFACT_KEYS[:-1] + ["similarity_score", "original_query"]
CITATION_KEYS = ["author", "author_short", "year", "title", "doi", "arxiv_id", "journal", "pages", "bibtex_key"]


@pytest.fixture
def store(engine, tmp_path):
    return CorpusStore(str(tmp_path / "data"))


def short_hash(text):
    return hashlib.sha256(text.encode()).hexdigest()[:16]


# --- remembered queries ---------------------------------------------------------------------------

@pytest.mark.parametrize("query,normalised", [
    ("Beta alpha beta", "alpha beta"),
    ("", ""),
    ("!!!", ""),
    ("Zeta ÄPFEL apfel", "apfel zeta äpfel"),
])
def test_hash_query_is_the_sorted_distinct_tokens(store, query, normalised):
    assert CorpusStore._hash_query(query) == short_hash(normalised)
    assert store._hash_query(query) == short_hash(normalised)


def test_remember_and_recall(store, tmp_path):
    assert store.recall("alpha beta") == ([], 0)
    store.remember("alpha beta", ["d1", "d2"], "HIGH")
    store.remember("BETA alpha alpha", ["d3", "d3"], "LOW")
    assert store.recall("beta ALPHA") == (["d3", "d3"], 2)
    assert store.recall("beta ALPHA") == (["d3", "d3"], 2)  # recall writes nothing
    row = store._db.execute("SELECT query_text, confidence, hit_count FROM remembered").fetchall()
    assert row == [("alpha beta", "LOW", 2)]
    store.remember("", [], "NONE")
    assert store.recall("?!") == ([], 1)
    reopened = CorpusStore(str(tmp_path / "data"))
    assert reopened.recall("alpha beta") == (["d3", "d3"], 2)


def test_values_are_never_part_of_the_statement(store):
    hostile = "x'); DROP TABLE remembered; --"
    store.remember(hostile, [hostile], hostile)
    assert store.recall(hostile) == ([hostile], 1)


def test_a_missing_confidence_fails_in_the_database(store):
    with pytest.raises(sqlite3.IntegrityError):
        store.remember("q", [], None)
    assert store.recall("q") == ([], 0)


def test_the_same_new_query_from_many_threads_counts_every_call(store):
    errors, barrier = [], threading.Barrier(8)

    def work():
        try:
            barrier.wait(timeout=10)
            for _ in range(25):
                store.remember("shared question", ["d"], "HIGH")
        except Exception as error:  # noqa: BLE001
            errors.append(error)

    threads = [threading.Thread(target=work) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=30)
    assert not any(t.is_alive() for t in threads) and errors == []
    assert store.recall("shared question") == (["d"], 200)


# --- knowledge artifacts --------------------------------------------------------------------------

def test_corpus_version_follows_the_manifest_and_the_chunk_total(store):
    assert store._corpus_version() == short_hash("0|")
    store.sources = {"b": {"chunks": 2, "ingested_at": "t2"}, "a": {"chunks": 3, "ingested_at": "t1"}}
    store._chunk_count = 5
    assert store._corpus_version() == short_hash("5|a:3:t1|b:2:t2")


def test_store_and_exact_recall(store):
    store.store_artifact("alpha beta", "The answer.", ["f1.md", "ü.md"], 12, 3)
    got = store.recall_artifact("beta alpha")
    assert list(got) == ARTIFACT_KEYS
    assert got["answer_text"] == "The answer." and got["sources_cited"] == '["f1.md", "\\u00fc.md"]'
    assert (got["chunks_processed"], got["batches"], got["hit_count"]) == (12, 3, 1)
    assert got["stale"] is False and got["similar"] is False and got["original_query"] is None
    assert store.recall_artifact("alpha beta")["hit_count"] == 2
    store._mark_artifacts_stale()
    again = store.recall_artifact("alpha beta")
    assert again["stale"] is True and again["corpus_version"] == "stale" and again["hit_count"] == 3
    store.store_artifact("alpha beta", "New.", [], 1, 1)  # replaces the row whole
    assert store.recall_artifact("alpha beta")["hit_count"] == 1


@pytest.mark.parametrize("stored,query,idf,score", [
    ("alpha beta gamma", "alpha beta", {}, 0.667),              # plain Jaccard while no index is built
    ("alpha beta gamma", "alpha beta", {"alpha": 1.0, "beta": 1.0, "gamma": 2.0}, 0.5),
    ("alpha zzz", "alpha yyy", {"alpha": 3.0, "other": 1.0}, 0.333),  # unknown terms weigh the largest IDF
])
def test_similarity_recall(store, engine, stored, query, idf, score):
    engine._idf.update(idf)
    store.store_artifact(stored, "A.", [], 1, 1)
    got = store._find_similar_artifact(query, threshold=0.0)
    assert list(got) == SIMILAR_KEYS
    assert got["similar"] is True and got["similarity_score"] == score and got["original_query"] == stored
    assert got["hit_count"] == 1


def test_similarity_threshold_ties_and_term_less_queries(store):
    store.store_artifact("alpha beta", "first", [], 1, 1)
    store.store_artifact("alpha gamma", "second", [], 1, 1)
    assert store._find_similar_artifact("alpha beta gamma delta", threshold=0.5)["answer_text"] == "first"  # tie: read first
    assert store._find_similar_artifact("alpha zed", threshold=1 / 3) is not None  # equal to the threshold
    assert store._find_similar_artifact("alpha zed", threshold=0.34) is None
    assert store._find_similar_artifact("zed", threshold=0.0) is None
    store.store_artifact("the a of x", "stops only", [], 1, 1)  # no term set: found by its hash alone
    assert store._db.execute("SELECT query_tokens FROM knowledge_artifacts WHERE answer_text = 'stops only'").fetchone() == ("",)
    assert store.recall_artifact("of the x a")["answer_text"] == "stops only"
    assert store._find_similar_artifact("the x", threshold=0.0) is None


def test_eviction_keeps_the_500_most_recently_used(store):
    for i in range(500):
        store.store_artifact(f"question{i}", "A.", [], 1, 1)
    store._db.execute("UPDATE knowledge_artifacts SET last_used = '2000-01-01T00:00:00+00:00'")
    store._db.execute("UPDATE knowledge_artifacts SET hit_count = 5")
    store._db.execute("UPDATE knowledge_artifacts SET hit_count = 1 WHERE query_text = 'question7'")
    store._db.commit()
    store.store_artifact("question3", "again", [], 1, 1)  # a hash already present evicts nothing
    assert store._db.execute("SELECT COUNT(*) FROM knowledge_artifacts").fetchone() == (500,)
    store.store_artifact("question new", "A.", [], 1, 1)
    left = {r[0] for r in store._db.execute("SELECT query_text FROM knowledge_artifacts").fetchall()}
    assert len(left) == 500 and "question7" not in left and "question new" in left


def test_a_sources_list_without_json_form_writes_nothing(store):
    with pytest.raises(TypeError):
        store.store_artifact("q", "A.", [object()], 1, 1)
    assert store._db.execute("SELECT COUNT(*) FROM knowledge_artifacts").fetchone() == (0,)


# --- file citations -------------------------------------------------------------------------------

def test_citation_columns(store, monkeypatch):
    calls = []
    monkeypatch.setattr(citations_module, "author_short", lambda a: calls.append(a) or "Short")
    store.store_citations({
        "own.pdf": {"author": "Smith, John", "author_short": "Kept", "key": "k1", "raw_bibtex": "@x{}"},
        "computed.pdf": {"author": "Smith, John", "author_short": "", "journal": "", "booktitle": "Proc."},
        "bare.pdf": {"title": "T", "doi": None},
    })
    assert calls == ["Smith, John"]
    own = store.get_citation("own.pdf")
    assert list(own) == CITATION_KEYS
    assert own["author_short"] == "Kept" and own["bibtex_key"] == "k1" and own["journal"] == ""
    computed = store.get_citation("computed.pdf")
    assert computed["author_short"] == "Short" and computed["journal"] == "Proc."
    bare = store.get_citation("bare.pdf")
    assert bare["author"] == "" and bare["author_short"] == "" and bare["doi"] is None
    store.store_citations({"own.pdf": {"title": "Only"}})
    assert store.get_citation("own.pdf") == dict.fromkeys(CITATION_KEYS, "") | {"title": "Only"}
    assert store.get_citation("missing.pdf") is None


def test_a_failing_batch_writes_nothing(store):
    with pytest.raises(AttributeError):
        store.store_citations({"a.pdf": {"title": "A"}, "b.pdf": "not a map"})
    assert store.get_citation("a.pdf") is None


def test_batch_lookup_beyond_the_variable_limit(store):
    paths = [f"dir/file{i}.pdf" for i in range(2500)]
    store.store_citations({p: {"title": p} for p in paths[::2]})
    found = store.get_citations_batch(paths + paths[:10])
    assert len(found) == 1250 and found["dir/file0.pdf"]["title"] == "dir/file0.pdf"
    assert store.get_citations_batch([]) == {} and store.get_citations_batch(["nope"]) == {}
