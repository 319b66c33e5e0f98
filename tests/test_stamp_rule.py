"""One stamp rule for every road: what the ingest sees, the change check, the refresh and the
watcher see too. Each case changes a folder the way an editor, a formatter or a user's moves do,
then one pass of a road must leave the rows equal to a first ingest of the folder as it stands, and
a second look must find nothing more to do."""

import os
import sqlite3

import pytest

from test_reingest import first_ingest_rows, reads, rows  # noqa: F401 (reads: the fixture)
from test_stamp_of_the_read import exchange, three_moves

OLD_NS = 1_700_000_000 * 1_000_000_000 + 123_456_789  # far from now: the stamp trusts the time
EMPTY = {"new": [], "changed": [], "deleted": []}
# Two texts of one size: a swap or a rewrite changes neither size nor time.
ALPHA, BRAVO = "Alpha notes about zebras and lions.\n", "Bravo notes about otters and herons\n"
assert len(ALPHA) == len(BRAVO)


@pytest.fixture
def gateway(fresh_gateway):
    return fresh_gateway


def put(path, text, mtime_ns=OLD_NS):
    path.write_text(text)
    if mtime_ns is not None:
        os.utime(path, ns=(mtime_ns, mtime_ns))


def rewrite_in_place(folder):
    """A second save of the same size a moment after the first, in place."""
    put(folder / "a.txt", BRAVO, None)


def rewrite_by_rename(folder):
    """The same, by a new file renamed over the old (as many editors save)."""
    put(folder / "a.txt.new", BRAVO, None)
    os.replace(folder / "a.txt.new", folder / "a.txt")


def rewrite_with_time_set_back(folder):
    """Other bytes of the same size, the time put back to the nanosecond (a tool that keeps times)."""
    put(folder / "a.txt", BRAVO, OLD_NS)


def swap_by_three_moves(folder):
    three_moves(folder / "a.txt", folder / "b.txt")


def swap_by_exchange(folder):
    exchange(folder / "a.txt", folder / "b.txt")


# (how the folder was written before its ingest, the change, the files it changes). "fresh": written
# just before the ingest, so the stamp is racy; "old": at a time far from now, equal for both files.
CASES = {
    "same size, in place, at once": ("fresh", rewrite_in_place, ["a.txt"]),
    "same size, by rename, at once": ("fresh", rewrite_by_rename, ["a.txt"]),
    "same size and time, time set back": ("old", rewrite_with_time_set_back, ["a.txt"]),
    "swapped by three moves": ("old", swap_by_three_moves, ["a.txt", "b.txt"]),
    "swapped by RENAME_EXCHANGE": ("old", swap_by_exchange, ["a.txt", "b.txt"]),
}


def one_pass(road, gateway, folder):
    store = gateway._source_mgr
    if road == "ingest":
        gateway.ingest([str(folder)], "docs")
    elif road == "refresh":
        store.refresh_source("docs")
    else:
        store._poll_watched_sources()  # one poll of the watcher


@pytest.mark.parametrize("road", ["ingest", "refresh", "watcher"])
@pytest.mark.parametrize("case", list(CASES))
def test_one_pass_of_every_road_stores_the_folder_as_it_is(gateway, tmp_path, case, road):
    written, change, changed = CASES[case]
    folder = tmp_path / "docs"
    folder.mkdir()
    mtime = None if written == "fresh" else OLD_NS
    put(folder / "a.txt", ALPHA, mtime)
    put(folder / "b.txt", BRAVO if written == "old" else ALPHA.replace("Alpha", "Other"), mtime)
    gateway.ingest([str(folder)], "docs")
    store = gateway._source_mgr
    assert store.check_for_changes("docs") == EMPTY

    change(folder)
    assert store.check_for_changes("docs") == dict(EMPTY, changed=[str(folder / n) for n in changed])
    one_pass(road, gateway, folder)
    assert rows(store) == first_ingest_rows(tmp_path, folder)
    assert store.check_for_changes("docs") == EMPTY


@pytest.mark.parametrize("newest_by", ["", "other"], ids=["newest-the-file's", "newest-another-source's"])
def test_several_stamps_for_one_file_the_newest_decides(gateway, tmp_path, reads, newest_by):
    """An older stamp of a file beside its newest (one an older version kept per source, or one a
    restore brought), whatever order the table holds them in, never makes it look changed: not
    even when an older version kept the newest for another source that read the file last."""
    folder = tmp_path / "docs"
    folder.mkdir()
    put(folder / "a.txt", ALPHA)
    gateway.ingest([str(folder)], "docs")
    store = gateway._source_mgr
    path = str(folder / "a.txt")
    store._db.execute("UPDATE file_stamps SET source_name = ? WHERE path = ?", (newest_by, path))
    newest = store._db.execute("SELECT stamped_ns FROM file_stamps WHERE path = ?", (path,)).fetchone()[0]
    # Inserted after the newest: first in no index, and another size than the file's.
    store._db.execute("INSERT INTO file_stamps (source_name, path, size, mtime_ns, content_hash, stamped_ns, "
                      "row_count) VALUES ('docs', ?, 3, ?, '', ?, 1)", (path, OLD_NS - 1, newest - 1))
    store._db.commit()
    assert store.check_for_changes("docs") == EMPTY
    reads.clear()
    gateway.ingest([str(folder)], "docs")
    assert reads == []


def as_the_previous_release(database):
    """Stamps as the release before wrote them: no inode, change time or reader generation."""
    with sqlite3.connect(database) as db:
        db.execute("UPDATE file_stamps SET inode = NULL, ctime_ns = NULL, generation = NULL")


READ_AGAIN = "  1 file read again: its reader changed"


@pytest.mark.parametrize("road", ["ingest", "refresh", "watcher"])
def test_files_whose_reader_changed_are_read_again_once_and_said(gateway, tmp_path, reads, capfd, road):
    """A store of the previous release: its text file (a reader this release changed) is read again
    by the next pass, which says so once; its rich-text file (a reader left alone) is not read, its
    stamp adopted as it is; the pass after reads nothing."""
    folder = tmp_path / "docs"
    folder.mkdir()
    put(folder / "a.txt", ALPHA)
    put(folder / "b.rtf", "{\\rtf1 Rich notes about herons.}")
    gateway.ingest([str(folder)], "docs")
    store = gateway._source_mgr
    as_the_previous_release(tmp_path / "data" / "corpus.db")
    assert store.check_for_changes("docs") == dict(EMPTY, changed=[str(folder / "a.txt")])
    reads.clear()
    capfd.readouterr()
    one_pass(road, gateway, folder)
    said = capfd.readouterr()
    assert reads == ["a.txt"]
    assert (said.out + said.err).splitlines().count(READ_AGAIN) == 1, said
    assert store.check_for_changes("docs") == EMPTY
    assert rows(store) == first_ingest_rows(tmp_path, folder)
    reads.clear()
    one_pass(road, gateway, folder)
    assert reads == [] and READ_AGAIN not in capfd.readouterr().out


def test_a_stamp_of_the_previous_release_is_adopted_without_a_read(gateway, tmp_path, reads):
    """Without inode and change time a stamp vouches by size, time and hash; the next ingest of its
    unchanged file fills them in without reading it, and from then on a swap is seen."""
    folder = tmp_path / "docs"
    folder.mkdir()
    put(folder / "a.rtf", "{\\rtf1 Rich notes about herons.}")
    put(folder / "b.rtf", "{\\rtf1 Rich notes about otters.}")
    gateway.ingest([str(folder)], "docs")
    database = tmp_path / "data" / "corpus.db"
    as_the_previous_release(database)
    reads.clear()
    gateway.ingest([str(folder)], "docs")
    assert reads == []
    with sqlite3.connect(database) as db:
        assert db.execute("SELECT COUNT(*) FROM file_stamps WHERE inode IS NULL OR ctime_ns IS NULL").fetchone() == (0,)
    exchange(folder / "a.rtf", folder / "b.rtf")
    assert sorted(gateway._source_mgr.check_for_changes("docs")["changed"]) == [str(folder / "a.rtf"), str(folder / "b.rtf")]


LONG = "\n\n".join(f"Paragraph {i} about zebras, lions, otters and herons on the wide grasslands. " * 5 for i in range(30))


def taken_over(store, tmp_path, path):
    """Another source adds a row under one of the file's doc ids: the row is its file's now."""
    other = tmp_path / "other.txt"
    doc_id = store._db.execute("SELECT MAX(doc_id) FROM chunks WHERE source_file = ?", (path,)).fetchone()[0]
    store.add_chunks("other", "file", str(other), [{"doc_id": doc_id, "text": "Taken.", "source_file": str(other)}])


def one_row_deleted(store, tmp_path, path):
    store._db.execute("DELETE FROM chunks WHERE doc_id = (SELECT MAX(doc_id) FROM chunks WHERE source_file = ?)", (path,))
    store._db.commit()


def every_row_deleted(store, tmp_path, path):
    store._db.execute("DELETE FROM chunks WHERE source_file = ?", (path,))
    store._db.commit()


def previous_release(lose):
    def losing(store, tmp_path, path):
        store._db.execute("UPDATE file_stamps SET row_count = NULL")
        store._db.commit()
        lose(store, tmp_path, path)
    return losing


# (how the file's rows were lost, whether its stamp still vouches). A stamp of the previous release
# counted no rows: it vouches while any row of its file is held.
LOST_ROWS = {
    "one row taken over by another source": (taken_over, False),
    "one row deleted": (one_row_deleted, False),
    "every row deleted": (every_row_deleted, False),
    "previous release, one row deleted": (previous_release(one_row_deleted), True),
    "previous release, every row deleted": (previous_release(every_row_deleted), False),
}


@pytest.mark.parametrize("road", ["ingest", "refresh", "watcher"])
@pytest.mark.parametrize("case", list(LOST_ROWS))
def test_a_stamp_vouches_only_while_its_rows_are_held(gateway, tmp_path, reads, case, road):
    """A file whose rows the store no longer holds whole is changed for the check as for the
    ingest, and one pass of any road reads it again; a stamp that still vouches reads nothing."""
    lose, vouches = LOST_ROWS[case]
    folder = tmp_path / "docs"
    folder.mkdir()
    put(folder / "a.txt", LONG)
    put(folder / "b.txt", ALPHA)
    gateway.ingest([str(folder)], "docs")
    store = gateway._source_mgr
    path = str(folder / "a.txt")
    assert store._db.execute("SELECT COUNT(*) FROM chunks WHERE source_file = ?", (path,)).fetchone()[0] > 1

    lose(store, tmp_path, path)
    assert store.check_for_changes("docs") == (EMPTY if vouches else dict(EMPTY, changed=[path]))
    reads.clear()
    one_pass(road, gateway, folder)
    assert reads == ([] if vouches else ["a.txt"])
    if not vouches:
        assert rows(store) == first_ingest_rows(tmp_path, folder)
    assert store.check_for_changes("docs") == EMPTY
