"""Agent memories: store_memory and recall_memories against the same statements in plain sqlite3.

    .venv/bin/python bench/bench_memories.py [--sizes 1000 10000 50000] [--calls 200]

For each size the store is seeded with that many memories (rows, memory chunks and the index,
as store_memory leaves them), then `--calls` memories are stored with a tag (so each store
searches every current memory for one to supersede), `--calls` without, and `--calls` recalls
of 10 are made. The plain side is the same algorithm in Python over the sqlite3 module, on an
identical copy of the database; both sides tokenize with, and add to, the package's pipeline.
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

from vexo_retrieval import _engine
from vexo_retrieval.corpus_store import CorpusStore

TAGS = [f"topic{i}" for i in range(20)]


def vocabulary(seed=1):
    rng = random.Random(seed)
    letters = "abcdefghijklmnopqrstuvwxyz"
    return ["".join(rng.choice(letters) for _ in range(rng.randint(4, 9))) for _ in range(5000)]


def memory_texts(n, seed):
    rng, vocab = random.Random(seed), vocabulary()
    for _ in range(n):
        yield " ".join(rng.choices(vocab, k=12)), rng.sample(TAGS, rng.randint(1, 2))


# ---- the plain sqlite3 version -------------------------------------------------------------------

def now():
    return datetime.now(timezone.utc).isoformat()


def memory_id(text):
    return hashlib.sha256(" ".join(text.lower().split()).encode()).hexdigest()[:16]


def token_set(text):
    return {t for t in _engine._tokenize(text) if t not in _engine._STOP and len(t) > 1}


def find_superseded(db, tags, token_text):
    wanted, query = set(tags), set(token_text.split("|")) if token_text else set()
    if not wanted or not query:
        return None
    best_id, best = None, 0.0
    for mid, tags_json, tokens in db.execute(
            "SELECT memory_id, tags, query_tokens FROM memories WHERE superseded_by IS NULL"):
        try:
            if not set(json.loads(tags_json)) & wanted:
                continue
        except (ValueError, TypeError):
            continue
        other = set(tokens.split("|")) if tokens else set()
        if not other:
            continue
        score = len(query & other) / len(query | other)
        if score > best and score >= 0.35:
            best_id, best = mid, score
    return best_id


def plain_store(db, text, tags=None):
    mid, stamp = memory_id(text), now()
    tokens = "|".join(sorted(token_set(text)))
    old = find_superseded(db, tags, tokens) if tags else None
    db.execute("INSERT OR REPLACE INTO memories (memory_id, text, tags, session_id, source, created_at, updated_at, "
               "expires_at, supersedes, query_tokens) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
               (mid, text, json.dumps(tags or []), None, "agent", stamp, stamp, None, old, tokens))
    if old:
        db.execute("UPDATE memories SET superseded_by = ?, updated_at = ? WHERE memory_id = ?", (mid, stamp, old))
    title = "Memory: " + text[:60]
    db.execute("INSERT OR REPLACE INTO chunks (doc_id, title, text, source_name, source_file, line) "
               "VALUES (?, ?, ?, 'agent_memory', 'memory', NULL)", (mid, title, text))
    db.commit()
    db.execute("SELECT COUNT(*) FROM chunks").fetchone()
    _engine.add_to_index(mid, text, title=title)
    return mid


def plain_recall(db, query, limit=10):
    hits = _engine.retrieve(query, top_k=3 * limit)
    kept = [h["doc_id"] for h in hits if db.execute(
        "SELECT 1 FROM chunks WHERE doc_id = ? AND source_name = 'agent_memory'", (h["doc_id"],)).fetchone()]
    stamp, scores, out = now(), {h["doc_id"]: h["score"] for h in hits}, []
    for mid in kept[:2 * limit]:
        row = db.execute("SELECT text, tags, superseded_by, recall_count FROM memories WHERE memory_id = ?",
                         (mid,)).fetchone()
        if row is None or row[2]:
            continue
        db.execute("UPDATE memories SET recall_count = recall_count + 1, last_recalled = ? WHERE memory_id = ?",
                   (stamp, mid))
        db.commit()
        out.append({"memory_id": mid, "text": row[0], "tags": json.loads(row[1]), "recall_count": row[3] + 1,
                    "score": round(scores[mid], 4)})
        if len(out) == limit:
            break
    return out


# ---- seeding and timing --------------------------------------------------------------------------

def seed(db, n):
    """Rows and chunks exactly as store_memory writes them, without supersession."""
    stamp, rows, chunks = now(), [], []
    for text, tags in memory_texts(n, seed=7):
        mid = memory_id(text)
        rows.append((mid, text, json.dumps(tags), stamp, stamp, "|".join(sorted(token_set(text)))))
        chunks.append((mid, "Memory: " + text[:60], text))
    db.executemany("INSERT OR REPLACE INTO memories (memory_id, text, tags, created_at, updated_at, query_tokens) "
                   "VALUES (?, ?, ?, ?, ?, ?)", rows)
    db.executemany("INSERT OR REPLACE INTO chunks (doc_id, title, text, source_name, source_file) "
                   "VALUES (?, ?, ?, 'agent_memory', 'memory')", chunks)
    db.commit()


def per_call_ms(calls):
    times = []
    for call in calls:
        start = time.perf_counter()
        call()
        times.append((time.perf_counter() - start) * 1000)
    return statistics.median(times), sorted(times)[int(len(times) * 0.95) - 1]


def run_size(n, calls, workdir):
    vexo_dir, plain_dir = os.path.join(workdir, f"vexo{n}"), os.path.join(workdir, f"plain{n}")
    store = CorpusStore(vexo_dir)
    seed(store._db, n)
    CorpusStore(plain_dir)  # the same schema for the plain side
    plain = sqlite3.connect(os.path.join(plain_dir, "corpus.db"), check_same_thread=False)
    seed(plain, n)
    store._chunk_count = store._count_chunks_db()
    store.rebuild_index()  # one index of the seeded memories serves both sides

    new = list(memory_texts(4 * calls, seed=n + 11))
    tagged_v, tagged_p, bare_v, bare_p = (new[i * calls:(i + 1) * calls] for i in range(4))
    queries = [" ".join(text.split()[:3]) for text, _ in memory_texts(calls, seed=3)]
    rows = []
    for label, vexo_calls, plain_calls in [
        ("store_memory, tagged", [lambda t=t, g=g: store.store_memory(t, tags=g) for t, g in tagged_v],
         [lambda t=t, g=g: plain_store(plain, t, g) for t, g in tagged_p]),
        ("store_memory, no tags", [lambda t=t: store.store_memory(t) for t, _ in bare_v],
         [lambda t=t: plain_store(plain, t) for t, _ in bare_p]),
        ("recall_memories, limit 10", [lambda q=q: store.recall_memories(q) for q in queries],
         [lambda q=q: plain_recall(plain, q) for q in queries]),
    ]:
        v_med, v_p95 = per_call_ms(vexo_calls)
        p_med, p_p95 = per_call_ms(plain_calls)
        rows.append((n, label, v_med, v_p95, p_med, p_p95))
    plain.close()
    return rows


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--sizes", type=int, nargs="+", default=[1000, 10000, 50000])
    parser.add_argument("--calls", type=int, default=200)
    args = parser.parse_args()
    print(f"{'memories':>9}  {'operation':<26}{'vexo p50 ms':>12}{'p95':>8}{'sqlite3 p50 ms':>16}{'p95':>8}"
          f"{'speed-up':>10}")
    with tempfile.TemporaryDirectory() as workdir:
        for n in args.sizes:
            for size, label, v_med, v_p95, p_med, p_p95 in run_size(n, args.calls, workdir):
                print(f"{size:>9,}  {label:<26}{v_med:>12.3f}{v_p95:>8.3f}{p_med:>16.3f}{p_p95:>8.3f}"
                      f"{p_med / v_med:>9.1f}x")
                sys.stdout.flush()


if __name__ == "__main__":
    main()
