"""The structured query syntax on the search road of the search and query tools: over a real
store and pipeline, NOT, minus, phrases, field filters and OR groups change what search returns;
with a stand-in pipeline, a query of plain words reaches the pipeline exactly as typed."""

import pytest

from vexo_retrieval import _engine, tool_gateway as gw

pytestmark = pytest.mark.skipif(not gw._HAS_MCP, reason="needs the MCP library")


@pytest.fixture(scope="module")
def pets(tmp_path_factory):
    root = tmp_path_factory.mktemp("road")
    (root / "pets").mkdir()
    (root / "misc").mkdir()
    (root / "pets" / "felines.md").write_text(
        "Cats chase mice in the barn. Cats purr and cats nap; cats everywhere, cats all day.\n")
    (root / "pets" / "canines.md").write_text("Dogs chase cats around the yard and bark at the mailman.\n")
    (root / "pets" / "coffee.md").write_text("Cats drink java coffee in the morning with cats.\n")
    (root / "misc" / "zoo.txt").write_text("Cats in a report about the city zoo.\n")
    return root


@pytest.fixture
def store(pets, tmp_path, monkeypatch):
    monkeypatch.setenv("VEXO_DATA_DIR", str(tmp_path / "data"))
    for name, value in [("_source_mgr", None), ("_expander", None), ("_answer_composer", None), ("_initialized", False)]:
        monkeypatch.setattr(gw, name, value)
    gw.ingest([str(pets / "pets") + "/", str(pets / "misc") + "/"])
    yield gw
    _engine._doc_ids.clear()
    _engine._indexed = False
    _engine._N = 0


def titles(query, top_k=10):
    return [hit["title"] for hit in gw.search(query, top_k)]


PLAIN = ["felines.md", "coffee.md", "zoo.txt", "canines.md"]


@pytest.mark.parametrize("query,expected", [
    ("cats", PLAIN),
    ("cats NOT java", ["felines.md", "zoo.txt", "canines.md", "coffee.md"]),
    ("cats -java", ["felines.md", "zoo.txt", "canines.md", "coffee.md"]),
    ("cats !java", ["felines.md", "zoo.txt", "canines.md", "coffee.md"]),
    ('cats -"java coffee"', ["felines.md", "zoo.txt", "canines.md", "coffee.md"]),
    ("dogs chase mice", ["canines.md", "felines.md"]),
    ('dogs "chase mice"', ["felines.md", "canines.md"]),
    ("cats title:canines", ["canines.md"]),
    ("cats type:misc", ["zoo.txt"]),
    ("cats source:pets/coffee", ["coffee.md"]),
    ("title:zoo", ["zoo.txt"]),  # a query of filters alone searches for the filter values
    ("cats tag:x", []),  # chunks carry no tags
    ("cats (purr OR yard)", ["canines.md", "felines.md", "coffee.md", "zoo.txt"]),
    ("-cats", []),
])
def test_structured_queries_change_what_search_returns(store, query, expected):
    assert titles(query) == expected


def test_negated_hit_drops_out_of_a_short_list(store):
    assert "coffee.md" in titles("cats", 2)
    assert titles("cats NOT java", 2) == ["felines.md", "zoo.txt"]


def test_query_tool_takes_the_same_road(store):
    result = gw.query('dogs "chase mice"', 5)
    assert [hit["title"] for hit in result["results"]] == ["felines.md", "canines.md"]


def test_boosted_scores_are_reported(store):
    plain = {hit["title"]: hit["score"] for hit in gw.search("bark chase mice")}
    quoted = {hit["title"]: hit["score"] for hit in gw.search('bark "chase mice"')}
    assert quoted["felines.md"] == pytest.approx(2 * plain["felines.md"], abs=1e-4)
    assert quoted["canines.md"] == plain["canines.md"]


# ---- the road with a stand-in pipeline -----------------------------------------------------------

@pytest.fixture
def recorded(monkeypatch):
    calls = []
    chunks = {d: {"title": d, "text": text, "source_file": f"/{d}", "source_name": "s"}
              for d, text in [("a", "alpha beta"), ("b", "beta gamma"), ("c", "gamma")]}

    def retrieve(query, top_k=10, explain=False, weights=None):
        calls.append((query, top_k))
        return [{"doc_id": d, "score": s} for d, s in [("a", 3.0), ("b", 2.0), ("c", 1.0)]][:top_k]

    store = type("Store", (), {"get_chunks_batch": lambda self, ids: {d: chunks[d] for d in ids if d in chunks}})()
    monkeypatch.setattr(gw, "_source_mgr", store)
    monkeypatch.setattr(gw, "_initialized", True)
    monkeypatch.setattr(_engine, "_indexed", True)
    monkeypatch.setattr(_engine, "retrieve", retrieve)
    monkeypatch.setattr(_engine, "get_doc_title", lambda d: d)
    return calls


@pytest.mark.parametrize("query", ["Alpha  BETA", "What is (MEDLARS)?", "a OR b and not c", "well-known -5 x", "x--y"])
def test_plain_queries_reach_the_pipeline_as_typed(recorded, query):
    gw.search(query, 7)
    assert recorded == [(query, 7)]


@pytest.mark.parametrize("query,sent,ids", [
    ("beta NOT alpha", "beta", ["b", "c", "a"]),
    ('"Gamma" -alpha', "gamma", ["b", "c", "a"]),
    ("gamma (alpha OR zeta)", "gamma alpha zeta", ["a", "b", "c"]),
    ("x type:s -5", "x 5", ["a", "b", "c"]),
])
def test_structured_queries_retrieve_a_pool_with_the_positive_words(recorded, query, sent, ids):
    hits = gw.search(query, 3)
    assert recorded == [(sent, 100)]
    assert [h["title"] for h in hits] == ids


def test_a_thinning_filter_widens_the_pool(monkeypatch):
    calls, batches = [], []
    docs = [f"d{i}" for i in range(2500)]

    def retrieve(query, top_k=10, explain=False, weights=None):
        calls.append(top_k)
        return [{"doc_id": d, "score": 5000.0 - i} for i, d in enumerate(docs[:top_k])]

    def get_chunks_batch(ids):
        batches.append(len(ids))
        return {d: {"title": "wanted" if d == "d2000" else "other", "text": "x", "source_file": d,
                    "source_name": "s"} for d in ids}

    monkeypatch.setattr(gw, "_source_mgr", type("S", (), {"get_chunks_batch": staticmethod(get_chunks_batch)})())
    monkeypatch.setattr(gw, "_initialized", True)
    monkeypatch.setattr(_engine, "_indexed", True)
    monkeypatch.setattr(_engine, "retrieve", retrieve)
    monkeypatch.setattr(_engine, "get_doc_title", lambda d: d)
    assert [h["title"] for h in gw.search("x title:wanted", 10)] == ["d2000"]
    assert calls == [100, 400, 1600, 6400]
    assert max(batches) <= 1000
