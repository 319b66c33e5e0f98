"""Word reader: paragraphs and heading marks, tables, picture descriptions, hostile packages."""

import os
import io
import zipfile

import pytest

from readers_fixtures import (W_NS, make_docx, png_bytes, readers, services, w_paragraph,  # noqa: F401
                              w_styles, w_table)


def write(tmp_path, data, name="doc.docx"):
    path = tmp_path / name
    path.write_bytes(data)
    return str(path)


@pytest.mark.parametrize("style_name, block", [
    ("Heading 1", "# Text"),
    ("Heading 3", "### Text"),
    ("Heading 10", "########## Text"),
    ("heading 2", "## Text"),  # Word's built-in name, shown capitalised
    ("Heading", "# Text"),
    ("Heading1", "# Text"),
    ("Headings", "# Text"),
    ("Heading 0", " Text"),
    ("Heading Heading 2", "## Text"),
    ("Title", "Text"),
    ("heading 12", "Text"),
    ("HEADING 1", "Text"),
])
def test_heading_marks_from_style_names(tmp_path, readers, style_name, block):
    data = make_docx(w_paragraph("  Text  ", style="S1"), styles_xml=w_styles([("S1", style_name)]))
    assert readers.read_docx(write(tmp_path, data)) == (block, "docx")


def test_paragraph_styles_resolve_like_word(tmp_path, readers):
    styles = (f'<w:styles xmlns:w="{W_NS}">'
              '<w:style w:type="character" w:styleId="Chr"><w:name w:val="Heading 4"/></w:style>'
              '<w:style w:type="paragraph" w:styleId="NoName"/>'
              '<w:style w:type="paragraph" w:default="1" w:styleId="Base"><w:name w:val="Heading 2"/></w:style>'
              '</w:styles>')
    body = w_paragraph("unknown id", style="Missing") + w_paragraph("character style", style="Chr") + \
        w_paragraph("no name", style="NoName") + w_paragraph("no style")
    text, label = readers.read_docx(write(tmp_path, make_docx(body, styles_xml=styles)))
    assert text.split("\n\n") == ["## unknown id", "## character style", "no name", "## no style"]


def test_package_without_styles_part_has_no_headings(tmp_path, readers):
    body = w_paragraph("Chapter", style="Heading2") + w_paragraph("Body", style="Custom")
    assert readers.read_docx(write(tmp_path, make_docx(body))) == ("Chapter\n\nBody", "docx")


def test_blocks_paragraphs_first_then_tables(tmp_path, readers):
    body = (w_paragraph("Intro", style="H1") + w_table([["cell a", "cell b"]]) + w_paragraph("   ") +
            w_paragraph("\t", style="H1") + w_paragraph("Outro", style="H1") + w_table([["", " "], ["x", ""]]))
    data = make_docx(body, styles_xml=w_styles([("H1", "Heading 1")]))
    assert readers.read_docx(write(tmp_path, data)) == ("# Intro\n\n# Outro\n\ncell a | cell b\n\nx | ", "docx")


@pytest.mark.parametrize("rows, expected", [
    ([["a", "", "c"]], "a |  | c"),
    ([[" ", ""], ["", "\t"]], ""),
    ([[" padded ", "two\u00a0"]], "padded | two"),
    ([[("wide", '<w:gridSpan w:val="2"/>'), "z"]], "wide | wide | z"),
    ([[("top", '<w:vMerge w:val="restart"/>'), "r1"], [("", "<w:vMerge/>"), "r2"]], "top | r1\ntop | r2"),
    ([[("orphan", "<w:vMerge/>"), "r1"]], "orphan | r1"),
])
def test_table_rows(tmp_path, readers, rows, expected):
    text, label = readers.read_docx(write(tmp_path, make_docx(w_table(rows))))
    assert (text, label) == (expected, "docx")


def test_tables_made_by_a_word_library(tmp_path, readers):
    import docx

    document = docx.Document()
    document.add_heading("Report", 1)
    table = document.add_table(rows=3, cols=3)
    table.cell(0, 0).text, table.cell(0, 2).text = "a", "c"
    table.cell(1, 0).merge(table.cell(1, 1)).text = "merged"
    table.cell(1, 2).merge(table.cell(2, 2)).text = "tall"
    table.cell(2, 0).paragraphs[0].add_run("line one")
    table.cell(2, 0).add_paragraph("line two")
    document.add_paragraph("Closing words.")
    path = tmp_path / "lib.docx"
    document.save(str(path))
    expected = ("# Report\n\nClosing words.\n\n"
                "a |  | c\nmerged | merged | tall\nline one\nline two |  | tall")
    assert readers.read_file(str(path)) == (expected, "docx")


def test_run_contents(tmp_path, readers):
    runs = ('<w:r><w:t>a</w:t><w:tab/><w:t>b</w:t><w:br/><w:t>c</w:t><w:br w:type="page"/>'
            '<w:noBreakHyphen/><w:cr/><w:ptab/><w:delText>gone</w:delText><w:instrText>PAGE</w:instrText></w:r>'
            '<w:hyperlink><w:r><w:t>link</w:t></w:r></w:hyperlink>'
            '<w:ins><w:r><w:t>tracked</w:t></w:r></w:ins>')
    data = make_docx(w_paragraph("", raw_runs=runs))
    assert readers.read_docx(write(tmp_path, data)) == ("a\tb\nc-\n\tlink", "docx")


def picture_document(pictures, extra_relationships=()):
    relationships = [(f"rIdImg{k}", "image", f"media/p{k}.png", False) for k in range(len(pictures))]
    media = {f"word/media/p{k}.png": data for k, data in enumerate(pictures)}
    return make_docx(w_paragraph("Words"), relationships=relationships + list(extra_relationships), media=media)


def test_pictures_described_in_relationship_order(tmp_path, readers, services):
    data = picture_document([png_bytes(100, 100), png_bytes(99, 500), png_bytes(300, 120)])
    services.caption_result = lambda p: f"shape {p.width}\nsecond line"
    expected = "Words\n\n[VISUAL]\nshape 100\nsecond line\n\n[VISUAL]\nshape 300\nsecond line"
    assert readers.read_docx(write(tmp_path, data)) == (expected, "docx+visual")
    assert all(p.format == "png" for p in services.caption_calls)


def test_undescribable_pictures_leave_the_plain_label(tmp_path, readers, services):
    linked = [("rIdLink", "image", "http://example.invalid/a.png", True), ("rIdGone", "image", "media/none.png", False)]
    data = picture_document([b"\x89PNG damaged", png_bytes(120, 120)], extra_relationships=linked)
    services.caption_result = lambda p: " \n "
    assert readers.read_docx(write(tmp_path, data)) == ("Words", "docx")
    assert len(services.caption_calls) == 1


def test_only_pictures_gives_visual_block_alone(tmp_path, readers, services):
    data = make_docx(w_paragraph(" "), relationships=[("r1", "image", "media/a.png", False)],
                     media={"word/media/a.png": png_bytes(128, 128)})
    assert readers.read_docx(write(tmp_path, data)) == ("[VISUAL]\npicture 128x128", "docx+visual")


@pytest.mark.parametrize("flag", ["HAS_FLORENCE", "HAS_PILLOW"])
def test_no_pictures_opened_without_captioning(tmp_path, readers, services, monkeypatch, flag):
    monkeypatch.setattr(readers, flag, False)
    assert readers.read_docx(write(tmp_path, picture_document([png_bytes(200, 200)]))) == ("Words", "docx")
    assert services.caption_calls == []


def zip_bytes(members, compression=zipfile.ZIP_DEFLATED):
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", compression) as z:
        for name, data in members.items():
            z.writestr(name, data)
    return buffer.getvalue()


def replace_member(docx_bytes, name, data):
    with zipfile.ZipFile(io.BytesIO(docx_bytes)) as z:
        members = {n: z.read(n) for n in z.namelist()}
    members[name] = data
    return zip_bytes(members)


BILLION_LAUGHS = ('<?xml version="1.0"?><!DOCTYPE d [<!ENTITY a "aaaaaaaaaa">'
                  + "".join(f'<!ENTITY {chr(98 + k)} "{("&" + chr(97 + k) + ";") * 10}">' for k in range(9))
                  + f']><w:document xmlns:w="{W_NS}"><w:body><w:p><w:r><w:t>&j;</w:t></w:r></w:p></w:body></w:document>')
EXTERNAL_ENTITY = ('<?xml version="1.0"?><!DOCTYPE d [<!ENTITY x SYSTEM "file:///etc/passwd">]>'
                   f'<w:document xmlns:w="{W_NS}"><w:body><w:p><w:r><w:t>&x;</w:t></w:r></w:p></w:body></w:document>')
DEEP = (f'<w:document xmlns:w="{W_NS}"><w:body>' + "<w:p>" * 2000 + "</w:p>" * 2000 + "</w:body></w:document>")


@pytest.mark.parametrize("make, message", [
    (lambda: b"this is not a zip", "docx_error: not a valid package: not a zip archive"),
    (lambda: make_docx("", main_content_type="application/vnd.ms-excel.main+xml"), "is not a Word file"),
    (lambda: make_docx("", document_xml="<w:document"), "line 1"),
    (lambda: make_docx("", document_xml=f'<w:document xmlns:w="{W_NS}"/>'), "no body"),
    (lambda: make_docx("", document_xml=BILLION_LAUGHS), "entity declarations are not allowed"),
    (lambda: make_docx("", document_xml=EXTERNAL_ENTITY), "entity declarations are not allowed"),
    (lambda: make_docx("", document_xml=DEEP), "nesting deeper than"),
    (lambda: replace_member(make_docx(""), "word/document.xml", b" " * (300 << 20)), "too large"),
    (lambda: replace_member(make_docx(""), "word/document.xml", b"<" + b" " * (20 << 20)), "compressed too well"),
    (lambda: zip_bytes({"[Content_Types].xml": "<Types/>"}), "no main document part"),
    (lambda: make_docx("")[:200], "docx_error: not a valid package: "),
], ids=["not a zip", "other office type", "bad xml", "no body", "entity expansion", "external entity",
        "deep nesting", "member too large", "zip bomb", "no main part", "truncated"])
def test_damaged_and_hostile_packages_give_docx_error(tmp_path, readers, make, message):
    text, label = readers.read_docx(write(tmp_path, make()))
    assert text == "" and label.startswith("docx_error: ") and message in label
    assert "root:" not in label


def test_caps_follow_the_module_limits(tmp_path, readers, monkeypatch):
    path = write(tmp_path, make_docx(w_paragraph("x" * 5000)))
    monkeypatch.setattr(readers, "_ZIP_MAX_MEMBER_BYTES", 1000)
    assert "too large" in readers.read_docx(path)[1]
    monkeypatch.setattr(readers, "_ZIP_MAX_MEMBER_BYTES", 1 << 30)
    monkeypatch.setattr(readers, "_XML_MAX_DEPTH", 3)
    assert "nesting deeper than 3" in readers.read_docx(path)[1]
    monkeypatch.setattr(readers, "_MAX_FILE_BYTES", 10)
    assert readers.read_docx(path) == ("", "read_error: the file is larger than 10 bytes")


def test_missing_file(tmp_path, readers):
    assert readers.read_docx(str(tmp_path / "gone.docx")) == ("", f"docx_error: Package not found at '{tmp_path / 'gone.docx'}'")


@pytest.mark.parametrize("document", [
    f'<ns0:document xmlns:ns0="{W_NS}"><ns0:body><ns0:p><ns0:r><ns0:t>any prefix</ns0:t></ns0:r></ns0:p></ns0:body></ns0:document>',
    f'<document xmlns="{W_NS}"><body><p><r><t>any prefix</t></r></p></body></document>',
    f'<w:document xmlns:w="urn:other"><w:body xmlns:w="{W_NS}"><w:p><w:r><w:t>any prefix</w:t></w:r></w:p></w:body></w:document>',
], ids=["other prefix", "default namespace", "redeclared prefix"])
def test_namespaces_matter_not_prefixes(tmp_path, readers, document):
    text = readers.read_docx(write(tmp_path, make_docx("", document_xml=document)))
    expected = ("", "docx_error: the main document part holds no Word document") if "urn:other" in document else ("any prefix", "docx")
    assert text == expected


def test_unbound_prefix_is_an_error(tmp_path, readers):
    document = "<w:document><w:body/></w:document>"
    text, label = readers.read_docx(write(tmp_path, make_docx("", document_xml=document)))
    assert text == "" and "unbound prefix" in label


def test_total_size_cap(tmp_path, readers, monkeypatch):
    path = write(tmp_path, make_docx(w_paragraph("words " * 200), styles_xml=w_styles([])))
    monkeypatch.setattr(readers, "_ZIP_MAX_TOTAL_BYTES", 1500)
    assert "zip contents too large" in readers.read_docx(path)[1]


def picture_file(kind, width, height):
    from PIL import Image

    buffer = io.BytesIO()
    image = Image.new("RGB", (width, height), (90, 90, 200))
    image.save(buffer, kind, **({"compression": "tiff_lzw"} if kind == "TIFF" else {}))
    return buffer.getvalue()


@pytest.mark.parametrize("kind, label", [("PNG", "png"), ("JPEG", "jpg"), ("GIF", "gif"), ("BMP", "bmp"),
                                         ("WEBP", "webp"), ("TIFF", "tif"), ("JPEG2000", "jp2")])
def test_picture_formats_are_sized_from_their_headers(tmp_path, readers, services, kind, label):
    from PIL import features

    if kind in ("WEBP", "JPEG2000") and not features.check({"WEBP": "webp", "JPEG2000": "jpg_2000"}[kind]):
        pytest.skip(f"Pillow here cannot write {kind}")
    data = make_docx(w_paragraph("Words"), relationships=[("r1", "image", "media/a.bin", False)],
                     media={"word/media/a.bin": picture_file(kind, 321, 123)})
    assert readers.read_docx(write(tmp_path, data))[1] == "docx+visual"
    (picture,) = services.caption_calls
    assert (picture.format, picture.width, picture.height, picture.size) == (label, 321, 123, (321, 123))


@pytest.mark.parametrize("merge, bars", [
    ('<w:vMerge w:val="restart"/>', 399), ("<w:vMerge/>", 399),
    ('<w:gridSpan w:val="3"/>', 3 * 399),  # "end" then 399 cells of three columns each
])
def test_empty_merged_cells_cost_their_reading_not_a_node_each(tmp_path, readers, monkeypatch, merge, bars):
    """400 x 400 empty merged or spanned cells: some 9 MB of markup and no text. Held as an element
    tree they once took far more memory than 96 MB; read as events they stay well inside it."""
    import random

    rng = random.Random(7)  # cell widths that do not compress away, so the zip ratio cap allows it
    rows = [[("", f'<w:tcW w:w="{rng.randrange(10 ** 6)}"/>{merge}') for _ in range(400)] for _ in range(400)]
    rows[-1][0] = ("end", "")
    path = write(tmp_path, make_docx(w_table(rows)), "merged.docx")
    monkeypatch.setattr(readers, "READ_DEADLINE_SECONDS", 30.0)
    monkeypatch.setattr(readers, "READ_MEMORY_LIMIT_BYTES", 96 << 20)
    text, label = readers.read_file(path)
    assert (text, label) == ("end" + " | " * bars, "docx")


def test_merged_cells_cannot_amplify_text_without_bound(tmp_path, readers):
    wide = make_docx(w_table([[("x", '<w:gridSpan w:val="1000000000"/>')]]))
    text, label = readers.read_docx(write(tmp_path, wide, "wide.docx"))
    assert text == "" and label.startswith("docx_error: document text larger than")
    rows = [[("y" * 2000, '<w:vMerge w:val="restart"/>')]] + [[("", "<w:vMerge/>")]] * 2000
    tall_path = write(tmp_path, make_docx(w_table(rows)), "tall.docx")
    text, label = readers.read_docx(tall_path)
    assert label == "docx" and text.count("y" * 2000) == 2001
    # The bound follows the file: 64 times its size plus 16 MB, here passed by 1,001 copies of 20 KB.
    taller = [[("y" * 20_000, '<w:vMerge w:val="restart"/>')]] + [[("", "<w:vMerge/>")]] * 1000
    taller_path = write(tmp_path, make_docx(w_table(taller)), "taller.docx")
    bound = 64 * os.path.getsize(taller_path) + (16 << 20)
    assert readers.read_docx(taller_path) == ("", f"docx_error: document text larger than {bound} bytes")


def dense_merge_document(cells):
    """Rows of empty merged cells behind a comment of random letters: the markup inflates to many
    times the file while the member stays under the zip ratio cap."""
    import random

    rng = random.Random(5)
    noise = "".join(rng.choice("abcdefghijklmnopqrstuvwxyz0123456789") for _ in range(cells // 2))
    row = "<w:tr>" + "<w:tc><w:tcPr><w:vMerge/></w:tcPr><w:p/></w:tc>" * 1000 + "</w:tr>"
    return (f'<?xml version="1.0"?><w:document xmlns:w="{W_NS}"><w:body><!--{noise}--><w:tbl>'
            + row * (cells // 1000) + "</w:tbl></w:body></w:document>")


def test_package_inflating_far_past_its_file_is_refused_before_parsing(tmp_path, readers):
    """About 30 MB of merged-cell markup in a file of some 250 KB (each member under the ratio cap):
    what a package may inflate follows the file, 32 times its size plus 16 MB."""
    path = write(tmp_path, make_docx("", document_xml=dense_merge_document(640_000)), "dense.docx")
    size = os.path.getsize(path)
    with zipfile.ZipFile(path) as z:
        member = z.getinfo("word/document.xml")
    assert member.file_size // member.compress_size < 200  # the ratio cap alone lets it through
    bound = 32 * size + (16 << 20)
    assert member.file_size > bound
    assert readers.read_docx(path) == (
        "", f"docx_error: zip contents too large for a file of {size} bytes (over {bound} bytes inflated)")
    # The same markup, smaller than the bound, still reads.
    small = write(tmp_path, make_docx("", document_xml=dense_merge_document(100_000)), "small.docx")
    assert readers.read_docx(small) == ("", "docx")
