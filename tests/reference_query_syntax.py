"""The query syntax and negation rules written plainly with Python's re, for differential tests
of the compiled scanners on random queries."""

import re

_FIELD = re.compile(r'\b(title|source|tag|type)\s*:\s*("([^"]*)"|(\S+))')
_QUOTED = re.compile(r'"([^"]*)"')
_OR_GROUP = re.compile(r"\(([^)]+)\)")
_NEGATION = re.compile(r"(?:^|\s)(?:NOT\s+|-(?=\w))(\w+)")
_OR_SEP = re.compile(r"\s+OR\s+", re.IGNORECASE)


def parse_query(query):
    out = dict(terms=[], phrases=[], field_filters=[], or_groups=[], negated=[])
    remaining = query
    for m in _FIELD.finditer(query):
        value = m.group(3) or m.group(4) or ""
        if value:
            out["field_filters"].append((m.group(1).lower(), value.lower()))
    remaining = _FIELD.sub(" ", remaining)
    for m in _QUOTED.finditer(remaining):
        phrase = m.group(1).strip()
        if phrase:
            out["phrases"].append(phrase)
    remaining = _QUOTED.sub(" ", remaining)
    for m in _OR_GROUP.finditer(remaining):
        pieces = [p.strip().lower() for p in _OR_SEP.split(m.group(1)) if p.strip()]
        if len(pieces) >= 2:
            out["or_groups"].append(pieces)
        elif len(pieces) == 1:
            out["terms"].append(pieces[0])
    remaining = _OR_GROUP.sub(" ", remaining)
    for m in _NEGATION.finditer(remaining):
        out["negated"].append(m.group(1).lower())
    remaining = _NEGATION.sub(" ", remaining)
    out["terms"] += [w for w in remaining.lower().split() if w not in ("and", "or", "not")]
    parts = list(out["terms"])
    for phrase in out["phrases"]:
        parts += phrase.lower().split()
    for group in out["or_groups"]:
        parts += group
    out["clean_query"] = " ".join(parts)
    return out


_QUOTED_NEGATION = re.compile(r'(?:(?:^|(?<=\s))NOT\s+"([^"]+)")|(?:(?:^|(?<=\s))[-!]"([^"]+)")', re.IGNORECASE)


def _is_number(text):
    try:
        float(text)
        return True
    except ValueError:
        return False


def parse_negation(query):
    if not query or not query.strip():
        return query or "", []
    clean, negated = negation_passes(query)
    if not clean and negated:
        return query, []
    return clean, negated


def negation_passes(query):
    """The quoted pass, then the bare pass: (clean query, negated list), a query of negations
    alone included."""
    phrases = []
    for m in _QUOTED_NEGATION.finditer(query):
        phrase = m.group(1) if m.group(1) is not None else m.group(2)
        if phrase:
            phrases.append(phrase.lower().strip())
    text = _QUOTED_NEGATION.sub("", query)
    tokens, kept, terms, i = text.split(), [], [], 0
    while i < len(tokens):
        tok = tokens[i]
        if tok == "NOT" and i + 1 < len(tokens):
            nxt = tokens[i + 1]
            if nxt not in ("NOT", "-", "!") and not nxt.startswith('"'):
                terms.append(nxt.lower())
                i += 2
            else:
                i += 1
            continue
        if len(tok) >= 2 and tok[0] in "-!":
            rest = tok[1:]
            if rest.startswith('"'):
                pass
            elif _is_number(rest):
                kept.append(tok)
            else:
                terms.append(rest.lower())
            i += 1
            continue
        kept.append(tok)
        i += 1
    return " ".join(" ".join(kept).split()), phrases + terms


# ---- the search tools' reading ----------------------------------------------------------------

# An excluded phrase or group (closed, or running to the end of the query) or field filter: -, !
# and NOT before it; NOT in capitals with blanks before a filter, with or without before a group,
# in any letter case and with or without blanks before a quote.
_EXCLUDED_ELEMENT = re.compile(r'(?:^|(?<=\s))(?:'
                               r'(?:-|!|(?i:not)\s*)"([^"]*)(?:"|\Z)'
                               r'|(?:-|!|NOT\s+)(title|source|tag|type)\s*:\s*("([^"]*)"|(\S+))'
                               r'|(?:-|!|NOT\s*)\(([^)]+)(?:\)|\Z))')


def search_plan(query):
    """What the search tools make of a query: exclusions first, by one rule for -, ! and NOT
    (before a quoted phrase, a field filter, an OR group or a word), then parse_query on the rest.
    A minus before a number stays a word."""
    phrases, excluded_filters, alternatives = [], [], []
    for m in _EXCLUDED_ELEMENT.finditer(query):
        if m.group(1) is not None:
            if m.group(1).strip():
                phrases.append(m.group(1).lower().strip())
        elif m.group(6) is not None:
            alternatives += [p.strip().lower() for p in _OR_SEP.split(m.group(6)) if p.strip()]
        else:
            value = m.group(4) or m.group(5) or ""
            if value:
                excluded_filters.append((m.group(2), value.lower()))
    rest = _EXCLUDED_ELEMENT.sub(" ", query)
    clean, negated = negation_passes(rest)
    negated = phrases + negated + alternatives
    found = bool(negated) or rest != query
    parsed = parse_query(clean if found else query)
    words = [parsed["clean_query"]] if parsed["clean_query"] else []
    for word in parsed["negated"]:
        (words if _is_number(word) else negated).append(word)
    excludes = found or bool(negated)
    structured = excludes or bool(parsed["phrases"] or parsed["field_filters"] or parsed["or_groups"])
    retrieval = " ".join(words)
    if structured and not retrieval.strip():
        retrieval = " ".join(value for _, value in parsed["field_filters"])
    return dict(parsed, negated=negated, excluded_filters=excluded_filters, structured=structured,
                retrieval=retrieval, only_exclusions=excludes and not retrieval.strip())


# ---- what an excluded term finds: the words the search makes of a text --------------------------

def search_words(text, stop_words):
    """The search's words of a text: runs of letters and digits, lower-cased, one character and
    stop words dropped, Snowball English stems."""
    import snowballstemmer

    stem = snowballstemmer.stemmer("english").stemWord
    return [stem(w) for w in re.findall(r"[^\W_]+", text.lower()) if len(w) > 1 and w not in stop_words]


def holds_excluded(term, title, text, stop_words):
    """A term is found where its words stand one after another in the title or in the text; one
    that leaves no word is found nowhere."""
    wanted = search_words(term, stop_words)
    if not wanted:
        return False
    for words in (search_words(title, stop_words), search_words(text, stop_words)):
        if any(words[i:i + len(wanted)] == wanted for i in range(len(words) - len(wanted) + 1)):
            return True
    return False
