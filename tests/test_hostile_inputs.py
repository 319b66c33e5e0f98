"""Files found by fuzzing the readers, kept beside the repository in shared/data/hostile-inputs
(INDEX.txt there tells each one's story): each is read with a short deadline and must give an
answer, never a crash, a hang, a word on standard error or a worker left behind (beside the
long-lived read workers, which stay for the next files)."""

import os
import pathlib
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

import pytest

from test_read_deadline import child_pids, children_left_behind
from vexo_retrieval import readers

HOSTILE = pathlib.Path(os.environ.get("VEXO_HOSTILE_INPUTS") or
                       pathlib.Path(__file__).resolve().parents[1] / ".." / "shared" / "data" / "hostile-inputs")
DEADLINE = 2.0

pytestmark = pytest.mark.skipif(not HOSTILE.is_dir(), reason="no hostile-inputs folder beside the repository")


def hostile(pattern):
    return sorted(str(p) for p in HOSTILE.glob(pattern)) if HOSTILE.is_dir() else []


@pytest.fixture(scope="module")
def results():
    """Every hostile file read once, a few at a time, with the deadline at DEADLINE seconds."""
    files = [p for p in hostile("*") if not p.endswith((".txt", ".sh"))]
    saved = readers.READ_DEADLINE_SECONDS
    readers.READ_DEADLINE_SECONDS = DEADLINE
    before = child_pids()
    try:
        with ThreadPoolExecutor(4) as pool:
            answers = dict(zip(files, pool.map(readers.read_file, files)))
    finally:
        readers.READ_DEADLINE_SECONDS = saved
    return answers, children_left_behind(before)


def test_every_file_gets_an_answer_and_no_worker_stays(results):
    answers, left_behind = results
    assert answers and left_behind == {}
    for path, (text, label) in answers.items():
        assert isinstance(text, str) and isinstance(label, str), path
        assert "stopped on signal" not in label and "exited with status" not in label, (path, label)
        # Error labels come with empty text, except for a read cut at its deadline or a work
        # limit, which keeps the pages it finished.
        assert text == "" or "_error" not in label or "stopped at the" in label, (path, label)


@pytest.mark.parametrize("path", hostile("docx-unbound-prefix-*"), ids=os.path.basename)
def test_unbound_prefix_is_refused(results, path):
    text, label = results[0][path]
    assert text == "" and label.startswith("docx_error: unbound prefix in ")


@pytest.mark.parametrize("path", hostile("docx-gridspan-*"), ids=os.path.basename)
def test_huge_grid_span_is_refused_before_it_allocates(results, path):
    # The text bound follows the file: 64 times its size plus 16 MB.
    bound = 64 * os.path.getsize(path) + (16 << 20)
    assert results[0][path] == ("", f"docx_error: document text larger than {bound} bytes")
    # Read in a process of its own, so that its peak memory is ours to measure: far below the
    # ~1 GB each once took before it was refused.
    code = (
        "import resource, sys; from vexo_retrieval import readers; readers.READ_DEADLINE_SECONDS = None; "
        "readers.read_file(sys.argv[1]); print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)"
    )
    peak_kb = int(subprocess.run([sys.executable, "-c", code, path], capture_output=True, text=True, check=True).stdout)
    assert peak_kb < 700_000


@pytest.mark.parametrize("path", hostile("pdf-hang-*"), ids=os.path.basename)
def test_slow_pdfs_end_by_the_deadline(results, path):
    text, label = results[0][path]
    assert label in ("pdf", "pdf+ocr") or label.startswith("pdf_error: "), label


@pytest.mark.parametrize("path", hostile("pdf-fuzzed-*") + hostile("pdf-hang-*"), ids=os.path.basename)
def test_pdf_library_work_is_bounded_in_process(monkeypatch, path):
    """Damaged PDFs on which the PDF libraries rebuilt their cross-references for up to minutes
    and 1.2 GB (35 s for the fuzzed one, with its pictures asked for) end at the libraries' work
    limit, in process, where no deadline would stop them."""
    monkeypatch.setattr(readers, "READ_DEADLINE_SECONDS", None)
    monkeypatch.setattr(readers, "HAS_OCR", True)  # a short page asks for its pictures
    monkeypatch.setattr(readers, "HAS_PILLOW", True)
    text, label = readers.read_file(path)
    assert label.startswith("pdf"), label
    if "fuzzed" in path:
        assert (text, label) == ("", "pdf_error: stopped at the PDF library's work limit while opening the file")


@pytest.mark.parametrize("path", hostile("tif-ocr-slow-*") + hostile("img-loadhang-*"), ids=os.path.basename)
def test_slow_pictures_end_by_the_deadline(results, path):
    text, label = results[0][path]
    expected_end = f"image_error: no result within the read deadline of {DEADLINE:g} s"
    assert label == expected_end or label == "ocr_no_text" or label.startswith(
        ("ocr-", "no_ocr_engine", "image_error: stopped at the OCR work limit")), label


@pytest.mark.parametrize("path", hostile("tif-ocr-slow-*"), ids=os.path.basename)
def test_hatched_pictures_stop_at_the_ocr_work_limit(monkeypatch, path):
    """Small pictures of hatching, each stripe a candidate label: the region pass would read eight
    overlapping cut-outs at 18 enlarged turns each. Read in process, where no deadline can end it."""
    monkeypatch.setattr(readers, "READ_DEADLINE_SECONDS", None)
    assert readers.read_file(path) == ("", "image_error: stopped at the OCR work limit after 0 of 8 text regions")


@pytest.mark.parametrize("path", hostile("stderr-sample.*"), ids=os.path.basename)
def test_decoders_print_nothing(path):
    code = "import sys; from vexo_retrieval import readers; print(readers.read_file(sys.argv[1])[1])"
    run = subprocess.run([sys.executable, "-c", code, path], capture_output=True, text=True, timeout=120)
    assert run.returncode == 0 and run.stdout.strip()
    assert run.stderr == ""


@pytest.mark.parametrize("pattern, label", [
    ("charset-ucs4-*.eml", "eml"), ("eml-ucs4-conversion-error-*.eml", "eml"), ("charset-ucs4-*.mbox", "mbox"),
    ("eml-address-group-*.eml", "eml"), ("eml-cc-*.eml", "eml"), ("eml-to-*.eml", "eml"), ("eml-100-cc-*.eml", "eml"),
    ("mbox-*.mbox", "mbox"),
    ("xlsx-[!b]*.xlsx", "xlsx"), ("xls-boundsheet-*.xls", "xls"), ("yaml-*.yaml", "yaml"),
])
def test_fuzz_findings_read_to_their_success_label(results, pattern, label):
    paths = hostile(pattern)
    assert paths
    for path in paths:
        text, got = results[0][path]
        assert got == label, (path, got)
        if pattern.startswith("xls"):
            assert len(text) < 100_000  # no padding to the declared width, no sheet read per listing


def test_workbook_inflating_past_its_file_is_refused(results):
    """A million blank rows: 24 MB of markup in 172 KB, past the 32 times the file plus 16 MB
    that a package may inflate."""
    (path,) = hostile("xlsx-blank-ZZZ-rows-1000000.xlsx")
    size = os.path.getsize(path)
    assert results[0][path] == (
        "", f"xlsx_error: zip contents too large for a file of {size} bytes (over {32 * size + (16 << 20)} bytes inflated)")


def test_mailbox_keeps_the_message_before_a_spelled_address_bomb(results):
    (path,) = hostile("mbox-cc-space-before-colon-*.mbox")
    text, label = results[0][path]
    assert label == "mbox"
    assert [element.split("\n")[0] for element in text.split("\n\n---\n\n")] == [
        "From: a@b | Subject: s | Date: ", "From: c@d | Subject: (no subject) | Date: "]


def test_damaged_xls_files_give_the_error_label(results):
    paths = hostile("xls-freexl-*.xls")
    assert paths
    for path in paths:
        text, label = results[0][path]
        assert text == "" and label.startswith("xls_error: "), (path, label)
