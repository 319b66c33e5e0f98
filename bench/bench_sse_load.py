"""Eight SSE clients of mixed calls while one client ingests a large folder: latency of the other
clients' calls (p50, p99, max), with tool bodies on worker threads (as served) beside the same
server with tool bodies run on the event loop (how the gateway served before), and with no ingest
running at all.

    .venv/bin/python bench/bench_sse_load.py [--chunks 20000] [--files 3000] [--clients 8]

The data directory is seeded once with --chunks chunks; each run ingests a fresh copy of a folder
of --files text files (about 300 words each) while the clients call search, get_stats,
list_sources, recall_memory and get_weights in turn.
"""

import argparse
import asyncio
import os
import random
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

from bench_store import make_records

BOOT = """
import os, sys
from vexo_retrieval import tool_gateway as gw
if os.environ.get("BENCH_ON_EVENT_LOOP"):
    # The gateway as it served before: each tool body runs on the event loop itself.
    for tool in gw.mcp._tool_manager.list_tools():
        tool.fn, tool.is_async = getattr(gw, tool.name), False
from vexo_retrieval.__main__ import main
sys.exit(main(sys.argv[1:]))
"""

CALLS = [("search", {"query": "term1 term7"}), ("get_stats", {}), ("list_sources", {}),
         ("recall_memory", {"query": "term3"}), ("get_weights", {}), ("search", {"query": "term42 term99 term5"})]


def seed(data_dir, chunks):
    code = ("import sys; sys.path.insert(0, sys.argv[3]); from bench_store import make_records;"
            "from vexo_retrieval.corpus_store import CorpusStore;"
            "CorpusStore(data_dir=sys.argv[1]).add_chunks('seed', 'directory', '/corpus', list(make_records(int(sys.argv[2]))))")
    subprocess.run([sys.executable, "-c", code, data_dir, str(chunks), os.path.dirname(os.path.abspath(__file__))],
                   check=True, stdout=subprocess.DEVNULL)


def make_folder(path, files):
    rng = random.Random(3)
    vocab = [f"word{i}" for i in range(5000)]
    os.makedirs(path)
    for i in range(files):
        with open(os.path.join(path, f"f{i:05d}.txt"), "w") as f:
            f.write(" ".join(rng.choices(vocab, k=300)) + "\n")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_server(data_dir, on_event_loop):
    port = free_port()
    env = dict(os.environ, VEXO_DATA_DIR=data_dir)
    if on_event_loop:
        env["BENCH_ON_EVENT_LOOP"] = "1"
    server = subprocess.Popen([sys.executable, "-c", BOOT, "--mcp", "--mcp-transport", "sse", "--mcp-port", str(port)],
                              env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return wait_until_listening(server, port)


def wait_until_listening(server, port):
    deadline = time.monotonic() + 120
    while True:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return server, port
        except OSError:
            if server.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("the server did not start")
            time.sleep(0.1)


async def measure(port, clients, folder, min_calls=20):
    from mcp import ClientSession
    from mcp.client.sse import sse_client

    url = f"http://127.0.0.1:{port}/sse"
    latencies, errors, ingest_seconds = [], [], None
    done = asyncio.Event()

    async def client(k):
        async with sse_client(url, sse_read_timeout=600) as (read, write):
            async with ClientSession(read, write) as session:
                await session.initialize()
                n = 0
                while not done.is_set() or n < min_calls:
                    name, args = CALLS[(k + n) % len(CALLS)]
                    started = time.perf_counter()
                    result = await session.call_tool(name, args)
                    latencies.append((time.perf_counter() - started) * 1000)
                    if result.isError:
                        errors.append(name)
                    n += 1

    async def ingester():
        nonlocal ingest_seconds
        async with sse_client(url, sse_read_timeout=600) as (read, write):
            async with ClientSession(read, write) as session:
                await session.initialize()
                await asyncio.sleep(0.5)  # let the other clients get going
                started = time.perf_counter()
                result = await session.call_tool("ingest", {"paths": [folder]})
                ingest_seconds = time.perf_counter() - started
                assert not result.isError, result
        done.set()

    tasks = [client(k) for k in range(clients)]
    if folder:
        tasks.append(ingester())
    else:
        asyncio.get_running_loop().call_later(3.0, done.set)
    await asyncio.gather(*tasks)
    return latencies, errors, ingest_seconds


def run_case(base_dir, seeded, folder_src, clients, on_event_loop, with_ingest):
    data_dir = tempfile.mkdtemp(dir=base_dir)
    shutil.rmtree(data_dir)
    shutil.copytree(seeded, data_dir)
    folder = None
    if with_ingest:
        folder = tempfile.mkdtemp(dir=base_dir)
        shutil.rmtree(folder)
        shutil.copytree(folder_src, folder)
    server, port = start_server(data_dir, on_event_loop)
    try:
        return asyncio.run(measure(port, clients, folder))
    finally:
        server.kill()
        server.wait()


def row(label, latencies, errors, ingest_seconds):
    ordered = sorted(latencies)
    p99 = ordered[min(len(ordered) - 1, int(0.99 * len(ordered)))]
    ingest = f"{ingest_seconds:.1f}" if ingest_seconds else "-"
    print(f"| {label} | {len(ordered):,} | {len(errors)} | {statistics.median(ordered):.1f} | {p99:.1f} | "
          f"{ordered[-1]:.1f} | {ingest} |")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--chunks", type=int, default=20000)
    parser.add_argument("--files", type=int, default=3000)
    parser.add_argument("--clients", type=int, default=8)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as base:
        seeded = os.path.join(base, "seeded")
        seed(seeded, args.chunks)
        folder = os.path.join(base, "folder")
        make_folder(folder, args.files)
        print(f"{args.clients} SSE clients of mixed calls; seeded with {args.chunks:,} chunks; "
              f"the ingest adds {args.files:,} files\n")
        print("| server | calls | failed | p50 ms | p99 ms | max ms | ingest s |")
        print("|---|---:|---:|---:|---:|---:|---:|")
        row("no ingest running (worker threads)", *run_case(base, seeded, folder, args.clients, False, False))
        row("ingest running, worker threads (as served)", *run_case(base, seeded, folder, args.clients, False, True))
        row("ingest running, tool bodies on the event loop", *run_case(base, seeded, folder, args.clients, True, True))


if __name__ == "__main__":
    main()
