"""Ingesting a folder again reads only what changed: unchanged files keep their rows, changed and new
files are read, deleted files' rows go, and the rows always equal a first ingest of the folder."""

import os
import shutil

import pytest

from vexo_retrieval import chunker
from vexo_retrieval import tool_gateway as gw

OLD = 1_700_000_000  # a modification time far from now: trusted without a content hash


@pytest.fixture
def gateway(fresh_gateway):
    return fresh_gateway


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


# ---- a file held by two sources ------------------------------------------------------------------
# A record whose doc id another source holds moves that row over. When the taker goes, the file is
# in no source: the next ingest of the first source must read it again, whatever its stamp says,
# and every manifest count must follow the rows on the way.

def full_rows(store):
    return sorted(store._db.execute(
        "SELECT doc_id, title, text, source_name, source_file, line, file_mtime FROM chunks").fetchall())


def fresh_gateway_rows(tmp_path, monkeypatch, folder, name):
    """The rows a fresh data directory gets from one ingest of the folder under `name`."""
    monkeypatch.setenv("VEXO_DATA_DIR", str(tmp_path / "fresh"))
    for attr, value in [("_source_mgr", None), ("_initialized", False)]:
        monkeypatch.setattr(gw, attr, value)
    gw.ingest([str(folder)], name=name)
    return full_rows(gw._source_mgr)


def assert_counts_follow_rows(store):
    import json

    db = store._db
    on_disk = json.loads(store._sources_path().read_text())
    rows = db.execute("SELECT source_name, source_file FROM chunks").fetchall()
    for source in gw.list_sources():
        name = source["name"]
        # A source counts the rows it read last and those of files under its folders.
        roots = [r[0] for r in db.execute("SELECT place FROM source_places WHERE name = ?", (name,)).fetchall()]
        claimed = [f for n, f in rows if n == name or any(f == r or f.startswith(r + "/") for r in roots)]
        chunks, files = len(claimed), len(set(claimed))
        assert (source["chunks"], source["files"]) == (chunks, files), name
        assert (on_disk[name]["chunks"], on_disk[name]["files"]) == (chunks, files), name


@pytest.fixture
def nested(folder):
    sub = folder / "sub"
    sub.mkdir()
    write(sub, "figs.txt", "Figs grow on a tree with large lobed leaves.")
    return folder


@pytest.mark.parametrize("taker,taker_name,name", [
    ("apples.txt", "single", None),   # one file of the folder ingested on its own
    ("sub", "sub", None),             # a folder inside the folder
    ("", "second", "first"),          # the same folder under a second name
], ids=["file-under-folder", "nested-folder", "folder-under-two-names"])
def test_a_file_taken_by_a_removed_source_comes_back(gateway, nested, reads, tmp_path, monkeypatch,
                                                     taker, taker_name, name):
    folder = nested
    own = name or "docs"
    gateway.ingest([str(folder)], name=name)
    store = gateway._source_mgr
    assert_counts_follow_rows(store)

    taken = str(folder / taker) if taker else str(folder)
    gateway.ingest([taken], name=taker_name)
    assert_counts_follow_rows(store)   # both count what lies under their paths
    gateway.delete_source(taker_name)
    assert_counts_follow_rows(store)

    reads.clear()
    result = gateway.ingest([str(folder)], name=name)
    assert result["chunks"] > 0
    assert_counts_follow_rows(store)
    # Nothing left the source: the removed one released its claim, and unchanged files are not read.
    assert reads == []
    assert full_rows(store) == fresh_gateway_rows(tmp_path, monkeypatch, folder, own)


@pytest.mark.parametrize("road", ["refresh", "ingest"])
def test_a_removed_file_brought_back_unchanged_is_read_again(gateway, folder, reads, tmp_path, monkeypatch, road):
    """Stamps go with their rows: a file that left and came back with the same size and time is
    read again, whichever road dropped its rows."""
    gateway.ingest([str(folder)])
    store = gateway._source_mgr
    saved = (folder / "pears.txt").read_bytes()
    times = os.stat(folder / "pears.txt")
    os.remove(folder / "pears.txt")
    if road == "refresh":
        assert store.refresh_source("docs")["deleted_files"] == 1
    else:
        gateway.ingest([str(folder)])
    assert store._db.execute("SELECT COUNT(*) FROM file_stamps WHERE path LIKE '%pears.txt'").fetchone()[0] == 0

    (folder / "pears.txt").write_bytes(saved)
    os.utime(folder / "pears.txt", ns=(times.st_atime_ns, times.st_mtime_ns))
    reads.clear()
    gateway.ingest([str(folder)])
    assert reads == ["pears.txt"]
    assert_counts_follow_rows(store)
    assert full_rows(store) == fresh_gateway_rows(tmp_path, monkeypatch, folder, "docs")


def test_a_file_another_source_read_in_the_folder_is_no_change_for_its_refresh(gateway, folder, tmp_path):
    """A file read under another name inside a directory source's folder is held there already:
    its refresh finds nothing new and counts it."""
    gateway.ingest([str(folder)])
    store = gateway._source_mgr
    (folder / "figs.txt").write_text("Figs are soft and sweet.")
    gateway.ingest([str(folder / "figs.txt")], name="single")
    assert store.refresh_source("docs")["new_files"] == 0
    assert store._db.execute("SELECT COUNT(*) FROM chunks WHERE source_name = 'single'").fetchone()[0] == 1
    assert {s.name: s.files for s in store.get_sources()} == {"docs": 4, "single": 1}
    assert_counts_follow_rows(store)


def test_stamps_hold_the_time_to_the_nanosecond(gateway, folder, reads):
    """A time that moved by one nanosecond is a change: the stamp keeps every digit through the
    store (a float of seconds would lose the last hundreds of nanoseconds)."""
    path = folder / "pears.txt"
    base = OLD * 1_000_000_000 + 123_456_789
    os.utime(path, ns=(base, base))
    gateway.ingest([str(folder)])
    stamped = {stamp[0]: stamp[2] for stamp in gateway._source_mgr._file_stamps("docs")}
    assert stamped[str(path)] == base
    # None: untouched; a time set again, even to the same one, moved the change time: read again.
    for moved, read_again in [(None, []), (base, ["pears.txt"]), (None, []), (base + 1, ["pears.txt"]), (None, [])]:
        if moved is not None:
            os.utime(path, ns=(moved, moved))
        reads.clear()
        gateway.ingest([str(folder)])
        assert reads == read_again
