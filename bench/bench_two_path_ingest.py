"""One ingest call of two folders: the term graph built once, after the last path, beside the same
two folders ingested in two calls, which is what one call of two paths cost before (it built the
graph after each path: the first over one folder, the second over both).

Each case runs through the tool gateway's `ingest` in a process of its own on a fresh data
directory, and prints the call's wall time, the graph builds' own seconds (from their console
lines) and the memory the process added at its peak. `--compare NAME=/path/to/python` runs the
one-call case with another build as well (an older checkout's `.venv/bin/python`).

    .venv/bin/python bench/bench_two_path_ingest.py [--mb 10] [--compare before=/path/to/python]
"""

import argparse
import json
import random
import re
import shutil
import subprocess
import sys
import tempfile
import textwrap
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

INGEST = r"""
import contextlib, io, json, os, sys, time
def status_kb(field):
    with open('/proc/self/status') as f:
        return next(int(line.split()[1]) for line in f if line.startswith(field + ':'))
os.environ['VEXO_DATA_DIR'] = sys.argv[1]
from vexo_retrieval import tool_gateway as gw
calls = json.loads(sys.argv[2])
gw._ensure_init()
with open('/proc/self/clear_refs', 'w') as f:
    f.write('5')
before = status_kb('VmRSS')
said = io.StringIO()
t = time.perf_counter()
with contextlib.redirect_stdout(said):
    for paths in calls:
        gw.ingest(paths, name='both')
wall = time.perf_counter() - t
print(json.dumps({'wall_s': wall, 'peak_mb': (status_kb('VmHWM') - before) / 1024, 'said': said.getvalue()}))
"""

GRAPH_LINE = re.compile(r"Building co-occurrence graph\.\.\. done \((\d+\.\d)s")


def write_folder(root, mb, seed):
    """Prose of `mb` MB drawn from the standard library's vocabulary, 10 paragraphs a file."""
    from synthetic_corpus import vocabulary

    vocab = vocabulary()
    words, weights = [w for w, _ in vocab], [c for _, c in vocab]
    rng = random.Random(seed)
    root.mkdir(parents=True)
    written, i = 0, 0
    while written < mb * 1_000_000:
        paragraphs = [textwrap.fill(" ".join(rng.choices(words, weights, k=rng.randint(140, 180))).capitalize() + ".", 80)
                      for _ in range(10)]
        text = "\n\n".join(paragraphs) + "\n"
        (root / f"f{i:05d}.txt").write_text(text)
        written += len(text)
        i += 1
    return i


def measure(python, data, calls):
    done = subprocess.run([python, "-c", INGEST, str(data), json.dumps(calls)], capture_output=True, text=True)
    if done.returncode != 0:
        raise RuntimeError(done.stderr[-3000:])
    result = json.loads(done.stdout.strip().splitlines()[-1])
    builds = [float(s) for s in GRAPH_LINE.findall(result["said"])]
    return result["wall_s"], builds, result["peak_mb"]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--mb", type=float, default=10, help="MB of text in each folder")
    ap.add_argument("--compare", action="append", default=[], metavar="NAME=PYTHON")
    args = ap.parse_args()
    work = Path(tempfile.mkdtemp(prefix="vexo-two-paths-"))
    try:
        a, b = work / "a", work / "b"
        files = write_folder(a, args.mb, 1) + write_folder(b, args.mb, 2)
        print(f"\ntwo folders of {args.mb:g} MB of prose ({files:,} files)\n")
        print("| case | call | graph builds | peak memory added |")
        print("|---|---|---|---|")
        cases = [("this build: one call of two paths", sys.executable, [[str(a), str(b)]]),
                 ("this build: two calls of one path (the cost of one call before)", sys.executable, [[str(a)], [str(b)]])]
        for spec in args.compare:
            name, python = spec.split("=", 1)
            cases.append((f"{name}: one call of two paths", python, [[str(a), str(b)]]))
        for n, (name, python, calls) in enumerate(cases):
            wall, builds, peak = measure(python, work / f"data{n}", calls)
            graph = " + ".join(f"{s:.1f} s" for s in builds)
            print(f"| {name} | {wall:.1f} s | {graph} | {peak:,.0f} MB |")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
