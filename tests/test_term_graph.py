import math
import random
import re
import sqlite3

import pytest

from vexo_retrieval import _sqlite, term_graph
from vexo_retrieval.corpus_store import CorpusStore
from vexo_retrieval.term_graph import TermGraph


def reference_graph(texts, tokenize):
    """The build written plainly with dicts: the counts, PMI, top-8 edges and hubs."""
    term_count, pair_count, windows = {}, {}, 0
    for text in texts:
        tokens = tokenize(text)
        for i in range(len(tokens)):
            window = sorted(set(tokens[i:i + 8]))
            windows += 1
            for t in window:
                term_count[t] = term_count.get(t, 0) + 1
            for x in range(len(window)):
                for y in range(x + 1, len(window)):
                    pair_count[window[x], window[y]] = pair_count.get((window[x], window[y]), 0) + 1
    if windows == 0:
        return None
    neighbors = {}
    for (a, b), c in pair_count.items():
        if c < 3:
            continue
        pmi = math.log((c / windows) / ((term_count[a] / windows) * (term_count[b] / windows)))
        if pmi > 0:
            neighbors.setdefault(a, []).append((pmi, b))
            neighbors.setdefault(b, []).append((pmi, a))
    edges = []
    for term, found in neighbors.items():
        found.sort(reverse=True)
        edges += [(term, n, pmi) for pmi, n in found[:8]]
    candidates = sorted(((t, len(f)) for t, f in neighbors.items()), key=lambda x: x[1], reverse=True)[:200]
    hubs = []
    for term, degree in candidates:
        if degree < 5:
            continue
        near = [n for _, n in neighbors[term][:20]]
        pairs = [(near[i], near[j]) for i in range(len(near)) for j in range(i + 1, len(near))]
        disconnected = sum(pair_count.get(tuple(sorted(p)), 0) < 3 for p in pairs)
        if disconnected / len(pairs) > 0.3:
            hubs.append((term, degree, disconnected / len(pairs)))
    hubs.sort(key=lambda h: h[1] * h[2], reverse=True)
    return edges, hubs[:50], len(neighbors)


def random_texts(seed, n_texts, vocab_size, length):
    rng = random.Random(seed)
    vocab = [f"w{i}" for i in range(vocab_size)] + ["ünïcode", "日本", "zeta", "Zeta", "éa"]
    weights = [1 / (i + 1) for i in range(len(vocab))]
    return [" ".join(rng.choices(vocab, weights, k=rng.randint(1, length))) for _ in range(n_texts)]


@pytest.fixture
def db(tmp_path, engine):
    conn = _sqlite.connect(str(tmp_path / "corpus.db"))
    conn.execute("CREATE TABLE chunks (doc_id TEXT PRIMARY KEY, title TEXT NOT NULL, text TEXT NOT NULL, "
                 "source_name TEXT NOT NULL, source_file TEXT NOT NULL, line INTEGER, file_mtime REAL)")
    conn.commit()
    return conn


def put_texts(db, texts, start=0):
    db.executemany("INSERT OR REPLACE INTO chunks VALUES (?, '', ?, 's', 'f', NULL, NULL)",
                   [(f"d{start + i}", t) for i, t in enumerate(texts)])
    db.commit()


def stored(db):
    edges = {(a, b): p for a, b, p in db.execute("SELECT term1, term2, pmi FROM cooccurrence")}
    hubs = {t: (d, v) for t, d, v in db.execute("SELECT term, degree, diversity FROM hub_terms")}
    return edges, hubs


def texts_in_db_order(db):
    return [r[0] for r in db.execute("SELECT text FROM chunks")]


@pytest.mark.parametrize("budget", [512 << 20, 0], ids=["in memory", "spilled"])
@pytest.mark.parametrize("seed, n_texts, vocab, length", [(1, 60, 40, 60), (2, 400, 500, 120), (3, 5, 8, 12)])
def test_build_matches_the_plain_computation(db, engine, monkeypatch, capsys, budget, seed, n_texts, vocab, length):
    monkeypatch.setattr(term_graph, "_PAIR_MEMORY_BYTES", budget)
    put_texts(db, random_texts(seed, n_texts, vocab, length))
    graph = TermGraph(db)
    assert graph.ready is False
    graph.build_from_corpus(db)
    edges, hubs, terms = reference_graph(texts_in_db_order(db), engine._tokenize)
    got_edges, got_hubs = stored(db)
    assert got_edges.keys() == {(a, b) for a, b, _ in edges}
    assert all(got_edges[a, b] == pytest.approx(p, rel=1e-12) for a, b, p in edges)
    assert got_hubs.keys() == {h[0] for h in hubs}
    assert all(got_hubs[t] == (d, pytest.approx(v)) for t, d, v in hubs)
    assert graph.ready is True and not db.in_transaction
    out = capsys.readouterr().out
    assert re.fullmatch(rf"    Building co-occurrence graph\.\.\. done \(\d+\.\ds, {terms:,} terms, "
                        rf"{len(edges):,} edges, {len(hubs)} hubs\)\n", out)
    if budget == 0 and n_texts >= 400:
        assert graph._pair_runs > 1


def test_edges_keep_only_the_eight_best_with_ties_to_the_later_name(db, engine):
    # "hub" shares windows with nine partners at equal strength; the eighth place goes to the
    # partner whose name sorts later.
    partners = [f"p{i}" for i in range(9)]
    texts = [f"hub {p} " + " ".join(f"f{k}{p}" for k in range(8)) for p in partners for _ in range(3)]
    put_texts(db, texts)
    TermGraph(db).build_from_corpus(db)
    edges, _ = stored(db)
    hub_edges = sorted(b for a, b in edges if a == "hub")
    assert len(hub_edges) == 8 and hub_edges == sorted(partners)[1:]
    edges_ref, _, _ = reference_graph(texts_in_db_order(db), engine._tokenize)
    assert sorted(b for a, b, _ in edges_ref if a == "hub") == hub_edges


def test_empty_corpus_changes_nothing_and_prints_nothing(db, capsys):
    graph = TermGraph(db)
    graph.build_from_corpus(db)
    assert capsys.readouterr().out == "" and graph.ready is False and stored(db) == ({}, {})


def test_texts_without_tokens_leave_the_line_open_and_tables_alone(db, capsys):
    put_texts(db, ["...", "!!"])
    graph = TermGraph(db)
    graph.build_from_corpus(db)
    assert capsys.readouterr().out == "    Building co-occurrence graph..."
    assert graph.ready is False and stored(db) == ({}, {})


def test_term_in_every_window_gets_no_neighbour(db, capsys):
    put_texts(db, ["x y x z"])
    graph = TermGraph(db)
    graph.build_from_corpus(db)
    assert stored(db) == ({}, {}) and graph.ready is True
    assert capsys.readouterr().out.endswith(" 0 terms, 0 edges, 0 hubs)\n")


def test_rebuild_merges_edges_and_replaces_hubs(db, engine):
    put_texts(db, random_texts(7, 80, 60, 60))
    graph = TermGraph(db)
    graph.build_from_corpus(db)
    first_edges, _ = stored(db)
    db.execute("DELETE FROM chunks WHERE doc_id >= 'd4'")
    db.commit()
    graph.build_from_corpus(db)
    edges, hubs = stored(db)
    new_edges, new_hubs, _ = reference_graph(texts_in_db_order(db), engine._tokenize)
    assert first_edges.keys() <= edges.keys()  # nothing learned earlier is dropped
    assert all(edges[a, b] == pytest.approx(p, rel=1e-12) for a, b, p in new_edges)
    assert hubs.keys() == {h[0] for h in new_hubs}


def test_failed_build_leaves_no_transaction_and_no_change(db, engine, capsys):
    put_texts(db, random_texts(4, 30, 20, 40))
    graph = TermGraph(db)
    graph.build_from_corpus(db)
    before = stored(db)
    put_texts(db, ["boom"], start=100)
    plain = engine._tokenize

    def tokenize(text):
        if text == "boom":
            raise RuntimeError("tokenizer broke")
        return plain(text)

    engine._tokenize = tokenize
    with pytest.raises(RuntimeError, match="tokenizer broke"):
        graph.build_from_corpus(db)
    assert not db.in_transaction and stored(db) == before


def test_failed_write_rolls_back(db, tmp_path, capsys):
    put_texts(db, random_texts(5, 30, 20, 40))
    graph = TermGraph(db)
    db.execute("CREATE TRIGGER no_hubs BEFORE INSERT ON hub_terms BEGIN SELECT RAISE(ABORT, 'refused'); END")
    db.commit()
    with pytest.raises(sqlite3.IntegrityError, match="refused"):
        graph.build_from_corpus(db)
    assert not db.in_transaction and stored(db) == ({}, {}) and graph.ready is False


def test_ready_from_stored_graph_and_reads_through_another_connection(db, tmp_path):
    put_texts(db, random_texts(6, 40, 30, 40))
    other = sqlite3.connect(str(tmp_path / "corpus.db"))
    TermGraph(db).build_from_corpus(other)
    assert TermGraph(db).ready is True and TermGraph(db)._has_data() is True


def test_constructor_needs_the_shared_connection(tmp_path):
    with pytest.raises(TypeError):
        TermGraph(sqlite3.connect(str(tmp_path / "x.db")))


def test_store_rebuild_builds_the_attached_graph(engine, tmp_path, capsys):
    store = CorpusStore(str(tmp_path / "data"))
    store._expander = TermGraph(store._db)
    store.add_chunks("s", "file", "/f", [{"doc_id": str(i), "text": t}
                                          for i, t in enumerate(random_texts(8, 50, 30, 50))])
    assert store._expander.ready and stored(store._db)[0]
