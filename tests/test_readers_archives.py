"""E-books (.epub) and zip archives (.zip), written member by member with zipfile: reading order,
fallbacks, and hostile archives (bombs, lying sizes, encrypted members, climbing names)."""

import io
import os
import struct
import time
import zipfile

import pytest

import office_reference as ref

from vexo_retrieval import readers

CONTAINER = ('<?xml version="1.0"?><container xmlns="urn:oasis:names:tc:opendocument:xmlns:container">'
             '<rootfiles><rootfile full-path="{opf}" media-type="application/oebps-package+xml"/></rootfiles>'
             "</container>")


def xhtml(body):
    return f'<html xmlns="http://www.w3.org/1999/xhtml"><head></head><body>{body}</body></html>'


def opf(items, spine):
    manifest = "".join(f'<item id="{i}" href="{h}" media-type="{m}"/>' for i, h, m in items)
    refs = "".join(f'<itemref idref="{i}"/>' for i in spine)
    return (f'<?xml version="1.0" encoding="utf-8"?><package xmlns="http://www.idpf.org/2007/opf" version="3.0">'
            f"<manifest>{manifest}</manifest><spine>{refs}</spine></package>")


def make_zip(path, members, compression=zipfile.ZIP_DEFLATED):
    with zipfile.ZipFile(path, "w", compression) as archive:
        for name, data in members:
            archive.writestr(name, data)
    return str(path)


XHTML = "application/xhtml+xml"


# ---------------------------------------------------------------- .epub

def test_epub_reads_the_spine_in_order_repeats_included(tmp_path):
    """A document listed again, by its own id or by another item naming it, gives its text again,
    where the spine lists it."""
    items = [("a", "Text/a.xhtml", XHTML), ("b", "Text/b.xhtml", XHTML), ("c", "Text/c.xhtml", XHTML),
             ("a-again", "Text/a.xhtml", XHTML)]
    path = make_zip(tmp_path / "book.epub", [
        ("mimetype", "application/epub+zip"),
        ("META-INF/container.xml", CONTAINER.format(opf="OEBPS/content.opf")),
        ("OEBPS/content.opf", opf(items, ["c", "a", "b", "a", "a-again", "c"])),
        ("OEBPS/Text/a.xhtml", xhtml("<p>Alpha &amp; one</p>")),
        ("OEBPS/Text/b.xhtml", xhtml("<p>Beta</p>")),
        ("OEBPS/Text/c.xhtml", xhtml("<h1>Gamma</h1>")),
    ])
    assert readers.read_file(path) == ("Gamma\n\nAlpha & one\n\nBeta\n\nAlpha & one\n\nAlpha & one\n\nGamma", "epub")


def test_epub_documents_read_their_markup_as_pages_do(tmp_path):
    body = '<!-- <p>draft > old</p> --><p title="a > b">kept</p><style-box>boxed</style-box><style>p {}</style>'
    assert readers.read_epub(make_zip(tmp_path / "m.epub", [("a.xhtml", xhtml(body))])) == ("kept boxed", "epub")


def book_at_its_budget(path, past):
    """An e-book whose text is exactly what a file of its size may give, 64 times the file plus
    16 MB (or one byte more): a chapter of 4,000 characters listed 4,200 times and a closing one of
    "x" (under 1 MB, which the ratio cap leaves alone) whose length sets the total; a stored member
    that no spine lists sets the file's size.
    Returns the text and the budget."""
    import random

    chapter = "w " + "".join(random.Random(7).choices("abcdefgh", k=3998))
    items = [("c", "c.xhtml", XHTML), ("end", "end.xhtml", XHTML)]
    spine = opf(items, ["c"] * 4200 + ["end"])

    def write(tail, pad):
        with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as archive:
            archive.writestr("content.opf", spine)
            archive.writestr("c.xhtml", xhtml(f"<p>{chapter}</p>"))
            archive.writestr("end.xhtml", xhtml("<p>" + "x" * tail + "</p>"))
            archive.writestr(zipfile.ZipInfo("pad.bin"), b"\0" * pad, compress_type=zipfile.ZIP_STORED)
        return os.path.getsize(path)

    tail = 400_000
    for _ in range(10):
        length = 4200 * (len(chapter) + 2) + tail
        tail += -(length - (16 << 20) - past) % 64  # a length the budget can meet
        length = 4200 * (len(chapter) + 2) + tail
        pad = (length - (16 << 20) - past) // 64 - write(tail, 0)
        budget = 64 * write(tail, pad) + (16 << 20)
        if length == budget + past:
            return "\n\n".join([chapter] * 4200 + ["x" * tail]), budget
    pytest.fail("no book found at the budget's edge")


@pytest.mark.parametrize("past", [0, 1])
def test_epub_repeats_give_at_most_64_times_the_file_plus_16_mb(tmp_path, past):
    """A document listed thousands of times is charged each time: a book whose text comes to its
    budget is read whole, one byte more and it is refused, as presentations are."""
    path = tmp_path / "repeats.epub"
    text, budget = book_at_its_budget(path, past)
    expected = ("", f"epub_error: book text larger than {budget} bytes") if past else (text, "epub")
    assert readers.read_file(str(path)) == expected


@pytest.mark.parametrize("megabytes, kept", [(30, False), (12, True)])
def test_epub_document_inflating_far_past_its_file_is_skipped(tmp_path, megabytes, kept):
    """A chapter of 30 MB of markup in a file of some 330 KB (under the ratio cap) is past what a
    book may inflate, 32 times its size plus 16 MB: it is left out, the label says which and why,
    and the other chapter is read. One of 12 MB is read."""
    import random

    rng = random.Random(3)
    count = (megabytes << 20) // len("<p>x</p>")
    noise = "".join(rng.choices("abcdefghijklmnopqrstuvwxyz0123456789", k=(megabytes << 20) // 60))
    items = [("a", "a.xhtml", XHTML), ("big", "big.xhtml", XHTML)]
    path = make_zip(tmp_path / "big.epub", [
        ("content.opf", opf(items, ["a", "big"])),
        ("a.xhtml", xhtml("<p>Alpha</p>")),
        ("big.xhtml", xhtml(f"<!--{noise}-->" + "<p>x</p>" * count)),
    ])
    budget = 32 * os.path.getsize(path) + (16 << 20)
    assert (budget < megabytes << 20) is not kept
    text, label = readers.read_file(path)
    assert text.startswith("Alpha") and text.count("x") == (count if kept else 0)
    assert label == "epub" if kept else label == (
        f"epub; left out: big.xhtml (zip contents too large for a file of {os.path.getsize(path)} bytes "
        f"(over {budget} bytes inflated))")


def test_epub_manifest_rules(tmp_path):
    items = [("p", "pic.jpg", "image/jpeg"), ("svg", "s.svg", "image/svg+xml"), ("up", "u.xhtml", "APPLICATION/XHTML+XML"),
             ("esc", "chapter%201.xhtml", XHTML), ("dup", "first.xhtml", XHTML), ("dup", "second.xhtml", XHTML)]
    path = make_zip(tmp_path / "rules.epub", [
        ("content.opf", opf(items, ["p", "svg", "up", "esc", "dup", "missing"])),
        ("pic.jpg", b"\xff\xd8"), ("s.svg", '<svg xmlns="http://www.w3.org/2000/svg"><text>drawn</text></svg>'),
        ("u.xhtml", xhtml("upper")), ("chapter 1.xhtml", xhtml("escaped")),
        ("first.xhtml", xhtml("first")), ("second.xhtml", xhtml("second")),
    ])
    # no container: the first .opf member; hrefs used as written (so the escaped one is not found,
    # and said); the later duplicate id wins
    assert readers.read_epub(path) == ("drawn\n\nsecond", "epub; left out: chapter%201.xhtml (There is no item named "
                                                          "'chapter%201.xhtml' in the archive)")


def test_epub_fallback_to_html_members_in_name_order(tmp_path):
    path = make_zip(tmp_path / "loose.epub", [
        ("ch2.html", "<p>two</p>"), ("ch10.html", "<p>ten</p>"), ("META-INF/x.html", "<p>meta</p>"),
        ("index.HTML", "<p>upper</p>"), ("blank.htm", "<p> </p>"),
    ])
    assert readers.read_epub(path) == ("ten\n\ntwo", "epub")


@pytest.mark.parametrize("members, expected", [
    ([("META-INF/container.xml", CONTAINER.format(opf="gone.opf")), ("a.xhtml", xhtml("kept"))], ("kept", "epub")),
    ([("content.opf", opf([("a", "a.xhtml", XHTML)], ["a"]))],
     ("", "epub_empty; left out: a.xhtml (There is no item named 'a.xhtml' in the archive)")),
    ([("content.opf", "<package><broken")], ("", "epub_empty")),
    ([("only.css", "p {}")], ("", "epub_empty")),
])
def test_epub_missing_parts(tmp_path, members, expected):
    assert readers.read_epub(make_zip(tmp_path / "m.epub", members)) == expected


LONG_NAME = "n" * 150 + ".xhtml"


@pytest.mark.parametrize("listed, note", [
    (["a.xhtml", "gone1.xhtml", "a.xhtml", "gone1.xhtml"],
     "; left out: gone1.xhtml (There is no item named 'gone1.xhtml' in the archive)"),
    ([f"gone{k}.xhtml" for k in range(1, 6)] + ["a.xhtml"],
     "; left out: " + "; ".join(f"gone{k}.xhtml (There is no item named 'gone{k}.xhtml' in the archive)"
                                for k in (1, 2, 3)) + "; and 2 more documents"),
    ([f"gone{k}.xhtml" for k in range(1, 5)] + ["a.xhtml"], "; and 1 more document"),
    ([LONG_NAME, "a.xhtml"], f"; left out: {LONG_NAME[:40]}... (There is no item named '{'n' * 76}...)"),
    ([f"{k}{LONG_NAME}" for k in range(5)] + ["a.xhtml"], "; and 2 more documents"),
], ids=["named-once", "first-three-named", "one-more", "long-name-cut", "long-names-under-500"])
def test_epub_names_the_documents_it_left_out(tmp_path, listed, note):
    items = [(f"i{k}", name, XHTML) for k, name in enumerate(dict.fromkeys(listed))]
    ids = {name: f"i{k}" for k, name in enumerate(dict.fromkeys(listed))}
    path = make_zip(tmp_path / "gaps.epub", [("content.opf", opf(items, [ids[name] for name in listed])),
                                             ("a.xhtml", xhtml("kept"))])
    text, label = readers.read_epub(path)
    assert text == "\n\n".join(["kept"] * listed.count("a.xhtml"))
    assert label.startswith("epub; left out: ") and label.endswith(note) and len(label) < 500


def declared(encoding, body, meta=""):
    return (f'<?xml version="1.0" encoding="{encoding}"?>' if encoding else "") + xhtml(body).replace("<head>", "<head>" + meta)


# A chapter is decoded as a page is: its mark, then its XML declaration or meta, then its bytes.
@pytest.mark.parametrize("chapter, expected", [
    (declared("iso-8859-1", "café “q”").encode("cp1252"), "café “q”"),
    (declared("", "œuvre €5", '<meta http-equiv="Content-Type" content="text/html; charset=windows-1252"/>').encode("cp1252"),
     "œuvre €5"),
    (declared("koi8-r", "Привет мир").encode("koi8-r"), "Привет мир"),
    (declared("utf-16", "Zürich 東京").encode("utf-16"), "Zürich 東京"),
    (declared("utf-8", "naïve").encode("utf-8-sig"), "naïve"),
    (declared("", "Malmö").encode(), "Malmö"),
    (declared("", "caf").encode().replace(b"caf", b"caf\xe9 x"), "café x"),
])
def test_epub_chapters_in_their_declared_encodings(tmp_path, chapter, expected):
    path = make_zip(tmp_path / "enc.epub", [
        ("content.opf", opf([("a", "a.xhtml", XHTML)], ["a"])),
        ("a.xhtml", chapter),
    ])
    assert readers.read_epub(path) == (expected, "epub")


def test_epub_package_document_in_utf_16_is_followed(tmp_path):
    path = make_zip(tmp_path / "wide.epub", [
        ("META-INF/container.xml", CONTAINER.format(opf="OPS/book.opf")),
        ("OPS/book.opf", opf([("b", "b.xhtml", XHTML), ("a", "a.xhtml", XHTML)], ["b", "a"]).replace(
            'encoding="utf-8"', 'encoding="utf-16"').encode("utf-16")),
        ("OPS/a.xhtml", xhtml("<p>first by name</p>")),
        ("OPS/b.xhtml", xhtml("<p>first in the spine</p>")),
    ])
    assert readers.read_epub(path) == ("first in the spine\n\nfirst by name", "epub")


def test_epub_not_a_zip_and_missing(tmp_path):
    bogus = tmp_path / "x.epub"
    bogus.write_bytes(b"not a zip")
    assert readers.read_epub(str(bogus))[1].startswith("epub_error: ")
    assert readers.read_epub(str(tmp_path / "none.epub"))[1].startswith("epub_error: [Errno 2]")


# ---------------------------------------------------------------- .zip

def test_zip_text_members_under_their_names(tmp_path):
    path = make_zip(tmp_path / "a.zip", [("a.txt", "hi\n"), ("b.md", "yo")])
    assert readers.read_file(path) == ("[a.txt]\nhi\n\n\n[b.md]\nyo", "zip")


def test_zip_member_selection_and_decoding(tmp_path):
    path = make_zip(tmp_path / "sel.zip", [
        ("docs/guide/intro.md", "intro"), ("NOTES.TXT", "upper"), ("Dockerfile", "FROM x"), (".env", "A=1"),
        ("prod.env", "B=2"), ("report.pdf", "%PDF"), ("inner.zip", "PK"), ("notes.txt/", ""),
        ("blank.txt", " \n\t"), ("page.html", "<b>kept &amp; raw</b>"), ("latin.txt", "caf\xe9".encode("latin-1")),
        ("crlf.txt", b"one\r\ntwo"), ("bom.txt", "\ufeffmarked".encode("utf-8")),
    ])
    text, label = readers.read_zip(path)
    assert label == "zip"
    assert text.split("\n\n") == [
        "[docs/guide/intro.md]\nintro", "[NOTES.TXT]\nupper", "[prod.env]\nB=2", "[page.html]\n<b>kept &amp; raw</b>",
        "[latin.txt]\ncafé", "[crlf.txt]\none\r\ntwo", "[bom.txt]\nmarked"]


# A member is decoded as a file of its name is: the one decision, an HTML member by its meta;
# its line ends stay as stored.
@pytest.mark.parametrize("name, data, text", [
    ("win.txt", "“Café” crème\r\n".encode("cp1252"), "“Café” crème\r\n"),
    ("wide.csv", "name,city\r\nann,Zürich\r\n".encode("utf-16"), "name,city\r\nann,Zürich\r\n"),
    ("wide-be.md", b"\xfe\xff" + "# Köln".encode("utf-16-be"), "# Köln"),
    ("nomark.txt", "Malmö and more".encode("utf-16-le"), "Malmö and more"),
    ("marked.json", '{"a": "naïve"}'.encode("utf-8-sig"), '{"a": "naïve"}'),
    ("page.html", '<meta charset="koi8-r"><p>Привет</p>'.encode("koi8-r"), '<meta charset="koi8-r"><p>Привет</p>'),
    ("plain.txt", "Zürich 東京".encode(), "Zürich 東京"),
])
def test_zip_members_in_the_encodings_files_are_saved_in(tmp_path, name, data, text):
    path = make_zip(tmp_path / "enc.zip", [(name, data)])
    assert readers.read_zip(path) == (f"[{name}]\n{text}", "zip")


def test_zip_without_text_members_and_not_a_zip(tmp_path):
    assert readers.read_zip(make_zip(tmp_path / "p.zip", [("photo.jpg", b"\xff\xd8")])) == ("", "zip")
    bogus = tmp_path / "x.zip"
    bogus.write_bytes(b"garbage")
    text, label = readers.read_zip(str(bogus))
    assert text == "" and label.startswith("zip_error: ")


def test_zip_names_that_climb_are_only_text(tmp_path):
    work = tmp_path / "deep" / "inside"
    work.mkdir(parents=True)
    path = make_zip(work / "climb.zip", [("../../escape.txt", "outside?"), ("/abs/root.txt", "rooted")])
    before = sorted(os.listdir(tmp_path))
    assert readers.read_zip(path) == ("[../../escape.txt]\noutside?\n\n[/abs/root.txt]\nrooted", "zip")
    assert sorted(os.listdir(tmp_path)) == before and not (tmp_path / "escape.txt").exists()
    assert sorted(os.listdir(work)) == ["climb.zip"]


def zip_at_its_budget(path, past):
    """A zip whose one text member inflates to exactly what a file of its size may, 32 times the
    file plus 16 MB (or one byte more): random words keep it under the ratio cap, a run of "x"
    sets its length. Returns the member's text and the budget."""
    import random

    noise = "".join(random.Random(5).choices("abcdefghijklmnopqrstuvwxyz0123456789 ", k=400_000))
    size = 20 << 20
    for _ in range(40):
        text = noise + "x" * (size - len(noise))
        make_zip(path, [("big.txt", text)])
        budget = 32 * os.path.getsize(path) + (16 << 20)
        if size == budget + past:
            return text, budget
        size = budget + past
    pytest.fail("no archive found at the budget's edge")


@pytest.mark.parametrize("past", [0, 1])
def test_zip_members_inflate_at_most_32_times_the_file_plus_16_mb(tmp_path, past):
    """A member that inflates to the budget is read whole; one byte more and the archive is
    refused with the package readers' label, in place of some 190 MB of text from 1 MB."""
    path = tmp_path / "edge.zip"
    text, budget = zip_at_its_budget(path, past)
    size = os.path.getsize(path)
    expected = (("", f"zip_error: zip contents too large for a file of {size} bytes (over {budget} bytes inflated)")
                if past else ("[big.txt]\n" + text, "zip"))
    assert readers.read_file(str(path)) == expected
    if past:
        assert readers.read_zip(str(path)) == expected


def test_zip_budget_counts_every_member_together(tmp_path):
    """Members each well inside the budget, which together pass it: the archive is refused."""
    import random

    rng = random.Random(9)
    members = [(f"part{k}.txt", "".join(rng.choices("abcdef ", k=200_000)) + "y" * (6 << 20)) for k in range(6)]
    path = make_zip(tmp_path / "parts.zip", members)
    assert 32 * os.path.getsize(path) + (16 << 20) < sum(len(d) for _, d in members)
    assert readers.read_file(path)[1].startswith("zip_error: zip contents too large for a file of ")


def test_zip_member_decoded_whole_across_the_pieces_it_is_inflated_in(tmp_path):
    """A member inflated in pieces of 256 KB, with a character or a broken sequence across every
    piece edge, cut after each of its bytes: its text is what the decision makes of it whole."""
    import random

    sequences = [b"\xc3\xa9", b"\xe2\x82\xac", b"\xf0\x9f\x98\x80", b"\xe2\x82", b"\xf0\x9f\x98", b"\xed\xa0\x80",
                 b"\xf4\x90\x80\x80", b"\xc3\xff", b"\xe2\x28\xa1"]
    cuts = [(seq, j) for seq in sequences for j in range(1, len(seq))]
    rng = random.Random(11)  # text that compresses like text, under the ratio cap
    data = bytearray(rng.choices(b"abcdefgh \n", k=(len(cuts) + 2) * (256 << 10)))
    for k, (seq, j) in enumerate(cuts, start=1):
        at = k * (256 << 10) - j
        data[at:at + len(seq)] = seq
    data = bytes(data)
    path = make_zip(tmp_path / "mixed.zip", [("mixed.txt", data)])
    assert readers.read_zip(path) == ("[mixed.txt]\n" + ref.undeclared_text(data), "zip")


def set_flag_bits(data, name, bits):
    """Sets general-purpose flag bits of one member in its local and central headers."""
    raw = bytearray(data)
    encoded = name.encode()
    for signature, flag_at, name_at in ((b"PK\x03\x04", 6, 30), (b"PK\x01\x02", 8, 46)):
        at = raw.find(signature)
        while at >= 0:
            if raw[at + name_at:at + name_at + len(encoded)] == encoded:
                flags = struct.unpack_from("<H", raw, at + flag_at)[0]
                struct.pack_into("<H", raw, at + flag_at, flags | bits)
            at = raw.find(signature, at + 4)
    return bytes(raw)


def set_declared_size(data, name, size):
    """Makes the central directory understate one member's uncompressed size."""
    raw = bytearray(data)
    at = raw.find(b"PK\x01\x02")
    while at >= 0:
        name_length = struct.unpack_from("<H", raw, at + 28)[0]
        if bytes(raw[at + 46:at + 46 + name_length]) == name.encode():
            struct.pack_into("<I", raw, at + 24, size)
        at = raw.find(b"PK\x01\x02", at + 4)
    return bytes(raw)


def bomb_members(zeros):
    return [("before.txt", "first"), ("bomb.txt", b"\0" * zeros), ("after.txt", "last")]


@pytest.mark.parametrize("reader, suffix, wrap", [
    (readers.read_zip, ".zip", lambda members: members),
    (readers.read_epub, ".epub", lambda members: [(n.replace(".txt", ".xhtml"), d) for n, d in members]),
])
def test_bombs_are_skipped_and_the_other_members_read(tmp_path, reader, suffix, wrap):
    """A 40 MB member of zeros (ratio ~1000:1), and one whose declared size understates what it
    inflates to: both passed over in well under a second, the neighbours still read."""
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", zipfile.ZIP_DEFLATED) as archive:
        for name, data in wrap(bomb_members(40 << 20)):
            archive.writestr(name, data)
    ratio_bomb = tmp_path / ("ratio" + suffix)
    ratio_bomb.write_bytes(buffer.getvalue())
    lying = tmp_path / ("lying" + suffix)
    bomb_name = "bomb.xhtml" if suffix == ".epub" else "bomb.txt"
    lying.write_bytes(set_declared_size(buffer.getvalue(), bomb_name, 100))
    # A member over a cap is named by the cap; a damaged member is passed over without a trace.
    for path, why, note in ((ratio_bomb, "compressed too well (ratio over 200)", "; left out: 1 member over the ratio cap"),
                            (lying, "does not match its declared size", "")):
        started = time.monotonic()
        text, label = reader(str(path))
        assert time.monotonic() - started < 30  # stopped at the limit, not after inflating it all
        if suffix == ".zip":
            assert (text, label) == ("[before.txt]\nfirst\n\n[after.txt]\nlast", "zip" + note)
        else:  # no package document: name order; the bomb is named in the label
            assert (text, label) == ("last\n\nfirst", f"epub; left out: bomb.xhtml (zip member bomb.xhtml {why})")


def test_encrypted_member_is_passed_over(tmp_path):
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", zipfile.ZIP_STORED) as archive:
        archive.writestr("secret.txt", "hidden words")
        archive.writestr("open.txt", "visible")
    path = tmp_path / "enc.zip"
    path.write_bytes(set_flag_bits(buffer.getvalue(), "secret.txt", 0x1))
    assert readers.read_zip(str(path)) == ("[open.txt]\nvisible", "zip")


def test_zip_caps_are_read_from_the_module(tmp_path, monkeypatch):
    path = make_zip(tmp_path / "caps.zip", [("small.txt", "ok"), ("large.txt", "x" * 5000)])
    monkeypatch.setattr(readers, "_ZIP_MAX_MEMBER_BYTES", 4096)
    assert readers.read_zip(path) == ("[small.txt]\nok", "zip; left out: 1 member over the member size cap")
