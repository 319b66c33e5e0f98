"""The hostile-inputs folder (files found by fuzzing the readers) read two ways, one file per fresh
interpreter: on the default road (read_file with its deadline, the read in a pool worker) and in
the caller's process without a deadline, as the readers ran before the worker process existed (or,
with --baseline-site, by an older build); for the PDFs also the system's pdftotext. Each read
prints its time and the memory it added at its peak (the worker's, on the default road) against
the bounds every reader is held to: 1 s and 256 MB per MB of input, a file under 1 MB counting as
1 MB. Reads without a deadline are killed at --cap. The folder's files are joined by the classes
generated_hostile_inputs.py writes (names beginning "gen-"; "-valid" ones must keep their text).
A second table reads 4 x 12 clean pictures of text on 4 threads at once (OCR under parallel load):
wall time and CPU seconds, the same two ways. A third shows what the worker process costs an
ordinary file: small Word files per second with and without the deadline, on 1 and 4 threads.
Beside the folder's files, the hostile packages of hostile_packages.py are written and read the
same way; for those that are valid documents a read that loses their text counts as over. Last,
PDF pictures drawn on many pages and page scans at 300 and 600 dpi, written on the spot: a scan
must keep its text within 256 MB, a hostile PDF stay within the bound or be refused with a label.
A table of its own shows zip archives whose members inflate far past the file (190 MB from 1 MB,
3 x 100 MB) beside a valid one of logs, and legacy Word files, one of which makes antiword claim
gigabytes: there the peak counts every process the read started, antiword's included. Last,
ordinary files that once lost words or took long (a one-column CSV, a long CSV cell, bare "<" in
HTML, mail with an unknown or a 1 MB charset name, a 261 KB Content-Type line) must keep their
text on the default road, in process and on the ingest road (chunk_file). A last table clones
repositories past the clone bounds (a million tiny files, one 2 GiB file) beside a small valid one,
from a local git daemon ('gen-git-*').

    .venv/bin/python bench/bench_hostile_inputs.py [--deadline 10] [--cap 20] [--folder DIR]
        [--baseline-site DIR]   (a folder holding an older build's vexo_retrieval package)
        [--only PATTERN]        (only the files whose name matches, e.g. 'xls*' or 'gen-*')
        [--no-generated]        (only the folder's files)
"""

import argparse
import fnmatch
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import time

from generated_hostile_inputs import write_generated
from hostile_packages import MARKER, write_hostile_packages

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests"))
from compound_fixtures import word97_file, word97_streams  # noqa: E402
from readers_fixtures import pdf_file  # noqa: E402

ROOT = pathlib.Path(__file__).resolve().parents[1]
DEFAULT_FOLDER = ROOT / ".." / "shared" / "data" / "hostile-inputs"

# Each prints one line: seconds of the read alone, MB it added at its peak (None when the process
# that read it is gone, killed at the deadline or its memory limit), and the label.
IN_PROCESS = """
import pathlib, sys, tempfile, time
from vexo_retrieval import readers
readers.READ_DEADLINE_SECONDS = None
def status_kb(field):
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith(field + ":"))
warm = pathlib.Path(tempfile.mkdtemp()) / "warm.json"
warm.write_text("{}")
readers.read_file(str(warm))  # the readers' one-time set-up is not this file's cost
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")  # the high-water mark starts again from here
before = status_kb("VmRSS")
started = time.monotonic()
text, label = readers.read_file(sys.argv[1])
seconds = time.monotonic() - started
marker = sys.argv[2] if len(sys.argv) > 2 else None
kept = "" if marker is None else " [text kept]" if marker in text else " [text lost]"
print(seconds, (status_kb("VmHWM") - before) / 1024, label[:60].replace("|", "/") + kept)
"""
# What a child measuring a read needs: the read workers it started, and a process's peak (or other)
# memory figure from /proc.
CHILD_MEASURES = """
def workers():
    found = set()
    for task in os.listdir("/proc/self/task"):
        with open(f"/proc/self/task/{task}/children") as f:
            found.update(int(p) for p in f.read().split())
    return found
def kb(pid, field="VmHWM"):
    try:
        with open(f"/proc/{pid}/status") as f:
            return next(int(line.split()[1]) for line in f if line.startswith(field + ":"))
    except (FileNotFoundError, StopIteration):
        return None
"""
WITH_DEADLINE = """
import os, pathlib, sys, tempfile, time
from vexo_retrieval import readers
readers.READ_DEADLINE_SECONDS = float(sys.argv[2])
""" + CHILD_MEASURES + """warm = pathlib.Path(tempfile.mkdtemp()) / "warm.json"
warm.write_text("{}")
readers.read_file(str(warm))  # starts the worker, so that its own start is not counted
before = {pid: kb(pid) for pid in workers()}
started = time.monotonic()
text, label = readers.read_file(sys.argv[1])
seconds = time.monotonic() - started
grown = [kb(pid) - k for pid, k in before.items() if k is not None and kb(pid) is not None]
marker = sys.argv[3] if len(sys.argv) > 3 else None
kept = "" if marker is None else " [text kept]" if marker in text else " [text lost]"
print(seconds, max(grown) / 1024 if len(grown) == len(before) and grown else None,
      label[:60].replace("|", "/") + kept)
"""


def timed_run(command, cap, env=None):
    """(seconds, peak MB or None, label) that the command printed, or (cap, None, 'killed at cap')."""
    try:
        run = subprocess.run(command, capture_output=True, text=True, timeout=cap, env=env)
    except subprocess.TimeoutExpired:
        return cap, None, f"killed at {cap:g} s"
    lines = run.stdout.strip().splitlines()
    if not lines:
        return None, None, f"exit {run.returncode}"
    seconds, peak, label = lines[-1].split(" ", 2)
    return float(seconds), None if peak == "None" else float(peak), label


def bounds(size):
    """Seconds and MB a file of `size` bytes may take: 1 s and 256 MB per MB, at least one MB's."""
    mb = max(size / (1 << 20), 1.0)
    return mb, 256 * mb


def cell(seconds, peak, label, limit_s, limit_mb):
    if seconds is None:
        return f"({label})", False
    inside = seconds <= limit_s and (peak is None or peak <= limit_mb) and not label.endswith("[text lost]")
    memory = "?" if peak is None else f"{peak:.0f} MB"
    return f"{seconds:.2f} s, {memory}{'' if inside else ' OVER'} ({label})", inside


def road_and_in_process(path, deadline, cap, baseline_env=None, marker=None):
    """One file read on the default road (with `deadline`) and in process without one (by the
    baseline build when given, killed at `cap`): (cell text, inside the bounds) for each. With a
    `marker`, a read whose text lacks it is marked "[text lost]" and counts as over."""
    limit_s, limit_mb = bounds(path.stat().st_size)
    kept = [marker] if marker else []
    runs = [([sys.executable, "-c", WITH_DEADLINE, str(path), str(deadline)] + kept, deadline + 60, None),
            ([sys.executable, "-c", IN_PROCESS, str(path)] + kept, cap, baseline_env)]
    return [cell(*timed_run(command, limit, env), limit_s, limit_mb) for command, limit, env in runs]


# 4 threads x 12 pictures through read_file; prints wall seconds and CPU seconds of the process
# and its workers.
OCR_LOAD = """
import resource, sys, time
from concurrent.futures import ThreadPoolExecutor
from vexo_retrieval import readers
if sys.argv[2] == "none":
    readers.READ_DEADLINE_SECONDS = None
paths = [f"{sys.argv[1]}/page{k % 12}.png" for k in range(48)]
started = time.monotonic()
with ThreadPoolExecutor(4) as pool:
    labels = list(pool.map(lambda p: readers.read_file(p)[1], paths))
wall = time.monotonic() - started
cpu = sum(getattr(resource.getrusage(who), f) for who in (resource.RUSAGE_SELF, resource.RUSAGE_CHILDREN)
          for f in ("ru_utime", "ru_stime"))
print(f"{wall:.2f} {cpu:.1f} {sum(l.startswith('ocr-') for l in labels)}")
"""


def clean_pictures(folder):
    from PIL import Image, ImageDraw, ImageFont

    folder.mkdir(parents=True, exist_ok=True)
    font = ImageFont.load_default(size=28) if hasattr(ImageFont, "load_default") else None
    for k in range(12):
        image = Image.new("L", (900, 160), 255)
        draw = ImageDraw.Draw(image)
        draw.text((20, 20), f"Invoice {k} for harbour fees", fill=0, font=font)
        draw.text((20, 80), f"Paid on the {k + 3}rd of March by Kestrel Bay", fill=0, font=font)
        image.save(folder / f"page{k}.png")
    return folder


def ocr_under_load(baseline_env):
    folder = clean_pictures(pathlib.Path(tempfile.mkdtemp(prefix="vexo-ocr-load-")))
    rows = [("read_file, deadline (worker per read)", "deadline", None),
            ("in process, no deadline" + (" (baseline)" if baseline_env else ""), "none", baseline_env)]
    print("\n4 threads x 12 clean pictures (48 reads) at once\n")
    print("| way | wall | CPU seconds | reads with OCR text |")
    print("|---|---|---|---|")
    for name, mode, env in rows:
        run = subprocess.run([sys.executable, "-c", OCR_LOAD, str(folder), mode], capture_output=True, text=True,
                             env=env, timeout=900)
        wall, cpu, found = run.stdout.split()
        print(f"| {name} | {float(wall):.2f} s | {float(cpu):.1f} | {found}/48 |", flush=True)
    shutil.rmtree(folder, ignore_errors=True)


WORKER_COST = """
import sys, time
from concurrent.futures import ThreadPoolExecutor
from vexo_retrieval import readers
if sys.argv[2] == "none":
    readers.READ_DEADLINE_SECONDS = None
paths = [f"{sys.argv[1]}/doc{k}.docx" for k in range(300)]
readers.read_file(paths[0])
for threads in (1, 4):
    started = time.monotonic()
    with ThreadPoolExecutor(threads) as pool:
        labels = list(pool.map(lambda p: readers.read_file(p)[1], paths))
    assert labels == ["docx"] * len(paths), set(labels)
    print(f"{len(paths) / (time.monotonic() - started):.0f}")
"""


def small_word_files(folder):
    import zipfile

    folder.mkdir(parents=True, exist_ok=True)
    ns = "http://schemas.openxmlformats.org/wordprocessingml/2006/main"
    types = ('<?xml version="1.0"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">'
             '<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>'
             '<Override PartName="/word/document.xml" ContentType="application/vnd.openxmlformats-officedocument.'
             'wordprocessingml.document.main+xml"/></Types>')
    rels = ('<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
            '<Relationship Id="r1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/'
            'officeDocument" Target="word/document.xml"/></Relationships>')
    for k in range(300):
        body = "".join(f"<w:p><w:r><w:t>Paragraph {i} of note {k}: harbour fees paid in March.</w:t></w:r></w:p>"
                       for i in range(30))
        with zipfile.ZipFile(folder / f"doc{k}.docx", "w") as z:
            z.writestr("[Content_Types].xml", types)
            z.writestr("_rels/.rels", rels)
            z.writestr("word/document.xml", f'<?xml version="1.0"?><w:document xmlns:w="{ns}"><w:body>{body}'
                                            "</w:body></w:document>")
    return folder


def worker_cost():
    folder = small_word_files(pathlib.Path(tempfile.mkdtemp(prefix="vexo-worker-cost-")))
    print("\n300 small Word files (30 paragraphs each), this build\n")
    print("| way | 1 thread | 4 threads |")
    print("|---|---|---|")
    for name, mode in (("read_file, deadline (worker per read)", "deadline"), ("in process, no deadline", "none")):
        run = subprocess.run([sys.executable, "-c", WORKER_COST, str(folder), mode], capture_output=True, text=True,
                             timeout=900)
        one, four = run.stdout.split()
        print(f"| {name} | {one} files/s | {four} files/s |", flush=True)
    shutil.rmtree(folder, ignore_errors=True)


# ---------------------------------------------------------------- namespace declarations, mail boundaries
# Valid files (each keeps MARKER) that cost a reader quadratic time when a namespace lookup scans
# every binding in scope, or when a boundary counts wherever "boundary=" stands: in every package
# format read through the XML reader, the root declares 40,000 prefixes after the one the part
# uses (Q, as long as they are) and 40,000 elements declare one each (plain XML: 100,000 root
# declarations and elements, none declaring), and a Word file whose 5,000 element names are in one
# namespace of 100,000 bytes;
# mails whose "--Q" or "-- " lines no multipart Content-Type declares as boundaries. One mail of
# 60,000 real parts must be refused, with its label, at once.

NS_ROOT_DECLARATIONS = 40_000
NS_DECLARING_ELEMENTS = 40_000
Q = "q00000"  # the part's own prefix: every prefix in scope has its length, so none is passed over by it


def _ns_root(count=NS_ROOT_DECLARATIONS):
    return "".join(f' xmlns:n{k:05d}="urn:n{k}"' for k in range(count))


def _ns_declaring(element, count=NS_DECLARING_ELEMENTS):
    """`count` copies of `element` (a format string with {k}, {d} and {q}), each declaring a prefix."""
    return "".join(element.format(k=k, d=f' xmlns:x{k:05d}="urn:x{k}"', q=Q) for k in range(count))


def _ns_odf(kind, body):
    from hostile_packages import ODF_MANIFEST, ODF_OFFICE, ODF_TEXT

    table = "urn:oasis:names:tc:opendocument:xmlns:table:1.0"
    draw = "urn:oasis:names:tc:opendocument:xmlns:drawing:1.0"
    paragraphs = _ns_declaring("<{q}:p{d}>w</{q}:p>") + f"<{Q}:p>{MARKER}</{Q}:p>"
    inner = {"text": paragraphs,
             "spreadsheet": f'<table:table table:name="S"><table:table-row><table:table-cell>{paragraphs}'
                            "</table:table-cell></table:table-row></table:table>",
             "presentation": f"<draw:page><draw:frame><draw:text-box>{paragraphs}</draw:text-box></draw:frame>"
                             "</draw:page>"}[kind]
    return {
        "mimetype": f"application/vnd.oasis.opendocument.{kind}",
        "META-INF/manifest.xml": f'<manifest:manifest xmlns:manifest="{ODF_MANIFEST}"><manifest:file-entry '
                                 'manifest:full-path="content.xml" manifest:media-type="text/xml"/></manifest:manifest>',
        "content.xml": f'<office:document-content xmlns:office="{ODF_OFFICE}" xmlns:{Q}="{ODF_TEXT}" '
                       f'xmlns:table="{table}" xmlns:draw="{draw}"{_ns_root()}><office:body><office:{body}>'
                       f"{inner}</office:{body}></office:body></office:document-content>",
    }


def namespace_packages():
    from hostile_packages import A, DOC, P, REL, S, W, rels, types

    docx = {
        "[Content_Types].xml": types(("/word/document.xml", f"{DOC}.wordprocessingml.document.main+xml")),
        "_rels/.rels": rels(("r1", "officeDocument", "word/document.xml")),
        "word/document.xml": f'<{Q}:document xmlns:{Q}="{W}"{_ns_root()}><{Q}:body>'
                             + _ns_declaring("<{q}:p{d}><{q}:r><{q}:t>w</{q}:t></{q}:r></{q}:p>")
                             + f"<{Q}:p><{Q}:r><{Q}:t>{MARKER}</{Q}:t></{Q}:r></{Q}:p></{Q}:body></{Q}:document>",
    }
    xlsx = {
        "[Content_Types].xml": types(("/xl/workbook.xml", f"{DOC}.spreadsheetml.sheet.main+xml")),
        "_rels/.rels": rels(("r1", "officeDocument", "xl/workbook.xml")),
        "xl/workbook.xml": f'<workbook xmlns="{S}" xmlns:r="{REL}"{_ns_root()}><sheets>'
                           '<sheet name="S" sheetId="1" r:id="rId1"/></sheets></workbook>',
        "xl/_rels/workbook.xml.rels": rels(("rId1", "worksheet", "worksheets/sheet1.xml")),
        "xl/worksheets/sheet1.xml": f'<{Q}:worksheet xmlns:{Q}="{S}"{_ns_root()}><{Q}:sheetData>'
                                    + _ns_declaring('<{q}:row r="{k}"{d}><{q}:c r="A{k}" t="inlineStr"><{q}:is><{q}:t>w'
                                                    '</{q}:t></{q}:is></{q}:c></{q}:row>')
                                    + f'<{Q}:row><{Q}:c t="inlineStr"><{Q}:is><{Q}:t>{MARKER}</{Q}:t></{Q}:is></{Q}:c>'
                                    f"</{Q}:row></{Q}:sheetData></{Q}:worksheet>",
    }
    pptx = {
        "[Content_Types].xml": types(("/ppt/presentation.xml", f"{DOC}.presentationml.presentation.main+xml")),
        "_rels/.rels": rels(("r1", "officeDocument", "ppt/presentation.xml")),
        "ppt/presentation.xml": f'<p:presentation xmlns:p="{P}" xmlns:r="{REL}"{_ns_root()}><p:sldIdLst>'
                                '<p:sldId id="256" r:id="rId1"/></p:sldIdLst></p:presentation>',
        "ppt/_rels/presentation.xml.rels": rels(("rId1", "slide", "slides/slide1.xml")),
        "ppt/slides/slide1.xml": f'<p:sld xmlns:p="{P}" xmlns:{Q}="{A}"{_ns_root()}><p:cSld><p:spTree><p:sp><p:txBody>'
                                 + _ns_declaring("<{q}:p{d}><{q}:r><{q}:t>w</{q}:t></{q}:r></{q}:p>")
                                 + f"<{Q}:p><{Q}:r><{Q}:t>{MARKER}</{Q}:t></{Q}:r></{Q}:p></p:txBody></p:sp></p:spTree>"
                                 "</p:cSld></p:sld>",
    }
    epub = {
        "mimetype": "application/epub+zip",
        "META-INF/container.xml": '<container xmlns="urn:oasis:names:tc:opendocument:xmlns:container"><rootfiles>'
                                  '<rootfile full-path="OEBPS/content.opf"/></rootfiles></container>',
        "OEBPS/content.opf": f'<{Q}:package xmlns:{Q}="http://www.idpf.org/2007/opf"{_ns_root()}><{Q}:manifest>'
                             + _ns_declaring('<{q}:item{d} id="c{k}" href="c{k}.xhtml" media-type="text/plain"/>')
                             + f'<{Q}:item id="c" href="chapter.xhtml" media-type="application/xhtml+xml"/>'
                             f'</{Q}:manifest><{Q}:spine><{Q}:itemref idref="c"/></{Q}:spine></{Q}:package>',
        "OEBPS/chapter.xhtml": f"<html><body><p>{MARKER}</p></body></html>",
    }
    return {"ns-docx-40000-declaring-paragraphs.docx": docx, "ns-xlsx-40000-declaring-rows.xlsx": xlsx,
            "ns-pptx-40000-declaring-paragraphs.pptx": pptx, "ns-epub-40000-declaring-items.epub": epub,
            "ns-odt-40000-declaring-paragraphs.odt": _ns_odf("text", "text"),
            "ns-ods-40000-declaring-paragraphs.ods": _ns_odf("spreadsheet", "spreadsheet"),
            "ns-odp-40000-declaring-paragraphs.odp": _ns_odf("presentation", "presentation"),
            "ns-docx-long-namespace-5000-names.docx": dict(docx, **{"word/document.xml": (
                f'<w:document xmlns:w="{W}" xmlns:v="urn:{"u" * 100_000}"><w:body>'
                + "".join(f"<v:e{k}/>" for k in range(5000))
                + f"<w:p><w:r><w:t>{MARKER}</w:t></w:r></w:p></w:body></w:document>")})}


def quoted_boundary_mails():
    """(text, keeps MARKER) of each mail."""
    head = f"From: a@b\nSubject: {MARKER}\nMIME-Version: 1.0\n"
    signatures = "reply\n-- \nsignature\n" * 60_000
    part = "--Q\nContent-Type: text/plain\n\n"
    return {
        "mail-boundary-quoted-in-a-plain-body.eml": (head + "Content-Type: text/plain\n\nquoted: boundary=Q\n"
                                                     + "--Q\n" * 60_000, True),
        "mail-boundary-on-a-plain-type.eml": (head + "Content-Type: text/plain; boundary=Q\n\n" + "--Q\n" * 60_000, True),
        "mail-rfc2231-boundary-60000-signatures.eml": (head + "Content-Type: multipart/mixed; boundary*=us-ascii'en'Q"
                                                       + "\n\n" + part + signatures + "--Q--\n", True),
        "mail-rfc2231-pieces-60000-signatures.eml": (head + "Content-Type: multipart/mixed;\n boundary*0=Q;"
                                                     " boundary*1*=%2D1\n\n--Q-1\nContent-Type: text/plain\n\n"
                                                     + signatures + "--Q-1--\n", True),
        "mail-boundary-quoted-in-a-mailbox.mbox": (
            "From a@b Mon Mar  4 10:00:00 2024\nSubject: before\n\nfirst\n\nFrom a@b Mon Mar  4 10:00:00 2024\n"
            + head + "Content-Type: text/plain\n\nquoted: boundary=Q\n" + "--Q\n" * 60_000, True),
        "mail-rfc2231-60000-real-parts.eml": (head + "Content-Type: multipart/mixed; boundary*=us-ascii''Q\n\n"
                                              + "".join(f"{part}line {k}\n" for k in range(60_000)) + "--Q--\n", False),
    }


def write_namespace_and_boundary_files(folder):
    """Writes this block's files into `folder`; returns {path: whether MARKER must be kept}."""
    from hostile_packages import write_zip

    folder = pathlib.Path(folder)
    folder.mkdir(parents=True, exist_ok=True)
    out = {}
    for name, members in namespace_packages().items():
        write_zip(folder / name, members)
        out[folder / name] = True
    count = 100_000
    xml = (f'<r xmlns:{Q}="urn:q"{_ns_root(count)}>' + f"<{Q}:e>w</{Q}:e>" * count + f"<{Q}:e>{MARKER}</{Q}:e></r>")
    (folder / "ns-xml-100000-root-declarations.xml").write_text(xml)
    out[folder / "ns-xml-100000-root-declarations.xml"] = True
    for name, (text, keeps) in quoted_boundary_mails().items():
        (folder / name).write_text(text)
        out[folder / name] = keeps
    return out


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--folder", type=pathlib.Path, default=DEFAULT_FOLDER)
    parser.add_argument("--deadline", type=float, default=10.0)
    parser.add_argument("--cap", type=float, default=20.0)
    parser.add_argument("--baseline-site", type=pathlib.Path)
    parser.add_argument("--only", default="*")
    parser.add_argument("--no-generated", action="store_true", help="only the folder's files")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="vexo-hostile-") as scratch:
        generated, keeps_text = [], {}
        if not args.no_generated:
            generated = write_generated(scratch)
            packages = pathlib.Path(scratch) / "packages"
            packages.mkdir()
            keeps_text = write_hostile_packages(packages)
            keeps_text.update(write_namespace_and_boundary_files(pathlib.Path(scratch) / "namespaces"))
        measure(args, generated + list(keeps_text), keeps_text)
    pdf_pictures_and_scans(args)
    zip_and_antiword_classes(args)
    ordinary_files_keep_every_word(args)
    git_clone_classes(args)


def measure(args, generated, keeps_text):
    files = []
    if args.folder.is_dir():
        files = sorted(p for p in args.folder.iterdir() if p.is_file() and p.suffix not in (".txt", ".sh"))
    else:
        print(f"no hostile-inputs folder at {args.folder}; only the generated files\n")
    files = [p for p in files + generated if fnmatch.fnmatch(p.name, args.only)]
    baseline_env = None
    if args.baseline_site:
        baseline_env = dict(os.environ, PYTHONPATH=str(args.baseline_site))
    pdftotext = shutil.which("pdftotext")
    columns = ["read_file, deadline", "in process, no deadline" + (" (baseline)" if baseline_env else "")]
    print(f"deadline {args.deadline:g} s; reads without one killed at {args.cap:g} s; one file at a time; "
          f"bound: 1 s and 256 MB per MB of input (at least 1 MB's)\n")
    print(f"| file | size | bound | {' | '.join(columns)} |" + (" pdftotext |" if pdftotext else ""))
    print("|---|---|---|" + "---|" * len(columns) + ("---|" if pdftotext else ""))
    over = {c: [] for c in columns}
    for path in files:
        size = path.stat().st_size
        limit_s, limit_mb = bounds(size)
        cells = []
        marker = MARKER if keeps_text.get(path) else None
        reads = road_and_in_process(path, args.deadline, args.cap, baseline_env, marker)
        for column, (text, inside) in zip(columns, reads):
            cells.append(text)
            if not inside:
                over[column].append(path.name)
        if pdftotext:
            if path.suffix == ".pdf":
                started = time.monotonic()
                try:
                    subprocess.run([pdftotext, "-q", str(path), "/dev/null"], timeout=args.cap)
                    cells.append(f"{time.monotonic() - started:.2f} s")
                except subprocess.TimeoutExpired:
                    cells.append(f"killed at {args.cap:g} s")
            else:
                cells.append("")
        print(f"| {path.name} | {size / 1024:.0f} KB | {limit_s:.1f} s, {limit_mb:.0f} MB | {' | '.join(cells)} |",
              flush=True)
    print()
    for column, names in over.items():
        print(f"{column}: {len(files) - len(names)} of {len(files)} files inside the bounds"
              + (f"; over: {', '.join(names)}" if names else ""))
    if args.only != "*":
        return
    ocr_under_load(baseline_env)
    worker_cost()


# ---------------------------------------------------------------- PDF pictures and page scans
# Two classes written on the spot and read both ways like the folder's files: PDF pictures drawn on
# many pages (one picture object on every page; pictures far over the pixel budget of a file that
# size), and scans at 300 and 600 dpi (1-bit and grey A4 at 600 dpi as PNG and TIFF, A3 at 300 dpi).
# A hostile file is held to the usual bound, or refused with a label in under 0.1 s; an ordinary
# scan (names ending "-valid") must keep its text and stay within 256 MB, however long OCR takes.

SCAN_MARKER = "harbour fees"


def _scan_page(mode, size, dpi):
    from PIL import Image, ImageDraw, ImageFont

    page = Image.new("L", size, 255)
    draw = ImageDraw.Draw(page)
    font = ImageFont.truetype("/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf", dpi // 7)
    for i, line in enumerate(("Invoice 4471 for harbour fees", "Paid on the third of March")):
        draw.text((dpi, dpi + i * dpi // 3), line, fill=0, font=font)
    return page.convert("1") if mode == "1" else page


def _pdf_drawing_one_picture(image, pages):
    """A PDF whose `pages` pages all draw the one picture object: a 1-bit or grey Pillow image."""
    import zlib

    data = zlib.compress(image.tobytes(), 9)
    bits = 1 if image.mode == "1" else 8
    picture = (f"<< /Type /XObject /Subtype /Image /Width {image.width} /Height {image.height} /ColorSpace "
               f"/DeviceGray /BitsPerComponent {bits} /Filter /FlateDecode /Length {len(data)} >>\nstream\n").encode()
    content = b"q 612 0 0 792 0 0 cm /Im0 Do Q"
    objects = [b"<< /Type /Catalog /Pages 2 0 R >>", None, picture + data + b"\nendstream",
               b"<< /Length %d >>\nstream\n" % len(content) + content + b"\nendstream"]
    page = b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /XObject << /Im0 3 0 R >> >> " \
           b"/Contents 4 0 R >>"
    objects += [page] * pages
    kids = " ".join(f"{5 + k} 0 R" for k in range(pages))
    objects[1] = f"<< /Type /Pages /Kids [{kids}] /Count {pages} >>".encode()
    return pdf_file(objects, root=1)


def write_pdf_pictures_and_scans(folder):
    """The two classes' files in `folder`, sorted by name."""
    from PIL import Image

    folder = pathlib.Path(folder)
    folder.mkdir(parents=True, exist_ok=True)
    blank = Image.new("1", (9990, 9990), 1)
    (folder / "pdf-picture-1bit-9990-on-20-pages.pdf").write_bytes(_pdf_drawing_one_picture(blank, 20))
    (folder / "pdf-picture-grey-9990.pdf").write_bytes(_pdf_drawing_one_picture(Image.new("L", (9990, 9990), 255), 1))
    a4_1bit = _scan_page("1", (4960, 7016), 600)
    (folder / "pdf-scan-a4-600-1bit-on-20-pages-valid.pdf").write_bytes(_pdf_drawing_one_picture(a4_1bit, 20))
    a4_1bit.save(folder / "scan-a4-600-1bit-valid.png", optimize=True)
    a4_1bit.save(folder / "scan-a4-600-1bit-g4-valid.tif", compression="group4")
    a4_grey = _scan_page("L", (4960, 7016), 600)
    a4_grey.save(folder / "scan-a4-600-grey-valid.png", optimize=True)
    a4_grey.save(folder / "scan-a4-600-grey-lzw-valid.tif", compression="tiff_lzw")
    _scan_page("1", (3508, 4961), 300).save(folder / "scan-a3-300-1bit-valid.png", optimize=True)
    _scan_page("L", (3508, 4961), 300).save(folder / "scan-a3-300-grey-valid.png", optimize=True)
    return sorted(folder.glob("*-valid.*")) + sorted(p for p in folder.iterdir() if "-valid." not in p.name)


def _picture_cell(run, path):
    """The cell of one read and whether it holds: a scan keeps its text within 256 MB; a hostile
    file stays within the usual bound or is refused with a label in under 0.1 s."""
    seconds, peak, label = run
    if seconds is None:
        return f"({label})", False
    memory = "?" if peak is None else f"{peak:.0f} MB"
    if "-valid." in path.name:
        inside = label.endswith("[text kept]") and peak is not None and peak <= 256
    else:
        limit_s, limit_mb = bounds(path.stat().st_size)
        refused = seconds < 0.1 and ("_error" in label or "left out" in label)
        inside = refused or (seconds <= limit_s and (peak is None or peak <= limit_mb))
    return f"{seconds:.2f} s, {memory}{'' if inside else ' OVER'} ({label})", inside


def pdf_pictures_and_scans(args):
    baseline_env = dict(os.environ, PYTHONPATH=str(args.baseline_site)) if args.baseline_site else None
    columns = ["read_file, deadline", "in process, no deadline" + (" (baseline)" if baseline_env else "")]
    with tempfile.TemporaryDirectory(prefix="vexo-pictures-") as scratch:
        files = [p for p in write_pdf_pictures_and_scans(scratch) if fnmatch.fnmatch(p.name, args.only)]
        if not files:
            return
        print("\nPDF pictures drawn on many pages, and scans at 300 and 600 dpi (\"-valid\": text kept within "
              "256 MB; others: the bound, or refused with a label in under 0.1 s)\n")
        print(f"| file | size | {' | '.join(columns)} |")
        print("|---|---|" + "---|" * len(columns))
        over = {c: [] for c in columns}
        for path in files:
            marker = [SCAN_MARKER] if "-valid." in path.name else []
            runs = [([sys.executable, "-c", WITH_DEADLINE, str(path), str(args.deadline)] + marker, args.deadline + 60,
                     None),
                    ([sys.executable, "-c", IN_PROCESS, str(path)] + marker, args.cap, baseline_env)]
            cells = []
            for column, (command, limit, env) in zip(columns, runs):
                text, inside = _picture_cell(timed_run(command, limit, env), path)
                cells.append(text)
                if not inside:
                    over[column].append(path.name)
            print(f"| {path.name} | {path.stat().st_size / 1024:.0f} KB | {' | '.join(cells)} |", flush=True)
        print()
        for column, names in over.items():
            print(f"{column}: {len(files) - len(names)} of {len(files)} inside" + (f"; over: {', '.join(names)}" if names else ""))

# ---------------------------------------------------------------- zip members; legacy Word that exhausts antiword
# A table of its own, since antiword's memory is that of a program the read starts, which the
# worker's own peak leaves out: each read here counts the peak of every process it started (the
# worker's growth, antiword's whole peak) and of the reading process itself.

WITH_PROGRAMS = """
import os, pathlib, resource, sys, tempfile, threading, time
from vexo_retrieval import readers
readers.READ_DEADLINE_SECONDS = None if sys.argv[2] == "none" else float(sys.argv[2])
def kb(pid, field="VmHWM"):
    try:
        with open(f"/proc/{pid}/status") as f:
            return next(int(line.split()[1]) for line in f if line.startswith(field + ":"))
    except (OSError, StopIteration, ValueError):
        return None
def descendants():
    found, todo = set(), [os.getpid()]
    while todo:
        pid = todo.pop()
        try:
            for task in os.listdir(f"/proc/{pid}/task"):
                with open(f"/proc/{pid}/task/{task}/children") as f:
                    fresh = {int(c) for c in f.read().split()} - found
                found |= fresh
                todo += fresh
        except OSError:
            pass
    return found
warm = pathlib.Path(tempfile.mkdtemp()) / "warm.json"
warm.write_text("{}")
readers.read_file(str(warm))
before = {pid: kb(pid) for pid in descendants()}
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")
own_before = kb("self", "VmRSS")
peaks, reading = {}, True
def sample():
    while reading:
        for pid in descendants():
            value = kb(pid)
            if value is not None:
                peaks[pid] = max(peaks.get(pid, 0), value)
        time.sleep(0.002)
sampler = threading.Thread(target=sample, daemon=True)
sampler.start()
started = time.monotonic()
text, label = readers.read_file(sys.argv[1])
seconds = time.monotonic() - started
reading = False
sampler.join()
added = [kb("self") - own_before, resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss]
added += [peak - (before.get(pid) or 0) for pid, peak in peaks.items()]
marker = sys.argv[3] if len(sys.argv) > 3 else None
kept = "" if marker is None else " [text kept]" if marker in text else " [text lost]"
print(seconds, max(added) / 1024, label[:60].replace("|", "/") + kept)
"""


def _compound_file(streams):
    """A compound file of big-block streams only (each at least 4096 bytes): header, one FAT
    sector, one directory sector, then the streams' sectors."""
    import struct

    end, free, fat_sector = 0xFFFFFFFE, 0xFFFFFFFF, 0xFFFFFFFD
    fat, data, starts = [fat_sector, end], b"", []
    for stream in streams.values():
        padded = stream + b"\0" * (-len(stream) % 512)
        count = len(padded) // 512
        first = len(fat)
        starts.append(first)
        fat += [first + k + 1 for k in range(count - 1)] + [end]
        data += padded

    def entry(name, kind, first, size, child=free, right=free):
        encoded = (name + "\0").encode("utf-16-le")
        return (encoded.ljust(64, b"\0") + struct.pack("<HBB", len(encoded), kind, 1) +
                struct.pack("<III", free, right, child) + b"\0" * 36 + struct.pack("<IQ", first, size))

    names = list(streams)
    directory = entry("Root Entry", 5, end, 0, child=1)
    for k, name in enumerate(names):
        directory += entry(name, 2, starts[k], len(streams[name]), right=k + 2 if k + 1 < len(names) else free)
    directory = directory.ljust(512, b"\0")
    header = b"\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1" + b"\0" * 16 + struct.pack("<HHHHH", 0x3E, 3, 0xFFFE, 9, 6)
    header += b"\0" * 6 + struct.pack("<IIIIIIIII", 0, 1, 1, 0, 4096, end, 0, end, 0)
    header += struct.pack("<I", 0) + struct.pack("<I", free) * 108
    fat_bytes = b"".join(struct.pack("<I", v) for v in fat + [free] * (128 - len(fat)))
    return header + fat_bytes + directory + data


def _word_file(text, fat_sectors=None):
    """A legacy Word file holding `text`. With `fat_sectors`, its header claims that many FAT
    sectors, listed by a DIFAT sector that names itself as the next: antiword then builds a depot
    of 8 bytes a sector and claims 512 (0x2000000 sectors: 264 MB and 5 s from a file of 14 KB)."""
    import struct

    word, table = word97_streams(text)
    data = bytearray(_compound_file({"WordDocument": word, "1Table": table}))
    if fat_sectors:
        itself = len(data) // 512 - 1
        data += struct.pack("<127I", *[0] * 127) + struct.pack("<I", itself)
        struct.pack_into("<I", data, 0x2C, fat_sectors)
        struct.pack_into("<II", data, 0x44, itself, fat_sectors)
        struct.pack_into("<109I", data, 0x4C, *[0] * 109)
    return bytes(data)


def _zip_of_text(path, members, ratio_noise):
    """A zip whose members are (name, length) texts of random words, `ratio_noise` characters of
    them, then "x" to the length: deflated some 170 times, under the ratio cap of 200."""
    import random
    import zipfile

    rng = random.Random(path.name)
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as archive:
        for name, length in members:
            noise = "".join(rng.choices("abcdefghijklmnopqrstuvwxyz0123456789 ", k=ratio_noise))
            archive.writestr(name, (f"{MARKER} " + noise + "x" * (length - ratio_noise)).encode())


def write_zip_and_antiword_classes(folder):
    """The files of the two classes: {path: whether it is a valid document that must keep its text}."""
    import random
    import zipfile

    folder.mkdir(parents=True, exist_ok=True)
    files = {}
    path = folder / "gen-zip-one-190mb-member.zip"
    _zip_of_text(path, [("big.txt", 190_000_000)], 1_400_000)
    files[path] = False
    path = folder / "gen-zip-three-100mb-members.zip"
    _zip_of_text(path, [(f"part{k}.txt", 100_000_000) for k in range(3)], 750_000)
    files[path] = False
    path = folder / "gen-zip-logs-20mb-valid.zip"
    rng = random.Random(4)
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as archive:
        for k in range(10):
            lines = "".join(f"2024-03-{1 + i % 28:02d} {rng.choice(['INFO', 'WARN'])} request {rng.randrange(10**6)} "
                            f"served in {rng.randrange(900)} ms\n" for i in range(40_000))
            archive.writestr(f"logs/day{k}.log", f"{MARKER}\n{lines}")
    files[path] = True
    text = f"{MARKER}. " + "Harbour fees were paid in March by Kestrel Bay. " * 40
    path = folder / "gen-doc-antiword-exhausting.doc"
    path.write_bytes(_word_file(text, fat_sectors=0x2000000))
    files[path] = False  # its compound-file header is broken: the salvage refuses it too
    path = folder / "gen-doc-plain-valid.doc"
    path.write_bytes(_word_file(text))
    files[path] = True
    # Every piece points at one 65 KB span: antiword would print it 2,000 times (130 MB).
    span = (f"{MARKER}. " + "Harbour fees were paid in March by Kestrel Bay. " * 1400)[:65_000]
    path = folder / "gen-doc-pieces-repeat-one-span.doc"
    path.write_bytes(word97_file(span, pieces=2000))
    files[path] = True
    return files


def zip_and_antiword_classes(args):
    """Reads the two classes on the default road and in process, counting the programs a read starts."""
    baseline_env = dict(os.environ, PYTHONPATH=str(args.baseline_site)) if args.baseline_site else None
    with tempfile.TemporaryDirectory(prefix="vexo-zip-doc-") as scratch:
        files = write_zip_and_antiword_classes(pathlib.Path(scratch))
        chosen = [p for p in files if fnmatch.fnmatch(p.name, args.only)]
        if not chosen:
            return
        print("\nzip members and legacy Word that exhausts antiword (peak of the read and of every process it"
              " started)\n")
        print("| file | size | bound | read_file, deadline | in process, no deadline |")
        print("|---|---|---|---|---|")
        for path in chosen:
            limit_s, limit_mb = bounds(path.stat().st_size)
            kept = [MARKER] if files[path] else []
            # An older build reads the zips in gigabytes: 6 GiB of address space at most. Not the
            # Word files: antiword would inherit the fence and be spared the claim it is shown making.
            fence = ["prlimit", f"--as={6 << 30}", "--"] if path.suffix == ".zip" else []
            fenced = fence + [sys.executable, "-c", WITH_PROGRAMS, str(path)]
            runs = [(fenced + [str(args.deadline)] + kept, args.deadline + 60, None),
                    (fenced + ["none"] + kept, args.cap, baseline_env)]
            cells = [cell(*timed_run(command, limit, env), limit_s, limit_mb)[0] for command, limit, env in runs]
            print(f"| {path.name} | {path.stat().st_size / 1024:.0f} KB | {limit_s:.1f} s, {limit_mb:.0f} MB | "
                  f"{' | '.join(cells)} |", flush=True)


# ---------------------------------------------------------------- ordinary files that lost words
# Ordinary files that once lost their words or took long (all must keep MARKER): a one-column CSV
# split at a letter the sniffer took for a delimiter, a CSV cell over 128 KB that ended the read,
# HTML with bare "<" signs, a message in a charset no decoder knows, one whose Content-Type line
# repeats its boundary declaration (261 KB: 13 s when each declaration was read to the field's end)
# and one declaring a 1 MB charset name (a label of a million characters). Read on the default road,
# in process, and on the ingest road (chunk_file: the read and the chunking, the peak counting the
# process and its read worker).
INGEST = """
import os, pathlib, sys, tempfile, time
from vexo_retrieval import chunker, readers
readers.READ_DEADLINE_SECONDS = float(sys.argv[2])
""" + CHILD_MEASURES + """warm = pathlib.Path(tempfile.mkdtemp()) / "warm.md"
warm.write_text("warm words")
chunker.chunk_file(str(warm), "warm")
before = {pid: kb(pid) for pid in workers()}
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")
own_before = kb("self", "VmRSS")
with chunker.IngestReport() as report:
    started = time.monotonic()
    records = chunker.chunk_file(sys.argv[1], "bench")
    seconds = time.monotonic() - started
grown = [kb(pid) - k for pid, k in before.items() if k is not None and kb(pid) is not None]
peak = (kb("self") - own_before + max(grown + [0])) / 1024
text = " ".join(r["text"] for r in records)
reason = report.files_without_text[0][1] if report.files_without_text else f"{len(records)} chunks"
marker = sys.argv[3] if len(sys.argv) > 3 else None
kept = "" if marker is None else " [text kept]" if marker in text else " [text lost]"
print(seconds, peak, reason[:60].replace("|", "/") + kept)
"""


def ordinary_files():
    """{name: text} of the ordinary files; each holds MARKER."""
    places = "".join(f"Port {k}\n" for k in range(4_000))  # under the 5000-row cap
    rows = "".join(f"row {k},{k}\n" for k in range(2_000))
    head = f"From: a@b\nSubject: {MARKER}\nMIME-Version: 1.0\n"
    return {
        "ord-csv-one-column-of-places.csv": f"city\n{places}{MARKER}\n",  # once split at its "t"
        "ord-csv-cell-of-300KB.csv": f"name,value\n{rows}\"{'x' * 300_000}\",1\n{MARKER},2\n",
        "ord-html-bare-less-than-signs.html": "<html><body>" + "<p>if a < b and c <= d then x, price <$5</p>" * 20_000
                                              + f"<pre>x < y {MARKER}</pre></body></html>",
        "ord-mail-unknown-charset.eml": head + "Content-Type: text/plain; charset=x-mac-unknown\n\n"
                                        + f"caf\u00e9 {MARKER}\n" * 1000,
        "ord-mail-content-type-261KB.eml": head + "Content-Type: multipart/mixed; " + "boundary=Q " * 23_700
                                           + f"\n\n--Q\nContent-Type: text/plain\n\n{MARKER}\n--Q--\n",
        "ord-mail-charset-name-1MB.eml": head + f"Content-Type: text/plain; charset=x-{'q' * 1_000_000}\n\n{MARKER}\n",
    }


def ordinary_files_keep_every_word(args):
    baseline_env = dict(os.environ, PYTHONPATH=str(args.baseline_site)) if args.baseline_site else None
    with tempfile.TemporaryDirectory(prefix="vexo-ordinary-") as scratch:
        chosen = []
        for name, text in ordinary_files().items():
            if fnmatch.fnmatch(name, args.only):
                (pathlib.Path(scratch) / name).write_text(text)
                chosen.append(pathlib.Path(scratch) / name)
        if not chosen:
            return
        print("\nordinary files that must keep every word\n")
        print("| file | size | bound | read_file, deadline | in process, no deadline | ingest (chunk_file) |")
        print("|---|---|---|---|---|---|")
        for path in chosen:
            limit_s, limit_mb = bounds(path.stat().st_size)
            cells = [text for text, _ in road_and_in_process(path, args.deadline, args.cap, baseline_env, MARKER)]
            ingest = [sys.executable, "-c", INGEST, str(path), str(args.deadline), MARKER]
            cells.append(cell(*timed_run(ingest, args.deadline + 60, baseline_env), limit_s, limit_mb)[0])
            print(f"| {path.name} | {path.stat().st_size / 1024:.0f} KB | {limit_s:.1f} s, {limit_mb:.0f} MB | "
                  f"{' | '.join(cells)} |", flush=True)
# ---------------------------------------------------------------- git clones past their bounds
# Repositories served by a local git daemon and cloned by clone_and_chunk in a fresh interpreter:
# its time, the peak of every process it started (git's), the most the clone folder held on disk
# while it ran and what it left in `_repos`.

CLONE_ONE = """
import os, pathlib, resource, sys, threading, time
from vexo_retrieval import chunker
package = pathlib.Path(sys.argv[2]) / "site" / "vexo_retrieval"
package.mkdir(parents=True)
(package / "chunker.so").write_bytes(b"")
chunker.__file__ = str(package / "chunker.so")
repos = package.parent / "_repos"
def disk():
    total = 0
    for root, dirs, files in os.walk(repos):
        for name in files:
            try:
                total += os.lstat(os.path.join(root, name)).st_blocks * 512
            except OSError:
                pass
    return total
peak, running = [0], True
def sample():
    while running:
        peak[0] = max(peak[0], disk())
        time.sleep(0.05)
sampler = threading.Thread(target=sample, daemon=True)
sampler.start()
started = time.monotonic()
try:
    clone_dir, docs, _ = chunker.clone_and_chunk(sys.argv[1], "s")
    outcome = f"{len(docs)} chunks"
except Exception as error:
    outcome = str(error)
seconds = time.monotonic() - started
running = False
sampler.join()
print(f"{seconds:.2f} s | {resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss / 1024:.0f} MB | "
      f"{peak[0] / 2**20:.1f} MB | {disk() / 2**20:.1f} MB | {outcome[:110]}")
"""


def _git(*args, cwd, data=None):
    return subprocess.run(["git", *args], cwd=cwd, input=data, check=True, capture_output=True).stdout


def _repository_of_repeated_tree(path, width, depth):
    """A repository whose tree tells one tiny file width ** depth times: each level is one tree of
    `width` entries all naming the level below, so the pack holds depth + 1 objects."""
    _git("init", "-q", "--bare", str(path), cwd=path.parent)
    below, mode = _git("hash-object", "-w", "--stdin", cwd=path, data=b"x\n").strip(), b"100644 blob"
    for _ in range(depth):
        suffix = b".txt" if mode.endswith(b"blob") else b""
        listing = b"".join(mode + b" " + below + b"\tentry%d" % k + suffix + b"\0" for k in range(width))
        below, mode = _git("mktree", "-z", cwd=path, data=listing).strip(), b"040000 tree"
    commit = _git("-c", "user.name=b", "-c", "user.email=b@example.com", "commit-tree", below.decode(), "-m", "many",
                  cwd=path).strip()
    _git("update-ref", "refs/heads/master", commit.decode(), cwd=path)
    _git("symbolic-ref", "HEAD", "refs/heads/master", cwd=path)


def _repository_of_one_file(path, size):
    """A repository of one file of `size` zero bytes (it downloads as a few MB)."""
    _git("init", "-q", "--bare", str(path), cwd=path.parent)
    with subprocess.Popen(["head", "-c", str(size), "/dev/zero"], stdout=subprocess.PIPE) as zeros:
        blob = subprocess.run(["git", "hash-object", "-w", "--stdin"], cwd=path, stdin=zeros.stdout, check=True,
                              capture_output=True).stdout.strip()
    tree = _git("mktree", cwd=path, data=b"100644 blob " + blob + b"\tzeros.bin\n").strip()
    commit = _git("-c", "user.name=b", "-c", "user.email=b@example.com", "commit-tree", tree.decode(), "-m", "big",
                  cwd=path).strip()
    _git("update-ref", "refs/heads/master", commit.decode(), cwd=path)
    _git("symbolic-ref", "HEAD", "refs/heads/master", cwd=path)


def git_clone_classes(args):
    import socket

    makers = {"gen-git-million-tiny-files": lambda p: _repository_of_repeated_tree(p, 1000, 2),
              "gen-git-one-2gib-file": lambda p: _repository_of_one_file(p, 2 << 30),
              "gen-git-small-valid": lambda p: _repository_of_repeated_tree(p, 30, 2)}
    chosen = [name for name in makers if fnmatch.fnmatch(name, args.only)]
    if not chosen:
        return
    with tempfile.TemporaryDirectory(prefix="vexo-git-") as scratch:
        served = pathlib.Path(scratch) / "served"
        served.mkdir()
        with socket.socket() as probe:
            probe.bind(("127.0.0.1", 0))
            port = probe.getsockname()[1]
        daemon = subprocess.Popen(["git", "daemon", "--reuseaddr", "--export-all", f"--base-path={served}",
                                   "--listen=127.0.0.1", f"--port={port}", str(served)],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            while True:
                try:
                    socket.create_connection(("127.0.0.1", port), timeout=5).close()
                    break
                except OSError:
                    time.sleep(0.05)
            print("\ngit clones past their bounds (clone_and_chunk with the default bounds)\n")
            print("| repository | served | time | git's peak | clone folder at most | left in _repos | outcome |")
            print("|---|---|---|---|---|---|---|")
            for name in chosen:
                path = served / name
                path.mkdir()
                makers[name](path)
                size = sum(f.stat().st_size for f in path.rglob("*") if f.is_file())
                home = pathlib.Path(scratch) / ("home-" + name)
                done = subprocess.run([sys.executable, "-c", CLONE_ONE, f"git://127.0.0.1:{port}/{name}", str(home)],
                                      capture_output=True, text=True, timeout=args.cap + 600)
                print(f"| {name} | {size / 1024:.0f} KB | {done.stdout.strip() or done.stderr.strip()[-200:]} |",
                      flush=True)
        finally:
            daemon.terminate()
            daemon.wait(timeout=10)


if __name__ == "__main__":
    main()
