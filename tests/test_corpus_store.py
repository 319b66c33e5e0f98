import json
import os
import signal
import sqlite3
import subprocess
import sys
import textwrap
import threading
import time

import pytest

from vexo_retrieval import corpus_store
from vexo_retrieval.corpus_store import CorpusStore
from vexo_retrieval.models import Source


def recs(*ids, source_file=None, **extra):
    out = []
    for doc_id in ids:
        r = {"doc_id": doc_id, "title": f"Title {doc_id}", "text": f"text of {doc_id}", **extra}
        if source_file is not None:
            r["source_file"] = source_file
        out.append(r)
    return out


def wait_idle(store, seconds=120):
    """Waits (generously: the machine may be busy) for the start-up indexing to end."""
    deadline = time.monotonic() + seconds
    while store.indexing:
        assert time.monotonic() < deadline, "start-up indexing did not end"
        time.sleep(0.01)


def rows(store, where="1"):
    return store._db.execute(f"SELECT doc_id, title, text, source_name, source_file, line, file_mtime "
                             f"FROM chunks WHERE {where} ORDER BY doc_id").fetchall()


class FakeFusion:
    def __init__(self, anchors=1234567, ms=12.5):
        self._n_anchors, self._build_time_ms, self.built = anchors, ms, []

    def build_index(self, corpus):
        self.built.append(sorted(corpus))


class FakeExpander:
    def __init__(self):
        self.calls = []

    def build_from_corpus(self, db, merge=False):
        self.calls.append((db, merge))


@pytest.fixture
def data_dir(tmp_path):
    return str(tmp_path / "data" / "nested")


@pytest.fixture
def store(engine, data_dir):
    return CorpusStore(data_dir)


def add_artifact(store, version="v1"):
    store._db.execute("INSERT OR REPLACE INTO knowledge_artifacts (query_hash, query_text, answer_text, "
                      "sources_cited, corpus_version, chunks_processed, batches, created_at, last_used) "
                      "VALUES ('h', 'q', 'a', '[]', ?, 1, 1, 't', 't')", (version,))
    store._db.commit()


# ---- construction, schema and manifest -----------------------------------------------------------

def test_new_directory_gets_the_schema_and_nothing_else(store, data_dir, capsys):
    db = store._db
    tables = [r[0] for r in db.execute("SELECT name FROM sqlite_master WHERE type='table' ORDER BY rowid")]
    # The manifest's facts live beside the rows they describe, so no crash can split them; the
    # journal of chunk changes is written by triggers in the same transactions; file stamps let a
    # folder ingested again skip its unchanged files; the places of sources' paths and files say
    # which rows a path or a file owns, whatever the working folder of a later command; a mark says
    # a write's rows were committed before what is built from them took them; places a restore kept
    # unwalked are marked.
    assert tables == ["chunks", "remembered", "knowledge_artifacts", "file_citations", "source_authority",
                      "project_config", "memories", "chunk_log", "sqlite_sequence", "chunk_log_state",
                      "chunk_log_consumers", "file_stamps", "source_places", "file_places", "unfinished_writes",
                      "unwalked_places", "source_manifest"]
    triggers = [r[0] for r in db.execute("SELECT name FROM sqlite_master WHERE type='trigger' ORDER BY rowid")]
    assert triggers == ["chunk_log_added", "chunk_log_replaced", "chunk_log_removed", "chunk_log_edited"]
    columns = [r[1] for r in db.execute("PRAGMA table_info(chunks)")]
    assert columns == ["doc_id", "title", "text", "source_name", "source_file", "line", "file_mtime"]
    assert [r[1] for r in db.execute("PRAGMA table_info(knowledge_artifacts)")].count("query_tokens") == 1
    indexes = {r[0] for r in db.execute("SELECT name FROM sqlite_master WHERE type='index' AND sql IS NOT NULL")}
    assert len(indexes) == 11 and "idx_chunks_source_file" in indexes
    assert {"idx_file_places_place", "idx_file_places_root", "idx_file_stamps_path"} < indexes
    assert db.execute("PRAGMA journal_mode").fetchone() == ("wal",)
    assert store._chunk_count == 0 and store.total_chunks == 0
    assert store.indexing is False and not hasattr(store, "_indexing")
    assert store.sources == {} and store._expander is None and not hasattr(store, "_tri_fusion")
    assert not os.path.exists(os.path.join(data_dir, "sources.json"))
    assert str(store._sources_path()) == os.path.join(data_dir, "sources.json")
    assert capsys.readouterr().out == ""


def test_reopening_changes_nothing(store, data_dir):
    store.add_chunks("s", "file", "/f", recs("a", "b"))
    schema = store._db.execute("SELECT type, name, sql FROM sqlite_master ORDER BY name").fetchall()
    again = CorpusStore(data_dir)
    wait_idle(again)
    assert again._db.execute("SELECT type, name, sql FROM sqlite_master ORDER BY name").fetchall() == schema
    assert rows(again) == rows(store) and again.sources == store.sources and again.total_chunks == 2


def test_counting_the_rows_gives_the_connection_its_settings_back(store, data_dir):
    """A count passes over a whole index of corpus.db with the file unmapped, since through the
    mapping every page read maps its neighbours too; the store's settings come back after it."""
    store.add_chunks("s", "file", "/f", recs("a", "b"))
    again = CorpusStore(data_dir)
    wait_idle(again)
    assert again.total_chunks == 2 and again._chunk_count == 2
    for db in (store._db, again._db):
        assert db.execute("PRAGMA mmap_size").fetchone() == (268435456,)
        assert db.execute("PRAGMA cache_size").fetchone() == (-64000,)


def test_old_database_gains_query_tokens(engine, data_dir):
    os.makedirs(data_dir)
    old = sqlite3.connect(os.path.join(data_dir, "corpus.db"))
    old.execute("CREATE TABLE knowledge_artifacts (query_hash TEXT PRIMARY KEY, query_text TEXT NOT NULL, "
                "answer_text TEXT NOT NULL, sources_cited TEXT NOT NULL, corpus_version TEXT NOT NULL, "
                "chunks_processed INTEGER NOT NULL, batches INTEGER NOT NULL, hit_count INTEGER DEFAULT 0, "
                "created_at TEXT NOT NULL, last_used TEXT NOT NULL)")
    old.execute("INSERT INTO knowledge_artifacts VALUES ('h', 'q', 'a', '[]', 'v', 1, 1, 0, 't', 't')")
    old.commit()
    old.close()
    store = CorpusStore(data_dir)
    assert store._db.execute("SELECT query_tokens FROM knowledge_artifacts").fetchall() == [("",)]


def test_default_data_dir_is_data_beside_the_package(engine, tmp_path, monkeypatch):
    package = tmp_path / "site" / "vexo_retrieval"
    package.mkdir(parents=True)
    monkeypatch.setattr(corpus_store, "__file__", str(package / "corpus_store.so"))
    store = CorpusStore()
    assert store._data_dir == tmp_path / "site" / "_data"
    assert (tmp_path / "site" / "_data" / "corpus.db").exists()


def test_data_dir_that_is_a_file_ends_construction(engine, tmp_path):
    blocker = tmp_path / "file"
    blocker.write_text("x")
    with pytest.raises(OSError):
        CorpusStore(str(blocker))


@pytest.mark.parametrize("content", ['{"s": {"type": "fi', "not json", "", '["a list"]'])
def test_unusable_manifest_is_an_empty_one_until_the_next_change(engine, data_dir, content, capsys):
    os.makedirs(data_dir)
    path = os.path.join(data_dir, "sources.json")
    with open(path, "w") as f:
        f.write(content)
    store = CorpusStore(data_dir)
    assert store.sources == {} and capsys.readouterr().out == ""
    assert open(path).read() == content
    store.add_chunks("s", "file", "/f", recs("a"))
    assert list(json.load(open(path))) == ["s"]


def test_manifest_that_is_not_utf8_ends_construction(engine, data_dir):
    os.makedirs(data_dir)
    with open(os.path.join(data_dir, "sources.json"), "wb") as f:
        f.write(b'{"\xff": 1}')
    with pytest.raises(UnicodeDecodeError):
        CorpusStore(data_dir)


def test_manifest_layout_escapes_non_ascii_and_reads_back(store, data_dir):
    store.add_chunks("Müller 𝄞", "web", "https://x", recs("a"))
    text = open(os.path.join(data_dir, "sources.json"), "rb").read()
    assert text.isascii() and not text.endswith(b"\n")
    assert b"M\\u00fcller \\ud834\\udd1e" in text
    assert text.decode() == json.dumps(store.sources, indent=2)
    again = CorpusStore(data_dir)
    wait_idle(again)
    assert list(again.sources) == ["Müller 𝄞"]


def test_manifest_save_is_atomic_and_leaves_no_temporary_file(store, data_dir, monkeypatch):
    store.add_chunks("s", "file", "/f", recs("a"))
    before = open(os.path.join(data_dir, "sources.json")).read()
    # A value json cannot write makes the save fail before anything reaches the file.
    store.sources["bad"] = {"type": object()}
    with pytest.raises(TypeError):
        store._save_sources()
    assert open(os.path.join(data_dir, "sources.json")).read() == before
    del store.sources["bad"]
    store._save_sources()
    assert sorted(os.listdir(data_dir)) == sorted(
        n for n in os.listdir(data_dir)
        if n in {"corpus.db", "corpus.db-wal", "corpus.db-shm", "sources.json", ".vexo-data-directory", "write.lock"})


# ---- start-up indexing -------------------------------------------------------------------------

def test_startup_indexes_stored_chunks_on_a_background_thread(engine, data_dir, capsys):
    first = CorpusStore(data_dir)
    first.add_chunks("s", "file", "/f", recs("a"))
    os.remove(os.path.join(data_dir, "sources.json"))
    engine.calls.clear()
    capsys.readouterr()
    store = CorpusStore(data_dir)
    wait_idle(store)
    # corpus.db, not the file, lists the sources: a lost sources.json loses nothing.
    assert [s.name for s in store.get_sources()] == ["s"]
    assert engine.calls == [("index_corpus", {"a": {"title": "Title a", "text": "text of a"}})]
    out = capsys.readouterr().out.splitlines()
    assert out[0] == "  Background indexing 1 chunks..."
    assert out[1].startswith("  Background indexing complete: 1 chunks in ") and out[1].endswith("s")
    assert store.indexing is False


def test_indexing_flag_is_true_until_the_run_ends(engine, data_dir):
    CorpusStore(data_dir).add_chunks("s", "file", "/f", recs("a"))
    release = threading.Event()
    engine.index_corpus = lambda corpus: release.wait(10)
    store = CorpusStore(data_dir)
    assert store.indexing is True
    release.set()
    wait_idle(store)


def test_startup_failure_is_printed_and_clears_the_flag(engine, data_dir, capsys):
    CorpusStore(data_dir).add_chunks("s", "file", "/f", recs("a"))
    capsys.readouterr()

    def broken(corpus):
        raise RuntimeError("pipeline broke")

    engine.index_corpus = broken
    store = CorpusStore(data_dir)
    wait_idle(store)
    assert capsys.readouterr().out.splitlines()[-1] == "  Background indexing failed: pipeline broke"
    assert store._index_lock.acquire(blocking=False)
    store._index_lock.release()


def test_startup_run_never_replaces_a_newer_rebuild(engine, data_dir, capsys):
    CorpusStore(data_dir).add_chunks("s", "file", "/f", recs("a"))
    store = CorpusStore(data_dir)
    wait_idle(store)
    stale_snapshot = store._get_corpus_dict()
    store.add_chunks("s", "file", "/f", recs("b"))
    engine.calls.clear()
    capsys.readouterr()
    store._background_index(stale_snapshot)  # a start-up run that lost the race for the lock
    assert engine.calls == [] and capsys.readouterr().out == ""
    assert store.indexing is False


# ---- adding --------------------------------------------------------------------------------------

def test_add_chunks_stores_rows_entry_and_rebuilds(store, engine, data_dir):
    records = [
        {"doc_id": "a", "title": "A", "text": "alpha", "source_file": "/d/1.txt", "line": 3, "file_mtime": 5.5},
        {"doc_id": "b", "text": "beta", "source_file": "/d/2.txt"},
        {"doc_id": "c", "text": "gamma"},
    ]
    add_artifact(store)
    result = store.add_chunks("docs", "directory", "/d", records)
    assert result["chunks"] == 3 and result["files"] == 2 and isinstance(result["index_time_ms"], float)
    assert rows(store) == [("a", "A", "alpha", "docs", "/d/1.txt", 3, 5.5), ("b", "", "beta", "docs", "/d/2.txt", None, None),
                           ("c", "", "gamma", "docs", "/d", None, None)]
    entry = store.sources["docs"]
    assert list(entry) == ["type", "path", "chunks", "files", "ingested_at", "watch"]
    assert entry["type"] == "directory" and entry["path"] == "/d" and entry["watch"] is True
    assert entry["ingested_at"].endswith("+00:00")
    assert store.total_chunks == 3
    assert engine.calls[-1][1] == {"a": {"title": "A", "text": "alpha"}, "b": {"title": "", "text": "beta"},
                                   "c": {"title": "", "text": "gamma"}}
    assert store._db.execute("SELECT corpus_version FROM knowledge_artifacts").fetchall() == [("stale",)]
    assert json.load(open(os.path.join(data_dir, "sources.json"))) == store.sources
    assert not store._db.in_transaction


@pytest.mark.parametrize("source_files, files", [([], 1), ([None], 1), (["", ""], 1), (["x", "x", "y"], 2)])
def test_files_counts_distinct_non_empty_source_files(store, source_files, files):
    records = [{"doc_id": str(i), "text": "t", **({"source_file": f} if f is not None else {})}
               for i, f in enumerate(source_files)]
    assert store.add_chunks("s", "file", "/p", records)["files"] == files
    assert store.sources["s"]["chunks"] == len(records)


@pytest.mark.parametrize("source_type, watch", [("directory", True), ("file", False), ("git", False), ("web", False)])
def test_new_source_watch_follows_its_type(store, source_type, watch):
    store.add_chunks("s", source_type, "/p", recs("a"))
    assert store.sources["s"]["watch"] is watch


def test_adding_the_same_path_again_replaces_its_ids_and_keeps_place_and_watch(store):
    store.add_chunks("first", "directory", "/1", recs("a", "b"))
    store.add_chunks("second", "file", "/2", recs("c"))
    store.sources["first"]["watch"] = False
    added = store.add_chunks("first", "directory", "/1", [{"doc_id": "a", "text": "new a"}])
    assert added["chunks"] == 1  # the records of the call
    assert list(store.sources) == ["first", "second"]
    # The public add replaces the ids it repeats and deletes nothing else; the entry counts the rows.
    assert store.sources["first"]["chunks"] == 2 and store.sources["first"]["watch"] is False
    assert [r[:3] for r in rows(store)] == [("a", "", "new a"), ("b", "Title b", "text of b"), ("c", "Title c", "text of c")]
    assert store.total_chunks == 3 == store._count_chunks_db()


def test_adding_another_path_under_a_taken_name_merges(store):
    store.add_chunks("s", "directory", "/1", recs("a"))
    store.add_chunks("s", "directory", "/2", recs("b"))
    assert [r[0] for r in rows(store)] == ["a", "b"] and store.sources["s"]["path"] == "/2"


def test_record_stored_under_another_source_moves(store):
    store.add_chunks("one", "file", "/1", recs("a", "b"))
    store.add_chunks("two", "file", "/2", recs("a"))
    assert [r[3] for r in rows(store)] == ["two", "one"]
    # The source that lost the row counts what it still holds, in memory and on disk.
    on_disk = json.loads(store._sources_path().read_text())
    assert store.sources["one"]["chunks"] == on_disk["one"]["chunks"] == 1
    assert list(on_disk["one"]) == ["type", "path", "chunks", "files", "ingested_at", "watch"]


def test_empty_add_records_the_source_and_rebuilds(store, engine):
    expander = FakeExpander()
    store._expander = expander
    assert store.add_chunks("s", "file", "/p", []) == {"chunks": 0, "files": 1,
                                                        "index_time_ms": pytest.approx(0, abs=1000)}
    assert store.sources["s"]["chunks"] == 0 and engine.calls == [] and expander.calls == [(store._db, True)]


@pytest.mark.parametrize("bad", [{"text": "no id"}, {"doc_id": "no text"}])
def test_record_without_id_or_text_changes_nothing(store, engine, data_dir, bad):
    with pytest.raises(KeyError):
        store.add_chunks("s", "file", "/p", recs("a") + [bad])
    assert rows(store) == [] and store.sources == {} and store.total_chunks == 0 and engine.calls == []
    assert not os.path.exists(os.path.join(data_dir, "sources.json"))


def test_batch_failing_part_way_is_rolled_back_whole(store, engine):
    store.add_chunks("early", "file", "/e", recs("e"))
    engine.calls.clear()
    with pytest.raises(sqlite3.IntegrityError):
        store.add_chunks("s", "file", "/p", recs("a", "b") + [{"doc_id": "c", "text": "t", "title": None}])
    assert not store._db.in_transaction
    assert [r[0] for r in rows(store)] == ["e"] and list(store.sources) == ["early"] and store.total_chunks == 1
    assert engine.calls == []


def test_failed_rebuild_keeps_rows_and_entry_but_not_the_file(store, engine, data_dir):
    def broken(corpus):
        raise ValueError("index broke")

    engine.index_corpus = broken
    add_artifact(store)
    with pytest.raises(ValueError, match="index broke"):
        store.add_chunks("s", "file", "/p", recs("a"))
    assert [r[0] for r in rows(store)] == ["a"] and "s" in store.sources and store.total_chunks == 1
    assert not os.path.exists(os.path.join(data_dir, "sources.json"))
    assert store._db.execute("SELECT corpus_version FROM knowledge_artifacts").fetchone() == ("v1",)
    assert store.indexing is False
    engine.index_corpus = lambda corpus: None
    store.rebuild_index()


def test_manifest_write_failure_reaches_the_caller_and_keeps_the_change(store, data_dir):
    import shutil

    shutil.rmtree(data_dir)
    with pytest.raises(FileNotFoundError):
        store.add_chunks("s", "file", "/p", recs("a"))
    assert "s" in store.sources


# ---- rebuild ---------------------------------------------------------------------------------------

def test_rebuild_feeds_pipeline_fusion_and_graph_in_order(store, engine, capsys):
    order = []
    fusion, expander = FakeFusion(), FakeExpander()
    engine.index_corpus = lambda corpus: order.append("pipeline")
    fusion.build_index = lambda corpus: order.append("fusion")
    expander.build_from_corpus = lambda db, merge=False: order.append(("graph", db is store._db, merge))
    store._tri_fusion, store._expander = fusion, expander
    store._db.execute("INSERT INTO chunks VALUES ('x', 't', 'x', 's', 'f', NULL, NULL)")
    store._db.commit()
    store.rebuild_index()
    assert order == ["pipeline", "fusion", ("graph", True, True)]
    assert capsys.readouterr().out == "    ORB BVH: 1,234,567 anchors, 12ms\n"


def test_rebuild_over_no_rows_runs_only_the_graph(store, engine, capsys):
    fusion, expander = FakeFusion(), FakeExpander()
    store._tri_fusion, store._expander = fusion, expander
    store.rebuild_index()
    assert engine.calls == [] and fusion.built == [] and len(expander.calls) == 1
    assert capsys.readouterr().out == ""


def test_fusion_attached_as_none_is_skipped(store, capsys):
    store._tri_fusion = None
    store.add_chunks("s", "file", "/p", recs("a"))
    assert "ORB BVH" not in capsys.readouterr().out


@pytest.mark.parametrize("count, warned", [(500000, False), (500001, True)])
def test_size_warning_above_max_chunks(store, capsys, count, warned):
    store._chunk_count = count
    store.rebuild_index()
    line = "  WARNING: 500,001 chunks exceeds recommended max (500,000). Consider removing sources or increasing RAM.\n"
    assert capsys.readouterr().out == (line if warned else "")
    expected = "Corpus (500,001 chunks) exceeds recommended max (500,000). Performance may degrade."
    assert store.memory_warning() == (expected if warned else None)


def test_rebuild_waits_for_the_startup_run(engine, data_dir):
    CorpusStore(data_dir).add_chunks("s", "file", "/f", recs("a"))
    started, release, order = threading.Event(), threading.Event(), []

    def slow_index(corpus):
        order.append(("index", sorted(corpus)))
        if len(order) == 1:
            started.set()
            release.wait(60)

    engine.index_corpus = slow_index
    store = CorpusStore(data_dir)
    assert started.wait(60)
    store._db.execute("INSERT INTO chunks VALUES ('b', 't', 'b', 's', 'f', NULL, NULL)")
    store._db.commit()
    rebuild = threading.Thread(target=store.rebuild_index)
    rebuild.start()
    rebuild.join(0.2)
    assert rebuild.is_alive() and order == [("index", ["a"])]
    release.set()
    rebuild.join(60)
    assert order == [("index", ["a"]), ("index", ["a", "b"])] and store.indexing is False


# ---- removing ------------------------------------------------------------------------------------

@pytest.mark.parametrize("name", ["missing", "agent_memory"])
def test_removing_an_unknown_source_does_nothing(store, engine, name):
    store.add_chunks("s", "file", "/p", recs("a"))
    add_artifact(store)
    engine.calls.clear()
    assert store.remove_source(name) == {"removed": 0, "chunks_removed": 0}
    assert engine.calls == [] and store._db.execute("SELECT corpus_version FROM knowledge_artifacts").fetchone() == ("v1",)


def test_remove_source_rebuilds_from_remaining_rows(store, engine, data_dir):
    store.add_chunks("one", "file", "/1", recs("a", "b"))
    store.add_chunks("two", "file", "/2", recs("c"))
    add_artifact(store)
    assert store.remove_source("one") == {"removed": 1, "chunks_removed": 2}
    assert [r[0] for r in rows(store)] == ["c"] and list(store.sources) == ["two"] and store.total_chunks == 1
    assert list(engine.calls[-1][1]) == ["c"]
    assert store._db.execute("SELECT corpus_version FROM knowledge_artifacts").fetchone() == ("stale",)
    assert list(json.load(open(os.path.join(data_dir, "sources.json")))) == ["two"]


def test_removing_last_source_with_memories_left_rebuilds_from_them(store, engine):
    store.add_chunks("s", "file", "/p", recs("a"))
    store._db.execute("INSERT INTO chunks VALUES ('m1', 'Memory: x', 'x', 'agent_memory', 'memory', NULL, NULL)")
    store._db.commit()
    store.remove_source("s")
    assert list(engine.calls[-1][1]) == ["m1"] and store.total_chunks == 1 and store.total_sources == 0


def test_removing_last_source_resets_the_pipeline_in_place(store, engine, capsys):
    store._tri_fusion, store._expander = FakeFusion(), FakeExpander()
    store.add_chunks("s", "file", "/p", recs("a"))
    containers = [engine._postings_idx, engine._idf, engine._doc_ids, engine._doc_texts, engine._doc_titles]
    assert engine._N == 1 and all(containers)
    capsys.readouterr()
    calls = len(engine.calls)
    store.remove_source("s")
    # The pipeline is emptied, not rebuilt; the term graph is brought to no rows, as a build leaves it.
    assert len(engine.calls) == calls and len(store._expander.calls) == 2
    assert engine._indexed is False and engine._N == 0
    assert [c is getattr(engine, n) for c, n in zip(containers, ["_postings_idx", "_idf", "_doc_ids", "_doc_texts",
                                                                 "_doc_titles"])] == [True] * 5
    assert not any(containers) and capsys.readouterr().out == ""


@pytest.mark.parametrize("rows_left", [0, 2], ids=["no-rows", "rows-left"])
def test_reset_empties_the_real_pipeline_in_place(real_pipeline, data_dir, rows_left):
    """A reset empties the pipeline whatever the rows hold; the next change brings them back."""
    store = CorpusStore(data_dir)
    wait_idle(store)
    store.add_chunks("s", "file", "/p", recs("a", "b", "c"))
    if not rows_left:
        store._db.execute("DELETE FROM chunks")
        store._db.commit()
        store._chunk_count = 0
    containers = [getattr(real_pipeline, n) for n in ("_postings_idx", "_postings_tf", "_idf", "_doc_ids",
                                                       "_doc_texts", "_doc_titles")]
    store._reset_orb_index()
    assert real_pipeline._indexed is False and real_pipeline._N == 0
    assert all(c is getattr(real_pipeline, n) for c, n in zip(containers, ("_postings_idx", "_postings_tf", "_idf",
                                                                           "_doc_ids", "_doc_texts", "_doc_titles")))
    assert not any(len(c) for c in containers) and real_pipeline.retrieve("text", top_k=5) == []
    store.add_chunks("t", "file", "/q", recs("d"))
    assert sorted(h["doc_id"] for h in real_pipeline.retrieve("text", top_k=10)) == (["a", "b", "c", "d"] if rows_left
                                                                                      else ["d"])
    store._join_background()


def test_failed_rebuild_after_removal_leaves_the_file_listing_the_source(store, engine, data_dir):
    store.add_chunks("one", "file", "/1", recs("a"))
    store.add_chunks("two", "file", "/2", recs("b"))
    add_artifact(store)

    def broken(corpus):
        raise ValueError("index broke")

    engine.index_corpus = broken
    with pytest.raises(ValueError):
        store.remove_source("one")
    assert [r[0] for r in rows(store)] == ["b"] and list(store.sources) == ["two"] and store.total_chunks == 1
    assert store._db.execute("SELECT corpus_version FROM knowledge_artifacts").fetchone() == ("stale",)
    assert list(json.load(open(os.path.join(data_dir, "sources.json")))) == ["one", "two"]


def test_remove_all(store, engine, data_dir):
    store.add_chunks("one", "file", "/1", recs("a"))
    store.add_chunks("two", "file", "/2", recs("b", "c"))
    store._db.execute("INSERT INTO chunks VALUES ('m1', 'Memory: x', 'x', 'agent_memory', 'memory', NULL, NULL)")
    store._db.commit()
    add_artifact(store)
    assert store.remove_all() == {"removed": 2, "chunks_removed": 4}
    assert rows(store) == [] and store.sources == {} and store.total_chunks == 0 and engine._N == 0
    assert store._db.execute("SELECT count(*) FROM knowledge_artifacts").fetchone() == (0,)
    assert open(os.path.join(data_dir, "sources.json")).read() == "{}"
    assert store.remove_all() == {"removed": 0, "chunks_removed": 0}


# ---- lookups ----------------------------------------------------------------------------------------

def test_lookups(store):
    store.add_chunks("s", "file", "/p", [{"doc_id": "a", "title": "A", "text": "alpha", "source_file": "/f1", "line": 7},
                                         {"doc_id": "b", "title": "B", "text": "", "source_file": "/f2"}])
    store._db.execute("INSERT INTO source_authority (source_file, weight) VALUES ('/f1', 0.0)")
    store._db.commit()
    assert store.get_chunks_batch([]) == {} and store.get_chunks_batch(None) == {}
    assert store.get_chunks_batch(["zz"]) == {}
    batch = store.get_chunks_batch(["a", "a", "b", "zz"])
    assert batch == {"a": {"title": "A", "text": "alpha", "source_name": "s", "source_file": "/f1", "line": 7},
                     "b": {"title": "B", "text": "", "source_name": "s", "source_file": "/f2", "line": None}}
    assert list(batch["a"]) == ["title", "text", "source_name", "source_file", "line"]
    weights = store.get_chunks_with_authority(["a", "b"])
    assert weights["a"]["authority_weight"] == 0.0 and weights["b"]["authority_weight"] == 1.0
    assert list(weights["a"])[-1] == "authority_weight"
    assert store.get_chunk_meta("b") == {"source_name": "s", "source_file": "/f2", "line": None}
    assert store.get_chunk_meta("zz") == {}
    assert store.get_chunk_text("a") == "alpha" and store.get_chunk_text("b") == "" == store.get_chunk_text("zz")
    assert store._table_exists("chunks") and not store._table_exists("idx_chunks_source_file")


def test_get_sources_in_manifest_order(store):
    store.add_chunks("b", "directory", "/b", recs("1"))
    store.add_chunks("a", "web", "http://a", recs("2"))
    store.add_chunks("b", "directory", "/b", recs("3"))
    del store.sources["a"]["watch"]
    listed = store.get_sources()
    assert [s.name for s in listed] == ["b", "a"] and all(isinstance(s, Source) for s in listed)
    assert listed[1].watch is False and listed[0].watch is True and store.total_sources == 2
    store.sources["broken"] = {"type": "file"}
    with pytest.raises(KeyError):
        store.get_sources()


def test_attributes_are_plain(store):
    store._indexing = 1
    assert store.indexing is True
    store._chunk_count = 42
    assert store.total_chunks == 42
    store.sources = {"x": {"type": "file", "path": "/x", "chunks": 1, "files": 1, "ingested_at": "t"}}
    assert store.total_sources == 1


def test_adds_and_lookups_on_many_threads_at_once(store, data_dir):
    from vexo_retrieval.term_graph import TermGraph

    store._expander = TermGraph(store._db)
    errors = []

    def work(n):
        try:
            for k in range(5):
                name = f"src{n}-{k}"
                store.add_chunks(name, "file", f"/{name}", [{"doc_id": f"{name}:{i}", "text": f"alpha beta {name} {i}"}
                                                             for i in range(20)])
                assert len(store.get_chunks_batch([f"{name}:{i}" for i in range(20)])) == 20
            store.remove_source(f"src{n}-0")
        except Exception as e:  # reported below
            errors.append(e)

    threads = [threading.Thread(target=work, args=(n,)) for n in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert errors == [] and not any(t.is_alive() for t in threads)
    assert store._count_chunks_db() == 6 * 4 * 20 and store.total_sources == 24
    assert json.load(open(os.path.join(data_dir, "sources.json"))) == store.sources
    assert not store._db.in_transaction


# ---- crash safety ------------------------------------------------------------------------------------

CHILD = textwrap.dedent("""
    import sys, types
    from vexo_retrieval import corpus_store
    # The store's threads print console lines: they go to standard error, the marks to standard output.
    marks, sys.stdout = sys.stdout, sys.stderr
    def mark(word):
        marks.write(word + "\\n")
        marks.flush()
    engine = types.ModuleType("engine")
    engine.index_corpus = lambda corpus: None
    corpus_store._orb = engine
    store = corpus_store.CorpusStore(sys.argv[1])
    if sys.argv[2] == "seed":
        store.add_chunks("early", "file", "/early", [{"doc_id": f"e{i}", "text": f"early {i}"} for i in range(50)])
    else:
        big = [{"doc_id": f"b{i}", "text": "x" * 2000 + str(i)} for i in range(60000)]
        mark("writing")
        store.add_chunks("big", "directory", "/big", big)
        mark("finished")
""")


def test_kill_during_add_chunks_leaves_a_sound_database(data_dir):
    subprocess.run([sys.executable, "-c", CHILD, data_dir, "seed"], check=True)
    child = subprocess.Popen([sys.executable, "-c", CHILD, data_dir, "big"], stdout=subprocess.PIPE, text=True)
    while child.stdout.readline() not in ("writing\n", ""):
        pass
    wal = os.path.join(data_dir, "corpus.db-wal")
    deadline = time.time() + 60
    while time.time() < deadline and (not os.path.exists(wal) or os.path.getsize(wal) < 4_000_000):
        time.sleep(0.005)
    child.send_signal(signal.SIGKILL)
    child.wait()
    assert "finished" not in child.stdout.read()

    db = sqlite3.connect(os.path.join(data_dir, "corpus.db"))
    assert db.execute("PRAGMA integrity_check").fetchone() == ("ok",)
    assert db.execute("SELECT count(*) FROM chunks WHERE source_name = 'early'").fetchone() == (50,)
    assert db.execute("SELECT count(*) FROM chunks WHERE source_name = 'big'").fetchone() == (0,)
    assert list(json.load(open(os.path.join(data_dir, "sources.json")))) == ["early"]


# ---- end to end with the real pipeline ---------------------------------------------------------------

def test_store_drives_the_real_pipeline(real_pipeline, data_dir, capsys):
    from vexo_retrieval.term_graph import TermGraph

    store = CorpusStore(data_dir)
    store._expander = TermGraph(store._db)
    store.add_chunks("notes", "file", "/notes", [
        {"doc_id": "n:1", "title": "Rivers", "text": "The Danube flows through Vienna and Budapest."},
        {"doc_id": "n:2", "title": "Mountains", "text": "The Matterhorn rises above Zermatt."},
    ])
    hits = real_pipeline.retrieve("Matterhorn Zermatt", top_k=1)
    assert hits[0]["doc_id"] == "n:2"
    assert store.get_chunks_batch([hits[0]["doc_id"]])["n:2"]["title"] == "Mountains"

    store.remove_all()
    assert real_pipeline.retrieve("Matterhorn", top_k=1) == [] and real_pipeline._N == 0

    store.add_chunks("notes", "file", "/notes", [{"doc_id": "n:3", "title": "Lakes", "text": "Lake Geneva."}])
    restarted = CorpusStore(data_dir)  # the start-up run indexes what is stored
    wait_idle(restarted)
    assert [h["doc_id"] for h in real_pipeline.retrieve("Geneva", top_k=3)] == ["n:3"]


def test_directory_through_the_chunker_into_the_store_and_search(real_pipeline, tmp_path, capsys):
    from vexo_retrieval import chunker
    from vexo_retrieval.term_graph import TermGraph

    tree = tmp_path / "notes"
    (tree / "sub").mkdir(parents=True)
    (tree / "rivers.txt").write_text("The Danube flows through Vienna and Budapest.\n\nIt ends in the Black Sea.")
    (tree / "sub" / "peaks.md").write_text("# Alps\n\nThe Matterhorn rises above Zermatt in Valais.")
    docs, _ = chunker.chunk_directory(str(tree), "notes")
    store = CorpusStore(str(tmp_path / "data"))
    store._expander = TermGraph(store._db)
    result = store.add_chunks("notes", "directory", str(tree), docs)
    assert result["chunks"] == len(docs) >= 2 and result["files"] == 2

    hits = real_pipeline.retrieve("Matterhorn Zermatt", top_k=3)
    found = store.get_chunks_batch([h["doc_id"] for h in hits])
    assert found[hits[0]["doc_id"]]["source_file"].endswith("peaks.md")
    assert store.get_sources()[0].watch is True

    restarted = CorpusStore(str(tmp_path / "data"))
    wait_idle(restarted)
    assert restarted.get_chunks_batch([hits[0]["doc_id"]]) == {hits[0]["doc_id"]: found[hits[0]["doc_id"]]}
    assert real_pipeline.retrieve("Danube Vienna", top_k=1)[0]["doc_id"].split(":")[1] == "rivers.txt"

