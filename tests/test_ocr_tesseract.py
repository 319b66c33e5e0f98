"""OCR with the built-in Tesseract on pictures the tests draw."""

import pytest

from vexo_retrieval import readers
from ocr_fixtures import angled_bar, drawing, font, text_page, word_patch

pytestmark = pytest.mark.skipif(not readers.HAS_TESSERACT, reason="built without Tesseract or its English data")


@pytest.fixture
def tesseract_only(monkeypatch):
    for name in ("HAS_PADDLEOCR", "HAS_RAPIDOCR"):
        monkeypatch.setattr(readers, name, False)


@pytest.mark.parametrize("as_path", [False, True])
def test_upright_page_is_read_in_one_pass(tmp_path, tesseract_only, as_path):
    page = text_page()
    source = page
    if as_path:
        source = str(tmp_path / "page.png")
        page.save(source)
    text, label = readers._raw_ocr(source)
    assert label == "ocr-tesseract"
    assert "Invoice 1234" in text and "Total due 56 EUR" in text


def test_patch_reading_reports_a_confidence(tesseract_only):
    text, confidence = readers._ocr_with_conf(word_patch("VALVE", size=18), fast_only=True)
    assert text == "VALVE"
    assert 0.85 <= confidence <= 1.0


@pytest.mark.parametrize("angle", [0, 15, 30, 45, 60, 75])
def test_turned_word_is_recovered_by_the_sweep(tesseract_only, angle):
    text, confidence, found_at = readers._rotation_ocr_patch(word_patch("VALVE", angle))
    assert text == "VALVE"
    assert abs(found_at - angle) <= 15


def test_drawing_labels_are_found_and_read(tesseract_only):
    angled = readers._rotation_ocr_regions(drawing())
    lines = [line.split(" [OCR")[0] for line in angled.splitlines()]
    assert "VALVE" in lines


@pytest.mark.parametrize("suffix", [".png", ".jpg", ".tif"])
def test_scanned_page_and_drawing_through_read_file(tmp_path, tesseract_only, suffix):
    page = tmp_path / f"page{suffix}"
    text_page().save(page)
    text, label = readers.read_file(str(page))
    assert "Invoice 1234" in text
    assert label.startswith("ocr-tesseract")

    plan = tmp_path / "plan.png"
    drawing().save(plan)
    text, label = readers.read_file(plan)
    assert label == "ocr-tesseract+deskew"
    assert "VALVE" in text


def test_scanned_pdf_page_is_read_by_ocr(tmp_path, tesseract_only):
    fpdf = pytest.importorskip("fpdf")
    scan = tmp_path / "scan.png"
    text_page().save(scan)
    pdf = fpdf.FPDF()
    pdf.add_page()
    pdf.image(str(scan), x=10, y=10, w=180)
    path = tmp_path / "scan.pdf"
    pdf.output(str(path))
    text, label = readers.read_file(str(path))
    assert "Invoice 1234" in text, label


@pytest.mark.parametrize("content", [b"", b"\x89PNG\r\n\x1a\n broken beyond repair", b"not a picture at all"])
def test_damaged_or_blank_pictures_read_as_nothing(tmp_path, tesseract_only, content):
    damaged = tmp_path / "damaged.png"
    damaged.write_bytes(content)
    assert readers._ocr_image(str(damaged)) == ("", "no_ocr_engine")
    assert readers.read_file(str(damaged)) == ("", "ocr_no_text")
    blank = text_page(lines=())
    assert readers._ocr_image(blank) == ("", "no_ocr_engine")
    assert readers._rotation_ocr_regions(blank) == ""


def test_page_at_the_pixel_budget_is_still_read(tmp_path, tesseract_only):
    # 4000 x 2500: the 10 million pixels a file under 1 MB may have, as a page scanned at 300 dpi.
    from PIL import Image

    canvas = Image.new("RGB", (4000, 2500), "white")
    canvas.paste(text_page(), (200, 200))
    path = tmp_path / "scan.png"
    canvas.save(path)
    text, label = readers.read_file(str(path))
    assert "Invoice 1234" in text and label.startswith("ocr-tesseract")


def scan(mode, size, dpi):
    """A page scanned at `dpi` (1-bit or grey): three lines of text at 10 points."""
    from PIL import Image, ImageDraw

    page = Image.new("L", size, 255)
    draw = ImageDraw.Draw(page)
    for i, line in enumerate(("Invoice 4471 for harbour fees", "Paid on the third of March")):
        draw.text((dpi, dpi + i * dpi // 3), line, fill=0, font=font(dpi // 7))
    return page.convert("1") if mode == "1" else page


A4_600, A3_300 = ((4960, 7016), 600), ((3508, 4961), 300)


@pytest.mark.parametrize("mode, page, suffix, options", [
    ("1", A4_600, ".png", {}),
    ("1", A4_600, ".tif", {"compression": "group4"}),
    ("L", A4_600, ".png", {}),
    ("L", A4_600, ".tif", {"compression": "tiff_lzw"}),
    ("1", A3_300, ".png", {}),
    ("L", A3_300, ".png", {}),
], ids=["a4-600-1bit-png", "a4-600-1bit-g4", "a4-600-grey-png", "a4-600-grey-tif", "a3-300-1bit-png",
        "a3-300-grey-png"])
def test_page_scans_are_read_within_256_mb(tmp_path, tesseract_only, monkeypatch, mode, page, suffix, options):
    """1-bit and grey scans of an A4 page at 600 dpi (35 million pixels) and an A3 page at 300 dpi
    (17.4 million) in files of a few KB: read in a worker that may add 256 MB, text and all."""
    path = tmp_path / f"scan{suffix}"
    scan(mode, *page).save(path, **options)
    monkeypatch.setattr(readers, "READ_MEMORY_LIMIT_BYTES", 256 << 20)
    text, label = readers.read_file(str(path))
    assert "Invoice 4471 for harbour fees" in text and "third of March" in text, label
    assert label.startswith("ocr-tesseract")


def test_picture_over_the_pixel_cap_is_refused(tmp_path, tesseract_only, monkeypatch):
    path = tmp_path / "page.png"
    text_page().save(path)
    monkeypatch.setattr(readers, "_MAX_IMAGE_PIXELS", 1000)
    assert readers._raw_ocr(str(path)) == ("", "no_ocr_engine")
    with pytest.raises(RuntimeError):
        readers._ocr_with_conf(text_page())


def test_threads_read_at_once_with_their_own_engines(tesseract_only):
    from concurrent.futures import ThreadPoolExecutor

    page = text_page()
    with ThreadPoolExecutor(4) as pool:
        results = list(pool.map(readers._raw_ocr, [page] * 8))
    assert all(result == results[0] for result in results)
    assert "Invoice 1234" in results[0][0]


@pytest.mark.parametrize("size, bars, label", [
    # 120 x 60: two cut-outs whose 18 enlarged turns each would cost 16 times the picture and more.
    ((120, 60), 2, "image_error: stopped at the OCR work limit after 0 of 2 text regions"),
    # 600 x 400: five cut-outs read in full, as in any drawing.
    ((600, 400), 5, "ocr_no_text"),
])
def test_region_pass_work_follows_the_picture(tmp_path, tesseract_only, monkeypatch, size, bars, label):
    """Readings that never reach a confidence run every sweep to its 18 turns, unless the picture's
    work limit ends the pass first; the reader says where it stopped."""
    from PIL import Image

    picture = Image.new("L", size, 255)
    for k in range(bars):
        angled_bar(picture, (30 + 40 * k, size[1] // 2), 50, 5, 20)
    path = tmp_path / "bars.png"
    picture.save(path)
    readings = []
    monkeypatch.setattr(readers, "_raw_ocr", lambda img: ("", "no_ocr_engine"))
    monkeypatch.setattr(readers, "_ocr_with_conf", lambda img, fast_only=False: readings.append(img.size) or ("", 0.0))
    assert readers.read_image(str(path)) == ("", label)
    full_sweeps = len(readings) == 18 * bars
    assert full_sweeps == label.startswith("ocr")
