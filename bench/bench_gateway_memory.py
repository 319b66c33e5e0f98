"""Resident memory of a tool gateway at rest over a data directory, and where it goes.

The gateway starts as it does for MCP (store, index, term graph, answer composer), answers 50
searches, and then rests; each start-up step is measured as the growth of resident memory, and
the retrieval index's own parts as the bytes it holds (`_engine._memory_breakdown`).

    .venv/bin/python bench/bench_gateway_memory.py [DATA_DIR]

Without DATA_DIR, the machine's documentation (/usr/share/doc, about 7,000 chunks here, then
/usr/share/perl and /usr/share/info, then the Python standard library's sources until 10,000) is ingested into a data directory kept in
~/.cache/vexo-bench. A DATA_DIR given is used as it is.
"""

import argparse
import gc
import json
import os
import sqlite3
import subprocess
import sys
import sysconfig


def rss_parts_mb():
    """Resident memory split as the kernel counts it: anonymous (the process's own heap) and
    file-backed (mapped files, such as SQLite's memory-mapped database, which the kernel can
    drop and read again)."""
    parts = {}
    with open("/proc/self/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            if key in ("RssAnon", "RssFile", "RssShmem"):
                parts[key] = int(value.split()[0]) / 1024
    return parts.get("RssAnon", 0.0), parts.get("RssFile", 0.0) + parts.get("RssShmem", 0.0)


def child():
    steps = []
    last = rss_parts_mb()

    def step(name):
        nonlocal last
        now = rss_parts_mb()
        steps.append((name, now[0] - last[0], now[1] - last[1]))
        last = now

    import vexo_retrieval._engine as engine
    from vexo_retrieval import answer_composer, corpus_store, term_graph, tool_gateway
    step("Python, NumPy and the package's modules")
    store = corpus_store.CorpusStore(data_dir=os.environ["VEXO_DATA_DIR"])
    while getattr(store, "_indexing", False):
        import time
        time.sleep(0.1)
    step("corpus store and retrieval index")
    graph = term_graph.TermGraph(store._db)
    step("term graph")
    composer = answer_composer.AnswerComposer()
    step("answer composer")
    tool_gateway._source_mgr, tool_gateway._expander, tool_gateway._answer_composer = store, graph, composer
    store._expander = graph
    tool_gateway._initialized = True
    words = ["install", "configure", "license", "error", "python", "file", "server", "version", "copyright",
             "options", "unicode", "socket", "thread", "parser", "documentation"]
    for i in range(50):
        tool_gateway._native.search(f"{words[i % len(words)]} {words[(i * 7 + 3) % len(words)]}", 20)
    gc.collect()
    step("50 searches, at rest")
    anon, mapped = rss_parts_mb()
    print(json.dumps({"chunks": engine._N, "steps": steps, "anon_mb": anon, "file_mb": mapped,
                      "index": getattr(engine, "_memory_breakdown", dict)()}))


def default_data_dir(target=10_000):
    """A data directory of real text: the machine's documentation, then stdlib sources."""
    data_dir = os.path.join(os.path.expanduser("~/.cache/vexo-bench"), "gateway-memory")
    marker = os.path.join(data_dir, "filled")
    if os.path.exists(marker):
        return data_dir
    os.makedirs(data_dir, exist_ok=True)
    stdlib = sysconfig.get_paths()["stdlib"]
    # Sources only: ensurepip's bundled wheels alone would add 40,000 chunks of packaged code.
    skip = ("test", "__pycache__", "ensurepip", "site-packages", "lib-dynload")
    extra = sorted(p.path for p in os.scandir(stdlib)
                   if p.is_dir() and p.name not in skip and not p.name.startswith("config-"))
    for path in ["/usr/share/doc", "/usr/share/perl", "/usr/share/info", *extra]:
        subprocess.run([sys.executable, "-m", "vexo_retrieval", "ingest", path, "--data-dir", data_dir],
                       capture_output=True, text=True)
        with sqlite3.connect(os.path.join(data_dir, "corpus.db")) as db:
            if db.execute("SELECT count(*) FROM chunks").fetchone()[0] >= target:
                break
    open(marker, "w").close()
    return data_dir


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("data_dir", nargs="?")
    ap.add_argument("--child", action="store_true")
    args = ap.parse_args()
    if args.child:
        child()
        return
    data_dir = args.data_dir or default_data_dir()
    env = dict(os.environ, VEXO_DATA_DIR=data_dir)
    out = subprocess.run([sys.executable, __file__, "--child"], env=env, capture_output=True, text=True)
    if out.returncode != 0:
        sys.exit(out.stderr)
    r = json.loads(out.stdout.strip().splitlines()[-1])
    print(f"gateway over {r['chunks']:,} chunks at rest: {r['anon_mb'] + r['file_mb']:.0f} MB resident, "
          f"{r['anon_mb']:.0f} MB of it its own (anonymous), {r['file_mb']:.0f} MB mapped files")
    print(f"{'start-up step':44} {'own MB':>8} {'file MB':>8}")
    for name, anon, mapped in r["steps"]:
        print(f"{name:44} {anon:8.1f} {mapped:8.1f}")
    print(f"\n{'retrieval index part':44} {'MB':>8}")
    for name, b in r["index"].items():
        print(f"{name:44} {b / 2**20:8.1f}")


if __name__ == "__main__":
    main()
