import random
import subprocess
import sys

import pytest

from reference_query_syntax import parse_negation as reference_parse
from vexo_retrieval import _negation
from vexo_retrieval._negation import (_extract_negated_quoted, _extract_negated_terms, _phrase_in_text, _term_in_doc,
                                      apply_negation_penalty, parse_negation)

PARSE_CASES = [
    ("python NOT java", ("python", ["java"])),
    ("python -java -c++", ("python", ["java", "c++"])),
    ('python -"visual basic"', ("python", ["visual basic"])),
    ("whether or not to use python", ("whether or not to use python", [])),
    ("alpha NOT beta -x++", ("alpha", ["beta", "x++"])),
    ("NOT beta", ("NOT beta", [])),
    ("-beta !gamma", ("-beta !gamma", [])),
    ("alpha NOT", ("alpha NOT", [])),
    ("x NOT NOT", ("x NOT", [])),
    ("Alpha Not Beta", ("Alpha Not Beta", [])),
    ('x not "red wine" y', ("x y", ["red wine"])),
    ("alpha -5 -1e3 -.5 -inf -1_000", ("alpha -5 -1e3 -.5 -inf -1_000", [])),
    ("x -0x10", ("x", ["0x10"])),
    ("x NOT 5", ("x", ["5"])),
    ("NOT -beta x", ("x", ["-beta"])),
    ("x NOT !beta", ("x", ["!beta"])),
    ("x NOT - y", ("x - y", [])),
    ("x --5", ("x --5", [])),
    ("well-known -- x", ("well-known x", ["-"])),
    ('x-"a"', ('x-"a"', [])),
    ('x NOT "red wine', ('x "red wine', [])),
    ('x -"red wine', ("x wine", [])),
    ('-"abc', ("", [])),
    ("  alpha   NOT  beta  ", ("alpha", ["beta"])),
    ('x -beta -"a b"', ("x", ["a b", "beta"])),
    ('x !"A B" -C', ("x", ["a b", "c"])),
    ("alpha -beta NOT beta", ("alpha", ["beta", "beta"])),
    ("", ("", [])),
    ("   ", ("   ", [])),
    ("x -1__0 -1_ -nan -Infinity -٣", ("x -nan -Infinity -٣", ["1__0", "1_"])),
]


@pytest.mark.parametrize("query,expected", PARSE_CASES)
def test_parse_negation(query, expected):
    assert parse_negation(query) == expected
    assert parse_negation(query) == reference_parse(query)


def test_parse_negation_absent_query():
    assert parse_negation(None) == ("", [])
    assert parse_negation() == ("", [])


def test_parse_negation_matches_re_on_random_queries():
    rng = random.Random(11)
    atoms = ["NOT", "not", "Not", "-", "!", '"', " ", "  ", "\t", "\u00a0", "\x1d", "a", "Red", "5", "1e3", ".", "_",
             "x++", "inf", "é", "--", "0x1"]
    for _ in range(4000):
        query = "".join(rng.choice(atoms) for _ in range(rng.randint(0, 12)))
        assert parse_negation(query) == reference_parse(query), repr(query)


def test_passes_on_their_own():
    assert _extract_negated_quoted('a -"B c" NOT  "d" e') == ("a   e", ["b c", "d"])
    assert _extract_negated_terms("a  NOT b -c") == ("a", ["b", "c"])


DOCS = ["python java tutorial", "python only guide", "python c++ java book"]
COUNTS = [{w: t.split().count(w) for w in t.split()} for t in DOCS]
CANDIDATES = [(0, 10.0), (1, 10.0), (2, 10.0)]


@pytest.mark.parametrize("negated,scores", [
    (["java"], [1.0, 10.0, 1.0]),
    (["java", "c++"], [1.0, 10.0, pytest.approx(0.1, abs=1e-3)]),
    (["beta", "beta"], [10.0, 10.0, 10.0]),
    (["ly", "ly"], [10.0, pytest.approx(0.1), 10.0]),  # a repeated entry counts twice; substring match
    ([], [10.0, 10.0, 10.0]),
])
def test_penalty(negated, scores):
    out = apply_negation_penalty(CANDIDATES, negated, DOCS, COUNTS)
    assert [d for d, _ in out] == [0, 1, 2]
    assert [s for _, s in out] == scores
    assert CANDIDATES == [(0, 10.0), (1, 10.0), (2, 10.0)]


def test_penalty_keeps_unpenalised_scores_and_reads_factor():
    out = apply_negation_penalty([(1, 7), (0, 7)], ["java"], DOCS)
    assert out == [(1, 7), (0, pytest.approx(0.7))] and isinstance(out[0][1], int)
    assert apply_negation_penalty([], ["java"], DOCS) == []
    # An absent negated list leaves the candidates (a copy); the texts are then never read.
    kept = [(0, 10.0)]
    assert apply_negation_penalty(kept, None, None) == kept and apply_negation_penalty(kept, None, None) is not kept
    saved = _negation._PENALTY_PER_TERM
    try:
        _negation._PENALTY_PER_TERM = 0.5
        assert apply_negation_penalty([(0, 10.0)], ["java"], DOCS) == [(0, 5.0)]
    finally:
        _negation._PENALTY_PER_TERM = saved


def test_penalty_index_past_the_texts_uses_the_map_only():
    counts = [None, None, None, {"zed": 0}]
    assert apply_negation_penalty([(3, 10.0), (5, 10.0)], ["zed", "a b"], DOCS, counts) == [(3, 1.0), (5, 10.0)]
    with pytest.raises((TypeError, ValueError)):
        apply_negation_penalty([(0,)], ["java"], DOCS)


@pytest.mark.parametrize("term,text,counts,found", [
    ("cat", "concatenate", None, True),
    ("red wine", "a red wine list", None, True),
    ("red wine", "wine red", None, False),
    ("red wine", "red  wine", None, False),
    ("red wine", "x", {"red wine": 1}, False),  # a phrase is never found through the map
    (" Wine ", "red wine", None, True),  # one word after splitting: a plain substring test
    ("x", "", {"x": 0}, True),
])
def test_term_in_doc(term, text, counts, found):
    assert _term_in_doc(term, text, counts) is found


def test_phrase_in_text():
    assert _phrase_in_text("Red Wine", "red wines")
    assert not _phrase_in_text("red wine", "red and wine")


def test_script_entry_runs_the_six_checks():
    run = subprocess.run([sys.executable, "-m", "vexo_retrieval._negation"], capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stderr
    assert run.stdout.splitlines() == [
        "Negation handler \u2014 self-test", "",
        "  PASS: basic NOT parsing", "  PASS: hyphen negation", "  PASS: quoted phrase negation",
        "  PASS: lowercase 'not' preserved", "  PASS: penalty application", "  PASS: compounding penalty",
        "", "  All self-tests passed."]
