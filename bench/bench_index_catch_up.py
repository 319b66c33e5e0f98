"""What one change costs a grown store, and how soon a restarted store answers.

    .venv/bin/python bench/bench_index_catch_up.py [--rows 100000] [--file-chunks 10]

Cases, each in its own process on a copy of one seeded data directory:
- one-file add through `add_chunks`: the store's catch-up (journal replay into `_apply_changes`)
  beside the full rebuild every change cost before (`index_corpus` over a map of every row);
- the store's own share of a catch-up after another process added one file (`_sync_external`):
  reading the delta in one snapshot and handing it over;
- start-up: construction to the first answer of `_engine.retrieve`, on the seeded directory and
  on an empty one.
Where the package's `_engine` lacks `_apply_changes`/`_index_position`, the catch-up cases drive a
pipeline stand-in whose change functions do nothing, so the figures are the store's own work;
the table says which pipeline ran. Seconds are wall clock; MB is resident memory added by the
measured call (current RSS after minus before) and the process's peak.
"""

import argparse
import json
import os
import random
import resource
import shutil
import subprocess
import sys
import tempfile
import time
import types

WORDS = [f"w{i}" for i in range(30000)]


def records(prefix, n, seed):
    rng = random.Random(seed)
    return [{"doc_id": f"{prefix}:{i}", "title": f"{prefix} {i // 10}", "text": " ".join(rng.choices(WORDS, k=200)),
             "source_file": f"/{prefix}/{i // 10}.txt"} for i in range(n)]


def rss_mb():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 2**20


def peak_mb():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


def real_takes_changes():
    from vexo_retrieval import _engine
    return hasattr(_engine, "_apply_changes") and hasattr(_engine, "_index_position")


def stand_in(with_changes):
    """A pipeline that builds nothing: the figures are then the store's own work."""
    stub = types.ModuleType("stand_in")
    stub.position = None
    stub._N = 0
    stub._tokenize = lambda text: text.lower().split()
    stub._STOP = frozenset()

    def index_corpus(corpus):
        stub._N = len(corpus)
        stub.position = None

    stub.index_corpus = index_corpus
    if with_changes:
        def apply(removed, added, epoch, seq):
            stub._N += len(added) - len(removed)
            stub.position = (epoch, seq)

        stub._apply_changes, stub._index_position = apply, lambda: stub.position
    return stub


def open_caught_up(data_dir):
    from vexo_retrieval.corpus_store import CorpusStore
    store = CorpusStore(data_dir)
    while store.indexing:
        time.sleep(0.01)
    store._join_background()
    return store


# ---- cases (each in its own process) ----------------------------------------------------------

def case_seed(data_dir, rows, _):
    from vexo_retrieval import corpus_store
    corpus_store._orb = stand_in(False)
    store = corpus_store.CorpusStore(data_dir)
    for k in range(0, rows, 20000):
        store.add_chunks(f"seed{k}", "directory", f"/seed{k}", records(f"seed{k}", min(20000, rows - k), k))
    return {}


def case_add(data_dir, file_chunks, road):
    from vexo_retrieval import corpus_store
    real = road == "catch-up" and real_takes_changes()
    if not real:
        corpus_store._orb = stand_in(road == "catch-up")
    store = open_caught_up(data_dir)
    one = records("one", file_chunks, 99)
    before, t0 = rss_mb(), time.perf_counter()
    store.add_chunks("one", "file", "/one.txt", one)
    seconds, added = time.perf_counter() - t0, rss_mb() - before
    return {"seconds": seconds, "added_mb": added, "peak_mb": peak_mb(),
            "pipeline": "_engine" if real else "stand-in"}


def case_external(data_dir, file_chunks, _):
    import sqlite3
    from vexo_retrieval import corpus_store
    real = real_takes_changes()
    if not real:
        corpus_store._orb = stand_in(True)
    store = open_caught_up(data_dir)
    other = sqlite3.connect(os.path.join(data_dir, "corpus.db"))
    other.executemany("INSERT INTO chunks (doc_id, title, text, source_name, source_file) VALUES (?, ?, ?, 'x', '/x')",
                      [(r["doc_id"], r["title"], r["text"]) for r in records("ext", file_chunks, 7)])
    other.commit()
    other.close()
    t0 = time.perf_counter()
    changed = store._sync_external()
    return {"seconds": time.perf_counter() - t0, "changed": changed, "pipeline": "_engine" if real else "stand-in"}


def case_startup(data_dir, _, __):
    t0 = time.perf_counter()
    from vexo_retrieval import _engine
    from vexo_retrieval.corpus_store import CorpusStore
    store = CorpusStore(data_dir)
    while store.indexing:
        time.sleep(0.005)
    _engine.retrieve("w1 w2", top_k=5)
    return {"seconds": time.perf_counter() - t0, "peak_mb": peak_mb(),
            "road": "index file" if os.path.exists(os.path.join(data_dir, "index.bin")) else "full build"}


CASES = {"seed": case_seed, "add": case_add, "external": case_external, "startup": case_startup}


def run_case(name, data_dir, arg, road=""):
    out = subprocess.run([sys.executable, __file__, "--case", name, data_dir, str(arg), road], check=True,
                         capture_output=True, text=True)
    return json.loads(out.stdout.strip().splitlines()[-1])


def copy_of(seeded, root, name):
    target = os.path.join(root, name)
    shutil.copytree(seeded, target)
    return target


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=100000)
    parser.add_argument("--file-chunks", type=int, default=10)
    parser.add_argument("--case", nargs=4)
    args = parser.parse_args()
    if args.case:
        name, data_dir, arg, road = args.case
        print(json.dumps(CASES[name](data_dir, int(arg), road)))
        return
    with tempfile.TemporaryDirectory() as root:
        seeded = os.path.join(root, "seeded")
        t0 = time.perf_counter()
        run_case("seed", seeded, args.rows)
        print(f"seeded {args.rows:,} rows in {time.perf_counter() - t0:.1f}s")
        print(f"\none-file add ({args.file_chunks} chunks) to {args.rows:,} rows")
        print(f"{'road':<14} {'pipeline':<10} {'seconds':>8} {'+MB':>8} {'peak MB':>8}")
        for road in ("catch-up", "full rebuild"):
            r = run_case("add", copy_of(seeded, root, road.replace(" ", "_")), args.file_chunks, road)
            print(f"{road:<14} {r['pipeline']:<10} {r['seconds']:>8.3f} {r['added_mb']:>8.1f} {r['peak_mb']:>8.0f}")
        r = run_case("external", copy_of(seeded, root, "external"), args.file_chunks)
        print(f"\nanother process adds {args.file_chunks} chunks; _sync_external ({r['pipeline']}): "
              f"{r['seconds'] * 1000:.1f} ms (changed={r['changed']})")
        print("\nstart-up to first answer (package _engine)")
        empty = os.path.join(root, "empty")
        os.makedirs(empty)
        for label, path in (("empty store", empty), (f"{args.rows:,} rows", copy_of(seeded, root, "startup"))):
            r = run_case("startup", path, 0)
            print(f"{label:<14} {r['road']:<11} {r['seconds']:>7.2f}s  peak {r['peak_mb']:.0f} MB")
        r = run_case("startup", os.path.join(root, "startup"), 0)
        print(f"{'again':<14} {r['road']:<11} {r['seconds']:>7.2f}s  peak {r['peak_mb']:.0f} MB")


if __name__ == "__main__":
    main()
