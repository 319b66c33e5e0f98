"""Builders for the document files that the reader tests need: small PDFs written object by
object, Word packages written member by member, and pictures."""

import io
import zipfile
import zlib

import pytest

W_NS = "http://schemas.openxmlformats.org/wordprocessingml/2006/main"
R_NS = "http://schemas.openxmlformats.org/officeDocument/2006/relationships"
REL_BASE = "http://schemas.openxmlformats.org/officeDocument/2006/relationships"
WORD_MAIN = "application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"


# ---------------------------------------------------------------- pictures

def png_bytes(width, height, colour=(200, 30, 30)):
    from PIL import Image

    buffer = io.BytesIO()
    Image.new("RGB", (width, height), colour).save(buffer, "PNG")
    return buffer.getvalue()


def jpeg_bytes(width, height, colour=(30, 120, 30)):
    from PIL import Image

    buffer = io.BytesIO()
    Image.new("RGB", (width, height), colour).save(buffer, "JPEG")
    return buffer.getvalue()


# ---------------------------------------------------------------- PDF

class PdfImage:
    """An image XObject: its dictionary entries (PDF syntax) and its stream bytes as stored."""

    def __init__(self, width, height, data, entries):
        self.width, self.height, self.data, self.entries = width, height, data, entries

    @classmethod
    def rgb(cls, width, height, colour=(10, 20, 30)):
        samples = bytes(colour) * (width * height)
        return cls(width, height, zlib.compress(samples),
                   "/ColorSpace /DeviceRGB /BitsPerComponent 8 /Filter /FlateDecode")

    @classmethod
    def jpeg(cls, width, height):
        return cls(width, height, jpeg_bytes(width, height),
                   "/ColorSpace /DeviceRGB /BitsPerComponent 8 /Filter /DCTDecode")


def _escape_pdf_text(text):
    return text.replace("\\", "\\\\").replace("(", "\\(").replace(")", "\\)")


def make_pdf(pages):
    """A PDF whose pages each hold text lines (list of str) and images (list of PdfImage).

    pages: list of (lines, images). Written by hand so every byte of it is under the test's control.
    """
    objects = []  # object bodies, numbered from 1

    def add(body):
        objects.append(body)
        return len(objects)

    catalog = add(None)
    page_tree = add(None)
    font = add(b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>")
    page_ids = []
    for lines, images in pages:
        xobjects = []
        for k, image in enumerate(images):
            header = (f"<< /Type /XObject /Subtype /Image /Width {image.width} /Height {image.height} "
                      f"{image.entries} /Length {len(image.data)} >>\nstream\n").encode()
            xobjects.append((f"/Im{k}", add(header + image.data + b"\nendstream")))
        content = ["BT /F1 12 Tf 72 720 Td 14 TL"]
        content += [f"({_escape_pdf_text(line)}) Tj T*" for line in lines]
        content.append("ET")
        content += [f"q 100 0 0 100 {72 + 110 * k} 400 cm {name} Do Q" for k, (name, _) in enumerate(xobjects)]
        stream = "\n".join(content).encode("latin-1")
        contents = add(b"<< /Length %d >>\nstream\n" % len(stream) + stream + b"\nendstream")
        resources = "/Font << /F1 %d 0 R >>" % font
        if xobjects:
            resources += " /XObject << " + " ".join(f"{n} {i} 0 R" for n, i in xobjects) + " >>"
        page_ids.append(add(f"<< /Type /Page /Parent {page_tree} 0 R /MediaBox [0 0 612 792] "
                            f"/Resources << {resources} >> /Contents {contents} 0 R >>".encode()))
    objects[catalog - 1] = f"<< /Type /Catalog /Pages {page_tree} 0 R >>".encode()
    kids = " ".join(f"{i} 0 R" for i in page_ids)
    objects[page_tree - 1] = f"<< /Type /Pages /Kids [{kids}] /Count {len(page_ids)} >>".encode()
    return pdf_file(objects, catalog)


def pdf_file(objects, root):
    """The bytes of a PDF holding these object bodies, numbered from 1, with a cross-reference
    table that points at each and `root` as the catalog."""
    out = bytearray(b"%PDF-1.4\n")
    offsets = []
    for number, body in enumerate(objects, start=1):
        offsets.append(len(out))
        out += b"%d 0 obj\n" % number + body + b"\nendobj\n"
    xref = len(out)
    out += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objects) + 1)
    out += b"".join(b"%010d 00000 n \n" % offset for offset in offsets)
    out += b"trailer\n<< /Size %d /Root %d 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objects) + 1, root, xref)
    return bytes(out)


# ---------------------------------------------------------------- Word packages

def w_paragraph(text, style=None, raw_runs=None):
    props = f'<w:pPr><w:pStyle w:val="{style}"/></w:pPr>' if style else ""
    runs = raw_runs if raw_runs is not None else f'<w:r><w:t xml:space="preserve">{text}</w:t></w:r>'
    return f"<w:p>{props}{runs}</w:p>"


def w_table(rows):
    """rows: list of lists of cell texts; a cell may be (text, tcPr xml) for merges."""
    out = ["<w:tbl>"]
    for row in rows:
        out.append("<w:tr>")
        for cell in row:
            text, props = cell if isinstance(cell, tuple) else (cell, "")
            out.append(f"<w:tc>{'<w:tcPr>' + props + '</w:tcPr>' if props else ''}{w_paragraph(text)}</w:tc>")
        out.append("</w:tr>")
    out.append("</w:tbl>")
    return "".join(out)


def w_styles(styles, default_paragraph_name="Normal"):
    """styles: list of (style_id, name) paragraph styles."""
    entries = [f'<w:style w:type="paragraph" w:default="1" w:styleId="Normal"><w:name w:val="{default_paragraph_name}"/></w:style>']
    entries += [f'<w:style w:type="paragraph" w:styleId="{sid}"><w:name w:val="{name}"/></w:style>' for sid, name in styles]
    return f'<?xml version="1.0" encoding="UTF-8"?><w:styles xmlns:w="{W_NS}">{"".join(entries)}</w:styles>'


def make_docx(body_xml, styles_xml=None, relationships=(), media=None, document_xml=None,
              main_content_type=WORD_MAIN):
    """A Word package written member by member.

    relationships: (id, type suffix, target, external) of the main part besides its styles.
    media: {member name: bytes}.
    """
    document = document_xml or (f'<?xml version="1.0" encoding="UTF-8"?>'
                                f'<w:document xmlns:w="{W_NS}" xmlns:r="{R_NS}"><w:body>{body_xml}</w:body></w:document>')
    rels = []
    if styles_xml is not None:
        rels.append(f'<Relationship Id="rIdStyles" Type="{REL_BASE}/styles" Target="styles.xml"/>')
    for rid, kind, target, external in relationships:
        mode = ' TargetMode="External"' if external else ""
        rels.append(f'<Relationship Id="{rid}" Type="{REL_BASE}/{kind}" Target="{target}"{mode}/>')
    pkg_ns = "http://schemas.openxmlformats.org/package/2006/relationships"
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("[Content_Types].xml",
                   '<?xml version="1.0" encoding="UTF-8"?>'
                   '<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">'
                   '<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>'
                   '<Default Extension="xml" ContentType="application/xml"/>'
                   '<Default Extension="png" ContentType="image/png"/>'
                   f'<Override PartName="/word/document.xml" ContentType="{main_content_type}"/>'
                   '<Override PartName="/word/styles.xml" '
                   'ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.styles+xml"/></Types>')
        z.writestr("_rels/.rels",
                   f'<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="{pkg_ns}">'
                   f'<Relationship Id="rId1" Type="{REL_BASE}/officeDocument" Target="word/document.xml"/>'
                   '</Relationships>')
        z.writestr("word/document.xml", document)
        z.writestr("word/_rels/document.xml.rels",
                   f'<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="{pkg_ns}">{"".join(rels)}</Relationships>')
        if styles_xml is not None:
            z.writestr("word/styles.xml", styles_xml)
        for name, data in (media or {}).items():
            z.writestr(name, data)
    return buffer.getvalue()


# ---------------------------------------------------------------- picture services

class PictureServices:
    """Stand-ins for OCR and captioning, installed in the readers module for one test."""

    def __init__(self, readers, monkeypatch):
        self.ocr_calls, self.caption_calls = [], []
        self.ocr_result = lambda picture: f"ocr {picture.width}x{picture.height}"
        self.caption_result = lambda picture: f"picture {picture.width}x{picture.height}"
        monkeypatch.setattr(readers, "HAS_OCR", True)
        monkeypatch.setattr(readers, "HAS_FLORENCE", True)
        monkeypatch.setattr(readers, "HAS_PILLOW", True)
        monkeypatch.setattr(readers, "_ocr_image", self._ocr)
        monkeypatch.setattr(readers, "_caption_image", self._caption)

    def _ocr(self, picture):
        self.ocr_calls.append(picture)
        return self.ocr_result(picture), "ocr-test"

    def _caption(self, picture):
        self.caption_calls.append(picture)
        return self.caption_result(picture)


@pytest.fixture
def readers():
    import vexo_retrieval.readers as module

    return module


@pytest.fixture
def services(readers, monkeypatch):
    return PictureServices(readers, monkeypatch)
