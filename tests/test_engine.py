import threading

import pytest

import vexo_retrieval._engine as engine

CORPUS = {
    "d1": {"title": "Fox tale", "text": "The quick brown fox jumps over the lazy dog."},
    "d2": {"title": "Dogs", "text": "Lazy dogs sleep all day. Dogs dream of bones."},
    "d3": {"title": "install.md", "text": "How to install the package on Debian."},
    "d4": {"title": "Cats", "text": "Cats ignore dogs and foxes alike."},
}


@pytest.fixture
def indexed():
    engine.index_corpus(CORPUS)
    yield engine
    engine._idf.clear()


@pytest.mark.parametrize(
    "text, expected",
    [
        ("The Quick brown foxes", ["quick", "brown", "fox"]),
        ("running RUNS runner", ["run", "run", "runner"]),
        ("snake_case words", ["snake", "case", "word"]),
        ("a b c 7 x", []),  # single characters and stop words only
        ("Naïve CAFÉS über", ["naïv", "café", "über"]),
        ("", []),
        ("x" * 100 + " kept", ["kept"]),  # overlong tokens are dropped
    ],
)
def test_tokenize(text, expected):
    assert engine._tokenize(text) == expected


def test_stop_words_are_a_set_of_lowercase_words():
    assert "the" in engine._STOP and "fox" not in engine._STOP


def test_index_state_and_containers(indexed):
    assert engine._indexed is True and engine._N == 4
    assert list(engine._doc_ids) == ["d1", "d2", "d3", "d4"]
    assert engine._doc_titles[1] == "Dogs" and engine._doc_texts[-1].startswith("Cats")
    # postings length is the document frequency; IDF is never negative, even for a term everywhere
    assert len(engine._postings_idx["dog"]) == 3
    assert list(engine._postings_idx["dog"]) == [0, 1, 3]
    assert list(engine._postings_tf["dog"]) == [1, 3, 1]
    assert all(v >= 0 for v in engine._idf.values())
    assert engine._idf["fox"] < engine._idf["bone"]
    assert "fox" in engine._idf and "zebra" not in engine._idf
    assert engine._idf.get("zebra", 1.5) == 1.5
    assert list(engine._idf)[:3] == ["fox", "tale", "quick"]  # first-seen order
    with pytest.raises(KeyError):
        engine._idf["zebra"]


def test_retrieve_ranks_best_first_and_respects_top_k(indexed):
    hits = engine.retrieve("lazy dogs", top_k=10)
    assert [h["doc_id"] for h in hits][:2] == ["d2", "d1"]
    assert all(set(h) == {"doc_id", "score"} for h in hits)
    assert [h["score"] for h in hits] == sorted((h["score"] for h in hits), reverse=True)
    assert len(engine.retrieve("dogs", top_k=1)) == 1
    for top_k in (0, -3):
        assert engine.retrieve("dogs", top_k=top_k) == []
    assert engine.retrieve("zebra", top_k=5) == []
    assert engine.retrieve("", top_k=5) == []


def test_explain_reports_every_signal_and_weights_change_ranking(indexed):
    names = list(engine.get_default_weights())
    assert names == ["density", "compound", "phrase", "title", "filename_exact", "filename_sub",
                     "all_present", "absence_penalty"]
    hit = engine.retrieve("install", top_k=1, explain=True)[0]
    assert list(hit["signals"]) == ["base_score"] + names + ["wave"]
    assert hit["signals"]["filename_exact"] > 0
    total = hit["signals"]["base_score"] + sum(hit["signals"][n] for n in names + ["wave"])
    assert hit["score"] == pytest.approx(total)
    # a heavy title weight lifts the document titled "Apples" over the one that says it more often
    engine.index_corpus({
        "often": {"title": "Misc", "text": "apple apple apple pie"},
        "titled": {"title": "Apples", "text": "an apple among many other fruits like pears and plums"},
    })
    zero = {n: 0.0 for n in names}
    assert engine.retrieve("apple", top_k=1, weights=zero)[0]["doc_id"] == "often"
    assert engine.retrieve("apple", top_k=1, weights={"title": 5.0, "unknown": 1.0})[0]["doc_id"] == "titled"


def test_default_weights_are_a_fresh_copy():
    w = engine.get_default_weights()
    w["title"] = 99.0
    assert engine.get_default_weights()["title"] != 99.0


def test_add_to_index_is_found_at_once_and_replaces_same_id(indexed):
    engine.add_to_index("m1", "zebras graze at dawn", title="memory")
    assert engine.retrieve("zebra", top_k=3)[0]["doc_id"] == "m1"
    assert engine._N == 5 and engine.get_doc_title("m1") == "memory"
    engine.add_to_index("m1", "giraffes instead", title="memory 2")
    assert engine.retrieve("zebra", top_k=3) == []
    assert engine.retrieve("giraffe", top_k=3)[0]["doc_id"] == "m1"
    assert engine._N == 5


def test_add_to_index_before_any_build_starts_an_index():
    engine._idf.clear()
    engine.add_to_index("solo", "a lonely document")
    assert engine._indexed and engine._N == 1
    assert engine.retrieve("lonely", top_k=2)[0]["doc_id"] == "solo"
    engine._idf.clear()


def test_reset_empties_the_same_containers(indexed):
    containers = [engine._idf, engine._postings_idx, engine._postings_tf,
                  engine._doc_ids, engine._doc_texts, engine._doc_titles]
    engine._indexed = False
    for c in containers:
        c.clear()
    engine._N = 0
    assert all(len(c) == 0 for c in containers)
    assert containers[0] is engine._idf
    assert engine.retrieve("dogs", top_k=5) == []
    assert engine.keyword_search("dogs") == []


@pytest.mark.parametrize("added", [False, True])
def test_bm25_score_by_hand_with_a_term_frequency_past_one_byte(added):
    # Postings keep small term frequencies in one byte: 300 must come back whole, and the BM25
    # weight (recomputed from it and the document's length) must be the one worked out here.
    import numpy as np

    docs = {"a": {"title": "", "text": "zebra " * 300}, "b": {"title": "", "text": "zebra lion"},
            "c": {"title": "", "text": "lion tiger"}}
    if added:
        engine.index_corpus({"a": docs["a"]})
        for doc_id in ("b", "c"):
            engine.add_to_index(doc_id, docs[doc_id]["text"], title="")
    else:
        engine.index_corpus(docs)
    avg = (300 + 2 + 2) / 3  # additions move the average length as a rebuild would
    stages = dict(engine._stages)
    engine._stages.update({"signals": False, "wave": False})
    try:
        assert list(engine._postings_tf["zebra"]) == [300, 1]
        assert list(engine._postings_idx["zebra"]) == [0, 1]
        idf = np.log(1 + (3 - 2 + 0.5) / (2 + 0.5))
        expected = {}
        for doc_id, tf, length in (("a", 300, 300), ("b", 1, 2)):
            norm = 1.2 * (1 - 0.75 + 0.75 * length / avg)
            weight = np.float32(tf * 2.2 / (tf + norm))
            expected[doc_id] = float(np.float32(np.float32(idf) * weight))
        hits = engine.retrieve("zebra", top_k=5)
        assert {h["doc_id"]: h["score"] for h in hits} == expected
    finally:
        engine._stages.clear()
        engine._stages.update(stages)
        engine._idf.clear()


def test_keyword_search_and_titles(indexed):
    hits = engine.keyword_search("dogs foxes", limit=2)
    assert len(hits) == 2 and hits[0]["doc_id"] in {"d1", "d4"} and hits[0]["score"] == 1.0
    assert engine.get_doc_title("d3") == "install.md"
    assert engine.get_doc_title("nope") == ""


def test_bad_corpus_values_raise_type_error():
    with pytest.raises(TypeError):
        engine.index_corpus({"x": {"title": None, "text": "t"}})


def test_queries_during_rebuilds_see_whole_indexes():
    # Two corpora with disjoint ids: every answer must come from one of them, never a mix.
    a = {f"a{i}": {"title": "", "text": f"shared word alpha{i}"} for i in range(300)}
    b = {f"b{i}": {"title": "", "text": f"shared word beta{i}"} for i in range(500)}
    engine.index_corpus(a)
    errors, stop = [], threading.Event()

    def query():
        while not stop.is_set():
            ids = {h["doc_id"][0] for h in engine.retrieve("shared word", top_k=50)}
            if len(ids) > 1:
                errors.append(ids)

    threads = [threading.Thread(target=query) for _ in range(4)]
    for t in threads:
        t.start()
    for i in range(20):
        engine.index_corpus(b if i % 2 else a)
        engine.add_to_index(f"{'b' if i % 2 else 'a'}x{i}", "shared word extra")
    stop.set()
    for t in threads:
        t.join()
    assert errors == []
    engine._idf.clear()


@pytest.fixture
def stages():
    saved = dict(engine._stages)
    yield engine._stages
    engine._stages.clear()
    engine._stages.update(saved)


def _numbered_corpus(n):
    return {f"doc{i}": {"title": f"t{i}", "text": f"common words here topic{i % 97} item{i}"} for i in range(n)}


def test_stage_indexes_follow_the_pipeline():
    import vexo_retrieval._shuntway as shuntway
    import vexo_retrieval._spatial as spatial
    import vexo_retrieval._wave as wave

    engine.index_corpus(_numbered_corpus(3000))
    assert wave.wave_stats()["n_docs"] == 3000 and wave._power_spectra.shape == (3000, 64)
    assert spatial.spatial_stats()["indexed"] is True
    assert shuntway.shuntway_stats()["indexed"] is True
    engine.add_to_index("extra", "a brand new memory", title="m")
    engine._join_maintenance()  # the stored rows follow once the upkeep has run
    assert wave.wave_stats()["n_docs"] == 3001 and wave._power_spectra.shape == (3001, 64)
    engine._idf.clear()


@pytest.mark.parametrize("switched_on", [{}, {"routing": True}, {"spatial": True}, {"routing": True, "spatial": True}])
def test_every_stage_combination_finds_documents_added_after_the_build(stages, switched_on):
    engine.index_corpus(_numbered_corpus(3000))  # twelve blocks: routed when routing is on
    stages.update(switched_on)
    assert engine.retrieve("item42", top_k=3)[0]["doc_id"] == "doc42"
    engine.add_to_index("late", "zanzibar spice route notes", title="late")
    assert engine.retrieve("zanzibar spice", top_k=3)[0]["doc_id"] == "late"
    hits = engine.retrieve("common words topic5", top_k=20, explain=True)
    assert len(hits) == 20 and all("wave" in h["signals"] for h in hits)
    engine._idf.clear()


def test_wave_stage_only_breaks_near_ties(stages):
    engine.index_corpus(_numbered_corpus(500))
    with_wave = engine.retrieve("common topic7", top_k=10, explain=True)
    best = max(h["signals"]["base_score"] for h in with_wave)
    assert any(h["signals"]["wave"] > 0 for h in with_wave)
    assert all(0 <= h["signals"]["wave"] <= 0.01 * best for h in with_wave)
    stages["wave"] = False
    assert all(h["signals"]["wave"] == 0 for h in engine.retrieve("common topic7", top_k=10, explain=True))
    engine._idf.clear()


def test_the_default_stages_are_published_in_order():
    assert list(engine._stages.items()) == [("signals", True), ("wave", True), ("spatial", False), ("routing", False)]


@pytest.mark.parametrize("rebound, wave_runs, signals_run", [
    ({"wave": False}, False, True),  # a stage it does not name keeps its default
    ({"signals": 0, "wave": []}, False, False),  # read by Python's truth test
    (None, True, True),  # not a dict: the defaults
])
def test_a_rebound_stages_attribute_is_obeyed(monkeypatch, rebound, wave_runs, signals_run):
    engine.index_corpus(_numbered_corpus(500))
    monkeypatch.setattr(engine, "_stages", rebound)
    hits = engine.retrieve("common topic7", top_k=10, explain=True)
    assert any(h["signals"]["wave"] > 0 for h in hits) is wave_runs
    assert any(h["score"] != h["signals"]["base_score"] + h["signals"]["wave"] for h in hits) is signals_run
    engine._idf.clear()


# The default road worked out by hand for "solar panel" over three documents. The hit matches in
# its title (solar.md) and its body, holds the compound "solarpanel" and the phrase; "half" holds
# only "panel", so it carries the absence penalty; "other" holds neither.
SIGNAL_CORPUS = {
    "hit": {"title": "solar.md", "text": "Solar panel on a solarpanel roof."},
    "half": {"title": "Notes", "text": "A panel meeting about budgets and wind."},
    "other": {"title": "Garden", "text": "Tomatoes grow in the garden soil."},
}


def test_the_default_scores_of_a_title_and_body_match_worked_out_by_hand():
    import math

    import numpy as np

    engine.index_corpus(SIGNAL_CORPUS)
    try:
        # Tokens, title first: hit [solar, md | solar, panel, solarpanel, roof] (6), half [note |
        # panel, meet, budget, wind] (5), other [garden | tomato, grow, garden, soil] (5).
        assert [engine._tokenize(d["title"] + " " + d["text"]) for d in SIGNAL_CORPUS.values()][0] == [
            "solar", "md", "solar", "panel", "solarpanel", "roof"]
        avg = 16 / 3
        idf_solar = math.log(1.0 + (3 - 1 + 0.5) / (1 + 0.5))  # df 1: "solarpanel" is a stem of its own
        idf_panel = math.log(1.0 + (3 - 2 + 0.5) / (2 + 0.5))  # df 2

        def bm25(tf, length, idf):
            norm = 1.2 * (1.0 - 0.75 + 0.75 * (length / avg))
            return np.float32(np.float32(idf) * np.float32(tf * (1.2 + 1.0) / (tf + norm)))

        base_hit = float(bm25(2, 6, idf_solar) + bm25(1, 6, idf_panel))  # float32 sum
        base_half = float(bm25(1, 5, idf_panel))
        scale = base_hit  # the best BM25 score of the query: weights mean the same across queries
        total_idf = idf_solar + idf_panel
        hit_values = {  # each signal's value in [-1, 1]
            "density": 2 / 2,  # both terms within a window of two tokens ("solar panel")
            "compound": 1 / 1,  # "solar" + "panel" written as one word
            "phrase": 1 / 1,  # the query's one adjacent pair, in order
            "title": idf_solar / total_idf,  # the title holds "solar" only
            "filename_exact": 1.0,  # "solar.md" without its extension is a query word
            "filename_sub": 1 / 2,  # of the words of 3+ letters, "solar" is in the name
            "all_present": 1.0,
            "absence_penalty": 0.0 - (1.0 - total_idf / total_idf),
        }
        half_values = dict.fromkeys(hit_values, 0.0)
        half_values["absence_penalty"] = 0.0 - (1.0 - idf_panel / total_idf)
        defaults = {"density": 0.02, "compound": 0.2, "phrase": 0.05, "title": 0.2, "filename_exact": 0.2,
                    "filename_sub": 0.2, "all_present": 0.1, "absence_penalty": 0.02}
        assert engine.get_default_weights() == defaults

        hits = engine.retrieve("solar panel", top_k=3, explain=True)
        assert [h["doc_id"] for h in hits] == ["hit", "half"]
        for hit, base, values in zip(hits, (base_hit, base_half), (hit_values, half_values)):
            signals = hit["signals"]
            assert signals["base_score"] == base
            expected = {name: defaults[name] * values[name] * scale for name in defaults}
            assert {name: signals[name] for name in defaults} == expected
            # the spectral score only breaks near-ties: at most 0.002 of the best BM25 score
            assert abs(signals["wave"]) <= 0.002 * scale
            score = base
            for name in defaults:
                score += expected[name]
            assert hit["score"] == score + signals["wave"]
        assert hits[0]["signals"]["absence_penalty"] == 0.0 and hits[1]["signals"]["absence_penalty"] < 0
    finally:
        engine._idf.clear()
