"""The OCR cascade, passes and captioning with stand-in engines in place of the Python-only ones."""

import os
import sys
import types

import pytest
from PIL import Image

from vexo_retrieval import readers
from ocr_fixtures import angled_bar


class Paddle:
    def __init__(self, *results, fail=False):
        self.results, self.fail, self.paths = list(results), fail, []

    def predict(self, path):
        self.paths.append(path)
        assert os.path.exists(path)
        if self.fail:
            raise RuntimeError("engine failure")
        return self.results.pop(0) if self.results else []


class Rapid:
    def __init__(self, txts=None, scores=None):
        self.txts, self.scores, self.seen = txts, scores, []

    def __call__(self, img):
        self.seen.append(img)
        return types.SimpleNamespace(txts=self.txts, scores=self.scores) if self.txts is not None else None


@pytest.fixture
def engines(monkeypatch):
    """No engine at all; each test switches on the stand-ins it needs."""
    for name in ("HAS_PADDLEOCR", "HAS_RAPIDOCR", "HAS_TESSERACT", "HAS_SKIMAGE", "HAS_OCR"):
        monkeypatch.setattr(readers, name, False)
    monkeypatch.setattr(readers, "_paddle_instance", None)
    monkeypatch.setattr(readers, "_rapid_instance", None)

    def use(paddle=None, rapid=None):
        if paddle is not None:
            monkeypatch.setattr(readers, "HAS_PADDLEOCR", True)
            monkeypatch.setattr(readers, "_paddle_instance", paddle)
        if rapid is not None:
            monkeypatch.setattr(readers, "HAS_RAPIDOCR", True)
            monkeypatch.setattr(readers, "_rapid_instance", rapid)

    return use


def picture(size=(200, 100), mode="RGB"):
    return Image.new(mode, size, "white")


@pytest.mark.parametrize(
    "paddle_results, rapid_txts, expected",
    [
        ([[{"rec_texts": ["A1", "B2"]}]], ["R"], ("A1\nB2", "ocr-paddle")),
        ([[{"rec_texts": ["", ""]}]], ["R"], ("\n", "ocr-paddle")),
        ([[{"other": 1}]], ["R1", "R2"], ("R1\nR2", "ocr-rapid")),
        ([[]], None, ("", "no_ocr_engine")),
    ],
)
def test_cascade_takes_the_first_engine_that_reads(engines, tmp_path, paddle_results, rapid_txts, expected):
    paddle, rapid = Paddle(*paddle_results), Rapid(rapid_txts)
    engines(paddle=paddle, rapid=rapid)
    assert readers._raw_ocr(picture()) == expected
    assert not os.path.exists(paddle.paths[0]), "the temporary copy is removed"
    assert bool(rapid.seen) == (expected[1] != "ocr-paddle")


def test_cascade_without_engines_and_failing_paddle(engines, tmp_path):
    assert readers._raw_ocr(picture()) == ("", "no_ocr_engine")
    paddle = Paddle(fail=True)
    engines(paddle=paddle, rapid=Rapid(["R"]))
    path = tmp_path / "given.png"
    picture().save(path)
    assert readers._raw_ocr(path) == ("R", "ocr-rapid")
    assert readers._raw_ocr(picture()) == ("R", "ocr-rapid")
    assert paddle.paths[0] == str(path) and path.exists(), "a caller's path is read and kept"
    assert not os.path.exists(paddle.paths[1]), "removed also when predict failed"


def test_engine_is_created_once_and_a_failed_load_is_remembered(monkeypatch, engines):
    made = []
    fake = types.ModuleType("paddleocr")
    fake.PaddleOCR = lambda **options: made.append(options) or Paddle()
    monkeypatch.setitem(sys.modules, "paddleocr", fake)
    monkeypatch.setattr(readers, "HAS_PADDLEOCR", True)
    monkeypatch.setattr(readers, "_paddle_instance_load_error", None)
    monkeypatch.setenv("PADDLE_PDX_DISABLE_MODEL_SOURCE_CHECK", "")
    assert readers._get_paddle() is readers._get_paddle()
    assert made == [{"use_textline_orientation": True, "text_detection_model_name": "PP-OCRv5_server_det",
                     "text_recognition_model_name": "PP-OCRv5_server_rec"}]
    assert os.environ["PADDLE_PDX_DISABLE_MODEL_SOURCE_CHECK"] == ""

    monkeypatch.setattr(readers, "_paddle_instance", None)
    fake.PaddleOCR = lambda **options: made.append(options) or 1 / 0
    for _ in range(3):
        assert readers._raw_ocr(picture()) == ("", "no_ocr_engine")
    assert len(made) == 2, "a failed load is not repeated for every picture"


@pytest.mark.parametrize(
    "size, enlarged",
    [((20, 10), (80, 40)), ((30, 12), (90, 36)), ((79, 79), (237, 237)), ((80, 40), (160, 80)),
     ((149, 20), (298, 40)), ((150, 20), (150, 20))],
)
def test_patch_is_enlarged_before_reading(engines, size, enlarged):
    rapid = Rapid(["x"], [0.9, 0.7])
    engines(rapid=rapid)
    assert readers._ocr_with_conf(picture(size), fast_only=True) == ("x", pytest.approx(0.8))
    assert rapid.seen[0].size == enlarged


@pytest.mark.parametrize("fast_only, expected", [(True, ("r", 0.5)), (False, ("p1\np2", 0.8))])
def test_patch_engines_order_and_mean_confidence(engines, fast_only, expected):
    paddle = Paddle([{"rec_texts": ["p1", "p2"], "rec_scores": [0.9, 0.7]}])
    engines(paddle=paddle, rapid=Rapid(["r"], []))
    text, confidence = readers._ocr_with_conf(picture(), fast_only)
    assert (text, confidence) == (expected[0], pytest.approx(expected[1]))
    assert bool(paddle.paths) == (not fast_only)


def sweep_with(monkeypatch, confidences):
    calls = []

    def reading(img, fast_only=False):
        assert fast_only is True
        calls.append(img.size)
        return f"t{len(calls)}", confidences[min(len(calls), len(confidences)) - 1]

    monkeypatch.setattr(readers, "_ocr_with_conf", reading)
    return readers._rotation_ocr_patch(picture((60, 20), "L")), calls


@pytest.mark.parametrize(
    "confidences, result, readings",
    [
        ([0.9], ("t1", 0.9, 0), 1),
        ([0.5, 0.6, 0.85], ("t3", 0.85, 60), 3),
        ([0.5, 0.6, 0.6] + [0.1] * 9, ("t2", 0.6, 30), 18),
        ([0.5] + [0.70] + [0.1] * 10, ("t2", 0.70, 30), 12),
        ([0.0], ("t1", 0.0, 0), 18),
        ([0.5] * 12 + [0.1, 0.6, 0.1, 0.1, 0.1, 0.1], ("t14", 0.6, -10), 18),
    ],
)
def test_rotation_sweep_stops_and_searches_as_bounded(monkeypatch, confidences, result, readings):
    found, calls = sweep_with(monkeypatch, confidences)
    assert found[0] == result[0] and found[2] == result[2]
    assert found[1] == pytest.approx(result[1])
    assert len(calls) == readings


def bars_picture():
    canvas = Image.new("L", (600, 400), 255)
    for centre in ((150, 100), (450, 100), (150, 300), (450, 300)):
        angled_bar(canvas, centre, 80, 14, 20)
    angled_bar(canvas, (300, 200), 80, 14, 0)  # lies along the rows: read as well
    angled_bar(canvas, (300, 350), 80, 14, 90)  # upright: never read
    return canvas


def test_region_pass_tags_low_confidence_and_drops_short_readings(monkeypatch):
    readings = iter([(" AB ", 0.7, 0), ("FL-2", 0.625, 30), ("x", 0.99, 0), ("  ", 0.9, 0), ("C3", 0.6999, 0)])
    seen = []

    def patch(img):
        seen.append(img.size)
        return next(readings)

    monkeypatch.setattr(readers, "_rotation_ocr_patch", patch)
    assert readers._rotation_ocr_regions(bars_picture()) == (
        "AB\nFL-2 [OCR confidence: 62%]\nC3 [OCR confidence: 70%]")
    assert len(seen) == 5


def test_region_pass_error_discards_everything(monkeypatch):
    def patch(img, calls=[]):
        calls.append(1)
        if len(calls) == 3:
            raise ValueError("engine broke")
        return "AB", 0.9, 0

    monkeypatch.setattr(readers, "_rotation_ocr_patch", patch)
    assert readers._rotation_ocr_regions(bars_picture()) == ""
    assert readers._rotation_ocr_regions(Image.new("L", (50, 50), 128)) == ""


def square(cx, cy, angle_deg, half=40):
    import math
    a = math.radians(angle_deg)
    ux, uy = math.cos(a), math.sin(a)
    return [(cx - half * ux, cy - half * uy), (cx + half * ux, cy + half * uy),
            (cx + half * ux + 10, cy + half * uy + 10), (cx - half * ux + 10, cy - half * uy + 10)]


def test_rotation_retry_improves_low_confidence_lines(engines):
    first = [{"rec_texts": ["good", "bad1", "x", "bad2"], "rec_scores": [0.9, 0.5, 0.1, 0.6],
              "rec_polys": [square(50, 50, 0), square(195, 145, 30), square(10, 10, 30), square(300, 250, 3)]}]
    # Turned 30 degrees clockwise, the picture's centre stays the canvas centre: a detection there
    # maps back onto the line at the centre.
    turned = picture((400, 300)).rotate(-30, expand=True)
    cx, cy = turned.width / 2, turned.height / 2
    second = [{"rec_texts": ["BAD ONE", "far"], "rec_scores": [0.78, 0.95],
               "rec_polys": [square(cx, cy, 0, 5), square(cx + 200, cy, 0, 5)]}]
    paddle = Paddle(first, second)
    engines(paddle=paddle)
    assert readers._rotation_retry_paddle(picture((400, 300))) == "BAD ONE [OCR confidence: 78%]"
    assert len(paddle.paths) == 2
    assert not any(os.path.exists(p) for p in paddle.paths)


@pytest.mark.parametrize(
    "flags, first, second, expected",
    [
        ({}, ("", "no_ocr_engine"), "", ("", "no_ocr_engine")),
        ({"HAS_PADDLEOCR": True, "HAS_SKIMAGE": True}, ("a\nb", "ocr-paddle"), "c", ("a\nb\nc", "ocr-paddle+rotation")),
        ({"HAS_PADDLEOCR": True, "HAS_SKIMAGE": True}, ("a", "ocr-paddle"), "", ("a", "ocr-paddle")),
        ({"HAS_SKIMAGE": True, "HAS_OCR": True}, ("", "no_ocr_engine"), "FL-2", ("FL-2", "no_ocr_engine+deskew")),
        ({"HAS_SKIMAGE": True, "HAS_OCR": True}, ("W\n", "ocr-tesseract"), "R", ("W\n\nR", "ocr-tesseract+deskew")),
        ({"HAS_SKIMAGE": True, "HAS_OCR": True}, ("  ", "ocr-rapid"), "", ("", "no_ocr_engine")),
        ({"HAS_SKIMAGE": True, "HAS_OCR": True}, ("  ", "ocr-rapid"), "R", ("  \nR", "ocr-rapid+deskew")),
        ({"HAS_SKIMAGE": True}, ("a", "ocr-rapid"), "R", ("a", "ocr-rapid")),
    ],
)
def test_two_pass_combination(monkeypatch, engines, flags, first, second, expected):
    for name, value in flags.items():
        monkeypatch.setattr(readers, name, value)
    seen = []
    monkeypatch.setattr(readers, "_raw_ocr", lambda arg: seen.append(arg) or first)
    monkeypatch.setattr(readers, "_rotation_retry_paddle", lambda arg: seen.append(arg) or second)
    monkeypatch.setattr(readers, "_rotation_ocr_regions", lambda arg: seen.append(arg) or second)
    token = object()
    assert readers._ocr_image(token) == expected
    assert all(arg is token for arg in seen)


@pytest.mark.parametrize(
    "has_ocr, has_florence, ocr, caption, expected",
    [
        (True, False, ("TEXT\n", "ocr-tesseract"), "", ("TEXT\n", "ocr-tesseract")),
        (False, True, ("", ""), "a chart", ("[VISUAL]\na chart", "visual")),
        (True, True, ("T\n", "ocr-paddle+rotation"), "d", ("T\n\n\n[VISUAL]\nd", "ocr-paddle+rotation+visual")),
        (True, True, ("  ", "ocr-rapid"), "d", ("[VISUAL]\nd", "visual")),
        (True, True, ("", "no_ocr_engine"), " ", ("", "ocr_no_text")),
    ],
)
def test_image_reader_combines_ocr_and_caption(monkeypatch, tmp_path, has_ocr, has_florence, ocr, caption, expected):
    path = tmp_path / "p.png"
    picture().save(path)
    monkeypatch.setattr(readers, "HAS_OCR", has_ocr)
    monkeypatch.setattr(readers, "HAS_FLORENCE", has_florence)
    monkeypatch.setattr(readers, "_ocr_image", lambda p: ocr)
    monkeypatch.setattr(readers, "_caption_image", lambda p: caption)
    assert readers.read_file(str(path)) == expected


def write_picture(path, mode, size, frames=1, padding=0, **options):
    """A blank picture in `mode`; a GIF of several frames, each its own shade; a PNG carrying
    `padding` bytes of text that no decoder turns into pixels."""
    from PIL import PngImagePlugin

    shades = [Image.new(mode, size, k % 2 if mode == "1" else 40 * k) for k in range(frames)]
    if frames > 1:
        options.update(save_all=True, append_images=shades[1:], optimize=False, disposal=2)
    if padding:
        info = PngImagePlugin.PngInfo()
        info.add_text("pad", "".join(chr(33 + (k * 7919) % 90) for k in range(padding)))
        options["pnginfo"] = info
    shades[0].save(path, **options)
    return str(path)


def budget_label(path, width, height, pixels, budget):
    return (f"image_error: picture too large to read ({width} x {height}, {pixels} pixels to decode; "
            f"a file of {os.path.getsize(path)} bytes may have {budget})")


GREY, COLOUR = 40_000_000, 10_000_000  # pixels a picture may have per MB of file


@pytest.mark.parametrize("name, mode, size, frames, padding, decoded, per_mb", [
    # 40 million pixels per MB of file for a 1-bit or grey picture, a file under 1 MB counting as
    # 1 MB: the edge.
    ("edge.png", "1", (8000, 5000), 1, 0, None, GREY),
    ("over.png", "1", (8000, 5001), 1, 0, 40_008_000, GREY),
    ("grey-over.png", "L", (8000, 5001), 1, 0, 40_008_000, GREY),
    ("tiny-huge.png", "1", (9990, 9990), 1, 0, 99_800_100, GREY),
    ("huge.tif", "1", (9990, 9990), 1, 0, 99_800_100, GREY),
    ("grey-12mp.jpg", "L", (4032, 3024), 1, 0, None, GREY),
    # 10 million for colour, palettes and GIF included.
    ("rgb-edge.png", "RGB", (4000, 2500), 1, 0, None, COLOUR),
    ("rgb-over.png", "RGB", (4000, 2501), 1, 0, 10_004_000, COLOUR),
    ("palette-over.png", "P", (4000, 2501), 1, 0, 10_004_000, COLOUR),
    ("grey-16-bit-over.tif", "I;16", (4000, 2501), 1, 0, 10_004_000, COLOUR),  # widened in decoding
    ("rgb-huge.png", "RGB", (5000, 5000), 1, 0, 25_000_000, COLOUR),
    ("huge.gif", "1", (9990, 9990), 1, 0, 2 * 99_800_100, COLOUR),  # the screen and its one frame
    ("blank-12mp.jpg", "RGB", (4032, 3024), 1, 0, 12_192_768, COLOUR),  # a 12-million-pixel photo of 200 KB
    # Every frame of a GIF is decoded before the first is handed over.
    ("one-frame.gif", "L", (2000, 2000), 1, 0, None, COLOUR),
    ("frames.gif", "L", (2000, 2000), 3, 0, 4 * 4_000_000, COLOUR),
    # A larger file may have more: 45 million grey pixels need 1.125 MB.
    ("padded.png", "1", (9000, 5000), 1, 1_200_000, None, GREY),
    ("unpadded.png", "1", (9000, 5000), 1, 0, 45_000_000, GREY),
])
def test_picture_over_its_pixel_budget_is_refused_before_decoding(monkeypatch, tmp_path, name, mode, size, frames,
                                                                   padding, decoded, per_mb):
    seen = []
    monkeypatch.setattr(readers, "HAS_OCR", True)
    monkeypatch.setattr(readers, "HAS_FLORENCE", True)
    monkeypatch.setattr(readers, "_ocr_image", lambda p: seen.append(p) or ("TEXT", "ocr-test"))
    monkeypatch.setattr(readers, "_caption_image", lambda p: seen.append(p) or "")
    path = write_picture(tmp_path / name, mode, size, frames, padding,
                         **({"compression": "group4" if mode == "1" else "tiff_lzw"} if name.endswith(".tif") else {}))
    expected = ("TEXT", "ocr-test")
    if decoded is not None:
        budget = per_mb * max(os.path.getsize(path), 1 << 20) // (1 << 20)
        expected = ("", budget_label(path, *size, decoded, budget))
    assert readers.read_file(path) == expected  # the default road: in a read worker
    monkeypatch.setattr(readers, "READ_DEADLINE_SECONDS", None)
    assert readers.read_file(path) == expected and seen == ([] if decoded else [path, path])


def test_big_tiff_header_is_read_for_the_budget(monkeypatch, tmp_path):
    # BigTIFF: 8-byte offsets and counts, 20-byte entries; width as an 8-byte value, height as 4.
    import struct

    monkeypatch.setattr(readers, "HAS_OCR", True)
    monkeypatch.setattr(readers, "_ocr_image", lambda p: ("TEXT", "ocr-test"))
    entries = struct.pack("<HHQQ", 256, 16, 1, 9990) + struct.pack("<HHQI4x", 257, 4, 1, 9990)
    path = tmp_path / "big.tif"
    path.write_bytes(b"II+\x00" + struct.pack("<HHQ", 8, 0, 16) + struct.pack("<Q", 2) + entries)
    assert readers.read_file(str(path)) == ("", budget_label(str(path), 9990, 9990, 99_800_100, COLOUR))


def test_pixel_budget_never_passes_the_pixel_limit(monkeypatch, tmp_path):
    monkeypatch.setattr(readers, "HAS_OCR", True)
    monkeypatch.setattr(readers, "_MAX_IMAGE_PIXELS", 1000)
    path = write_picture(tmp_path / "small.png", "L", (40, 26))
    assert readers.read_file(path) == ("", budget_label(path, 40, 26, 1040, 1000))


def test_image_reader_without_any_service(monkeypatch):
    monkeypatch.setattr(readers, "HAS_OCR", False)
    monkeypatch.setattr(readers, "HAS_FLORENCE", False)
    text, label = readers.read_file("/nowhere/missing.png")
    assert text == "" and label.startswith("needs: ") and "pytesseract" in label


@pytest.mark.parametrize(
    "canvas, box, patch_size",
    [
        ((200, 100), (20, 20, 100, 10), (112, 22)),  # exactly 5 % of the picture
        ((200, 100), (20, 20, 101, 10), None),  # one pixel more
        ((200, 100), (20, 20, 40, 9), None),  # too low
        ((200, 100), (20, 20, 40, 10), (52, 22)),
        ((200, 100), (20, 20, 30, 20), (42, 32)),  # elongation exactly 1.5
        ((200, 100), (20, 20, 29, 20), None),
        ((400, 400), (50, 50, 300, 12), (312, 24)),
        ((400, 400), (50, 50, 301, 12), None),  # longer than 300
        ((200, 100), (20, 20, 10, 40), None),  # upright: not angled text
        ((200, 100), (0, 0, 40, 10), (46, 16)),  # the margin is cut at the corner, not padded
        ((200, 100), (160, 90, 40, 10), (46, 16)),
    ],
)
def test_region_pass_bounds(monkeypatch, canvas, box, patch_size):
    picture = Image.new("RGB", canvas, "white")
    x, y, w, h = box
    picture.paste((0, 0, 0), (x, y, x + w, y + h))
    seen = []
    monkeypatch.setattr(readers, "_rotation_ocr_patch", lambda img: seen.append((img.size, img.mode)) or ("AB", 0.9, 0))
    assert readers._rotation_ocr_regions(picture) == ("AB" if patch_size else "")
    assert seen == ([(patch_size, "RGB")] if patch_size else [])


def interrupting(*args, **kwargs):
    raise KeyboardInterrupt


@pytest.mark.parametrize(
    "rebind, call",
    [
        ("_rapid_instance", lambda: readers._raw_ocr(picture())),
        ("_rapid_instance", lambda: readers._ocr_with_conf(picture(), True)),
        ("_rotation_ocr_patch", lambda: readers._rotation_ocr_regions(bars_picture())),
        ("_ocr_with_conf", lambda: readers._rotation_ocr_patch(picture((60, 20)))),
        ("_rotation_ocr_regions", lambda: readers._ocr_image(picture())),
    ],
)
def test_interrupts_pass_through_every_guard(monkeypatch, engines, rebind, call):
    engines(rapid=Rapid())
    monkeypatch.setattr(readers, "HAS_SKIMAGE", True)
    monkeypatch.setattr(readers, "HAS_OCR", True)
    monkeypatch.setattr(readers, rebind, interrupting)
    with pytest.raises(KeyboardInterrupt):
        call()
