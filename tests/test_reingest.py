"""Ingesting a folder again reads only what changed: unchanged files keep their rows, changed and new
files are read, deleted files' rows go, and the rows always equal a first ingest of the folder."""

import os
import shutil

import pytest

from vexo_retrieval import chunker
from vexo_retrieval import tool_gateway as gw
from vexo_retrieval import _engine

OLD = 1_700_000_000  # a modification time far from now: trusted without a content hash


@pytest.fixture
def gateway(tmp_path, monkeypatch):
    monkeypatch.setenv("VEXO_DATA_DIR", str(tmp_path / "data"))
    for name, value in [("_source_mgr", None), ("_expander", None), ("_answer_composer", None), ("_initialized", False)]:
        monkeypatch.setattr(gw, name, value)
    _engine._doc_ids.clear()
    yield gw
    _engine._doc_ids.clear()


@pytest.fixture
def reads(monkeypatch):
    """The files the chunker reads, in order."""
    seen = []
    real = chunker.read_file

    def counting(path, *args, **kwargs):
        seen.append(os.path.basename(path))
        return real(path, *args, **kwargs)

    monkeypatch.setattr(chunker, "read_file", counting)
    return seen


def write(folder, name, text, mtime=OLD):
    path = folder / name
    path.write_text(text)
    if mtime is not None:
        os.utime(path, (mtime, mtime))
    return path


def rows(store):
    return sorted(store._db.execute("SELECT doc_id, title, text, source_file FROM chunks").fetchall())


def first_ingest_rows(tmp_path, folder):
    """The rows a fresh data directory gets from one ingest of the folder as it stands."""
    from vexo_retrieval.corpus_store import CorpusStore

    store = CorpusStore(str(tmp_path / "fresh"))
    records = chunker.chunk_directory(str(folder), "docs")[0]
    store.add_chunks("docs", "directory", str(folder), records)
    return rows(store)


@pytest.fixture
def folder(tmp_path):
    docs = tmp_path / "docs"
    docs.mkdir()
    write(docs, "apples.txt", "Apples grow in orchards and are picked in autumn.")
    write(docs, "pears.txt", "Pears ripen off the tree, unlike apples.")
    write(docs, "plums.md", "# Plums\n\nPlums are stone fruit.")
    write(docs, "empty.txt", "")
    return docs


def test_an_unchanged_folder_is_not_read_again(gateway, folder, reads):
    first = gateway.ingest([str(folder)])
    assert sorted(reads) == ["apples.txt", "empty.txt", "pears.txt", "plums.md"]
    store = gateway._source_mgr
    before, results = rows(store), gateway.search("apples")
    reads.clear()

    again = gateway.ingest([str(folder)])
    assert reads == []  # the file that gave no text is not read again either
    assert rows(store) == before and gateway.search("apples") == results
    assert {k: again[k] for k in ("sources_added", "chunks", "files")} == {
        k: first[k] for k in ("sources_added", "chunks", "files")}
    assert store.sources["docs"]["chunks"] == 3 and store.sources["docs"]["files"] == 3


def test_changed_new_and_deleted_files(gateway, folder, reads, tmp_path):
    gateway.ingest([str(folder)])
    reads.clear()
    write(folder, "apples.txt", "Apples are also pressed into cider.")       # new text, new time
    os.utime(folder / "pears.txt", (OLD + 60, OLD + 60))                       # only the time moved
    write(folder, "cherries.txt", "Cherries arrive in early summer.")         # new file
    os.remove(folder / "plums.md")                                              # gone

    result = gateway.ingest([str(folder)])
    assert sorted(reads) == ["apples.txt", "cherries.txt", "pears.txt"]
    store = gateway._source_mgr
    assert rows(store) == first_ingest_rows(tmp_path, folder)
    assert result["chunks"] == 3 and store.sources["docs"]["files"] == 3
    assert [hit["title"] for hit in gateway.search("cider")] == ["apples.txt"]
    assert all(hit["title"] != "plums.md" for hit in gateway.search("stone fruit plums"))


def test_a_fresh_time_is_checked_by_content(gateway, folder, reads, tmp_path):
    """An edit within the file system's clock tick keeps size and time: the content hash sees it."""
    path = write(folder, "notes.txt", "alpha beta gamma", mtime=None)  # written now: its time is racy
    gateway.ingest([str(folder)])
    stamp = os.stat(path)
    reads.clear()

    path.write_text("delta beta gamma")  # same size
    os.utime(path, ns=(stamp.st_atime_ns, stamp.st_mtime_ns))
    gateway.ingest([str(folder)])
    assert reads == ["notes.txt"]
    assert rows(gateway._source_mgr) == first_ingest_rows(tmp_path, folder)

    reads.clear()
    gateway.ingest([str(folder)])  # unchanged content: the hash vouches for it
    assert reads == []


def test_removing_the_source_forgets_its_stamps(gateway, folder, reads):
    gateway.ingest([str(folder)])
    gateway.delete_source("docs")
    reads.clear()
    gateway.ingest([str(folder)])
    assert len(reads) == 4
    assert gateway._source_mgr._db.execute("SELECT COUNT(*) FROM file_stamps").fetchone()[0] == 4


def test_a_rebound_chunk_directory_is_obeyed(gateway, folder, monkeypatch):
    gateway.ingest([str(folder)])
    calls = []
    real = chunker.chunk_directory

    def spy(path, name, skipped=None):
        calls.append(path)
        return real(path, name, skipped)

    monkeypatch.setattr(chunker, "chunk_directory", spy)
    gateway.ingest([str(folder)])
    assert calls == [str(folder)]


def test_a_moved_folder_under_the_same_name_is_read_whole(gateway, folder, reads, tmp_path):
    gateway.ingest([str(folder)], name="docs")
    moved = tmp_path / "moved"
    shutil.copytree(folder, moved)
    reads.clear()
    gateway.ingest([str(moved)], name="docs")
    assert len(reads) == 4
