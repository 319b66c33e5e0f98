"""Tool gateway benchmark: `search` round trips through a real MCP client over stdio, beside the
same search called as a plain function and a direct `_engine.retrieve`, and the gateway's
start-up on an existing data directory.

    .venv/bin/python bench/bench_gateway.py [--sizes 10000 100000] [--queries 200]

For each size a data directory is filled once through CorpusStore.add_chunks (chunks of ~100
words from a Zipf vocabulary), then every column runs on that directory.
"""

import argparse
import asyncio
import os
import random
import statistics
import subprocess
import sys
import tempfile
import time

from bench_store import make_records


def seed(data_dir, n):
    code = ("import sys; sys.path.insert(0, sys.argv[3]); from bench_store import make_records;"
            "from vexo_retrieval.corpus_store import CorpusStore;"
            "CorpusStore(data_dir=sys.argv[1]).add_chunks('bench', 'directory', '/corpus', list(make_records(int(sys.argv[2]))))")
    subprocess.run([sys.executable, "-c", code, data_dir, str(n), os.path.dirname(__file__)], check=True,
                   stdout=subprocess.DEVNULL)


def queries(count):
    rng = random.Random(7)
    vocab = [f"term{i}" for i in range(2000)]
    return [" ".join(rng.sample(vocab, rng.randint(1, 3))) for _ in range(count)]


def summary(latencies_ms):
    ordered = sorted(latencies_ms)
    return statistics.median(ordered), ordered[int(0.95 * (len(ordered) - 1))]


def in_process(data_dir, qs):
    """Start-up time, then the plain tool function and retrieve, in a fresh process."""
    code = """
import json, sys, time
t0 = time.perf_counter()
from vexo_retrieval import tool_gateway, _engine
tool_gateway._ensure_init()
startup = (time.perf_counter() - t0) * 1000
qs = json.loads(sys.stdin.read())
def timed(fn):
    out = []
    for q in qs:
        t = time.perf_counter(); fn(q); out.append((time.perf_counter() - t) * 1000)
    return out
for q in qs[:20]: _engine.retrieve(q, top_k=20)
print(json.dumps({"startup": startup, "retrieve": timed(lambda q: _engine.retrieve(q, top_k=20)),
                  "tool": timed(lambda q: tool_gateway._native.search(q, 20))}))
"""
    import json

    env = dict(os.environ, VEXO_DATA_DIR=data_dir)
    done = subprocess.run([sys.executable, "-c", code], input=json.dumps(qs), env=env, capture_output=True,
                          text=True, check=True)
    return json.loads(done.stdout.strip().splitlines()[-1])


async def over_stdio(data_dir, qs):
    from mcp import ClientSession, StdioServerParameters
    from mcp.client.stdio import stdio_client

    params = StdioServerParameters(command=sys.executable, args=["-m", "vexo_retrieval.tool_gateway"],
                                   env=dict(os.environ, VEXO_DATA_DIR=data_dir))
    started = time.perf_counter()
    with open(os.devnull, "w") as quiet:
        async with stdio_client(params, errlog=quiet) as (read, write):
            async with ClientSession(read, write) as session:
                await session.initialize()
                ready = (time.perf_counter() - started) * 1000
                for q in qs[:20]:
                    await session.call_tool("search", {"query": q, "top_k": 20})
                latencies = []
                for q in qs:
                    t = time.perf_counter()
                    await session.call_tool("search", {"query": q, "top_k": 20})
                    latencies.append((time.perf_counter() - t) * 1000)
    return ready, latencies


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", type=int, nargs="+", default=[10_000, 100_000])
    parser.add_argument("--queries", type=int, default=200)
    args = parser.parse_args()
    qs = queries(args.queries)
    rows = []
    for n in args.sizes:
        with tempfile.TemporaryDirectory() as data_dir:
            seed(data_dir, n)
            local = in_process(data_dir, qs)
            ready, mcp_ms = asyncio.run(over_stdio(data_dir, qs))
            rows.append((n, summary(local["retrieve"]), summary(local["tool"]), summary(mcp_ms), local["startup"], ready))
    print(f"\nsearch, top_k=20, {args.queries} queries: median / p95 milliseconds per call")
    print(f"{'chunks':>8} | {'_engine.retrieve':>17} | {'search() in process':>19} | {'search over MCP stdio':>21} | "
          f"{'start-up (_ensure_init)':>23} | {'spawn to initialized':>20}")
    for n, direct, tool, mcp_ms, startup, ready in rows:
        fmt = lambda pair: f"{pair[0]:6.2f} / {pair[1]:6.2f}"
        print(f"{n:>8,} | {fmt(direct):>17} | {fmt(tool):>19} | {fmt(mcp_ms):>21} | {startup:>20.0f} ms | {ready:>17.0f} ms")


if __name__ == "__main__":
    sys.exit(main())
