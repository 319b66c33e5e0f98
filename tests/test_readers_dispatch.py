"""The readers module's frame: flags, extension sets, reader table, read_file dispatch."""

import os
import pathlib
import sys

import pytest

from readers_fixtures import readers  # noqa: F401  (fixture)

FLAG_ORDER = ["HAS_PYPDF", "HAS_DOCX", "HAS_OPENPYXL", "HAS_PPTX", "HAS_STRIPRTF", "HAS_ODF", "HAS_RAPIDOCR",
              "HAS_PILLOW", "HAS_YAML", "HAS_XLRD", "HAS_OLEFILE", "HAS_TESSERACT", "HAS_PADDLEOCR",
              "HAS_FLORENCE", "HAS_SKIMAGE", "HAS_OCR"]


def test_flags_are_booleans_in_published_order(readers):
    flags = [name for name in vars(readers) if name.startswith("HAS_")]
    assert flags == FLAG_ORDER
    assert all(type(getattr(readers, name)) is bool for name in flags)
    assert readers.HAS_OCR == (readers.HAS_RAPIDOCR or readers.HAS_PADDLEOCR or readers.HAS_TESSERACT)


def test_extension_sets(readers):
    r = readers
    sets = [r.TEXT_EXTENSIONS, r.DOCUMENT_EXTENSIONS, r.IMAGE_EXTENSIONS, r.ARCHIVE_EXTENSIONS]
    assert [len(s) for s in sets] == [49, 15, 8, 1]
    assert all(isinstance(s, frozenset) for s in sets + [r.ALL_EXTENSIONS])
    assert r.ALL_EXTENSIONS == frozenset().union(*sets) and len(r.ALL_EXTENSIONS) == 73
    assert all(ext == ext.lower() and ext.startswith(".") for ext in r.ALL_EXTENSIONS)
    assert ".ppt" in r.ALL_EXTENSIONS and ".ppt" not in r._READERS
    assert {".html", ".htm", ".env", ".gitignore", ".dockerfile", ".srt"} <= r.TEXT_EXTENSIONS


def test_reader_table_holds_built_readers(readers):
    assert readers._READERS[".pdf"] is readers.read_pdf
    assert readers._READERS[".docx"] is readers.read_docx
    assert set(readers._READERS) <= readers.ALL_EXTENSIONS


@pytest.mark.parametrize("name, content, expected", [
    ("notes.TXT", "hello", ("hello", "TXT")),
    ("production.env", "A=1", ("A=1", "env")),
    ("app.dockerfile", "FROM x", ("FROM x", "dockerfile")),
    ("main.PY", "print()", ("print()", "PY")),
    (".env", "A=1", ("", "unsupported")),
    (".gitignore", "*.o", ("", "unsupported")),
    ("Dockerfile", "FROM x", ("", "unsupported")),
    ("slides.ppt", "x", ("", "unsupported")),
    ("archive.tar.gz", "x", ("", "unsupported")),
    ("name.", "x", ("", "unsupported")),
    ("old.files/README", "x", ("", "unsupported")),
    ("page.HTM", "<p>Hello</p>\n<p>World</p>", ("Hello World", "html")),
    ("page.html", "<b></b>", ("", "html")),
    ("empty.HTML", "", ("", "HTML")),
])
def test_read_file_dispatch(tmp_path, readers, name, content, expected):
    path = tmp_path / name
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(content)
    assert readers.read_file(str(path)) == expected


@pytest.mark.parametrize("name, label", [
    ("missing.html", "read_error"),
    ("missing.txt", "read_error"),
    ("missing.xyz", "unsupported"),
    ("missing", "unsupported"),
])
def test_read_file_missing_files(tmp_path, readers, name, label):
    assert readers.read_file(str(tmp_path / name)) == ("", label)


def test_read_file_accepts_path_objects(tmp_path, readers):
    path = tmp_path / "a.md"
    path.write_text("# t")
    assert readers.read_file(path) == ("# t", "md")


def test_read_file_obeys_rebound_table_and_sets(tmp_path, readers, monkeypatch):
    calls = []
    monkeypatch.setitem(readers._READERS, ".pdf", lambda p: calls.append(p) or ("stub", "stub"))
    path = str(tmp_path / "Report.PDF")
    assert readers.read_file(path) == ("stub", "stub")
    assert calls == [path]  # handed over unchanged
    monkeypatch.setattr(readers, "TEXT_EXTENSIONS", frozenset())
    (tmp_path / "a.txt").write_text("x")
    assert readers.read_file(str(tmp_path / "a.txt")) == ("", "unsupported")


def test_read_file_lets_reader_exceptions_through(tmp_path, readers, monkeypatch):
    def broken(path):
        raise ValueError("reader broke")

    monkeypatch.setitem(readers._READERS, ".txt", broken)
    with pytest.raises(ValueError, match="reader broke"):
        readers.read_file(str(tmp_path / "a.txt"))


@pytest.mark.parametrize("flag, name, hint", [
    ("HAS_PYPDF", "missing.pdf", "pypdf"),
    ("HAS_DOCX", "missing.docx", "python-docx"),
])
def test_missing_library_gives_needs_label_without_opening(tmp_path, readers, monkeypatch, flag, name, hint):
    monkeypatch.setattr(readers, flag, False)
    text, label = readers.read_file(str(tmp_path / name))
    assert text == "" and label.startswith("needs: ") and hint in label
    assert readers._NEEDS[flag] == label


def test_available_probe(tmp_path, readers, monkeypatch):
    assert readers._available("json") is True
    assert readers._available("vexo_no_such_module") is False
    (tmp_path / "vexo_probe_import_error.py").write_text("raise ImportError('half installed')")
    (tmp_path / "vexo_probe_broken.py").write_text("raise RuntimeError('broken library')")
    monkeypatch.syspath_prepend(str(tmp_path))
    assert readers._available("vexo_probe_import_error") is False
    with pytest.raises(RuntimeError, match="broken library"):
        readers._available("vexo_probe_broken")
    sys.modules.pop("vexo_probe_broken", None)


def test_public_module_binds_only_native_names():
    import vexo_retrieval._readers_native as native
    import vexo_retrieval.readers as public

    public_names = {n for n in vars(public) if not n.startswith("__")}
    native_names = {n for n in vars(native) if not n.startswith("__")}
    assert public_names == native_names


def test_threads_read_at_once(tmp_path, readers):
    from concurrent.futures import ThreadPoolExecutor

    paths = []
    for k in range(40):
        path = tmp_path / f"f{k}.txt"
        path.write_text(f"file {k}\n" * 100)
        paths.append(str(path))
    with ThreadPoolExecutor(8) as pool:
        results = list(pool.map(readers.read_file, paths))
    assert [r[0] for r in results] == [pathlib.Path(p).read_text() for p in paths]


def test_file_names_that_are_not_utf8(tmp_path, readers):
    name = os.fsdecode(b"caf\xe9.txt")
    (tmp_path / name).write_text("contents")
    assert readers.read_file(str(tmp_path / name)) == ("contents", "txt")
    odd_suffix = os.fsdecode(b"notes.t\xffx")
    (tmp_path / odd_suffix).write_text("x")
    assert readers._read_text(str(tmp_path / odd_suffix)) == ("x", os.fsdecode(b"t\xffx"))
    assert readers.read_pdf(str(tmp_path / name)) == ("", "pdf_error: cannot read PDF: the file is damaged or is not a PDF")
    missing = str(tmp_path / os.fsdecode(b"gone\xe9.pdf"))
    assert readers.read_pdf(missing) == ("", f"pdf_error: [Errno 2] No such file or directory: '{missing}'")


def test_picture_services_without_an_engine(readers, monkeypatch):
    # The engines built in here are switched off through the flags the readers read at each call.
    for flag in ("HAS_OCR", "HAS_TESSERACT", "HAS_PADDLEOCR", "HAS_RAPIDOCR", "HAS_FLORENCE"):
        monkeypatch.setattr(readers, flag, False)
    assert readers._ocr_image("any.png") == ("", "no_ocr_engine")
    assert readers._caption_image("any.png") == ""


MISSING_PREFIX = "csv_error: [Errno 2] No such file or directory: '"


@pytest.mark.parametrize("deadline", [None, 30.0], ids=["in-process", "worker"])
@pytest.mark.parametrize("length, expected_end", [(500, "x.csv'"), (501, "...")])
def test_labels_are_bounded_at_500_bytes(tmp_path, readers, monkeypatch, deadline, length, expected_end):
    monkeypatch.setattr(readers, "READ_DEADLINE_SECONDS", deadline)
    path = str(tmp_path)
    while len(path) < length - len(MISSING_PREFIX) - len("/x.csv'"):  # folders of at most 200 letters
        path += "/" + "d" * min(200, length - len(MISSING_PREFIX) - len("/x.csv'") - len(path) - 1)
    text, label = readers.read_file(path + "/x.csv")
    assert text == "" and len(label) == 500 and label.startswith(MISSING_PREFIX) and label.endswith(expected_end)


def test_ingest_bounds_the_label_of_a_callers_own_reader(tmp_path, monkeypatch):
    from vexo_retrieval import chunker

    monkeypatch.setattr(chunker, "read_file", lambda path: ("", "odd_error: " + "é" * 1000))
    with chunker.IngestReport() as report:
        assert chunker.chunk_file(str(tmp_path / "a.txt"), "s") == []
    [(_, reason)] = report.files_without_text
    assert reason == "odd_error: " + "é" * 243 + "..."


# A file over the limit is refused from its size, before any reader, worker or picture service
# spends time on it, in one wording whichever road reads it: a 513 MiB mailbox once ran to the
# 60 s read deadline and a picture was read for seconds into "ocr_no_text". Sparse files: nothing
# of them is ever read.
@pytest.mark.parametrize("road", ["worker", "in-process", "reader by name"])
@pytest.mark.parametrize("name", ["export.mbox", "scan.png", "report.pdf", "table.csv", "notes.txt", "old.doc"])
def test_every_road_refuses_a_file_over_the_limit_alike(tmp_path, readers, monkeypatch, road, name):
    path = tmp_path / name
    with open(path, "wb") as f:
        f.truncate(513 << 20)
    monkeypatch.setattr(readers, "READ_DEADLINE_SECONDS", None if road == "in-process" else 60.0)
    by_name = readers._READERS.get(path.suffix, readers._read_text)
    read = by_name if road == "reader by name" else readers.read_file
    assert read(str(path)) == ("", "read_error: the file is larger than 512 MiB")
