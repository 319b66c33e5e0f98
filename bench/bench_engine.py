"""Speed of the retrieval pipeline against bm25s and tantivy on the same chunks and queries.

Each engine runs in its own process, so its memory is its own: the build's peak (max RSS above
the process's peak once the corpus is made), the finished index (RSS after the build above RSS
before it) and the index per chunk with the text kept only to be handed back left out. Queries are answered one at a time on one thread, as an
interactive caller asks them, returning the top 10.

    .venv/bin/python bench/bench_engine.py [--docs 100000] [--queries 1000]
"""

import argparse
import json
import resource
import subprocess
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))


def rss_mb():
    """The process's peak resident memory since the last reset_peak()."""
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


def reset_peak():
    """Starts the peak afresh (Linux), so loading the corpus does not hide the build's peak."""
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
    except OSError:
        pass


def current_rss_mb():
    """The process's resident memory now."""
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * resource.getpagesize() / 2**20


def stored_text_mb(engine_name, corpus):
    """Text an engine keeps only to hand it back (vexo keeps titles and texts; the others none)."""
    if not engine_name.startswith("vexo"):
        return 0.0
    return sum(len(d["title"].encode()) + len(d["text"].encode()) for d in corpus.values()) / 2**20


def run_vexo(corpus, queries, stages):
    import vexo_retrieval._engine as engine

    t = time.perf_counter()
    engine.index_corpus(corpus)
    build = time.perf_counter() - t
    engine._stages.update(stages)

    def search(q):
        return [h["doc_id"] for h in engine.retrieve(q, top_k=10)]

    return build, search


def run_bm25s(corpus, queries, stages):
    import bm25s
    import Stemmer

    stemmer = Stemmer.Stemmer("english")
    ids = list(corpus)
    t = time.perf_counter()
    tokens = bm25s.tokenize([d["title"] + " " + d["text"] for d in corpus.values()], stopwords="en",
                            stemmer=stemmer, show_progress=False)
    retriever = bm25s.BM25()
    retriever.index(tokens, show_progress=False)
    build = time.perf_counter() - t

    def search(q):
        qt = bm25s.tokenize([q], stopwords="en", stemmer=stemmer, show_progress=False)
        docs, _ = retriever.retrieve(qt, k=10, show_progress=False, n_threads=1)
        return [ids[i] for i in docs[0]]

    return build, search


def run_tantivy(corpus, queries, stages):
    import tantivy

    builder = tantivy.SchemaBuilder()
    builder.add_text_field("id", stored=True, tokenizer_name="raw")
    builder.add_text_field("body", stored=False, tokenizer_name="en_stem")
    index = tantivy.Index(builder.build())
    t = time.perf_counter()
    writer = index.writer(heap_size=512_000_000)
    for doc_id, d in corpus.items():
        writer.add_document(tantivy.Document(id=doc_id, body=d["title"] + " " + d["text"]))
    writer.commit()
    writer.wait_merging_threads()
    index.reload()
    build = time.perf_counter() - t
    searcher = index.searcher()

    def search(q):
        query = index.parse_query(q, ["body"])
        return [searcher.doc(addr)["id"][0] for _, addr in searcher.search(query, 10).hits]

    return build, search


ENGINES = {
    "vexo (full pipeline)": (run_vexo, {}),
    "vexo (BM25 only)": (run_vexo, {"signals": False, "wave": False}),
    "bm25s": (run_bm25s, {}),
    "tantivy": (run_tantivy, {}),
}


def child(name, n_docs, n_queries, rounds):
    from synthetic_corpus import cached_corpus_and_queries

    corpus, queries = cached_corpus_and_queries(n_docs, n_queries)
    reset_peak()
    base_now = current_rss_mb()
    runner, stages = ENGINES[name]
    build, search = runner(corpus, queries, stages)
    build_peak = rss_mb() - base_now
    index_mb = current_rss_mb() - base_now
    for q in queries[:20]:
        search(q)
    elapsed = float("inf")
    for _ in range(rounds):  # the best round: the machine's other work only ever slows a round down
        t = time.perf_counter()
        for q in queries:
            search(q)
        elapsed = min(elapsed, time.perf_counter() - t)
    print(json.dumps({"build_s": build, "qps": len(queries) / elapsed, "build_peak_mb": build_peak,
                      "index_mb": index_mb, "text_mb": stored_text_mb(name, corpus)}))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--docs", type=int, default=100_000)
    ap.add_argument("--queries", type=int, default=1000)
    ap.add_argument("--child")
    ap.add_argument("--engines", help="comma-separated names (default: all)")
    ap.add_argument("--rounds", type=int, default=3, help="timed passes over the queries; the best counts")
    args = ap.parse_args()
    if args.child:
        child(args.child, args.docs, args.queries, args.rounds)
        return
    from synthetic_corpus import cached_corpus_and_queries

    cached_corpus_and_queries(args.docs, args.queries)  # made once, before any engine is timed
    print(f"{args.docs:,} chunks of ~300 words, {args.queries:,} queries of 2-4 words, top 10, one thread, "
          f"best of {args.rounds} passes")
    print(f"{'engine':24} {'build s':>9} {'queries/s':>11} {'build peak MB':>14} {'index MB':>9} "
          f"{'text MB':>8} {'index B/chunk':>14}")
    wanted = args.engines.split(",") if args.engines else list(ENGINES)
    for name in wanted:
        out = subprocess.run([sys.executable, __file__, "--child", name, "--docs", str(args.docs),
                              "--queries", str(args.queries), "--rounds", str(args.rounds)],
                             capture_output=True, text=True)
        if out.returncode != 0:
            print(f"{name:24} failed: {out.stderr.strip().splitlines()[-1:]}")
            continue
        r = json.loads(out.stdout.strip().splitlines()[-1])
        per_chunk = (r["index_mb"] - r["text_mb"]) * 2**20 / args.docs
        print(f"{name:24} {r['build_s']:9.2f} {r['qps']:11,.0f} {r['build_peak_mb']:14.0f} {r['index_mb']:9.0f} "
              f"{r['text_mb']:8.0f} {per_chunk:14,.0f}")


if __name__ == "__main__":
    main()
