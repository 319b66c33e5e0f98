"""The CISI test collection and the ranking metrics the benchmarks report."""

import math
import os
import re
from pathlib import Path

CISI_DIR = Path(os.environ.get("VEXO_CISI_DIR", Path(__file__).resolve().parents[2] / "shared" / "data" / "ir" / "cisi"))


def _records(path):
    record, field = None, None
    for line in Path(path).read_text(encoding="utf-8", errors="replace").splitlines():
        m = re.match(r"^\.([A-Z])\s*(\d*)\s*$", line)
        if m:
            if m.group(1) == "I":
                if record:
                    yield record
                record, field = {"id": m.group(2)}, None
            else:
                field = m.group(1)
                record.setdefault(field, [])
            continue
        if record is not None and field:
            record[field].append(line)
    if record:
        yield record


def load_cisi():
    """Returns (corpus_map, queries, qrels): doc id -> {title, text}; query id -> text; query id -> set of doc ids."""
    corpus = {}
    for r in _records(CISI_DIR / "CISI.ALL"):
        corpus[r["id"]] = {"title": " ".join(r.get("T", [])).strip(), "text": "\n".join(r.get("W", [])).strip()}
    queries = {r["id"]: " ".join(r.get("W", [])).strip() for r in _records(CISI_DIR / "CISI.QRY")}
    qrels = {}
    for line in (CISI_DIR / "CISI.REL").read_text().splitlines():
        parts = line.split()
        if len(parts) >= 2:
            qrels.setdefault(parts[0], set()).add(parts[1])
    queries = {q: t for q, t in queries.items() if q in qrels}
    return corpus, queries, qrels


def ndcg_at(ranked, relevant, k=10):
    dcg = sum(1.0 / math.log2(i + 2) for i, d in enumerate(ranked[:k]) if d in relevant)
    ideal = sum(1.0 / math.log2(i + 2) for i in range(min(k, len(relevant))))
    return dcg / ideal if ideal else 0.0


def recall_at(ranked, relevant, k=100):
    return len(set(ranked[:k]) & relevant) / len(relevant) if relevant else 0.0


def evaluate(search, queries, qrels):
    """search(query_text, k) -> the k best doc ids. Returns (mean nDCG@10, mean recall@100).

    nDCG@10 is taken from a search for 10 (as a caller asks), recall@100 from one for 100, since a
    pipeline may rerank a deeper pool when asked for more.
    """
    ndcg, recall = [], []
    for qid, text in queries.items():
        ndcg.append(ndcg_at(search(text, 10), qrels[qid]))
        recall.append(recall_at(search(text, 100), qrels[qid]))
    return sum(ndcg) / len(ndcg), sum(recall) / len(recall)
