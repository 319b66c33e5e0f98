"""Two hubs alike in everything the hub order weighs: ha and hb each meet five terms of their own
and each other, and no two of their neighbours meet (degree 6, diversity 1.0). Their first
neighbour is their shared pair, met in the first chunks, so only the pair's own order (ha sorts
first) places ha before hb; an update must place them as a full build does."""

import types

import pytest

from test_term_graph_incremental import fresh_build, open_corpus, tables
from vexo_retrieval import term_graph
from vexo_retrieval.term_graph import TermGraph

TIED = [("ha", 6, 1.0), ("hb", 6, 1.0)]


@pytest.fixture(autouse=True)
def split_tokenizer(monkeypatch):
    monkeypatch.setattr(term_graph, "_orb", types.SimpleNamespace(_tokenize=str.split))


def tied_hubs_corpus(conn):
    texts = ["ha hb ha hb ha hb ha hb"] * 2  # the second holds the first meeting once the first goes
    for i in range(1, 6):
        texts += [f"ha a{i} ha a{i} ha a{i}", f"hb b{i} hb b{i} hb b{i}"]
    # Words of their own, enough windows that the hubs' pairs weigh above chance.
    texts += [" ".join(f"f{k}x{j}" for j in range(8)) for k in range(20)]
    conn.executemany("INSERT INTO chunks VALUES (?, '', ?, 's', 'f', NULL)",
                     [(f"d{i}", text) for i, text in enumerate(texts)])
    conn.commit()


@pytest.mark.parametrize("change", [
    "INSERT INTO chunks VALUES ('late', '', 'z1 z2 z3 z1 z2 z3', 's', 'f', NULL)",
    "DELETE FROM chunks WHERE doc_id = 'd15'",
    "DELETE FROM chunks WHERE doc_id = 'd0'",
], ids=["a chunk added", "a chunk removed", "the chunk of their first meeting removed"])
def test_tied_hubs_keep_the_full_builds_order_after_an_update(tmp_path, change):
    path = tmp_path / "corpus.db"
    conn = open_corpus(path)
    tied_hubs_corpus(conn)
    graph = TermGraph(conn)
    graph.build_from_corpus(conn)
    assert tables(conn)[1] == TIED
    conn.execute(change)
    conn.commit()
    expected = fresh_build(path, tmp_path)
    assert expected[1] == TIED
    graph.build_from_corpus(conn)
    assert graph._catch_up_mode == "update"
    assert tables(conn) == expected
