import pytest

from vexo_retrieval import _sqlite
from vexo_retrieval.term_graph import TermGraph


@pytest.fixture
def graph(tmp_path, engine):
    conn = _sqlite.connect(str(tmp_path / "corpus.db"))
    g = TermGraph(conn)
    g._ready = True
    engine._STOP = {"the", "a", "of"}
    return g


def put_edges(graph, edges):
    graph._db.executemany("INSERT OR REPLACE INTO cooccurrence VALUES (?, ?, ?)", edges)
    graph._db.commit()


def put_hubs(graph, hubs):
    graph._db.executemany("INSERT OR REPLACE INTO hub_terms VALUES (?, ?, ?)", hubs)
    graph._db.commit()


def postings(**df):
    return {term: list(range(n)) for term, n in df.items()}


SOLAR = [("inverter", "grid", 4.2), ("inverter", "solar", 3.9), ("inverter", "the", 3.1), ("inverter", "dc", 2.8),
         ("inverter", "battery", 2.2), ("inverter", "panel", 1.5)]


@pytest.mark.parametrize("query,df,edges,expected", [
    ("solar inverter", dict(solar=40, inverter=1), SOLAR, "solar inverter grid dc battery"),
    # neighbours follow the byte order of their rare term, not the query order
    ("zircon apatite", {}, [("zircon", "z1", 2.0), ("apatite", "a1", 1.0)], "zircon apatite a1 z1"),
    ("p q", {}, [("p", "shared", 2.0), ("q", "shared", 1.0)], "p q shared shared"),
    ("dup dup", {}, [("dup", "n1", 2.0), ("dup", "n2", 1.0)], "dup dup n1 n2"),
    ("common words", dict(common=3, words=9), [("common", "x", 1.0)], "common words"),
    ("", {}, [], ""),
    ("the rare", dict(the=0), [("the", "thing", 1.0)], "the rare thing"),  # query terms are not stop-tested
])
def test_expand(graph, query, df, edges, expected):
    put_edges(graph, edges)
    assert graph.expand(query, postings=postings(**df)) == expected


def test_expand_not_ready_touches_nothing(graph, engine):
    graph._ready = False
    engine._tokenize = None  # would fail if called
    assert graph.expand("anything rare") == "anything rare"


def test_expand_reads_the_pipeline_at_each_call(graph, engine):
    put_edges(graph, [("rare", "friend", 1.0)])
    engine._postings_idx = postings(rare=5)
    assert graph.expand("rare") == "rare"
    engine._postings_idx = postings(rare=2)
    assert graph.expand("rare") == "rare friend"
    engine._STOP = {"friend"}
    assert graph.expand("rare") == "rare"  # no usable neighbour and no hub: unchanged


HUB_EDGES = [("h1", "rare", 1.0), ("h1", "b1", 4.0), ("h1", "b2", 3.0), ("h1", "b3", 2.0), ("h1", "b4", 1.5),
             ("h2", "rare", 1.0), ("h2", "b1", 5.0), ("h2", "c1", 2.5), ("h2", "the", 9.0),
             ("rare", "stop", 1.0)]


def test_hub_bridge_when_no_direct_neighbour_is_usable(graph, engine):
    engine._STOP = {"the", "stop"}
    put_edges(graph, HUB_EDGES)
    put_hubs(graph, [("h1", 10, 0.5), ("h2", 8, 0.5)])
    # h1 (strength 5): b1 2.0, b2 1.5, b3 1.0; h2 (strength 4): the 4.5, b1 2.5, c1 1.25
    assert graph._hub_bridge("rare") == ["the", "b1", "b2"]
    assert graph._hub_bridge("rare", {"the", "b1"}) == ["b2", "c1", "b3"]
    assert graph._hub_bridge("unknown") == []
    assert graph.expand("rare") == "rare b1 b2"  # the bridged stop word is dropped, not replaced
    # a second occurrence bridges again, without the terms already added
    assert graph.expand("rare rare") == "rare rare b1 b2 c1 b3"


def test_hub_bridge_ties_go_to_the_later_term(graph):
    put_edges(graph, [("h", "tok", 1.0), ("h", "alpha", 2.0), ("h", "beta", 2.0)])
    put_hubs(graph, [("h", 5, 0.5)])
    assert graph._hub_bridge("tok") == ["beta", "alpha"]


def test_bridge_rebinding_is_obeyed(graph, engine):
    seen = []

    def bridge(token, exclude):
        seen.append((token, set(exclude)))
        return ["x", "rare", "the", "y"]

    graph._hub_bridge = bridge
    assert graph.expand("rare") == "rare x y"
    assert seen == [("rare", {"rare"})]


def test_many_rare_terms_split_the_statement(graph):
    words = [f"w{i}" for i in range(2500)]
    put_edges(graph, [(w, f"n{w}", 1.0) for w in words])
    out = graph.expand(" ".join(words), postings={})
    assert out.split()[2500:] == sorted(f"nw{i}" for i in range(2500))  # grouped by rare term, byte order


def test_get_hub_terms(graph):
    put_hubs(graph, [("a", 10, 0.0625), ("b", 20, 0.45678), ("c", 5, 0.9)])
    assert graph.get_hub_terms() == [{"term": "b", "degree": 20, "diversity": 0.457},
                                     {"term": "c", "degree": 5, "diversity": 0.9},
                                     {"term": "a", "degree": 10, "diversity": 0.062}]
    assert graph.get_hub_terms(0) == []
    assert len(graph.get_hub_terms(-1)) == 3
    assert [h["term"] for h in graph.get_hub_terms(limit=1)] == ["b"]
    graph._db.execute("DROP TABLE hub_terms")
    assert graph.get_hub_terms() == []


def test_values_are_bound_not_spliced(graph, engine):
    engine._tokenize = str.split
    put_edges(graph, [("o'brien", "x\"; DROP TABLE cooccurrence; --", 1.0)])
    assert graph.expand("o'brien", postings={}) == "o'brien x\"; DROP TABLE cooccurrence; --"
    assert graph._hub_bridge("') OR 1=1 --") == []


def test_expand_counts_documents_in_the_real_pipeline(tmp_path, real_pipeline):
    real_pipeline.index_corpus({f"d{i}": {"title": "", "text": text} for i, text in
                                enumerate(["zircon crystal", "basalt rock", "basalt lava", "basalt flow"])})
    g = TermGraph(_sqlite.connect(str(tmp_path / "g.db")))
    put_edges(g, [("zircon", "mineral", 1.0), ("basalt", "volcano", 1.0)])
    g._ready = True
    try:
        assert g.expand("zircon basalt") == "zircon basalt mineral"
    finally:
        real_pipeline._doc_ids.clear()
        real_pipeline._indexed = False
        real_pipeline._N = 0
