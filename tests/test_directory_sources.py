"""Change detection, refresh and the watcher of directory sources, over a real store and chunker
(the fake pipeline stands in for the BM25 index)."""

import json
import os
import sqlite3
import subprocess
import sys
import threading
import time

import pytest

from vexo_retrieval import chunker
from vexo_retrieval.corpus_store import CorpusStore

EMPTY = {"new": [], "changed": [], "deleted": []}


def write(path, text):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text)
    return str(path)


@pytest.fixture
def folder(tmp_path):
    root = tmp_path / "notes"
    write(root / "a.md", "Alpha notes about zebras.\n")
    write(root / "sub" / "b.txt", "Beta notes about lions.\n")
    return root


@pytest.fixture
def store(engine, tmp_path):
    return CorpusStore(str(tmp_path / "data"))


def ingest(store, folder, name="notes"):
    docs, _ = chunker.chunk_directory(str(folder), name)
    store.add_chunks(name, "directory", str(folder), docs)
    return docs


def touch(path, delta):
    stat = os.stat(path)
    os.utime(path, (stat.st_atime, stat.st_mtime + delta))


def test_nothing_is_reported_right_after_ingestion(store, folder):
    ingest(store, folder)
    times = store._db.execute("SELECT source_file, file_mtime FROM chunks").fetchall()
    assert times and all(isinstance(t, float) for _, t in times)
    assert store.check_for_changes("notes") == EMPTY
    assert store.refresh_source("notes") == dict.fromkeys(
        ["new_files", "changed_files", "deleted_files", "chunks_added", "chunks_removed"], 0)


def test_an_edit_new_and_deleted_file_are_found_and_refreshed(store, folder, engine):
    ingest(store, folder)
    (folder / "a.md").write_text("Alpha notes now about giraffes.\n")
    touch(folder / "a.md", 5)
    write(folder / "sub" / "c.txt", "Gamma notes about hippos.\n")
    os.remove(folder / "sub" / "b.txt")
    changes = store.check_for_changes("notes")
    assert changes == {"new": [str(folder / "sub" / "c.txt")], "changed": [str(folder / "a.md")],
                       "deleted": [str(folder / "sub" / "b.txt")]}
    before = store.sources["notes"]["ingested_at"]
    result = store.refresh_source("notes")
    assert result == {"new_files": 1, "changed_files": 1, "deleted_files": 1, "chunks_added": 2, "chunks_removed": 2}
    assert store.check_for_changes("notes") == EMPTY
    entry = store.sources["notes"]
    assert (entry["chunks"], entry["files"]) == (2, 2) and entry["ingested_at"] != before
    assert json.loads((store._data_dir / "sources.json").read_text())["notes"]["chunks"] == 2
    hits = engine.retrieve("giraffes hippos", top_k=5)
    texts = {store.get_chunk_text(h["doc_id"]) for h in hits}
    assert any("giraffes" in t for t in texts) and any("hippos" in t for t in texts)
    assert not any("lions" in t for t in texts)


@pytest.mark.parametrize("delta", [0.001, 0.4, 0.5, -0.001])
def test_any_move_of_the_time_is_a_change(store, folder, delta):
    """Rows stored without a stamp (the public add) keep their file's time: any move of it is seen."""
    ingest(store, folder)
    assert store.check_for_changes("notes") == EMPTY
    touch(folder / "a.md", delta)
    assert store.check_for_changes("notes")["changed"] == [str(folder / "a.md")]


@pytest.mark.parametrize("text,delta,changed", [
    ("Gamma notes about hippos, longer.\n", 0.3, True),  # another size: changed whatever the time
    ("Gamma notes about hippos, longer.\n", 0.0, True),
    ("Gamma notes about hyenas.\n", 0.3, True),  # the same size: any move of the time is a change
    ("Gamma notes about hyenas.\n", 0.0, True),  # nor does a time put back hide a rewrite
    ("Gamma notes about hippos.\n", 0.0, True),  # even the same bytes written again: read again
    (None, 0.0, False),  # untouched
])
def test_a_size_other_than_the_stamps_is_a_change_whatever_the_time(store, folder, text, delta, changed):
    ingest(store, folder)
    c = folder / "c.md"
    write(c, "Gamma notes about hippos.\n")
    os.utime(c, (1_700_000_000, 1_700_000_000))
    store.refresh_source("notes")  # read by the refresh: its rows carry the stamp of the bytes read
    if text is not None:
        write(c, text)
        os.utime(c, (1_700_000_000, 1_700_000_000 + delta))
    assert (store.check_for_changes("notes")["changed"] == [str(c)]) is changed
    store.refresh_source("notes")
    assert [r[0] for r in store._db.execute("SELECT text FROM chunks WHERE source_file = ?", (str(c),))] == (
        [(text or "").strip() or "Gamma notes about hippos."])
    assert store.check_for_changes("notes") == EMPTY


def test_other_sources_and_unknown_names_report_nothing(store, folder):
    store.add_chunks("single", "file", str(folder / "a.md"), [{"doc_id": "x:0", "text": "t", "source_file": str(folder / "a.md")}])
    assert store.check_for_changes("single") == EMPTY
    assert store.check_for_changes("nope") == EMPTY
    ingest(store, folder)
    import shutil
    shutil.rmtree(folder)
    assert store.check_for_changes("notes") == EMPTY  # a vanished folder reports nothing


def test_pruned_folders_links_and_suffixes(store, folder, tmp_path):
    ingest(store, folder)
    write(folder / "node_modules" / "x.md", "skipped")
    write(folder / ".hidden" / "y.md", "skipped")
    write(folder / "UPPER.MD", "counted")
    write(folder / ".bashrc", "no suffix")
    outside = write(tmp_path / "outside.md", "outside the tree")
    os.symlink(outside, folder / "link-out.md")
    os.symlink(folder / "a.md", folder / "link-in.md")
    os.symlink(tmp_path / "gone.md", folder / "dangling.md")
    # A link to a file inside the folder is that file, held already: nothing new.
    assert sorted(store.check_for_changes("notes")["new"]) == [str(folder / "UPPER.MD")]


def test_a_folder_moved_with_a_link_left_is_gone_for_the_check(store, folder, tmp_path):
    """A link is never the folder at its place: what the folder held there is gone, as the ingest at
    the new place lets go of it, instead of answering at its old texts through the link."""
    ingest(store, folder)
    moved = tmp_path / "moved"
    os.rename(folder, moved)
    folder.symlink_to(moved)
    changes = store.check_for_changes("notes")
    assert sorted(changes["deleted"]) == [str(folder / "a.md"), str(folder / "sub" / "b.txt")]
    assert changes["new"] == changes["changed"] == []


def test_a_folder_replaced_by_a_file_has_lost_its_files(store, folder):
    """Nothing is below a file: what the folder held is gone, as an ingest of the path lets it go."""
    ingest(store, folder)
    single = write(folder.parent / "single.md", "Gamma.\n")  # a root that is a file keeps its file
    store.add_chunks("notes", "directory", single, [{"doc_id": "c:0", "text": "Gamma.", "source_file": single}])
    import shutil
    shutil.rmtree(folder)
    write(folder, "Now a file.\n")
    changes = store.check_for_changes("notes")
    assert sorted(changes["deleted"]) == [str(folder / "a.md"), str(folder / "sub" / "b.txt")]
    assert changes["new"] == changes["changed"] == []
    store.refresh_source("notes")
    assert [r[0] for r in store._db.execute("SELECT DISTINCT source_file FROM chunks")] == [single]
    assert store.check_for_changes("notes") == EMPTY


@pytest.mark.parametrize("pruned", ["node_modules", ".hidden"])
def test_files_below_a_pruned_folder_go_as_the_ingest_lets_them_go(fresh_gateway, tmp_path, pruned):
    """A root of the name inside a folder another root's walk prunes: its files are what an ingest of
    the outer folder removes, on the change check too (deleted while they hold rows, never new)."""
    docs = tmp_path / "docs"
    write(docs / "a.md", "Alpha notes about zebras.\n")
    inner = write(docs / pruned / "x.md", "Pruned notes about lions.\n")
    fresh_gateway.ingest([str(docs)], name="docs")
    fresh_gateway.ingest([str(docs / pruned)], name="docs")
    store = fresh_gateway._source_mgr
    assert store.check_for_changes("docs") == {"new": [], "changed": [], "deleted": [inner]}
    store.refresh_source("docs")
    held = lambda: sorted(r[0] for r in store._db.execute("SELECT DISTINCT source_file FROM chunks"))  # noqa: E731
    assert held() == [str(docs / "a.md")]
    assert store.check_for_changes("docs") == EMPTY  # nor is the file new once its rows went
    fresh_gateway.ingest([str(docs / pruned)], name="docs")
    fresh_gateway.ingest([str(docs)], name="docs")  # the ingest road lets it go alike
    assert held() == [str(docs / "a.md")] and store.check_for_changes("docs") == EMPTY


UNLISTABLE = r"""
import json, os, sys
sys.path.insert(0, {tests!r})
import conftest
from vexo_retrieval import corpus_store
corpus_store._orb = conftest.make_fake_engine()
store = corpus_store.CorpusStore({data!r})
os.chmod({locked!r}, 0)
# The store's own threads print console lines: the result goes to a file of its own.
with open({result!r}, "w") as out:
    json.dump(store.check_for_changes("notes"), out)
"""


def test_a_folder_that_cannot_be_listed_loses_no_rows(engine, tmp_path):
    base = tmp_path
    folder = base / "notes"
    write(folder / "a.md", "Alpha.\n")
    write(folder / "locked" / "b.md", "Beta.\n")
    data = base / "data"
    store = CorpusStore(str(data))
    ingest(store, folder)
    write(folder / "fresh.md", "New beside the locked folder.\n")
    del store
    result = base / "result.json"
    script = UNLISTABLE.format(tests=os.path.dirname(__file__), data=str(data), locked=str(folder / "locked"),
                               result=str(result))
    command = [sys.executable, "-c", script]
    if os.geteuid() == 0:  # root lists every folder unless it gives up the right to
        command = ["setpriv", "--bounding-set", "-dac_override,-dac_read_search", "--inh-caps=-all"] + command
    out = subprocess.run(command, capture_output=True, text=True, timeout=60)
    os.chmod(folder / "locked", 0o777)
    assert out.returncode == 0, out.stderr
    assert json.loads(result.read_text()) == {"new": [str(folder / "fresh.md")], "changed": [], "deleted": []}


def without_read_rights(command):
    """The command as a user whom a file's or folder's mode can refuse (root reads everything)."""
    if os.geteuid() == 0:
        return ["setpriv", "--bounding-set", "-dac_override,-dac_read_search", "--inh-caps=-all"] + command
    return command


@pytest.mark.parametrize("mtime", [1_700_000_000, None], ids=["old time", "racy time"])
def test_an_unchanged_file_that_cannot_be_read_keeps_its_rows(tmp_path, mtime):
    """Its mode changed, its size and time did not: the change check finds nothing, the ingest of the
    folder says it cannot be read and keeps its rows rather than read it and fail, and so does a
    refresh; a stamp that holds a hash (written just before its ingest) changes none of it."""
    folder = tmp_path / "notes"
    write(folder / "a.md", "Alpha notes about zebras.\n")
    locked = write(folder / "locked.md", "Locked notes about lions.\n")
    if mtime is not None:
        os.utime(locked, (mtime, mtime))  # an old time: no hash is taken
    env = dict(os.environ, VEXO_DATA_DIR=str(tmp_path / "data"))
    ingest_folder = [sys.executable, "-m", "vexo_retrieval", "ingest", str(folder), "--name", "notes"]
    assert subprocess.run(ingest_folder, capture_output=True, env=env, timeout=120).returncode == 0
    with sqlite3.connect(tmp_path / "data" / "corpus.db") as db:
        hashed = db.execute("SELECT content_hash != '' FROM file_stamps WHERE path = ?", (locked,)).fetchone()
    assert hashed == (mtime is None,)
    os.chmod(locked, 0)
    try:
        check = [sys.executable, "-c", "from vexo_retrieval.corpus_store import CorpusStore; import sys; "
                 f"sys.stderr.write(repr(CorpusStore({str(tmp_path / 'data')!r}).check_for_changes('notes')))"]
        refresh = [sys.executable, "-c", "from vexo_retrieval.corpus_store import CorpusStore; import sys; "
                   f"sys.stderr.write(repr(CorpusStore({str(tmp_path / 'data')!r}).refresh_source('notes')))"]
        checked = subprocess.run(without_read_rights(check), capture_output=True, text=True, env=env, timeout=120)
        again = subprocess.run(without_read_rights(ingest_folder), capture_output=True, text=True, env=env, timeout=120)
        refreshed = subprocess.run(without_read_rights(refresh), capture_output=True, text=True, env=env, timeout=120)
    finally:
        os.chmod(locked, 0o644)
    assert repr(EMPTY) in checked.stderr, checked.stderr
    assert again.returncode == 0, again.stderr
    assert "nothing changed" in again.stdout, again.stdout
    assert "chunks_removed': 0" in refreshed.stderr, refreshed.stderr
    held = sqlite3.connect(tmp_path / "data" / "corpus.db").execute("SELECT DISTINCT source_file FROM chunks")
    assert sorted(r[0] for r in held) == [str(folder / "a.md"), locked]


def test_a_changed_file_that_cannot_be_read_keeps_its_rows_and_is_said(tmp_path):
    """Changed, then its mode refuses the read: every road says so and keeps what it held."""
    folder = tmp_path / "notes"
    write(folder / "a.md", "Alpha notes about zebras.\n")
    locked = write(folder / "locked.md", "Locked notes about lions.\n")
    env = dict(os.environ, VEXO_DATA_DIR=str(tmp_path / "data"))
    ingest_folder = [sys.executable, "-m", "vexo_retrieval", "ingest", str(folder), "--name", "notes"]
    assert subprocess.run(ingest_folder, capture_output=True, env=env, timeout=120).returncode == 0
    write(folder / "locked.md", "Locked notes about lions, longer now.\n")
    os.chmod(locked, 0)
    try:
        refresh = [sys.executable, "-c", "from vexo_retrieval.corpus_store import CorpusStore; import sys; "
                   f"sys.stderr.write(repr(CorpusStore({str(tmp_path / 'data')!r}).refresh_source('notes')))"]
        refreshed = subprocess.run(without_read_rights(refresh), capture_output=True, text=True, env=env, timeout=120)
        again = subprocess.run(without_read_rights(ingest_folder), capture_output=True, text=True, env=env, timeout=120)
    finally:
        os.chmod(locked, 0o644)
    assert f"  {locked}: cannot be read; its rows are kept" in refreshed.stdout.splitlines(), refreshed
    assert "chunks_removed': 0" in refreshed.stderr, refreshed.stderr
    assert again.returncode == 0 and "read_error" in again.stdout + again.stderr, again
    assert "nothing changed" in again.stdout, again.stdout
    held = sqlite3.connect(tmp_path / "data" / "corpus.db").execute("SELECT text FROM chunks ORDER BY text")
    assert [r[0] for r in held] == ["Alpha notes about zebras.", "Locked notes about lions."]


def test_a_file_without_chunks_is_read_once_until_it_changes(store, folder):
    """A file that gives no text (a picture without words) is stamped when a refresh reads it: the
    watcher does not read it again every poll, and an edit is seen."""
    ingest(store, folder)
    blank = write(folder / "blank.md", "   \n")
    assert store.refresh_source("notes")["new_files"] == 1
    assert store.check_for_changes("notes") == EMPTY
    write(folder / "blank.md", "Now it has words.\n")
    os.utime(blank, (1_700_000_000, 1_700_000_000))
    assert store.check_for_changes("notes")["changed"] == [blank]


# --- the watcher --------------------------------------------------------------------------------------

def wait_for(condition, seconds=60):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(0.02)
    return False


def test_the_watcher_refreshes_an_edited_folder(store, folder, capsys, engine):
    ingest(store, folder)
    store.start_watcher(0.05)
    store.start_watcher(5)  # already running: ignored
    try:
        threads = [t for t in threading.enumerate() if t.name == "vexo-watcher"]
        assert len(threads) == 1 and threads[0].daemon and store._watcher_interval == 0.05
        (folder / "a.md").write_text("Alpha notes about okapis.\n")
        touch(folder / "a.md", 5)
        assert wait_for(lambda: any("okapis" in store.get_chunk_text(h["doc_id"]) for h in engine.retrieve("okapis")))
    finally:
        started = time.monotonic()
        store.stop_watcher()
        assert time.monotonic() - started < 10  # no waiting out a sleep: generous for a busy machine
    assert wait_for(lambda: not any(t.name == "vexo-watcher" for t in threading.enumerate()))
    out = capsys.readouterr().out
    assert out.startswith("  Auto-refresh watcher started (interval=0.05s)\n")
    assert "  Auto-refresh [notes]: 0 new, 1 changed, 0 deleted\n" in out and "    Refreshed: +1 -1 chunks\n" in out


def test_a_poll_reports_a_failed_refresh_and_goes_on(store, folder, tmp_path, capsys, monkeypatch):
    ingest(store, folder)
    other = tmp_path / "other"
    write(other / "o.md", "Other.\n")
    ingest(store, other, "other")
    store.sources["quiet"] = {"type": "directory", "path": str(folder), "chunks": 0, "files": 0, "ingested_at": "", "watch": False}
    write(folder / "n.md", "new one\n")
    write(other / "n.md", "new two\n")
    calls = []

    def refresh(name):
        calls.append(name)
        if name == "notes":
            raise RuntimeError("disk full")
        return {"chunks_added": 1, "chunks_removed": 0}

    monkeypatch.setattr(CorpusStore, "refresh_source", lambda self, name: refresh(name))
    store._poll_watched_sources()
    assert calls == ["notes", "other"]
    assert capsys.readouterr().out == ("  Auto-refresh [notes]: 1 new, 0 changed, 0 deleted\n    Refresh failed: disk full\n"
                                       "  Auto-refresh [other]: 1 new, 0 changed, 0 deleted\n    Refreshed: +1 -0 chunks\n")
