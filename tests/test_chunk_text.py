import random

import pytest

import reference_chunker
from vexo_retrieval import chunker

# Six lines, each ended by a line feed; line starts 0, 35, 56, 57, 122, 123, 144.
HARBOUR = (
    "Kestrel Bay lies north of Tolland.\n"
    "Boats leave at dawn.\n"
    "\n"
    "The harbour office keeps a ledger. Fees are paid at Kestrel Bay.\n"
    "\n"
    "Tolland sends grain.\n"
)


def words(n, word="word"):
    return " ".join(f"{word}{i}" for i in range(n))


def starts(chunks):
    return [(c["char_start"], c["line_start"]) for c in chunks]


def test_worked_example_harbour_text():
    chunks = chunker.chunk_text(HARBOUR, 12, 3)
    assert chunker._build_line_starts(HARBOUR) == [0, 35, 56, 57, 122, 123, 144]
    assert [list(c) for c in chunks] == [["text", "char_start", "line_start"]] * 3
    assert chunks[0]["text"] == "Kestrel Bay lies north of Tolland.\nBoats leave at dawn."
    assert chunks[1]["text"] == (
        "[Context: Boats, Kestrel Bay, Tolland]\n\nleave at dawn.\n\n"
        "The harbour office keeps a ledger. Fees are paid at Kestrel Bay."
    )
    assert chunks[2]["text"] == "[Context: Fees, Kestrel Bay, Boats, Tolland]\n\nat Kestrel Bay.\n\nTolland sends grain."
    assert starts(chunks) == [(0, 1), (41, 2), (106, 4)]


@pytest.mark.parametrize("text", ["", "   ", "\n\n\t \r\n", "\u2003\u00a0"])
def test_blank_text_gives_no_chunks(text):
    assert chunker.chunk_text(text) == []


@pytest.mark.parametrize(
    "text, expected_text, char_start, line_start",
    [
        ("  \n one line\nsecond line  ", "one line\nsecond line", 4, 2),
        ("\n\nword", "word", 2, 3),
        ("   \n\n  word", "word", 7, 3),
        ("line one\r\nline two\r\n", "line one\r\nline two", 0, 1),
    ],
    ids=["no-blank-lines", "two-leading-feeds", "leading-blank-piece", "crlf"],
)
def test_single_chunk_starts_at_first_character(text, expected_text, char_start, line_start):
    assert chunker.chunk_text(text) == [{"text": expected_text, "char_start": char_start, "line_start": line_start}]


def test_crlf_blank_lines_separate_paragraphs_and_lines_count_feeds():
    text = "alpha beta\r\n\r\ngamma delta\r\n"
    chunks = chunker.chunk_text(text, 2, 1)
    assert [c["text"] for c in chunks] == ["alpha beta", "beta\n\ngamma delta"]
    assert starts(chunks) == [(0, 1), (6, 1)]


@pytest.mark.parametrize(
    "paragraph, pieces",
    [
        (words(1000), 1),  # the over-long test is strictly greater
        (words(1001), 3),  # no sentence boundary: runs of 500, 500 and 1 words
        (". ".join([words(100)] * 11) + ".", 3),
    ],
    ids=["1000-words", "1001-words-cut-at-words", "1100-words-in-sentences"],
)
def test_leading_over_long_paragraph(paragraph, pieces):
    chunks = chunker.chunk_text(paragraph)
    assert len(chunks) == pieces
    assert sum(chunker._estimate_tokens(c["text"]) for c in chunks) >= chunker._estimate_tokens(paragraph)
    if pieces == 1:
        assert chunks[0]["text"] == paragraph


@pytest.mark.parametrize("header", ["", "Build log of the nightly run\n\n"], ids=["alone", "after-a-paragraph"])
def test_text_without_sentence_ends_is_cut_at_words(header):
    # A log of 30,000 words with neither blank lines nor sentence ends: pieces of the target size,
    # each one found where it stands in the text, and no word lost.
    log = "\n".join(f"2026-12-14T09:{i % 60:02d} worker{i % 7} event={i} status=ok" for i in range(7500))
    text = header + log
    chunks = chunker.chunk_text(text)
    assert max(chunker._estimate_tokens(c["text"]) for c in chunks) <= 500 + 10  # a context line at most
    body = [c for c in chunks if "event=" in c["text"]]
    assert len(body) == 60
    assert body[0]["char_start"] == len(header)
    assert body[1]["line_start"] == text[: body[1]["char_start"]].count("\n") + 1
    assert sum(chunker._estimate_tokens(c["text"].split("\n", 1)[-1] if c["text"].startswith("[Context:") else c["text"])
               for c in body) == chunker._estimate_tokens(log)


def test_ordinary_over_long_paragraph_after_the_first_stays_whole():
    # Up to 20 times the target, a later paragraph stands whole, as before.
    text = "Intro paragraph.\n\n" + words(19 * 4)
    chunks = chunker.chunk_text(text, 4, 1)
    assert chunks[-1]["text"].endswith(words(19 * 4))
    assert len(chunker.chunk_text("Intro paragraph.\n\n" + words(21 * 4), 4, 1)) > 2


def test_over_long_paragraph_after_ordinary_one_stays_whole():
    long_para = ". ".join([words(100, "w")] * 11) + "."
    text = f"Alpha Centauri is near.\n\n{long_para}"
    chunks = chunker.chunk_text(text)
    assert len(chunks) == 2
    assert chunks[1]["text"] == f"[Context: Alpha Centauri]\n\nAlpha Centauri is near.\n\n{long_para}"
    assert chunks[1]["char_start"] == 0


@pytest.mark.parametrize(
    "sizes, expected_chunks",
    [
        ([300, 200], 1),  # a paragraph that brings the count to exactly 500 joins
        ([300, 201], 2),
        ([500, 1], 2),  # a full running chunk is recorded only when another paragraph arrives
        ([500], 1),
    ],
)
def test_target_boundary(sizes, expected_chunks):
    text = "\n\n".join(words(n, f"p{k}x") for k, n in enumerate(sizes))
    assert len(chunker.chunk_text(text)) == expected_chunks


@pytest.mark.parametrize(
    "last_paragraph, expected_overlap, start_is_paragraph",
    [
        (words(75, "o"), words(75, "o"), True),
        (words(76, "o"), " ".join(f"o{i}" for i in range(1, 76)), True),
        (words(76, "o").replace(" ", "\n"), " ".join(f"o{i}" for i in range(1, 76)), False),
    ],
    ids=["75-words-whole", "76-words-literal", "76-words-over-lines"],
)
def test_overlap_from_last_paragraph(last_paragraph, expected_overlap, start_is_paragraph):
    first = words(400, "f")
    text = f"{first}\n\n{last_paragraph}\n\n{words(100, 'n')}"
    chunks = chunker.chunk_text(text)
    assert len(chunks) == 2
    assert chunks[1]["text"].startswith(expected_overlap + "\n\n")
    para_start = text.index(last_paragraph)
    if start_is_paragraph:
        assert chunks[1]["char_start"] == text.index(expected_overlap, para_start)
    else:
        assert chunks[1]["char_start"] == para_start + len(last_paragraph)
        assert chunks[1]["line_start"] == text.count("\n", 0, para_start + len(last_paragraph)) + 1


def test_rebuilt_overlap_found_only_later_keeps_start_inside_its_chunk():
    # The rebuilt overlap "eps zeta eta." occurs literally only in the last paragraph; a search
    # to the end of the text would start chunk 2 there, behind the chunks that follow it.
    text = "Alpha beta gamma.\n\nDelta eps\nzeta eta.\n\nTheta iota.\n\nMore words here.\n\nDelta eps zeta eta.\n"
    chunks = chunker.chunk_text(text, 4, 3)
    assert starts(chunks)[2:] == [(38, 4), (40, 6), (53, 8)]
    assert [c["char_start"] for c in chunks] == sorted(c["char_start"] for c in chunks)


def test_repeated_sentence_piece_starts_where_its_own_sentences_stand():
    # Pieces 2 and 3 repeat pieces 0 and 1 word for word; each starts at its own sentences.
    text = "Aa bb cc. Dd ee ff. Aa bb cc. Dd ee ff."
    chunks = chunker.chunk_text(text, 3, 1)
    assert [c["char_start"] for c in chunks] == [0, 10, 20, 30]


def test_sentence_pieces_after_a_first_chunk_carry_context_and_next_chunk_starts_fresh():
    # Three leading over-long paragraphs (target 4): sentence pieces, then an ordinary paragraph.
    first = "Kestrel Bay ships fish daily now. Boats return at night again. Nobody sails alone here."
    text = f"{first}\n\nshort tail"
    chunks = chunker.chunk_text(text, 4, 2)
    assert [c["text"] for c in chunks] == [
        "Kestrel Bay ships fish daily now.",
        "[Context: Kestrel Bay]\nBoats return at night again.",
        "[Context: Boats, Kestrel Bay]\nNobody sails alone here.",
        "short tail",
    ]
    assert starts(chunks) == [(0, 1), (34, 1), (63, 1), (text.index("short"), 3)]


def test_sentences_split_over_lines_fall_back_to_start():
    text = "One two three.\nFour five six.\nSeven eight nine.\nTen eleven twelve.\nThirteen more words."
    chunks = chunker.chunk_text(text, 6, 1)
    assert [c["text"] for c in chunks] == [
        "One two three. Four five six.",
        "[Context: Four, One]\nSeven eight nine. Ten eleven twelve.",
        "[Context: Seven, Ten, Four, One]\nThirteen more words.",
    ]
    assert starts(chunks) == [(0, 1), (0, 1), (text.index("Thirteen"), 5)]


def test_name_stays_in_window_for_six_chunks():
    paragraphs = ["Zorander walks far."] + [f"plain words {i} here." for i in range(8)]
    chunks = chunker.chunk_text("\n\n".join(paragraphs), 4, 1)
    assert len(chunks) == 9
    has_name = ["Zorander" in c["text"].split("\n", 1)[0] for c in chunks]
    assert has_name[1:7] == [True] * 6
    assert not any(has_name[7:])


def test_context_line_is_never_read_for_names():
    window = {}
    chunks = []
    chunker._emit_chunk(["[Context: Alpha, Beta Gamma]", "only lower case"], 0, chunks, [0], window)
    assert window == {}
    assert chunks == [{"text": "[Context: Alpha, Beta Gamma]\n\nonly lower case", "char_start": 0, "line_start": 1}]


def test_context_line_lists_at_most_eight_most_recent_names():
    window = {name: 0 for name in ["alpha", "Zeta", "Beta", "Delta", "Epsilon", "Gamma", "Iota", "Kappa"]}
    window.update({"Omega": 1, "Sigma": 1})
    assert chunker._make_context_prefix(window) == "[Context: Omega, Sigma, Beta, Delta, Epsilon, Gamma, Iota, Kappa]"
    assert chunker._make_context_prefix({}) == ""
    assert chunker._entity_sort_key(("Zeta", 3)) == (-3, "Zeta")


@pytest.mark.parametrize(
    "text, names",
    [
        (HARBOUR, ["Kestrel Bay", "Tolland", "Boats", "Fees"]),
        ("At The Harbour Office, Harbour fees rise.", ["The Harbour Office"]),
        ("The And But", []),
        ("NASA and McDonald met JavaScript Abc1 fans.", []),
        ("Kestrel\nBay met Kestrel Bay.", ["Kestrel\nBay", "Kestrel Bay"]),
        ("Ann Bob Cal. Dan; Eve.", ["Ann Bob Cal", "Dan", "Eve"]),
        ("[Context: Hidden] Visible now", ["Visible"]),
        ("[Context: unclosed Tolland", ["Context", "Tolland"]),
        (" ".join(f"Name{c}xx" for c in "ABCDEFGHIJ"), []),
        (" ; ".join(["Alpha", "Bravo", "Charlie", "Delta", "Echo", "Foxtrot", "Golf", "Hotel", "India"]),
         ["Alpha", "Bravo", "Charlie", "Delta", "Echo", "Foxtrot", "Golf", "Hotel"]),
        ("Émile met Zoë and Bob_x or Bob2 and Carlé.", []),
        ("", []),
    ],
)
def test_extract_entity_names(text, names):
    assert chunker._extract_entity_names(text) == names
    assert reference_chunker.extract_entity_names(text) == names


@pytest.mark.parametrize(
    "text, target, overlap, pieces",
    [
        ("One two. Three four. Five six.", 4, 2, ["One two. Three four.", "Three four. Five six."]),
        ("One two three. Four five. Six.", 3, 2, ["One two three.", "Four five. Six."]),
        ("One two three four. Five six.", 2, 1, ["One two three four.", "Five six."]),
        # a sentence of more than twice the target is cut into runs of target words
        ("One two three four five. Six seven.", 2, 1, ["One two", "three four", "five.", "five. Six seven."]),
        ("No boundary here at all", 2, 1, ["No boundary", "here at", "all"]),
        ("Why?  Because!\nDone.", 1, 1, ["Why?", "Why? Because!", "Because! Done."]),
    ],
)
def test_split_long_paragraph(text, target, overlap, pieces):
    assert chunker._split_long_paragraph(text, target, overlap) == [{"text": p} for p in pieces]


@pytest.mark.parametrize(
    "text, count",
    [("", 0), ("a b  c", 3), ("a\u00a0b\u2003c\u3000d", 4), ("a\u200bb", 1), ("x\x1cy\x85z", 3)],
)
def test_estimate_tokens_uses_python_whitespace(text, count):
    assert chunker._estimate_tokens(text) == count == len(text.split())


@pytest.mark.parametrize("offset, line", [(-3, 1), (0, 1), (3, 1), (4, 2), (5, 2), (7, 3), (99, 3)])
def test_line_at_char(offset, line):
    line_starts = chunker._build_line_starts("abc\nd\r\nef")
    assert line_starts == [0, 4, 7]
    assert chunker._line_at_char(line_starts, offset) == line


def test_emit_chunk_updates_and_expires_window_in_place():
    window = {"Old": 0, "Kept": 2}
    chunks = [{}] * 7
    chunker._emit_chunk(["Fresh words", "Kept"], 12, chunks, [0, 10], window)
    assert window == {"Kept": 7, "Fresh": 7}
    assert chunks[-1] == {"text": "Fresh words\n\nKept", "char_start": 12, "line_start": 2}


def test_offsets_count_code_points():
    text = "é😀 alpha beta\n\n\U0001F600 gamma delta"
    chunks = chunker.chunk_text(text, 2, 1)
    assert [c["char_start"] for c in chunks] == [0, text.index("beta")]
    odd = "caf\udcff\n\nsecond"
    assert chunker.chunk_text(odd)[0]["text"] == "caf\udcff\n\nsecond"


@pytest.mark.parametrize(
    "call, error",
    [
        (lambda: chunker.chunk_text(b"bytes"), TypeError),
        (lambda: chunker.chunk_text("x", 0), ValueError),
        (lambda: chunker.chunk_text("x", 5, 0), ValueError),
        (lambda: chunker.chunk_text("x", "5"), TypeError),
    ],
)
def test_argument_errors(call, error):
    with pytest.raises(error):
        call()


def test_module_constants():
    assert chunker._ENTITY_WINDOW_DEPTH == 5
    assert len(chunker._CONTEXT_STOP) == 120 and "Across" in chunker._CONTEXT_STOP
    assert isinstance(chunker._CONTEXT_STOP, frozenset)
    assert chunker._SENTENCE_RE.split("A b. C d!  E") == ["A b.", "C d!", "E"]
    assert chunker._PROPER_NOUN_RE.findall("Kestrel bay Xy") == ["Kestrel"]
    assert chunker._CONTEXT_STOP == reference_chunker.CONTEXT_STOP


_VOCAB = ["Kestrel", "Bay", "Tolland", "the", "The", "harbour", "Office", "fees.", "paid!", "why?", "Zeta",
          "alpha", "Ünter", "JavaScript", "Abc1", "[Context:", "x]", "dawn.", "It", "é", "Boats", "😀"]
_SEPARATORS = [" ", " ", " ", "  ", "\n", "\n\n", "\n \n", "\r\n\r\n", "\t", "\u00a0", "\n\n\n", "\x1c"]


def _generated_text(rng):
    pieces = [rng.choice(["", "", "\n\n", "  \n\n", "\n"])]
    for _ in range(rng.randint(0, 300)):
        pieces += [rng.choice(_VOCAB), rng.choice(_SEPARATORS)]
    return "".join(pieces)


def test_agrees_with_plain_python_chunker_on_generated_texts():
    for seed in range(400):
        rng = random.Random(seed)
        text, target, overlap = _generated_text(rng), rng.randint(1, 40), rng.randint(1, 10)
        expected = reference_chunker.chunk_text(text, target, overlap, bounded=True)
        assert chunker.chunk_text(text, target, overlap) == expected, f"seed {seed}"


def test_threads_chunk_different_texts_at_once():
    from concurrent.futures import ThreadPoolExecutor

    texts = [_generated_text(random.Random(seed)) * 20 for seed in range(16)]
    expected = [chunker.chunk_text(t, 30, 5) for t in texts]
    with ThreadPoolExecutor(max_workers=8) as pool:
        assert list(pool.map(lambda t: chunker.chunk_text(t, 30, 5), texts)) == expected
