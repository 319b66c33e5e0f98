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
    """Nothing is below a file: what the folder held is gone, as an ingest of the path lets it go,
    and the file now at the root is looked at, as an ingest of the path reads it."""
    ingest(store, folder)
    single = write(folder.parent / "single.md", "Gamma.\n")  # a root that is a file keeps its file
    store.add_chunks("notes", "directory", single, [{"doc_id": "c:0", "text": "Gamma.", "source_file": single}])
    import shutil
    shutil.rmtree(folder)
    write(folder, "Now a file.\n")
    changes = store.check_for_changes("notes")
    assert sorted(changes["deleted"]) == [str(folder / "a.md"), str(folder / "sub" / "b.txt")]
    assert changes["new"] == [str(folder)] and changes["changed"] == []
    store.refresh_source("notes")
    # The file at the root was read: it gives no text (no reader takes a name without extension).
    assert [r[0] for r in store._db.execute("SELECT DISTINCT source_file FROM chunks")] == [single]
    assert store.check_for_changes("notes") == EMPTY


def write_by(road, gateway, name, path):
    """One quiet pass of a writing road over the name: its refresh, a watcher's poll, or an ingest of `path`."""
    store = gateway._source_mgr
    if road == "refresh":
        store.refresh_source(name)
    elif road == "watcher":
        store.sources[name]["watch"] = True
        store._poll_watched_sources()
    else:
        gateway.ingest([str(path)], name=name)


@pytest.mark.parametrize("road", ["refresh", "watcher", "ingest"])
@pytest.mark.parametrize("pruned", ["node_modules", ".hidden", ".git"])
@pytest.mark.parametrize("outer_first", [True, False])
def test_a_root_named_inside_a_pruned_folder_keeps_its_files(fresh_gateway, tmp_path, pruned, outer_first, road):
    """A root the user named inside a folder another root of the name prunes is never pruned by that
    walk: the check, the refresh and the ingest of either root, in either order, keep its files, and
    see its edits."""
    docs = tmp_path / "docs"
    write(docs / "a.md", "Alpha notes about zebras.\n")
    inner = write(docs / pruned / "x.md", "Pruned notes about lions.\n")
    order = [docs, docs / pruned] if outer_first else [docs / pruned, docs]
    for path in order:
        fresh_gateway.ingest([str(path)], name="docs")
    store = fresh_gateway._source_mgr
    held = lambda: sorted(r[0] for r in store._db.execute("SELECT DISTINCT source_file FROM chunks"))  # noqa: E731
    assert held() == sorted([str(docs / "a.md"), inner])
    assert store.check_for_changes("docs") == EMPTY
    write(docs / pruned / "y.md", "More pruned notes about tigers.\n")
    assert store.check_for_changes("docs") == {"new": [str(docs / pruned / "y.md")], "changed": [], "deleted": []}
    write_by(road, fresh_gateway, "docs", docs / pruned)
    assert held() == sorted([str(docs / "a.md"), inner, str(docs / pruned / "y.md")])
    assert store.check_for_changes("docs") == EMPTY
    for path in reversed(order):  # each root ingested again, the other one last
        fresh_gateway.ingest([str(path)], name="docs")
        assert held() == sorted([str(docs / "a.md"), inner, str(docs / pruned / "y.md")])
        assert store.check_for_changes("docs") == EMPTY


@pytest.mark.parametrize("road", ["refresh", "watcher", "ingest"])
@pytest.mark.parametrize("pruned", ["node_modules", ".hidden"])
def test_files_below_a_folder_every_claimant_prunes_go(fresh_gateway, tmp_path, pruned, road):
    """Rows below a folder that the walk of every root covering it prunes go, whichever name holds
    the other root: a root that covers the place is not enough to keep what its walk never takes."""
    docs = tmp_path / "docs"
    write(docs / "a.md", "Alpha notes about zebras.\n")
    inner = write(docs / pruned / "x.md", "Pruned notes about lions.\n")
    fresh_gateway.ingest([str(docs)], name="tree")
    fresh_gateway.ingest([str(docs)], name="other")
    fresh_gateway.ingest([str(docs / pruned)], name="inner")
    store = fresh_gateway._source_mgr
    held = lambda: sorted(r[0] for r in store._db.execute("SELECT DISTINCT source_file FROM chunks"))  # noqa: E731
    assert held() == sorted([str(docs / "a.md"), inner])
    # While the name that took the pruned folder holds it, the file is its: no walk of the others lets it go.
    for name in ("tree", "other"):
        assert store.check_for_changes(name) == EMPTY
    store.remove_source("inner")
    # Held now by no root whose walk takes it: both names' checks let it go, and so does an ingest.
    for name in ("tree", "other"):
        assert store.check_for_changes(name) == {"new": [], "changed": [], "deleted": [inner]}
    write_by(road, fresh_gateway, "other", docs)
    assert held() == [str(docs / "a.md")]
    assert store.check_for_changes("tree") == store.check_for_changes("other") == EMPTY


def held_texts(store):
    """Each file's stored text, as the rows hold it."""
    rows = store._db.execute("SELECT source_file, text FROM chunks ORDER BY source_file, line").fetchall()
    out = {}
    for file, text in rows:
        out[file] = (out.get(file, "") + " " + text).strip()
    return out


def disk_texts(folder):
    return {str(p): p.read_text().strip() for p in sorted(folder.rglob("*.md"))}


@pytest.mark.parametrize("road", ["check", "refresh", "watcher", "ingest"])
def test_a_folder_root_is_walked_whatever_the_last_ingest_made_the_source(fresh_gateway, tmp_path, road, capsys):
    """A folder, then a file inside it, ingested under one name: the source's entry says "file", yet
    its folder root is walked by the check, the refresh and the watcher as the ingest walks it, and
    after one quiet pass the rows are the disk's."""
    folder = tmp_path / "F"
    write(folder / "a.md", "Alpha notes about zebras.\n")
    write(folder / "b.md", "Beta notes about lions.\n")
    fresh_gateway.ingest([str(folder)], name="N")
    fresh_gateway.ingest([str(folder / "a.md")], name="N")
    store = fresh_gateway._source_mgr
    assert store.sources["N"]["type"] == "file"
    assert store.check_for_changes("N") == EMPTY
    write(folder / "b.md", "Beta notes about lions and their many cubs.\n")
    write(folder / "c.md", "Gamma notes about okapis.\n")
    expected = {"new": [str(folder / "c.md")], "changed": [str(folder / "b.md")], "deleted": []}
    if road == "check":
        assert store.check_for_changes("N") == expected
        return
    if road == "refresh":
        assert store.refresh_source("N")["new_files"] == 1
    elif road == "watcher":
        store.sources["N"]["watch"] = True
        store._poll_watched_sources()
        assert "  Auto-refresh [N]: 1 new, 1 changed, 0 deleted\n" in capsys.readouterr().out
    else:
        fresh_gateway.ingest([str(folder)], name="N")
    assert held_texts(store) == disk_texts(folder)
    assert store.check_for_changes("N") == EMPTY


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


# A file system whose listing of one folder fails part-way (a network or FUSE mount): readdir gives
# the first entries, then NULL with EIO, for the folder named by FAIL_LISTING_OF only.
FAILING_READDIR = r"""
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static DIR *open_dirs[256];
static int given[256];

static int is_failing(DIR *d) {
    const char *want = getenv("FAIL_LISTING_OF");
    char link[64], path[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", dirfd(d));
    ssize_t n = readlink(link, path, sizeof path - 1);
    if (!want || n < 0) return 0;
    path[n] = 0;
    return strcmp(path, want) == 0;
}

static int slot_of(DIR *d) {
    int free_slot = -1;
    for (int i = 0; i < 256; ++i) {
        if (open_dirs[i] == d) return i;
        if (!open_dirs[i] && free_slot < 0) free_slot = i;
    }
    if (free_slot >= 0) { open_dirs[free_slot] = d; given[free_slot] = 0; }
    return free_slot;
}

#define FAILING(fn, type)                                                        \
    type *fn(DIR *d) {                                                           \
        static type *(*next)(DIR *);                                             \
        if (!next) next = (type * (*)(DIR *)) dlsym(RTLD_NEXT, #fn);             \
        if (is_failing(d)) {                                                     \
            int i = slot_of(d);                                                  \
            if (i >= 0 && given[i]++ >= atoi(getenv("FAIL_LISTING_AFTER"))) {    \
                errno = EIO;                                                     \
                return NULL;                                                     \
            }                                                                    \
        }                                                                        \
        return next(d);                                                          \
    }
FAILING(readdir, struct dirent)
FAILING(readdir64, struct dirent64)

int closedir(DIR *d) {
    static int (*next)(DIR *);
    if (!next) next = (int (*)(DIR *))dlsym(RTLD_NEXT, "closedir");
    for (int i = 0; i < 256; ++i)
        if (open_dirs[i] == d) open_dirs[i] = NULL;
    return next(d);
}
"""

CHECK_AND_REFRESH = r"""
import json, sys
sys.path.insert(0, {tests!r})
import conftest
from vexo_retrieval import corpus_store
corpus_store._orb = conftest.make_fake_engine()
store = corpus_store.CorpusStore({data!r})
checked = store.check_for_changes("notes")
refreshed = store.refresh_source("notes")
store.sources["notes"]["watch"] = True
store._poll_watched_sources()  # says nothing: it finds nothing to refresh
with open({result!r}, "w") as out:
    json.dump({{"check": checked, "refresh": refreshed}}, out)
"""


@pytest.fixture(scope="module")
def failing_readdir(tmp_path_factory):
    folder = tmp_path_factory.mktemp("shim")
    (folder / "failing_readdir.c").write_text(FAILING_READDIR)
    shim = folder / "failing_readdir.so"
    subprocess.run(["cc", "-shared", "-fPIC", "-O1", "-o", str(shim), str(folder / "failing_readdir.c"), "-ldl"],
                   check=True, timeout=120)
    return str(shim)


@pytest.mark.parametrize("failing", [".", "sub"])
def test_a_listing_that_fails_part_way_keeps_every_row(tmp_path, failing_readdir, failing):
    """A folder whose listing ends in EIO after a few entries is a folder that cannot be listed: the
    check reports nothing gone, the refresh and the watcher remove nothing and the ingest keeps every
    row, and says so; once the listing works again, nothing changed."""
    folder = tmp_path / "notes"
    for i in range(6):
        write(folder / failing / f"f{i}.md", f"Note {i} about the zebra number {i}.\n")
    data = tmp_path / "data"
    env = dict(os.environ, VEXO_DATA_DIR=str(data))
    ingest_folder = [sys.executable, "-m", "vexo_retrieval", "ingest", str(folder), "--name", "notes"]
    first = subprocess.run(ingest_folder, capture_output=True, text=True, env=env, timeout=120)
    assert first.returncode == 0, first.stderr

    def held():
        with sqlite3.connect(data / "corpus.db") as db:
            return sorted(r[0] for r in db.execute("SELECT DISTINCT source_file FROM chunks"))

    before = held()
    assert len(before) == 6
    failing_env = dict(env, LD_PRELOAD=failing_readdir, FAIL_LISTING_OF=str((folder / failing).resolve()),
                       FAIL_LISTING_AFTER="4")  # "." and ".." and two files
    result = tmp_path / "result.json"
    script = CHECK_AND_REFRESH.format(tests=os.path.dirname(__file__), data=str(data), result=str(result))
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, env=failing_env, timeout=120)
    assert out.returncode == 0, out.stderr
    said = json.loads(result.read_text())
    assert said["check"] == EMPTY
    assert said["refresh"]["deleted_files"] == said["refresh"]["chunks_removed"] == 0
    if failing == ".":  # a root kept on a guess is said by the refresh and the watcher, as every road says it
        assert out.stdout.count("notes cannot be listed (Input/output error); its rows are kept") == 2, out.stdout
    assert "Auto-refresh" not in out.stdout
    again = subprocess.run(ingest_folder, capture_output=True, text=True, env=failing_env, timeout=120)
    if failing == ".":  # the ingest of a root that cannot be listed is refused, and stores nothing
        assert again.returncode == 1
        assert f"{folder} cannot be listed (Input/output error); its rows are kept" in again.stderr
    else:
        assert again.returncode == 0, again.stderr
        assert "nothing changed, still 6 chunks from 6 files" in again.stdout
        assert f"{folder / 'sub'}: folder cannot be listed (Input/output error); its files keep their rows" in again.stderr
    assert held() == before
    store = CorpusStore(str(data))
    assert store.check_for_changes("notes") == EMPTY
