"""Mutation fuzzing of the readers: seed files of every family (made here, plus the files of a
hostile-inputs folder) are mutated byte-wise, and the members of zip packages also inside their
package, then read through read_file. A finding is a crash of the reading process, an exception
that escapes read_file, a label saying the worker stopped, passed the read deadline or its memory
limit, or anything written to the process's standard output or error (readers print nothing); its
mutant is kept in the findings folder.

    .venv/bin/python bench/fuzz_readers.py --runs 20000 [--road in-process|worker] [--jobs 2]
        [--seconds N] [--seed 1] [--folder ../shared/data/hostile-inputs] [--findings DIR] [--only GLOB]

--road in-process reads in the batch's own process without a deadline (a crash ends the batch and
names the mutant); --road worker reads as the shipped road does, in the worker with its deadline.
Under the sanitizer build (scripts/test-sanitizers.sh's site, LD_PRELOAD of the runtimes) a report
ends the batch like a crash. Prints the runs, runs per family and the findings.
"""

import argparse
import io
import json
import os
import pathlib
import random
import struct
import subprocess
import sys
import tempfile
import time
import zipfile

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests"))

ZIPPED = {".epub", ".docx", ".xlsx", ".pptx", ".odt", ".ods", ".odp", ".zip"}


def seed_files(folder):
    """Small valid files of each family the readers take, written into `folder`."""
    from compound_fixtures import compound_file, msg_streams, word97_file
    from readers_fixtures import PdfImage, jpeg_bytes, make_docx, make_pdf, png_bytes, w_paragraph, w_table

    words = "Harbour fees were paid in March by Kestrel Bay. "
    seeds = {
        "a.doc": word97_file((words * 40)[:1500], pieces=3),
        "b.msg": compound_file(msg_streams(sender="a@example.com", to="b@example.com", subject="fees",
                                           body=words * 5)),
        "c.pdf": make_pdf([([words, "second line"], [PdfImage.jpeg(40, 30)]), ([], [PdfImage.rgb(20, 10)])]),
        "d.docx": make_docx(w_paragraph(words) + w_table([["a", "b"], ["c", ("d", '<w:gridSpan w:val="2"/>')]]),
                            relationships=[("rIdImg", "image", "media/p.png", False)],
                            media={"word/media/p.png": png_bytes(12, 12)}),
        "e.eml": ("From: a@example.com\nTo: b@example.com\nSubject: =?utf-8?q?caf=C3=A9?=\nMIME-Version: 1.0\n"
                  'Content-Type: multipart/alternative; boundary="b1"\n\n--b1\nContent-Type: text/plain; '
                  f"charset=latin-1\n\n{words}\n--b1\nContent-Type: text/html\n\n<p>if a &lt; b</p>\n--b1--\n"),
        "f.mbox": f"From a@b Mon Mar  4 10:00:00 2024\nFrom: x@y\nSubject: one\n\n{words}\n\n"
                  f"From a@b Mon Mar  4 10:00:00 2024\nFrom: z@y\nSubject: two\n\n>From here\n",
        "g.csv": "email,name\nann@example.org,Ann\n\"b,c\",\"multi\nline\"\n",
        "h.tsv": "a\tb\n1\t2\n",
        "i.html": f"<html><head><title>T</title><style>p{{}}</style></head><body><p>{words}</p>"
                  "<script>x<y</script><pre>a < b</pre></body></html>",
        "j.rtf": r"{\rtf1\ansi{\fonttbl{\f0 Arial;}}\f0 Hello \b bold\b0 \u8364? {\*\x ignored} \par}",
        "k.srt": "1\n00:00:01,000 --> 00:00:02,000\n<i>Hello</i>\n\n2\n00:00:03,000 --> 00:00:04,000\nWorld\n",
        "l.vtt": "WEBVTT\n\n00:01.000 --> 00:02.000\nHi <b>there</b>\n",
        "m.json": json.dumps({"a": [1, 2.5, "x\u00e9", None, {"b": True}]}),
        "n.yaml": "a: 1\nb: [x, y]\nc: &r {d: e}\nf: *r\n",
        "o.toml": "[t]\na = 1\nb = [\"x\", 2]\n[[arr]]\nc = 1979-05-27T07:32:00Z\n",
        "p.xml": '<?xml version="1.0"?><root xmlns:a="u"><a:x k="v">text</a:x><y/></root>',
        "q.txt": words * 10,
        "r.png": png_bytes(20, 10),
        "s.jpg": jpeg_bytes(20, 10),
    }
    book = io.BytesIO()
    with zipfile.ZipFile(book, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("META-INF/container.xml",
                   '<container><rootfiles><rootfile full-path="c.opf"/></rootfiles></container>')
        z.writestr("c.opf", '<package><manifest><item id="a" href="a.xhtml" media-type="application/xhtml+xml"/>'
                            '<item id="b" href="b.xhtml" media-type="application/xhtml+xml"/></manifest>'
                            '<spine><itemref idref="a"/><itemref idref="b"/><itemref idref="a"/></spine></package>')
        z.writestr("a.xhtml", f"<html><body><p>{words}</p></body></html>")
        z.writestr("b.xhtml", "<html><body><h1>Two</h1></body></html>")
    seeds["t.epub"] = book.getvalue()
    archive = io.BytesIO()
    with zipfile.ZipFile(archive, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("x.txt", words)
        z.writestr("in/y.csv", "a,b\n1,2\n")
        z.writestr("z.json", '{"k": "v"}')
    seeds["u.zip"] = archive.getvalue()
    try:
        import openpyxl

        workbook = openpyxl.Workbook()
        workbook.active.append(["a", 1, 2.5])
        workbook.active.append(["=A1", None, "x"])
        buffer = io.BytesIO()
        workbook.save(buffer)
        seeds["v.xlsx"] = buffer.getvalue()
    except ImportError:
        pass
    try:
        import xlwt

        workbook = xlwt.Workbook()
        sheet = workbook.add_sheet("s")
        sheet.write(0, 0, "a")
        sheet.write(0, 1, 2.5)
        buffer = io.BytesIO()
        workbook.save(buffer)
        seeds["w.xls"] = buffer.getvalue()
    except ImportError:
        pass
    paths = []
    for name, data in seeds.items():
        path = folder / name
        path.write_bytes(data.encode("utf-8") if isinstance(data, str) else data)
        paths.append(path)
    return paths


INTERESTING = [0, 1, 0x7F, 0x80, 0xFF, 0xFFFF, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF]


def mutate_bytes(data, rng):
    data = bytearray(data)
    for _ in range(rng.randint(1, 6)):
        if not data:
            data += bytes(rng.randrange(256) for _ in range(8))
        op = rng.randrange(7)
        at = rng.randrange(len(data))
        if op == 0:
            data[at] ^= 1 << rng.randrange(8)
        elif op == 1:
            data[at] = rng.choice([0, 0xFF, 0x7F, 0x80, ord("<"), ord("\n"), ord(";"), ord("=")])
        elif op == 2 and at + 4 <= len(data):
            data[at:at + 4] = struct.pack("<I", rng.choice(INTERESTING))
        elif op == 3:
            length = rng.randint(1, min(4096, len(data) - at))
            data[at:at] = data[at:at + length] * rng.randint(1, 50)
        elif op == 4:
            del data[at:at + rng.randint(1, 256)]
        elif op == 5:
            del data[at:]
        else:
            data[at:at] = bytes(rng.randrange(256) for _ in range(rng.randint(1, 16)))
    return bytes(data)


def mutate_member(data, rng):
    """A zip package with one member mutated inside it, the package rewritten whole."""
    try:
        with zipfile.ZipFile(io.BytesIO(data)) as source:
            members = [(info, source.read(info)) for info in source.infolist()]
    except Exception:
        return mutate_bytes(data, rng)
    if not members:
        return mutate_bytes(data, rng)
    pick = rng.randrange(len(members))
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as target:
        for k, (info, body) in enumerate(members):
            target.writestr(info.filename, mutate_bytes(body, rng) if k == pick else body)
    return out.getvalue()


def mutant(path, rng):
    data = path.read_bytes()
    if path.suffix.lower() in ZIPPED and rng.random() < 0.6:
        return mutate_member(data, rng)
    return mutate_bytes(data, rng)


# One batch: reads the mutants it writes, naming each in the progress file before its read, so a
# crash names the mutant that caused it. Everything the readers print lands in the batch's own
# standard output and error, which the parent reads.
BATCH = r"""
import json, os, pathlib, random, sys, traceback
sys.path.insert(0, sys.argv[1])
import fuzz_readers
from vexo_retrieval import readers
seeds = [pathlib.Path(p) for p in json.loads(sys.argv[2])]
start, count, road, work = int(sys.argv[3]), int(sys.argv[4]), sys.argv[5], pathlib.Path(sys.argv[6])
readers.READ_DEADLINE_SECONDS = None if road == "in-process" else 20.0
results = open(work / "results.jsonl", "a")
for run in range(start, start + count):
    rng = random.Random(run)
    seed = seeds[run % len(seeds)]
    path = work / f"m{run}{seed.suffix}"
    path.write_bytes(fuzz_readers.mutant(seed, rng))
    (work / "current").write_text(json.dumps([run, str(seed), str(path)]))
    finding = None
    try:
        text, label = readers.read_file(str(path))
        if not isinstance(text, str) or not isinstance(label, str):
            finding = f"read_file gave {type(text).__name__}, {type(label).__name__}"
        elif any(words in label for words in ("the reader stopped", "read deadline", "needed more than")):
            finding = "label: " + label[:300]
    except Exception as error:
        finding = "raised " + "".join(traceback.format_exception_only(error)).strip()[:500]
    results.write(json.dumps({"run": run, "seed": seed.name, "finding": finding}) + "\n")
    results.flush()
    if finding is None:
        path.unlink()
"""


def run_batch(seeds, start, count, road, work, seconds):
    """Runs one batch; returns (finished normally, its output, the mutant being read at its end)."""
    command = [sys.executable, "-c", BATCH, str(pathlib.Path(__file__).parent), json.dumps([str(s) for s in seeds]),
               str(start), str(count), road, str(work)]
    try:
        done = subprocess.run(command, capture_output=True, timeout=seconds, stdin=subprocess.DEVNULL)
        ended, output = done.returncode == 0, done.stdout + done.stderr
        status = done.returncode
    except subprocess.TimeoutExpired as late:
        ended, output, status = False, (late.stdout or b"") + (late.stderr or b""), "timed out"
    current = json.loads((work / "current").read_text()) if (work / "current").exists() else None
    return ended, output, status, current


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=2000)
    parser.add_argument("--road", choices=["in-process", "worker"], default="in-process")
    parser.add_argument("--jobs", type=int, default=2)
    parser.add_argument("--batch", type=int, default=200)
    parser.add_argument("--seconds", type=float, default=600, help="a batch running longer is a finding")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--folder", type=pathlib.Path, default=ROOT / ".." / "shared" / "data" / "hostile-inputs")
    parser.add_argument("--findings", type=pathlib.Path, default=pathlib.Path(tempfile.gettempdir()) / "vexo-fuzz")
    parser.add_argument("--only", default="*", help="only the seeds whose name matches, e.g. '*.doc'")
    args = parser.parse_args()
    from concurrent.futures import ThreadPoolExecutor

    args.findings.mkdir(parents=True, exist_ok=True)
    with tempfile.TemporaryDirectory(prefix="vexo-fuzz-") as scratch:
        scratch = pathlib.Path(scratch)
        (scratch / "seeds").mkdir()
        seeds = seed_files(scratch / "seeds")
        if args.folder.is_dir():
            seeds += sorted(p for p in args.folder.iterdir() if p.is_file() and p.suffix and p.stat().st_size < 2 << 20)
        import fnmatch

        seeds = [p for p in seeds if fnmatch.fnmatch(p.name, args.only)]
        offset = args.seed * 10_000_000
        batches = [(offset + k, min(args.batch, args.runs - k)) for k in range(0, args.runs, args.batch)]
        started = time.monotonic()

        def one(batch):
            start, count = batch
            work = scratch / f"b{start}"
            work.mkdir()
            findings, done = [], 0
            while done < count:
                ended, output, status, current = run_batch(seeds, start + done, count - done, args.road, work,
                                                           args.seconds)
                results = [json.loads(line) for line in (work / "results.jsonl").read_text().splitlines()] \
                    if (work / "results.jsonl").exists() else []
                (work / "results.jsonl").unlink(missing_ok=True)
                findings += [r for r in results if r["finding"]]
                done += len(results)
                for r in results:
                    if r["finding"]:
                        keep = next(work.glob(f"m{r['run']}.*"), None)
                        if keep:
                            keep.rename(args.findings / keep.name)
                if output.strip():
                    findings.append({"run": start + done, "seed": "", "finding": "output: " + output[:300].decode(
                        "utf-8", "replace")})
                if not ended:
                    run, seed, path = current if current else (start + done, "", "")
                    if path and os.path.exists(path):
                        os.rename(path, args.findings / os.path.basename(path))
                    findings.append({"run": run, "seed": os.path.basename(seed), "finding": f"batch ended: {status}"})
                    done = max(done, run - start + 1)
            return count, findings

        with ThreadPoolExecutor(args.jobs) as pool:
            outcomes = list(pool.map(one, batches))
        runs = sum(count for count, _ in outcomes)
        findings = [f for _, found in outcomes for f in found]
        print(f"{runs} runs on the {args.road} road from {len(seeds)} seeds in {time.monotonic() - started:.0f} s; "
              f"{len(findings)} findings (kept in {args.findings})")
        for finding in findings:
            print(f"  run {finding['run']} ({finding['seed']}): {finding['finding']}")


if __name__ == "__main__":
    main()
