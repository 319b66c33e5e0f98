"""A plain Python paragraph chunker, written independently of the compiled one.

It serves two purposes: the differential tests compare the compiled ``chunk_text`` with it on
generated texts, and ``bench/bench_chunk_text.py`` uses it as the baseline a user would write.

``bounded=False`` searches with ``str.find`` to the end of the text, as a straightforward
version does; ``bounded=True`` searches only the span where the text can legitimately be (an
overlap inside the chunk just recorded, a sentence piece where its own sentences stand), as the
compiled chunker does. The two agree except when a searched text is missing from that span but
occurs elsewhere after the search start.
"""

import bisect
import re

PARAGRAPH_RE = re.compile(r"\n\s*\n")
SENTENCE_RE = re.compile(r"(?<=[.!?])\s+")
WORD_RE = re.compile(r"\S+")
PROPER_NOUN_RE = re.compile(r"\b([A-Z][a-z]{2,})\b")
MULTI_WORD_RE = re.compile(r"\b([A-Z][a-z]{2,}(?:\s+[A-Z][a-z]{2,})+)\b")
CONTEXT_RE = re.compile(r"\[Context:[^\]]*\]")
WINDOW_DEPTH = 5
HUGE_FACTOR = 20.0  # a paragraph past this many times the target is cut wherever it stands
NAME_LIMIT = 8

CONTEXT_STOP = frozenset("""
The A An This That These Those It Its He She His Her They Their We Our My You Your I In On At By
To For Of And But Or So If As Is Was Are Were Be Been Has Had Have Do Did Does Not No All With
From When Where What Who How Will Would Could Should May Might There Here Then Than Some Any Each
Every Also Just Now Still Even Very Much Many Such Only Well Too Yet Once After Before About Over
Under Into Through During Between Both Other More Most New Old First Last Chapter Part Section
Page Figure Table Note However Although Because Since While Until Without Within Against Among
Along Across
""".split())


def estimate_tokens(text):
    return len(text.split())


def extract_entity_names(text):
    if not text:
        return []
    text = CONTEXT_RE.sub("", text)
    multi, consumed = [], set()
    for m in MULTI_WORD_RE.finditer(text):
        name = m.group(1)
        words = name.split()
        if all(w in CONTEXT_STOP for w in words) or name in multi:
            continue
        multi.append(name)
        consumed.update(words)
    single = []
    for m in PROPER_NOUN_RE.finditer(text):
        w = m.group(1)
        if w in CONTEXT_STOP or w in single or w in consumed:
            continue
        single.append(w)
    return (multi + single)[:NAME_LIMIT]


def make_context_prefix(window):
    if not window:
        return ""
    ordered = sorted(window.items(), key=lambda item: (-item[1], item[0]))
    return "[Context: " + ", ".join(name for name, _ in ordered[:NAME_LIMIT]) + "]"


def _sentences(text, target_tokens):
    """(sentence, start, end) for each sentence of the paragraph; a sentence of more than twice
    target_tokens words becomes runs of target_tokens words, cut at word boundaries."""
    out, start = [], 0
    for m in SENTENCE_RE.finditer(text):
        out.append((text[start:m.start()], start, m.start()))
        start = m.end()
    out.append((text[start:], start, len(text)))
    limit = max(1, target_tokens)
    bounded = []
    for sentence, begin, end in out:
        words = list(WORD_RE.finditer(sentence))
        if len(words) <= 2.0 * target_tokens:
            bounded.append((sentence, begin, end))
            continue
        for k in range(0, len(words), limit):
            run = words[k:k + limit]
            a, b = begin + run[0].start(), begin + run[-1].end()
            bounded.append((text[a:b], a, b))
    return bounded


def split_long_paragraph(text, target_tokens, overlap_tokens, with_spans=False):
    pieces, current, count = [], [], 0

    def add_piece():
        piece = {"text": " ".join(s for s, _, _ in current)}
        if with_spans:
            piece["span"] = (current[0][1], current[-1][2])
        pieces.append(piece)

    for sentence in _sentences(text, target_tokens):
        n = estimate_tokens(sentence[0])
        if current and count + n > target_tokens:
            add_piece()
            last = current[-1]
            if estimate_tokens(last[0]) <= overlap_tokens:
                current, count = [last], estimate_tokens(last[0])
            else:
                current, count = [], 0
        current.append(sentence)
        count += n
    if current:
        add_piece()
    return pieces


def _enter_names(window, names, k):
    for name in names:
        window[name] = k
    for name in [n for n, i in window.items() if i < k - WINDOW_DEPTH]:
        del window[name]


def chunk_text(text, target_tokens=500, overlap_tokens=75, bounded=False):
    if not text.strip():
        return []
    line_starts = [0] + [i + 1 for i, c in enumerate(text) if c == "\n"]

    def line_at(offset):
        return max(1, bisect.bisect_right(line_starts, offset))

    def find(sub, start, end):
        hit = text.find(sub, start, end if bounded else len(text))
        return hit

    chunks, parts, tokens, chunk_start, char_pos, window = [], [], 0, 0, 0, {}

    def emit():
        body = "\n\n".join(parts)
        chunks.append({"text": body, "char_start": chunk_start, "line_start": line_at(chunk_start)})
        _enter_names(window, extract_entity_names(body), len(chunks) - 1)

    for piece in PARAGRAPH_RE.split(text):
        para = piece.strip()
        if not para:
            char_pos += 2
            continue
        para_tokens = estimate_tokens(para)
        if para_tokens > 2.0 * target_tokens and (not parts or para_tokens > HUGE_FACTOR * target_tokens):
            if parts:
                emit()
                parts, tokens = [], 0
            para_start = text.find(para, char_pos)
            for sp in split_long_paragraph(para, target_tokens, overlap_tokens, with_spans=True):
                if bounded:
                    hit = text.find(sp["text"], para_start + sp["span"][0], para_start + sp["span"][1])
                else:
                    hit = text.find(sp["text"], char_pos)
                start = hit if hit >= 0 else char_pos
                ctx = make_context_prefix(window)
                body = ctx + "\n" + sp["text"] if ctx else sp["text"]
                chunks.append({"text": body, "char_start": start, "line_start": line_at(start)})
                _enter_names(window, extract_entity_names(sp["text"]), len(chunks) - 1)
            hit = text.find(para, char_pos)
            if hit >= 0:
                char_pos = hit + len(para)
            continue
        if parts and tokens + para_tokens > target_tokens:
            emit()
            last = parts[-1]
            words = last.split()
            overlap = last if len(words) <= overlap_tokens else " ".join(words[-overlap_tokens:])
            ctx = make_context_prefix(window)
            parts = [ctx, overlap] if ctx else [overlap]
            tokens = (estimate_tokens(ctx) if ctx else 0) + estimate_tokens(overlap)
            hit = find(overlap, chunk_start, char_pos)
            chunk_start = hit if hit >= 0 else char_pos
        if not parts:
            hit = text.find(para, char_pos)
            if hit >= 0:
                chunk_start = hit
        parts.append(para)
        tokens += para_tokens
        hit = text.find(para, char_pos)
        if hit >= 0:
            char_pos = hit + len(para)
    if parts:
        emit()
    return chunks
