"""read_file's deadline: compiled readers run in a worker process that is killed when the deadline
passes, so a read that hangs (or crashes) costs its file only, and leaves nothing running."""

import os
import signal
import time

import pytest
from PIL import Image

from vexo_retrieval import readers


def child_pids():
    """The processes this test process has started and not yet reaped."""
    pids = set()
    for task in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{task}/children") as f:
                pids.update(int(p) for p in f.read().split())
        except FileNotFoundError:
            pass
    return pids


@pytest.fixture
def picture_file(tmp_path):
    path = tmp_path / "scan.png"
    Image.new("L", (40, 20), 255).save(path)
    return str(path)


@pytest.fixture
def ocr_service(monkeypatch):
    """Installs `service` as the OCR of picture files, with the captioning off."""

    def install(service):
        monkeypatch.setattr(readers, "HAS_OCR", True)
        monkeypatch.setattr(readers, "HAS_FLORENCE", False)
        monkeypatch.setattr(readers, "_ocr_image", service)

    return install


def hang(path):
    time.sleep(120)
    return "never", "ocr-test"


def crash(path):
    os.kill(os.getpid(), signal.SIGSEGV)


def interrupt(path):
    raise KeyboardInterrupt


def test_default_deadline_is_a_minute():
    assert readers.READ_DEADLINE_SECONDS == 60.0


def test_read_past_the_deadline_gives_the_error_label_and_leaves_no_process(monkeypatch, picture_file, ocr_service):
    ocr_service(hang)
    monkeypatch.setattr(readers, "READ_DEADLINE_SECONDS", 1.5)
    before = child_pids()
    started = time.monotonic()
    assert readers.read_file(picture_file) == ("", "image_error: no result within the read deadline of 1.5 s")
    assert time.monotonic() - started < 30  # returned: it did not wait for the two-minute service
    assert child_pids() <= before  # the worker was killed and reaped


def test_the_deadline_is_read_at_each_call(monkeypatch, picture_file, ocr_service):
    ocr_service(lambda path: ("TEXT", "ocr-test"))
    assert readers.read_file(picture_file) == ("TEXT", "ocr-test")
    monkeypatch.setattr(readers, "READ_DEADLINE_SECONDS", 0.5)
    ocr_service(hang)
    assert readers.read_file(picture_file)[1] == "image_error: no result within the read deadline of 0.5 s"


def test_a_crash_in_the_reader_costs_only_that_file(monkeypatch, picture_file, ocr_service, tmp_path):
    ocr_service(crash)
    text, label = readers.read_file(picture_file)
    assert text == "" and label.startswith("image_error: the reader stopped on signal 11")
    (tmp_path / "after.txt").write_text("still reading")
    assert readers.read_file(str(tmp_path / "after.txt")) == ("still reading", "txt")


def test_an_interrupt_in_the_worker_reaches_the_caller(picture_file, ocr_service):
    ocr_service(interrupt)
    before = child_pids()
    with pytest.raises(KeyboardInterrupt):
        readers.read_file(picture_file)
    assert child_pids() <= before


@pytest.mark.parametrize("deadline", [None, 0])
def test_without_a_deadline_the_read_runs_here(monkeypatch, picture_file, ocr_service, deadline):
    seen = []
    ocr_service(lambda path: seen.append(os.getpid()) or ("TEXT", "ocr-test"))
    monkeypatch.setattr(readers, "READ_DEADLINE_SECONDS", deadline)
    assert readers.read_file(picture_file) == ("TEXT", "ocr-test")
    assert seen == [os.getpid()]


def test_the_worker_runs_the_read_elsewhere_and_sends_whole_results(picture_file, ocr_service):
    # A result far larger than a pipe's buffer arrives whole.
    big = "word " * 400_000
    seen = []
    ocr_service(lambda path: seen.append(os.getpid()) or (big, "ocr-test"))
    assert readers.read_file(picture_file) == (big, "ocr-test")
    assert seen == []  # the service ran in the worker, not here


def test_readers_substituted_by_the_caller_run_as_given(monkeypatch, tmp_path):
    monkeypatch.setitem(readers._READERS, ".pdf", lambda path: (str(os.getpid()), "stub"))
    assert readers.read_file(str(tmp_path / "a.pdf")) == (str(os.getpid()), "stub")


def test_threads_read_through_workers_at_once(tmp_path):
    from concurrent.futures import ThreadPoolExecutor

    from readers_fixtures import make_docx, w_paragraph

    paths = []
    for k in range(12):
        path = tmp_path / f"d{k}.docx"
        path.write_bytes(make_docx(w_paragraph(f"document {k}")))
        paths.append(str(path))
    with ThreadPoolExecutor(6) as pool:
        results = list(pool.map(readers.read_file, paths))
    assert results == [(f"document {k}", "docx") for k in range(12)]


def test_python_engines_load_once_in_the_host_not_in_each_worker(monkeypatch, picture_file):
    import sys
    import types

    created = []

    class RapidOCR:
        def __init__(self):
            created.append(os.getpid())

        def __call__(self, picture):
            return types.SimpleNamespace(txts=["READ BY RAPID"], scores=[0.99])

    monkeypatch.setitem(sys.modules, "rapidocr", types.SimpleNamespace(RapidOCR=RapidOCR))
    for name, value in [("HAS_PADDLEOCR", False), ("HAS_TESSERACT", False), ("HAS_SKIMAGE", False),
                        ("HAS_RAPIDOCR", True), ("HAS_OCR", True), ("HAS_FLORENCE", False),
                        ("_rapid_instance", None), ("_rapid_instance_load_error", None)]:
        monkeypatch.setattr(readers, name, value)
    first, second = readers.read_file(picture_file), readers.read_file(picture_file)
    assert first == second and "READ BY RAPID" in first[0]
    assert created == [os.getpid()]  # once, here; the workers found it loaded
