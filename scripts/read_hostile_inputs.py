"""Reads every file of a hostile-inputs folder through read_file and fails when a read crashed.

    python scripts/read_hostile_inputs.py FOLDER [--deadline SECONDS] [--threads N]

The sanitizer run (scripts/test-sanitizers.sh) uses it under the instrumented build: a sanitizer
stops the worker process that found a fault, which read_file reports as a stopped reader.
"""

import argparse
import pathlib
import sys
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


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("folder", type=pathlib.Path)
    parser.add_argument("--deadline", type=float, default=10.0)
    parser.add_argument("--threads", type=int, default=2)
    args = parser.parse_args()
    readers.READ_DEADLINE_SECONDS = args.deadline
    files = sorted(p for p in args.folder.iterdir() if p.is_file() and p.suffix not in (".txt", ".sh"))
    crashed = []
    with ThreadPoolExecutor(args.threads) as pool:
        for name, seconds, size, label in pool.map(read_timed, files):
            print(f"{name:44} {seconds:6.2f} s {size:8} chars  {label[:80]}")
            if "stopped on signal" in label or "exited with status" in label or label.startswith("raised "):
                crashed.append(name)
    if crashed:
        print("crashed: " + ", ".join(crashed), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
