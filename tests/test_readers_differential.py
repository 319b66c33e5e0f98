"""Ordinary files of the shapes the readers were once found wrong on, generated at random and read
against the host's own modules: tables in every encoding (windows-1252, UTF-16 without a mark and
UTF-8 with a stray byte among them) and dialect against csv with the dialect its sniffer reports, pages with comments,
quoted attributes and custom elements, and pages that declare their charset, against codecs and
html.parser, and messages and mailboxes (HTML-only ones too) in known, unknown, ASCII and absent
charsets against email and mailbox."""

import base64
import codecs
import email
import email.policy
import json
import mailbox
import quopri
import random
import re

import office_reference as ref
from vexo_retrieval import readers

WORDS = ["ann", "bob", "Zürich", "Malmö", "café", "naïve", "Oslo", "42", "3.5", "New York", "Smith, John",
         'say "hi"', "O'Brien", "a;b", "x|y", "fête à la crème", "Ærø", "über", "1,000", "end.",
         "“quoted”", "€5", "œuvre", "Ÿ – š"]


def write(tmp_path, name, data):
    path = tmp_path / name
    path.write_bytes(data)
    return str(path)


# ---------------------------------------------------------------- tables

def table_text(rng):
    """A table as a spreadsheet or a hand writes one: a delimiter, a quote character, blanks after
    every delimiter or none, cells quoted where they must be and now and then where they need not."""
    delimiter = rng.choice([",", ";", "\t", "|"])
    quote = rng.choice(['"', "'"])
    blank = " " if rng.random() < 0.3 else ""
    columns = rng.randint(1, 5)
    rows = [[rng.choice(WORDS) for _ in range(columns)] for _ in range(rng.choice([rng.randint(1, 30), 230]))]

    def cell(value):
        if any(c in value for c in (delimiter, quote, "\n")) or rng.random() < 0.15:
            return quote + value.replace(quote, quote * 2) + quote
        return value

    return "".join((delimiter + blank).join(cell(v) for v in row) + "\n" for row in rows)


# The encodings tables are saved in: a byte-order mark of either kind and order, or none.
TABLE_ENCODINGS = {
    "utf-8": lambda t: t.encode(),
    "utf-8 with a mark": lambda t: t.encode("utf-8-sig"),
    "utf-16": lambda t: t.encode("utf-16"),
    "utf-16 big-endian with a mark": lambda t: b"\xfe\xff" + t.encode("utf-16-be"),
    "latin-1": lambda t: t.encode("latin-1", errors="replace"),
    "windows-1252": lambda t: t.encode("cp1252", errors="replace"),
    "utf-16 little-endian without a mark": lambda t: t.encode("utf-16-le"),
    "utf-16 big-endian without a mark": lambda t: t.encode("utf-16-be"),
    # mostly right: a stray windows-1252 quote in UTF-8, a box-drawing line in UTF-16
    "utf-8 with a stray byte": lambda t: with_stray_byte(t.encode()),
    "utf-8 with a mark and a stray byte": lambda t: with_stray_byte(t.encode("utf-8-sig")),
    "utf-16 little-endian without a mark, a U+2500 line": lambda t: ("──\n" + t).encode("utf-16-le"),
    "utf-16 big-endian without a mark, a U+4E00 cell": lambda t: t.replace("\n", " 一\n", 1).encode("utf-16-be"),
}


def with_stray_byte(data):
    """A windows-1252 quote pasted after the first line."""
    at = data.index(b"\n") + 1
    return data[:at] + b"\x93" + data[at:]


def test_tables_in_every_encoding_and_dialect_read_as_the_host_csv_module_reads_them(tmp_path):
    rng = random.Random(66)
    for i in range(300):
        text = table_text(rng)
        if rng.random() < 0.3:
            text = text.replace("\n", "\r\n")
        encoding = rng.choice(sorted(TABLE_ENCODINGS))
        path = write(tmp_path, f"t{i}." + rng.choice(["csv", "tsv"]), TABLE_ENCODINGS[encoding](text))
        assert readers.read_file(path) == ref.csv_file(path), (encoding, text)


# ---------------------------------------------------------------- pages

def words(rng, count=None):
    return " ".join(rng.choice(WORDS) for _ in range(count or rng.randint(1, 6)))


def page_fragment(rng):
    """One piece of an ordinary page."""
    w = words(rng)
    return rng.choice([
        f"<p>{w}</p>",
        f"<!-- <div>old price {rng.randint(1, 99)}</div> > hidden -->",
        f'<a href="/x?a=1&amp;b=2" title="x > y">{w}</a>',
        f"<p class='note' data-x=\"it's > that\">{w}</p>",
        f"<img alt='a > b' src=\"p.png\"/> {w}",
        f"<style-box>{w}</style-box>",
        f"<script-x>{w}</script-x>",
        f'<script>var s = "</div><p>" + x > 1;</script>',
        "<style>p > b { color: red }</style>",
        f"<ul><li>{w}</li><li>{words(rng)}</li></ul>",
        f"<table><tr><td>{w}</td><td>{words(rng)}</td></tr></table>",
        f"{w} &amp; &lt;tag&gt; &eacute; &#233; &#x2014; &nbsp;&copy {w}",
        f"<b>{w}</b><br/><hr>",
        f"if a < b and c <= d then {w}",
        f"<h2 id=s{rng.randint(1, 9)}>{w}</h2>",
    ])


def page(rng):
    body = "\n".join(page_fragment(rng) for _ in range(rng.randint(1, 12)))
    head = f"<head><title>{words(rng, 2)}</title><meta charset=\"utf-8\"></head>"
    return rng.choice(["<!DOCTYPE html>", "", "<?xml version=\"1.0\"?>"]) + f"<html>{head}<body>\n{body}\n</body></html>"


def test_pages_read_as_the_host_html_parser_reads_them(tmp_path):
    rng = random.Random(64)
    for i in range(300):
        markup = page(rng)
        data = ("\ufeff" if rng.random() < 0.2 else "") + markup
        path = write(tmp_path, f"p{i}.html", data.encode())
        assert readers.read_file(path) == (ref.strip_html(markup), "html"), markup


# Charsets a page declares, with words of their scripts.
DECLARED_CHARSETS = {
    "koi8-r": ["Привет", "мир", "Москва"],
    "shift_jis": ["日本語", "東京", "ありがとう"],
    "iso-8859-7": ["Καλημέρα", "κόσμε", "Αθήνα"],
    "windows-1252": ["“quoted”", "œuvre", "€5", "Ÿ"],
    "iso-8859-1": ["“quoted”", "crème", "€5"],  # read as windows-1252, as browsers read it
    "utf-8": ["naïve", "日本", "Привет"],
}


def declared_page(rng, charset):
    markup = page(rng).replace("<meta charset=\"utf-8\">", "")
    body = " ".join(rng.choice(DECLARED_CHARSETS[charset]) for _ in range(rng.randint(1, 8)))
    markup = markup.replace("<body>", f"<body><p>{body}</p>", 1)
    spelled = rng.choice([charset, charset.upper()])
    declaration = rng.choice([f'<meta charset="{spelled}">', f"<meta charset={spelled}>",
                              f'<meta http-equiv="Content-Type" content="text/html; charset={spelled}">', "xml"])
    if declaration == "xml":
        return f'<?xml version="1.0" encoding="{spelled}"?>' + markup
    return markup.replace("<head>", "<head>" + declaration, 1)


def host_declared_page(data, charset):
    """The page by the codec its declaration names (a Latin-1 name as windows-1252), then its words."""
    if codecs.lookup(charset).name in ("iso8859-1", "cp1252"):
        return ref.strip_html(ref.windows_1252(data))
    return ref.strip_html(data.decode(charset, errors="replace"))


def test_pages_that_declare_their_charset_read_as_the_host_codec_reads_them(tmp_path):
    rng = random.Random(71)
    for i in range(300):
        charset = rng.choice(sorted(DECLARED_CHARSETS))
        data = declared_page(rng, charset).encode(charset, errors="replace")
        path = write(tmp_path, f"d{i}." + rng.choice(["html", "htm", "HTML"]), data)
        assert readers.read_file(path) == (host_declared_page(data, charset), "html"), data


# ---------------------------------------------------------------- messages and mailboxes

KNOWN_CHARSETS = ["utf-8", "iso-8859-1", "windows-1252", "iso-8859-15", "koi8-r", None, "us-ascii"]
UNKNOWN_CHARSETS = ["x-unknown", "foo", "x-mac-unknown", "unknown-8bit"]


def transfer_encoded(payload, encoding):
    if encoding == "base64":
        return base64.encodebytes(payload)
    if encoding == "quoted-printable":
        return quopri.encodestring(payload)
    return payload + (b"" if payload.endswith(b"\n") else b"\n")


def text_part(rng, kind):
    """A text part's raw lines: its charset known, unknown or absent, its bytes in that charset (an
    unknown, absent or ASCII one's in windows-1252 or UTF-8), under any transfer encoding."""
    text = page(rng) if kind == "html" else "\n".join(words(rng) for _ in range(rng.randint(1, 4))) + "\n"
    charset = rng.choice(KNOWN_CHARSETS + UNKNOWN_CHARSETS)
    if charset in UNKNOWN_CHARSETS or charset in (None, "us-ascii"):
        payload = text.encode(rng.choice(["cp1252", "utf-8"]), errors="replace")
    else:
        payload = text.encode(charset or "utf-8", errors="replace")
    encoding = rng.choice(["8bit", "base64", "quoted-printable"])
    head = f"Content-Type: text/{kind}" + (f"; charset={charset}" if charset else "")
    return (head + f"\nContent-Transfer-Encoding: {encoding}\n\n").encode() + transfer_encoded(payload, encoding)


def body_part(rng, depth=0):
    choice = rng.random()
    if depth < 2 and choice < 0.3:
        boundary = f"b{depth}-{rng.randint(0, 10 ** 6)}"
        parts = [body_part(rng, depth + 1) for _ in range(rng.randint(1, 3))]
        subtype = rng.choice(["mixed", "alternative"])
        return (f'Content-Type: multipart/{subtype}; boundary="{boundary}"\n\n').encode() + b"".join(
            f"--{boundary}\n".encode() + part + b"\n" for part in parts) + f"--{boundary}--\n".encode()
    if choice < 0.4:
        return b"Content-Type: application/octet-stream\nContent-Transfer-Encoding: base64\n\n" + \
            base64.encodebytes(bytes(rng.randrange(256) for _ in range(40)))
    return text_part(rng, rng.choice(["plain", "plain", "html"]))


# The charsets mail programs write encoded words in; iso-8859-1 only for words Latin-1 holds
# (windows-1252's own characters in it are another story, told by the body's test).
WORD_CHARSETS = ["utf-8", "iso-8859-1", "windows-1252", "koi8-r"]


def encoded_word(rng, word):
    """The word as one RFC 2047 encoded word (B or Q, a charset that holds it), or as it stands
    when it is ASCII and the dice say so."""
    charsets = [c for c in WORD_CHARSETS if can_encode(word, c)]
    if word.isascii() and rng.random() < 0.4:
        return word
    charset = rng.choice(charsets)
    data = word.encode(charset)
    if rng.random() < 0.5:
        return f"=?{charset}?B?{base64.b64encode(data).decode()}?="
    q = "".join(chr(b) if chr(b).isalnum() and b < 128 else "_" if b == 32 else f"={b:02X}" for b in data)
    return f"=?{rng.choice([charset, charset.upper()])}?{rng.choice('qQ')}?{q}?="


def can_encode(word, charset):
    try:
        word.encode(charset)
        return True
    except UnicodeEncodeError:
        return False


def message(rng):
    plain = " ".join(rng.choice([w for w in WORDS if w.isascii()]) for _ in range(3))
    encoded = " ".join(encoded_word(rng, rng.choice(WORDS + ["Привет", "Москва"])) for _ in range(rng.randint(1, 4)))
    subject = rng.choice([plain, encoded, plain + " " + encoded])  # raw bytes in a header are another story
    sender = rng.choice(["ann@example.org", "bob@example.org", encoded_word(rng, rng.choice(["Jürgen", "Zoë", "Ann"]))
                         + " <j@example.org>"])
    headers = [f"From: {sender}", f"Subject: {subject}",
               "Date: Mon, 1 Jan 2024 10:00:00 +0000"]
    if rng.random() < 0.5:
        headers.insert(1, "To: team@example.org")
    rng.shuffle(headers)
    return ("\n".join(headers) + "\nMIME-Version: 1.0\n").encode() + body_part(rng)


class Fallbacks:
    """The host's codecs by the part's charset (a Latin-1 name as windows-1252), and the readers'
    fallback where the charset is absent, ASCII or unknown to them: UTF-8 when the bytes are mostly
    UTF-8, else windows-1252; a note naming at most three unknown charsets."""

    def __init__(self):
        self.names, self.more, self.read_as = [], 0, set()

    def decode(self, payload, charset):
        try:
            codec = codecs.lookup(charset).name if charset else "ascii"
        except LookupError:
            codec = None
        if codec in ("iso8859-1", "cp1252"):
            return ref.windows_1252(payload)
        if codec not in (None, "ascii"):
            return payload.decode(codec, errors="replace")
        text = ref.undeclared_text(payload)
        if codec is None:
            if charset not in self.names:
                if len(self.names) < 3:
                    self.names.append(charset)
                else:
                    self.more += 1
            self.read_as.add("UTF-8" if ref.mostly_utf8(payload) else "windows-1252")
        return text

    def note(self):
        if not self.names:
            return ""
        more = f" (and {self.more} more part{'s' if self.more > 1 else ''})" if self.more else ""
        return (f"; unknown charset{'s' if len(self.names) > 1 else ''} {', '.join(self.names)}{more} read as "
                + " and ".join(sorted(self.read_as, key=["UTF-8", "windows-1252"].index)))


def text_parts(parsed, kinds):
    """(content type, payload, charset) of the parts a reader takes, in walk order."""
    for part in parsed.walk() if parsed.is_multipart() else [parsed]:
        kind = part.get_content_type()
        payload = part.get_payload(decode=True)
        if (kind in kinds or not parsed.is_multipart()) and payload:
            yield kind, payload, part.get_content_charset()


def body_pieces(parsed, charsets):
    """A message's body as both mail readers take it: plain and HTML parts alike, HTML as words."""
    for kind, payload, charset in text_parts(parsed, ("text/plain", "text/html")):
        text = charsets.decode(payload, charset)
        yield ref.strip_html(text) if kind == "text/html" else text


def shown(parsed, name, default=""):
    """A header line's value: its encoded words decoded as the host's default policy decodes them,
    the date as it stands (that policy writes a date its own way)."""
    value = parsed.get(name)
    if value is None:
        return default
    return value if name == "Date" else str(email.policy.default.header_fetch_parse(name, value))


def host_eml(raw):
    parsed = email.message_from_bytes(raw)
    charsets = Fallbacks()
    pieces = [f"{name}: {shown(parsed, name)}" for name in ("From", "To", "Cc", "Subject", "Date") if shown(parsed, name)]
    pieces += body_pieces(parsed, charsets)
    return "\n\n".join(pieces), "eml" + charsets.note()


def host_mbox(path):
    charsets = Fallbacks()
    elements = []
    for parsed in mailbox.mbox(path):
        summary = (f"From: {shown(parsed, 'From')} | Subject: {shown(parsed, 'Subject', '(no subject)')} | "
                   f"Date: {shown(parsed, 'Date')}")
        elements.append("\n".join([summary, *body_pieces(parsed, charsets)]))
    return "\n\n---\n\n".join(elements), "mbox" + charsets.note()


def test_messages_read_as_the_host_email_package_reads_them(tmp_path):
    rng = random.Random(6)
    for i in range(300):
        raw = message(rng)
        assert readers.read_file(write(tmp_path, f"m{i}.eml", raw)) == host_eml(raw), raw


def test_mailboxes_read_as_the_host_mailbox_reader_reads_them(tmp_path):
    rng = random.Random(9)
    for i in range(60):
        raw = b"\n".join(b"From x@example.org Mon Jan  1 10:00:00 2024\n" + message(rng) for _ in range(rng.randint(1, 8)))
        path = write(tmp_path, f"b{i}.mbox", raw)
        assert readers.read_file(path) == host_mbox(path), raw


# ---------------------------------------------------------------- subtitles and JSON

# What tools save these files in: a mark of each kind, or windows-1252 without one.
SAVED_ENCODINGS = {
    "utf-8": lambda t: t.encode(),
    "utf-8 with a mark": lambda t: t.encode("utf-8-sig"),
    "utf-16 with a mark": lambda t: t.encode("utf-16"),
    "utf-16 big-endian with a mark": lambda t: b"\xfe\xff" + t.encode("utf-16-be"),
    "utf-32 with a mark": lambda t: t.encode("utf-32"),
    "windows-1252": lambda t: t.encode("cp1252", errors="replace"),
}


def host_decoded(data, encoding):
    return ref.windows_1252(data) if encoding == "windows-1252" else data.decode(
        {"utf-8": "utf-8", "utf-8 with a mark": "utf-8-sig"}.get(encoding, "utf-16" if "16" in encoding else "utf-32"))


def cue_text(rng, number):
    lines = [rng.choice(WORDS + ["<i>" + rng.choice(WORDS) + "</i>", "- " + words(rng)]) for _ in range(rng.randint(1, 3))]
    return f"{number}\n00:00:{number % 60:02d},000 --> 00:00:{number % 60:02d},900\n" + "\n".join(lines) + "\n\n"


def dialogue(text):
    """The subtitle reader's model: cue numbers, timings, the header and tags go."""
    kept = []
    for line in text.replace("\r\n", "\n").split("\n"):
        line = line.strip()
        if not line or line.isdigit() or re.match(r"\d{2}:\d{2}", line) or line.startswith("WEBVTT"):
            continue
        line = re.sub(r"<[^>]+>", "", line)
        if line:
            kept.append(line)
    return "\n".join(kept)


def test_subtitles_in_the_encodings_they_are_saved_in_read_as_codecs_reads_them(tmp_path):
    rng = random.Random(76)
    for i in range(200):
        text = rng.choice(["", "WEBVTT\n\n"]) + "".join(cue_text(rng, n) for n in range(1, rng.randint(2, 30)))
        if rng.random() < 0.3:
            text = text.replace("\n", "\r\n")
        encoding = rng.choice(sorted(SAVED_ENCODINGS))
        data = SAVED_ENCODINGS[encoding](text)
        path = write(tmp_path, f"s{i}." + rng.choice(["srt", "vtt"]), data)
        assert readers.read_file(path) == (dialogue(host_decoded(data, encoding)), path[-3:]), (encoding, text)


def json_value(rng, depth=0):
    if depth > 2 or rng.random() < 0.4:
        return rng.choice([rng.choice(WORDS), rng.randint(-5, 10 ** 6), 2.5, None, True])
    if rng.random() < 0.5:
        return [json_value(rng, depth + 1) for _ in range(rng.randint(0, 4))]
    return {rng.choice(WORDS): json_value(rng, depth + 1) for _ in range(rng.randint(0, 4))}


def test_json_in_the_encodings_tools_write_reads_as_the_host_loader_reads_it(tmp_path):
    rng = random.Random(77)
    for i in range(300):
        encoding = rng.choice(sorted(SAVED_ENCODINGS))
        data = SAVED_ENCODINGS[encoding](json.dumps(json_value(rng), ensure_ascii=False, indent=rng.choice([None, 2])))
        texts = []
        ref.flatten(json.loads(host_decoded(data, encoding)), texts)
        path = write(tmp_path, f"j{i}.json", data)
        assert readers.read_file(path) == ("\n".join(texts), "json"), (encoding, data)
