"""Command-line entry: index a folder of plain-text files and search it.

    python -m vexo_retrieval [--corpus DIR ...] [QUERY ...]
"""

import argparse
import sys
from pathlib import Path

DEFAULT_QUERIES = ["how is the package built", "retrieval pipeline ranking", "wave fingerprints"]
TEXT_SUFFIXES = {".md", ".txt", ".rst"}


def paragraphs_of(path):
    """Paragraph-sized pieces of one file, each with the line it starts on."""
    text = path.read_text(encoding="utf-8", errors="replace")
    start, lines = 1, []
    for number, line in enumerate(text.splitlines() + [""], 1):
        if line.strip():
            if not lines:
                start = number
            lines.append(line)
        elif lines:
            yield start, "\n".join(lines)
            lines = []


def load_corpus(folders):
    corpus = {}
    for folder in folders:
        root = Path(folder)
        files = [root] if root.is_file() else sorted(p for p in root.rglob("*") if p.suffix in TEXT_SUFFIXES)
        for path in files:
            for i, (line, text) in enumerate(paragraphs_of(path)):
                corpus[f"{path}:{line}:{i}"] = {"title": path.name, "text": text}
    return corpus


def main(argv=None):
    parser = argparse.ArgumentParser(prog="python -m vexo_retrieval", description=__doc__.splitlines()[0])
    parser.add_argument("--corpus", action="append", help="folder or file of plain text (default: docs and README.md)")
    parser.add_argument("--top", type=int, default=5, help="hits per query")
    parser.add_argument("query", nargs="*", help="queries (default: a few sample queries)")
    args = parser.parse_args(argv)

    from vexo_retrieval import _engine

    folders = args.corpus or [p for p in ("docs", "README.md") if Path(p).exists()]
    corpus = load_corpus(folders)
    if not corpus:
        print("nothing to index: give --corpus with .md, .txt or .rst files", file=sys.stderr)
        return 1
    _engine.index_corpus(corpus)
    print(f"indexed {len(corpus):,} passages from {', '.join(map(str, folders))}")
    for query in args.query or DEFAULT_QUERIES:
        print(f"\n{query}")
        for rank, hit in enumerate(_engine.retrieve(query, top_k=args.top), 1):
            title = _engine.get_doc_title(hit["doc_id"])
            location = hit["doc_id"].rsplit(":", 1)[0]
            print(f"  {rank}. {hit['score']:7.3f}  {title}  ({location})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
