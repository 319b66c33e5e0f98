"""A process killed at any moment of adds, removals, replays, memory writes and index-file writes
leaves a data directory whose next store lists exactly the sources its rows hold and ranks
exactly as a full build over those rows does."""

import os
import random
import signal
import sqlite3
import subprocess
import sys
import textwrap
import time

from vexo_retrieval.corpus_store import CorpusStore
from test_index_catch_up import assert_same_ranking, opened, ranked

WORDS = [f"{a}{b}" for a in ("dor", "kel", "mun", "sav", "tro", "ib") for b in ("a", "en", "ost", "ur", "ix", "ol")]

# Writes the index file after every change, so that kills land in writes as often as in adds.
CHILD = textwrap.dedent("""
    import random, sqlite3, sys
    from vexo_retrieval import corpus_store
    from vexo_retrieval.corpus_store import CorpusStore
    corpus_store._INDEX_FILE_MIN_GAP = 0
    corpus_store._INDEX_FILE_MAX_GAP = 0
    data_dir, seed, words = sys.argv[1], int(sys.argv[2]), sys.argv[3].split()
    rng = random.Random(seed)

    def text():
        return " ".join(rng.choice(words) for _ in range(rng.randint(10, 40)))

    def rows(name, n, first=0):
        return [{"doc_id": f"{name}:{i}", "title": f"{name} {i}", "text": text(),
                 "source_file": f"/{name}/{i % 3}.txt"} for i in range(first, first + n)]

    store = CorpusStore(data_dir)
    print("op", flush=True)  # the start-up's replay runs on while the ops begin
    for n in range(1, 100000):
        names = list(store.sources)
        op = rng.random()
        if not names or op < 0.3:
            name = f"s{seed}-{n}"
            store.add_chunks(name, "directory", "/" + name, rows(name, rng.randint(1, 20)))
        elif op < 0.45:
            name = rng.choice(names)
            store.add_chunks(name, "directory", store.sources[name]["path"], rows(name, rng.randint(1, 8), 3))
        elif op < 0.6 or len(names) > 8:
            store.remove_source(rng.choice(names))
        elif op < 0.75:
            memory_id = store.store_memory(text(), tags=["t"])
            if rng.random() < 0.4:
                store.delete_memory(memory_id)
        elif op < 0.97:
            other = sqlite3.connect(data_dir + "/corpus.db", timeout=30)
            other.execute("INSERT OR REPLACE INTO chunks (doc_id, title, text, source_name, source_file) "
                          "VALUES (?, 'x', ?, 'agent_memory', 'memory')", (f"x{rng.randint(0, 30)}", text()))
            other.commit()
            other.close()
            store._sync_external()
        else:
            store.remove_all()
        print("op", flush=True)
""")


def listed_and_counted(store):
    listed = {s.name: s.chunks for s in store.get_sources()}
    counted = dict(store._db.execute("SELECT source_name, COUNT(*) FROM chunks WHERE source_name != 'agent_memory' "
                                     "GROUP BY source_name").fetchall())
    return listed, counted


def test_sigkill_at_random_points_leaves_an_index_equal_to_a_full_build(real_pipeline, tmp_path, monkeypatch):
    data_dir = str(tmp_path / "data")
    rng = random.Random(2024)
    queries = [" ".join(rng.sample(WORDS, rng.randint(1, 3))) for _ in range(12)]
    deadline = time.monotonic() + 120
    rounds = 0
    while rounds < 36 and time.monotonic() < deadline:
        rounds += 1
        child = subprocess.Popen([sys.executable, "-c", CHILD, data_dir, str(rounds), " ".join(WORDS)],
                                 stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        for _ in range(rng.randint(1, 12)):  # kill after a random number of operations
            if child.stdout.readline() == "":
                break
        child.send_signal(signal.SIGKILL)
        child.wait(30)
        child.stdout.close()

        db = sqlite3.connect(os.path.join(data_dir, "corpus.db"))
        assert db.execute("PRAGMA integrity_check").fetchone() == ("ok",)
        db.close()
        real_pipeline._doc_ids.clear()  # as in a new process: nothing indexed before the store opens
        store = opened(data_dir)
        listed, counted = listed_and_counted(store)
        assert listed == counted, f"round {rounds}"
        caught_up = ranked(real_pipeline, queries)
        real_pipeline.index_corpus(store._get_corpus_dict())
        assert_same_ranking(caught_up, ranked(real_pipeline, queries))
    assert rounds >= 12

    # Whatever a write killed part-way left beside the file, the next write removes.
    from vexo_retrieval import corpus_store

    monkeypatch.setattr(corpus_store, "_INDEX_FILE_MAX_GAP", 0)
    store = opened(data_dir)
    store.add_chunks("last", "file", "/last.txt", [{"doc_id": "last:0", "title": "", "text": "last words"}])
    store._join_background()
    assert [n for n in os.listdir(data_dir) if n.startswith("index.bin.tmp.")] == []
