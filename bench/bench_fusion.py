"""Fused retrieval and the confidence guard beside the default pipeline, side by side in one run:
nDCG@10, recall@100 and single-thread queries per second on CISI, and on CISI's judged queries over
CISI mixed into 100,000 distractor chunks (queries per second there over the synthetic queries);
then the anchor index's build time and what it adds to the build's peak memory.

    .venv/bin/python bench/bench_fusion.py [--docs 100000] [--queries 300]

The guard needs a reranker, and no cross-encoder model can be fetched here: it reranks with
query likelihood (Dirichlet smoothing, mu 2000) over the pipeline's own stems and collection
counts, a lexical model different from the BM25 that fills its pool.
"""

import argparse
import collections
import math
import subprocess
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from ir_collection import evaluate, load_cisi  # noqa: E402
from synthetic_corpus import cached_corpus_and_queries  # noqa: E402

MU = 2000.0


class QueryLikelihoodReranker:
    """A cross-encoder stand-in with the same call: predict(pairs) -> one score per pair."""

    def __init__(self, engine, corpus):
        self._tokenize = engine._tokenize
        self._cf = collections.Counter()
        for doc in corpus.values():
            self._cf.update(self._tokenize(doc["title"] + " " + doc["text"]))
        self._total = sum(self._cf.values())

    def predict(self, pairs, batch_size=64, show_progress_bar=False):
        scores = []
        for query, text in pairs:
            stems = self._tokenize(query)
            tokens = collections.Counter(self._tokenize(text))
            length = sum(tokens.values())
            score = len(stems) * math.log(MU / (length + MU))
            for stem in stems:
                p = (self._cf.get(stem, 0) + 0.5) / (self._total + 1.0)
                score += math.log1p(tokens.get(stem, 0) / (MU * p))
            scores.append(score)
        return scores


def searchers(engine, fusion, no_anchors, guard):
    grades = collections.Counter()

    def guarded(q, k):
        result = guard.retrieve(q, top_k=k)
        grades[(result.confidence.level, result.expansion_stages_tried)] += 1
        return [h["doc_id"] for h in result.results]

    return [
        ("default pipeline", lambda q, k: [h["doc_id"] for h in engine.retrieve(q, top_k=k)]),
        ("fused retrieval", lambda q, k: [h["doc_id"] for h in fusion.retrieve(q, top_k=k)]),
        ("fused, no anchors", lambda q, k: [h["doc_id"] for h in no_anchors.retrieve(q, top_k=k)]),
        ("guarded retriever", guarded),
    ], grades


def queries_per_second(search, queries, k=10, warm=10):
    if not queries:
        return float("nan")
    for q in queries[:warm]:
        search(q, k)
    start = time.perf_counter()
    for q in queries:
        search(q, k)
    return len(queries) / (time.perf_counter() - start)


def table(title, rows):
    print(f"\n{title}")
    print(f"{'retrieval':20} {'nDCG@10':>8} {'recall@100':>11} {'queries/s':>10} {'ms/query':>9}")
    for name, ndcg, recall, qps in rows:
        timed = qps == qps
        print(f"{name:20} {ndcg:8.4f} {recall:11.4f} " + (f"{qps:10,.1f} {1000.0 / qps:9.2f}" if timed else f"{'-':>10} {'-':>9}"))


def judged_run(engine, corpus, queries, qrels, speed_queries, guard_speed_queries):
    from vexo_retrieval._confidence import GuardedRetriever
    from vexo_retrieval.tri_fusion import TriFusion

    t = time.perf_counter()
    engine.index_corpus(corpus)
    index_s = time.perf_counter() - t
    fusion = TriFusion()
    fusion.build_index(corpus)
    no_anchors = TriFusion(weights=(0.0, 0.5, 0.2))  # BM25 and keyword alone: what the anchor signal adds
    no_anchors.build_index(corpus)
    texts = {doc_id: doc["text"] for doc_id, doc in corpus.items()}
    guard = GuardedRetriever(engine, QueryLikelihoodReranker(engine, corpus), texts)
    rows = []
    found, grades = searchers(engine, fusion, no_anchors, guard)
    stage_ms = {}
    for name, search in found:
        ndcg, recall = evaluate(search, queries, qrels)
        speed = guard_speed_queries if name == "guarded retriever" else speed_queries
        if name == "fused, no anchors":
            speed = speed[:0]  # same cost as fused retrieval: not timed
        before = fusion_totals(fusion)
        rows.append((name, ndcg, recall, queries_per_second(search, speed)))
        if name == "fused retrieval":
            after = fusion_totals(fusion)
            n = after["_query_count"] - before["_query_count"]
            stage_ms = {k: (after[k] - before[k]) / n for k in after if k != "_query_count"}
    return rows, grades, index_s, fusion, stage_ms


def fusion_totals(fusion):
    names = ["_query_count", "_total_bvh_ms", "_total_bm25_ms", "_total_keyword_ms", "_total_fusion_ms", "_total_ms"]
    return {name: getattr(fusion, name) for name in names}


def peak_memory_mib(n_docs, n_queries, with_fusion):
    """Peak resident memory of a process that loads the corpus and builds the index (and the anchors)."""
    code = f"""
import resource, sys
sys.path.insert(0, {str(Path(__file__).resolve().parent)!r})
from synthetic_corpus import cached_corpus_and_queries
corpus, _ = cached_corpus_and_queries({n_docs}, {n_queries})
import vexo_retrieval._engine as engine
engine.index_corpus(corpus)
if {with_fusion}:
    from vexo_retrieval.tri_fusion import TriFusion
    TriFusion().build_index(corpus)
print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024)
"""
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    return float(out.split()[-1])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--docs", type=int, default=100_000)
    ap.add_argument("--queries", type=int, default=300, help="synthetic queries timed at 100,000 chunks")
    args = ap.parse_args()
    import vexo_retrieval._engine as engine

    cisi, queries, qrels = load_cisi()
    cisi_queries = list(queries.values())
    rows, grades, _, _, _ = judged_run(engine, cisi, queries, qrels, cisi_queries, cisi_queries)
    table(f"CISI: {len(queries)} judged queries over {len(cisi):,} documents (queries/s over the same queries, top 10)",
          rows)
    print("guard grades (level, stages tried):", dict(sorted(grades.items())))

    distractors, synthetic = cached_corpus_and_queries(args.docs, 1000)
    mixed = dict(cisi)
    mixed.update(distractors)
    speed = synthetic[: args.queries]
    rows, grades, index_s, fusion, stage_ms = judged_run(engine, mixed, queries, qrels, speed, speed[: max(20, args.queries // 5)])
    table(f"CISI's judged queries over {len(mixed):,} chunks (CISI + {len(distractors):,} distractors); "
          f"queries/s over {len(speed)} synthetic queries, top 10", rows)
    print("guard grades (level, stages tried):", dict(sorted(grades.items())))
    print(f"fused query over the synthetic queries, mean ms: anchors {stage_ms['_total_bvh_ms']:.2f}, "
          f"BM25 top 500 {stage_ms['_total_bm25_ms']:.2f}, keyword top 500 {stage_ms['_total_keyword_ms']:.2f}, "
          f"fusion {stage_ms['_total_fusion_ms']:.2f}, total {stage_ms['_total_ms']:.2f}")
    default_ms = 1000.0 / rows[0][3]
    fused_ms = 1000.0 / rows[1][3]  # rows: default, fused, fused without anchors, guarded
    print(f"fused / default latency at {len(mixed):,} chunks: {fused_ms / default_ms:.1f}x (goal: at most 2x)")

    print(f"\nbuild of {args.docs:,} synthetic chunks: pipeline index {index_s:.2f} s (with CISI), "
          f"anchor index {fusion.get_metrics()['build_time_ms'] / 1000:.2f} s, "
          f"{fusion.get_metrics()['n_anchors']:,} anchors, {fusion.get_metrics()['memory_mb']:.1f} MiB of arrays")
    base = peak_memory_mib(args.docs, 1000, False)
    with_anchors = peak_memory_mib(args.docs, 1000, True)
    print(f"peak memory of load + index: {base:,.0f} MiB; with the anchor index: {with_anchors:,.0f} MiB "
          f"(+{(with_anchors - base) / base * 100:.1f}%, goal: at most +10%)")


if __name__ == "__main__":
    main()
