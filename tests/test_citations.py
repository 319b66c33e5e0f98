import dataclasses

import pytest

from vexo_retrieval import citations
from vexo_retrieval.models import Source

BIB = r"""
Text between entries is a comment, even with john@example.com in it.
@string{jml = "Journal of Machine Learning"}
@comment{ignored {nested} block}
@article{smith2020deep,
  author = {Smith, John and Jones, Mary and Brown, Al},
  title = {Deep {Nets} for
     Everything},
  journal = jml # " Research",
  year = 2020,
  doi = {10.1000/xyz123},
  file = {:papers/Smith-Deep.pdf:PDF},
}
@inproceedings(lee19,
  author = "Lee, Ann and van der Berg, Jan",
  title = "On {T}hings",
  booktitle = {Proc. X},
  eprint = {1901.12345}, archivePrefix = {arXiv}
)
"""


def test_parse_bibtex_entries():
    first, second = citations.parse_bibtex(BIB)
    assert (first["key"], first["entry_type"], first["title"], first["journal"], first["year"]) == (
        "smith2020deep", "article", "Deep Nets for Everything", "Journal of Machine Learning Research", "2020")
    assert first["author_short"] == "Smith et al." and first["doi"] == "10.1000/xyz123"
    assert first["raw_bibtex"].startswith("@article{smith2020deep,") and first["raw_bibtex"].endswith("}")
    assert (second["key"], second["booktitle"], second["arxiv_id"], second["author_short"]) == (
        "lee19", "Proc. X", "1901.12345", "Lee & van der Berg")


@pytest.mark.parametrize(
    "text",
    ["@article{x, title = {never closed}", '@article{x, title = "open', "@article{x, title = }", "@article{x title}"],
)
def test_parse_bibtex_rejects_malformed_entries(text):
    with pytest.raises(ValueError, match="BibTeX"):
        citations.parse_bibtex(text)


@pytest.mark.parametrize("text", ["", "no entries here", "@ alone", "@{x}"])
def test_parse_bibtex_without_entries(text):
    assert citations.parse_bibtex(text) == []


@pytest.mark.parametrize(
    "path, expected_key",
    [
        ("docs/Smith-Deep.pdf", "smith2020deep"),  # linked by the entry's file field
        ("docs/lee19.txt", "lee19"),  # citation key as the file name
        ("docs/1901.12345v2.pdf", "lee19"),  # arXiv id inside the name
        ("docs/10.1000_xyz123.pdf", "smith2020deep"),  # DOI inside the name
        ("docs/deep_nets_for_everything.md", "smith2020deep"),  # title as the name
        ("docs/unrelated.txt", None),
    ],
)
def test_match_bib_to_files(path, expected_key):
    matched = citations.match_bib_to_files(citations.parse_bibtex(BIB), [path])
    if expected_key is None:
        assert matched == {}
    else:
        assert matched[path]["key"] == expected_key
        assert set(matched[path]) <= {"title", "author", "author_short", "year", "doi", "arxiv_id", "journal",
                                      "booktitle", "pages", "key", "raw_bibtex"}


@pytest.mark.parametrize(
    "name, expected",
    [
        ("2101.00001v2.pdf", {"arxiv_id": "2101.00001"}),
        ("10.1000_xyz.pdf", {"doi": "10.1000/xyz"}),
        ("Smith_2020_Deep_Nets.pdf", {"author": "Smith", "author_short": "Smith", "year": "2020", "title": "Deep Nets"}),
        ("Smith et al. (2019) - Title here.pdf",
         {"author": "Smith et al.", "author_short": "Smith et al.", "year": "2019", "title": "Title here"}),
        ("Smith and Jones 2018 Study.md",
         {"author": "Smith and Jones", "author_short": "Smith & Jones", "year": "2018", "title": "Study"}),
        ("notes.txt", {}),
        ("report2020.pdf", {}),
        ("report 2020.pdf", {}),
        ("", {}),
    ],
)
def test_extract_from_filename(name, expected):
    assert citations.extract_from_filename(name) == expected


@pytest.mark.parametrize(
    "author, short",
    [
        ("Smith, John", "Smith"),
        ("John Smith", "Smith"),
        ("Smith, J. and Jones, M.", "Smith & Jones"),
        ("A Alpha and B Beta and C Gamma", "Alpha et al."),
        ("Smith and others", "Smith et al."),
        ("Ludwig van Beethoven", "van Beethoven"),
        ("{World Health Organization}", "World Health Organization"),
        ("Smith; Jones", "Smith & Jones"),
        ("Smith et al.", "Smith et al."),
        ("", ""),
        ("   ", ""),
    ],
)
def test_author_short(author, short):
    assert citations.author_short(author) == short


def test_source_record():
    source = Source(name="docs", type="directory", path="/d", chunks=3, files=2, ingested_at="t", watch=True)
    assert [f.name for f in dataclasses.fields(Source)] == [
        "name", "type", "path", "chunks", "files", "ingested_at", "watch"]
    assert dataclasses.asdict(source)["watch"] is True
