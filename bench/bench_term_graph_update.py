"""Term graph upkeep after a small change: rebuilding from every chunk (what the store did after
each change) against catching up from the chunk journal.

    .venv/bin/python bench/bench_term_graph_update.py [--sizes 10000 100000] [--data-dir DIR ...]
    (--sizes with no number: only the stores named by --data-dir)

--data-dir runs the same cases on a copy of a data directory's corpus.db (a store built by the
command line, real texts and the pipeline's tokenizer) instead of generated chunks.

For each corpus size (generated chunks of 100 words, as in bench_store.py) it reports:
- the full build as it was (no state kept: `build_from_corpus` through a Python sqlite3
  connection, so nothing but the graph is written): seconds and peak memory;
- the full build that also keeps the incremental state: seconds, peak memory, bytes it adds to
  corpus.db;
- `build_from_corpus` on the store's connection, which catches up from the journal, after adding
  one 1.3 KB file (one chunk of ~200 words), after removing it, and after refreshing the oldest
  file (its chunk removed and written again, which moves the first
  counts of many pairs), and after adding the file back (the first update after a full build
  has no neighbour hints from an earlier update; this one has): seconds, memory added at the
  peak (resident), memory still held afterwards (anonymous resident pages, so SQLite's mapped
  file does not count);
The connection uses the corpus store's settings (WAL, 64 MB page cache, 256 MB mapping).
- what the old road costs for the same change: one more full build.
Each case runs in its own process so that peak memory belongs to that case alone.
"""

import argparse
import gc
import json
import os
import random
import resource
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(__file__))
from bench_store import CHUNK_INDEXES, SCHEMA, make_records, pipeline  # noqa: E402


def rss_mb():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 2**20


def anon_mb():
    """Resident memory of the process's own (not file-backed) pages: SQLite's mapped database
    file is not memory the graph holds."""
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("RssAnon:"):
                return int(line.split()[1]) / 1024
    return 0.0


def peak_mb():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


def seed(path, n):
    db = sqlite3.connect(path)
    db.execute("PRAGMA journal_mode=WAL")
    db.execute(SCHEMA)
    for stmt in CHUNK_INDEXES:
        db.execute(stmt)
    db.executemany("INSERT INTO chunks VALUES (:doc_id, :title, :text, 'bench', :source_file, :line, NULL)",
                   make_records(n))
    db.commit()
    db.close()


def copy_store(data_dir, path):
    """The store's corpus.db, its write-ahead log folded in (sqlite3's backup reads both), without
    the graph's kept counts, so that the first case is a full build."""
    source = sqlite3.connect(f"file:{os.path.join(data_dir, 'corpus.db')}?mode=ro", uri=True)
    target = sqlite3.connect(path)
    source.backup(target)
    source.close()
    target.execute("PRAGMA journal_mode=WAL")
    if target.execute("SELECT 1 FROM sqlite_master WHERE name = 'term_graph_state'").fetchone():
        target.execute("DELETE FROM term_graph_state")
        target.commit()
    target.close()


def small_file_text():
    rng = random.Random(99)
    words = [f"term{i}" for i in range(20000)]
    weights = [1 / (i + 1) for i in range(len(words))]
    text = ""
    while len(text) < 1300:
        text += rng.choices(words, weights)[0] + " "
    return text.strip()


# ---- cases, each in its own process -------------------------------------------------------------

# The corpus store's connection settings (core/store/corpus_db.cpp).
STORE_PRAGMAS = ["PRAGMA journal_mode=WAL", "PRAGMA synchronous=NORMAL", "PRAGMA cache_size=-64000",
                 "PRAGMA temp_store=MEMORY", "PRAGMA mmap_size=268435456"]


def open_graph(path):
    from vexo_retrieval import _sqlite, term_graph
    term_graph._orb, _ = pipeline()
    conn = _sqlite.connect(path)
    for pragma in STORE_PRAGMAS:
        conn.execute(pragma).fetchall()
    return conn, term_graph.TermGraph(conn)


def case_old_build(path):
    _, graph = open_graph(path)
    plain = sqlite3.connect(path)
    plain.execute("PRAGMA cache_size=-64000")
    t0 = time.perf_counter()
    graph.build_from_corpus(plain)  # not the graph's own connection: no state is kept
    return {"seconds": time.perf_counter() - t0, "peak_mb": peak_mb()}


def case_new_build(path):
    conn, graph = open_graph(path)
    size = os.path.getsize(path)
    t0 = time.perf_counter()
    graph.build_from_corpus(conn)
    seconds = time.perf_counter() - t0
    return {"seconds": seconds, "peak_mb": peak_mb(), "db_added_mb": (os.path.getsize(path) - size) / 2**20}


def change(path, kind):
    db = sqlite3.connect(path)
    if kind == "add":
        db.execute("INSERT INTO chunks VALUES ('small:0', 'small.txt', ?, 'bench', '/small.txt', 1, NULL)",
                   (small_file_text(),))
    elif kind == "remove":
        db.execute("DELETE FROM chunks WHERE doc_id = 'small:0'")
    else:  # refresh the oldest file: its chunks go and come back with new rowids
        rows = db.execute("SELECT doc_id, title, text, source_name, source_file, line, file_mtime FROM chunks "
                          "WHERE source_file = (SELECT source_file FROM chunks ORDER BY rowid LIMIT 1)").fetchall()
        db.executemany("DELETE FROM chunks WHERE doc_id = ?", [(r[0],) for r in rows])
        db.executemany("INSERT INTO chunks VALUES (?, ?, ?, ?, ?, ?, ?)", rows)
    db.commit()
    db.close()


def case_update(path, kind):
    conn, graph = open_graph(path)
    gc.collect()
    before, anon_before = rss_mb(), anon_mb()
    change(path, kind)  # through another connection, as another process's change would be
    t0 = time.perf_counter()
    graph.build_from_corpus(conn)
    seconds = time.perf_counter() - t0
    peak = peak_mb()
    gc.collect()
    return {"seconds": seconds, "mode": graph._catch_up_mode, "peak_added_mb": peak - before,
            "held_mb": anon_mb() - anon_before}


def run_case(name, path, *args):
    out = subprocess.run([sys.executable, __file__, "--case", name, path, *args], capture_output=True, text=True)
    if out.returncode != 0:
        sys.exit(out.stderr)
    return json.loads(out.stdout.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--sizes", type=int, nargs="*", default=[10_000, 100_000])
    parser.add_argument("--data-dir", nargs="*", default=[], help="also measure copies of these stores")
    parser.add_argument("--case", nargs="+")
    args = parser.parse_args()
    if args.case:
        name, path, *rest = args.case
        result = {"old_build": case_old_build, "new_build": case_new_build, "update": case_update}[name](path, *rest)
        print(json.dumps(result))
        return

    print(f"tokenizer: {pipeline()[1]}")
    corpora = [(f"{n:,} chunks of 100 words", lambda path, n=n: seed(path, n)) for n in args.sizes]
    corpora += [(f"a copy of {d}", lambda path, d=d: copy_store(d, path)) for d in args.data_dir]
    for title, make in corpora:
        work = tempfile.mkdtemp(prefix="vexo-graph-bench-")
        try:
            path = os.path.join(work, "corpus.db")
            make(path)
            old = run_case("old_build", path)
            new = run_case("new_build", path)
            print(f"\n{title}")
            print(f"  full build, no state (as before)   {old['seconds']:8.2f} s   peak {old['peak_mb']:7.0f} MB")
            print(f"  full build keeping the state       {new['seconds']:8.2f} s   peak {new['peak_mb']:7.0f} MB"
                  f"   corpus.db +{new['db_added_mb']:.0f} MB")
            for kind, label in [("add", "add a 1.3 KB file"), ("remove", "remove it again"),
                                ("refresh", "refresh the oldest file"), ("add", "add it back (hints kept)")]:
                r = run_case("update", path, kind)
                print(f"  catch-up: {label:25s}{r['seconds']:8.3f} s   peak +{r['peak_added_mb']:5.0f} MB"
                      f"   held +{r['held_mb']:4.0f} MB   ({r['mode']})")
            print(f"  before: the same change cost a full build: {old['seconds']:.2f} s, peak {old['peak_mb']:.0f} MB")
        finally:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
