"""Ranking quality on CISI: nDCG@10 and recall@100 of each pipeline stage, side by side with
bm25s and tantivy on the same documents and queries. Two further rows: the search tools' road
(query syntax read first; CISI's queries hold a few quotes, which it reads as phrases) and the
default pipeline on queries expanded through the term graph of the same documents.

    .venv/bin/python bench/bench_quality.py
"""

import re
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from ir_collection import evaluate, load_cisi  # noqa: E402


def vexo_rows(corpus):
    import vexo_retrieval._engine as engine

    engine.index_corpus(corpus)
    off = {"signals": False, "wave": False, "spatial": False, "routing": False}
    configurations = [
        ("vexo: plain BM25", off),
        ("vexo: BM25 + fine-score signals", dict(off, signals=True)),
        ("vexo: BM25 + wave rescoring", dict(off, wave=True)),
        ("vexo: BM25 + spatial candidates", dict(off, spatial=True)),
        ("vexo: BM25 + block routing", dict(off, routing=True)),
        ("vexo: BM25 + spatial + routing", dict(off, spatial=True, routing=True)),
        ("vexo: BM25 + signals + wave", dict(off, signals=True, wave=True)),
        ("vexo: default pipeline", {}),
    ]
    for name, stages in configurations:
        if not all(stage in engine._stages for stage in stages):
            continue

        def search(q, k, stages=stages):
            saved = dict(engine._stages)
            engine._stages.update(stages)
            try:
                return [h["doc_id"] for h in engine.retrieve(q, top_k=k)]
            finally:
                engine._stages.clear()
                engine._stages.update(saved)

        yield name, search


def tool_road_row(corpus):
    """The search tool's own road, over a stand-in store holding the CISI documents."""
    import vexo_retrieval._engine as engine
    from vexo_retrieval import tool_gateway as gw

    chunks = {d: {"title": v["title"], "text": v["text"], "source_file": d, "source_name": "cisi"}
              for d, v in corpus.items()}

    class Store:
        def get_chunks_batch(self, ids):
            return {d: chunks[d] for d in ids if d in chunks}

    engine.index_corpus(corpus)
    gw._source_mgr, gw._initialized = Store(), True

    def search(q, k):
        return [hit["source"] for hit in gw.search(q, k)]

    return "vexo: search tool road (query syntax)", search


def expansion_row(corpus):
    """The default pipeline on queries that the term graph expanded (rare terms' neighbours)."""
    import vexo_retrieval._engine as engine
    from vexo_retrieval import _sqlite
    from vexo_retrieval.term_graph import TermGraph

    engine.index_corpus(corpus)
    db = _sqlite.connect(":memory:")
    db.execute("CREATE TABLE chunks (doc_id TEXT PRIMARY KEY, title TEXT NOT NULL, text TEXT NOT NULL, "
               "source_name TEXT NOT NULL, source_file TEXT NOT NULL, line INTEGER, file_mtime REAL)")
    db.executemany("INSERT INTO chunks VALUES (?, ?, ?, 'cisi', '', NULL, NULL)",
                   [(d, v["title"], v["text"]) for d, v in corpus.items()])
    db.commit()
    graph = TermGraph(db)
    graph.build_from_corpus(db)

    def search(q, k):
        return [h["doc_id"] for h in engine.retrieve(graph.expand(q), top_k=k)]

    return "vexo: default + term-graph expansion", search


def bm25s_row(corpus):
    import bm25s
    import Stemmer

    stemmer = Stemmer.Stemmer("english")
    ids = list(corpus)
    retriever = bm25s.BM25()
    retriever.index(bm25s.tokenize([d["title"] + " " + d["text"] for d in corpus.values()], stopwords="en",
                                   stemmer=stemmer, show_progress=False), show_progress=False)

    def search(q, k):
        docs, _ = retriever.retrieve(bm25s.tokenize([q], stopwords="en", stemmer=stemmer, show_progress=False),
                                     k=k, show_progress=False)
        return [ids[i] for i in docs[0]]

    return "bm25s", search


def tantivy_row(corpus):
    import tantivy

    builder = tantivy.SchemaBuilder()
    builder.add_text_field("id", stored=True, tokenizer_name="raw")
    builder.add_text_field("body", stored=False, tokenizer_name="en_stem")
    index = tantivy.Index(builder.build())
    writer = index.writer()
    for doc_id, d in corpus.items():
        writer.add_document(tantivy.Document(id=doc_id, body=d["title"] + " " + d["text"]))
    writer.commit()
    index.reload()
    searcher = index.searcher()

    def search(q, k):
        # plain words only: the query parser gives punctuation and AND/OR/NOT a meaning
        query = index.parse_query(re.sub(r"[^\w\s]", " ", q).lower(), ["body"])
        return [searcher.doc(addr)["id"][0] for _, addr in searcher.search(query, k).hits]

    return "tantivy", search


def main():
    corpus, queries, qrels = load_cisi()
    print(f"CISI: {len(corpus):,} documents, {len(queries)} judged queries")
    print(f"{'ranking':42} {'nDCG@10':>8} {'recall@100':>11}")
    rows = list(vexo_rows(corpus))
    rows += [tool_road_row(corpus), expansion_row(corpus)]
    for make in (bm25s_row, tantivy_row):
        try:
            rows.append(make(corpus))
        except ImportError as exc:
            print(f"{make.__name__[:-4]:42} not installed ({exc.name}); bash bench/run.sh installs it")
    for name, search in rows:
        ndcg, recall = evaluate(search, queries, qrels)
        print(f"{name:42} {ndcg:8.4f} {recall:11.4f}")


if __name__ == "__main__":
    main()
