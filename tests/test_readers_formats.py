"""The format status report, the readers' script entry, and the promise behind both: every
extension the readers list either gives text on this machine or is reported as needing something."""

import subprocess
import sys

import pytest

from vexo_retrieval import readers

FLAGS = ["HAS_PYPDF", "HAS_DOCX", "HAS_OPENPYXL", "HAS_PPTX", "HAS_STRIPRTF", "HAS_ODF", "HAS_RAPIDOCR",
         "HAS_PILLOW", "HAS_YAML", "HAS_XLRD", "HAS_OLEFILE", "HAS_TESSERACT", "HAS_PADDLEOCR", "HAS_FLORENCE",
         "HAS_SKIMAGE", "HAS_OCR"]


def set_flags(monkeypatch, value, **overrides):
    for flag in FLAGS:
        monkeypatch.setattr(readers, flag, overrides.get(flag, value))


def test_report_keys_and_order():
    formats = readers.get_supported_formats()
    keys = list(formats)
    assert len(keys) == 72 and ".ppt" not in formats
    assert set(keys) == set(readers.ALL_EXTENSIONS) - {".ppt"}
    assert set(keys[:49]) == readers.TEXT_EXTENSIONS
    assert keys[49:63] == [".pdf", ".docx", ".doc", ".xlsx", ".xls", ".pptx", ".rtf", ".epub", ".odt", ".ods",
                           ".odp", ".eml", ".msg", ".mbox"]
    assert set(keys[63:71]) == readers.IMAGE_EXTENSIONS and keys[71] == ".zip"


def test_report_with_nothing_optional(monkeypatch):
    set_flags(monkeypatch, False)
    formats = readers.get_supported_formats()
    missing = sorted(ext for ext, status in formats.items() if not status.startswith("supported"))
    assert missing == sorted([".pdf", ".docx", ".doc", ".xlsx", ".xls", ".pptx", ".rtf", ".odt", ".ods", ".odp",
                              ".msg", *readers.IMAGE_EXTENSIONS])
    # the report's text is the reader's own label
    assert formats[".msg"] == readers.read_msg("/nonexistent.msg")[1]
    assert formats[".rtf"] == readers.read_rtf("/nonexistent.rtf")[1]
    assert formats[".png"] == readers.read_image("/nonexistent.png")[1]
    assert "antiword" in formats[".doc"] and "olefile" in formats[".doc"]
    assert "pytesseract" in formats[".png"] and "getvexo" in formats[".png"]


@pytest.mark.parametrize("on, status", [
    ({}, None),
    ({"HAS_PADDLEOCR": True, "HAS_RAPIDOCR": True, "HAS_TESSERACT": True, "HAS_SKIMAGE": True, "HAS_FLORENCE": True},
     "supported (PaddleOCR) + deskew (angled text) + visual captioning (Florence-2)"),
    ({"HAS_RAPIDOCR": True, "HAS_TESSERACT": True}, "supported (rapidocr)"),
    ({"HAS_TESSERACT": True, "HAS_FLORENCE": True}, "supported (Tesseract) + visual captioning (Florence-2)"),
    ({"HAS_SKIMAGE": True, "HAS_FLORENCE": True}, "NEEDS + deskew (angled text) + visual captioning (Florence-2)"),
])
def test_ocr_status(monkeypatch, on, status):
    set_flags(monkeypatch, False)
    needs = readers.get_supported_formats()[".png"]
    set_flags(monkeypatch, False, **on)
    expected = needs if status is None else status.replace("NEEDS", needs)
    assert {readers.get_supported_formats()[ext] for ext in readers.IMAGE_EXTENSIONS} == {expected}


def test_doc_is_basic_with_the_compound_file_reader(monkeypatch):
    set_flags(monkeypatch, True)
    formats = readers.get_supported_formats()
    assert formats[".doc"] == "supported (basic)"
    assert all(status.startswith("supported") for status in formats.values())


def run_script(*args):
    done = subprocess.run([sys.executable, "-m", "vexo_retrieval.readers", *args], capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stderr
    return done.stdout


def test_script_formats_listing():
    out = run_script("--formats")
    formats = readers.get_supported_formats()
    ready = sorted(ext for ext, status in formats.items() if status.startswith("supported"))
    lines = out.split("\n")
    assert lines[0] == "" and lines[1] == f"Ready to search ({len(ready)} formats):"
    assert lines[2] == "  " + "  ".join(ready)
    missing = sorted((ext, status) for ext, status in formats.items() if not status.startswith("supported"))
    if missing:
        assert lines[3:5] == ["", f"Install to unlock ({len(missing)} more):"]
        assert lines[5:5 + len(missing)] == [f"  {ext:<8} -> {status}" for ext, status in missing]


def test_listing_text_with_nothing_optional(monkeypatch, capsys):
    set_flags(monkeypatch, False)
    readers._script_main(["--formats"])
    lines = capsys.readouterr().out.split("\n")
    assert lines[1] == "Ready to search (53 formats):"
    assert lines[2].startswith("  .bash  .bib  .c  .cfg  .cpp  .css  .csv  .dockerfile  .eml  .env  .epub  ")
    assert lines[4] == "Install to unlock (19 more):"
    assert [line.split(" -> ")[0] for line in lines[5:9]] == ["  .bmp    ", "  .doc    ", "  .docx   ", "  .gif    "]
    assert any(line.startswith("  .pdf     -> needs: ") for line in lines)


def test_script_reads_one_file(tmp_path):
    path = tmp_path / "note.TXT"
    body = "x" * 119 + "\n"
    path.write_text(body)
    assert run_script(str(path), "ignored") == f"Reading: {path}\nFormat: TXT\nLength: 120 chars\nPreview: {body}\n"
    long = tmp_path / "long.md"
    long.write_text("é" * 600)
    assert run_script(str(long)).endswith("Length: 600 chars\nPreview: " + "é" * 500 + "\n")


def test_script_odd_arguments():
    assert run_script("--FORMATS") == "Reading: --FORMATS\nFormat: unsupported\nLength: 0 chars\nPreview: \n"
    usage = run_script().splitlines()
    assert len(usage) == 3 and usage[0] == "VEXO Universal Document Reader"
    assert "--formats" in usage[1] and usage[1].endswith("Show supported formats")
    assert usage[2].endswith("Test reading a file")


def test_every_listed_extension_reads_or_says_what_it_needs(tmp_path):
    """On this machine's build, each ready extension has a reader (or the plain-text road), and
    every other one names what to install."""
    formats = readers.get_supported_formats()
    for ext in sorted(readers.ALL_EXTENSIONS):
        status = formats.get(ext)
        if ext == ".ppt":
            assert status is None and readers.read_file(str(tmp_path / "x.ppt")) == ("", "unsupported")
        elif status.startswith("supported"):
            assert ext in readers._READERS or ext in readers.TEXT_EXTENSIONS, ext
        else:
            assert status.startswith("needs: "), (ext, status)
