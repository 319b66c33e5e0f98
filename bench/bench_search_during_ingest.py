"""One SSE client searching back to back while another ingests a 3,000-file folder into a
20,000-chunk corpus, the server pinned to 1 and then 2 cores (taskset): median and max
milliseconds of the searches that ran during the ingest, and how many took over 500 ms. The
ingest's index and term-graph phase is where a search used to wait for seconds.

    .venv/bin/python bench/bench_search_during_ingest.py [--compare NAME=/path/to/python ...]

`--compare` (repeatable) runs the same cases with another build's interpreter (the build before).
"""

import argparse
import asyncio
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

from bench_sse_load import free_port, make_folder, seed, wait_until_listening

SLOW_MS = 500


def start_server(python, cores, data_dir):
    port = free_port()
    server = subprocess.Popen(["taskset", "-c", cores, python, "-m", "vexo_retrieval", "--mcp", "--mcp-transport", "sse",
                               "--mcp-port", str(port)], env=dict(os.environ, VEXO_DATA_DIR=data_dir),
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return wait_until_listening(server, port)


async def measure(port, folder):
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


def run_case(base, python, cores):
    data_dir = tempfile.mkdtemp(dir=base)
    folder = tempfile.mkdtemp(dir=base)
    shutil.rmtree(data_dir)
    shutil.rmtree(folder)
    shutil.copytree(os.path.join(base, "seeded"), data_dir)
    shutil.copytree(os.path.join(base, "folder"), folder)
    server, port = start_server(python, cores, data_dir)
    try:
        return asyncio.run(measure(port, folder))
    finally:
        server.kill()
        server.wait()
        shutil.rmtree(data_dir, ignore_errors=True)
        shutil.rmtree(folder, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--chunks", type=int, default=20000)
    parser.add_argument("--files", type=int, default=3000)
    parser.add_argument("--compare", action="append", default=[], metavar="NAME=PYTHON")
    args = parser.parse_args()
    builds = [("this build", sys.executable)] + [tuple(entry.split("=", 1)) for entry in args.compare]
    with tempfile.TemporaryDirectory() as base:
        seed(os.path.join(base, "seeded"), args.chunks)
        make_folder(os.path.join(base, "folder"), args.files)
        print(f"searches while {args.files:,} files are ingested into {args.chunks:,} chunks\n")
        print(f"| build | cores | ingest s | searches | median ms | max ms | over {SLOW_MS} ms |")
        print("|---|---:|---:|---:|---:|---:|---:|")
        allowed = sorted(os.sched_getaffinity(0))
        for cores in (str(allowed[0]), f"{allowed[0]},{allowed[1]}"):
            for name, python in builds:
                during, seconds = run_case(base, python, cores)
                print(f"| {name} | {cores.count(',') + 1} | {seconds:.1f} | {len(during)} | "
                      f"{statistics.median(during):.1f} | {max(during):.1f} | {sum(ms > SLOW_MS for ms in during)} |",
                      flush=True)


if __name__ == "__main__":
    main()
