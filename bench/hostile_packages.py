"""Hostile packages written here for bench_hostile_inputs.py: valid Word, Excel, PowerPoint,
OpenDocument and EPUB files whose text is MARKER, with one part padded by millions of empty
elements (a comment of random letters keeps each member under the zip ratio cap, so only what the
reader keeps of the part bounds it), a slide or an e-book document listed many times, and parts
that inflate past what a file of their size may cost."""

import random
import zipfile

MARKER = "Kestrel harbour ledger"
EMPTY_ELEMENTS = 5_000_000

PKG = "http://schemas.openxmlformats.org/package/2006"
REL = "http://schemas.openxmlformats.org/officeDocument/2006/relationships"
DOC = "application/vnd.openxmlformats-officedocument"
W = "http://schemas.openxmlformats.org/wordprocessingml/2006/main"
S = "http://schemas.openxmlformats.org/spreadsheetml/2006/main"
P = "http://schemas.openxmlformats.org/presentationml/2006/main"
A = "http://schemas.openxmlformats.org/drawingml/2006/main"


def noise(inflated_bytes, ratio=130, seed=5):
    """A comment of random letters that makes a member of `inflated_bytes` compress about `ratio`
    times: under the zip ratio cap of 200, however well the rest of it compresses."""
    rng = random.Random(seed)
    count = int(inflated_bytes / ratio * 8 / 5.1)
    return "<!--" + "".join(rng.choice("abcdefghijklmnopqrstuvwxyz0123456789") for _ in range(count)) + "-->"


def padded(head, tail, count=EMPTY_ELEMENTS, element="<x/>"):
    """`head`, a noise comment, `count` copies of `element`, then `tail`."""
    return head + noise(count * len(element)) + element * count + tail


def write_zip(path, members):
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED, compresslevel=9) as z:
        for name, data in members.items():
            z.writestr(name, data)


def rels(*entries):
    return (f'<Relationships xmlns="{PKG}/relationships">'
            + "".join(f'<Relationship Id="{i}" Type="{REL}/{t}" Target="{target}"/>' for i, t, target in entries)
            + "</Relationships>")


def types(*overrides):
    return (f'<Types xmlns="{PKG}/content-types">'
            f'<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>'
            + "".join(f'<Override PartName="{p}" ContentType="{t}"/>' for p, t in overrides) + "</Types>")


def docx(pad=None):
    members = {
        "[Content_Types].xml": types(("/word/document.xml", f"{DOC}.wordprocessingml.document.main+xml")),
        "_rels/.rels": rels(("r1", "officeDocument", "word/document.xml")),
        "word/document.xml": f'<w:document xmlns:w="{W}"><w:body><w:p><w:r><w:t>{MARKER}</w:t></w:r></w:p>'
                             "</w:body></w:document>",
        "word/_rels/document.xml.rels": rels(),
    }
    if pad:
        member = pad
        head, tail = members[member].rsplit("</", 1)
        members[member] = padded(head, "</" + tail)
    return members


def xlsx(pad=None, sheet_xml=None, shared=""):
    members = {
        "[Content_Types].xml": types(("/xl/workbook.xml", f"{DOC}.spreadsheetml.sheet.main+xml"),
                                     ("/xl/sharedStrings.xml", f"{DOC}.spreadsheetml.sharedStrings+xml")),
        "_rels/.rels": rels(("r1", "officeDocument", "xl/workbook.xml")),
        "xl/workbook.xml": f'<workbook xmlns="{S}" xmlns:r="{REL}"><sheets><sheet name="S" sheetId="1" r:id="rId1"/>'
                           "</sheets></workbook>",
        "xl/_rels/workbook.xml.rels": rels(("rId1", "worksheet", "worksheets/sheet1.xml")),
        "xl/styles.xml": f'<styleSheet xmlns="{S}"><cellXfs count="1"><xf numFmtId="0"/></cellXfs></styleSheet>',
        "xl/sharedStrings.xml": f'<sst xmlns="{S}">{shared}</sst>',
        "xl/worksheets/sheet1.xml": sheet_xml or (
            f'<worksheet xmlns="{S}"><sheetData><row r="1"><c r="A1" t="inlineStr"><is><t>{MARKER}</t></is></c>'
            "</row></sheetData></worksheet>"),
    }
    if pad:
        head, tail = members[pad].rsplit("</", 1)
        members[pad] = padded(head, "</" + tail)
    return members


def slide(body):
    return (f'<p:sld xmlns:p="{P}" xmlns:a="{A}"><p:cSld><p:spTree><p:sp><p:txBody>{body}</p:txBody></p:sp>'
            "</p:spTree></p:cSld></p:sld>")


def pptx(slide_xml=None, listings=1, pad=None):
    members = {
        "[Content_Types].xml": types(("/ppt/presentation.xml", f"{DOC}.presentationml.presentation.main+xml")),
        "_rels/.rels": rels(("r1", "officeDocument", "ppt/presentation.xml")),
        "ppt/presentation.xml": f'<p:presentation xmlns:p="{P}" xmlns:r="{REL}"><p:sldIdLst>'
                                + f'<p:sldId id="256" r:id="rId1"/>' * listings + "</p:sldIdLst></p:presentation>",
        "ppt/_rels/presentation.xml.rels": rels(("rId1", "slide", "slides/slide1.xml")),
        "ppt/slides/slide1.xml": slide_xml or slide(f"<a:p><a:r><a:t>{MARKER}</a:t></a:r></a:p>"),
    }
    if pad:
        head, tail = members[pad].rsplit("</", 1)
        members[pad] = padded(head, "</" + tail)
    return members


ODF_OFFICE = "urn:oasis:names:tc:opendocument:xmlns:office:1.0"
ODF_TEXT = "urn:oasis:names:tc:opendocument:xmlns:text:1.0"
ODF_MANIFEST = "urn:oasis:names:tc:opendocument:xmlns:manifest:1.0"


def odt(content_body=None, pad_manifest=False):
    manifest = (f'<manifest:manifest xmlns:manifest="{ODF_MANIFEST}">'
                '<manifest:file-entry manifest:full-path="/" manifest:media-type="application/vnd.oasis.opendocument.text"/>'
                '<manifest:file-entry manifest:full-path="content.xml" manifest:media-type="text/xml"/>')
    manifest = padded(manifest, "</manifest:manifest>") if pad_manifest else manifest + "</manifest:manifest>"
    body = content_body or f"<text:p>{MARKER}</text:p>"
    return {
        "mimetype": "application/vnd.oasis.opendocument.text",
        "META-INF/manifest.xml": manifest,
        "content.xml": f'<office:document-content xmlns:office="{ODF_OFFICE}" xmlns:text="{ODF_TEXT}"><office:body>'
                       f"<office:text>{body}</office:text></office:body></office:document-content>",
    }


def epub(itemrefs=1, items=1, chapter=None, pad_package=False):
    chapter = chapter or f"<html><body><p>{MARKER}</p></body></html>"
    manifest = "".join(f'<item id="c{k}" href="chapter.xhtml" media-type="application/xhtml+xml"/>' for k in range(items))
    spine = "".join(f'<itemref idref="c{k % items}"/>' for k in range(itemrefs))
    return {
        "mimetype": "application/epub+zip",
        "META-INF/container.xml": '<container xmlns="urn:oasis:names:tc:opendocument:xmlns:container"><rootfiles>'
                                  '<rootfile full-path="OEBPS/content.opf"/></rootfiles></container>',
        "OEBPS/content.opf": f'<package xmlns="http://www.idpf.org/2007/opf"><manifest>{manifest}</manifest>'
                             f"<spine>{spine}</spine>" + (padded("", "") if pad_package else "") + "</package>",
        "OEBPS/chapter.xhtml": chapter,
    }


def dense(count, element, inflated_ratio=150):
    """`count` copies of `element` behind noise: a member compressing about 150 times."""
    return noise(count * len(element), inflated_ratio) + element * count


# Each file: its members, and whether the reader must keep MARKER (a valid document) or may refuse it.
def hostile_packages():
    # About 19 MB of markup each, inside what a file of their size may inflate.
    empty_paragraphs = slide(padded(f"<a:p><a:r><a:t>{MARKER}</a:t></a:r></a:p>", "", 3_300_000, "<a:p/>"))
    many_paragraphs = slide(padded(f"<a:p><a:r><a:t>{MARKER}</a:t></a:r></a:p>", "", 100_000, "<a:p/>"))
    cells = "".join(f'<c r="A{r}"/>' for r in range(1, 1001))
    sheet_rows = f'<row r="1">{cells}</row>'
    return {
        "docx-content-types-5M-empty.docx": (docx(pad="[Content_Types].xml"), True),
        "docx-document-rels-5M-empty.docx": (docx(pad="word/_rels/document.xml.rels"), True),
        "xlsx-styles-5M-empty.xlsx": (xlsx(pad="xl/styles.xml"), True),
        "xlsx-workbook-5M-empty.xlsx": (xlsx(pad="xl/workbook.xml"), True),
        "xlsx-workbook-rels-5M-empty.xlsx": (xlsx(pad="xl/_rels/workbook.xml.rels"), True),
        "xlsx-shared-strings-4M-empty.xlsx": (xlsx(shared=padded("", "", 4_000_000, "<si/>")), True),
        "pptx-content-types-5M-empty.pptx": (pptx(pad="[Content_Types].xml"), True),
        "pptx-presentation-5M-empty.pptx": (pptx(pad="ppt/presentation.xml"), True),
        "pptx-slide-3M-empty-paragraphs.pptx": (pptx(slide_xml=empty_paragraphs), True),
        "pptx-slide-listed-20000-times.pptx": (pptx(slide_xml=many_paragraphs, listings=20_000), True),
        "odt-manifest-5M-empty.odt": (odt(pad_manifest=True), True),
        "odt-content-2M-empty-paragraphs.odt": (odt(content_body=padded(f"<text:p>{MARKER}</text:p>", "", 2_100_000,
                                                                        "<text:p/>")), True),
        # Each listing gives the chapter's text again: 99 million characters from a few KB, refused
        # by the book's text budget.
        "epub-spine-30000-listings.epub": (epub(itemrefs=30_000, chapter="<p>" + MARKER + " " + "x" * 3300 + "</p>"),
                                           False),
        "epub-manifest-20000-items.epub": (epub(itemrefs=20_000, items=20_000), True),
        "epub-package-5M-empty.epub": (epub(pad_package=True), True),
        # Past what a file of its size may inflate (32 times it plus 16 MB), each member under the
        # ratio cap: refused before it is parsed.
        "xlsx-sheet-inflating-past-the-file.xlsx": (xlsx(sheet_xml=f'<worksheet xmlns="{S}"><sheetData>'
                                                         + dense(3_750, sheet_rows) + "</sheetData></worksheet>"),
                                                    False),
        "pptx-slide-inflating-past-the-file.pptx": (pptx(slide_xml=slide(dense(8_000_000, "<a:p/>"))), False),
        "odt-content-inflating-past-the-file.odt": (odt(content_body=dense(5_000_000, "<text:p/>")), False),
        "epub-chapter-inflating-past-the-file.epub": (epub(chapter=dense(10_000_000, "<p></p>")), False),
    }


def write_hostile_packages(folder):
    """Writes the files into `folder`; returns {path: whether MARKER must be kept}."""
    out = {}
    for name, (members, keeps_text) in hostile_packages().items():
        path = folder / name
        write_zip(path, members)
        out[path] = keeps_text
    return out
