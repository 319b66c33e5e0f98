"""Source authority on the corpus store: classification by name patterns, the writers and the
lookups, and the gateway's two authority tools on a real store."""

import re

import pytest

from vexo_retrieval.corpus_store import CorpusStore


@pytest.fixture
def store(tmp_path):
    return CorpusStore(data_dir=str(tmp_path / "data"))


@pytest.mark.parametrize("path,expected", [
    ("/projects/SOW/contract.pdf", ("project-sow", 1.25)),
    ("SOW template.docx", ("project-sow", 1.25)),
    ("docs/Scope_of-Work final.pdf", ("project-sow", 1.25)),
    ("sowing.pdf", ("general", 1.0)),
    ("drawings/IFC set.pdf", ("deliverable", 1.15)),
    ("issued for construction.pdf", ("deliverable", 1.15)),
    ("x/permits/notes.txt", ("general", 1.0)),
    ("x/Permit/notes.txt", ("project-permit", 1.1)),
    ("Compliance matrix.xlsx", ("project-permit", 1.1)),
    ("goby.pdf", ("reference", 0.85)),
    ("go-by memo.pdf", ("reference", 0.85)),
    ("Templates/readme.md", ("reference", 0.85)),
    ("EPG.3 handbook.pdf", ("reference", 0.85)),
    ("epg3.pdf", ("general", 1.0)),
    ("Regulatory/area/part/file.txt", ("general", 1.0)),
    ("plain.txt", ("general", 1.0)),
])
def test_classify_source(store, path, expected):
    assert store.classify_source(path) == expected


def test_builtin_patterns_are_compiled_python_patterns_that_agree(store):
    table = CorpusStore._AUTHORITY_PATTERNS
    assert [(c, w) for _, c, w in table] == [("project-sow", 1.25), ("deliverable", 1.15), ("project-permit", 1.1),
                                             ("reference", 0.85), ("reference", 0.85)]
    for pattern, _, _ in table:
        assert isinstance(pattern, re.Pattern) and pattern.pattern.startswith("(?i)")


def test_an_instance_table_of_its_own_decides(store):
    store._AUTHORITY_PATTERNS = [(re.compile("(?i)draft"), "draft", 0.5)]
    assert store.classify_source("a/Draft plan.md") == ("draft", 0.5)
    assert store.classify_source("SOW.pdf") == ("general", 1.0)


def test_set_replace_and_summary(store):
    assert store.get_authority_summary() == {}
    assert store.set_authority("/a/sow.pdf", 1.25, "authoritative") is None
    store.set_authority("/b/other.pdf", 1.25, "authoritative")
    store.set_authority("/c/t.docx", 0.85, "reference")
    store.set_authority("/c/t.docx", 2.0, "custom")
    summary = store.get_authority_summary()
    assert list(summary) == ["custom", "authoritative"]
    assert summary["custom"] == {"count": 1, "weight": 2.0, "examples": ["t.docx"]}
    assert summary["authoritative"]["count"] == 2
    assert sorted(summary["authoritative"]["examples"]) == ["other.pdf", "sow.pdf"]


def test_summary_of_a_category_with_several_weights_shows_its_lowest(store):
    store.set_authority_bulk({"a": ("custom", 1.5), "b": ("custom", 1.5), "x/c|||d": ("custom", 0.5)})
    for i in range(5):
        store.set_authority(f"/many/{i}.txt", 1.0, "bulk")
    summary = store.get_authority_summary()
    assert summary["custom"] == {"count": 1, "weight": 0.5, "examples": ["c", "d"]}  # a path holding the separator is cut there
    assert len(summary["bulk"]["examples"]) == 3
    assert list(summary) == ["custom", "bulk"]  # the category keeps the place of its first group


def test_lookups_single_and_batch(store):
    store.set_authority("/x/sow.pdf", 1.25, "project-sow")
    assert store.get_authority("/x/sow.pdf") == 1.25
    assert store.get_authority("x/sow.pdf") == 1.0
    assert store.get_authority_batch([]) == {} and store.get_authority_batch(None) == {}
    assert store.get_authority_batch(["a", "/x/sow.pdf", "a"]) == {"a": 1.0, "/x/sow.pdf": 1.25}
    assert list(store.get_authority_batch(["a", "/x/sow.pdf", "a"])) == ["a", "/x/sow.pdf"]


def test_a_batch_larger_than_sqlites_variable_limit(store):
    store.set_authority("f40000", 0.5, "low")
    paths = [f"f{i}" for i in range(40001)]
    weights = store.get_authority_batch(paths)
    assert len(weights) == 40001 and weights["f40000"] == 0.5 and weights["f0"] == 1.0


def test_auto_classify_all_fills_only_missing_entries(store):
    assert store.auto_classify_all() == {}
    store.add_chunks("docs", "directory", "/d", [
        {"doc_id": "1", "text": "scope", "source_file": "/d/SOW/a.pdf"},
        {"doc_id": "2", "text": "ref", "source_file": "/d/template.docx"},
        {"doc_id": "3", "text": "misc", "source_file": "/d/notes.txt"},
    ])
    store.set_authority("/d/notes.txt", 2.0, "custom")
    counts = store.auto_classify_all()
    assert counts == {"project-sow": 1, "reference": 1, "general": 1}
    assert store.get_authority("/d/notes.txt") == 2.0 and store.get_authority("/d/SOW/a.pdf") == 1.25
    assert store.auto_classify_all() == counts


def test_bulk_with_a_bad_pair_writes_nothing(store):
    with pytest.raises((ValueError, TypeError)):
        store.set_authority_bulk({"a": ("custom", 1.0), "b": ("only-one",)})
    assert store.get_authority_summary() == {}
