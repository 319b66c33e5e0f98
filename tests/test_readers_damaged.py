"""Damaged files stay inside their reader: a label, never an exception or a line on stderr."""

import io
import random
import zipfile

import docx
import pytest

from readers_fixtures import PdfImage, make_pdf, png_bytes, readers, services  # noqa: F401


def sample_pdf():
    return make_pdf([(["Some text on the first page"], [PdfImage.rgb(100, 100), PdfImage.jpeg(120, 120)]),
                     ([], [PdfImage.rgb(30, 30)])])


def sample_docx():
    document = docx.Document()
    document.add_heading("Heading", 1)
    document.add_paragraph("hello")
    table = document.add_table(rows=2, cols=2)
    table.cell(0, 0).merge(table.cell(1, 1)).text = "merged"
    document.add_picture(io.BytesIO(png_bytes(120, 120)))
    buffer = io.BytesIO()
    document.save(buffer)
    return buffer.getvalue()


def flip_bytes(data, rng, alphabet=None):
    data = bytearray(data)
    for _ in range(rng.randint(1, 20)):
        data[rng.randrange(len(data))] = rng.choice(alphabet) if alphabet else rng.randrange(256)
    return bytes(data)


def damage_docx_member(data, rng):
    with zipfile.ZipFile(io.BytesIO(data)) as z:
        members = {n: z.read(n) for n in z.namelist()}
    name = rng.choice(["word/document.xml", "word/styles.xml", "word/_rels/document.xml.rels", "[Content_Types].xml"])
    members[name] = flip_bytes(members[name], rng, b'<>/"=&;: wxyz\x00\xff')
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w") as z:
        for member, content in members.items():
            z.writestr(member, content)
    return out.getvalue()


@pytest.mark.parametrize("kind", ["pdf bytes", "docx bytes", "docx xml"])
def test_damaged_copies_give_labels_quietly(tmp_path, readers, services, capfd, kind):
    rng = random.Random(kind)
    source = sample_pdf() if kind == "pdf bytes" else sample_docx()
    reader = readers.read_pdf if kind == "pdf bytes" else readers.read_docx
    prefix = "pdf" if kind == "pdf bytes" else "docx"
    path = tmp_path / f"damaged.{prefix}"
    for _ in range(150):
        path.write_bytes(damage_docx_member(source, rng) if kind == "docx xml" else flip_bytes(source, rng))
        text, label = reader(str(path))
        assert label.startswith(prefix)
        assert not (label.startswith(f"{prefix}_error") and text)
    assert capfd.readouterr() == ("", "")
