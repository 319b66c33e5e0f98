"""Exclusions on the search road, over a real store and pipeline: every query form is checked
against a reference written here (reference_query_syntax.search_plan for the reading, the
re-ranking below for the scores), so that the hits satisfy every filter and every negated filter,
nothing holding an excluded term ranks above a hit holding fewer, and -x, !x and NOT x give the
same hits alone and beside other words. An excluded term is found as the search's own words
(reference_query_syntax.holds_excluded), never inside another word."""

import os
import random
import re

import pytest

from reference_query_syntax import holds_excluded, search_plan
from test_cli import run_cli
from vexo_retrieval import _engine, _tool_gateway, tool_gateway as gw

pytestmark = pytest.mark.skipif(not gw._HAS_MCP, reason="needs the MCP library")

# (source name, file name, text): the source name is what type: compares with.
DOCS = [
    ("notes", "hazel_grove.md", "Violet harbor at dawn; hazel trees by the violet water."),
    ("notes", "hazel_notes.md", "Violet violet violet: notes about the garden."),
    ("notes", "harbor.md", "The violet harbor boats and the violet harbor lights at night."),
    ("notes", "fields.md", "Violet fields in spring, and tea in the garden."),
    ("logs", "violet_log.txt", "Violet log entry: the harbor closed early, tea served."),
    ("logs", "plain.txt", "A violet plain text with tea and a harbor map."),
    ("logs", "garden.md", "Tea and coffee in the garden, nothing purple."),
]
CHUNKS = {name: dict(source_name=source, text=text) for source, name, text in DOCS}
NEEDS_A_WORD = "a query needs a word to look for: NOT, - and ! only leave out what the other words find"
POOL = 100  # what the road retrieves for a top_k of 20 or less


@pytest.fixture(scope="module")
def corpus(tmp_path_factory):
    root = tmp_path_factory.mktemp("exclusions")
    for source, name, text in DOCS:
        (root / source).mkdir(exist_ok=True)
        (root / source / name).write_text(text + "\n")
    return root


@pytest.fixture(scope="module")
def store(corpus, tmp_path_factory):
    saved = {name: getattr(gw, name) for name in ("_source_mgr", "_expander", "_answer_composer", "_initialized")}
    with pytest.MonkeyPatch.context() as mp:
        mp.setenv("VEXO_DATA_DIR", str(tmp_path_factory.mktemp("data")))
        for name in saved:
            mp.setattr(gw, name, None if name != "_initialized" else False)
        gw.ingest([str(corpus / "notes") + "/", str(corpus / "logs") + "/"])
        for hit in gw.search("violet tea garden harbor", 20):
            CHUNKS[hit["title"]]["source_file"] = hit["source"]
        yield gw
        _engine._doc_ids.clear()
        _engine._indexed = False
        _engine._N = 0
    for name, value in saved.items():
        setattr(gw, name, value)


# ---- the reference --------------------------------------------------------------------------------

def holds(filter_, chunk, title):
    field, value = filter_
    if field == "tag":
        return value == ""  # chunks carry no tags
    where = {"title": title, "source": chunk["source_file"], "type": chunk["source_name"]}[field]
    return value in where.lower()


def excluded_terms_found(negated, title, text):
    """How many excluded terms the chunk holds as words, never inside other words."""
    return sum(holds_excluded(term, title, text, _engine._STOP) for term in negated)


def expected_hits(query, top_k=20):
    """(title, score, excluded terms found) of each hit, best first: the plain search of the
    positive words, filtered, boosted and penalised by hand."""
    plan = search_plan(query)
    if plan["only_exclusions"] or not plan["retrieval"].strip():
        return []
    out = []
    # A query without structure reaches the pipeline as typed.
    for hit in gw.search(plan["retrieval"] if plan["structured"] else query, POOL):
        title, chunk = hit["title"], CHUNKS[hit["title"]]
        if not all(holds(f, chunk, title) for f in plan["field_filters"]):
            continue
        if any(holds(f, chunk, title) for f in plan["excluded_filters"]):
            continue
        text = (title + "\n" + chunk["text"]).lower()
        score = hit["score"]
        if any(p.lower() in text for p in plan["phrases"]):
            score *= 2.0
        for group in plan["or_groups"]:
            matches = sum(alternative in text for alternative in group)
            if matches:
                score *= (0.1 * (matches - 1) + 1.0) * 1.3
        found = excluded_terms_found(plan["negated"], title, chunk["text"])
        out.append((title, score * 0.1 ** found, found))
    out.sort(key=lambda h: (h[2], -h[1]))  # stable: equal scores keep the pipeline's order
    return out[:top_k]


def check_against_reference(query, hits, places=4):
    """What a user may rely on, then the exact reference (scores to `places` decimals)."""
    plan = search_plan(query)
    titles = [h["title"] for h in hits]
    for title in titles:
        chunk = CHUNKS[title]
        assert all(holds(f, chunk, title) for f in plan["field_filters"]), (query, title)
        assert not any(holds(f, chunk, title) for f in plan["excluded_filters"]), (query, title)
    found = [excluded_terms_found(plan["negated"], t, CHUNKS[t]["text"]) for t in titles]
    assert found == sorted(found), f"{query!r}: a hit holding more excluded terms ranks higher: {titles} {found}"
    expected = expected_hits(query)
    assert titles == [t for t, _, _ in expected], query
    assert [h["score"] for h in hits] == pytest.approx([s for _, s, _ in expected], abs=2 * 10 ** -places), query


# ---- every spelling, alone and mixed -------------------------------------------------------------

SPELLINGS = ["-{}", "!{}", "NOT {}"]

FORMS = [  # (query with {} for the excluded element, the element, what the user expects)
    ("violet {}", "hazel", "hazel_grove.md and hazel_notes.md hold no 'hazel' in their text but one in the title"),
    ("violet {}", "harbor", "the harbor documents rank last"),
    ("violet tea {}", '"violet harbor"', "the phrase holders rank last"),
    ("violet {}", "title:hazel", "no title with hazel"),
    ("violet {}", 'title:"hazel grove"', "a quoted filter value"),
    ("violet {}", "type:logs", "no hit from the logs source"),
    ("violet {}", "source:notes/h", "no file under notes/ whose name begins with h"),
    ("violet {}", "tag:x", "chunks carry no tags: nothing left out"),
    ("violet title:hazel {}", "title:grove", "a filter and a negated one together"),
    ("violet {} (tea OR coffee)", "harbor", "an OR group beside an exclusion"),
    ('"violet harbor" {}', "type:notes", "a phrase beside a negated filter"),
    ("{} violet", "harbor", "the exclusion first"),
    ("violet {}", "(tea OR coffee)", "what holds either alternative ranks last"),
    ("violet {}", "(violet harbor)", "a group of one piece excludes it as a phrase"),
    ("{}", "harbor", "alone: no hits"),
    ("{}", '"violet harbor"', "an excluded phrase alone: no hits, never the phrase boosted"),
    ("{}", "title:hazel", "a negated filter alone: no hits"),
    ("{}", "(tea OR harbor)", "a negated group alone: no hits"),
    # An excluded word is a word: never found inside another one.
    ("violet {}", "harb", "a prefix of harbor leaves the harbor documents as they are"),
    ("violet {}", "arbo", "an infix of harbor"),
    ("violet {}", "arbor", "a suffix of harbor"),
    ("violet {}", "h", "one letter is no word of the search, so it is found nowhere"),
    ("violet tea {}", '"violet harb"', "a phrase is found only as whole words"),
    ("violet {}", "harbors", "the search's own folding: harbors is harbor's word"),
    ("violet {}", '"the harbor"', "a stop word the search drops does not count"),
]


@pytest.mark.parametrize("form,element,meaning", FORMS, ids=[f.format("-" + e) for f, e, _ in FORMS])
def test_every_spelling_of_an_exclusion_gives_the_reference_hits(store, form, element, meaning):
    results = {}
    for spelling in SPELLINGS:
        query = form.format(spelling.format(element))
        hits = gw.search(query, 20)
        check_against_reference(query, hits)
        results[spelling] = [(h["title"], h["score"]) for h in hits]
    assert results["!{}"] == results["-{}"] == results["NOT {}"], meaning


@pytest.mark.parametrize("query,tiers", [
    ("violet -title:hazel", [{"fields.md", "harbor.md", "violet_log.txt", "plain.txt"}]),
    ("violet NOT type:logs -harbor", [{"hazel_notes.md", "fields.md"}, {"hazel_grove.md", "harbor.md"}]),
    ('violet !"violet harbor"', [{"hazel_notes.md", "fields.md", "violet_log.txt", "plain.txt"},
                                 {"hazel_grove.md", "harbor.md"}]),
    ("violet -harbor -tea", [{"hazel_notes.md"}, {"hazel_grove.md", "harbor.md", "fields.md"},
                             {"violet_log.txt", "plain.txt"}]),
    ("violet NOT (harbor OR tea)", [{"hazel_notes.md"}, {"hazel_grove.md", "harbor.md", "fields.md"},
                                    {"violet_log.txt", "plain.txt"}]),
])
def test_exclusions_worked_out_by_hand(store, query, tiers):
    """The hits in groups: those holding no excluded term, then one, then two."""
    titles = [h["title"] for h in gw.search(query, 20)]
    assert len(titles) == sum(map(len, tiers))
    at = 0
    for tier in tiers:
        assert set(titles[at:at + len(tier)]) == tier, (query, titles)
        at += len(tier)


def test_a_query_of_exclusions_alone_finds_nothing_and_says_why(store):
    for query in ["-violet", "!violet", "NOT violet", '-"violet harbor"', 'NOT "violet harbor"', "-title:hazel",
                  "NOT type:logs -tea", "and -violet"]:
        assert gw.search(query, 20) == [], query
        answer = gw.query(query, 20)
        assert answer["results"] == [] and answer["answer"] is None, query
        assert answer["no_answer_reason"] == NEEDS_A_WORD, query
        assert _tool_gateway.no_hits_reason(query) == NEEDS_A_WORD, query
    assert gw.query("zzzz -violet", 20)["no_answer_reason"] == "no results to answer from"
    assert _tool_gateway.no_hits_reason("zzzz -violet") is None


# NOT glued to a group or a quote, not before a quote in any letter case, and a quote or a group
# that nobody closes: each query excludes as its twin does (and as the reference reads it).
TWINS = [
    ("violet NOT(tea OR coffee)", "violet -(tea OR coffee)"),
    ("violet NOT(harbor)", "violet -harbor"),
    ('violet NOT"violet harbor"', 'violet -"violet harbor"'),
    ('violet not"violet harbor"', 'violet -"violet harbor"'),
    ('violet Not "violet harbor"', 'violet -"violet harbor"'),
    ('violet -"violet harbor', 'violet -"violet harbor"'),
    ('violet !"violet harbor', 'violet -"violet harbor"'),
    ('violet NOT "violet harbor', 'violet -"violet harbor"'),
    ('violet not"violet harbor', 'violet -"violet harbor"'),
    ('violet -"harbor', "violet -harbor"),
    ('violet tea -"violet harbor tea', 'violet tea -"violet harbor tea"'),
    ('violet -"', "violet"),
    ('violet -"  ', "violet"),
    # NOT(harbor once looked for harbor, and -(tea OR harbor for harbor beside the excluded tea.
    ("violet NOT(harbor", "violet -harbor"),
    ("violet NOT(tea OR harbor", "violet -(tea OR harbor)"),
    ("violet -(tea OR harbor", "violet -(tea OR harbor)"),
    ("violet !(tea OR harbor", "violet -(tea OR harbor)"),
    ("violet NOT (harbor OR tea", "violet -(harbor OR tea)"),
    ("violet -(", "violet"),
]


@pytest.mark.parametrize("query,twin", TWINS)
def test_glued_not_and_unclosed_quotes_exclude(store, query, twin):
    hits = gw.search(query, 20)
    check_against_reference(query, hits)
    assert [(h["title"], h["score"]) for h in hits] == [(h["title"], h["score"]) for h in gw.search(twin, 20)]


@pytest.mark.parametrize("query,looks_for", [
    ("violet not(tea OR coffee)", "a lower-case not before a group is a word: the group is looked for"),
    ("violet NOTE", "NOT glued to a word is that word"),
    ('violet "violet harbor', "a quote nobody closes without an operator is a word"),
])
def test_what_is_no_exclusion(store, query, looks_for):
    plan = search_plan(query)
    assert plan["negated"] == [] and not plan["excluded_filters"], looks_for
    check_against_reference(query, gw.search(query, 20))


# ---- random queries -------------------------------------------------------------------------------

WORDS = ["violet", "harbor", "tea", "garden", "hazel", "notes", "coffee", "-5", "night"]
EXCLUDED = ["hazel", "harbor", "tea", '"violet harbor"', '"the garden"', "title:hazel", "title:notes",
            'title:"harbor"', "type:logs", "type:notes", "source:logs/", "source:.md", "tag:x", "(tea OR harbor)",
            "(garden)", "(night OR Coffee OR notes)",
            # parts of words, which exclude nothing, and words the search folds
            "harb", "arbo", "ea", "h", "viol", "iole", '"violet harb"', '"arbor lights"', "(te OR harbo)", "Harbors",
            "gardens", "well-known"]
# Glued and lower-case spellings: an exclusion before a quote or a group, a word before anything else.
GLUED = ["NOT{}", "not{}", "not {}"]
POSITIVE = ['"violet harbor"', '"tea in"', "(tea OR coffee)", "(harbor OR night OR garden)", "title:md",
            "type:notes", "source:logs"]
UNCLOSED = ['"violet harbor', '"harbor', '"tea in the garden', '"harb', '"', '" violet', "(tea OR harbor", "(harbor",
            "(", "( violet"]


def random_query(rng):
    atoms = rng.sample(WORDS, rng.randint(0, 2))
    atoms += [rng.choice(SPELLINGS + GLUED).format(rng.choice(EXCLUDED)) for _ in range(rng.randint(1, 3))]
    atoms += rng.sample(POSITIVE, rng.randint(0, 2))
    rng.shuffle(atoms)
    if rng.random() < 0.3:  # a quote or a group nobody closes runs to the end of the query
        atoms.append(rng.choice(SPELLINGS + GLUED + ["{}"]).format(rng.choice(UNCLOSED)))
    return " ".join(atoms)


def test_random_queries_match_the_reference(store):
    rng = random.Random(59)
    for _ in range(300):
        query = random_query(rng)
        check_against_reference(query, gw.search(query, 20))


# ---- every road that reads the query language -------------------------------------------------------

@pytest.fixture(scope="module")
def web(store):
    from fastapi.testclient import TestClient

    from vexo_retrieval import server

    return TestClient(server.create_app(enterprise=False))


def command_line_hits(query):
    """The hits `search` prints: rank, score to three decimals, title and source."""
    done = run_cli("search", "--top", "20", "--", query, data=os.environ["VEXO_DATA_DIR"])
    assert done.returncode == 0, done.stderr
    return [{"score": float(m.group(1)), "title": m.group(2)}
            for m in re.finditer(r"^  \d+\. +(-?[\d.]+)  (.*)  \(.*\)$", done.stdout, re.MULTILINE)]


ROADS = {
    "command line": lambda web, q: command_line_hits(q),
    "search tool": lambda web, q: gw.search(q, 20),
    "query tool": lambda web, q: gw.query(q, 20)["results"],
    "search_explain tool": lambda web, q: gw.search_explain(q, 20)["results"],
    "web /search": lambda web, q: web.get("/search", params={"query": q, "top_k": 20}).json()["results"],
    "web /query": lambda web, q: web.post("/query", json={"query": q, "top_k": 20}).json()["results"],
}


@pytest.mark.parametrize("road", ROADS)
@pytest.mark.parametrize("query", ["violet NOT title:hazel", "violet !type:logs -harbor", '!"violet harbor" tea',
                                   "-violet", "violet -harb !arbor NOT h", "violet NOT(tea OR harbor)",
                                   'violet tea NOT"violet harbor"', 'violet tea -"violet harbor'])
def test_every_road_applies_the_exclusions(store, web, road, query):
    hits = ROADS[road](web, query)
    check_against_reference(query, hits, places=3 if road == "command line" else 4)
