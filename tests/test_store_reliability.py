"""The corpus store when processes crash, share a data directory or share a connection: the source
list always agrees with the rows, nothing is lost to another writer, no thread waits forever, and
the data directory stays private."""

import json
import os
import random
import sqlite3
import stat
import subprocess
import sys
import textwrap
import threading
import time

import pytest

from vexo_retrieval import _sqlite
from vexo_retrieval.corpus_store import CorpusStore


def records(prefix, n, source_file=None):
    return [{"doc_id": f"{prefix}:{i}", "title": f"{prefix} {i}", "text": f"{prefix} words number {i}",
             "source_file": source_file or f"/src/{prefix}/{i % 3}.txt"} for i in range(n)]


def listed_vs_rows(data_dir):
    """(listed sources with their chunk counts, sources found in the rows with theirs)."""
    db = sqlite3.connect(os.path.join(data_dir, "corpus.db"))
    try:
        rows = dict(db.execute("SELECT source_name, COUNT(*) FROM chunks WHERE source_name != 'agent_memory' "
                               "GROUP BY source_name"))
    finally:
        db.close()
    store = CorpusStore(data_dir)
    listed = {s.name: s.chunks for s in store.get_sources()}
    return listed, rows


# ---- crashes ----------------------------------------------------------------------------------------

INGEST_FOREVER = textwrap.dedent("""
    import sys
    from vexo_retrieval.corpus_store import CorpusStore
    marks, sys.stdout = sys.stdout, sys.stderr  # the store's console lines stay off the mark
    store = CorpusStore(sys.argv[1])
    round_no = sys.argv[2]
    marks.write("started\\n")
    marks.flush()
    for i in range(100000):
        name = f"r{round_no}-{i}"
        rows = [{"doc_id": f"{name}:{k}", "title": "t", "text": f"text {k} of {name}", "source_file": f"/f/{name}/{k}"}
                for k in range(40)]
        store.add_chunks(name, "directory", "/p/" + name, rows)
        if i % 3 == 2:
            store.remove_source(f"r{round_no}-{i - 1}")
""")


def test_sigkill_mid_ingest_leaves_the_source_list_equal_to_the_rows(tmp_path):
    data_dir = str(tmp_path / "data")
    rng = random.Random(7)
    for round_no in range(4):
        child = subprocess.Popen([sys.executable, "-c", INGEST_FOREVER, data_dir, str(round_no)],
                                 stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        assert child.stdout.readline() == "started\n"
        time.sleep(rng.uniform(0.3, 1.0))
        child.kill()
        child.wait(10)
        child.stdout.close()
    listed, rows = listed_vs_rows(data_dir)
    assert listed and listed == rows
    manifest = json.load(open(os.path.join(data_dir, "sources.json")))
    assert {name: entry["chunks"] for name, entry in manifest.items()} == rows  # rewritten on open


# ---- several processes on one data directory --------------------------------------------------------

ADD_SOURCES = textwrap.dedent("""
    import sys
    from vexo_retrieval.corpus_store import CorpusStore
    store = CorpusStore(sys.argv[1])
    worker = sys.argv[2]
    for i in range(4):
        name = f"w{worker}-{i}"
        store.add_chunks(name, "file", "/p/" + name,
                         [{"doc_id": name, "title": name, "text": "shared words " + name}])
""")


def test_processes_sharing_a_data_directory_merge_their_sources(tmp_path):
    data_dir = str(tmp_path / "data")
    watcher = CorpusStore(data_dir)
    workers = [subprocess.Popen([sys.executable, "-c", ADD_SOURCES, data_dir, str(w)]) for w in range(6)]
    assert [w.wait(120) for w in workers] == [0] * 6
    names = {f"w{w}-{i}" for w in range(6) for i in range(4)}
    assert set(json.load(open(os.path.join(data_dir, "sources.json")))) == names
    # A store that was open all along sees the others' sources, and its index takes their rows in.
    assert {s.name for s in watcher.get_sources()} == names and watcher.total_sources == 24
    assert watcher._sync_external() is True and watcher.total_chunks == 24
    assert watcher._sync_external() is False  # nothing new since


def test_a_save_keeps_sources_another_process_added(tmp_path):
    data_dir = str(tmp_path / "data")
    mine, theirs = CorpusStore(data_dir), CorpusStore(data_dir)
    mine.add_chunks("mine", "file", "/m", records("m", 2))
    theirs.add_chunks("theirs", "file", "/t", records("t", 2))
    mine.remove_source("mine")
    assert list(json.load(open(os.path.join(data_dir, "sources.json")))) == ["theirs"]
    assert [s.name for s in CorpusStore(data_dir).get_sources()] == ["theirs"]


# ---- the manifest in corpus.db ----------------------------------------------------------------------

def test_an_older_data_directory_is_taken_in_with_sources_its_file_had_lost(tmp_path):
    data_dir = tmp_path / "data"
    CorpusStore(str(data_dir)).add_chunks("kept", "file", "/k", records("k", 2))
    db = sqlite3.connect(data_dir / "corpus.db")
    db.execute("DROP TABLE source_manifest")
    db.executemany("INSERT INTO chunks (doc_id, title, text, source_name, source_file) VALUES (?, 't', 'x', 'lost', ?)",
                   [("l1", "/docs/a/1.md"), ("l2", "/docs/a/2.md"), ("l3", "/docs/b.md")])
    db.commit()
    db.close()
    store = CorpusStore(str(data_dir))
    sources = {s.name: s for s in store.get_sources()}
    assert list(sources) == ["kept", "lost"]
    assert (sources["lost"].type, sources["lost"].path, sources["lost"].chunks, sources["lost"].files) == \
        ("directory", "/docs", 3, 3)
    assert store.remove_source("lost") == {"removed": 1, "chunks_removed": 3}


@pytest.mark.parametrize("name, error", [("agent_memory", "reserved for agent memories"), ("  ", "cannot be blank")])
def test_reserved_and_blank_source_names_are_refused(tmp_path, name, error):
    store = CorpusStore(str(tmp_path / "data"))
    with pytest.raises(ValueError, match=error):
        store.add_chunks(name, "directory", "/d", records("x", 1))
    assert store._count_chunks_db() == 0 and store.get_sources() == []


def test_removing_a_source_never_takes_memory_rows(tmp_path, engine):
    store = CorpusStore(str(tmp_path / "data"))
    store.add_chunks("s", "file", "/s", records("s", 2))
    # A memory whose chunk row carries the source's name still survives the source.
    store._db.execute("INSERT INTO memories (memory_id, text, created_at, updated_at) VALUES ('m1', 'x', 't', 't')")
    store._db.execute("UPDATE chunks SET doc_id = 'm1' WHERE doc_id = 's:0'")
    store._db.commit()
    assert store.remove_source("s") == {"removed": 1, "chunks_removed": 1}
    assert [r[0] for r in store._db.execute("SELECT doc_id FROM chunks")] == ["m1"]


def test_data_directory_is_private_and_tightened_on_open(tmp_path):
    data_dir = tmp_path / "data"
    store = CorpusStore(str(data_dir))
    store.add_chunks("s", "file", "/s", records("s", 1))
    store._join_background()  # its index file, whose temporary would vanish mid-listing
    assert stat.S_IMODE(os.stat(data_dir).st_mode) == 0o700
    for name in os.listdir(data_dir):
        assert stat.S_IMODE(os.stat(data_dir / name).st_mode) == 0o600, name
    os.chmod(data_dir, 0o755)
    for name in os.listdir(data_dir):
        os.chmod(data_dir / name, 0o644)
    CorpusStore(str(data_dir))._join_background()
    assert stat.S_IMODE(os.stat(data_dir).st_mode) == 0o700
    assert {stat.S_IMODE(os.stat(data_dir / n).st_mode) for n in os.listdir(data_dir)} == {0o600}


# ---- one connection, many threads ---------------------------------------------------------------------

def run_threads(targets, seconds):
    threads = [threading.Thread(target=t, daemon=True) for t in targets]
    for t in threads:
        t.start()
    for t in threads:
        t.join(seconds)
    return [t.is_alive() for t in threads]


def test_threads_whose_statements_fail_in_their_own_transaction_leave_no_one_waiting(tmp_path):
    conn = _sqlite.connect(str(tmp_path / "t.db"), timeout=1.0)
    conn.execute("CREATE TABLE t (id INTEGER PRIMARY KEY)")
    conn.commit()
    outcomes = []

    def select_then_insert(worker):
        def body():
            for i in range(50):
                try:
                    conn.execute("SELECT COUNT(*) FROM t").fetchone()
                    conn.execute("INSERT INTO t (id) VALUES (?)", (i,))  # most collide: IntegrityError
                    conn.commit()
                    outcomes.append("ok")
                except sqlite3.IntegrityError:
                    outcomes.append("duplicate")  # neither commit nor rollback, as the issue saw
                except sqlite3.OperationalError:
                    outcomes.append("busy")
        return body

    assert run_threads([select_then_insert(w) for w in range(4)], 30) == [False] * 4
    assert outcomes.count("ok") == 50 and not conn.in_transaction
    assert conn.execute("SELECT COUNT(*) FROM t").fetchone() == (50,)


@pytest.mark.parametrize("holder", ["still running", "ended"])
def test_a_transaction_left_open_makes_waiters_fail_after_the_busy_timeout(tmp_path, holder):
    """Also when the thread that left it open has ended: a thread started after it may get its
    thread id from the system, and must not get its transaction with it."""
    conn = _sqlite.connect(str(tmp_path / "t.db"), timeout=0.5)
    conn.execute("CREATE TABLE t (v)")
    conn.commit()
    before_insert, errors, rows = [], [], []
    opened, waiter_done = threading.Event(), threading.Event()

    def leaves_it_open():
        before_insert.append(time.monotonic())
        conn.execute("INSERT INTO t VALUES (1)")
        opened.set()
        if holder == "still running":
            waiter_done.wait()

    def waits():
        try:
            rows.append(conn.execute("SELECT COUNT(*) FROM t").fetchone())
        except sqlite3.OperationalError as error:
            errors.append((str(error), time.monotonic()))
        waiter_done.set()

    opener = threading.Thread(target=leaves_it_open, daemon=True)
    opener.start()
    opened.wait()
    if holder == "ended":
        opener.join()
        # Until the system thread is gone its stack is not free: once it is, the next thread is
        # usually given that stack, and with it the ended thread's id.
        deadline = time.monotonic() + 60
        while os.path.exists(f"/proc/self/task/{opener.native_id}"):
            assert time.monotonic() < deadline
            time.sleep(0.001)
    assert run_threads([waits], 60) == [False]
    opener.join(60)
    assert rows == [] and len(errors) == 1 and "transaction open" in errors[0][0]
    # The busy timeout runs from the moment the holder left its last call, which lies after the
    # INSERT began: however late the waiter ran, it failed no sooner than that.
    assert errors[0][1] - before_insert[0] >= 0.5


ROWS = 1_000_000
LONG_TRANSACTION = ("BEGIN; INSERT INTO t WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c "
                    f"WHERE x < {ROWS}) SELECT x FROM c; COMMIT;")


def holds_the_write_lock(path):
    """Whether a writer holds the database's write lock: another connection that may not wait
    cannot begin a write."""
    probe = sqlite3.connect(path, timeout=0)
    try:
        probe.execute("BEGIN IMMEDIATE")
        probe.rollback()
        return False
    except sqlite3.OperationalError:
        return True
    finally:
        probe.close()


def test_a_busy_holder_is_waited_for_past_the_busy_timeout(tmp_path):
    """A transaction that stays inside one call far longer than the busy timeout is waited for:
    the reader, which asks once the holder is inside its transaction, sees its rows committed,
    never a "locked" error."""
    path = str(tmp_path / "t.db")
    conn = _sqlite.connect(path, timeout=0.1)
    conn.execute("CREATE TABLE t (v)")
    conn.commit()
    holder_done, results = threading.Event(), []

    def holder():
        try:
            conn.executescript(LONG_TRANSACTION)
        finally:
            holder_done.set()

    def reader():
        # Asked before the holder began, the reader would simply go first and see no rows.
        while not holder_done.is_set() and not holds_the_write_lock(path):
            time.sleep(0.001)
        results.append(conn.execute("SELECT COUNT(*) FROM t").fetchone())

    assert run_threads([holder, reader], 120) == [False, False]
    assert results == [(ROWS,)]


# ---- exit while the start-up indexing runs --------------------------------------------------------------

def test_exit_during_startup_indexing_is_clean(tmp_path):
    data_dir = str(tmp_path / "data")
    store = CorpusStore(data_dir)
    store.add_chunks("big", "directory", "/big", records("b", 2000))
    script = "import sys; from vexo_retrieval.corpus_store import CorpusStore; CorpusStore(sys.argv[1])"
    codes = [subprocess.run([sys.executable, "-c", script, data_dir], capture_output=True, timeout=120).returncode
             for _ in range(6)]
    assert codes == [0] * 6


def test_the_public_add_never_deletes_what_it_does_not_repeat(tmp_path, engine):
    """Two sources whose records share a file label (or have none): each add inserts or replaces by
    doc id only; `chunks` counts the records of the call, a repeated id included."""
    store = CorpusStore(str(tmp_path / "data"))
    shared = [{"doc_id": "a:0", "text": "alpha one", "source_file": "notes.txt"},
              {"doc_id": "a:1", "text": "alpha two", "source_file": ""}]
    store.add_chunks("a", "file", "/a", shared)
    other = [{"doc_id": "b:0", "text": "beta one", "source_file": "notes.txt"},
             {"doc_id": "b:1", "text": "beta two", "source_file": ""},
             {"doc_id": "b:1", "text": "beta two again", "source_file": ""}]
    assert store.add_chunks("b", "file", "/b", other)["chunks"] == 3
    ids = [r[0] for r in store._db.execute("SELECT doc_id FROM chunks ORDER BY doc_id").fetchall()]
    assert ids == ["a:0", "a:1", "b:0", "b:1"]
    assert store.add_chunks("a", "file", "/a", shared[:1])["chunks"] == 1
    assert store._db.execute("SELECT COUNT(*) FROM chunks").fetchone()[0] == 4


HOLD_WRITE_LOCK = r"""
import sqlite3, sys
db = sqlite3.connect(sys.argv[1], isolation_level=None)
db.execute("BEGIN IMMEDIATE")
print("locked", flush=True)
sys.stdin.readline()
db.execute("COMMIT")
"""


def test_reading_needs_no_write_lock_and_a_write_waits_for_it(tmp_path):
    """While another process holds the write lock: a search answers at once; an ingest waits for
    the lock, says so once, and finishes when the lock goes."""
    folder = tmp_path / "docs"
    folder.mkdir()
    (folder / "a.txt").write_text("Quinces ripen late in autumn.\n")
    data = tmp_path / "data"
    env = dict(os.environ, VEXO_DATA_DIR=str(data))
    run = [sys.executable, "-m", "vexo_retrieval"]
    assert subprocess.run(run + ["ingest", str(folder)], env=env, capture_output=True, timeout=120).returncode == 0
    (folder / "b.txt").write_text("Rhubarb is a vegetable.\n")
    holder = subprocess.Popen([sys.executable, "-c", HOLD_WRITE_LOCK, str(data / "corpus.db")],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline().strip() == "locked"
        search = subprocess.run(run + ["search", "quinces"], env=env, capture_output=True, text=True, timeout=120)
        assert search.returncode == 0, search.stderr
        assert "Quinces" in search.stdout
        ingest = subprocess.Popen(run + ["ingest", str(folder)], env=env, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, text=True)
        waiting = f"  waiting for another process to finish writing {data / 'corpus.db'} ..."
        seen = []
        for line in ingest.stderr:  # the wait is said before the lock goes
            seen.append(line.rstrip("\n"))
            if seen[-1] == waiting:
                break
        assert seen and seen[-1] == waiting, seen
        holder.stdin.write("\n")
        holder.stdin.flush()
        out, err = ingest.communicate(timeout=120)
        assert ingest.returncode == 0, err
        assert "1 chunk added and 0 removed, now 2 chunks from 2 files" in out
        assert waiting not in err  # said once
    finally:
        holder.kill()
        holder.wait()
