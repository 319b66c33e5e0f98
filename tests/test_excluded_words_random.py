"""An excluded term is found as the search's own words of a chunk's title or text, whichever way the
search learns those words (the stems the index kept of the chunk, or the text read again): random
titles and texts with words the stemmer folds, stop words, hyphens, digits and accents, and random
excluded words, stems no chunk holds, and phrases (some running from a title into its text), each
hit's penalty checked against the reference reading in reference_query_syntax."""

import random

import pytest

from reference_query_syntax import holds_excluded
from vexo_retrieval import _engine, tool_gateway as gw

pytestmark = pytest.mark.skipif(not gw._HAS_MCP, reason="needs the MCP library")

# Every chunk holds `zebra`, so a search for it pools them all and each one's penalty shows; as
# many again that do not give the word a weight that keeps three penalties apart in the rounded
# scores.
VOCAB = ["harbor", "harbors", "harboring", "connect", "connection", "connected", "run", "running", "runs",
         "generous", "generously", "the", "and", "of", "a", "x", "42", "7b", "well-known", "snake_case", "café",
         "cafe", "Quartz", "QUARTZES", "fjord", "fjords", "stone", "stones", "light", "lighter"]
ABSENT = ["zzyzx", "harb", "arbor", "onnect", "quartzite", "ea", "h", "café-stones"]
N_DOCS = 60


def random_words(rng, low, high):
    return [rng.choice(VOCAB) for _ in range(rng.randint(low, high))]


@pytest.fixture
def corpus(tmp_path):
    """{title: text}, one file (and one chunk) each."""
    rng = random.Random(944)
    root = tmp_path / "excluded_words"
    root.mkdir()
    docs = {}
    for i in range(N_DOCS):
        title = " ".join(random_words(rng, 0, 3) + [f"t{i}"]) + ".txt"
        words = random_words(rng, 3, 25)
        words.insert(rng.randrange(len(words) + 1), "zebra")
        docs[title] = " ".join(words)
        (root / title).write_text(docs[title] + "\n")
    (root / "filler").mkdir()
    for i in range(10 * N_DOCS):
        (root / "filler" / f"{i}.txt").write_text("nothing else here\n")
    return root, docs


def random_term(rng, docs):
    kind = rng.randrange(4)
    if kind == 0:
        return rng.choice([w for w in VOCAB + ABSENT if not w.isdigit()])  # -42 looks for 42
    title, text = rng.choice(list(docs.items()))
    if kind == 1:  # a run of a text's words, which that chunk holds
        words = text.split()
    elif kind == 2:  # the end of a title and the start of its text: held only where it stands elsewhere
        words = title.split()[-1:] + text.split()[:rng.randint(1, 2)]
        return '"' + " ".join(words) + '"'
    else:
        words = random_words(rng, 2, 3)
    at = rng.randrange(len(words))
    return '"' + " ".join(words[at:at + rng.randint(1, 3)]) + '"'


def test_random_excluded_words_find_what_the_reference_finds(corpus, fresh_gateway):
    root, docs = corpus
    gw.ingest([str(root) + "/"])
    base = {h["title"]: h["score"] for h in gw.search("zebra", N_DOCS)}
    assert set(base) == set(docs)
    rng = random.Random(59)
    for _ in range(150):
        negated = [random_term(rng, docs) for _ in range(rng.randint(1, 3))]
        query = " ".join(["zebra"] + [rng.choice(["-{}", "NOT {}", "!{}"]).format(term) for term in negated])
        hits = gw.search(query, N_DOCS)
        assert {h["title"] for h in hits} == set(docs), query
        found = []
        for hit in hits:
            title = hit["title"]
            found.append(sum(holds_excluded(term.strip('"'), title, docs[title], _engine._STOP) for term in negated))
            assert hit["score"] == pytest.approx(base[title] * 0.1 ** found[-1], abs=2e-4), (query, title, found[-1])
        assert found == sorted(found), query
