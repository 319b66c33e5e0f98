"""Reads every file of a hostile-inputs folder through read_file and fails when a read crashed.

    python scripts/read_hostile_inputs.py FOLDER [--deadline SECONDS] [--threads N] [--xls-mutants N] [--no-memory-limit]

Besides the folder's files it reads inputs too large to keep there (a subtitle line of 3,000,000
"<", a mailbox with nested address groups and a 50,000-address Cc), the classes the hostile-inputs
benchmark writes (bench/generated_hostile_inputs.py, bench/hostile_packages.py) and damaged copies of a workbook the .xls
reader must survive, all made in a temporary folder.
The sanitizer run (scripts/test-sanitizers.sh) uses it under the instrumented build: a sanitizer
stops the worker process that found a fault, which read_file reports as a stopped reader.
"""

import argparse
import pathlib
import random
import sys
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor

from vexo_retrieval import readers


def read_timed(path):
    started = time.monotonic()
    try:
        text, label = readers.read_file(str(path))
    except Exception as error:  # read_file answers with a status: a raise is a fault, reported with the rest
        text, label = "", f"raised {type(error).__name__}: {error}"
    return path.name, time.monotonic() - started, len(text), label


def bench_generated(folder):
    """The classes the hostile-inputs benchmark writes on the spot (bench/generated_hostile_inputs.py
    and the hostile packages of bench/hostile_packages.py)."""
    sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "bench"))
    try:
        from generated_hostile_inputs import write_generated as write_bench_inputs
        from hostile_packages import write_hostile_packages
    finally:
        sys.path.pop(0)
    packages = folder / "packages"
    packages.mkdir(parents=True)
    return write_bench_inputs(folder) + sorted(write_hostile_packages(packages))


def write_generated(folder, xls_mutants):
    """The generated inputs, written into `folder`; returns their paths."""
    paths = []
    srt = folder / "srt-lt-run.srt"
    srt.write_text("1\n00:00:01,000 --> 00:00:02,000\n" + "<" * 3_000_000 + "\n")
    groups = "a:" * 50_000
    cc = ", ".join(f"u{i}@example.com" for i in range(50_000))
    mbox = folder / "mbox-group-and-cc.mbox"
    mbox.write_text(f"From a@b Mon Mar  4 10:00:00 2024\nFrom: x@y\nTo: {groups}\nSubject: one\n\nb1\n\n"
                    f"From a@b Mon Mar  4 10:00:00 2024\nFrom: z@y\nCc: {cc}\nSubject: two\n\nb2\n")
    paths += [srt, mbox]
    paths += bench_generated(folder / "bench")
    if xls_mutants:
        import xlwt

        book = xlwt.Workbook()
        sheet = book.add_sheet("One")
        for r in range(30):
            sheet.write(r, 0, f"text {r} \u00fcn\u00ef")
            sheet.write(r, 1, r * 1.5)
            sheet.write(r, 2, r % 2 == 0)
        book.add_sheet("Two").write(0, 0, "x" * 9000)
        seed = folder / "seed.xls"
        book.save(str(seed))
        source = seed.read_bytes()
        rng = random.Random(2024)
        for n in range(xls_mutants):
            data = bytearray(source)
            for _ in range(rng.randint(1, 40)):
                data[rng.randrange(len(data))] = rng.randrange(256)
            mutant = folder / f"xls-mutant-{n:04}.xls"
            mutant.write_bytes(bytes(data))
            paths.append(mutant)
    return paths


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("folder", type=pathlib.Path)
    parser.add_argument("--deadline", type=float, default=10.0)
    parser.add_argument("--threads", type=int, default=2)
    parser.add_argument("--xls-mutants", type=int, default=300)
    parser.add_argument("--no-memory-limit", action="store_true",
                        help="no memory limit on the workers (a sanitizer's allocator stops at a refused allocation)")
    args = parser.parse_args()
    readers.READ_DEADLINE_SECONDS = args.deadline
    # A hard bound on each read: these runs look for crashes, not for the text of long documents.
    readers.READ_SECONDS_PER_PAGE = readers.READ_SECONDS_PER_MB = 0
    if args.no_memory_limit:
        readers.READ_MEMORY_LIMIT_BYTES = None
    files = sorted(p for p in args.folder.iterdir() if p.is_file() and p.suffix not in (".txt", ".sh"))
    crashed = []
    with tempfile.TemporaryDirectory() as scratch, ThreadPoolExecutor(args.threads) as pool:
        files += write_generated(pathlib.Path(scratch), args.xls_mutants)
        mutants = {"read": 0, "refused": 0}
        for name, seconds, size, label in pool.map(read_timed, files):
            if name.startswith("xls-mutant-"):
                mutants["refused" if label.startswith("xls_error") else "read"] += 1
            else:
                print(f"{name:44} {seconds:6.2f} s {size:8} chars  {label[:80]}")
            if "stopped on signal" in label or "exited with status" in label or label.startswith("raised "):
                crashed.append(name)
        print(f"damaged .xls copies: {mutants['read']} read, {mutants['refused']} refused with a label")
    if crashed:
        print("crashed: " + ", ".join(crashed), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
