"""A file's stamp vouches only for the bytes its rows were read from: two files swapping places while
a folder is read (a rename exchange, or three ordinary moves) never leave a file's rows holding the
other file's text under a stamp that says they are up to date."""

import contextlib
import ctypes
import os
import sqlite3

import pytest

from vexo_retrieval import chunker
from test_web_server_limits import guarded  # noqa: F401 (the fixture)

OLD = 1_700_000_000  # far from now: a stamp trusts the time, no content hash is taken
AT_FDCWD, RENAME_EXCHANGE = -100, 2

# Plain text is read in this process; a rich-text file by a pool worker, handed the descriptor.
CONTENTS = {
    ".txt": ("Apples grow in orchards and are picked in autumn.", "Pears ripen off the tree, unlike apples, weeks later."),
    ".rtf": ("{\\rtf1 Apples grow in orchards.}", "{\\rtf1 Pears ripen off the tree, weeks later.}"),
}


def exchange(a, b):
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.renameat2(AT_FDCWD, os.fsencode(a), AT_FDCWD, os.fsencode(b), RENAME_EXCHANGE) != 0:
        raise OSError(ctypes.get_errno(), "renameat2", a)


def three_moves(a, b):
    parked = str(a) + ".parked"
    os.rename(a, parked)
    os.rename(b, a)
    os.rename(parked, b)


SWAPS = {"exchange": exchange, "three moves": three_moves}


def write(path, text, mtime):
    path.write_text(text)
    os.utime(path, (mtime, mtime))


@pytest.fixture
def swapped_during_read(monkeypatch):
    """Arms a swap of the pair around the next read of the first file: swapped before the reader
    opens it, swapped back once it has read."""
    armed = {}
    real = chunker.read_file

    def reading(path, *args, **kwargs):
        pair = armed.pop(os.path.basename(path), None)
        if pair is None:
            return real(path, *args, **kwargs)
        swap, a, b = pair
        swap(a, b)
        try:
            return real(path, *args, **kwargs)
        finally:
            swap(a, b)

    monkeypatch.setattr(chunker, "read_file", reading)

    def arm(swap, a, b):
        armed[a.name] = (swap, a, b)

    return arm


def test_rows_carry_the_time_of_the_bytes_read(fresh_gateway, tmp_path, monkeypatch):
    """The two files change places for good while the first is read: its rows hold the text read
    and that file's time, never the time of the file now at its name."""
    docs = tmp_path / "docs"
    a, b = make_pair(docs, ".txt")
    real = chunker.read_file

    def swapped_for_good(path, *args, **kwargs):
        if os.path.basename(path) == "a.txt" and not swapped_for_good.done:
            swapped_for_good.done = True
            exchange(a, b)
        return real(path, *args, **kwargs)

    swapped_for_good.done = False
    monkeypatch.setattr(chunker, "read_file", swapped_for_good)
    fresh_gateway.ingest([str(docs)])
    with contextlib.closing(sqlite3.connect(tmp_path / "data" / "corpus.db")) as db:
        held = db.execute("SELECT text, file_mtime FROM chunks WHERE source_file = ?", (str(a),)).fetchall()
    assert [(text, mtime) for text, mtime in held] == [(CONTENTS[".txt"][0], OLD)]
    fresh_gateway.ingest([str(docs)])
    assert_rows_are_the_files(tmp_path / "data" / "corpus.db", [a, b])


def assert_rows_are_the_files(corpus_db, files):
    with contextlib.closing(sqlite3.connect(corpus_db)) as db:
        for path in files:
            place = os.path.realpath(path)
            stored = db.execute("SELECT text FROM chunks WHERE source_file = ? ORDER BY line, doc_id", (place,)).fetchall()
            assert [row[0] for row in stored] == [r["text"] for r in chunker.chunk_file(place, "x")], path.name


def make_pair(docs, suffix):
    docs.mkdir(parents=True)
    a, b = docs / ("a" + suffix), docs / ("b" + suffix)
    write(a, CONTENTS[suffix][0], OLD)
    write(b, CONTENTS[suffix][1], OLD + 100)
    return a, b


def changed(path, mtime):
    write(path, path.read_text() + " Again.", mtime)


@pytest.mark.parametrize("suffix", sorted(CONTENTS))
@pytest.mark.parametrize("swap", sorted(SWAPS))
@pytest.mark.parametrize("road", ["folder", "file", "refresh"])
def test_a_swap_during_the_read_leaves_no_stale_rows(fresh_gateway, tmp_path, swapped_during_read, road, swap, suffix):
    docs = tmp_path / "docs"
    a, b = make_pair(docs, suffix)
    paths = [str(docs)] if road != "file" else [str(a), str(b)]
    fresh_gateway.ingest(paths)
    store = fresh_gateway._source_mgr
    changed(a, OLD + 200)
    if road == "refresh":  # both changed since, so the refresh reads both
        changed(b, OLD + 300)

    swapped_during_read(SWAPS[swap], a, b)
    again = (lambda: store.refresh_source("docs")) if road == "refresh" else (lambda: fresh_gateway.ingest(paths))
    again()
    again()  # a quiet pass reads what its stamps do not vouch for; then every file's rows are its bytes
    assert_rows_are_the_files(tmp_path / "data" / "corpus.db", [a, b])


@pytest.mark.parametrize("swap", sorted(SWAPS))
def test_a_swap_during_a_guarded_read_leaves_no_stale_rows(guarded, tmp_path, swapped_during_read, swap):  # noqa: F811
    allowed = tmp_path / "srv" / "allowed"
    a, b = make_pair(allowed / "docs", ".txt")
    guarded.mp.setenv("VEXO_INGEST_ROOTS", str(allowed))
    ingest = lambda: guarded.client.post("/ingest", json={"paths": [str(allowed / "docs")], "name": "n"})  # noqa: E731
    assert ingest().status_code == 200
    changed(a, OLD + 200)
    swapped_during_read(SWAPS[swap], a, b)
    assert ingest().status_code == 200
    assert ingest().status_code == 200
    assert_rows_are_the_files(guarded.dir / "corpus.db", [a, b])
