"""Ordinary files of the shapes the readers were once found wrong on, generated at random and read
against the host's own modules: tables in every encoding and dialect against csv with the dialect
its sniffer reports, pages with comments, quoted attributes and custom elements against
html.parser, and messages and mailboxes in known and unknown charsets against email and mailbox."""

import base64
import email
import mailbox
import quopri
import random

import office_reference as ref
from vexo_retrieval import readers

WORDS = ["ann", "bob", "Zürich", "Malmö", "café", "naïve", "Oslo", "42", "3.5", "New York", "Smith, John",
         'say "hi"', "O'Brien", "a;b", "x|y", "fête à la crème", "Ærø", "über", "1,000", "end."]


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
}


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


# ---------------------------------------------------------------- messages and mailboxes

KNOWN_CHARSETS = ["utf-8", "iso-8859-1", "windows-1252", "iso-8859-15", "koi8-r", None]
UNKNOWN_CHARSETS = ["x-unknown", "foo", "x-mac-roman", "unknown-8bit"]


def transfer_encoded(payload, encoding):
    if encoding == "base64":
        return base64.encodebytes(payload)
    if encoding == "quoted-printable":
        return quopri.encodestring(payload)
    return payload + (b"" if payload.endswith(b"\n") else b"\n")


def text_part(rng, kind):
    """A text part's raw lines: its charset known, unknown or absent, its bytes in that charset (an
    unknown one's in Latin-1 or UTF-8), under any transfer encoding."""
    text = page(rng) if kind == "html" else "\n".join(words(rng) for _ in range(rng.randint(1, 4))) + "\n"
    charset = rng.choice(KNOWN_CHARSETS + UNKNOWN_CHARSETS)
    if charset in UNKNOWN_CHARSETS:
        payload = text.encode(rng.choice(["latin-1", "utf-8"]), errors="replace")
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


def message(rng):
    subject = " ".join(rng.choice([w for w in WORDS if w.isascii()]) for _ in range(3))  # raw bytes in a header are another story
    headers = [f"From: {rng.choice(['ann', 'bob'])}@example.org", f"Subject: {subject}",
               "Date: Mon, 1 Jan 2024 10:00:00 +0000"]
    if rng.random() < 0.5:
        headers.insert(1, "To: team@example.org")
    rng.shuffle(headers)
    return ("\n".join(headers) + "\nMIME-Version: 1.0\n").encode() + body_part(rng)


class Fallbacks:
    """The host's codecs with the readers' fallback for a charset they do not know: UTF-8 when the
    bytes are UTF-8, else Latin-1, and a note naming at most three such charsets."""

    def __init__(self):
        self.names, self.more, self.read_as = [], 0, set()

    def decode(self, payload, charset):
        try:
            return payload.decode(charset or "utf-8", errors="replace")
        except LookupError:
            pass
        if charset not in self.names:
            if len(self.names) < 3:
                self.names.append(charset)
            else:
                self.more += 1
        try:
            text = payload.decode("utf-8")
            self.read_as.add("UTF-8")
        except UnicodeDecodeError:
            text = payload.decode("latin-1")
            self.read_as.add("Latin-1")
        return text

    def note(self):
        if not self.names:
            return ""
        more = f" (and {self.more} more part{'s' if self.more > 1 else ''})" if self.more else ""
        return (f"; unknown charset{'s' if len(self.names) > 1 else ''} {', '.join(self.names)}{more} read as "
                + " and ".join(sorted(self.read_as, key=["UTF-8", "Latin-1"].index)))


def text_parts(parsed, kinds):
    """(content type, payload, charset) of the parts a reader takes, in walk order."""
    for part in parsed.walk() if parsed.is_multipart() else [parsed]:
        kind = part.get_content_type()
        payload = part.get_payload(decode=True)
        if (kind in kinds or not parsed.is_multipart()) and payload:
            yield kind, payload, part.get_content_charset()


def host_eml(raw):
    parsed = email.message_from_bytes(raw)
    charsets = Fallbacks()
    pieces = [f"{name}: {parsed[name]}" for name in ("From", "To", "Cc", "Subject", "Date") if parsed.get(name, "")]
    for kind, payload, charset in text_parts(parsed, ("text/plain", "text/html")):
        text = charsets.decode(payload, charset)
        pieces.append(ref.strip_html(text) if kind == "text/html" else text)
    return "\n\n".join(pieces), "eml" + charsets.note()


def host_mbox(path):
    charsets = Fallbacks()
    elements = []
    for parsed in mailbox.mbox(path):
        summary = (f"From: {parsed.get('From', '')} | Subject: {parsed.get('Subject', '(no subject)')} | "
                   f"Date: {parsed.get('Date', '')}")
        pieces = [charsets.decode(payload, charset) for _, payload, charset in text_parts(parsed, ("text/plain",))]
        elements.append("\n".join([summary] + pieces))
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
