"""PDF reader: page blocks, OCR of short pages, picture descriptions, failures."""

import io
import os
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


def test_file_over_the_size_limit_is_refused(tmp_path, readers, monkeypatch):
    path = write_pdf(tmp_path, [([LONG], [])])
    monkeypatch.setattr(readers, "_MAX_FILE_BYTES", 100)
    assert readers.read_pdf(path) == ("", "read_error: the file is larger than 100 bytes")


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


def shared_picture_pdf(tmp_path, image, pages, text_pages=0):
    """A PDF whose first `text_pages` pages hold a line of text and whose every page draws the one
    picture object `image` (a PdfImage)."""
    from readers_fixtures import pdf_file

    picture = (f"<< /Type /XObject /Subtype /Image /Width {image.width} /Height {image.height} {image.entries} "
               f"/Length {len(image.data)} >>\nstream\n").encode() + image.data + b"\nendstream"
    objects = [b"<< /Type /Catalog /Pages 2 0 R >>", None, picture,
               b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"]
    kids = []
    for k in range(pages):
        text = f"BT /F1 12 Tf 72 720 Td ({LONG}) Tj ET " if k < text_pages else ""
        content = (text + "q 100 0 0 100 72 400 cm /Im0 Do Q").encode()
        objects.append(b"<< /Length %d >>\nstream\n" % len(content) + content + b"\nendstream")
        objects.append(f"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents {len(objects)} 0 R "
                       "/Resources << /Font << /F1 4 0 R >> /XObject << /Im0 3 0 R >> >> >>".encode())
        kids.append(len(objects))
    objects[1] = f"<< /Type /Pages /Kids [{' '.join(f'{k} 0 R' for k in kids)}] /Count {pages} >>".encode()
    path = tmp_path / "shared.pdf"
    path.write_bytes(pdf_file(objects, 1))
    return str(path)


def one_bit(width, height):
    """A blank 1-bit grey picture: a scanned page that is white."""
    row = b"\xff" * ((width + 7) // 8)
    return PdfImage(width, height, zlib.compress(row * height, 9), "/ColorSpace /DeviceGray /BitsPerComponent 1 "
                    "/Filter /FlateDecode")


def test_a_picture_drawn_on_many_pages_is_read_once(tmp_path, readers, services):
    # The first two pages have text, so the picture is only described there; the OCR of the last
    # three reads it once more, and never again.
    path = shared_picture_pdf(tmp_path, PdfImage.rgb(120, 110), pages=5, text_pages=2)
    text, label = readers.read_pdf(path)
    assert label == "pdf+ocr+visual"
    blocks = [f"[Page {k}]\n{LONG}\n\n[VISUAL]\npicture 120x110" for k in (1, 2)]
    blocks += [f"[Page {k}]\nocr 120x110\n\n[VISUAL]\npicture 120x110" for k in (3, 4, 5)]
    assert text == "\n\n".join(blocks)
    assert (len(services.ocr_calls), len(services.caption_calls)) == (1, 1)


def test_a_picture_left_out_is_named_once_however_many_pages_draw_it(tmp_path, readers, services):
    path = shared_picture_pdf(tmp_path, one_bit(9990, 9990), pages=20)
    size = os.path.getsize(path)
    assert readers.read_file(path) == ("", "pdf; left out: picture 1 on page 1 (too large to read: 9990 x 9990, "
                                           f"99800100 pixels to decode; a file of {size} bytes may have 40000000)")
    assert services.ocr_calls == services.caption_calls == []


def jpeg(width, height, mode="RGB", claimed=None):
    """A JPEG stored as it is (DCTDecode); `claimed` is the size the PDF's dictionary says, which the
    budget never takes on trust: the JPEG's own header tells what it decodes to."""
    from PIL import Image

    buffer = io.BytesIO()
    Image.new(mode, (width, height), 90).save(buffer, "JPEG")
    shown_width, shown_height = claimed or (width, height)
    space = "/DeviceGray" if mode == "L" else "/DeviceRGB"
    image = PdfImage(shown_width, shown_height, buffer.getvalue(),
                     f"/ColorSpace {space} /BitsPerComponent 8 /Filter /DCTDecode")
    image.own_size = (width, height)
    return image


@pytest.mark.parametrize("image, decoded, budget", [
    # The picture files' budget, the PDF standing for the file: 40 million pixels per MB for a
    # 1-bit or grey picture, 10 million for colour, a file under 1 MB counting as 1 MB.
    (one_bit(8000, 5000), None, None),
    (one_bit(8000, 5001), 40_008_000, 40_000_000),
    (PdfImage.rgb(4000, 2500), None, None),
    (PdfImage.rgb(4000, 2501), 10_004_000, 10_000_000),
    (PdfImage(4000, 2501, zlib.compress(bytes(4000 * 2501)), "/ColorSpace [/Indexed /DeviceGray 1 <00FF>] "
              "/BitsPerComponent 8 /Filter /FlateDecode"), 10_004_000, 10_000_000),
    (jpeg(4000, 2500), None, None),
    (jpeg(4000, 2501), 10_004_000, 10_000_000),
    (jpeg(4000, 2501, claimed=(40, 25)), 10_004_000, 10_000_000),
    (jpeg(8000, 5001, mode="L"), 40_008_000, 40_000_000),
], ids=["grey-edge", "grey-over", "colour-edge", "colour-over", "palette-over", "jpeg-edge", "jpeg-over",
        "jpeg-claiming-less-over", "grey-jpeg-over"])
def test_pdf_pictures_take_the_picture_budget(tmp_path, readers, services, image, decoded, budget):
    path = write_pdf(tmp_path, [([], [image, PdfImage.rgb(12, 12)])])
    text, label = readers.read_pdf(path)
    sizes = [(p.width, p.height) for p in services.ocr_calls]
    if decoded is None:
        assert (label, sizes) == ("pdf+ocr+visual", [(image.width, image.height), (12, 12)])
        return
    assert text == "[Page 1]\nocr 12x12" and sizes == [(12, 12)]
    width, height = getattr(image, "own_size", (image.width, image.height))
    assert label == (f"pdf+ocr; left out: picture 1 on page 1 (too large to read: {width} x {height}, "
                     f"{decoded} pixels to decode; a file of {os.path.getsize(path)} bytes may have {budget})")


def test_one_bit_pictures_reach_the_services_black_on_white(tmp_path, readers, services):
    from PIL import Image

    # Rows of 10 samples, 0 for black: the first row starts black, white; the second the other way.
    path = write_pdf(tmp_path, [([], [PdfImage(10, 2, b"\x55\x40\xaa\x80", "/ColorSpace /DeviceGray "
                                                                         "/BitsPerComponent 1")])])
    readers.read_pdf(path)
    picture = Image.open(io.BytesIO(services.ocr_calls[0].data)).convert("L")
    assert [picture.getpixel((x, y)) for y in range(2) for x in range(10)] == \
        [0, 255] * 5 + [255, 0] * 5
