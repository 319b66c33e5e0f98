"""Proof that a change to the retrieval engine's storage leaves every observable result alone.

`--save FILE` records, on the synthetic speed corpus, the top 10 (ids and exact scores) of every
query on the default road and on plain BM25, with the explained signals of the default road,
keyword_search, and a digest of the module attributes callers read (`_idf`, `_postings_idx`,
`_postings_tf`, the document lists, and `_wave`'s frequency map, wave cache and fingerprints).
`--compare FILE` records the same and names every difference.

`--incremental` builds the index by changes instead (10 batches of additions, each also removing
2% of the documents already in and adding half of those back), then compares every answer and
module attribute with one build over the same final documents: right after the last change
(stored wave rows out of date) and after the background upkeep. `--corpus cisi` runs it on CISI.

    .venv/bin/python bench/check_rankings.py --save /tmp/before.json [--docs 100000]
    .venv/bin/python bench/check_rankings.py --compare /tmp/before.json
    .venv/bin/python bench/check_rankings.py --incremental [--corpus cisi]
"""

import argparse
import hashlib
import json
import random
import sys
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))


def digest(*parts):
    h = hashlib.sha256()
    for p in parts:
        h.update(p if isinstance(p, bytes) else repr(p).encode())
    return h.hexdigest()


def attributes_digest(engine, wave):
    """A digest per module attribute; postings and waves are hashed over every stem."""
    out = {}
    idf_items = list(engine._idf.items())
    out["_idf"] = digest(idf_items)
    h_idx, h_tf = hashlib.sha256(), hashlib.sha256()
    for stem in engine._postings_idx:
        h_idx.update(stem.encode() + np.asarray(engine._postings_idx[stem]).astype(np.int64).tobytes())
        h_tf.update(stem.encode() + np.asarray(engine._postings_tf[stem]).astype(np.int64).tobytes())
    out["_postings_idx"] = h_idx.hexdigest()
    out["_postings_tf"] = h_tf.hexdigest()
    out["postings dtypes"] = repr((np.asarray(engine._postings_idx[idf_items[0][0]]).dtype,
                                   np.asarray(engine._postings_tf[idf_items[0][0]]).dtype))
    for name in ("_doc_ids", "_doc_titles", "_doc_texts"):
        out[name] = digest(list(getattr(engine, name)))
    out["_N"] = engine._N
    out["_freq_map"] = digest(list(wave._freq_map.items()))
    h_cos, h_sin = hashlib.sha256(), hashlib.sha256()
    for stem in wave._freq_map:
        c, s = wave._cos_waves[stem], wave._sin_waves[stem]
        h_cos.update(stem.encode() + c.tobytes() + str(c.dtype).encode() + str(c.shape).encode())
        h_sin.update(stem.encode() + s.tobytes())
    out["_cos_waves"] = h_cos.hexdigest()
    out["_sin_waves"] = h_sin.hexdigest()
    out["_power_spectra"] = digest(wave._power_spectra.tobytes(), wave._power_spectra.shape)
    out["_phase_bands_arr"] = digest(wave._phase_bands_arr.tobytes(), wave._phase_bands_arr.shape)
    out["wave_stats"] = repr(wave.wave_stats())
    return out


def record(n_docs, n_queries):
    from synthetic_corpus import cached_corpus_and_queries

    import vexo_retrieval._engine as engine
    import vexo_retrieval._wave as wave

    corpus, queries = cached_corpus_and_queries(n_docs, n_queries)
    engine.index_corpus(corpus)
    out = answers(engine, queries)
    # Additions after the build go through the incremental road.
    for i in range(20):
        engine.add_to_index(f"added-{i}", f"{queries[i]} {queries[i + 1]} appended text", title=f"added{i}.md")
    out["after adds"] = [[(h["doc_id"], h["score"]) for h in engine.retrieve(q, top_k=10)] for q in queries[:50]]
    out["attributes"] = attributes_digest(engine, wave)
    # The Python-level wave functions over the engine's IDF table.
    toks = engine._tokenize(queries[0] + " " + queries[1])
    out["query_fingerprint"] = digest(wave.query_fingerprint(toks, engine._idf).tobytes())
    out["_build_signal"] = digest(wave._build_signal(toks, engine._idf).tobytes())
    return json.loads(json.dumps(out))


def answers(engine, queries):
    out = {"default": [], "bm25": [], "keyword": []}
    for q in queries:
        out["default"].append([(h["doc_id"], h["score"], sorted(h["signals"].items()))
                               for h in engine.retrieve(q, top_k=10, explain=True)])
    engine._stages.update({"signals": False, "wave": False})
    for q in queries:
        out["bm25"].append([(h["doc_id"], h["score"]) for h in engine.retrieve(q, top_k=10)])
    engine._stages.update({"signals": True, "wave": True})
    for q in queries[:200]:
        out["keyword"].append([(h["doc_id"], h["score"]) for h in engine.keyword_search(q, limit=50)])
    return out


def incremental(corpus, queries, batches=10, seed=5):
    """Differences between the index built by changes and one build over the same documents."""
    import vexo_retrieval._engine as engine
    import vexo_retrieval._wave as wave

    rng = random.Random(seed)
    ids = list(corpus)
    live = {}
    engine._auto_maintenance = False
    engine._idf.clear()
    for b in range(batches):
        removed = rng.sample(sorted(live), len(live) // 50)
        for doc_id in removed:
            del live[doc_id]
        added = ids[len(ids) * b // batches:len(ids) * (b + 1) // batches] + removed[: len(removed) // 2]
        for doc_id in added:
            live[doc_id] = corpus[doc_id]
        engine._apply_changes(removed, [(i, corpus[i]["title"], corpus[i]["text"]) for i in added], "check", b)
    print(f"{len(live):,} documents after {batches} batches of changes")
    stale = answers(engine, queries)
    engine._maintain()
    upkept = answers(engine, queries)
    upkept_attributes = attributes_digest(engine, wave)
    engine._auto_maintenance = True
    engine.index_corpus(live)
    fresh = answers(engine, queries)
    fresh_attributes = attributes_digest(engine, wave)
    bad = 0
    for name, got in (("right after the changes", stale), ("after the upkeep", upkept)):
        for key in fresh:
            same = sum(a == b for a, b in zip(got[key], fresh[key]))
            bad += len(fresh[key]) - same
            print(f"{name:24} {key:8} identical: {same}/{len(fresh[key])}")
    # The wave's fingerprint arrays keep removed documents' rows until a compaction.
    for key in sorted(set(fresh_attributes) - {"_power_spectra", "_phase_bands_arr", "wave_stats"}):
        if upkept_attributes[key] != fresh_attributes[key]:
            bad += 1
            print(f"attribute {key} differs")
    print("attributes identical" if not bad else f"{bad} differences")
    return bad


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--docs", type=int, default=100_000)
    ap.add_argument("--queries", type=int, default=1000)
    ap.add_argument("--corpus", choices=["speed", "cisi"], default="speed")
    g = ap.add_mutually_exclusive_group(required=True)
    g.add_argument("--save")
    g.add_argument("--compare")
    g.add_argument("--incremental", action="store_true")
    args = ap.parse_args()
    if args.incremental:
        if args.corpus == "cisi":
            from ir_collection import load_cisi

            corpus, queries, _ = load_cisi()
            queries = list(queries.values())
        else:
            from synthetic_corpus import cached_corpus_and_queries

            corpus, queries = cached_corpus_and_queries(args.docs, args.queries)
        sys.exit(1 if incremental(corpus, queries) else 0)
    now = record(args.docs, args.queries)
    if args.save:
        Path(args.save).write_text(json.dumps(now))
        print(f"saved {len(now['default'])} queries to {args.save}")
        return
    before = json.loads(Path(args.compare).read_text())
    bad = 0
    for key in ("default", "bm25", "keyword", "after adds"):
        for i, (a, b) in enumerate(zip(before[key], now[key])):
            if a != b:
                bad += 1
                if bad <= 10:
                    print(f"{key} query {i} differs:\n  before {a[:3]}\n  now    {b[:3]}")
        same = sum(a == b for a, b in zip(before[key], now[key]))
        print(f"{key:12} identical: {same}/{len(before[key])}")
    for key in ("attributes", "query_fingerprint", "_build_signal"):
        if before[key] != now[key]:
            bad += 1
            print(f"{key} differs: {before[key]} != {now[key]}")
        else:
            print(f"{key:12} identical")
    sys.exit(1 if bad else 0)


if __name__ == "__main__":
    main()
