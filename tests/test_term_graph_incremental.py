"""The term graph's catch-up from the chunk journal.

`build_from_corpus` on the graph's own connection takes the journaled change into the counts it
keeps. "Equal" here means: afterwards the `cooccurrence` rows (term1, term2, pmi, the weights bit
for bit) and the `hub_terms` rows (in write order) are those that a build counting every row
leaves when it runs over the same chunk rows starting from the same graph tables. Each check
therefore copies the database file just before the catch-up and counts the copy's rows through
another connection, which keeps no counts.
"""

import os
import random
import shutil
import signal
import sqlite3
import struct
import subprocess
import sys
import textwrap
import time
import types

import pytest

from vexo_retrieval import _sqlite, term_graph
from vexo_retrieval.term_graph import TermGraph

SPLIT = types.SimpleNamespace(_tokenize=str.split)


@pytest.fixture(autouse=True)
def split_tokenizer(monkeypatch):
    monkeypatch.setattr(term_graph, "_orb", SPLIT)


def open_corpus(path):
    conn = _sqlite.connect(str(path))
    conn.execute("CREATE TABLE IF NOT EXISTS chunks (doc_id TEXT PRIMARY KEY, title TEXT NOT NULL, "
                 "text TEXT NOT NULL, source_name TEXT NOT NULL, source_file TEXT NOT NULL, line INTEGER)")
    conn.commit()
    return conn


def tables(conn):
    edges = {(a, b): p for a, b, p in conn.execute("SELECT term1, term2, pmi FROM cooccurrence")}
    hubs = list(conn.execute("SELECT term, degree, diversity FROM hub_terms ORDER BY rowid"))
    return edges, hubs


def fresh_build(path, tmp_path, name="fresh.db"):
    """A build counting every row of a copy of the database as it stands."""
    copy = tmp_path / name
    shutil.copyfile(path, copy)
    conn, rows = _sqlite.connect(str(copy)), _sqlite.connect(str(copy))
    graph = TermGraph(conn)
    graph.build_from_corpus(rows)  # read through another connection: every row counted
    assert graph._catch_up_mode == "build"
    result = tables(conn)
    rows.close()
    conn.close()
    copy.unlink()
    return result


def catch_up_matches_fresh_build(graph, conn, path, tmp_path, mode):
    """One build on the graph's connection, which must take `mode` and leave the tables a fresh
    build makes."""
    expected = fresh_build(path, tmp_path)
    graph.build_from_corpus(conn)
    assert graph._catch_up_mode == mode
    assert tables(conn) == expected


def text(rng, vocab, length):
    weights = [1 / (i + 1) for i in range(len(vocab))]
    return " ".join(rng.choices(vocab, weights, k=rng.randint(1, length)))


class Corpus:
    def __init__(self, conn, seed, vocab_size, length):
        self.conn, self.rng, self.length = conn, random.Random(seed), length
        self.vocab = [f"w{i}" for i in range(vocab_size)] + ["ünïcode", "日本", "Zeta", "zeta", "éa"]
        self.next_id = 0

    def add(self, n):
        rows = []
        for _ in range(n):
            rows.append((f"d{self.next_id}", text(self.rng, self.vocab, self.length)))
            self.next_id += 1
        self.conn.executemany("INSERT INTO chunks VALUES (?, '', ?, 's', 'f', NULL)", rows)
        self.conn.commit()

    def ids(self):
        return [d for (d,) in self.conn.execute("SELECT doc_id FROM chunks")]

    def remove(self, n):
        for d in self.rng.sample(self.ids(), min(n, len(self.ids()))):
            self.conn.execute("DELETE FROM chunks WHERE doc_id = ?", (d,))
        self.conn.commit()

    def replace(self, n):
        ids = self.ids()
        rows = [(d, text(self.rng, self.vocab, self.length)) for d in self.rng.sample(ids, min(n, len(ids)))]
        self.conn.executemany("INSERT OR REPLACE INTO chunks VALUES (?, '', ?, 's', 'f', NULL)", rows)
        self.conn.commit()

    def random_change(self):
        kind = self.rng.choice(["add", "add", "remove", "replace", "mixed"])
        if kind == "add":
            self.add(self.rng.randint(1, 4))
        elif kind == "remove":
            self.remove(self.rng.randint(1, 3))
        elif kind == "replace":
            self.replace(self.rng.randint(1, 3))
        else:
            self.add(2)
            self.remove(1)
            self.replace(1)
        return kind


def built_graph(tmp_path, seed, vocab, length, rows):
    """A fresh corpus database holding `rows` generated chunks, its graph built from every row."""
    path = tmp_path / "corpus.db"
    conn = open_corpus(path)
    corpus = Corpus(conn, seed, vocab, length)
    corpus.add(rows)
    graph = TermGraph(conn)
    graph.build_from_corpus(conn)
    return path, conn, corpus, graph


@pytest.mark.parametrize("seed, vocab, length, start, steps", [
    (1, 25, 30, 40, 25),     # dense: most pairs strong, many hubs
    (2, 60, 50, 60, 20),
    (3, 400, 40, 300, 12),   # more than 200 connected terms: the hub cut meets degree ties
    (4, 8, 6, 5, 25),        # tiny texts, terms that come and go
])
def test_random_changes_leave_the_tables_a_fresh_build_leaves(tmp_path, seed, vocab, length, start, steps):
    path = tmp_path / "corpus.db"
    conn = open_corpus(path)
    corpus = Corpus(conn, seed, vocab, length)
    graph = TermGraph(conn)
    corpus.add(start)
    graph.build_from_corpus(conn)
    assert graph._catch_up_mode == "build"
    modes = []
    for _ in range(steps):
        corpus.random_change()
        expected = fresh_build(path, tmp_path)
        graph.build_from_corpus(conn)
        modes.append(graph._catch_up_mode)
        assert tables(conn) == expected
    assert modes.count("update") >= steps // 2, modes
    graph.build_from_corpus(conn)
    assert graph._catch_up_mode == "current"


def test_update_on_the_store_settings_matches_and_gives_them_back(tmp_path):
    """The corpus store's connection maps the file and keeps a large page cache; an update reads
    through narrower settings and must leave both as they were, with the tables a fresh build
    leaves."""
    path = tmp_path / "corpus.db"
    conn = open_corpus(path)
    store_settings = {"cache_size": -64000, "mmap_size": 268435456}
    for name, value in store_settings.items():
        conn.execute(f"PRAGMA {name}={value}").fetchall()
    corpus = Corpus(conn, 5, 80, 40)
    graph = TermGraph(conn)
    corpus.add(120)
    graph.build_from_corpus(conn)
    for _ in range(6):
        corpus.random_change()
        catch_up_matches_fresh_build(graph, conn, path, tmp_path, "update")
        for name, value in store_settings.items():
            assert conn.execute(f"PRAGMA {name}").fetchone()[0] == value


@pytest.mark.parametrize("hints", [
    struct.pack("<d", 1e300) * 400,      # every offer below the line: each list must be read again
    struct.pack("<d", float("nan")) * 3,
    b"\x01\x02\x03",                     # not a whole number of doubles
    struct.pack("<d", 0.5) * 100000,     # more terms than there are
])
def test_the_kept_neighbour_hints_never_change_the_result(tmp_path, hints):
    """An update turns away offers far below a term's worst neighbour of the last update; hints
    that do not fit the counts cost a second read, never a different graph."""
    path = tmp_path / "corpus.db"
    conn = open_corpus(path)
    corpus = Corpus(conn, 6, 60, 40)
    graph = TermGraph(conn)
    corpus.add(80)
    graph.build_from_corpus(conn)
    corpus.add(3)
    catch_up_matches_fresh_build(graph, conn, path, tmp_path, "update")  # leaves hints
    assert conn.execute("SELECT 1 FROM term_graph_state WHERE key = 'neighbour_hints'").fetchone()
    conn.execute("UPDATE term_graph_state SET value = ? WHERE key = 'neighbour_hints'", (hints,))
    conn.commit()
    for _ in range(3):
        corpus.random_change()
        catch_up_matches_fresh_build(graph, conn, path, tmp_path, "update")


def test_build_from_corpus_leaves_a_state_the_next_catch_up_updates(tmp_path):
    """Including the neighbour hints, so that the first update after a build is as quick as later
    ones: one per term, a positive ratio for each term with a full list of 20."""
    path = tmp_path / "corpus.db"
    conn = open_corpus(path)
    corpus = Corpus(conn, 5, 30, 40)
    corpus.add(30)
    graph = TermGraph(conn)
    graph.build_from_corpus(conn, merge=True)
    (blob,) = conn.execute("SELECT value FROM term_graph_state WHERE key = 'neighbour_hints'").fetchone()
    hints = struct.unpack(f"{len(blob) // 8}d", blob)
    assert len(hints) == conn.execute("SELECT MAX(id) + 1 FROM term_graph_terms").fetchone()[0]
    assert all(h >= 0 for h in hints) and any(h > 0 for h in hints)
    corpus.add(3)
    catch_up_matches_fresh_build(graph, conn, path, tmp_path, "update")


def test_state_from_a_count_spilled_in_many_runs(tmp_path, monkeypatch):
    """A pair budget too small for the count sends it to disk in many sorted runs; the counts it
    leaves for the catch-up are the same."""
    monkeypatch.setattr(term_graph, "_PAIR_MEMORY_BYTES", 0)
    path, conn, corpus, graph = built_graph(tmp_path, 12, 300, 60, rows=400)
    assert graph._pair_runs > 4
    for _ in range(3):
        corpus.random_change()
        catch_up_matches_fresh_build(graph, conn, path, tmp_path, "update")


def two_word_groups_built(tmp_path):
    """A store of two groups of words that never share a window, its graph built: (path, conn, graph)."""
    path = tmp_path / "corpus.db"
    conn = open_corpus(path)
    graph = TermGraph(conn)
    conn.executemany("INSERT INTO chunks VALUES (?, '', ?, 's', 'f', NULL)",
                     [(f"a{i}", "alpha beta gamma delta " * 3) for i in range(3)]
                     + [(f"b{i}", "one two three four five six seven eight nine ten") for i in range(6)])
    conn.commit()
    graph.build_from_corpus(conn)
    return path, conn, graph


def test_merge_keeps_edges_of_terms_gone_from_the_corpus(tmp_path):
    path, conn, graph = two_word_groups_built(tmp_path)
    before, _ = tables(conn)
    assert ("alpha", "beta") in before
    conn.execute("DELETE FROM chunks WHERE doc_id LIKE 'a%'")
    conn.commit()
    expected = fresh_build(path, tmp_path)
    graph.build_from_corpus(conn)
    assert graph._catch_up_mode == "update"
    edges, hubs = tables(conn)
    assert (edges, hubs) == expected
    assert edges[("alpha", "beta")] == before[("alpha", "beta")]  # stays with its old weight


@pytest.mark.parametrize("stored", [
    pytest.param("INSERT INTO cooccurrence VALUES (CAST('alpha' AS BLOB), CAST('beta' AS BLOB), 9.5)",
                 id="blob-key-beside-an-edge"),
    pytest.param("UPDATE cooccurrence SET term1 = CAST(term1 AS BLOB) WHERE term1 = 'one'", id="edge-keys-as-blobs"),
    pytest.param("INSERT INTO cooccurrence VALUES ('gone', 'away', 'not a number')", id="text-weight-off-the-batch"),
    pytest.param("DELETE FROM cooccurrence", id="every-edge-new-to-the-table"),
])
def test_stored_rows_the_keyed_write_would_not_meet_keep_their_values(tmp_path, stored):
    """The update takes the new weights into stored rows with one statement over the table: only a
    row whose key is an edge's, text for text, may take its weight, and the rest stay as the keyed
    writes of a full build leave them."""
    path, conn, graph = two_word_groups_built(tmp_path)
    conn.execute(stored)
    conn.execute("INSERT INTO chunks VALUES ('c', '', 'alpha one beta two', 's', 'f', NULL)")
    conn.commit()
    catch_up_matches_fresh_build(graph, conn, path, tmp_path, "update")


def state_rows(conn):
    return {table: sorted(conn.execute(f"SELECT * FROM {table}"))
            for table in ("term_graph_terms", "term_graph_strong", "term_graph_weak", "term_graph_state")}


def test_edge_write_failing_midway_rolls_the_update_back_and_the_next_one_completes(tmp_path):
    """The edge weights are written after the pair rows and terms, in the same transaction: a
    failure at the tenth stored edge leaves every table as it was, and the next catch-up takes
    the change through the kept counts."""
    path, conn, corpus, graph = built_graph(tmp_path, 11, 40, 30, rows=60)
    corpus.add(3)
    before, kept = tables(conn), state_rows(conn)
    conn.execute("CREATE TEMP TABLE seen (n INTEGER)")
    conn.execute("CREATE TEMP TRIGGER fail_edges BEFORE UPDATE ON cooccurrence BEGIN "
                 "INSERT INTO seen VALUES (1); "
                 "SELECT RAISE(ABORT, 'disk gone') WHERE (SELECT COUNT(*) FROM seen) >= 10; END")
    conn.commit()
    with pytest.raises(sqlite3.IntegrityError, match="disk gone"):
        graph.build_from_corpus(conn)
    assert not conn.in_transaction
    assert tables(conn) == before and state_rows(conn) == kept
    conn.execute("DROP TRIGGER fail_edges")
    conn.commit()
    catch_up_matches_fresh_build(graph, conn, path, tmp_path, "update")


def test_emptied_corpus_leaves_the_tables_and_refills(tmp_path):
    path, conn, corpus, graph = built_graph(tmp_path, 6, 20, 30, rows=20)
    built = tables(conn)
    conn.execute("DELETE FROM chunks")
    conn.commit()
    graph.build_from_corpus(conn)
    assert graph._catch_up_mode == "update"
    assert tables(conn) == built  # as a build over no rows: nothing touched
    conn.execute("INSERT INTO chunks VALUES ('e', '', '   ', 's', 'f', NULL)")  # a text without terms
    conn.commit()
    graph.build_from_corpus(conn)
    assert tables(conn) == built
    corpus.add(10)
    catch_up_matches_fresh_build(graph, conn, path, tmp_path, "update")


def drop_state(conn):
    conn.execute("DROP TABLE term_graph_strong")
    conn.commit()


def new_epoch(conn):
    conn.execute("UPDATE chunk_log_state SET value = 'other' WHERE key = 'epoch'")
    conn.commit()


def forget_position(conn):
    conn.execute("DELETE FROM chunk_log_consumers WHERE name = 'term_graph'")
    conn.commit()


def edit_text(conn):
    conn.execute("UPDATE chunks SET text = text || ' w1 w2 w3' WHERE rowid = (SELECT MIN(rowid) FROM chunks)")
    conn.commit()


def corrupt_counts(conn):
    conn.execute("UPDATE term_graph_terms SET windows = 0")  # counts that cannot take a removal
    conn.commit()


def truncate_pair_rows(conn):
    conn.execute("UPDATE term_graph_strong SET pairs = substr(pairs, 1, length(pairs) - 1)")
    conn.commit()


def endless_pair_number(conn):
    conn.execute("UPDATE term_graph_strong SET pairs = pairs || x'8080808080808080808080'")
    conn.commit()


def other_state_position(conn):
    conn.execute("UPDATE term_graph_state SET value = value - 1 WHERE key = 'seq'")
    conn.commit()


@pytest.mark.parametrize("spoil", [drop_state, new_epoch, forget_position, edit_text, corrupt_counts,
                                   truncate_pair_rows, endless_pair_number, other_state_position])
def test_unusable_state_means_a_full_build(tmp_path, spoil):
    path, conn, corpus, graph = built_graph(tmp_path, 7, 30, 30, rows=25)
    spoil(conn)
    corpus.remove(2)
    corpus.add(2)
    catch_up_matches_fresh_build(graph, conn, path, tmp_path, "build")
    corpus.add(1)
    catch_up_matches_fresh_build(graph, conn, path, tmp_path, "update")


def test_another_tokenizer_means_a_full_build(tmp_path, monkeypatch):
    path, conn, corpus, graph = built_graph(tmp_path, 11, 30, 30, rows=20)
    monkeypatch.setattr(term_graph, "_orb", types.SimpleNamespace(_tokenize=lambda t: t.upper().split()))
    corpus.remove(3)  # the old texts now split into other terms than the counts hold
    catch_up_matches_fresh_build(graph, conn, path, tmp_path, "build")


def test_removed_first_counts_resolve_hub_order_like_a_full_build(tmp_path):
    """Equal degrees around the 200th hub candidate are ordered by where their terms first
    met a neighbour; removing the chunks that held those first meetings must not change the
    answer a full build gives."""
    path, conn, corpus, graph = built_graph(tmp_path, 8, 500, 40, rows=400)
    for _ in range(4):
        first = [d for (d,) in conn.execute("SELECT doc_id FROM chunks ORDER BY rowid LIMIT 15")]
        conn.executemany("DELETE FROM chunks WHERE doc_id = ?", [(d,) for d in first])
        conn.commit()
        corpus.add(5)
        # reads the chunks after the removed ones instead of building
        catch_up_matches_fresh_build(graph, conn, path, tmp_path, "update")


def test_chunks_changed_while_the_update_reads_them(tmp_path, monkeypatch):
    """Another writer adds a chunk while the update reads chunks again to place first counts:
    the update starts over with the newer journal stretch instead of mixing the two."""
    path = tmp_path / "corpus.db"
    conn = open_corpus(path)
    conn.execute("PRAGMA journal_mode=WAL").fetchall()  # as the store opens it: writers go on beside readers
    corpus = Corpus(conn, 8, 500, 40)
    corpus.add(400)
    graph = TermGraph(conn)
    graph.build_from_corpus(conn)
    first = [d for (d,) in conn.execute("SELECT doc_id FROM chunks ORDER BY rowid LIMIT 15")]
    conn.executemany("DELETE FROM chunks WHERE doc_id = ?", [(d,) for d in first])
    conn.commit()
    late = ("late", "w1 w2 w3 w4 w5 w6 w7 w8 w9 " * 3)
    reference = tmp_path / "reference.db"
    conn.execute("PRAGMA wal_checkpoint(TRUNCATE)").fetchall()
    shutil.copyfile(path, reference)
    other = _sqlite.connect(str(path))
    calls = []

    def tokenize(text):
        calls.append(text)
        if len(calls) == 20:  # past the removed rows' texts: inside the reading of chunks
            other.execute("INSERT INTO chunks VALUES (?, '', ?, 's', 'f', NULL)", late)
            other.commit()
        return text.split()

    monkeypatch.setattr(term_graph, "_orb", types.SimpleNamespace(_tokenize=tokenize))
    graph.build_from_corpus(conn)
    assert late[1] in calls[20:]  # the update started over and counted the late chunk
    assert graph._catch_up_mode == "update"
    monkeypatch.setattr(term_graph, "_orb", SPLIT)
    ref = _sqlite.connect(str(reference))
    ref.execute("INSERT INTO chunks VALUES (?, '', ?, 's', 'f', NULL)", late)
    ref.commit()
    ref.close()
    assert tables(conn) == fresh_build(reference, tmp_path)


CHILD = textwrap.dedent("""
    import sys, types
    from vexo_retrieval import _sqlite, term_graph
    term_graph._orb = types.SimpleNamespace(_tokenize=str.split)
    conn = _sqlite.connect(sys.argv[1])
    graph = term_graph.TermGraph(conn)
    print("start", flush=True)
    graph.build_from_corpus(conn)
    print("done", flush=True)
""")


def test_killed_catch_up_leaves_tables_the_next_one_completes(tmp_path):
    """SIGKILL at a random moment of an update or a full build: the next catch-up in another
    process leaves the tables a fresh build gives."""
    path, conn, corpus, graph = built_graph(tmp_path, 9, 300, 60, rows=600)
    rng = random.Random(10)
    took = {}  # how long an unkilled child's update and full build ran, measured once each
    killed = set()
    for round_ in range(12):
        corpus.random_change()
        corpus.add(20)
        kind = "build" if round_ % 3 == 2 else "update"
        if kind == "build":
            forget_position(conn)  # the child then runs a full build
        expected = fresh_build(path, tmp_path)
        child = subprocess.Popen([sys.executable, "-c", CHILD, str(path)], stdout=subprocess.PIPE, text=True)
        assert child.stdout.readline().strip() == "start"
        started = time.monotonic()
        if kind not in took:
            assert child.wait(timeout=120) == 0
            took[kind] = time.monotonic() - started
        else:
            # The kill lands at a random point of the child's work (or just after it).
            try:
                child.wait(timeout=rng.uniform(0, took[kind]))
            except subprocess.TimeoutExpired:
                child.send_signal(signal.SIGKILL)
            if child.wait() != 0:
                killed.add(kind)
        child.stdout.close()
        graph.build_from_corpus(conn)
        assert tables(conn) == expected
    assert killed == {"update", "build"}  # both kinds of work really were cut short
