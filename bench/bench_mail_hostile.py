"""Hostile mail read in process and on the default road (a read worker with the deadline and the
memory limit): seconds and peak resident MB of each file, beside the bounds the readers keep to
(at most 1 s and 256 MB for each started MB of input). The files are written here: address fields
in every spelling the MIME library accepts (nested groups, tens of thousands of addresses, many
fields), a mailbox holding them between good messages, messages of many parts, and the mail files
of ../shared/data/hostile-inputs when that folder is there. Each read runs in its own process.

    .venv/bin/python bench/bench_mail_hostile.py [--cap 120] [--folder DIR] [--baseline-site DIR]
        (--baseline-site: a folder holding an older build's vexo_retrieval package, read beside)
"""

import argparse
import json
import math
import os
import pathlib
import subprocess
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parents[1]
DEFAULT_FOLDER = ROOT / ".." / "shared" / "data" / "hostile-inputs"

# Prints [seconds, peak MB, label, characters]. On the default road the peak is the worker's
# (a worker that died is replaced, so its peak is not known: printed as 0).
READ = r"""
import json, os, sys, time
from vexo_retrieval import readers
def peak_mb(pid):  # VmHWM: the high-water mark of this program (ru_maxrss keeps the parent's)
    try:
        return max([0] + [int(l.split()[1]) // 1024 for l in open(f"/proc/{pid}/status") if l.startswith("VmHWM:")])
    except FileNotFoundError:
        return 0
road = sys.argv[2] == "road"
if road:
    readers.read_file(sys.argv[3])  # a worker is running before the timed read
else:
    readers.READ_DEADLINE_SECONDS = None
started = time.monotonic()
text, label = readers.read_file(sys.argv[1])
seconds = time.monotonic() - started
if road:
    children = [p for t in os.listdir("/proc/self/task") for p in open(f"/proc/self/task/{t}/children").read().split()]
    peak = max([0] + [peak_mb(pid) for pid in children])
else:
    peak = peak_mb("self")
print(json.dumps([seconds, peak, label[:70], len(text)]))
"""

SEP = "From a@b Mon Mar  4 10:00:00 2024\n"


def many_parts(count, line="line {i:07d} of text"):
    return ("From: a@b\nSubject: parts\nMIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=BOUNDARY\n\n" +
            "".join(f"--BOUNDARY\n\n{line.format(i=i)}\n" for i in range(count)) + "--BOUNDARY--\n")


def generated(folder):
    groups, cc = "g:" * 500_000, ",".join(["a"] * 500_000)
    files = {
        "eml-to-space-groups-1MB.eml": f"From: a@b\nTo : {groups}\nSubject: s\n\nbody\n",
        "eml-cc-tab-500k-addresses.eml": f"From: a@b\nCc\t: {cc}\nSubject: s\n\nbody\n",
        "eml-200-cc-fields-of-8000.eml": "From: x@y\n" + f"Cc: {','.join(['a'] * 8000)}\n" * 200 + "\nbody\n",
        "eml-groups-in-body.eml": f"From: a@b\nSubject: s\n\nTo: {groups}\n",
        "mbox-spelled-group-and-cc.mbox": (f"{SEP}From: good@x\nSubject: before\n\nb1\n\n{SEP}From: x@y\nTo : {groups}\n"
                                           f"Subject: bad\n\nb2\n\n{SEP}From: z@y\nCc\t: {cc}\nSubject: slow\n\nb3\n\n"
                                           f"{SEP}From: last@x\nSubject: after\n\nb4\n"),
        "eml-parts-49999.eml": many_parts(49_999),
        "eml-parts-1M.eml": many_parts(1_000_000),
    }
    paths = []
    for name, text in files.items():
        path = folder / name
        path.write_text(text)
        paths.append(path)
    return paths


def read(path, way, small, cap, env):
    try:
        run = subprocess.run([sys.executable, "-c", READ, str(path), way, str(small)], capture_output=True,
                             text=True, timeout=cap, env=env)
    except subprocess.TimeoutExpired:
        return f"killed at {cap:g} s"
    if run.returncode != 0:
        return f"died (exit {run.returncode})"
    seconds, peak, label, chars = json.loads(run.stdout.strip().splitlines()[-1])
    return f"{seconds:6.2f} s {peak:5d} MB  {label} ({chars} chars)"


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--cap", type=float, default=120.0)
    parser.add_argument("--folder", type=pathlib.Path, default=DEFAULT_FOLDER)
    parser.add_argument("--baseline-site", type=pathlib.Path)
    args = parser.parse_args()
    builds = {"this build": dict(os.environ)}
    if args.baseline_site:
        builds["baseline"] = dict(os.environ, PYTHONPATH=str(args.baseline_site))
    with tempfile.TemporaryDirectory() as scratch:
        scratch = pathlib.Path(scratch)
        small = scratch / "small.eml"
        small.write_text("From: a@b\n\nhello\n")
        paths = generated(scratch)
        if args.folder.is_dir():
            paths += sorted(p for p in args.folder.iterdir() if p.suffix in (".eml", ".mbox"))
        for path in paths:
            mb = math.ceil(path.stat().st_size / (1 << 20))
            print(f"\n{path.name} ({path.stat().st_size / (1 << 20):.2f} MB; bounds {mb} s, {256 * mb} MB)")
            for build, env in builds.items():
                for way in ("in process", "road"):
                    print(f"  {build:10} {way:10} {read(path, way, small, args.cap, env)}", flush=True)


if __name__ == "__main__":
    main()
