"""Searches during an ingest of a 3,000-file folder into a 20,000-chunk corpus, pinned to 1 and then
2 cores (taskset), three ways:

- `own`: one SSE client searches back to back while another client has the same server ingest;
- `other`: the SSE client searches back to back while another process (a command-line `ingest`,
  pinned to the same cores) ingests into the same data directory;
- `command`: command-line `search`es run one after another while another process ingests: the
  first starts as soon as that process's rows are committed (its term graph still to build).

For the SSE roads: median and max milliseconds of the searches that ran during the ingest, and
how many took over 500 ms and over 2 s. For the command line: each search's seconds from start to
answer, and the line that says how its index came up to the rows. The index and term-graph phase
is where a search used to wait for seconds.

    .venv/bin/python bench/bench_search_during_ingest.py [--roads own,other,command]
        [--compare NAME=/path/to/python ...]

`--compare` (repeatable) runs the same cases with another build's interpreter (the build before).
"""

import argparse
import asyncio
import os
import re
import shutil
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time

from bench_sse_load import free_port, make_folder, seed, wait_until_listening

SLOW_MS = 500
GOAL_MS = 2000


def start_server(python, cores, data_dir):
    port = free_port()
    server = subprocess.Popen(["taskset", "-c", cores, python, "-m", "vexo_retrieval", "--mcp", "--mcp-transport", "sse",
                               "--mcp-port", str(port)], env=dict(os.environ, VEXO_DATA_DIR=data_dir),
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return wait_until_listening(server, port)


def command(python, cores, data_dir, *args):
    return ["taskset", "-c", cores, python, "-m", "vexo_retrieval", "--data-dir", data_dir, *args]


async def measure(port, folder, ingest_elsewhere=None):
    """The searches that started during the ingest (by the server's own client, or by
    `ingest_elsewhere`: a command that runs it in another process), and the ingest's seconds."""
    from mcp import ClientSession
    from mcp.client.sse import sse_client

    url = f"http://127.0.0.1:{port}/sse"
    searches, span = [], {}
    done = asyncio.Event()

    async def searcher():
        async with sse_client(url, sse_read_timeout=600) as (read, write):
            async with ClientSession(read, write) as session:
                await session.initialize()
                while not done.is_set():
                    started = time.perf_counter()
                    result = await session.call_tool("search", {"query": "term1 term7"})
                    assert not result.isError, result
                    searches.append((started, (time.perf_counter() - started) * 1000))
                    await asyncio.sleep(0.02)

    async def ingester():
        if ingest_elsewhere:
            await asyncio.sleep(1.0)  # the searches get going first
            span["start"] = time.perf_counter()
            process = await asyncio.create_subprocess_exec(*ingest_elsewhere, stdout=subprocess.DEVNULL,
                                                           stderr=subprocess.DEVNULL)
            assert await process.wait() == 0
            span["end"] = time.perf_counter()
            done.set()
            return
        async with sse_client(url, sse_read_timeout=600) as (read, write):
            async with ClientSession(read, write) as session:
                await session.initialize()
                await asyncio.sleep(1.0)  # the searches get going first
                span["start"] = time.perf_counter()
                result = await session.call_tool("ingest", {"paths": [folder]})
                span["end"] = time.perf_counter()
                assert not result.isError, result
        done.set()

    await asyncio.gather(searcher(), ingester())
    during = [ms for started, ms in searches if span["start"] <= started <= span["end"]]
    return during, span["end"] - span["start"]


def fresh_copies(base):
    data_dir = tempfile.mkdtemp(dir=base)
    folder = tempfile.mkdtemp(dir=base)
    shutil.rmtree(data_dir)
    shutil.rmtree(folder)
    shutil.copytree(os.path.join(base, "seeded"), data_dir)
    shutil.copytree(os.path.join(base, "folder"), folder)
    return data_dir, folder


def run_case(base, python, cores, road):
    data_dir, folder = fresh_copies(base)
    server, port = start_server(python, cores, data_dir)
    elsewhere = command(python, cores, data_dir, "ingest", folder) if road == "other" else None
    try:
        return asyncio.run(measure(port, folder, elsewhere))
    finally:
        server.kill()
        server.wait()
        shutil.rmtree(data_dir, ignore_errors=True)
        shutil.rmtree(folder, ignore_errors=True)


def rows(data_dir):
    db = sqlite3.connect(f"file:{os.path.join(data_dir, 'corpus.db')}?mode=ro", uri=True, timeout=60)
    try:
        return db.execute("SELECT COUNT(*) FROM chunks").fetchone()[0]
    finally:
        db.close()


def index_line(stderr):
    found = re.search(r"(Index [^\n]*|Background indexing complete[^\n]*)", stderr)
    return found.group(1).strip() if found else "(no start-up line)"


def run_command_case(base, python, cores):
    """Command-line searches while another process ingests: the first as soon as its rows are
    committed, then one after another until it ends, and one after."""
    data_dir, folder = fresh_copies(base)
    seeded = rows(data_dir)
    ingest = subprocess.Popen(command(python, cores, data_dir, "ingest", folder), stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
    searches = []
    try:
        while ingest.poll() is None and rows(data_dir) == seeded:
            time.sleep(0.05)  # the rows' commit, watched from outside
        while True:
            running = ingest.poll() is None
            started = time.perf_counter()
            done = subprocess.run(command(python, cores, data_dir, "search", "word17", "word42"), capture_output=True,
                                  text=True, timeout=600)
            assert done.returncode == 0, done.stderr
            searches.append(("during" if running else "after", time.perf_counter() - started, index_line(done.stderr)))
            if not running:
                break
        assert ingest.wait(600) == 0
        return searches
    finally:
        if ingest.poll() is None:
            ingest.kill()
            ingest.wait()
        shutil.rmtree(data_dir, ignore_errors=True)
        shutil.rmtree(folder, ignore_errors=True)


def sse_rows(base, builds, road, core_sets):
    print(f"\n`{road}`: searches over SSE while {'the server' if road == 'own' else 'another process'} ingests\n")
    print(f"| build | cores | ingest s | searches | median ms | max ms | over {SLOW_MS} ms | over {GOAL_MS} ms |")
    print("|---|---:|---:|---:|---:|---:|---:|---:|")
    for cores in core_sets:
        for name, python in builds:
            during, seconds = run_case(base, python, cores, road)
            print(f"| {name} | {cores.count(',') + 1} | {seconds:.1f} | {len(during)} | "
                  f"{statistics.median(during):.1f} | {max(during):.1f} | {sum(ms > SLOW_MS for ms in during)} | "
                  f"{sum(ms > GOAL_MS for ms in during)} |", flush=True)


def command_rows(base, builds, core_sets):
    print("\n`command`: command-line searches while another process ingests, seconds from start to answer: the "
          "first as soon as that process's rows are committed, the next ones back to back until it ends, and one "
          "after\n")
    print("| build | cores | first s | how its index came up to the rows | later during: n, median s, max s | after s |")
    print("|---|---:|---:|---|---|---:|")
    for cores in core_sets:
        for name, python in builds:
            searches = run_command_case(base, python, cores)
            (_, first, line), later = searches[0], [s for when, s, _ in searches[1:] if when == "during"]
            after = searches[-1][1] if searches[-1][0] == "after" else float("nan")
            spread = f"{len(later)}, {statistics.median(later):.2f}, {max(later):.2f}" if later else "0"
            print(f"| {name} | {cores.count(',') + 1} | {first:.2f} | {line} | {spread} | {after:.2f} |", flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--chunks", type=int, default=20000)
    parser.add_argument("--files", type=int, default=3000)
    parser.add_argument("--roads", default="own,other,command")
    parser.add_argument("--compare", action="append", default=[], metavar="NAME=PYTHON")
    args = parser.parse_args()
    builds = [("this build", sys.executable)] + [tuple(entry.split("=", 1)) for entry in args.compare]
    allowed = sorted(os.sched_getaffinity(0))
    core_sets = (str(allowed[0]), f"{allowed[0]},{allowed[1]}")
    with tempfile.TemporaryDirectory() as base:
        seed(os.path.join(base, "seeded"), args.chunks)
        make_folder(os.path.join(base, "folder"), args.files)
        print(f"{args.files:,} files ingested into {args.chunks:,} chunks")
        for road in args.roads.split(","):
            if road == "command":
                command_rows(base, builds, core_sets)
            else:
                sse_rows(base, builds, road, core_sets)


if __name__ == "__main__":
    main()
