"""read_file's workers: compiled readers run in a worker process (a long-lived pool worker, or one
forked for the read when the module holds what a pool worker cannot take on) that is killed when
the read stops making progress or spends its budget, and whose memory is limited, so a read that
hangs, crashes or swells costs its file only, keeps the pages it finished and leaves nothing behind."""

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


def test_default_settings():
    assert readers.READ_DEADLINE_SECONDS == 60.0
    assert readers.READ_SECONDS_PER_PAGE == 10.0
    assert readers.READ_SECONDS_PER_MB == 1.0
    half_the_machine = os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE") // 2
    assert readers.READ_MEMORY_LIMIT_BYTES == min(2 << 30, half_the_machine)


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


# ---------------------------------------------------------------- the pool of long-lived workers


def pool_workers():
    """The long-lived read workers among this process's children."""
    return {pid for pid in child_pids() if b"_serve_reads" in _proc_text(pid, "cmdline")}


def _proc_text(pid, name):
    try:
        with open(f"/proc/{pid}/{name}", "rb") as f:
            return f.read()
    except (FileNotFoundError, ProcessLookupError):
        return b""


def children_left_behind(before, seconds=60.0):
    """This process's children that are neither in `before` nor pool workers, each with its
    /proc status and command line. A child some other test's leftover thread starts and reaps
    is waited out for up to `seconds`; a worker nobody reaps stays a zombie and is reported."""
    deadline = time.monotonic() + seconds
    while True:
        left = child_pids() - before - pool_workers()
        if not left or time.monotonic() > deadline:
            return {pid: (_proc_text(pid, "stat")[:80], _proc_text(pid, "cmdline")[:160]) for pid in left}
        time.sleep(0.1)


@pytest.fixture
def docx_file(tmp_path):
    from readers_fixtures import make_docx, w_paragraph

    path = tmp_path / "note.docx"
    path.write_bytes(make_docx(w_paragraph("pooled words")))
    return str(path)


def test_reads_reuse_long_lived_workers(docx_file):
    assert readers.read_file(docx_file) == ("pooled words", "docx")
    workers = pool_workers()
    assert workers  # the read went to a pool worker, which stays for the next files
    for _ in range(5):
        assert readers.read_file(docx_file) == ("pooled words", "docx")
    assert pool_workers() == workers


@pytest.mark.parametrize("name, value", [("HAS_DOCX", False), ("_MAX_FILE_BYTES", 10), ("_ZIP_MAX_MEMBER_BYTES", 10), ("_XML_MAX_DEPTH", 2)])
def test_pool_workers_obey_the_hosts_rebound_values(monkeypatch, docx_file, name, value):
    monkeypatch.setattr(readers, name, value)
    pooled = readers.read_file(docx_file)
    monkeypatch.setattr(readers, "READ_DEADLINE_SECONDS", None)
    assert pooled == readers.read_file(docx_file) != ("pooled words", "docx")
    monkeypatch.undo()  # and the next read has the module's own values again
    assert readers.read_file(docx_file) == ("pooled words", "docx")


def dead(pid):
    """Whether the process has ended with all its threads (its descriptors are closed then)."""
    with open(f"/proc/{pid}/stat") as f:
        zombie = f.read().rsplit(")", 1)[1].split()[0] == "Z"
    return zombie and os.listdir(f"/proc/{pid}/task") == [str(pid)]


def test_relative_paths_mean_what_they_mean_in_the_host(monkeypatch, docx_file):
    readers.read_file(docx_file)  # a worker started in the first folder
    monkeypatch.chdir(os.path.dirname(docx_file))
    assert readers.read_file("note.docx") == ("pooled words", "docx")


def test_a_worker_that_died_while_idle_is_replaced(docx_file):
    readers.read_file(docx_file)
    for pid in pool_workers():
        os.kill(pid, signal.SIGKILL)
        while not dead(pid):
            time.sleep(0.01)  # until it is gone: the kill takes effect on its own time
    assert readers.read_file(docx_file) == ("pooled words", "docx")


# ---------------------------------------------------------------- memory limit


@pytest.fixture
def swelling_json(tmp_path):
    """4 MB of JSON whose repeated key makes the reader build a tree of two million values (~200 MB)."""
    path = tmp_path / "swell.json"
    path.write_text('{"a": [' + ",".join(["0"] * 2_000_000) + '], "a": 1}')
    return str(path)


@pytest.mark.parametrize("way", ["pool", "forked"])
def test_a_read_past_the_memory_limit_gets_the_readers_label(monkeypatch, swelling_json, way):
    if way == "forked":
        monkeypatch.setattr(readers, "_caption_image", lambda picture: "")  # a rebound service: forked
    monkeypatch.setattr(readers, "READ_MEMORY_LIMIT_BYTES", 64 << 20)
    assert readers.read_file(swelling_json) == ("", "json_error: the reader needed more than 64 MB")
    monkeypatch.setattr(readers, "READ_MEMORY_LIMIT_BYTES", None)
    assert readers.read_file(swelling_json) == ("a: 1", "json")


def resident_mb(pid):
    with open(f"/proc/{pid}/status") as f:
        return next(int(line.split()[1]) // 1024 for line in f if line.startswith("VmRSS:"))


def test_the_memory_limit_holds_for_the_workers_whole_resident_memory(monkeypatch, docx_file, swelling_json):
    # The limit sits 100 MB above what the smallest idle worker holds; the read adds about 220 MB.
    # (Memory that the worker's own data limit does not count at all is in the native tests.)
    # A worker is retired after its thousandth read: the next read leaves a fresh one idle.
    for _ in range(2):
        assert readers.read_file(docx_file) == ("pooled words", "docx")
        workers = pool_workers()
        if workers:
            break
    limit = (min(resident_mb(pid) for pid in workers) + 100) << 20
    monkeypatch.setattr(readers, "READ_MEMORY_LIMIT_BYTES", limit)
    assert readers.read_file(swelling_json) == ("", f"json_error: the reader needed more than {limit >> 20} MB")
    assert workers - pool_workers()  # the worker that went past the limit is gone


# ---------------------------------------------------------------- the deadline keeps what was read


def scanned_pdf(path, pages):
    """A PDF of `pages` pages without text, each holding one picture 100 + k pixels wide."""
    from readers_fixtures import PdfImage, make_pdf

    path.write_bytes(make_pdf([([], [PdfImage.rgb(100 + k, 20)]) for k in range(1, pages + 1)]))
    return str(path)


def page_of(picture):
    return picture.width - 100


def test_a_stalled_scan_keeps_the_pages_read_before_it_stalled(monkeypatch, tmp_path, ocr_service):
    pdf = scanned_pdf(tmp_path / "scan.pdf", 8)
    monkeypatch.setattr(readers, "HAS_PILLOW", True)
    ocr_service(lambda picture: (f"words of page {page_of(picture)}", "ocr-test"))
    monkeypatch.setattr(readers, "READ_DEADLINE_SECONDS", None)
    whole, label = readers.read_file(pdf)
    assert label == "pdf+ocr"
    blocks = whole.split("\n\n")
    assert blocks[3] == "[Page 4]\nwords of page 4" and len(blocks) == 8

    def stalls_at_page_5(picture):
        if page_of(picture) == 5:
            time.sleep(600)
        return f"words of page {page_of(picture)}", "ocr-test"

    ocr_service(stalls_at_page_5)
    monkeypatch.setattr(readers, "READ_DEADLINE_SECONDS", 1.5)
    started = time.monotonic()
    assert readers.read_file(pdf) == ("\n\n".join(blocks[:4]), "pdf_error: stopped at the read deadline after 4 of 8 pages")
    # Cut by the limit on time without progress, long before the budget of 8 pages (80 s) ran out.
    assert time.monotonic() - started < 60


def test_a_slow_scan_that_keeps_moving_outlasts_the_deadline_within_its_budget(monkeypatch, tmp_path, ocr_service):
    pdf = scanned_pdf(tmp_path / "slow.pdf", 10)
    monkeypatch.setattr(readers, "HAS_PILLOW", True)

    def slow(picture):
        time.sleep(0.4)
        return f"words of page {page_of(picture)}", "ocr-test"

    ocr_service(slow)
    monkeypatch.setattr(readers, "READ_DEADLINE_SECONDS", 2.5)  # the whole read takes 4 s
    text, label = readers.read_file(pdf)
    assert label == "pdf+ocr" and text.endswith("[Page 10]\nwords of page 10")
    # Without the allowance for pages and bytes, the budget is the deadline: the read is cut, and
    # the text of the pages finished by then is kept.
    monkeypatch.setattr(readers, "READ_SECONDS_PER_PAGE", 0)
    monkeypatch.setattr(readers, "READ_SECONDS_PER_MB", None)
    cut_text, cut_label = readers.read_file(pdf)
    done = int(cut_label.removeprefix("pdf_error: stopped at the read deadline after ").removesuffix(" of 10 pages"))
    assert 0 < done < 10
    assert cut_text == "\n\n".join(text.split("\n\n")[:done])


def test_a_killed_worker_leaves_no_temporary_pictures(monkeypatch, tmp_path):
    import sys
    import tempfile
    import types

    from readers_fixtures import PdfImage, make_pdf

    class HangingRapidOCR:
        def __call__(self, path):  # an engine that reads files: it gets a temporary PNG copy
            time.sleep(600)

    temporary = tmp_path / "tmp"
    temporary.mkdir()
    monkeypatch.setenv("TMPDIR", str(temporary))
    monkeypatch.setattr(tempfile, "tempdir", str(temporary))
    monkeypatch.setitem(sys.modules, "rapidocr", types.SimpleNamespace(RapidOCR=HangingRapidOCR))
    for name, value in [("HAS_PADDLEOCR", False), ("HAS_TESSERACT", False), ("HAS_SKIMAGE", False),
                        ("HAS_RAPIDOCR", True), ("HAS_OCR", True), ("HAS_PILLOW", True), ("HAS_FLORENCE", False),
                        ("_rapid_instance", None), ("_rapid_instance_load_error", None),
                        ("READ_DEADLINE_SECONDS", 1.5)]:
        monkeypatch.setattr(readers, name, value)
    pdf = tmp_path / "scan.pdf"
    pdf.write_bytes(make_pdf([([], [PdfImage.rgb(60, 30)])]))
    assert readers.read_file(str(pdf)) == ("", "pdf_error: no result within the read deadline of 1.5 s")
    assert list(temporary.rglob("*")) == []


# ---- a host that dies -------------------------------------------------------------------------
# A host killed outright (SIGKILL) or leaving by os._exit runs no clean-up of its own: each worker
# notices its host is gone and removes its own scratch folder, whichever road it serves.

HOST = r"""
import os, sys, threading, time
from vexo_retrieval import readers

road, ending, picture, docx = sys.argv[1:5]

def hang(path):
    time.sleep(600)
    return "never", "ocr-test"

readers.READ_DEADLINE_SECONDS = 600
if road == "forked":  # a Python OCR service: the read is forked from this host
    readers.HAS_OCR, readers.HAS_FLORENCE, readers._ocr_image = True, False, hang
    reading = threading.Thread(target=readers.read_file, args=(picture,), daemon=True)
    reading.start()
else:  # a pool worker reads the document and stays, idle, for the next read
    readers.read_file(docx)
print("ready", flush=True)
if ending == "exit":
    sys.stdin.readline()
    os._exit(0)
time.sleep(600)
"""


def descendants(pid):
    out, todo = set(), [pid]
    while todo:
        parent = todo.pop()
        for task in os.listdir(f"/proc/{parent}/task") if os.path.exists(f"/proc/{parent}/task") else []:
            try:
                with open(f"/proc/{parent}/task/{task}/children") as f:
                    kids = [int(p) for p in f.read().split()]
            except FileNotFoundError:
                continue
            out.update(kids)
            todo.extend(kids)
    return out


@pytest.mark.parametrize("road", ["forked", "pool"])
@pytest.mark.parametrize("ending", ["sigkill", "exit"])
def test_a_worker_removes_its_scratch_folder_when_its_host_dies(tmp_path, picture_file, docx_file, road, ending):
    import subprocess
    import sys

    from process_waits import ended_within

    temporary = tmp_path / "tmp"
    temporary.mkdir()
    env = dict(os.environ, TMPDIR=str(temporary))
    host = subprocess.Popen([sys.executable, "-c", HOST, road, ending, picture_file, docx_file], env=env,
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert host.stdout.readline() == "ready\n"
        deadline = time.monotonic() + 120
        # The forked worker is on its way once its folder exists and the host has a child.
        while not (list(temporary.glob("vexo_read_*")) and descendants(host.pid)):
            assert time.monotonic() < deadline, "no worker started"
            time.sleep(0.02)
        workers = descendants(host.pid)
        if ending == "sigkill":
            host.kill()
        else:
            host.stdin.write("\n")
            host.stdin.flush()
        host.wait(60)
        for pid in workers:
            assert ended_within(pid, 60), "a worker outlived its host"
        assert list(temporary.iterdir()) == []
    finally:
        host.kill()
        host.wait()
