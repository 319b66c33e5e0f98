"""Cost of changing and persisting a grown index, against rebuilding it.

On the synthetic speed corpus (default 100,000 chunks): the full build; one small document applied
(time and peak memory above the process's level before it); a batch of removals and additions; the
queries per second right after changes (stored wave rows out of date: the reranked candidates are
fingerprinted at query time) and after the background upkeep; saving the index (time, file size)
and loading it in a new process (time to the first answered query).

    .venv/bin/python bench/bench_index_changes.py [--docs 100000] [--queries 1000]
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from bench_engine import current_rss_mb, reset_peak, rss_mb  # noqa: E402


def qps(engine, queries):
    for q in queries[:20]:
        engine.retrieve(q, top_k=10)
    t = time.perf_counter()
    for q in queries:
        engine.retrieve(q, top_k=10)
    return len(queries) / (time.perf_counter() - t)


def main_process(args):
    from synthetic_corpus import cached_corpus_and_queries

    import vexo_retrieval._engine as engine

    corpus, queries = cached_corpus_and_queries(args.docs, args.queries)
    engine._auto_maintenance = False  # upkeep timed on its own below
    t = time.perf_counter()
    engine.index_corpus(corpus)
    print(f"full build of {args.docs:,} chunks: {time.perf_counter() - t:.2f} s")
    print(f"queries/s after the build: {qps(engine, queries):,.0f}")

    base = current_rss_mb()
    reset_peak()
    t = time.perf_counter()
    engine._apply_changes([], [("new-file#0", "notes.md", "a small new file about river banks and fishing")], "e", 1)
    one = time.perf_counter() - t
    print(f"apply one small document: {one * 1000:.1f} ms, peak memory +{max(0.0, rss_mb() - base):.1f} MB")

    ids = list(corpus)
    times = []
    for i in range(5):  # a file of 10 chunks replaced, and one of 10 chunks removed
        removed = ids[i * 20:i * 20 + 10]
        added = [(ids[i * 20 + 10 + k], "changed.md", corpus[ids[k]]["text"]) for k in range(10)]
        t = time.perf_counter()
        engine._apply_changes(removed, added, "e", 2 + i)
        times.append(time.perf_counter() - t)
    print(f"apply 10 removals + 10 replacements: {sum(times) / len(times) * 1000:.1f} ms on average")
    print(f"queries/s right after changes (rows out of date): {qps(engine, queries):,.0f}")
    t = time.perf_counter()
    engine._maintain()
    print(f"background upkeep (every wave row refreshed): {time.perf_counter() - t:.2f} s")
    print(f"queries/s after the upkeep: {qps(engine, queries):,.0f}")

    engine._auto_maintenance = True  # many small files in a row, the upkeep running beside them
    t = time.perf_counter()
    for i in range(50):
        engine._apply_changes([], [(f"stream-{i}", "s.md", corpus[ids[i]]["text"])], "e", 100 + i)
    print(f"50 one-document changes in a row with the upkeep running: {(time.perf_counter() - t) * 20:.1f} ms each")
    engine._join_maintenance()

    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "index.bin")
        t = time.perf_counter()
        engine._save_index(path, "e", 99)
        print(f"save: {time.perf_counter() - t:.2f} s, file {os.path.getsize(path) / 2**20:.0f} MB")
        out = subprocess.run([sys.executable, __file__, "--load", path, "--query", queries[0]],
                             capture_output=True, text=True, check=True)
        print(out.stdout.strip())
        out = subprocess.run([sys.executable, __file__, "--empty-start", "--query", queries[0]],
                             capture_output=True, text=True, check=True)
        print(out.stdout.strip())


def load_process(path, query):
    t0 = time.perf_counter()
    import vexo_retrieval._engine as engine

    base = current_rss_mb()
    t = time.perf_counter()
    position = engine._load_index(path)
    loaded = time.perf_counter() - t
    hits = engine.retrieve(query, top_k=10)
    first = time.perf_counter() - t0
    print(f"load in a new process: {loaded:.2f} s (position {position}), first answer {first:.2f} s after start "
          f"({len(hits)} hits), index {current_rss_mb() - base:.0f} MB")


def empty_start(query):
    t0 = time.perf_counter()
    import vexo_retrieval._engine as engine

    engine.retrieve(query, top_k=10)
    print(f"empty store for comparison: first answer {time.perf_counter() - t0:.2f} s after start")


if __name__ == "__main__":
    ap = argparse.ArgumentParser()
    ap.add_argument("--docs", type=int, default=100_000)
    ap.add_argument("--queries", type=int, default=1000)
    ap.add_argument("--load")
    ap.add_argument("--empty-start", action="store_true")
    ap.add_argument("--query")
    a = ap.parse_args()
    if a.load:
        load_process(a.load, a.query)
    elif a.empty_start:
        empty_start(a.query)
    else:
        main_process(a)
