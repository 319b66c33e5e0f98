"""What a guarded ingest costs: a folder of 20,000 text files ingested the way the web server
ingests for its callers (every open, listing and look beneath the allowed folder's descriptor),
beside the tools' road, which no allowed folder confines, and beside an older build.

    .venv/bin/python bench/bench_guarded_ingest.py [--files 20000] [--runs 3]
        [--baseline-site DIR]   (a folder holding an older build's vexo_retrieval package)

Each ingest runs in a process of its own on a fresh data directory: the first ingest of the folder
(cold: walk, stamps, reads, chunks, index, term graph) and the same call again with nothing changed
(walk and stamps only). The component walk is the road where the kernel lacks openat2.
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

CASE = r"""
import os, sys, time
data, folder, road = sys.argv[1:4]
os.environ["VEXO_DATA_DIR"] = data
os.environ["VEXO_INGEST_ROOTS"] = os.path.dirname(folder)
from vexo_retrieval import _enterprise, cli
native = cli.gateway(answering=False)._native
if road == "component walk":
    _enterprise._resolve_by_components(True)
def once():
    started = time.perf_counter()
    if road == "tools":
        native.ingest([folder], "bench")
    else:
        _enterprise._guarded_ingest(native.ingest, [folder], "bench")
    return time.perf_counter() - started
cold = once()
print(cold, once())
"""


def make_tree(root, files):
    # An hour old: a file stamped within moments of its last change has its content hashed too,
    # which would make the first road measured pay for what the later ones do not.
    hour_ago = time.time() - 3600
    for i in range(files):
        folder = os.path.join(root, f"d{i % 100}", f"s{i % 7}")
        os.makedirs(folder, exist_ok=True)
        path = os.path.join(folder, f"f{i}.md")
        with open(path, "w") as f:
            f.write(f"Note {i}: the quick brown fox number {i} jumps over the lazy dog {i % 97}.\n")
        os.utime(path, (hour_ago, hour_ago))


def run(folder, road, env):
    data = tempfile.mkdtemp(prefix="vexo-bench-data-")
    try:
        done = subprocess.run([sys.executable, "-c", CASE, data, folder, road], env=env, capture_output=True,
                              text=True, timeout=3600)
        if done.returncode != 0:
            raise SystemExit(done.stderr[-2000:])
        cold, unchanged = (float(x) for x in done.stdout.split()[-2:])
        return cold, unchanged
    finally:
        shutil.rmtree(data, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--files", type=int, default=20000)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--baseline-site")
    args = parser.parse_args()
    builds = [("this build", dict(os.environ))]
    if args.baseline_site:
        builds.append(("baseline", dict(os.environ, PYTHONPATH=args.baseline_site)))
    roads = ["guarded", "component walk", "tools"]
    with tempfile.TemporaryDirectory(prefix="vexo-bench-tree-") as base:
        folder = os.path.join(base, "allowed")
        make_tree(folder, args.files)
        # The cases take turns run by run, so a machine that gets busier weighs on all of them alike.
        cases = [(road, build, env) for road in roads for build, env in builds
                 if road != "component walk" or build == "this build"]  # an older build has no such road
        results = {(road, build): [] for road, build, _ in cases}
        for _ in range(args.runs):
            for road, build, env in cases:
                results[(road, build)].append(run(folder, road, env))
        print(f"{args.files:,} text files; median of {args.runs} runs, seconds")
        print(f"{'road':<16} {'build':<11} {'first ingest':>13} {'again, unchanged':>17}")
        for (road, build), runs in results.items():
            cold = statistics.median(r[0] for r in runs)
            again = statistics.median(r[1] for r in runs)
            print(f"{road:<16} {build:<11} {cold:>13.2f} {again:>17.2f}")


if __name__ == "__main__":
    main()
