"""What each ranking stage costs and changes on 100,000 chunks: single-thread queries per
second and the share of plain BM25's top 10 that each configuration keeps; then the judged
quality of each configuration on CISI's queries over CISI's documents mixed into the same
100,000 chunks, where the router has blocks to choose from (CISI alone is too small to route).

    .venv/bin/python bench/bench_stages.py [--docs 100000] [--queries 1000]
"""

import argparse
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from ir_collection import evaluate, load_cisi  # noqa: E402
from synthetic_corpus import cached_corpus_and_queries  # noqa: E402

OFF = {"signals": False, "wave": False, "spatial": False, "routing": False}
CONFIGURATIONS = [
    ("plain BM25", {}),
    ("+ fine-score signals", {"signals": True}),
    ("+ wave rescoring", {"wave": True}),
    ("+ spatial candidates", {"spatial": True}),
    ("+ block routing", {"routing": True}),
    ("+ spatial + routing", {"spatial": True, "routing": True}),
    ("default pipeline", None),
    ("default + routing", {"signals": True, "wave": True, "routing": True}),
]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--docs", type=int, default=100_000)
    ap.add_argument("--queries", type=int, default=1000)
    args = ap.parse_args()
    corpus, queries = cached_corpus_and_queries(args.docs, args.queries)

    import vexo_retrieval._engine as engine

    defaults = dict(engine._stages)
    t = time.perf_counter()
    engine.index_corpus(corpus)
    print(f"{args.docs:,} chunks, {len(queries):,} queries, top 10; build with every stage {time.perf_counter() - t:.2f} s")
    print(f"{'configuration':24} {'queries/s':>10} {'plain top-10 kept':>18}")
    plain = None
    for name, stages in CONFIGURATIONS:
        engine._stages.clear()
        engine._stages.update(defaults if stages is None else dict(OFF, **stages))
        for q in queries[:20]:
            engine.retrieve(q, top_k=10)
        t = time.perf_counter()
        results = [[h["doc_id"] for h in engine.retrieve(q, top_k=10)] for q in queries]
        qps = len(queries) / (time.perf_counter() - t)
        plain = plain or results
        kept = sum(len(set(a) & set(b)) for a, b in zip(plain, results)) / max(1, sum(len(a) for a in plain))
        print(f"{name:24} {qps:10,.0f} {kept:18.3f}")
    judged_with_distractors(engine, defaults, corpus)
    engine._stages.clear()
    engine._stages.update(defaults)


def judged_with_distractors(engine, defaults, distractors):
    cisi, queries, qrels = load_cisi()
    mixed = dict(cisi)
    mixed.update(distractors)
    engine.index_corpus(mixed)
    print(f"\nCISI's {len(queries)} judged queries over its {len(cisi):,} documents plus {len(distractors):,} distractor chunks")
    print(f"{'configuration':24} {'nDCG@10':>8} {'recall@100':>11}")
    for name, stages in CONFIGURATIONS:
        engine._stages.clear()
        engine._stages.update(defaults if stages is None else dict(OFF, **stages))
        ndcg, recall = evaluate(lambda q, k: [h["doc_id"] for h in engine.retrieve(q, top_k=k)], queries, qrels)
        print(f"{name:24} {ndcg:8.4f} {recall:11.4f}")


if __name__ == "__main__":
    main()
