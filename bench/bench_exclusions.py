"""What an exclusion costs a search: the `search` tool with -word, NOT "a phrase" and -(a OR b) at
top_k 20 (a pool of 100 chunks) and 1000 (a pool of 1,000), beside the same positive words alone
and with a quoted phrase (whose boost reads every pooled text too); optionally for several builds
side by side.

    .venv/bin/python bench/bench_exclusions.py [--chunks 10000] [--words 400] [--runs 15]
        [--compare NAME=/path/to/python ...]

An excluded term is a word as the search reads it: each pooled chunk's title and text are checked
for its stems. A chunk the index holds as the store gives it is answered from the stems the index
kept of it; any other is tokenized again. The data directory is filled once through
CorpusStore.add_chunks (chunks of --words words from a Zipf vocabulary, every 20th word one of a
few common ones that the queries exclude); each column then runs every query --runs times after a
warm-up, the columns taking turns query by query, and the table gives the median and the 95th
percentile in ms. Each column's hits (titles, sources and scores) are compared with the first
column's: a change that only moves work should differ in none. A --compare column is another
interpreter (for example an older build in its own venv, or a wrapper that sets PYTHONPATH to one).
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile

SEED = """
import random, sys
from vexo_retrieval.corpus_store import CorpusStore
n, words = int(sys.argv[2]), int(sys.argv[3])
rng = random.Random(0)
vocab = [f"term{i}" for i in range(20000)]
weights = [1 / (i + 1) for i in range(len(vocab))]
common = "quartz zebra river stone light house water glacier".split()
def records():
    for i in range(n):
        ws = rng.choices(vocab, weights, k=words)
        for j in range(0, words, 20):
            ws[j] = rng.choice(common)
        yield {"doc_id": f"{i:08x}:doc{i // 10}.txt:{i % 10}", "title": f"doc{i // 10}.txt", "text": " ".join(ws),
               "source_file": f"/corpus/doc{i // 10}.txt", "line": 1}
CorpusStore(data_dir=sys.argv[1]).add_chunks("bench", "directory", "/corpus", list(records()))
"""

# One worker per column: answers {"query", "top_k", "runs"} with the latencies and the hits.
WORKER = """
import json, os, sys, time
replies = os.fdopen(os.dup(1), "w")
os.dup2(2, 1)
from vexo_retrieval import tool_gateway
tool_gateway._ensure_init()
print("{}", file=replies, flush=True)
for line in sys.stdin:
    job = json.loads(line)
    hits = tool_gateway.search(job["query"], job["top_k"])  # warm-up, and the answer compared
    times = []
    for _ in range(job["runs"]):
        t = time.perf_counter()
        tool_gateway.search(job["query"], job["top_k"])
        times.append((time.perf_counter() - t) * 1000)
    answer = [(h["title"], h["source"], h["score"]) for h in hits]
    print(json.dumps({"times": times, "hits": answer}), file=replies, flush=True)
"""

QUERIES = [
    ("plain words", "zebra term5"),
    ("a phrase", 'zebra "river stone"'),
    ("-word", "zebra -quartz"),
    ("two words out", "river term7 -water -light"),
    ('NOT "a phrase"', 'zebra NOT "river stone"'),
    ("-(a OR b)", "zebra -(glacier OR house)"),
]


class Column:
    def __init__(self, name, python, data_dir):
        env = {k: v for k, v in os.environ.items() if not k.startswith("VEXO_")}
        env["VEXO_DATA_DIR"] = data_dir
        self.name = name
        self.proc = subprocess.Popen([python, "-c", WORKER], env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, text=True)
        self._read()

    def _read(self):
        line = self.proc.stdout.readline()
        if not line:
            raise SystemExit(f"the {self.name} worker ended (exit {self.proc.wait()})")
        return json.loads(line)

    def run(self, query, top_k, runs):
        self.proc.stdin.write(json.dumps({"query": query, "top_k": top_k, "runs": runs}) + "\n")
        self.proc.stdin.flush()
        return self._read()

    def close(self):
        self.proc.stdin.close()
        self.proc.wait()


def summary(times):
    ordered = sorted(times)
    return ordered[len(ordered) // 2], ordered[int(0.95 * (len(ordered) - 1))]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--chunks", type=int, default=10000)
    parser.add_argument("--words", type=int, default=400)
    parser.add_argument("--runs", type=int, default=15)
    parser.add_argument("--compare", action="append", default=[], metavar="NAME=PYTHON")
    args = parser.parse_args()
    builds = [("current", sys.executable)] + [tuple(c.split("=", 1)) for c in args.compare]
    with tempfile.TemporaryDirectory() as data_dir:
        subprocess.run([sys.executable, "-c", SEED, data_dir, str(args.chunks), str(args.words)], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        columns = [Column(name, python, data_dir) for name, python in builds]
        try:
            print(f"{args.chunks:,} chunks of {args.words} words; median / p95 ms of {args.runs} runs")
            print(f"{'query':44} {'top_k':>5}" + "".join(f" | {c.name:>15}" for c in columns) + " | differing hits")
            for kind, query in QUERIES:
                for top_k in (20, 1000):
                    results = [c.run(query, top_k, args.runs) for c in columns]
                    cells = "".join(" | %6.2f / %6.2f" % summary(r["times"]) for r in results)
                    differing = sum(r["hits"] != results[0]["hits"] for r in results[1:])
                    print(f"{kind + ': ' + query:44} {top_k:>5}{cells} | {differing}")
        finally:
            for c in columns:
                c.close()


if __name__ == "__main__":
    main()
