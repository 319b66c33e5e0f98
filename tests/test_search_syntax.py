import dataclasses
import random

import pytest

from reference_query_syntax import parse_query as reference_parse
from vexo_retrieval._search_syntax import (ParsedQuery, apply_field_filters, apply_or_boost, apply_phrase_boost,
                                           parse_query)


def fields(p):
    return dict(terms=p.terms, phrases=p.phrases, field_filters=[tuple(f) for f in p.field_filters],
                or_groups=p.or_groups, negated=p.negated, clean_query=p.clean_query)


PARSE_CASES = [
    # (query, expected non-default fields)
    ('Neural Nets title:"Deep Learning" (GPU OR tpu or cpu) NOT legacy -beta and "Back Propagation"',
     dict(terms=["neural", "nets"], phrases=["Back Propagation"], field_filters=[("title", "deep learning")],
          or_groups=[["gpu", "tpu", "cpu"]], negated=["legacy", "beta"],
          clean_query="neural nets back propagation gpu tpu cpu")),
    ("a -x++ -5 well-known not b", dict(terms=["a", "++", "well-known", "b"], negated=["x", "5"],
                                        clean_query="a ++ well-known b")),
    ("NOT (a OR b) c", dict(or_groups=[["a", "b"]], negated=["c"], clean_query="a b")),
    ("(machine learning) type : PDF", dict(terms=["machine learning"], field_filters=[("type", "pdf")],
                                           clean_query="machine learning")),
    ("", {}),
    (" \t\n ", {}),
    ("Plain Words here", dict(terms=["plain", "words", "here"], clean_query="plain words here")),
    ("a OR b AND c Or d", dict(terms=["a", "b", "c", "d"], clean_query="a b c d")),
    ("Title:x TYPE:pdf tags:x subtitle:x", dict(terms=["title:x", "type:pdf", "tags:x", "subtitle:x"],
                                                clean_query="title:x type:pdf tags:x subtitle:x")),
    ('title:" "', dict(field_filters=[("title", " ")])),
    ('title:"" rest', dict(terms=["rest"], clean_query="rest")),
    ('source:"unclosed x', dict(field_filters=[("source", '"unclosed')], terms=["x"], clean_query="x")),
    ("(a OR title:foo)", dict(field_filters=[("title", "foo)")], terms=["(a"], clean_query="(a")),
    ('"see title:intro now"', dict(field_filters=[("title", "intro")], phrases=["see   now"], clean_query="see now")),
    ('odd " quote', dict(terms=["odd", '"', "quote"], clean_query='odd " quote')),
    ("(machine learning) (a|b) (x, y) (OR)", dict(terms=["machine learning", "a|b", "x, y", "or"],
                                                  clean_query="machine learning a|b x, y or")),
    ("((a OR b) OR c)", dict(or_groups=[["(a", "b"]], terms=["or", "c)"][1:], clean_query="c) (a b")),
    ('"q"-y (g OR h)-c', dict(phrases=["q"], or_groups=[["g", "h"]], negated=["y", "c"], clean_query="q g h")),
    ("not x --x well-known", dict(terms=["x", "--x", "well-known"], clean_query="x --x well-known")),
    ("title:a-b", dict(field_filters=[("title", "a-b")])),
    ("-a-b", dict(terms=["-b"], negated=["a"], clean_query="-b")),
    ('-"phrase" -(g OR h) NOT title:x y', dict(phrases=["phrase"], or_groups=[["g", "h"]],
                                               field_filters=[("title", "x")], terms=["-", "-"], negated=["y"],
                                               clean_query="- - phrase g h")),
    ('z "B a" (q OR r) w', dict(terms=["z", "w"], phrases=["B a"], or_groups=[["q", "r"]],
                                clean_query="z w b a q r")),
    ('dup dup "p" "p"', dict(terms=["dup", "dup"], phrases=["p", "p"], clean_query="dup dup p p")),
    ("ÉCOLE Straße NOT Ünï -日本", dict(terms=["école", "straße"], negated=["ünï", "日本"], clean_query="école straße")),
    # Python's final sigma: case-ignorable characters (':', "'", accents) are looked through
    ("BcΣ:type ΑΣ' Α\u0301Σ", dict(terms=["bcσ:type", "ας'", "α\u0301ς"], clean_query="bcσ:type ας' α\u0301ς")),
    ("x\x1cNOT\x1fy", dict(terms=["x"], negated=["y"], clean_query="x")),
    ("NOT\u3000word", dict(negated=["word"])),
]


@pytest.mark.parametrize("query,expected", PARSE_CASES)
def test_parse_query(query, expected):
    want = dict(terms=[], phrases=[], field_filters=[], or_groups=[], negated=[], clean_query="")
    want.update(expected)
    parsed = parse_query(query)
    assert fields(parsed) == want
    assert fields(parsed) == reference_parse(query)
    assert parsed.has_structure is bool(parsed.phrases or parsed.field_filters or parsed.or_groups or parsed.negated)


def test_parse_query_matches_re_on_random_queries():
    rng = random.Random(7)
    atoms = ["title", "source", "tag", "type", ":", " : ", '"', "(", ")", " OR ", " or ", "NOT", "not", "-", "!",
             " ", "  ", "\t", "\n", "\u2003", "\x1c", "a", "Bc", "x1", "_", "é", "Ü", "日本", "5", "--", "++", "and",
             "well-known", ",", "|", "İ", "Σ", "ΟΔ"]
    for _ in range(4000):
        query = "".join(rng.choice(atoms) for _ in range(rng.randint(0, 14)))
        assert fields(parse_query(query)) == reference_parse(query), repr(query)


def test_parsed_query_record():
    a, b = ParsedQuery(), ParsedQuery()
    assert a == b and a.terms is not b.terms and a.phrases is not b.phrases
    assert [f.name for f in dataclasses.fields(ParsedQuery)] == [
        "terms", "phrases", "field_filters", "or_groups", "negated", "clean_query"]
    assert ParsedQuery(["t"], [], [], [], [], "t") == ParsedQuery(terms=["t"], clean_query="t")
    assert ParsedQuery(terms=["x"]).has_structure is False
    assert ParsedQuery(negated=["x"]).has_structure is True
    with pytest.raises(AttributeError):
        a.has_structure = True
    with pytest.raises(TypeError):
        ParsedQuery(has_structure=True)
    parsed = parse_query("a b")
    parsed.terms.append("c")  # a plain mutable value the caller owns
    assert parse_query("a b").terms == ["a", "b"]


@pytest.mark.parametrize("bad", [None, b"bytes", 5])
def test_parse_query_refuses_non_text(bad):
    with pytest.raises(TypeError):
        parse_query(bad)


# ---- applying a parsed query ---------------------------------------------------------------------

CHUNKS = {
    "n": {"title": "Networks Intro", "source_file": "/docs/net.pdf", "source_name": "papers", "text": "x"},
    "t": {"title": "Trees", "source_file": "/docs/trees.md", "source_name": "notes", "text": "x", "tags": "ML, Graph"},
    "l": {"title": None, "source_file": "", "source_name": "notes", "text": "x", "tags": ["a"]},
}


def hits(*ids):
    return [{"doc_id": d, "score": 10.0 - i, "extra": i} for i, d in enumerate(ids)]


@pytest.mark.parametrize("filters,kept", [
    ([("title", "net")], ["n"]),
    ([("title", "Net")], []),  # values are compared as stored; only the chunk side is lower-cased
    ([("source", ".md")], ["t"]),
    ([("type", "notes")], ["t", "l"]),
    ([("tag", "graph")], ["t", "l"]),  # a list of tags passes without comparison
    ([("tag", "")], ["n", "t", "l"]),
    ([("color", "red")], ["n", "t", "l"]),
    ([("type", "notes"), ("title", "tree")], ["t"]),
    ([("title", "")], ["n", "t", "l"]),
])
def test_field_filters(filters, kept):
    results = hits("n", "t", "l", "missing")
    out = apply_field_filters(results, ParsedQuery(field_filters=filters), CHUNKS.get)
    assert [r["doc_id"] for r in out] == kept
    assert all(any(r is s for s in results) for r in out)


def test_field_filters_pass_through_and_errors():
    results = hits("n")
    assert apply_field_filters(results, ParsedQuery(), CHUNKS.get) is results
    assert apply_field_filters(results, ParsedQuery(field_filters=[("title", "x")])) is results
    assert apply_field_filters([], ParsedQuery(field_filters=[("title", "x")]), CHUNKS.get) == []
    with pytest.raises(KeyError):
        apply_field_filters([{"score": 1}], ParsedQuery(field_filters=[("title", "x")]), CHUNKS.get)
    with pytest.raises(ValueError):
        apply_field_filters(hits("n"), ParsedQuery(field_filters=[("title",)]), CHUNKS.get)
    with pytest.raises(ZeroDivisionError):
        apply_field_filters(hits("n"), ParsedQuery(field_filters=[("title", "x")]), lambda d: 1 / 0)


TEXTS = {"a": "Machine Learning basics", "b": "deep machine learning and concatenate", "c": None, "d": "gpu and tpu"}


def test_phrase_boost():
    results = [{"doc_id": "c", "score": 10.0}, {"doc_id": "a", "score": 9}, {"doc_id": "b", "score": 6.0}]
    out = apply_phrase_boost(results, ParsedQuery(phrases=["Machine Learning", "cat"]), TEXTS.get)
    assert out is results
    assert [(r["doc_id"], r["score"]) for r in results] == [("a", 18.0), ("b", 12.0), ("c", 10.0)]


def test_phrase_boost_sorts_stably_and_passes_through():
    results = [{"doc_id": "c", "score": 1.0}, {"doc_id": "d", "score": 3.0}, {"doc_id": "a", "score": 1.0}]
    unsorted = list(results)
    assert apply_phrase_boost(results, ParsedQuery(phrases=["x"])) is results and results == unsorted
    apply_phrase_boost(results, ParsedQuery(phrases=["zzz"]), TEXTS.get, boost=1.0)
    assert [r["doc_id"] for r in results] == ["d", "c", "a"]
    assert apply_phrase_boost([], ParsedQuery(phrases=["x"]), TEXTS.get) == []


def test_or_boost_worked_figures():
    results = [{"doc_id": "d", "score": 10.0}, {"doc_id": "b", "score": 10.0}, {"doc_id": "c", "score": 11.0}]
    apply_or_boost(results, ParsedQuery(or_groups=[["gpu", "tpu", "cpu"]]), TEXTS.get)
    assert results[0]["doc_id"] == "d" and results[0]["score"] == pytest.approx(14.3)
    two = [{"doc_id": "d", "score": 10.0}]
    apply_or_boost(two, ParsedQuery(or_groups=[["gpu"], ["tpu", "x"]]), TEXTS.get)
    assert two[0]["score"] == pytest.approx(16.9)
    dup = [{"doc_id": "d", "score": 10.0}]
    apply_or_boost(dup, ParsedQuery(or_groups=[["gpu", "gpu"]]), TEXTS.get, boost=1.0)
    assert dup[0]["score"] == pytest.approx(11.0)
    caps = [{"doc_id": "d", "score": 10.0}]
    apply_or_boost(caps, ParsedQuery(or_groups=[["GPU", "TPU"]]), TEXTS.get)
    assert caps[0]["score"] == 10.0


def test_boost_missing_score_raises_after_earlier_boosts():
    results = [{"doc_id": "a", "score": 1.0}, {"doc_id": "b"}]
    with pytest.raises(KeyError):
        apply_phrase_boost(results, ParsedQuery(phrases=["machine"]), TEXTS.get)
    assert results[0]["score"] == 2.0
