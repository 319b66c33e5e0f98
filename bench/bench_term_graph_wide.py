"""One file of many distinct terms through the store's ingest road: the term graph's count is the
part that grows with the number of distinct pairs, not with the bytes read. Each case ingests
one generated file with the tool gateway's `ingest` (reader, chunker, index and term graph) in a
process of its own and prints the wall time and the memory the process added at its peak,
against the bounds every input is held to: 1 s and 256 MB per MB, a file under 1 MB counting as
1 MB.

Classes (each term distinct, so that nearly every window pair is new):
- text: a text of N distinct words (7-8 letters each);
- csv: a CSV of one header row and one row of N number columns;
- json: a JSON object of N keys with number values.

Two roads for each: `fresh` (the first file of an empty store: a full build that keeps the counts)
and `grown` (a store that already holds a small file: the update from the kept counts).

    .venv/bin/python bench/bench_term_graph_wide.py [--sizes text:100000 csv:100000 csv:1000000 json:1000000]
        [--roads fresh grown] [--cap-mb 4096] [--timeout 600]
"""

import argparse
import json
import os
import random
import shutil
import string
import subprocess
import sys
import tempfile
import time

INGEST = r"""
import json, os, sys, time
def status_kb(field):
    with open('/proc/self/status') as f:
        return next(int(line.split()[1]) for line in f if line.startswith(field + ':'))
os.environ['VEXO_DATA_DIR'] = sys.argv[1]
from vexo_retrieval import tool_gateway as gw
if len(sys.argv) > 3:
    gw.ingest([sys.argv[3]])                # the small file the grown store already holds
gw.search('warm up')
with open('/proc/self/clear_refs', 'w') as f:
    f.write('5')                            # the high-water mark starts again from here
before = status_kb('VmRSS')
t = time.perf_counter()
result = gw.ingest([sys.argv[2]])
wall = time.perf_counter() - t
print(json.dumps({'wall_s': wall, 'peak_mb': (status_kb('VmHWM') - before) / 1024,
                  'chunks': result.get('chunks'), 'files': result.get('files')}))
"""

SMALL_FILE = "A short note on invoice approval: the finance lead signs off each quarterly batch.\n" * 14


def distinct_words(n, seed):
    rng = random.Random(seed)
    seen = set()
    while len(seen) < n:
        seen.add("".join(rng.choices(string.ascii_lowercase, k=rng.choice((7, 8)))))
    return sorted(seen, key=lambda _: rng.random())


def write_case(kind, n, folder):
    if kind == "text":
        path = os.path.join(folder, f"words_{n}.txt")
        words = distinct_words(n, 1)
        with open(path, "w") as f:
            for i in range(0, n, 12):
                f.write(" ".join(words[i:i + 12]) + ".\n")
    elif kind == "csv":
        path = os.path.join(folder, f"columns_{n}.csv")
        with open(path, "w") as f:
            f.write(",".join(f"c{i}" for i in range(n)) + "\n")
            f.write(",".join(str(1000003 + 7 * i) for i in range(n)) + "\n")
    elif kind == "json":
        path = os.path.join(folder, f"keys_{n}.json")
        with open(path, "w") as f:
            f.write("{" + ", ".join(f'"key{i}": {i}' for i in range(n)) + "}\n")
    else:
        raise SystemExit(f"unknown class {kind}")
    return path


def run_case(path, road, folder, cap_mb, timeout):
    data_dir = tempfile.mkdtemp(dir=folder, prefix="store_")
    args = [sys.executable, "-c", INGEST, data_dir, path]
    if road == "grown":
        small = os.path.join(folder, "small_note.txt")
        with open(small, "w") as f:
            f.write(SMALL_FILE)
        args.append(small)
    started = time.perf_counter()
    try:
        out = subprocess.run(args, capture_output=True, text=True, timeout=timeout,
                             preexec_fn=(lambda: _cap(cap_mb)) if cap_mb else None)
    except subprocess.TimeoutExpired:
        return {"error": f"timeout after {timeout} s"}
    finally:
        shutil.rmtree(data_dir, ignore_errors=True)
    if out.returncode != 0:
        tail = (out.stderr.strip().splitlines() or ["?"])[-1]
        return {"error": f"exit {out.returncode} after {time.perf_counter() - started:.0f} s: {tail[:80]}"}
    return json.loads(out.stdout.strip().splitlines()[-1])


def _cap(cap_mb):
    import resource
    resource.setrlimit(resource.RLIMIT_AS, (cap_mb << 20, cap_mb << 20))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--sizes", nargs="+", default=["text:100000", "csv:100000", "json:100000", "csv:1000000",
                                                        "json:1000000"])
    parser.add_argument("--roads", nargs="+", default=["fresh", "grown"], choices=["fresh", "grown"])
    parser.add_argument("--cap-mb", type=int, default=8192, help="address-space cap of each case (0: none)")
    parser.add_argument("--timeout", type=float, default=600)
    args = parser.parse_args()

    folder = tempfile.mkdtemp(prefix="vexo_wide_")
    try:
        print(f"{'case':<22}{'road':<7}{'MB':>7}{'chunks':>8}{'seconds':>9}{'s/MB':>7}{'+MB peak':>10}"
              f"{'MB/MB':>7}  within 1 s and 256 MB per MB")
        for spec in args.sizes:
            kind, n = spec.split(":")
            path = write_case(kind, int(n), folder)
            mb = os.path.getsize(path) / 2**20
            counted = max(mb, 1.0)
            for road in args.roads:
                r = run_case(path, road, folder, args.cap_mb, args.timeout)
                name = f"{kind} {int(n):,}"
                if "error" in r:
                    print(f"{name:<22}{road:<7}{mb:>7.2f}  {r['error']}", flush=True)
                    continue
                ok = r["wall_s"] <= counted and r["peak_mb"] <= 256 * counted
                print(f"{name:<22}{road:<7}{mb:>7.2f}{r['chunks'] or 0:>8}{r['wall_s']:>9.2f}"
                      f"{r['wall_s'] / counted:>7.2f}{r['peak_mb']:>10.0f}{r['peak_mb'] / counted:>7.0f}  "
                      f"{'yes' if ok else 'NO'}", flush=True)
            os.remove(path)
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
