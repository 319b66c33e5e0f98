"""Build and query time of the spatial index and the block router on random power fingerprints.

Spatial candidates by KD-tree and by hash grid against a brute-force NumPy neighbour search over
the same projected points (what a caller would otherwise write), with the share of the exact 200
nearest that each returns; block routing against the same route written in NumPy.

    .venv/bin/python bench/bench_spatial.py [--docs 100000] [--queries 300]
"""

import argparse
import statistics
import time

import numpy as np

from vexo_retrieval import _shuntway as sw
from vexo_retrieval import _spatial as sp

K = 200


def synthetic_corpus(n_docs, n_terms, seed):
    rng = np.random.default_rng(seed)
    power = rng.gamma(2.0, 1.0, size=(n_docs, 64)).astype(np.float32)
    lengths = np.minimum((n_docs * 0.2 / np.arange(1, n_terms + 1) ** 0.8).astype(int) + 1, n_docs)
    postings, tfs, idf = {}, {}, {}
    for t, length in enumerate(lengths):
        stem = f"w{t}"
        postings[stem] = np.sort(rng.choice(n_docs, size=length, replace=False)).astype(np.int32)
        tfs[stem] = rng.integers(1, 6, size=length).astype(np.float32)
        idf[stem] = float(np.log(1 + (n_docs - length + 0.5) / (length + 0.5)))
    return power, postings, tfs, idf


def timed(fn, *args, **kw):
    start = time.perf_counter()
    out = fn(*args, **kw)
    return out, (time.perf_counter() - start) * 1000.0


def median_us(fn, queries):
    times, results = [], []
    for q in queries:
        out, ms = timed(fn, *q)
        times.append(ms * 1000.0)
        results.append(out)
    return statistics.median(times), results


def brute_force(positions):
    def search(query_power, tokens, idf):
        centroid = sp._compute_token_centroid(tokens, idf)
        point = query_power @ sp._projection
        if centroid is not None:
            point = 0.5 * point + 0.5 * centroid
        dist = ((positions - point) ** 2).sum(axis=1)
        idx = np.argpartition(dist, K)[:K]
        return idx[np.argsort(dist[idx])].astype(np.int32)

    return search


def numpy_route(block_terms, block_powers, n_docs):
    def route(tokens, idf, power_query):
        scores = np.array([sum(idf.get(s, 0.0) for s in set(tokens) if s in b) for b in block_terms])
        qn = np.linalg.norm(power_query)
        if qn > 1e-12:
            norms = np.linalg.norm(block_powers, axis=1)
            scores += 0.5 * np.where(norms > 1e-12, (block_powers @ power_query) / (norms * qn), 0.0)
        top = np.argpartition(-scores, 16)[:16]
        return np.concatenate([np.arange(b * 256, min(b * 256 + 256, n_docs)) for b in top]).astype(np.int32)

    return route


def recall(results, exact):
    return statistics.mean(len(set(r) & set(e)) / len(e) for r, e in zip(results, exact))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--docs", type=int, default=100_000)
    parser.add_argument("--terms", type=int, default=5_000)
    parser.add_argument("--queries", type=int, default=300)
    args = parser.parse_args()

    power, postings, tfs, idf = synthetic_corpus(args.docs, args.terms, seed=1)
    rng = np.random.default_rng(2)
    stems = list(postings)
    queries = []
    for _ in range(args.queries):
        base = power[rng.integers(args.docs)]
        tokens = [stems[i] for i in rng.integers(0, len(stems), size=rng.integers(2, 6))]
        queries.append((base * rng.uniform(0.8, 1.2, size=64).astype(np.float32), tokens, idf))

    rows = []
    sp._HAS_KDTREE = True
    _, build_kd = timed(sp.build_spatial_index, power, postings, idf)
    kd_us, kd_results = median_us(sp.spatial_candidates, queries)
    exact_us, exact = median_us(brute_force(sp._positions), queries)
    rows.append(("spatial", "KD-tree (native)", build_kd, kd_us, recall(kd_results, exact)))

    sp._HAS_KDTREE = False
    _, build_grid = timed(sp.build_spatial_index, power, postings, idf)
    grid_us, grid_results = median_us(sp.spatial_candidates, queries)
    rows.append(("spatial", "hash grid (native)", build_grid, grid_us, recall(grid_results, exact)))
    rows.append(("spatial", "brute force (NumPy)", 0.0, exact_us, 1.0))
    cells = sp.spatial_stats()["hashgrid_cells"]
    sp._HAS_KDTREE = True

    _, build_route = timed(sw.build_shuntway_index, postings, tfs, idf, None, args.docs, power)
    route_queries = [(tokens, idf, q) for q, tokens, _ in queries]
    route_us, routed = median_us(sw.shuntway_route, route_queries)
    np_us, np_routed = median_us(numpy_route(sw._block_terms, sw._block_powers, args.docs), route_queries)
    same = statistics.mean(len(set(a) & set(b)) / max(len(b), 1) for a, b in zip(routed, np_routed))
    rows.append(("routing", "block router (native)", build_route, route_us, same))
    rows.append(("routing", "same route (NumPy)", 0.0, np_us, 1.0))

    postings_total = sum(len(p) for p in postings.values())
    print(f"{args.docs:,} documents x 64 power bins, {len(postings):,} stems, {postings_total:,} postings, "
          f"{args.queries} queries; hash grid cells: {cells:,}; {sw._n_blocks} blocks")
    print(f"{'stage':<8} {'method':<24} {'build ms':>10} {'query us (median)':>18} {'agreement':>10}")
    for stage, method, build_ms, query_us, agree in rows:
        build_text = f"{build_ms:10.1f}" if build_ms else f"{'-':>10}"
        print(f"{stage:<8} {method:<24} {build_text} {query_us:18.1f} {agree:10.3f}")
    print("agreement: share of the exact 200 nearest found (spatial), share of the NumPy route's documents "
          "(routing; ties at the cut may differ)")


if __name__ == "__main__":
    main()
