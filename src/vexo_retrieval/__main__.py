"""Command-line entry: ingest into a data directory, search it, ask it, save the language-model
settings, or serve the MCP tool gateway. `python -m vexo_retrieval --help` lists the commands;
the commands themselves are in `vexo_retrieval.cli`.
"""

import argparse
import sys
from pathlib import Path

from vexo_retrieval import cli

DEFAULT_QUERIES = ["how is the package built", "retrieval pipeline ranking", "wave fingerprints"]
TEXT_SUFFIXES = {".md", ".txt", ".rst"}


def paragraphs_of(path):
    """Paragraph-sized pieces of one file, each with the line it starts on. The file is read as the
    ingest's text reader reads it, so a windows-1252 or UTF-16 file keeps its accented words."""
    from vexo_retrieval import readers

    text, label = readers._read_text(str(path))
    if label.startswith("read_error"):
        raise cli.CommandError(f"cannot read {cli.shown(str(path))} ({label})")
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
    from vexo_retrieval import chunker  # the ingest's walk: the same folders left out, each file once

    corpus = {}
    for folder in folders:
        root = Path(folder).expanduser()
        if not root.exists():
            raise cli.CommandError(f"no such file or folder: {folder}")
        files = [root] if root.is_file() else sorted(map(Path, chunker._walk_files(str(root), TEXT_SUFFIXES)))
        for path in files:
            for i, (line, text) in enumerate(paragraphs_of(path)):
                corpus[f"{path}:{line}:{i}"] = {"title": path.name, "text": text}
    return corpus


def plain_search(folders, queries, top):
    """Indexes plain text files in memory (nothing is stored) and searches them."""
    from vexo_retrieval import _engine

    corpus = load_corpus(folders)
    if not corpus:
        raise cli.CommandError(f"nothing to index in {cli.shown(', '.join(folders))}: "
                               "--corpus reads .md, .txt and .rst files")
    _engine.index_corpus(corpus)
    cli.say(f"indexed {cli.counted(len(corpus), 'passage')} from {cli.shown(', '.join(map(str, folders)))}")
    for query in queries:
        cli.say(f"\n{cli.shown(query)}")
        for rank, hit in enumerate(_engine.retrieve(query, top_k=top), 1):
            title = _engine.get_doc_title(hit["doc_id"])
            location = hit["doc_id"].rsplit(":", 1)[0]
            cli.say(f"  {rank}. {hit['score']:7.3f}  {cli.shown(title)}  ({cli.shown(location)})")
    return 0


def ingest_and_ask(path, data_dir, queries, top):
    """Ingests `path` into the data directory, then searches and asks through the gateway's tools."""
    data_dir = cli.use_data_dir(data_dir)
    cli.ingest([path], None, data_dir)
    for query in queries:
        cli.say()
        cli.search([query], top)
    cli.say()
    cli.ask(queries[0], top, show_hits=False)
    return 0


def mcp_main(argv=None):
    """The `vexo-mcp` command: the tool gateway on stdio."""
    parser = argparse.ArgumentParser(
        prog="vexo-mcp",
        description="Serves the VEXO tool gateway over MCP on standard input and output; an MCP client "
                    "starts it. Console lines go to standard error.")
    cli.add_data_dir(parser)
    args = parser.parse_args(argv)
    # A client that leaves closes the pipe the protocol goes out on: that ends the server quietly.
    return cli.to_the_end(lambda: cli.guarded(lambda: cli.serve_mcp("stdio", data_dir=args.data_dir),
                                              console_to_stderr=False))


def main(argv=None):
    argv = sys.argv[1:] if argv is None else list(argv)
    if "--serve" in argv:  # the web server has its own options (--host, --port, --data-dir)
        from vexo_retrieval import server

        return server.main(argv)
    first = cli.leading_command(argv)
    if first in cli.COMMANDS:
        args = cli.command_parser(first).parse_args(cli.query_words_apart(argv, first))
        return cli.guarded(lambda: cli.run_command(args))
    parser = cli.legacy_parser()
    if not argv:  # a newcomer's first try: what there is to run
        parser.print_help()
        return 0
    if first is not None:  # a mistyped command must not run as a search of something else
        parser.error(cli.unknown_command_message(first))
    args = parser.parse_args(argv)
    if args.query and args.query[0] in cli.COMMANDS:
        parser.error(f"only --data-dir may come before the command {args.query[0]!r}: "
                     "give its other options after it")
    if args.mcp:
        return cli.guarded(lambda: cli.serve_mcp(args.mcp_transport, args.mcp_host, args.mcp_port, args.data_dir),
                           console_to_stderr=False)
    if args.ingest:
        return cli.guarded(lambda: ingest_and_ask(args.ingest, args.data_dir, args.query or DEFAULT_QUERIES, args.top))
    if args.corpus:
        return cli.guarded(lambda: plain_search(args.corpus, args.query or DEFAULT_QUERIES, args.top))
    parser.error("give a command, or --ingest, --corpus, --mcp or --serve (see --help)")


if __name__ == "__main__":
    sys.exit(cli.to_the_end(main))
