"""Remembered queries and stored answers: per-call latency at 10,000 remembered queries and 500
artifacts, beside the same statements written with Python's sqlite3.

    .venv/bin/python bench/bench_learned_state.py [--queries 10000] [--calls 2000]

Both sides hash with the real pipeline's tokenizer; the sqlite3 side runs the statements a plain
Python store would (lookup then update or insert; read every artifact's term set and score it).
"""

import argparse
import hashlib
import json
import os
import random
import sqlite3
import statistics
import sys
import tempfile
import time
from datetime import datetime, timezone

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests"))

from vexo_retrieval import _engine  # noqa: E402
from vexo_retrieval.corpus_store import CorpusStore  # noqa: E402

WORDS = [f"term{i}" for i in range(3000)]


def query(rng):
    return " ".join(rng.sample(WORDS, rng.randint(2, 5)))


def per_call_us(fn, args):
    times = []
    for a in args:
        t = time.perf_counter()
        fn(a)
        times.append((time.perf_counter() - t) * 1e6)
    return statistics.median(times), sorted(times)[int(len(times) * 0.95)]


class PlainStore:
    """The same statements through Python's sqlite3."""

    def __init__(self, path):
        self.db = sqlite3.connect(path, check_same_thread=False)
        self.db.executescript(
            "CREATE TABLE remembered (query_hash TEXT PRIMARY KEY, query_text TEXT NOT NULL, top_doc_ids TEXT NOT NULL,"
            " confidence TEXT NOT NULL, hit_count INTEGER DEFAULT 1, last_used TEXT NOT NULL);"
            "CREATE TABLE knowledge_artifacts (query_hash TEXT PRIMARY KEY, query_text TEXT, answer_text TEXT,"
            " sources_cited TEXT, corpus_version TEXT, chunks_processed INTEGER, batches INTEGER, hit_count INTEGER,"
            " created_at TEXT, last_used TEXT, query_tokens TEXT NOT NULL DEFAULT '');")

    @staticmethod
    def hash(q):
        return hashlib.sha256(" ".join(sorted(set(_engine._tokenize(q)))).encode()).hexdigest()[:16]

    def remember(self, q, ids, confidence):
        h, now = self.hash(q), datetime.now(timezone.utc).isoformat()
        if self.db.execute("SELECT hit_count FROM remembered WHERE query_hash = ?", (h,)).fetchone():
            self.db.execute("UPDATE remembered SET hit_count = hit_count + 1, last_used = ?, top_doc_ids = ?,"
                            " confidence = ? WHERE query_hash = ?", (now, json.dumps(ids), confidence, h))
        else:
            self.db.execute("INSERT INTO remembered VALUES (?, ?, ?, ?, 1, ?)", (h, q, json.dumps(ids), confidence, now))
        self.db.commit()

    def recall(self, q):
        row = self.db.execute("SELECT top_doc_ids, hit_count FROM remembered WHERE query_hash = ?", (self.hash(q),)).fetchone()
        return (json.loads(row[0]), row[1]) if row else ([], 0)

    def store_artifact(self, q, answer):
        tokens = {t for t in _engine._tokenize(q) if t not in _engine._STOP and len(t) > 1}
        now = datetime.now(timezone.utc).isoformat()
        self.db.execute("INSERT OR REPLACE INTO knowledge_artifacts VALUES (?, ?, ?, '[]', 'v', 1, 1, 0, ?, ?, ?)",
                        (self.hash(q), q, answer, now, now, "|".join(sorted(tokens))))
        self.db.commit()

    def similar(self, q):
        wanted = {t for t in _engine._tokenize(q) if t not in _engine._STOP and len(t) > 1}
        best, best_row = 0.0, None
        for row in self.db.execute("SELECT query_hash, query_tokens FROM knowledge_artifacts WHERE query_tokens != ''"):
            stored = set(row[1].split("|"))
            shared = wanted & stored
            if shared:
                score = len(shared) / len(wanted | stored)
                if score > best:
                    best, best_row = score, row
        if best_row and best >= 0.4:
            self.db.execute("UPDATE knowledge_artifacts SET hit_count = hit_count + 1 WHERE query_hash = ?", (best_row[0],))
            self.db.commit()
        return best_row


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--queries", type=int, default=10000)
    parser.add_argument("--artifacts", type=int, default=500)
    parser.add_argument("--calls", type=int, default=2000)
    args = parser.parse_args()
    rng = random.Random(1)
    remembered = [query(rng) for _ in range(args.queries)]
    artifacts = [query(rng) for _ in range(args.artifacts)]
    probes = [rng.choice(remembered) for _ in range(args.calls)]
    similar_probes = [" ".join(rng.choice(artifacts).split()[:2]) + " extra" for _ in range(args.calls // 4)]

    folder = tempfile.mkdtemp()
    ours = CorpusStore(os.path.join(folder, "vexo"))
    plain = PlainStore(os.path.join(folder, "plain.db"))
    for q in remembered:
        ours.remember(q, ["d1", "d2"], "HIGH")
        plain.remember(q, ["d1", "d2"], "HIGH")
    for q in artifacts:
        ours.store_artifact(q, "answer", [], 1, 1)
        plain.store_artifact(q, "answer")

    rows = [
        ("remember (existing query)", lambda q: ours.remember(q, ["d"], "LOW"), lambda q: plain.remember(q, ["d"], "LOW"), probes),
        ("recall", ours.recall, plain.recall, probes),
        ("artifact recall, exact", ours.recall_artifact, None, artifacts[: args.calls // 4]),
        ("artifact recall, similar (scan of 500)", ours.recall_artifact, plain.similar, similar_probes),
    ]
    print(f"{args.queries:,} remembered queries, {args.artifacts} artifacts; median / p95 microseconds per call")
    print("| operation | vexo | python sqlite3 |")
    print("|---|---|---|")
    for label, mine, theirs, inputs in rows:
        m50, m95 = per_call_us(mine, inputs)
        t = per_call_us(theirs, inputs) if theirs else None
        theirs_text = f"{t[0]:.0f} / {t[1]:.0f}" if t else "-"
        print(f"| {label} | {m50:.0f} / {m95:.0f} | {theirs_text} |")


if __name__ == "__main__":
    main()
