"""A data directory written by the release before places were stored (tests/fixtures/old_store:
`ingest docs` by a relative path from the folder `work`, and a folder by an absolute path that no
longer exists) opens, searches, takes the same ingest again, refreshes and removes with nothing
doubled and nothing lost."""

import contextlib
import os
import shutil
import sqlite3
from pathlib import Path

import pytest

from test_source_identity import cli

FIXTURE = Path(__file__).parent / "fixtures" / "old_store"
OLD = 1_700_000_000
DOCS = {"apples.txt": "Apples ripen in the orchard by late September.",
        "pears.txt": "Pears are picked hard and ripen on the shelf.",
        "plums.txt": "Plums dry into prunes in the autumn sun."}
GONE = "/tmp/vexo-old-release/notes"  # the absolute source's folder, absent on this machine


@pytest.fixture
def old(tmp_path):
    """The old data directory, and the folder it was made from, rebuilt file for file."""
    data, work = tmp_path / "data", tmp_path / "work"
    data.mkdir()
    for name in ("corpus.db", "sources.json"):
        shutil.copy(FIXTURE / name, data / name)
        os.chmod(data / name, 0o600)
    for i, (name, text) in enumerate(DOCS.items()):
        path = work / "docs" / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text + "\n")
        os.utime(path, (OLD + 10 * i, OLD + 10 * i))
    assert not os.path.exists(GONE)
    return data, work


def listed(data, cwd):
    """(chunks, files) of each source as `sources` lists it (the lines that begin with its name)."""
    out = {}
    for line in cli("sources", data=data, cwd=cwd).stdout.splitlines():
        if not line.startswith(" "):
            name, _type, chunks, _c, files, _f, _path = line.split(None, 6)
            out[name] = (int(chunks), int(files))
    return out


KEPT = (f'  source "notes": {GONE} is missing; its rows are kept (remove the source with the tools\' delete_source or the web server\'s DELETE /sources, '
        'or ingest the folder '
        'where it now lives with --name notes)')


def places(data, work):
    """The place of every row's file (a relative text read from `work`, where it was made)."""
    with contextlib.closing(sqlite3.connect(data / "corpus.db")) as db:
        files = [f for (f,) in db.execute("SELECT source_file FROM chunks")]
    return sorted(os.path.normpath(os.path.join(work, f)) for f in files)


def summary(done):
    return done.stdout.splitlines()[0].split(": ", 1)[1].split(" (index ")[0]


def docs_places(work):
    return [str(work / "docs" / name) for name in sorted(DOCS)]


def gone_places():
    return [f"{GONE}/herons.txt", f"{GONE}/otters.txt"]


def test_an_old_store_opens_and_answers(old):
    data, work = old
    assert cli("sources", data=data, cwd=work).stdout.splitlines() == [
        f"docs  directory  3 chunks  3 files  {work / 'docs'}", f"notes  directory  2 chunks  2 files  {GONE}", KEPT]
    for word, file in (("apples", "apples.txt"), ("herons", "herons.txt")):
        out = cli("search", word, data=data, cwd=work).stdout
        assert out.count(f"  {file}  (") == 1, out
    assert places(data, work) == sorted(docs_places(work) + gone_places())


READ_AGAIN = "  3 files read again: their readers changed"


@pytest.mark.parametrize("args", [("ingest", "docs"), ("ingest", "docs", "--name", "docs")])
def test_the_same_ingest_from_the_same_folder_adopts_the_old_source(old, args):
    """Its text files were read by the release before the text readers changed: read once again
    (their rows now name their files by the absolute text), said once; then nothing changes."""
    data, work = old
    first = cli(*args, data=data, cwd=work)
    assert summary(first) == "3 chunks added and 3 removed, now 3 chunks from 3 files"
    assert first.stderr.splitlines().count(READ_AGAIN) == 1, first.stderr
    again = cli(*args, data=data, cwd=work)
    assert summary(again) == "nothing changed, still 3 chunks from 3 files"
    assert READ_AGAIN not in again.stderr
    assert listed(data, work) == {"docs": (3, 3), "notes": (2, 2)}
    assert places(data, work) == sorted(docs_places(work) + gone_places())
    out = cli("search", "pears", data=data, cwd=work).stdout
    assert out.count("  pears.txt  (") == 1, out


def test_an_old_source_refreshes_in_place_and_removes_whole(old, monkeypatch, capsys):
    from vexo_retrieval.corpus_store import CorpusStore

    data, work = old
    monkeypatch.chdir(work)
    store = CorpusStore(str(data))  # opened where its files are: it takes docs for the folder here
    pears = work / "docs" / "pears.txt"
    pears.write_text("Pears bruise when they fall.\n")
    os.utime(pears, (OLD + 100, OLD + 100))
    refreshed = store.refresh_source("docs")
    # Every file read again (the text reader changed since), each row now under its absolute name.
    assert (refreshed["chunks_added"], refreshed["chunks_removed"]) == (3, 3)
    assert refreshed["changed_files"] == 3 and refreshed["new_files"] == refreshed["deleted_files"] == 0
    # pears.txt changed anyway: the other two are those read again for their reader alone.
    assert capsys.readouterr().out.splitlines().count("  2 files read again: their readers changed") == 1
    assert store.check_for_changes("docs") == {"new": [], "changed": [], "deleted": []}
    assert places(data, work) == sorted(docs_places(work) + gone_places())
    capsys.readouterr()
    kept = store.refresh_source("notes")  # its folder is gone: its rows stay
    assert (kept["chunks_added"], kept["chunks_removed"]) == (0, 0)
    assert capsys.readouterr().out.splitlines() == [KEPT]
    assert {s.name: (s.chunks, s.files) for s in store.get_sources()} == {"docs": (3, 3), "notes": (2, 2)}
    assert store.remove_source("notes") == {"removed": 1, "chunks_removed": 2}
    assert places(data, work) == docs_places(work)
    assert store.remove_source("docs") == {"removed": 1, "chunks_removed": 3}
    assert places(data, work) == []


def test_an_old_source_that_names_other_files_here_stays_apart_and_says_how_to_mend(old, tmp_path):
    """Opened from a folder whose docs holds other files, the old relative source is not taken
    for them: it keeps its rows, one line says why, and the folder here goes in under a new name."""
    data, _work = old
    elsewhere = tmp_path / "elsewhere"
    (elsewhere / "docs").mkdir(parents=True)
    (elsewhere / "docs" / "figs.txt").write_text("Figs split open after rain.\n")
    opened = cli("sources", data=data, cwd=elsewhere)
    assert ('  source "docs" was stored by an older version under the relative path docs, which here names other '
            'files; it stays apart (remove it, or ingest the folder under another name)') in opened.stderr.splitlines()
    assert listed(data, elsewhere) == {"docs": (3, 3), "notes": (2, 2)}
    done = cli("ingest", "docs", "--name", "figs", data=data, cwd=elsewhere)
    assert summary(done) == "1 chunk from 1 file"
    assert listed(data, elsewhere) == {"docs": (3, 3), "notes": (2, 2), "figs": (1, 1)}
    out = cli("search", "apples", data=data, cwd=elsewhere).stdout
    assert out.count("  apples.txt  (") == 1, out


APART = ('  source "docs" was stored by an older version under the relative path docs, which here names other '
         'files; it stays apart (remove it, or ingest the folder under another name)')


def test_a_file_edited_with_its_time_put_back_is_no_match(old):
    """Same name, same time, another size: the old source is not taken for the folder here."""
    data, work = old
    pears = work / "docs" / "pears.txt"
    stamp = pears.stat().st_mtime
    pears.write_text("Pears bruise when they fall from the tree.\n")
    os.utime(pears, (stamp, stamp))
    assert APART in cli("sources", data=data, cwd=work).stderr.splitlines()
    done = cli("ingest", "docs", "--name", "docs", data=data, cwd=work)
    assert summary(done) != "nothing changed, still 3 chunks from 3 files"


def test_a_source_left_apart_is_said_at_every_open_without_the_write_lock(old, tmp_path):
    """Another process holds the write lock: opening the store to list its sources neither waits
    for it nor fails, and says the source left apart each time."""
    data, _work = old
    elsewhere = tmp_path / "elsewhere"
    (elsewhere / "docs").mkdir(parents=True)
    (elsewhere / "docs" / "figs.txt").write_text("Figs split open after rain.\n")
    assert APART in cli("sources", data=data, cwd=elsewhere).stderr.splitlines()
    holder = sqlite3.connect(data / "corpus.db", isolation_level=None)
    try:
        holder.execute("BEGIN IMMEDIATE")
        opened = cli("sources", data=data, cwd=elsewhere)
    finally:
        holder.execute("ROLLBACK")
        holder.close()
    assert APART in opened.stderr.splitlines()
    assert not any("waiting for another process" in line for line in opened.stderr.splitlines())
