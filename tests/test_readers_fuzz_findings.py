"""Faults that fuzzing found in the readers, each on a small file made here: text that could not
become a Python str, address headers that overflowed the stack or took quadratic time, quadratic
tag removal and big-integer text, alias walks that wrote nothing, padding to a declared sheet
width, and byte repair that did not follow the host's codec."""

import base64
import io
import random
import zipfile

import pytest

from vexo_retrieval import readers

DEADLINE = 30.0  # generous: a regression shows as a deadline label, not as a slow test


@pytest.fixture
def in_worker(monkeypatch):
    """read_file through the worker: a crash or hang comes back as a label, not as a dead run."""
    monkeypatch.setattr(readers, "READ_DEADLINE_SECONDS", DEADLINE)


def write(tmp_path, name, data):
    path = tmp_path / name
    path.write_bytes(data.encode("utf-8") if isinstance(data, str) else data)
    return str(path)


# ---------------------------------------------------------------- charsets and the Python str

def message(charset, payload, headers="From: a@example.com\nSubject: s\n"):
    body = base64.b64encode(payload).decode()
    return (f"{headers}Content-Type: text/plain; charset={charset}\n"
            f"Content-Transfer-Encoding: base64\n\n{body}\n")


@pytest.mark.parametrize("deadline", [None, DEADLINE], ids=["in-process", "worker"])
def test_ucs4_part_with_a_surrogate_is_read_not_raised(tmp_path, monkeypatch, deadline):
    monkeypatch.setattr(readers, "READ_DEADLINE_SECONDS", deadline)
    payload = b"\x00\x00\x00A" + b"\x00\x00\xd8\x00" + b"\x00\x11\x00\x00" + b"\x00\x00\x00B"
    eml = write(tmp_path, "u.eml", message("ucs-4", payload))
    assert readers.read_file(eml) == ("From: a@example.com\n\nSubject: s\n\nA\ufffd\ufffdB", "eml")
    mbox = write(tmp_path, "u.mbox", "From a@b Mon Mar  4 10:00:00 2024\n" + message("ucs-4", payload))
    assert readers.read_file(mbox) == ("From: a@example.com | Subject: s | Date: \nA\ufffd\ufffdB", "mbox")


@pytest.mark.parametrize("charset, codec, unit", [("utf-32be", "utf-32-be", 4), ("utf-16le", "utf-16-le", 2)])
def test_fixed_width_charsets_replace_as_the_host_codec(tmp_path, charset, codec, unit):
    """Random code units, many of them surrogates or past U+10FFFF: one U+FFFD per bad unit."""
    rng = random.Random(charset)
    if unit == 4:
        units = [rng.choice([0x41, 0xE9, 0xD800, 0xDFFF, 0x10FFFF, 0x110000, 0x7FFFFFFF, 0x1F600]) for _ in range(400)]
        payload = b"".join(u.to_bytes(4, "big") for u in units)
    else:
        units = [rng.choice([0x41, 0xE9, 0xD800, 0xDBFF, 0xDC00, 0xDFFF, 0x20AC]) for _ in range(400)]
        payload = b"".join(u.to_bytes(2, "little") for u in units)
    for tail in (b"", b"\x00"):
        path = write(tmp_path, "m.eml", message(charset, payload + tail, headers=""))
        assert readers.read_eml(path) == ((payload + tail).decode(codec, "replace"), "eml")


def test_ill_formed_utf8_is_replaced_per_maximal_subpart_as_the_host_does(tmp_path):
    """One message of many parts that declare UTF-8, each random bytes; each part is decoded as the
    host's codec decodes it."""
    rng = random.Random(7)
    alphabet = [0x41, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC1, 0xC2, 0xDF, 0xE0, 0xE1, 0xED, 0xEF,
                0xF0, 0xF1, 0xF4, 0xF5, 0xFF]
    payloads = [b"x" + bytes(rng.choice(alphabet) for _ in range(rng.randint(1, 12))) for _ in range(400)]
    payloads.append(b"caf\xe9 \xe2\x82 ok")
    parts = "".join("--B\n" + message("utf-8", payload, headers="") for payload in payloads)
    raw = f'Content-Type: multipart/mixed; boundary="B"\n\n{parts}--B--\n'
    text, label = readers.read_eml(write(tmp_path, "r.eml", raw.encode()))
    assert (text, label) == ("\n\n".join(payload.decode("utf-8", "replace") for payload in payloads), "eml")
    assert text.endswith("\n\ncaf\ufffd \ufffd ok")


def test_zip_member_with_a_failed_checksum_is_passed_over(tmp_path):
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w") as archive:
        archive.writestr("ok.txt", "fine words")
        archive.writestr("corrupt.txt", "damaged words")
        archive.writestr("after.txt", "more words")
    data = bytearray(buffer.getvalue())
    local = data.find(b"corrupt.txt")  # the local header's CRC sits 16 bytes before its name
    central = data.find(b"corrupt.txt", local + 1)  # the central record's, 30 bytes before
    data[local - 16] ^= 0xFF
    data[central - 30] ^= 0xFF
    assert readers.read_file(write(tmp_path, "c.zip", bytes(data))) == (
        "[ok.txt]\nfine words\n\n[after.txt]\nmore words", "zip")


# ---------------------------------------------------------------- address headers

def addresses_cases():
    groups = "a:" * 50_000
    many_cc = ", ".join(f"u{i}@example.com" for i in range(50_000))
    angles = "<a@b> " * 350_000
    return [("To", groups), ("Cc", many_cc), ("From", angles.rstrip())]


@pytest.mark.parametrize("name, value", addresses_cases(), ids=["nested-groups", "50k-cc", "350k-angles"])
def test_oversized_address_headers_are_read_as_plain_header_text(tmp_path, in_worker, name, value):
    path = write(tmp_path, "a.eml", f"{name}: {value}\nSubject: s\n\nbody\n")
    assert readers.read_file(path) == (f"{name}: {value}\n\nSubject: s\n\nbody\n", "eml")


def test_oversized_address_headers_in_a_mailbox_and_an_attached_message(tmp_path, in_worker):
    groups = "a:" * 50_000
    cc = ", ".join(f"u{i}@example.com" for i in range(50_000))
    mbox = write(tmp_path, "m.mbox", f"From a@b Mon Mar  4 10:00:00 2024\nFrom: x@y\nTo: {groups}\nSubject: one\n\nb1\n\n"
                                     f"From a@b Mon Mar  4 10:00:00 2024\nFrom: z@y\nCc: {cc}\nSubject: two\n\nb2\n")
    assert readers.read_file(mbox) == (
        "From: x@y | Subject: one | Date: \nb1\n\n\n---\n\nFrom: z@y | Subject: two | Date: \nb2\n", "mbox")
    attached = (f"From: a@b\nSubject: outer\nMIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=BB\n\n"
                f"--BB\nContent-Type: text/plain\n\nouter body\n--BB\nContent-Type: message/rfc822\n\n"
                f"From: x@y\nTo: {groups}\nSubject: inner\n\ninner body\n--BB--\n")
    assert readers.read_file(write(tmp_path, "att.eml", attached)) == (
        "From: a@b\n\nSubject: outer\n\nouter body\n\ninner body", "eml")


@pytest.mark.parametrize("spelling", ["To :", "Cc\t:", "cC \t \t:", "TO:", "Reply-To  :"])
@pytest.mark.parametrize("value", ["g:" * 100_000, ",".join(["a"] * 50_000), "\n ".join(["g:"] * 100_000)],
                         ids=["nested-groups", "50k-addresses", "folded-groups"])
def test_address_headers_in_every_spelling_the_parser_accepts(tmp_path, in_worker, spelling, value):
    path = write(tmp_path, "s.eml", f"From: a@b\n{spelling} {value}\nSubject: s\n\nbody\n")
    label = {"to": "To", "cc": "Cc"}.get(spelling.rstrip(" \t:").lower())  # Reply-To is not printed
    shown = f"{label}: {value}\n\n" if label else ""
    assert readers.read_file(path) == (f"From: a@b\n\n{shown}Subject: s\n\nbody\n", "eml")


def test_mailbox_with_a_spelled_address_header_keeps_every_other_message(tmp_path, in_worker):
    sep = "From a@b Mon Mar  4 10:00:00 2024\n"
    mbox = write(tmp_path, "m.mbox", f"{sep}From: good@x\nSubject: before\n\nb1\n\n"
                                     f"{sep}From: bad@x\nCc\t: {'g:' * 100_000}\nSubject: bad\n\nb2\n\n"
                                     f"{sep}From: slow@x\nTo : {','.join(['a'] * 50_000)}\nSubject: slow\n\nb3\n\n"
                                     f"{sep}From: last@x\nSubject: after\n\nb4\n")
    text, label = readers.read_file(mbox)
    assert label == "mbox"
    assert [e.split(" | Date")[0] for e in text.split("\n\n---\n\n")] == [
        "From: good@x | Subject: before", "From: bad@x | Subject: bad", "From: slow@x | Subject: slow",
        "From: last@x | Subject: after"]


def test_many_address_fields_each_within_any_one_fields_bound(tmp_path, in_worker):
    # 200 fields of 8,000 addresses, each under 16 KB and 32 colons: the parser once took minutes.
    cc = ",".join(["a"] * 8000)
    path = write(tmp_path, "cc.eml", "From: x@y\n" + f"Cc: {cc}\n" * 200 + "Subject: s\n\nbody\n")
    assert readers.read_file(path) == (f"From: x@y\n\nCc: {cc}\n\nSubject: s\n\nbody\n", "eml")


@pytest.mark.parametrize("body", [
    "-----Original Message-----\nFrom: Bob <b@c>\nTo: me\n\nquoted\n",
    "To: " + "g:" * 100_000 + "\n",
    "\n\nCc : " + ",".join(["a"] * 50_000) + "\n",
], ids=["quoted-reply", "groups-in-body", "addresses-after-blank-lines"])
def test_lines_like_address_fields_in_a_body_keep_their_text(tmp_path, in_worker, body):
    path = write(tmp_path, "b.eml", "From: a@b\nTo : c@d\nSubject: s\n\n" + body)
    assert readers.read_file(path) == ("From: a@b\n\nTo: c@d\n\nSubject: s\n\n" + body, "eml")


def test_attached_message_after_a_from_line(tmp_path, in_worker):
    groups = "g:" * 100_000
    attached = ("From: a@b\nSubject: outer\nContent-Type: multipart/mixed; boundary=BB\n\n"
                "--BB\nContent-Type: text/plain\n\nouter\n--BB\nContent-Type: message/rfc822\n\n"
                f"From someone Mon Mar  4 10:00:00 2024\nTo : {groups}\nSubject: inner\n\ninner body\n--BB--\n")
    assert readers.read_file(write(tmp_path, "a.eml", attached)) == (
        "From: a@b\n\nSubject: outer\n\nouter\n\ninner body", "eml")


def test_address_headers_of_ordinary_sizes_keep_their_raw_values(tmp_path):
    for value in ["g:" * 32 + "x@y;", "g:" * 33 + "x@y;", "u@example.com, " * 1092 + "v@w", "u@example.com, " * 1093]:
        path = write(tmp_path, "b.eml", f"To: {value}\n\nb\n")
        assert readers.read_eml(path) == (f"To: {value}\n\nb\n", "eml")


# ---------------------------------------------------------------- subtitles and YAML

def test_subtitle_line_of_three_million_lt_is_read_in_one_pass(tmp_path, in_worker):
    path = write(tmp_path, "lt.srt", "1\n00:00:01,000 --> 00:00:02,000\n" + "<" * 3_000_000 + "\nlast <i>x</i> <\n")
    assert readers.read_file(path) == ("<" * 3_000_000 + "\nlast x <", "srt")


def yaml_alias_chain(levels, width=10):
    lines = ["a0: &a0 [" + ", ".join(["[]"] * width) + "]"]
    for level in range(1, levels):
        lines.append(f"a{level}: &a{level} [" + ", ".join([f"*a{level - 1}"] * width) + "]")
    return "\n".join(lines) + "\n"


def test_yaml_alias_chain_over_empty_lists_falls_back_to_plain_text(tmp_path, in_worker):
    content = yaml_alias_chain(10)  # 10^10 nodes to visit, nothing to write
    assert readers.read_file(write(tmp_path, "bomb.yaml", content)) == (content, "yaml")
    small = yaml_alias_chain(2, width=2).replace("[]", "x")
    assert readers.read_file(write(tmp_path, "fine.yaml", small)) == (
        "a0: [0] x\na0: [1] x\na1: [0] [0] x\na1: [0] [1] x\na1: [1] [0] x\na1: [1] [1] x", "yaml")


BIG = 10 ** 4300  # the first integer of 4301 digits: the host's loader refuses its text


@pytest.mark.parametrize("written, value", [
    ("9" * 4300, BIG - 1), ("9" * 4301, None), ("-" + "9" * 4300, 1 - BIG),
    ("0x" + format(BIG - 1, "x"), BIG - 1), ("0x" + format(BIG, "x"), None),
    ("0b" + format(BIG - 1, "b"), BIG - 1), ("0b" + format(BIG, "b"), None),
    ("0" + format(BIG - 1, "o"), BIG - 1), ("0" + format(BIG, "o"), None),
    ("9" * 300_000, None), ("0x" + "f" * 1_000_000, None),
], ids=lambda v: str(v)[:12] if isinstance(v, str) else None)
def test_yaml_integers_up_to_the_hosts_4300_digits(tmp_path, in_worker, written, value):
    content = f"n: {written}\n"
    expected = (f"n: {value}", "yaml") if value is not None else (content, "yaml")
    assert readers.read_file(write(tmp_path, "n.yaml", content)) == expected


# ---------------------------------------------------------------- workbooks

SHEET_NS = "http://schemas.openxmlformats.org/spreadsheetml/2006/main"
REL_NS = "http://schemas.openxmlformats.org/officeDocument/2006/relationships"


def xlsx_bytes(sheet_data, dimension=None, shared=(), sheets=("S",)):
    """A workbook written member by member whose `sheets` all list one part: `sheet_data` is its
    sheetData XML."""
    pkg = "http://schemas.openxmlformats.org/package/2006"
    doc = "application/vnd.openxmlformats-officedocument.spreadsheetml"
    members = {
        "[Content_Types].xml": f'<Types xmlns="{pkg}/content-types">'
        f'<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>'
        f'<Override PartName="/xl/workbook.xml" ContentType="{doc}.sheet.main+xml"/>'
        f'<Override PartName="/xl/worksheets/sheet1.xml" ContentType="{doc}.worksheet+xml"/>'
        f'<Override PartName="/xl/sharedStrings.xml" ContentType="{doc}.sharedStrings+xml"/></Types>',
        "_rels/.rels": f'<Relationships xmlns="{pkg}/relationships"><Relationship Id="r1" '
        f'Type="{REL_NS}/officeDocument" Target="xl/workbook.xml"/></Relationships>',
        "xl/workbook.xml": f'<workbook xmlns="{SHEET_NS}" xmlns:r="{REL_NS}"><sheets>'
        + "".join(f'<sheet name="{name}" sheetId="{k + 1}" r:id="rId1"/>' for k, name in enumerate(sheets))
        + "</sheets></workbook>",
        "xl/_rels/workbook.xml.rels": f'<Relationships xmlns="{pkg}/relationships">'
        f'<Relationship Id="rId1" Type="{REL_NS}/worksheet" Target="worksheets/sheet1.xml"/>'
        f'<Relationship Id="rId2" Type="{REL_NS}/sharedStrings" Target="sharedStrings.xml"/></Relationships>',
        "xl/sharedStrings.xml": f'<sst xmlns="{SHEET_NS}">' + "".join(shared) + "</sst>",
        "xl/worksheets/sheet1.xml": f'<worksheet xmlns="{SHEET_NS}">'
        + (f'<dimension ref="{dimension}"/>' if dimension else "")
        + f"<sheetData>{sheet_data}</sheetData></worksheet>",
    }
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w") as archive:
        for name, body in members.items():
            archive.writestr(name, body)
    return buffer.getvalue()


def cell(ref, text):
    return f'<c r="{ref}" t="inlineStr"><is><t>{text}</t></is></c>'


TWO_ROWS = f'<row r="1">{cell("A1", "a")}{cell("B1", "b")}</row><row r="2">{cell("A2", "c")}</row>'


@pytest.mark.parametrize("dimension, expected", [
    ("A1:B2", "a | b\nc | "),               # declared as the cells reach
    ("A1:D2", "a | b\nc | "),               # declared wider: only as far as cells reach
    ("A1:ZZZZZZ9", "a | b\nc"),             # past any sheet: undeclared, each row its own width
    ("A1:ZZZZZZZZ9", "a | b\nc"),           # eight letters once overflowed the column number
    ("A1:ZZZZZZ1", "a | b"),                # the row bound still holds
    ("A1:B99999999999999999999", "a | b\nc | "),  # a row number past 2^63 is undeclared
    ("A1:A1", "a"),                         # rows past the declared last row are not read
    (None, "a | b\nc"),
])
def test_xlsx_rows_widen_only_as_far_as_cells_reach(tmp_path, dimension, expected):
    path = write(tmp_path, "d.xlsx", xlsx_bytes(TWO_ROWS, dimension))
    assert readers.read_file(path) == (f"[Sheet: S]\n{expected}", "xlsx")


@pytest.mark.parametrize("ref, ok", [
    ("XFD1", True),          # the last column of any sheet
    ("XFDA1", False),        # four letters
    ("BinlineStr", False),   # ten letters once overflowed the column number (a report under UBSan)
    ("ZZZZZZZZZZZZZZ1", False),
])
def test_xlsx_cell_reference_letters(tmp_path, ref, ok):
    path = write(tmp_path, "r.xlsx", xlsx_bytes(f'<row r="1">{cell(ref, "v")}</row>'))
    expected = ("[Sheet: S]\n" + " | " * 16383 + "v", "xlsx") if ok else ("", f"xlsx_error: Invalid cell coordinates ({ref})")
    assert readers.read_file(path) == expected


def test_xlsx_declared_width_is_not_padded_into_every_row(tmp_path, in_worker):
    rows = "".join(f'<row r="{r}">{cell(f"A{r}", "v")}</row>' for r in range(1, 2001))
    path = write(tmp_path, "wide.xlsx", xlsx_bytes(rows, "A1:ZZZ2000"))
    assert readers.read_file(path) == ("[Sheet: S]\n" + "\n".join(["v"] * 2000), "xlsx")


@pytest.mark.parametrize("rows, dimension, expected", [
    # A blank cell far right widens neither its own row nor, under a declared width, the others.
    (f'<row r="1">{cell("A1", "v")}<c r="ZZZ1"/></row>', None, "v"),
    (f'<row r="1">{cell("A1", "v")}</row>' + "".join(f'<row r="{r}"><c r="ZZZ{r}"/></row>' for r in range(2, 500)),
     "A1:ZZZ499", "v"),
    (f'<row r="1">{cell("A1", "v")}<c r="ZZZ1" t="inlineStr"><is><t></t></is></c></row>', "A1:ZZZ1", "v"),
    # Between cells with a value, a blank cell stays in its place.
    (f'<row r="1">{cell("A1", "a")}<c r="B1"/>{cell("C1", "c")}</row>', "A1:C1", "a |  | c"),
    (f'<row r="1">{cell("A1", "a")}</row><row r="2"><c r="A2"/>{cell("B2", " ")}</row>'
     f'<row r="3">{cell("B3", "b")}</row>', None, "a\n | b"),
    # Of two cells at one column the last counts: a row whose last one is blank is a blank row.
    (f'<row r="1">{cell("A1", "x")}{cell("A1", " ")}</row><row r="2">{cell("A2", "y")}</row>', None, "y"),
])
def test_xlsx_blank_cells_widen_nothing(tmp_path, rows, dimension, expected):
    path = write(tmp_path, "b.xlsx", xlsx_bytes(rows, dimension))
    assert readers.read_file(path) == (f"[Sheet: S]\n{expected}", "xlsx")


def test_xlsx_part_listed_under_many_sheets_is_read_once(tmp_path, monkeypatch):
    """Each listing writes the part's text under its own name, but the part is inflated once: 200
    listings of a part of some 20 KB stay under a 1 MB cap on what the package may inflate."""
    rows = "".join(f'<row r="{r}">{cell(f"A{r}", f"row {r} of the only part")}</row>' for r in range(1, 301))
    names = [f"S{k}" for k in range(200)]
    path = write(tmp_path, "many.xlsx", xlsx_bytes(rows, "A1:A300", sheets=names))
    monkeypatch.setattr(readers, "_ZIP_MAX_TOTAL_BYTES", 1 << 20)
    body = "\n".join(f"row {r} of the only part" for r in range(1, 301))
    assert readers.read_file(path) == ("\n\n".join(f"[Sheet: {n}]\n{body}" for n in names), "xlsx")


def test_xlsx_shared_strings_in_their_own_order(tmp_path):
    shared = ["<si><t>zero</t></si>", "<si><r><t>o</t></r><r><rPr><b/></rPr><t>ne</t></r></si>",
              "<si><t xml:space=\"preserve\"> two </t></si>", "<si><t>three</t></si>"]
    rows = ('<row r="1"><c r="A1" t="s"><v>2</v></c><c r="B1" t="s"><v>0</v></c><c r="C1" t="s"><v>3</v></c></row>'
            '<row r="2"><c r="A2" t="s"><v>1</v></c><c r="C2" t="s"><v>1</v></c></row>')
    path = write(tmp_path, "s.xlsx", xlsx_bytes(rows, "A1:C2", shared))
    assert readers.read_file(path) == ("[Sheet: S]\n two  | zero | three\none |  | one", "xlsx")


def test_xlsx_millions_of_empty_shared_strings_cost_little(tmp_path, monkeypatch):
    """Three million empty strings before the one a cell names: as string objects they took some
    130 MB, held in one buffer some 30 MB; what the read adds is held to 64 MB."""
    rng = random.Random(3)
    noise = "<!--" + "".join(rng.choices("abcdefghijklmnopqrstuvwxyz0123456789", k=250_000)) + "-->"
    shared = [noise + "<si/>" * 3_000_000, "<si><t>named</t></si>"]
    stored = zipfile.ZipFile(io.BytesIO(xlsx_bytes('<row r="1"><c r="A1" t="s"><v>3000000</v></c></row>', None, shared)))
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", zipfile.ZIP_DEFLATED) as archive:
        for name in stored.namelist():
            archive.writestr(name, stored.read(name))
    path = write(tmp_path, "e.xlsx", buffer.getvalue())
    # A rebound picture service sends the read to a worker forked for it: the limit then counts
    # only what this read adds, not what a pooled worker kept from earlier reads.
    monkeypatch.setattr(readers, "_caption_image", lambda picture: "")
    monkeypatch.setattr(readers, "READ_DEADLINE_SECONDS", DEADLINE)
    monkeypatch.setattr(readers, "READ_MEMORY_LIMIT_BYTES", 64 << 20)
    assert readers.read_file(path) == ("[Sheet: S]\nnamed", "xlsx")


def write_xls(path, fill):
    import xlwt

    book = xlwt.Workbook()
    fill(book)
    book.save(path)
    return str(path)


def test_xls_values_and_shared_strings_in_their_own_order(tmp_path):
    def fill(book):
        sheet = book.add_sheet("Käse & (1)")
        sheet.write(0, 0, "b")
        sheet.write(0, 1, "a")
        sheet.write(1, 0, "a")
        sheet.write(1, 1, "b")
        sheet.write(2, 0, True)
        sheet.write(2, 1, False)
        sheet.write(2, 3, 3)
        sheet.write(3, 2, 0.1)
        sheet.write(4, 0, "€ ünï " * 3000)  # past one record: the string runs on into CONTINUE records
        book.add_sheet("empty")
        book.add_sheet("last").write(0, 0, -1234567.125)

    path = write_xls(tmp_path / "v.xls", fill)
    long_text = "€ ünï " * 3000
    assert readers.read_file(path) == (
        "[Sheet: Käse & (1)]\nb | a |  | \na | b |  | \n1 | 0 |  | 3.0\n |  | 0.1 | \n" + long_text + " |  |  | "
        "\n\n[Sheet: last]\n-1234567.125", "xls")


def test_xls_agrees_with_the_named_library_on_random_workbooks(tmp_path):
    import office_reference as ref

    rng = random.Random(11)
    words = ["", " ", "x", "ünï", "€uro", "line\nbreak", "tab\there", "🙂", "a" * 300]
    for round_ in range(12):
        def fill(book):
            for s in range(rng.randint(1, 3)):
                sheet = book.add_sheet(f"S{s}", cell_overwrite_ok=True)
                for _ in range(rng.randint(0, 60)):
                    value = rng.choice([rng.choice(words) * rng.randint(1, 40), rng.randint(-10 ** 9, 10 ** 9),
                                        rng.random() * 10 ** rng.randint(-5, 12), rng.choice([True, False])])
                    sheet.write(rng.randrange(40), rng.randrange(12), value)

        path = write_xls(tmp_path / f"r{round_}.xls", fill)
        assert readers.read_file(path) == ref.xls(path)


def biff_record(kind, data):
    import struct

    return struct.pack("<HH", kind, len(data)) + data


def biff8_workbook(names_and_offsets, sheets):
    """A bare BIFF8 workbook stream: globals listing the sheets (offsets counted from the start of
    `sheets`, the records that follow the globals), then `sheets`."""
    import struct

    def boundsheet(offset, name):
        return biff_record(0x0085, struct.pack("<IBBBB", offset, 0, 0, len(name), 0) + name.encode("latin-1"))

    bof = biff_record(0x0809, struct.pack("<HH", 0x0600, 0x0005) + bytes(12))
    size = len(bof) + sum(len(boundsheet(0, n)) for n, _ in names_and_offsets) + 4
    return (bof + b"".join(boundsheet(size + o, n) for n, o in names_and_offsets) + biff_record(0x000A, b"")
            + sheets)


def biff8_sheet_records(blanks, text):
    """A worksheet substream's records after its BOF: BLANK cells, which write nothing, then one
    LABEL, then the EOF."""
    import struct

    blank = biff_record(0x0201, struct.pack("<HHH", 1, 3, 0))
    label = biff_record(0x0204, struct.pack("<HHHHB", 0, 0, 0, len(text), 0) + text.encode("latin-1"))
    return blank * blanks + label + biff_record(0x000A, b"")


BIFF8_SHEET_BOF = biff_record(0x0809, bytes.fromhex("0006 1000") + bytes(12))


def test_xls_sheet_listed_many_times_is_read_once(tmp_path, in_worker):
    """40,000 listings of one sheet of 100,000 BLANK records: once read per listing (minutes),
    now read once and its text written under each listing's name."""
    names = [(f"s{k}", 0) for k in range(40_000)]
    data = biff8_workbook(names, BIFF8_SHEET_BOF + biff8_sheet_records(100_000, "found"))
    text, label = readers.read_file(write(tmp_path, "listed.xls", data))
    assert label == "xls" and text == "\n\n".join(f"[Sheet: {n}]\nfound" for n, _ in names)


def test_xls_sheets_that_start_inside_one_another_are_refused(tmp_path):
    """Sheet k starts at the k-th of 2,000 nested BOF records, so each walks the rest of the
    stream again: the walk is charged, records that write nothing included, and the file is
    refused instead of read in quadratic time."""
    depth = 2000
    sheets = BIFF8_SHEET_BOF * depth + biff8_sheet_records(0, "x") + biff_record(0x000A, b"") * (depth - 1)
    names = [(f"s{k}", k * len(BIFF8_SHEET_BOF)) for k in range(depth)]
    text, label = readers.read_file(write(tmp_path, "nested.xls", biff8_workbook(names, sheets)))
    assert text == "" and label.startswith("xls_error: workbook sheets overlap: more than "), label
    # The same sheets side by side are read, each once.
    side_by_side = (BIFF8_SHEET_BOF + biff8_sheet_records(0, "x")) * 3
    step = len(BIFF8_SHEET_BOF + biff8_sheet_records(0, "x"))
    path = write(tmp_path, "apart.xls", biff8_workbook([(f"s{k}", k * step) for k in range(3)], side_by_side))
    assert readers.read_file(path) == ("[Sheet: s0]\nx\n\n[Sheet: s1]\nx\n\n[Sheet: s2]\nx", "xls")


def test_mutated_xls_files_give_labels(tmp_path, in_worker):
    """Hundreds of damaged copies of one workbook: each ends in a label, none in a crash."""
    def fill(book):
        sheet = book.add_sheet("One")
        for r in range(30):
            sheet.write(r, 0, f"text {r} ünï")
            sheet.write(r, 1, r * 1.5)
            sheet.write(r, 2, r % 2 == 0)
        book.add_sheet("Two").write(0, 0, "x" * 9000)

    source = open(write_xls(tmp_path / "seed.xls", fill), "rb").read()
    rng = random.Random(2024)
    path = tmp_path / "m.xls"
    for _ in range(300):
        data = bytearray(source)
        for _ in range(rng.randint(1, 40)):
            data[rng.randrange(len(data))] = rng.randrange(256)
        path.write_bytes(bytes(data))
        text, label = readers.read_file(str(path))
        assert label == "xls" or (label.startswith("xls_error: ") and text == ""), label
        assert "stopped on signal" not in label and "exited with status" not in label, label


# ---------------------------------------------------------------- caps exactly at their limits

# Every reader refuses a file over the limit in the same words, from its size (the roads are in
# test_readers_dispatch.py); a file at the limit is read.
@pytest.mark.parametrize("suffix", sorted({suffix.lstrip(".") for suffix in readers._READERS} | {"txt", "html"}))
def test_max_file_bytes_at_and_past_the_limit(tmp_path, monkeypatch, suffix):
    monkeypatch.setattr(readers, "_MAX_FILE_BYTES", 10)
    at_limit = readers.read_file(write(tmp_path, f"f.{suffix}", "9876543210"))
    assert not at_limit[1].startswith("read_error"), at_limit
    assert readers.read_file(write(tmp_path, f"g.{suffix}", "9876543210x")) == ("", "read_error: the file is larger than 10 bytes")


def nested(kind, levels):
    if kind == "xml":
        return "<a>" * levels + "v" + "</a>" * levels
    if kind == "toml":
        return "a = " + "[" * levels + "1" + "]" * levels + "\n"
    return "[" * levels + "1" + "]" * levels


@pytest.mark.parametrize("kind, limit, deepest_entry, over", [
    ("xml", 512, "a: v", ("", "xml_error: XML nesting deeper than 512 levels")),
    ("json", 1000, "[0] " * 1000 + "1", ("", "json_error: nesting deeper than 1000 levels: line 1 column 1002 (char 1001)")),
    ("yaml", 1000, "[0] " * 1000 + "1", "plain"),
    ("toml", 255, "a: " + "[0] " * 255 + "1", "plain"),
])
def test_nesting_depth_at_and_past_the_limit(tmp_path, kind, limit, deepest_entry, over):
    text, label = readers.read_file(write(tmp_path, f"d.{kind}", nested(kind, limit)))
    assert (text, label) == (deepest_entry, kind)
    content = nested(kind, limit + 1)
    expected = (content, kind) if over == "plain" else over
    assert readers.read_file(write(tmp_path, f"e.{kind}", content)) == expected


def test_xml_depth_follows_the_rebound_limit(tmp_path, monkeypatch):
    monkeypatch.setattr(readers, "_XML_MAX_DEPTH", 3)
    assert readers.read_file(write(tmp_path, "a.xml", nested("xml", 3))) == ("a: v", "xml")
    assert readers.read_file(write(tmp_path, "b.xml", nested("xml", 4))) == ("", "xml_error: XML nesting deeper than 3 levels")


@pytest.mark.parametrize("levels, ok", [(500, True), (501, False)])
def test_message_nesting_at_and_past_500_levels(tmp_path, levels, ok):
    from test_readers_mail import deep_attached

    text, label = readers.read_file(write(tmp_path, "n.eml", deep_attached(levels)))
    assert (text, label) == (("From: a@b\n\nSubject: top\n\nbottom\n", "eml") if ok else
                             ("", "eml_error: message nested too deeply (more than 500 levels)"))


def zip_of(tmp_path, members, compression=zipfile.ZIP_STORED):
    path = tmp_path / "caps.zip"
    with zipfile.ZipFile(path, "w", compression) as archive:
        for name, data in members:
            archive.writestr(name, data)
    return str(path)


def test_zip_member_and_total_caps_at_and_past_the_limit(tmp_path, monkeypatch):
    path = zip_of(tmp_path, [("a.txt", "a" * 1000), ("b.txt", "b" * 1000)])
    both = "[a.txt]\n" + "a" * 1000 + "\n\n[b.txt]\n" + "b" * 1000
    for attribute, limit, expected in [
        ("_ZIP_MAX_MEMBER_BYTES", 1000, (both, "zip")),
        ("_ZIP_MAX_MEMBER_BYTES", 999, ("", "zip; left out: 2 members over the member size cap")),
        ("_ZIP_MAX_TOTAL_BYTES", 2000, (both, "zip")),
        # Past the total, the archive is refused whole: its text would otherwise end unsaid.
        ("_ZIP_MAX_TOTAL_BYTES", 1999, ("", "zip_error: zip contents too large (over 1999 bytes)")),
    ]:
        with monkeypatch.context() as patch:
            patch.setattr(readers, attribute, limit)
            assert readers.read_file(path) == expected, (attribute, limit)


def test_zip_ratio_cap_at_and_past_the_limit(tmp_path, monkeypatch):
    body = "".join(f"row {i % 97}\n" for i in range(200_000))  # about 1.5 MB, well compressible
    path = zip_of(tmp_path, [("big.txt", body), ("floor.txt", "z" * (1 << 20))], zipfile.ZIP_DEFLATED)
    info = {i.filename: i for i in zipfile.ZipFile(path).infolist()}
    ratio = info["big.txt"].file_size // info["big.txt"].compress_size
    monkeypatch.setattr(readers, "_ZIP_MAX_RATIO", ratio)
    floor_block = "\n\n[floor.txt]\n" + "z" * (1 << 20)  # at 1 MiB the ratio is not checked
    assert readers.read_file(path) == ("[big.txt]\n" + body + floor_block, "zip")
    monkeypatch.setattr(readers, "_ZIP_MAX_RATIO", ratio - 1)
    assert readers.read_file(path) == (floor_block.lstrip("\n"), "zip; left out: 1 member over the ratio cap")


# ---------------------------------------------------------------- delimiter sniffing

@pytest.mark.parametrize("name, content, expected", [
    # Tab and comma once on every line: both fit, and the comma is the sniffer's first choice.
    ("both.csv", "a\tb,c\n1\t2,3\n4\t5,6\n", "a\tb | c\n1\t2 | 3\n4\t5 | 6"),
    ("both.tsv", "a\tb,c\n1\t2,3\n4\t5,6\n", "a\tb | c\n1\t2 | 3\n4\t5 | 6"),
    ("twotabs.csv", "a\tb\tc,d\n1\t2\t3,4\n", "a\tb\tc | d\n1\t2\t3 | 4"),
    # The comma is missing from most lines: only the tab is consistent.
    ("tabs.csv", "name\tnote\nx\thello, world\ny\tplain\n", "name | note\nx | hello, world\ny | plain"),
])
def test_delimiter_sniffing_with_tabs_and_commas(tmp_path, name, content, expected):
    assert readers.read_file(write(tmp_path, name, content)) == (expected, "csv")


# ---------------------------------------------------------------- quiet picture decoders

@pytest.mark.parametrize("fmt, suffix", [("PNG", "png"), ("JPEG", "jpg"), ("TIFF", "tif")])
def test_damaged_pictures_print_nothing_in_process(tmp_path, monkeypatch, capfd, fmt, suffix):
    from PIL import Image

    monkeypatch.setattr(readers, "READ_DEADLINE_SECONDS", None)
    buffer = io.BytesIO()
    Image.new("RGB", (120, 80), (200, 30, 30)).save(buffer, fmt)
    data = buffer.getvalue()
    rng = random.Random(fmt)
    for cut in (len(data) // 2, len(data) - 9, 60):
        damaged = bytearray(data[:cut])
        for _ in range(3):
            damaged[rng.randrange(16, len(damaged))] ^= 0x55
        path = write(tmp_path, f"d.{suffix}", bytes(damaged))
        text, label = readers.read_file(path)
        assert isinstance(text, str) and isinstance(label, str)
    assert capfd.readouterr() == ("", "")


ILL_FORMED = b"caf\xe9 \xe2\x82 ok \xf0\x9f\x98 end \xed\xa0\x80! \xf4\x90\x80\x80 \xc0\xaf \xe0\x80 x"


@pytest.mark.parametrize("name, content, expected", [
    ("r.rtf", b"{\\rtf1 " + ILL_FORMED + b"}", lambda t: (t, "rtf")),
])
def test_readers_that_replace_bad_bytes_follow_the_host_codec(tmp_path, name, content, expected):
    text = ILL_FORMED.decode("utf-8", "replace")
    assert readers.read_file(write(tmp_path, name, content)) == expected(text)


# A mail body or a file that names no charset and holds no UTF-8 is windows-1252 (its undefined
# bytes Latin-1): every byte a character, none replaced.
@pytest.mark.parametrize("name, content, expected", [
    ("m.eml", b"Subject: s\n\n" + ILL_FORMED, lambda t: ("Subject: s\n\n" + t, "eml")),
    ("s.srt", ILL_FORMED + b"\n", lambda t: (t, "srt")),
    ("z.zip", None, lambda t: ("[a.txt]\n" + t, "zip")),
    ("b.mbox", b"From a@b Mon Mar  4 10:00:00 2024\nSubject: s\n\n" + ILL_FORMED + b"\n",
     lambda t: ("From:  | Subject: s | Date: \n" + t + "\n", "mbox")),
])
def test_bodies_and_files_without_a_charset_lose_no_byte(tmp_path, name, content, expected):
    text = "".join(chr(b) if b in b"\x81\x8d\x8f\x90\x9d" else bytes([b]).decode("cp1252") for b in ILL_FORMED)
    if content is None:
        buffer = io.BytesIO()
        with zipfile.ZipFile(buffer, "w") as archive:
            archive.writestr("a.txt", ILL_FORMED)
        content = buffer.getvalue()
    assert readers.read_file(write(tmp_path, name, content)) == expected(text)


def test_xls_biff5_stream_in_its_code_page(tmp_path):
    """A bare BIFF5 workbook stream, written record by record: strings in the declared code page."""
    import struct

    name = "Blatt é".encode("cp1252")
    sheet = (biff_record(0x0809, struct.pack("<HH", 0x0500, 0x0010) + bytes(4))
             + biff_record(0x0204, struct.pack("<HHHH", 0, 0, 0, 5) + "café".encode("cp1252") + b"!")
             + biff_record(0x0203, struct.pack("<HHHd", 0, 1, 0, 2.5))
             + biff_record(0x027E, struct.pack("<HHHI", 1, 1, 0, (7 << 2) | 2))  # RK: the integer 7
             + biff_record(0x027E, struct.pack("<HHHI", 1, 2, 0, (1234 << 2) | 3))  # 12.34: integer / 100
             + biff_record(0x000A, b""))
    head = biff_record(0x0809, struct.pack("<HH", 0x0500, 0x0005) + bytes(4)) + biff_record(0x0042, struct.pack("<H", 1252))
    boundsheet_length = 4 + 6 + 1 + len(name)
    offset = len(head) + boundsheet_length + 4  # then the globals' EOF
    globals_ = head + biff_record(0x0085, struct.pack("<IBBB", offset, 0, 0, len(name)) + name) + biff_record(0x000A, b"")
    assert len(globals_) == offset
    path = write(tmp_path, "old.xls", globals_ + sheet)
    assert readers.read_file(path) == ("[Sheet: Blatt é]\ncafé! | 2.5 | \n | 7.0 | 12.34", "xls")
