"""What a compiled read costs per file besides the reading itself, by the size of the host process:
small Word files read with read_file in the host (no deadline), through the long-lived read
workers (the default), and through a worker forked from the host for each file (what every read
did before the pool; taken here by rebinding a picture service, which makes read_file fork). The
host holds its usual ~30 MB, then a touched 1 GB bytearray as a host with a loaded store would.
Each row runs in a fresh process; figures are milliseconds per file, median of 3 rounds.

    .venv/bin/python bench/bench_read_worker.py [--files 200] [--threads 1]
"""

import argparse
import pathlib
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parents[1]

ONE_HOST = r"""
import os, statistics, sys, tempfile, time
from concurrent.futures import ThreadPoolExecutor
sys.path.insert(0, sys.argv[1])
from readers_fixtures import make_docx, w_paragraph
from vexo_retrieval import readers

ballast_mb, files, threads, way = int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), sys.argv[5]
ballast = bytearray(ballast_mb << 20)
for at in range(0, len(ballast), 4096):
    ballast[at] = 1  # touched: the pages are the host's own, as a loaded store's are
folder = tempfile.mkdtemp()
paths = []
for k in range(files):
    path = os.path.join(folder, f"d{k}.docx")
    with open(path, "wb") as f:
        f.write(make_docx(w_paragraph(f"document number {k} with a few words")))
    paths.append(path)
if way == "in process":
    readers.READ_DEADLINE_SECONDS = None
elif way == "fork per file":
    native = readers._ocr_image
    readers._ocr_image = lambda picture: native(picture)  # a rebound service: the read is forked
expected = [(f"document number {k} with a few words", "docx") for k in range(files)]
assert [readers.read_file(p) for p in paths[:2]] == expected[:2]  # workers started, caches warm
rounds = []
for _ in range(3):
    started = time.perf_counter()
    with ThreadPoolExecutor(threads) as pool:
        results = list(pool.map(readers.read_file, paths))
    rounds.append((time.perf_counter() - started) * 1000 / files)
    assert results == expected
rss = int(open("/proc/self/statm").read().split()[1]) * os.sysconf("SC_PAGE_SIZE") >> 20
print(f"{statistics.median(rounds):.3f} {rss}")
"""


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--files", type=int, default=200)
    parser.add_argument("--threads", type=int, default=1)
    args = parser.parse_args()
    ways = ["in process", "pool (default)", "fork per file"]
    print(f"ms per small .docx file, {args.files} files, {args.threads} thread(s)")
    print(f"{'host':>10} | " + " | ".join(f"{w:>15}" for w in ways))
    for ballast_mb in (0, 1024):
        cells, rss = [], 0
        for way in ways:
            run = subprocess.run(
                [sys.executable, "-c", ONE_HOST, str(ROOT / "tests"), str(ballast_mb), str(args.files),
                 str(args.threads), way],
                capture_output=True, text=True, check=True)
            ms, rss = run.stdout.split()
            cells.append(f"{float(ms):15.3f}")
        print(f"{rss + ' MB':>10} | " + " | ".join(cells))


if __name__ == "__main__":
    main()
