"""PDF reader: page blocks, OCR of short pages, picture descriptions, failures."""

import io
import zlib

import pytest

from readers_fixtures import PdfImage, jpeg_bytes, make_pdf, pdf_file, readers, services  # noqa: F401

LONG = "This page holds enough text"


def write_pdf(tmp_path, pages, name="doc.pdf"):
    path = tmp_path / name
    path.write_bytes(make_pdf(pages))
    return str(path)


def test_pages_without_picture_services(tmp_path, readers):
    path = write_pdf(tmp_path, [([LONG, "second line"], [PdfImage.rgb(120, 120)]), ([], []), (["Third page text is long"], [])])
    assert readers.read_pdf(path) == (f"[Page 1]\n{LONG}\nsecond line\n\n[Page 3]\nThird page text is long", "pdf")


@pytest.mark.parametrize("pages", [[], [([], []), (["short"], [])]], ids=["no pages", "blank pages"])
def test_documents_without_text_give_plain_label(tmp_path, readers, pages):
    assert readers.read_pdf(write_pdf(tmp_path, pages)) == ("", "pdf")


def test_short_page_goes_to_ocr_and_long_page_keeps_its_text(tmp_path, readers, services):
    path = write_pdf(tmp_path, [(["a" * 19], [PdfImage.rgb(30, 20)]), (["b" * 20], [PdfImage.rgb(40, 20)])])
    services.caption_result = lambda picture: ""
    assert readers.read_pdf(path) == ("[Page 1]\nocr 30x20\n\n[Page 2]\n" + "b" * 20, "pdf+ocr")
    assert [(p.width, p.height) for p in services.ocr_calls] == [(30, 20)]


def test_ocr_texts_of_a_page_are_joined_and_blank_ones_dropped(tmp_path, readers, services):
    path = write_pdf(tmp_path, [([], [PdfImage.rgb(10, 10), PdfImage.rgb(11, 11), PdfImage.rgb(12, 12)])])
    services.ocr_result = lambda p: {10: " first ", 11: " \n ", 12: "third"}[p.width]
    services.caption_result = lambda p: ""
    assert readers.read_pdf(path) == ("[Page 1]\n first \nthird", "pdf+ocr")


def test_ocr_finding_nothing_leaves_the_label_plain(tmp_path, readers, services):
    path = write_pdf(tmp_path, [([], [PdfImage.rgb(50, 50)]), ([LONG], [])])
    services.ocr_result = lambda p: ""
    services.caption_result = lambda p: ""
    assert readers.read_pdf(path) == (f"[Page 2]\n{LONG}", "pdf")


def test_text_pictures_and_scan_layout(tmp_path, readers, services):
    path = write_pdf(tmp_path, [([LONG], [PdfImage.rgb(100, 100)]), ([], [PdfImage.jpeg(80, 60)])])
    services.ocr_result = lambda p: "scanned words"
    expected = f"[Page 1]\n{LONG}\n\n[VISUAL]\npicture 100x100\n\n[Page 2]\nscanned words"
    assert readers.read_pdf(path) == (expected, "pdf+ocr+visual")
    assert len(services.ocr_calls) == 1  # the full page never goes to OCR


def test_short_page_with_only_a_description(tmp_path, readers, services):
    path = write_pdf(tmp_path, [(["tiny"], [PdfImage.rgb(150, 150)])])
    services.ocr_result = lambda p: ""
    assert readers.read_pdf(path) == ("[Page 1]\n[VISUAL]\npicture 150x150", "pdf+visual")


@pytest.mark.parametrize("size, described", [((100, 100), True), ((100, 99), False), ((99, 100), False)])
def test_description_needs_100_pixels_each_way(tmp_path, readers, services, size, described):
    path = write_pdf(tmp_path, [([LONG], [PdfImage.rgb(*size)])])
    text, label = readers.read_pdf(path)
    assert ("[VISUAL]" in text, label) == (described, "pdf+visual" if described else "pdf")


def test_descriptions_of_one_page_share_one_marker(tmp_path, readers, services):
    path = write_pdf(tmp_path, [([LONG], [PdfImage.rgb(100, 100), PdfImage.rgb(120, 100), PdfImage.rgb(130, 100)])])
    services.caption_result = lambda p: "" if p.width == 120 else f"two\nlines {p.width}"
    text, label = readers.read_pdf(path)
    assert text.endswith("[VISUAL]\ntwo\nlines 100\ntwo\nlines 130") and text.count("[VISUAL]") == 1


def test_pictures_reach_services_as_decodable_files(tmp_path, readers, services):
    from PIL import Image

    path = write_pdf(tmp_path, [([], [PdfImage.rgb(20, 10, (255, 0, 0)), PdfImage.jpeg(30, 10)])])
    readers.read_pdf(path)
    kinds = [(p.format, Image.open(io.BytesIO(p.data)).size) for p in services.ocr_calls]
    assert kinds == [("png", (20, 10)), ("jpg", (30, 10))]
    assert Image.open(io.BytesIO(services.ocr_calls[0].data)).convert("RGB").getpixel((0, 0)) == (255, 0, 0)


@pytest.mark.parametrize("image", [
    PdfImage(10, 10, zlib.compress(bytes([3, 0, 1, 2]) * 25), "/ColorSpace [/Indexed /DeviceRGB 3 <FF0000 00FF00 0000FF 808080>] /BitsPerComponent 8 /Filter /FlateDecode"),
    PdfImage(16, 2, zlib.compress(b"\xaa\x55" * 2), "/ColorSpace /DeviceGray /BitsPerComponent 1 /Filter /FlateDecode"),
    PdfImage(4, 4, bytes(range(64)), "/ColorSpace /DeviceCMYK /BitsPerComponent 8"),
    PdfImage(8, 1, b"\x0f", "/ImageMask true"),
    PdfImage(4, 4, (bytes(range(16)).hex() + ">").encode(), "/ColorSpace /DeviceGray /BitsPerComponent 8 /Filter /ASCIIHexDecode"),
], ids=["indexed", "one bit gray", "cmyk", "image mask", "ascii hex"])
def test_colour_layouts_decode(tmp_path, readers, services, image):
    path = write_pdf(tmp_path, [([], [image])])
    assert readers.read_pdf(path)[1] == "pdf+ocr"
    assert (services.ocr_calls[0].width, services.ocr_calls[0].height) == (image.width, image.height)


def test_bad_pictures_are_skipped_and_others_still_count(tmp_path, readers, services):
    bomb = PdfImage(10, 10, zlib.compress(b"\0" * (64 << 20), 9), "/ColorSpace /DeviceRGB /BitsPerComponent 8 /Filter /FlateDecode")
    broken_jpeg = PdfImage(50, 50, b"not a jpeg at all", "/ColorSpace /DeviceRGB /BitsPerComponent 8 /Filter /DCTDecode")
    short_data = PdfImage(50, 50, zlib.compress(b"\1\2\3"), "/ColorSpace /DeviceRGB /BitsPerComponent 8 /Filter /FlateDecode")
    huge = PdfImage(100000, 100000, zlib.compress(b"\0"), "/ColorSpace /DeviceGray /BitsPerComponent 8 /Filter /FlateDecode")
    path = write_pdf(tmp_path, [([], [bomb, broken_jpeg, short_data, huge, PdfImage.rgb(12, 12)])])
    assert readers.read_pdf(path) == ("[Page 1]\nocr 12x12", "pdf+ocr; left out: picture 1 on page 1 (cannot decode image "
                                      "data); picture 2 on page 1 (cannot identify image file); picture 3 on page 1 "
                                      "(image data too short); and 1 more picture")


def test_failing_service_skips_only_that_picture(tmp_path, readers, services):
    def flaky(picture):
        if picture.width == 100:
            raise ValueError("model failed")
        return "fine"

    services.caption_result = flaky
    path = write_pdf(tmp_path, [([LONG], [PdfImage.rgb(100, 100), PdfImage.rgb(110, 110)])])
    assert readers.read_pdf(path) == (f"[Page 1]\n{LONG}\n\n[VISUAL]\nfine", "pdf+visual")


def test_interrupt_in_a_service_ends_the_read(tmp_path, readers, services):
    def interrupted(picture):
        raise KeyboardInterrupt

    services.ocr_result = interrupted
    with pytest.raises(KeyboardInterrupt):
        readers.read_pdf(write_pdf(tmp_path, [([], [PdfImage.rgb(10, 10)])]))


@pytest.mark.parametrize("flag", ["HAS_PILLOW", "HAS_OCR", "HAS_FLORENCE"])
def test_services_are_not_called_when_flags_are_off(tmp_path, readers, services, monkeypatch, flag):
    monkeypatch.setattr(readers, flag, False)
    readers.read_pdf(write_pdf(tmp_path, [([], [PdfImage.rgb(120, 120)])]))
    called = {"HAS_PILLOW": (0, 0), "HAS_OCR": (0, 1), "HAS_FLORENCE": (1, 0)}[flag]
    assert (len(services.ocr_calls), len(services.caption_calls)) == called


@pytest.mark.parametrize("content, message", [
    (b"%PDF-1.4 garbage that is no PDF", "damaged"),
    (b"", "damaged"),
    (None, "No such file"),
])
def test_unreadable_files_give_pdf_error(tmp_path, readers, content, message):
    path = tmp_path / "bad.pdf"
    if content is not None:
        path.write_bytes(content)
    text, label = readers.read_pdf(str(path))
    assert text == "" and label.startswith("pdf_error: ") and message in label


def test_file_over_the_size_limit_gives_pdf_error(tmp_path, readers, monkeypatch):
    path = write_pdf(tmp_path, [([LONG], [])])
    monkeypatch.setattr(readers, "_MAX_FILE_BYTES", 100)
    text, label = readers.read_pdf(path)
    assert text == "" and label.startswith("pdf_error: file too large")


def test_encrypted_file_needs_its_password(tmp_path, readers):
    from fpdf import FPDF

    pdf = FPDF()
    pdf.set_font("helvetica", size=12)
    pdf.add_page()
    pdf.cell(0, 10, "Secret text that is long enough")
    pdf.set_encryption(owner_password="owner", user_password="user")
    path = tmp_path / "locked.pdf"
    pdf.output(str(path))
    assert readers.read_pdf(str(path)) == ("", "pdf_error: File has not been decrypted")


def test_generated_document_with_embedded_pictures(tmp_path, readers, services):
    from fpdf import FPDF

    picture = tmp_path / "p.jpg"
    picture.write_bytes(jpeg_bytes(200, 150))
    pdf = FPDF()
    pdf.set_font("helvetica", size=12)
    pdf.add_page()
    pdf.multi_cell(0, 10, "A generated page with a photograph below it.")
    pdf.image(str(picture), x=10, y=40, w=50)
    path = tmp_path / "gen.pdf"
    pdf.output(str(path))
    text, label = readers.read_file(str(path))
    assert text == "[Page 1]\nA generated page with a photograph below it.\n\n[VISUAL]\npicture 200x150"
    assert label == "pdf+visual"


def test_services_called_from_many_threads(tmp_path, readers, services):
    from concurrent.futures import ThreadPoolExecutor

    path = write_pdf(tmp_path, [([], [PdfImage.rgb(100, 100)]), ([LONG], [PdfImage.rgb(120, 120)])])
    with ThreadPoolExecutor(8) as pool:
        results = set(pool.map(lambda _: readers.read_pdf(path), range(32)))
    assert len(results) == 1 and results.pop()[1] == "pdf+ocr+visual"


def test_damaged_files_print_nothing(tmp_path, readers, services, capfd):
    good = make_pdf([([], [PdfImage.rgb(100, 100)]), ([LONG], [])])
    broken_xref = good[: good.rindex(b"startxref")] + b"startxref\n12345\n%%EOF\n"
    damaged = {"broken_xref.pdf": broken_xref, "truncated.pdf": good[: len(good) // 2],
               "no_pages.pdf": b"%PDF-1.7\n1 0 obj << /Type /Catalog >> endobj\n"}
    labels = {}
    for name, data in damaged.items():
        (tmp_path / name).write_bytes(data)
        labels[name] = readers.read_pdf(str(tmp_path / name))[1]
    assert capfd.readouterr() == ("", "")
    assert labels["broken_xref.pdf"] == "pdf+ocr+visual"  # recovered by rebuilding the cross-reference table


def test_failing_ocr_still_lets_the_picture_be_described(tmp_path, readers, services):
    def broken(picture):
        raise RuntimeError("engine crashed")

    services.ocr_result = broken
    path = write_pdf(tmp_path, [([], [PdfImage.rgb(100, 100)])])
    assert readers.read_pdf(path) == ("[Page 1]\n[VISUAL]\npicture 100x100", "pdf+visual")


def test_text_is_bounded_like_the_file(tmp_path, readers, monkeypatch):
    from fpdf import FPDF

    pdf = FPDF()  # compresses its content streams, so the text outgrows the file
    pdf.set_font("helvetica", size=8)
    for _ in range(20):
        pdf.add_page()
        pdf.multi_cell(0, 4, "same words again " * 400)
    path = tmp_path / "repetitive.pdf"
    pdf.output(str(path))
    size = path.stat().st_size
    text, label = readers.read_pdf(str(path))
    assert label == "pdf" and len(text) > 2 * size
    monkeypatch.setattr(readers, "_MAX_FILE_BYTES", size + 10)  # the file fits, its text does not
    assert readers.read_pdf(str(path)) == ("", f"pdf_error: document text larger than {size + 10} bytes")


def pdf_of_contents(contents):
    """A PDF with one page per content stream (bytes, stored compressed), Helvetica as /F1."""
    objects = [b"<< /Type /Catalog /Pages 2 0 R >>", None, b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"]
    kids = []
    for content in contents:
        packed = zlib.compress(content, 9)
        objects.append(b"<< /Length %d /Filter /FlateDecode >>\nstream\n" % len(packed) + packed + b"\nendstream")
        objects.append(b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R >> >> "
                       b"/Contents %d 0 R >>" % len(objects))
        kids.append(len(objects))
    objects[1] = b"<< /Type /Pages /Kids [%s] /Count %d >>" % (b" ".join(b"%d 0 R" % k for k in kids), len(kids))
    return pdf_file(objects, 1)


def test_a_page_past_the_libraries_work_limit_stops_the_read_and_keeps_the_pages_before(tmp_path, readers):
    """Page 2 runs ten million operators from a 20 KB stream: the PDF library's work is bounded
    by the file's size, so the read stops there with a label and page 1 keeps its text."""
    first = b"BT /F1 12 Tf 72 720 Td (The first page holds this sentence.) Tj ET"
    path = tmp_path / "busy.pdf"
    path.write_bytes(pdf_of_contents([first, b"q Q\n" * 5_000_000, first]))
    assert readers.read_pdf(str(path)) == (
        "[Page 1]\nThe first page holds this sentence.", "pdf_error: stopped at the PDF library's work limit after 1 of 3 pages")
    # The same pages without the busy one read whole.
    path.write_bytes(pdf_of_contents([first, b"q Q\n" * 1000, first]))
    assert readers.read_pdf(str(path)) == ("[Page 1]\nThe first page holds this sentence.\n\n"
                                           "[Page 3]\nThe first page holds this sentence.", "pdf")
