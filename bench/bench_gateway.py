"""Tool gateway benchmark: the `search` and `query` tools through a real MCP client over stdio,
beside the same tools called as plain functions and a direct `_engine.retrieve`, and the gateway's
start-up on an existing data directory; optionally for several builds side by side.

    .venv/bin/python bench/bench_gateway.py [--sizes 10000 100000] [--queries 200] [--batch 5]
        [--compare NAME=/path/to/python ...]

For each size a data directory is filled once through CorpusStore.add_chunks (chunks of ~100
words from a Zipf vocabulary); then every column runs on that directory. The first column is this
interpreter's build ("current"); each --compare adds a column served by another interpreter (for
example an older build installed in its own venv), so two builds are measured in one run on the
same data. All columns' servers and in-process workers are started before measuring, and the query
set is run in batches with the columns taking turns, the order rotating per batch, so they share
the machine's noise.

Queries are of two kinds, reported apart: plain words (1-3), and structured ones (a quoted phrase,
a -exclusion or an OR group, in turn), which retrieve a deeper pool and filter it. `query` runs
with no language model: the data directory has no saved model settings and each server sees an
empty temporary HOME (no built-in model file), so it measures retrieval and result building; the
run checks that its answer is null.

Every column's answers are compared with the first column's (same query, same tool): the table
says how many differ, which should be none when a change only moves work.
"""

import argparse
import asyncio
import contextlib
import hashlib
import json
import os
import random
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time

from bench_store import make_records

TOP_K = 20
TOOLS = ("search", "query")
KINDS = ("plain", "structured")


def seed(data_dir, n):
    code = ("import sys; sys.path.insert(0, sys.argv[3]); from bench_store import make_records;"
            "from vexo_retrieval.corpus_store import CorpusStore;"
            "CorpusStore(data_dir=sys.argv[1]).add_chunks('bench', 'directory', '/corpus', list(make_records(int(sys.argv[2]))))")
    subprocess.run([sys.executable, "-c", code, data_dir, str(n), os.path.dirname(__file__)], check=True,
                   stdout=subprocess.DEVNULL)


def require_no_saved_model(data_dir):
    with contextlib.closing(sqlite3.connect(os.path.join(data_dir, "corpus.db"))) as db:
        tables = {row[0] for row in db.execute("SELECT name FROM sqlite_master WHERE type='table'")}
        if "project_config" in tables and db.execute(
                "SELECT 1 FROM project_config WHERE key = 'llm_config'").fetchone():
            raise SystemExit(f"{data_dir} holds saved model settings; the query tool would call a model")


def plain_queries(count, seed_value=7):
    rng = random.Random(seed_value)
    vocab = [f"term{i}" for i in range(2000)]
    return [" ".join(rng.sample(vocab, rng.randint(1, 3))) for _ in range(count)]


def structured_queries(count, seed_value=11):
    """A quoted phrase, an exclusion and an OR group in turn, each beside plain words."""
    rng = random.Random(seed_value)
    common = [f"term{i}" for i in range(200)]
    vocab = [f"term{i}" for i in range(2000)]
    forms = [
        lambda: f'{rng.choice(vocab)} "{" ".join(rng.sample(common, 2))}"',
        lambda: f"{' '.join(rng.sample(vocab, 2))} -{rng.choice(common)}",
        lambda: f"{rng.choice(vocab)} ({' OR '.join(rng.sample(vocab, 2))})",
    ]
    return [forms[i % len(forms)]() for i in range(count)]


def summary(latencies_ms):
    ordered = sorted(latencies_ms)
    return statistics.median(ordered), ordered[int(0.95 * (len(ordered) - 1))]


def server_env(data_dir, home):
    env = {k: v for k, v in os.environ.items() if not k.startswith("VEXO_")}
    env.update(VEXO_DATA_DIR=data_dir, HOME=home)
    return env


def digest(texts):
    """The reply's content, read as JSON where it is, so that key order does not count."""
    def value(text):
        try:
            return json.loads(text)
        except (TypeError, ValueError):
            return text
    return hashlib.sha256(json.dumps([value(t) for t in texts], sort_keys=True).encode()).hexdigest()


# ---- in process: one long-lived worker per column, fed batches on stdin --------------------------

WORKER = """
import json, os, sys, time
# The replies keep the real stdout; whatever else writes to it goes to stderr instead.
replies = os.fdopen(os.dup(1), "w")
os.dup2(2, 1)
t0 = time.perf_counter()
from vexo_retrieval import tool_gateway, _engine
tool_gateway._ensure_init()
startup = (time.perf_counter() - t0) * 1000
calls = {"retrieve": lambda q: _engine.retrieve(q, top_k=TOP_K),
         "search": lambda q: tool_gateway.search(q, TOP_K),
         "query": lambda q: tool_gateway.query(q, TOP_K)}
print(json.dumps({"startup": startup}), file=replies, flush=True)
for line in sys.stdin:
    job = json.loads(line)
    call = calls[job["tool"]]
    out = []
    for q in job["queries"]:
        t = time.perf_counter(); call(q); out.append((time.perf_counter() - t) * 1000)
    print(json.dumps(out), file=replies, flush=True)
""".replace("TOP_K", str(TOP_K))


class InProcess:
    def __init__(self, python, env):
        self.errors = tempfile.TemporaryFile("w+")
        self.proc = subprocess.Popen([python, "-c", WORKER], env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=self.errors, text=True)
        self.startup = json.loads(self._line())["startup"]

    def _line(self):
        line = self.proc.stdout.readline()
        if not line:
            self.errors.seek(0)
            raise RuntimeError(f"in-process worker ended (exit {self.proc.wait()}): {self.errors.read()[-2000:]}")
        return line

    def run(self, tool, qs):
        self.proc.stdin.write(json.dumps({"tool": tool, "queries": qs}) + "\n")
        self.proc.stdin.flush()
        return json.loads(self._line())

    def close(self):
        self.proc.stdin.close()
        self.proc.wait()
        self.errors.close()


# ---- over MCP stdio ------------------------------------------------------------------------------

class OverStdio:
    def __init__(self, session, ready):
        self.session, self.ready = session, ready

    @classmethod
    async def start(cls, stack, python, env):
        from mcp import ClientSession, StdioServerParameters
        from mcp.client.stdio import stdio_client

        params = StdioServerParameters(command=python, args=["-m", "vexo_retrieval.tool_gateway"], env=env)
        quiet = stack.enter_context(open(os.devnull, "w"))
        started = time.perf_counter()
        read, write = await stack.enter_async_context(stdio_client(params, errlog=quiet))
        session = await stack.enter_async_context(ClientSession(read, write))
        await session.initialize()
        return cls(session, (time.perf_counter() - started) * 1000)

    async def call(self, tool, q):
        result = await self.session.call_tool(tool, {"query": q, "top_k": TOP_K})
        texts = [getattr(c, "text", None) for c in result.content]
        if result.isError:
            raise RuntimeError(f"{tool}({q!r}) failed: {texts}")
        return texts

    async def run(self, tool, qs, answers):
        latencies = []
        for q in qs:
            t = time.perf_counter()
            texts = await self.call(tool, q)
            latencies.append((time.perf_counter() - t) * 1000)
            answers[(tool, q)] = digest(texts)
        return latencies

    async def no_model_reason(self, q):
        """The query tool's reason for giving no answer; fails when a model answered."""
        reply = json.loads((await self.call("query", q))[0])
        if reply.get("answer") is not None:
            raise SystemExit("the query tool answered with a model; this benchmark measures it without one")
        return reply.get("no_answer_reason")


class Column:
    def __init__(self, name, python):
        self.name, self.python = name, python
        self.mcp = {(t, k): [] for t in TOOLS for k in KINDS}
        self.local = {(t, k): [] for t in ("retrieve",) + TOOLS for k in KINDS}
        self.answers = {}


async def measure(columns, data_dir, sets, batch):
    with tempfile.TemporaryDirectory() as home, contextlib.ExitStack() as workers:
        env = server_env(data_dir, home)
        async with contextlib.AsyncExitStack() as stack:
            for col in columns:
                # One at a time, so a first start that builds and saves the index does it alone.
                col.worker = InProcess(col.python, env)
                workers.callback(col.worker.close)
                col.server = await OverStdio.start(stack, col.python, env)
                col.reason = await col.server.no_model_reason(sets["structured"][0])
                for kind in KINDS:  # warm-up: different words than the measured ones
                    warm = plain_queries(20, 99) if kind == "plain" else structured_queries(20, 98)
                    for tool in TOOLS:
                        await col.server.run(tool, warm, {})
                    for tool in ("retrieve",) + TOOLS:
                        col.worker.run(tool, warm)
            count = len(sets["plain"])
            for b, start in enumerate(range(0, count, batch)):
                turn = b % len(columns)
                for col in columns[turn:] + columns[:turn]:
                    for kind in KINDS:
                        qs = sets[kind][start:start + batch]
                        for tool in TOOLS:
                            col.mcp[tool, kind] += await col.server.run(tool, qs, col.answers)
                        for tool in ("retrieve",) + TOOLS:
                            col.local[tool, kind] += col.worker.run(tool, qs)


def load():
    return os.getloadavg()


def report(n, columns, sets, loads):
    fmt = lambda pair: f"{pair[0]:7.2f} / {pair[1]:7.2f}"
    names = "".join(f" | {col.name:>17}" for col in columns)
    first = columns[0]
    print(f"\n{n:,} chunks, top_k={TOP_K}, {len(sets['plain'])} plain and {len(sets['structured'])} structured "
          f"queries; median / p95 milliseconds per call")
    for col in columns:
        print(f"  {col.name}: {col.python}")
    print(f"  load average (1, 5, 15 min) before {loads[0][0]:.2f} {loads[0][1]:.2f} {loads[0][2]:.2f}, "
          f"after {loads[1][0]:.2f} {loads[1][1]:.2f} {loads[1][2]:.2f}; {os.cpu_count()} CPUs")
    print(f"{'over MCP stdio':<30}{names}")
    for tool in TOOLS:
        for kind in KINDS:
            print(f"{tool + ' (' + kind + ')':<30}" + "".join(f" | {fmt(summary(col.mcp[tool, kind])):>17}" for col in columns))
    print(f"{'in process':<30}{names}")
    labels = {"retrieve": "_engine.retrieve", "search": "search()", "query": "query()"}
    for tool in ("retrieve",) + TOOLS:
        for kind in KINDS:
            print(f"{labels[tool] + ' (' + kind + ')':<30}" + "".join(f" | {fmt(summary(col.local[tool, kind])):>17}" for col in columns))
    print(f"{'start-up (_ensure_init) ms':<30}" + "".join(f" | {col.worker.startup:>17.0f}" for col in columns))
    print(f"{'spawn to initialized ms':<30}" + "".join(f" | {col.server.ready:>17.0f}" for col in columns))
    total = len(first.answers)
    unlike = lambda col: sum(col.answers.get(key) != value for key, value in first.answers.items())
    print(f"{'MCP answers unlike ' + first.name:<30} | {'-':>17}" + "".join(
        f" | {f'{unlike(col)} of {total}':>17}" for col in columns[1:]) + "  (distinct tool and query pairs)")
    print(f"query without a model: " + "; ".join(f"{col.name}: {col.reason!r}" for col in columns))


def parse_compare(value):
    name, sep, python = value.partition("=")
    if not sep or not name or not python:
        raise argparse.ArgumentTypeError("expected NAME=/path/to/python")
    if not os.access(python, os.X_OK):
        raise argparse.ArgumentTypeError(f"{python} is not an executable")
    return name, python


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", type=int, nargs="+", default=[10_000, 100_000])
    parser.add_argument("--queries", type=int, default=200, help="queries of each kind")
    parser.add_argument("--batch", type=int, default=5, help="queries each column runs before the next takes its turn")
    parser.add_argument("--compare", type=parse_compare, action="append", default=[], metavar="NAME=PYTHON",
                        help="another interpreter (its venv's build) measured beside this one; repeatable")
    args = parser.parse_args()
    columns_spec = [("current", os.path.normpath(sys.executable))] + args.compare
    if len({name for name, _ in columns_spec}) != len(columns_spec):
        parser.error("column names must differ (the first is 'current')")
    sets = {"plain": plain_queries(args.queries), "structured": structured_queries(args.queries)}
    for n in args.sizes:
        with tempfile.TemporaryDirectory() as data_dir:
            seed(data_dir, n)
            require_no_saved_model(data_dir)
            columns = [Column(name, python) for name, python in columns_spec]
            before = load()
            asyncio.run(measure(columns, data_dir, sets, args.batch))
            report(n, columns, sets, (before, load()))


if __name__ == "__main__":
    sys.exit(main())
