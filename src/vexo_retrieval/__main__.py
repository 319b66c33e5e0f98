"""Command-line entry: search a folder, ask about it, or serve the MCP tool gateway.

    python -m vexo_retrieval --ingest DIR [--data-dir DIR] [QUERY ...]   ingest, search and ask
    python -m vexo_retrieval --mcp [--mcp-transport stdio|sse]           serve the tool gateway
    python -m vexo_retrieval [--corpus DIR ...] [QUERY ...]              plain in-memory search
    vexo-mcp                                                              the tool gateway on stdio
"""

import argparse
import os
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


def serve_mcp(transport="stdio", host=None, port=None):
    """Serves the tool gateway until the client leaves. Over stdio, standard output carries only
    the protocol: the gateway sends every console line to standard error."""
    from vexo_retrieval import tool_gateway

    if tool_gateway._HAS_MCP:
        if host is not None:
            tool_gateway.mcp.settings.host = host
        if port is not None:
            tool_gateway.mcp.settings.port = port
    tool_gateway.run_mcp(transport)
    return 0


def mcp_main():
    """The `vexo-mcp` command: the tool gateway on stdio."""
    return serve_mcp("stdio")


def print_hits(hits):
    for rank, hit in enumerate(hits, 1):
        snippet = " ".join(hit["text"].split())[:90]
        print(f"  {rank}. {hit['score']:7.3f}  {hit['title']}  ({hit['source']})")
        print(f"       {snippet}")


def ingest_and_ask(folder, data_dir, queries, top):
    """Ingests `folder` into the data directory, then searches and asks through the gateway's tools."""
    if data_dir:
        os.environ["VEXO_DATA_DIR"] = data_dir
    from vexo_retrieval import tool_gateway

    added = tool_gateway._native.ingest([folder], None)
    print(f"ingested {folder}: {added['chunks']:,} chunks from {added['files']:,} files "
          f"(index {added['index_time_ms']:,.1f} ms) into {os.environ.get('VEXO_DATA_DIR', '~/.vexo')}")
    for query in queries:
        print(f"\nsearch: {query}")
        print_hits(tool_gateway._native.search(query, top))
    question = queries[0]
    answer = tool_gateway._native.query(question, top)
    print(f"\nquestion: {question}  (confidence {answer['confidence']})")
    print(answer["answer"] or "  no language model is configured: the hits above are the answer")
    return 0


def main(argv=None):
    argv = sys.argv[1:] if argv is None else list(argv)
    if "--serve" in argv:  # the web server has its own options (--host, --port, --data-dir)
        from vexo_retrieval import server

        return server.main(argv)
    parser = argparse.ArgumentParser(prog="python -m vexo_retrieval", description=__doc__.splitlines()[0])
    parser.add_argument("--corpus", action="append", help="folder or file of plain text (default: docs and README.md)")
    parser.add_argument("--ingest", metavar="DIR", help="ingest DIR into the data directory, then search and ask")
    parser.add_argument("--data-dir", help="data directory for --ingest (default: $VEXO_DATA_DIR or ~/.vexo)")
    parser.add_argument("--mcp", action="store_true", help="serve the MCP tool gateway")
    parser.add_argument("--mcp-transport", default="stdio", choices=["stdio", "sse"], help="MCP transport")
    parser.add_argument("--mcp-host", help="SSE address (default 127.0.0.1)")
    parser.add_argument("--mcp-port", type=int, help="SSE port (default 8000)")
    parser.add_argument("--top", type=int, default=5, help="hits per query")
    parser.add_argument("query", nargs="*", help="queries (default: a few sample queries)")
    args = parser.parse_args(argv)

    if args.mcp:
        return serve_mcp(args.mcp_transport, args.mcp_host, args.mcp_port)
    if args.ingest:
        return ingest_and_ask(args.ingest, args.data_dir, args.query or DEFAULT_QUERIES, args.top)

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
