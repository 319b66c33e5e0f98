"""Corpus store and term graph benchmarks against what a user would otherwise write in Python.

    .venv/bin/python bench/bench_store.py [--sizes 10000 100000]

Each case runs in a fresh subprocess so that peak memory (max RSS) belongs to that case alone.
The start-up indexing uses the package's pipeline when it has index_corpus, else a no-op
stand-in (the table says which). The term graph tokenizes with the pipeline's _tokenize when
present, else with a lower-cased \\w+ split.
"""

import argparse
import json
import os
import random
import re
import resource
import sqlite3
import subprocess
import sys
import tempfile
import time
import types

WORDS_PER_CHUNK = 100
SCHEMA = ("CREATE TABLE IF NOT EXISTS chunks (doc_id TEXT PRIMARY KEY, title TEXT NOT NULL, text TEXT NOT NULL, "
          "source_name TEXT NOT NULL, source_file TEXT NOT NULL, line INTEGER, file_mtime REAL)")
# The store's own indexes on chunks, so that both sides maintain the same B-trees and a seeded
# corpus opens as one the store wrote.
CHUNK_INDEXES = ["CREATE INDEX idx_chunks_source_name ON chunks (source_name)",
                 "CREATE INDEX idx_chunks_source_name_file ON chunks (source_name, source_file)",
                 "CREATE INDEX idx_chunks_source_file ON chunks (source_file)"]


def make_records(n, seed=0):
    rng = random.Random(seed)
    vocab = [f"term{i}" for i in range(20000)]
    weights = [1 / (i + 1) for i in range(len(vocab))]
    for i in range(n):
        yield {"doc_id": f"{i:08x}:doc{i // 10}.txt:{i % 10}", "title": f"doc{i // 10}.txt",
               "text": " ".join(rng.choices(vocab, weights, k=WORDS_PER_CHUNK)),
               "source_file": f"/corpus/doc{i // 10}.txt", "line": 1 + (i % 10) * 12}


def pipeline():
    from vexo_retrieval import _engine
    if hasattr(_engine, "index_corpus"):
        return _engine, "vexo _engine"
    stub = types.ModuleType("stub")
    stub.index_corpus = lambda corpus: None
    stub._tokenize = lambda text: re.findall(r"\w+", text.lower())
    return stub, "no-op stand-in"


def peak_mb():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


# ---- cases, each run in its own process -------------------------------------------------------

def case_add_vexo(data_dir, n):
    from vexo_retrieval import corpus_store
    corpus_store._orb, _ = pipeline()
    # The pipeline build itself is measured by the start-up case; here it does nothing.
    corpus_store._orb = types.SimpleNamespace(index_corpus=lambda corpus: None)
    store = corpus_store.CorpusStore(data_dir)
    records = list(make_records(n))
    t0 = time.perf_counter()
    store.add_chunks("bench", "directory", "/corpus", records)
    return {"seconds": time.perf_counter() - t0}


def case_add_python(data_dir, n):
    db = sqlite3.connect(os.path.join(data_dir, "corpus.db"), check_same_thread=False)
    for pragma in ("journal_mode=WAL", "synchronous=NORMAL", "cache_size=-64000", "temp_store=MEMORY"):
        db.execute(f"PRAGMA {pragma}")
    db.execute(SCHEMA)
    for index in CHUNK_INDEXES:
        db.execute(index)
    records = list(make_records(n))
    t0 = time.perf_counter()
    db.executemany("INSERT OR REPLACE INTO chunks VALUES (?, ?, ?, ?, ?, ?, ?)",
                   [(r["doc_id"], r["title"], r["text"], "bench", r["source_file"], r["line"], None) for r in records])
    db.commit()
    # The same rebuild input the store reads back after every add.
    corpus = {d: {"title": t, "text": x} for d, t, x in db.execute("SELECT doc_id, title, text FROM chunks")}
    return {"seconds": time.perf_counter() - t0, "docs": len(corpus)}


def case_startup_vexo(data_dir, n):
    from vexo_retrieval import corpus_store
    corpus_store._orb, _ = pipeline()
    t0 = time.perf_counter()
    store = corpus_store.CorpusStore(data_dir)
    constructed = time.perf_counter() - t0
    while store.indexing:
        time.sleep(0.005)
    return {"seconds": time.perf_counter() - t0, "construct": constructed, "peak_mb": peak_mb()}


def case_startup_python(data_dir, n):
    engine, _ = pipeline()
    t0 = time.perf_counter()
    db = sqlite3.connect(os.path.join(data_dir, "corpus.db"))
    corpus = {d: {"title": t, "text": x} for d, t, x in db.execute("SELECT doc_id, title, text FROM chunks")}
    constructed = time.perf_counter() - t0
    engine.index_corpus(corpus)
    return {"seconds": time.perf_counter() - t0, "construct": constructed, "peak_mb": peak_mb()}


def case_graph_vexo(data_dir, n):
    from vexo_retrieval import _sqlite, term_graph
    term_graph._orb, _ = pipeline()
    db = _sqlite.connect(os.path.join(data_dir, "corpus.db"))
    graph = term_graph.TermGraph(db)
    t0 = time.perf_counter()
    graph.build_from_corpus(db)
    return {"seconds": time.perf_counter() - t0, "peak_mb": peak_mb(), "runs": graph._pair_runs}


def case_graph_python(data_dir, n):
    """The build as a Python developer would write it: dicts of counts."""
    import math
    engine, _ = pipeline()
    db = sqlite3.connect(os.path.join(data_dir, "corpus.db"))
    t0 = time.perf_counter()
    term_count, pair_count, windows = {}, {}, 0
    for (text,) in db.execute("SELECT text FROM chunks"):
        tokens = engine._tokenize(text)
        for i in range(len(tokens)):
            w = sorted(set(tokens[i:i + 8]))
            windows += 1
            for t in w:
                term_count[t] = term_count.get(t, 0) + 1
            for x in range(len(w)):
                for y in range(x + 1, len(w)):
                    pair_count[w[x], w[y]] = pair_count.get((w[x], w[y]), 0) + 1
    neighbors = {}
    for (a, b), c in pair_count.items():
        if c >= 3:
            pmi = math.log((c / windows) / ((term_count[a] / windows) * (term_count[b] / windows)))
            if pmi > 0:
                neighbors.setdefault(a, []).append((pmi, b))
                neighbors.setdefault(b, []).append((pmi, a))
    for found in neighbors.values():
        found.sort(reverse=True)
    return {"seconds": time.perf_counter() - t0, "peak_mb": peak_mb()}


CASES = {name[5:]: fn for name, fn in globals().items() if name.startswith("case_")}


def run_case(name, data_dir, n, timeout):
    cmd = [sys.executable, __file__, "--case", name, "--dir", data_dir, "--n", str(n)]
    try:
        out = subprocess.run(cmd, capture_output=True, text=True, timeout=timeout, check=True).stdout
    except subprocess.TimeoutExpired:
        return None
    return json.loads(out.strip().splitlines()[-1])


def seed_corpus(data_dir, n):
    db = sqlite3.connect(os.path.join(data_dir, "corpus.db"))
    db.execute(SCHEMA)
    for index in CHUNK_INDEXES:
        db.execute(index)
    db.executemany("INSERT INTO chunks VALUES (?, ?, ?, ?, ?, ?, NULL)",
                   ((r["doc_id"], r["title"], r["text"], "bench", r["source_file"], r["line"])
                    for r in make_records(n)))
    db.commit()
    db.close()


def fmt(result, key="seconds", unit="s"):
    if result is None:
        return "timed out"
    return f"{result[key]:.2f}{unit}" if unit == "s" else f"{result[key]:.0f} {unit}"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--sizes", type=int, nargs="*", default=[10000, 100000])
    parser.add_argument("--case")
    parser.add_argument("--dir")
    parser.add_argument("--n", type=int)
    parser.add_argument("--python-graph-timeout", type=float, default=300)
    args = parser.parse_args()
    if args.case:
        print(json.dumps(CASES[args.case](args.dir, args.n)))
        return

    print(f"chunks of {WORDS_PER_CHUNK} words; start-up pipeline: {pipeline()[1]}\n")
    print(f"{'measure':<44}{'chunks':>9}{'vexo':>16}{'plain Python':>18}")
    for n in args.sizes:
        with tempfile.TemporaryDirectory() as a, tempfile.TemporaryDirectory() as b:
            vexo, plain = run_case("add_vexo", a, n, 600), run_case("add_python", b, n, 600)
            print(f"{'add_chunks rows/s (incl. corpus map read)':<44}{n:>9,}"
                  f"{n / vexo['seconds']:>14,.0f}/s{n / plain['seconds']:>16,.0f}/s")
        with tempfile.TemporaryDirectory() as d:
            seed_corpus(d, n)
            vexo, plain = run_case("startup_vexo", d, n, 600), run_case("startup_python", d, n, 600)
            print(f"{'construction + start-up indexing':<44}{n:>9,}{fmt(vexo):>16}{fmt(plain):>18}")
            print(f"{'  of which construction (caller waits)':<44}{n:>9,}{fmt(vexo, 'construct'):>16}"
                  f"{fmt(plain, 'construct'):>18}")
            print(f"{'  peak memory':<44}{n:>9,}{fmt(vexo, 'peak_mb', 'MB'):>16}{fmt(plain, 'peak_mb', 'MB'):>18}")
            vexo = run_case("graph_vexo", d, n, 1200)
            plain = run_case("graph_python", d, n, args.python_graph_timeout)
            print(f"{'term graph build (dict counting)':<44}{n:>9,}{fmt(vexo):>16}{fmt(plain):>18}")
            print(f"{'  peak memory':<44}{n:>9,}{fmt(vexo, 'peak_mb', 'MB'):>16}{fmt(plain, 'peak_mb', 'MB'):>18}")


if __name__ == "__main__":
    main()
