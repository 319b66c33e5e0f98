"""Bibliography helpers: BibTeX parsing, matching entries to ingested files, citation metadata
read from file names, and short author labels.

Metadata maps use the keys ``title``, ``author``, ``author_short``, ``year``, ``doi``,
``arxiv_id``, ``journal``, ``booktitle``, ``pages``, ``key`` and ``raw_bibtex``; a key is left
out when the source has no value for it.
"""

import os
import re

__all__ = ["parse_bibtex", "match_bib_to_files", "extract_from_filename", "author_short"]

_SKIPPED_BLOCKS = {"comment", "preamble"}
_ARXIV_ID_RE = re.compile(r"(?<![\d.])(\d{4}\.\d{4,5})(?:v\d+)?(?![\d])")
_ARXIV_OLD_ID_RE = re.compile(r"\b([a-z\-]+(?:\.[A-Z]{2})?/\d{7})(?:v\d+)?\b")
_DOI_RE = re.compile(r"\b(10\.\d{4,9}/\S+)")
_FILENAME_RE = re.compile(
    r"^(?P<author>[^\W\d_][\w'\-]*(?:(?:\s+|_)(?:et[\s_]+al\.?|and(?:\s+|_)[^\W\d_][\w'\-]*|&(?:\s+|_)?[^\W\d_][\w'\-]*))?)"
    r"[\s_\-,]+\(?(?P<year>(?:19|20)\d{2})[a-z]?\)?"
    r"(?:[\s_\-,.]+(?P<title>.*\w.*))?$"
)


# --- BibTeX -----------------------------------------------------------------------------------


class _Scanner:
    """Reads one BibTeX text; raises ValueError with a line number on malformed entries."""

    def __init__(self, text):
        self.text = text
        self.pos = 0
        self.macros = {}

    def error(self, message):
        line = self.text.count("\n", 0, self.pos) + 1
        raise ValueError(f"BibTeX: {message} (line {line})")

    def skip_space(self):
        while self.pos < len(self.text) and self.text[self.pos].isspace():
            self.pos += 1

    def peek(self):
        return self.text[self.pos] if self.pos < len(self.text) else ""

    def expect(self, chars):
        self.skip_space()
        if self.peek() not in chars or not self.peek():
            self.error(f"expected one of {chars!r}")
        self.pos += 1
        return self.text[self.pos - 1]

    def identifier(self):
        self.skip_space()
        start = self.pos
        while self.pos < len(self.text) and not self.text[self.pos].isspace() and self.text[self.pos] not in '{}(),="#@':
            self.pos += 1
        return self.text[start:self.pos]

    def braced(self):
        """Text inside a {...} group (outer braces dropped, inner ones kept)."""
        depth, start = 0, self.pos
        while self.pos < len(self.text):
            c = self.text[self.pos]
            self.pos += 1
            if c == "{":
                depth += 1
            elif c == "}":
                depth -= 1
                if depth == 0:
                    return self.text[start + 1:self.pos - 1]
        self.pos = start
        self.error("unbalanced braces")

    def quoted(self):
        self.pos += 1
        start, depth = self.pos, 0
        while self.pos < len(self.text):
            c = self.text[self.pos]
            if c == "{":
                depth += 1
            elif c == "}":
                depth -= 1
            elif c == '"' and depth == 0:
                self.pos += 1
                return self.text[start:self.pos - 1]
            self.pos += 1
        self.error("unterminated quoted value")

    def value(self):
        pieces = []
        while True:
            self.skip_space()
            c = self.peek()
            if c == "{":
                pieces.append(self.braced())
            elif c == '"':
                pieces.append(self.quoted())
            else:
                word = self.identifier()
                if not word:
                    self.error("missing field value")
                pieces.append(word if word.isdigit() else self.macros.get(word.lower(), word))
            self.skip_space()
            if self.peek() != "#":
                return "".join(pieces)
            self.pos += 1

    def fields(self, closer):
        fields = {}
        while True:
            self.skip_space()
            if self.peek() == closer:
                self.pos += 1
                return fields
            name = self.identifier().lower()
            if not name:
                self.error("missing field name")
            self.expect("=")
            fields[name] = self.value()
            self.skip_space()
            if self.peek() == ",":
                self.pos += 1
            elif self.peek() != closer:
                self.error("expected ',' or the end of the entry")

    def entry(self):
        """One @type{...} block at self.pos; returns a dict or None for non-entries. An "@" that
        opens no block (text between entries is a comment) is passed over."""
        start = self.pos
        self.pos += 1
        kind = self.identifier().lower()
        self.skip_space()
        if not kind or self.peek() not in ("{", "("):
            self.pos = start + 1
            return None
        opener = self.expect("{(")
        closer = "}" if opener == "{" else ")"
        if kind in _SKIPPED_BLOCKS:
            self.pos = start + 1
            self.skip_block(opener)
            return None
        if kind == "string":
            self.macros.update((k, v) for k, v in self.fields(closer).items())
            return None
        key = self.identifier()
        self.skip_space()
        if self.peek() == ",":
            self.pos += 1
        elif self.peek() != closer:
            self.error("expected ',' after the citation key")
        fields = self.fields(closer)
        return _entry_record(kind, key, fields, self.text[start:self.pos])

    def skip_block(self, opener):
        self.pos = self.text.index(opener, self.pos)
        if opener == "{":
            self.braced()
        else:
            end = self.text.find(")", self.pos)
            if end < 0:
                self.error("unterminated block")
            self.pos = end + 1


def _clean(value):
    """Field text with case-protecting braces removed and whitespace collapsed."""
    return " ".join(value.replace("{", "").replace("}", "").split())


def _arxiv_id(fields):
    eprint = fields.get("eprint", "")
    if eprint and (fields.get("archiveprefix", "").lower() == "arxiv" or _ARXIV_ID_RE.fullmatch(eprint)):
        return eprint
    for name in ("journal", "url", "note"):
        text = fields.get(name, "")
        if "arxiv" in text.lower():
            found = _ARXIV_ID_RE.search(text) or _ARXIV_OLD_ID_RE.search(text)
            if found:
                return found.group(1)
    return ""


def _entry_record(kind, key, fields, raw):
    fields = {name: _clean(value) for name, value in fields.items()}
    record = dict(fields)
    record.update(key=key, entry_type=kind)
    arxiv = _arxiv_id(fields)
    if arxiv:
        record["arxiv_id"] = arxiv
    if fields.get("author"):
        record["author_short"] = author_short(fields["author"])
    record["raw_bibtex"] = raw
    return record


def parse_bibtex(text):
    """The entries of a BibTeX text, in order, as dicts of lower-cased field names plus ``key``,
    ``entry_type``, ``raw_bibtex`` and, where known, ``arxiv_id`` and ``author_short``.
    @comment and @preamble blocks are skipped and @string macros are expanded. Raises
    ValueError on a malformed entry."""
    scanner = _Scanner(text)
    entries = []
    while True:
        at = text.find("@", scanner.pos)
        if at < 0:
            return entries
        scanner.pos = at
        record = scanner.entry()
        if record is not None:
            entries.append(record)


# --- Matching entries to files ---------------------------------------------------------------


def _normalise(text):
    return re.sub(r"[\W_]+", "", text.lower())


def _stem(path):
    name = os.path.basename(path)
    dot = name.rfind(".")
    return name[:dot] if dot > 0 else name


def _metadata(entry):
    keys = ("title", "author", "author_short", "year", "doi", "arxiv_id", "journal", "booktitle", "pages", "key",
            "raw_bibtex")
    return {k: entry[k] for k in keys if entry.get(k)}


def _linked_file_names(entry):
    """Base names of the files an entry links in its ``file`` field (JabRef, Zotero, BibDesk)."""
    names = set()
    for part in re.split(r"[;]", entry.get("file", "")):
        for piece in part.split(":"):
            piece = piece.strip()
            if "." in piece:
                names.add(os.path.basename(piece.replace("\\", "/")).lower())
    return names


def _entry_matches(entry, path):
    name = os.path.basename(path).lower()
    stem = _normalise(_stem(path))
    if not stem:
        return False
    if name in _linked_file_names(entry):
        return True
    key = _normalise(entry.get("key", ""))
    if key and stem == key:
        return True
    doi = _normalise(entry.get("doi", ""))
    if doi and doi in stem:
        return True
    arxiv = _normalise(entry.get("arxiv_id", ""))
    if arxiv and arxiv in stem:
        return True
    title = _normalise(entry.get("title", ""))
    return bool(title) and (stem == title or (len(title) >= 20 and title in stem))


def match_bib_to_files(entries, files):
    """Map each file that one of the entries describes to that entry's metadata. A file is
    matched by the entry's linked ``file`` field, its citation key as the file name, its DOI or
    arXiv id inside the file name, or its title as the file name; the first entry that matches
    a file wins."""
    matched = {}
    for path in files:
        for entry in entries:
            if _entry_matches(entry, path):
                matched[path] = _metadata(entry)
                break
    return matched


# --- File names and author labels -------------------------------------------------------------


def extract_from_filename(filename):
    """Citation metadata that a file name carries: an arXiv id (``2101.00001v2.pdf``), a DOI
    written with "_" for "/", or the pattern author, year, title (``Smith_2020_Deep_Nets.pdf``,
    ``Smith et al. (2019) - Title.pdf``). An empty dict when the name carries none."""
    stem = _stem(filename)
    arxiv = _ARXIV_ID_RE.search(stem)
    if arxiv:
        return {"arxiv_id": arxiv.group(1)}
    doi = re.match(r"^(10\.\d{4,9})[_](.+)$", stem)
    if doi:
        return {"doi": f"{doi.group(1)}/{doi.group(2)}"}
    found = _FILENAME_RE.match(stem.strip())
    if not found or not found.group("author")[0].isupper():
        return {}
    author = " ".join(found.group("author").replace("_", " ").split())
    meta = {"author": author, "author_short": author_short(author), "year": found.group("year")}
    title = found.group("title")
    if title:
        meta["title"] = " ".join(title.replace("_", " ").split()).strip(" -")
    return meta


def _surname(name):
    name = name.strip()
    if name.startswith("{") and name.endswith("}"):
        return " ".join(name[1:-1].split())  # a braced name is one corporate author
    name = " ".join(name.replace("{", "").replace("}", "").split())
    if "," in name:
        return name.split(",", 1)[0].strip()
    words = name.split()
    if not words:
        return ""
    # "van der Berg": lower-case particles belong to the surname.
    i = len(words) - 1
    while i > 0 and words[i - 1][:1].islower():
        i -= 1
    return " ".join(words[i:])


def author_short(author):
    """Short label of an author list: "Smith", "Smith & Jones" or "Smith et al.". Accepts
    BibTeX lists ("Smith, John and Jones, Mary"), ";"-separated lists and single names."""
    if not author or not author.strip():
        return ""
    text = author.strip()
    if re.search(r"\bet\s+al\b", text):
        first = re.split(r"\bet\s+al\b", text)[0]
        return f"{_surname(first.strip(' ,'))} et al."
    names = [n for n in re.split(r"\s+and\s+|;", text) if n.strip()]
    others = any(n.strip().lower() == "others" for n in names)
    names = [n for n in names if n.strip().lower() != "others"]
    surnames = [_surname(n) for n in names]
    if not surnames:
        return ""
    if len(surnames) >= 3 or others:
        return f"{surnames[0]} et al."
    return " & ".join(surnames)
