"""Spreadsheets, presentations and OpenDocument files: the compiled readers against the same
algorithms run over the Python libraries they are named after, on files those libraries write."""

import datetime
import io
import os
import random
import shutil
import zipfile
from concurrent.futures import ThreadPoolExecutor

import pytest

import office_reference as ref
from readers_fixtures import readers  # noqa: F401  (fixture)


def write_xlsx(path):
    import openpyxl

    wb = openpyxl.Workbook()
    ws = wb.active
    ws.title = "Data (1) x"
    ws.append(["name", "n", "f", "when", "flag", None, "  pad"])
    ws.append(["a", 3, 2.5, datetime.datetime(2024, 1, 15, 10, 30), True, None, ""])
    ws.append([None, None, None, None, None])
    ws.append(["b", -7, 1e-7, datetime.date(1999, 12, 31), False, "=SUM(B2:B3)", "x"])
    ws.append(["  ", "", None])
    ws["A7"] = datetime.time(13, 5, 7)
    ws["B7"] = datetime.timedelta(days=2, hours=3, milliseconds=1500)
    ws["C7"] = 12345678901234567890
    ws["D7"] = datetime.datetime(2020, 2, 29, 23, 59, 59, 250000)
    ws["E7"] = "#N/A"
    wb.create_sheet("Empty")
    second = wb.create_sheet("Second")
    second["C3"] = "late"
    second["A1"] = 1.0
    second["E2"] = "é ünï\nline"
    wb.save(path)


def write_xls(path):
    import xlwt

    book = xlwt.Workbook()
    sheet = book.add_sheet("One")
    sheet.write(0, 0, "t")
    sheet.write(0, 2, 3)
    sheet.write(1, 1, 2.5)
    sheet.write(1, 0, "  ")
    date = xlwt.easyxf(num_format_str="YYYY-MM-DD")
    sheet.write(3, 0, datetime.date(2024, 1, 15), date)
    sheet.write(3, 1, datetime.datetime(2024, 1, 15, 12, 0, 0), xlwt.easyxf(num_format_str="YYYY-MM-DD hh:mm"))
    for column, serial in enumerate([1, 59, 61]):
        sheet.write(4, column, serial, date)
    sheet.write(5, 0, 0.25, xlwt.easyxf(num_format_str="hh:mm"))
    sheet.write(6, 0, -1234567.125)
    book.add_sheet("Blank")
    book.add_sheet("Three").write(0, 0, "ünï")
    book.save(path)


def write_pptx(path):
    from pptx import Presentation
    from pptx.util import Inches

    prs = Presentation()
    first = prs.slides.add_slide(prs.slide_layouts[1])
    first.shapes.title.text = "  Title one  "
    body = first.placeholders[1].text_frame
    body.text = "first"
    for text in ["", "   ", "line\vbreak"]:
        body.add_paragraph().text = text
    prs.slides.add_slide(prs.slide_layouts[6])
    third = prs.slides.add_slide(prs.slide_layouts[6])
    table = third.shapes.add_table(3, 3, Inches(1), Inches(1), Inches(4), Inches(2)).table
    table.cell(0, 0).text = "a"
    table.cell(0, 2).text = "c"
    table.cell(1, 1).text = "  "
    table.cell(2, 0).text = "x\ny"
    third.notes_slide.notes_text_frame.text = "  speaker notes \n more "
    third.shapes.add_textbox(Inches(1), Inches(4), Inches(2), Inches(1)).text_frame.text = "box"
    fourth = prs.slides.add_slide(prs.slide_layouts[6])
    fourth.notes_slide.notes_text_frame.text = "only notes"
    fifth = prs.slides.add_slide(prs.slide_layouts[6])
    fifth.notes_slide.notes_text_frame.text = "   "
    prs.save(path)


def write_odt(path):
    from odf.opendocument import OpenDocumentText
    from odf.style import Header, MasterPage, PageLayout
    from odf.text import H, LineBreak, Note, NoteBody, NoteCitation, P, S, Tab

    doc = OpenDocumentText()
    layout = PageLayout(name="pl")
    doc.automaticstyles.addElement(layout)
    master = MasterPage(name="Standard", pagelayoutname=layout)
    header = Header()
    header.addElement(P(text="header text"))
    master.addElement(header)
    doc.masterstyles.addElement(master)
    doc.text.addElement(H(outlinelevel=1, text="Heading"))
    doc.text.addElement(P(text="  Hello world  "))
    p = P(text="a")
    for element, after in [(Tab(), "b"), (LineBreak(), "c"), (S(c=3), "d")]:
        p.addElement(element)
        p.addText(after)
    doc.text.addElement(p)
    doc.text.addElement(P(text="   "))
    doc.text.addElement(P())
    p = P(text="with note")
    note = Note(noteclass="footnote")
    note.addElement(NoteCitation(text="1"))
    note_body = NoteBody()
    note_body.addElement(P(text="footnote body"))
    note.addElement(note_body)
    p.addElement(note)
    p.addText(" after")
    doc.text.addElement(p)
    doc.save(path)


def write_ods(path):
    from odf.opendocument import OpenDocumentSpreadsheet
    from odf.table import Table, TableCell, TableRow
    from odf.text import P

    doc = OpenDocumentSpreadsheet()
    table = Table(name="S")
    for row in [["x", "y"], ["1", ""]]:
        tr = TableRow()
        for value in row:
            cell = TableCell()
            if value:
                cell.addElement(P(text=value))
            tr.addElement(cell)
        table.addElement(tr)
    doc.spreadsheet.addElement(table)
    doc.save(path)


def write_odp(path):
    from odf.draw import Frame, Page, TextBox
    from odf.opendocument import OpenDocumentPresentation
    from odf.style import MasterPage, PageLayout
    from odf.text import P

    doc = OpenDocumentPresentation()
    layout = PageLayout(name="pl")
    doc.automaticstyles.addElement(layout)
    master = MasterPage(name="m", pagelayoutname=layout)
    doc.masterstyles.addElement(master)
    page = Page(masterpagename=master)
    frame = Frame(width="10cm", height="2cm", x="1cm", y="1cm")
    box = TextBox()
    box.addElement(P(text="slide text"))
    frame.addElement(box)
    page.addElement(frame)
    doc.presentation.addElement(page)
    doc.save(path)


FORMATS = {
    "book.xlsx": (write_xlsx, ref.xlsx, "read_xlsx"),
    "legacy.xls": (write_xls, ref.xls, "read_xls"),
    "deck.pptx": (write_pptx, ref.pptx, "read_pptx"),
    "Report.ODT": (write_odt, ref.odf, "read_odf"),
    "sheet.ods": (write_ods, ref.odf, "read_odf"),
    "show.odp": (write_odp, ref.odf, "read_odf"),
}


@pytest.fixture(scope="module")
def office_files(tmp_path_factory):
    folder = tmp_path_factory.mktemp("office")
    paths = {}
    for name, (write, _, _) in FORMATS.items():
        paths[name] = str(folder / name)
        write(paths[name])
    return paths


@pytest.mark.parametrize("name", FORMATS)
def test_reads_as_the_named_library(readers, office_files, name):
    _, oracle, reader = FORMATS[name]
    path = office_files[name]
    expected = oracle(path)
    assert readers.read_file(path) == expected
    assert getattr(readers, reader)(path) == expected


def test_pinned_texts(readers, office_files):
    xlsx = readers.read_file(office_files["book.xlsx"])[0]
    assert xlsx.startswith("[Sheet: Data (1) x]\nname | n | f | when | flag |  |   pad\n")
    assert "a | 3 | 2.5 | 2024-01-15 10:30:00 | True |  | " in xlsx
    assert "13:05:07 | 2 days, 3:00:01.500000 | 1.234567890123457e+19 | 2020-02-29 23:59:59.250000 | #N/A" in xlsx
    assert "[Sheet: Empty]" not in xlsx and "\n\n[Sheet: Second]\n1 |  |  |  | \n" in xlsx
    xls = readers.read_file(office_files["legacy.xls"])[0]
    assert xls.splitlines()[:2] == ["[Sheet: One]", "t |  | 3.0"]
    assert "45306.0 | 45306.5 | " in xls and "1.0 | 59.0 | 61.0" in xls and "-1234567.125 |  | " in xls
    pptx = readers.read_file(office_files["deck.pptx"])[0]
    assert pptx.startswith("[Slide 1]\nTitle one\nfirst\nline\vbreak\n\n[Slide 3]\na |  | c\nx\ny |  | \nbox\n")
    assert pptx.endswith("[Notes] speaker notes \n more\n\n[Slide 4]\n[Notes] only notes")
    assert readers.read_file(office_files["Report.ODT"]) == (
        "  Hello world  \n\nabcd\n\nwith note1footnote body after\n\nfootnote body\n\nheader text", "odt")


@pytest.mark.parametrize("name, content, label", [
    ("text.xlsx", b"not a workbook", "xlsx_error: "),
    ("text.pptx", b"not a deck", "pptx_error: "),
    ("text.odt", b"plain", "odf_error: "),
    ("text.xls", b"plain text, not BIFF", "xls_error: "),
    ("missing.xlsx", None, "xlsx_error: [Errno 2]"),
    ("missing.xls", None, "xls_error: [Errno 2]"),
    ("missing.ods", None, "odf_error: [Errno 2]"),
])
def test_not_a_document_gives_the_error_label(tmp_path, readers, name, content, label):
    path = tmp_path / name
    if content is not None:
        path.write_bytes(content)
    text, got = readers.read_file(str(path))
    assert text == "" and got.startswith(label)


@pytest.mark.parametrize("flag, reader, suffix", [
    ("HAS_OPENPYXL", "read_xlsx", ".xlsx"), ("HAS_XLRD", "read_xls", ".xls"),
    ("HAS_PPTX", "read_pptx", ".pptx"), ("HAS_ODF", "read_odf", ".odt"),
])
def test_flag_off_gives_needs_label_without_opening(tmp_path, readers, monkeypatch, flag, reader, suffix):
    assert getattr(readers, flag) is True
    monkeypatch.setattr(readers, flag, False)
    text, label = getattr(readers, reader)(str(tmp_path / ("absent" + suffix)))
    assert text == "" and label.startswith("needs: ") and label == readers._NEEDS[flag]


def bomb_package(path, members, bomb_member, size, level):
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED, compresslevel=level) as z:
        for name, content in members.items():
            z.writestr(name, content)
        with z.open(bomb_member, "w", force_zip64=True) as f:
            chunk = b"<a>" + b" " * ((1 << 22) - 3)
            for _ in range(size // len(chunk)):
                f.write(chunk)


@pytest.fixture(scope="module")
def bombs(tmp_path_factory, office_files):
    """Real packages whose main content member is replaced by one that inflates past the caps: 1 GiB
    from about 1 MiB for the workbook, 300 MiB from about 1.5 MiB (quicker to write) for the rest."""
    folder = tmp_path_factory.mktemp("bombs")
    out = {}
    for name, member, size, level in [("book.xlsx", "xl/worksheets/sheet1.xml", 1 << 30, 9),
                                      ("deck.pptx", "ppt/slides/slide1.xml", 300 << 20, 1),
                                      ("Report.ODT", "content.xml", 300 << 20, 1)]:
        with zipfile.ZipFile(office_files[name]) as z:
            members = {n: z.read(n) for n in z.namelist() if n != member}
        out[name] = folder / ("bomb-" + name)
        bomb_package(out[name], members, member, size, level)
    return out


@pytest.mark.parametrize("name, label", [("book.xlsx", "xlsx_error: "), ("deck.pptx", "pptx_error: "),
                                         ("Report.ODT", "odf_error: ")])
def test_zip_bomb_is_refused_by_the_caps(readers, bombs, name, label):
    assert bombs[name].stat().st_size < 8 << 20
    text, got = readers.read_file(str(bombs[name]))
    assert text == "" and got.startswith(label) and "too large" in got


def test_deeply_nested_content_part_gives_the_error_label(tmp_path, readers, office_files):
    with zipfile.ZipFile(office_files["Report.ODT"]) as z:
        members = {n: z.read(n) for n in z.namelist()}
    members["content.xml"] = (b'<office:document-content xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0">'
                              b"<office:body>" + b"<a>" * 20000 + b"</a>" * 20000 +
                              b"</office:body></office:document-content>")
    path = tmp_path / "deep.odt"
    with zipfile.ZipFile(path, "w") as z:
        for name, content in members.items():
            z.writestr(name, content)
    text, label = readers.read_file(str(path))
    assert text == "" and label.startswith("odf_error: ") and "nesting" in label


def damage(data, rng):
    with zipfile.ZipFile(io.BytesIO(data)) as z:
        members = {n: z.read(n) for n in z.namelist()}
    name = rng.choice(sorted(members))
    content = bytearray(members[name])
    for _ in range(rng.randint(1, 12)):
        if content:
            content[rng.randrange(len(content))] = rng.choice(b'<>/"=&;: 0123xyz\x00\xff')
    members[name] = bytes(content)
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w") as z:
        for member, body in members.items():
            z.writestr(member, body)
    return out.getvalue()


@pytest.mark.parametrize("name", ["book.xlsx", "deck.pptx", "Report.ODT", "legacy.xls"])
def test_damaged_copies_give_labels_quietly(tmp_path, readers, office_files, capfd, name):
    rng = random.Random(name)
    source = open(office_files[name], "rb").read()
    path = tmp_path / name
    prefix = {"xlsx": "xlsx", "pptx": "pptx", "ODT": "odt", "xls": "xls"}[name.rsplit(".", 1)[1]]
    for _ in range(60):
        if name.endswith(".xls"):
            data = bytearray(source)
            for _ in range(rng.randint(1, 30)):
                data[rng.randrange(len(data))] = rng.randrange(256)
            path.write_bytes(bytes(data))
        else:
            path.write_bytes(damage(source, rng))
        text, label = readers.read_file(str(path))
        assert label == prefix or label.startswith(("xlsx_error", "pptx_error", "odf_error", "xls_error"))
        assert not (label.endswith("_error") and text)
    assert capfd.readouterr() == ("", "")


def test_threads_give_the_serial_texts(readers, office_files, bombs):
    paths = list(office_files.values()) * 6 + [str(p) for p in bombs.values()]
    serial = [readers.read_file(p) for p in paths]
    with ThreadPoolExecutor(8) as pool:
        assert list(pool.map(readers.read_file, paths)) == serial


def test_chart_sheets_are_skipped(tmp_path, readers):
    """A chart sheet holds no cells; the streaming library fails on it, the reader passes over it."""
    xlsxwriter = pytest.importorskip("xlsxwriter")
    path = str(tmp_path / "chart.xlsx")
    book = xlsxwriter.Workbook(path)
    sheet = book.add_worksheet("Data")
    sheet.write_column("A1", [1, 2, 3])
    sheet.write_formula("B1", "=1/0", None, "#DIV/0!")
    chart_sheet = book.add_chartsheet("Chart")
    chart = book.add_chart({"type": "line"})
    chart.add_series({"values": "=Data!$A$1:$A$3"})
    chart_sheet.set_chart(chart)
    book.add_worksheet("After").write("A1", "x")
    book.close()
    assert readers.read_file(path) == ("[Sheet: Data]\n1 | #DIV/0!\n2 | \n3 | \n\n[Sheet: After]\nx", "xlsx")


# ---------------------------------------------------------------- namespaces declared inside elements

ELSEWHERE = "urn:elsewhere"
OPF_NS = "http://www.idpf.org/2007/opf"
DC_NS = "http://purl.org/dc/elements/1.1/"

# (file, member, what the element goes after, an element that binds the part's prefix, or its
# default namespace, to another namespace): inside it the names are not the format's, so "inner"
# is not read; after it they are again, so the file keeps all its text.
REBINDING = [
    ("Word.docx", "word/document.xml", "<w:body>", f'<w:p xmlns:w="{ELSEWHERE}"><w:r><w:t>inner</w:t></w:r></w:p>'),
    ("book.xlsx", "xl/worksheets/sheet1.xml", "<sheetData>",
     f'<row xmlns="{ELSEWHERE}" r="1"><c r="A1" t="inlineStr"><is><t>inner</t></is></c></row>'),
    ("deck.pptx", "ppt/slides/slide1.xml", "<p:spTree>",
     f'<p:sp xmlns:p="{ELSEWHERE}" xmlns:a="{ELSEWHERE}"><p:txBody><a:p><a:r><a:t>inner</a:t></a:r></a:p></p:txBody>'
     "</p:sp>"),
    ("Report.ODT", "content.xml", "<office:text>", f'<text:p xmlns:text="{ELSEWHERE}">inner</text:p>'),
    ("sheet.ods", "content.xml", "<table:table-cell>", f'<text:p xmlns:text="{ELSEWHERE}">inner</text:p>'),
    ("show.odp", "content.xml", "<draw:text-box>", f'<text:p xmlns:text="{ELSEWHERE}">inner</text:p>'),
]


@pytest.mark.parametrize("name, member, after, element", REBINDING, ids=[n for n, *_ in REBINDING])
def test_prefix_bound_again_inside_an_element_keeps_the_text_after_it(tmp_path, readers, office_files, word_file,
                                                                      name, member, after, element):
    source = word_file if name == "Word.docx" else office_files[name]
    path = rewritten(source, tmp_path / name, member, lambda xml: xml.replace(after, after + element, 1))
    expected = readers.read_file(source)
    assert expected[0] and "inner" not in expected[0]
    assert readers.read_file(path) == expected


def test_epub_package_binding_a_prefix_again_keeps_its_spine(tmp_path, readers):
    """The spine lists b before a: a package document that failed would give them in name order."""
    item = '<item id="{0}" href="{0}.xhtml" media-type="application/xhtml+xml"/>'
    opf = (f'<package xmlns="{OPF_NS}" xmlns:dc="{DC_NS}"><metadata xmlns="{ELSEWHERE}" xmlns:dc="{ELSEWHERE}">'
           f'<dc:title>inner</dc:title></metadata><manifest>{item.format("a")}{item.format("b")}<dc:x/></manifest>'
           '<spine><itemref idref="b"/><itemref idref="a"/></spine></package>')
    path = tmp_path / "rebound.epub"
    with zipfile.ZipFile(path, "w") as z:
        z.writestr("mimetype", "application/epub+zip")
        z.writestr("META-INF/container.xml", '<container xmlns="urn:oasis:names:tc:opendocument:xmlns:container">'
                                             '<rootfiles><rootfile full-path="content.opf"/></rootfiles></container>')
        z.writestr("content.opf", opf)
        z.writestr("a.xhtml", "<html><body><p>second</p></body></html>")
        z.writestr("b.xhtml", "<html><body><p>first</p></body></html>")
    assert readers.read_file(str(path)) == ("first\n\nsecond", "epub")


def test_xml_prefix_bound_again_inside_an_element_keeps_the_text_after_it(tmp_path, readers):
    path = tmp_path / "rebound.xml"
    path.write_text('<r xmlns:p="urn:o" xmlns="urn:d"><p:a xmlns:p="urn:i" xmlns="urn:j">inner<s/></p:a>after'
                    "<p:b>last</p:b><c>end</c></r>")
    assert readers.read_file(str(path)) == ("a: inner\nafter\nb: last\nc: end", "xml")


# ---------------------------------------------------------------- parts of millions of elements

def noise_comment(markup_bytes, seed=3):
    """A comment of random letters that keeps a member holding `markup_bytes` of repeated markup
    under the zip ratio cap, so that only what the reader keeps of the part bounds it."""
    rng = random.Random(seed)
    return "<!--" + "".join(rng.choices("abcdefghijklmnopqrstuvwxyz0123456789", k=markup_bytes // 60)) + "-->"


def rewritten(source, target, member, change):
    with zipfile.ZipFile(source) as z:
        members = {n: z.read(n) for n in z.namelist()}
    members[member] = change(members[member].decode()).encode()
    with zipfile.ZipFile(target, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data in members.items():
            z.writestr(name, data)
    return str(target)


def padded_copy(source, target, member, before, filler, count):
    """A copy of the package whose `member` holds `count` copies of `filler`, behind a comment of
    random letters, just before the last `before`."""
    def pad(text):
        at = text.rindex(before)
        return text[:at] + noise_comment(count * len(filler)) + filler * count + text[at:]
    return rewritten(source, target, member, pad)


def write_docx(path):
    import docx

    document = docx.Document()
    document.add_heading("Harbour fees", 1)
    document.add_paragraph("Paid in March by Kestrel Bay.")
    document.save(path)


@pytest.fixture(scope="module")
def word_file(tmp_path_factory):
    path = str(tmp_path_factory.mktemp("word") / "Word.docx")
    write_docx(path)
    return path


# (file, member, what the filler goes before, filler, copies): a million empty elements as a
# tree took some 300 MB; read as events, only what the reader needs is kept.
PADDED_PARTS = [
    ("Word.docx", "[Content_Types].xml", "</Types>", "<x/>", 1_000_000),
    ("Word.docx", "word/_rels/document.xml.rels", "</Relationships>", "<x/>", 1_000_000),
    ("Word.docx", "_rels/.rels", "</Relationships>", "<Relationship/>", 300_000),
    ("book.xlsx", "[Content_Types].xml", "</Types>", "<x/>", 1_000_000),
    ("book.xlsx", "xl/styles.xml", "</styleSheet>", "<x/>", 1_000_000),
    ("book.xlsx", "xl/workbook.xml", "</workbook>", "<x/>", 1_000_000),
    ("book.xlsx", "xl/_rels/workbook.xml.rels", "</Relationships>", "<x/>", 1_000_000),
    ("deck.pptx", "[Content_Types].xml", "</Types>", "<x/>", 1_000_000),
    ("deck.pptx", "ppt/presentation.xml", "</p:presentation>", "<x/>", 1_000_000),
    ("deck.pptx", "ppt/_rels/presentation.xml.rels", "</Relationships>", "<x/>", 1_000_000),
    ("deck.pptx", "ppt/slides/slide1.xml", "</p:txBody>", "<a:p/>", 1_000_000),
    ("deck.pptx", "ppt/notesSlides/notesSlide1.xml", "</p:txBody>", "<a:p/>", 1_000_000),
    ("Report.ODT", "META-INF/manifest.xml", "</manifest:manifest>", "<x/>", 1_000_000),
    ("Report.ODT", "content.xml", "</office:text>", "<text:p/>", 2_000_000),
]


@pytest.mark.parametrize("name, member, before, filler, count", PADDED_PARTS,
                         ids=[f"{n}:{m}" for n, m, *_ in PADDED_PARTS])
def test_part_of_millions_of_empty_elements_keeps_the_text(tmp_path, readers, monkeypatch, office_files, word_file,
                                                           name, member, before, filler, count):
    """Read in a worker with what the read adds held to 64 MB: the text is the text of the same
    file without the padding."""
    source = word_file if name == "Word.docx" else office_files[name]
    path = padded_copy(source, tmp_path / name, member, before, filler, count)
    expected = readers.read_file(source)
    assert expected[1] in ("docx", "xlsx", "pptx", "odt") and expected[0]
    # A rebound picture service sends the read to a worker forked for it: the limit then counts
    # only what this read adds, not what a pooled worker kept from earlier reads.
    monkeypatch.setattr(readers, "_caption_image", lambda picture: "")
    monkeypatch.setattr(readers, "READ_DEADLINE_SECONDS", 60.0)
    monkeypatch.setattr(readers, "READ_MEMORY_LIMIT_BYTES", 64 << 20)
    assert readers.read_file(path) == expected


def listing_first_slide(source, target, times, slide_change=None):
    """A copy of the deck whose slide list names its first slide `times` times."""
    import re

    with zipfile.ZipFile(source) as z:
        members = {n: z.read(n).decode() if n.endswith((".xml", ".rels")) else z.read(n) for n in z.namelist()}
    rid = re.search(r'Id="(\w+)"[^>]*Target="slides/slide1.xml"', members["ppt/_rels/presentation.xml.rels"]).group(1)
    deck = members["ppt/presentation.xml"]
    start, end = deck.index("<p:sldIdLst>") + len("<p:sldIdLst>"), deck.index("</p:sldIdLst>")
    members["ppt/presentation.xml"] = (deck[:start] + "".join(f'<p:sldId id="{256 + k}" r:id="{rid}"/>'
                                                              for k in range(times)) + deck[end:])
    if slide_change:
        members["ppt/slides/slide1.xml"] = slide_change(members["ppt/slides/slide1.xml"])
    with zipfile.ZipFile(target, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data in members.items():
            z.writestr(name, data)
    return str(target)


def test_slide_listed_many_times_is_read_once(tmp_path, readers, monkeypatch, office_files):
    """Each listing writes the slide's text under its own number, but the part is read once: 300
    listings of a slide of some 20 KB stay under a 1 MB cap on what the package may inflate."""
    path = listing_first_slide(office_files["deck.pptx"], tmp_path / "listed.pptx", 300,
                               lambda xml: xml.replace("</p:txBody>", "<a:p/>" * 3000 + "</p:txBody>", 1))
    first = readers.read_file(office_files["deck.pptx"])[0].split("\n\n")[0]
    assert first.startswith("[Slide 1]\n")
    monkeypatch.setattr(readers, "_ZIP_MAX_TOTAL_BYTES", 1 << 20)
    body = first.removeprefix("[Slide 1]\n")
    assert readers.read_file(path) == ("\n\n".join(f"[Slide {k}]\n{body}" for k in range(1, 301)), "pptx")


def test_slide_listings_past_the_text_bound_are_refused(tmp_path, readers, office_files):
    """The text a deck may give follows the file, 64 times its size plus 16 MB: 12,000 listings of
    a slide of 2 KB of text pass it."""
    words = " ".join(f"w{k:04d}" for k in range(400))
    path = listing_first_slide(office_files["deck.pptx"], tmp_path / "loud.pptx", 12_000,
                               lambda xml: xml.replace("first", words, 1))
    bound = 64 * os.path.getsize(path) + (16 << 20)
    assert readers.read_file(path) == ("", f"pptx_error: presentation text larger than {bound} bytes")


@pytest.mark.parametrize("name, member, before, filler, label", [
    ("book.xlsx", "xl/worksheets/sheet1.xml", "</sheetData>", "<row/>", "xlsx_error"),
    ("deck.pptx", "ppt/slides/slide1.xml", "</p:txBody>", "<a:p/>", "pptx_error"),
    ("Report.ODT", "content.xml", "</office:text>", "<text:p/>", "odf_error"),
])
def test_package_inflating_far_past_its_file_is_refused(tmp_path, readers, office_files, name, member, before,
                                                        filler, label):
    """30 MB of empty elements in a file of some 330 KB (the member under the ratio cap): what a
    package may inflate follows the file, 32 times its size plus 16 MB. 12 MB of them still read."""
    over = padded_copy(office_files[name], tmp_path / ("over-" + name), member, before, filler,
                       (30 << 20) // len(filler))
    size = os.path.getsize(over)
    bound = 32 * size + (16 << 20)
    assert bound < 30 << 20
    assert readers.read_file(over) == ("", f"{label}: zip contents too large for a file of {size} bytes "
                                           f"(over {bound} bytes inflated)")
    under = padded_copy(office_files[name], tmp_path / ("under-" + name), member, before, filler,
                        (12 << 20) // len(filler))
    assert readers.read_file(under) == readers.read_file(office_files[name])


# ---------------------------------------------------------------- one sheet part listed again and again

def workbook_listing_one_sheet(path, listings):
    """A workbook whose sheet list names one worksheet part `listings` times, under distinct names;
    the part holds 200 rows of about 50 characters."""
    ns = "http://schemas.openxmlformats.org/spreadsheetml/2006/main"
    rel = "http://schemas.openxmlformats.org/officeDocument/2006/relationships"
    pkg = "http://schemas.openxmlformats.org/package/2006"
    sheets = "".join(f'<sheet name="S{k}" sheetId="{k + 1}" r:id="rId1"/>' for k in range(listings))
    rows = "".join(f'<row r="{r}"><c r="A{r}" t="inlineStr"><is><t>harbour fee {r} paid in March by Kestrel'
                   f' Bay</t></is></c></row>' for r in range(1, 201))
    members = {
        "[Content_Types].xml": f'<Types xmlns="{pkg}/content-types"><Default Extension="rels" '
        'ContentType="application/vnd.openxmlformats-package.relationships+xml"/><Override PartName="/xl/workbook.xml" '
        'ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"/></Types>',
        "_rels/.rels": f'<Relationships xmlns="{pkg}/relationships"><Relationship Id="r1" Type="{rel}/officeDocument" '
        'Target="xl/workbook.xml"/></Relationships>',
        "xl/workbook.xml": f'<workbook xmlns="{ns}" xmlns:r="{rel}"><sheets>{sheets}</sheets></workbook>',
        "xl/_rels/workbook.xml.rels": f'<Relationships xmlns="{pkg}/relationships"><Relationship Id="rId1" '
        f'Type="{rel}/worksheet" Target="worksheets/sheet1.xml"/></Relationships>',
        "xl/worksheets/sheet1.xml": f'<worksheet xmlns="{ns}"><sheetData>{rows}</sheetData></worksheet>',
    }
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as archive:
        for name, text in members.items():
            archive.writestr(name, text)
    return str(path)


def test_a_sheet_part_listed_12000_times_is_refused_by_the_text_budget(tmp_path, readers):
    """Each listing writes the part's text again, charged to the text budget (64 times the file
    plus 16 MB): three listings give three copies; 12,000 (some 120 MB of text from a file of a
    few dozen KB) are refused."""
    few = workbook_listing_one_sheet(tmp_path / "few.xlsx", 3)
    text, label = readers.read_file(few)
    assert label == "xlsx" and text.count("harbour fee 200 paid") == 3 and text.startswith("[Sheet: S0]\n")
    many = workbook_listing_one_sheet(tmp_path / "many.xlsx", 12_000)
    budget = 64 * os.path.getsize(many) + (16 << 20)
    assert readers.read_file(many) == ("", f"xlsx_error: workbook text larger than {budget} bytes")
