"""The command line over a data directory: ingest, search, ask, the saved language-model settings,
and serving the MCP tool gateway. Every command goes through the gateway's own code, so what it
prints is what an agent would get.

Results go to standard output; progress, warnings and errors to standard error. An error the
user can mend (a missing path, no data yet, a failing model) is one line and a non-zero exit.
"""

import argparse
import contextlib
import os
import shutil
import sqlite3
import sys
import time

DEFAULT_DATA_DIR = "~/.vexo"


_results = None  # standard output as the command found it: the results go there


def say(*parts):
    """Prints a result line. While a command runs, sys.stdout is standard error, so that the
    console lines of the store and the index stay off the results."""
    print(*parts, file=_results or sys.stdout)


class CommandError(Exception):
    """A failure the user can mend: printed as one line, exit status 1."""


# ---- data directory and gateway -----------------------------------------------------------------

def use_data_dir(data_dir=None):
    """The data directory the gateway will serve: `data_dir` when given (a leading ~ expanded),
    else $VEXO_DATA_DIR, else ~/.vexo. The gateway reads $VEXO_DATA_DIR, so a given one is put there."""
    if data_dir:
        os.environ["VEXO_DATA_DIR"] = os.path.expanduser(data_dir)
    value = os.environ.get("VEXO_DATA_DIR")
    return value if value is not None else os.path.expanduser(DEFAULT_DATA_DIR)


def require_existing_data(data_dir):
    """Searching must not create an empty data directory where the user mistyped one."""
    if not os.path.isfile(os.path.join(data_dir, "corpus.db")):
        raise CommandError(f"no VEXO data in {data_dir}: ingest first (python -m vexo_retrieval ingest PATH), "
                           "or give --data-dir / VEXO_DATA_DIR")


def gateway():
    """The tool gateway, started: its store, term graph and answer composer are ready."""
    from vexo_retrieval import tool_gateway

    tool_gateway._ensure_init()
    return tool_gateway


def forget_services(tool_gateway):
    """Drops the gateway's store, term graph and composer: the next start-up makes them afresh."""
    tool_gateway._initialized = False
    tool_gateway._answer_composer = None
    tool_gateway._expander = None
    tool_gateway._source_mgr = None


def chunk_count():
    from vexo_retrieval import _engine

    return _engine._N if _engine._indexed else 0


def describe_data(data_dir):
    """One line on what the data directory of the started gateway holds, for standard error."""
    from vexo_retrieval import tool_gateway

    store = tool_gateway._source_mgr
    sources = len(store.get_sources())
    line = f"data directory {data_dir}: {chunk_count():,} chunks from {sources:,} sources"
    if getattr(store, "_indexing", False):
        line += " (indexing still running)"
    return line


def release():
    """Lets go of the gateway's services before the interpreter ends: a store whose background
    indexing still runs, or that is still referenced, would otherwise outlive the modules that
    made it (nanobind reports such instances as leaked)."""
    tool_gateway = sys.modules.get("vexo_retrieval.tool_gateway")
    if tool_gateway is None:
        return
    store = tool_gateway._source_mgr
    while store is not None and getattr(store, "_indexing", False):
        time.sleep(0.05)
    composer = tool_gateway._answer_composer
    backend = getattr(composer, "llm", None)
    if backend is not None and hasattr(backend, "close"):
        try:
            backend.close()
        except Exception:
            pass
    forget_services(tool_gateway)
    import gc

    gc.collect()


# ---- ingestion ----------------------------------------------------------------------------------

def ingest(paths, name=None, data_dir=None):
    """Ingests `paths` through the gateway's `ingest` tool, with a progress line on standard error
    when it is a terminal, and prints the summary. Raises CommandError when nothing was ingested."""
    gw = gateway()
    from vexo_retrieval import chunker

    with chunker.IngestReport(progress=sys.stderr.isatty()) as report:
        try:
            added = gw._native.ingest(list(paths), name)
        except gw.ToolError as error:
            raise CommandError(str(error)) from None
    gw._source_mgr._join_background()  # the index file, so the next command starts from it
    without_text = report.files_without_text
    passed_over = report.passed_over_summary
    where = f" into {data_dir}" if data_dir else ""
    say(f"ingested {', '.join(paths)}: {added['chunks']:,} chunks from {added['files']:,} files "
        f"(index {added['index_time_ms']:,.1f} ms){where}")
    if passed_over:
        print(passed_over, file=sys.stderr)
    if without_text:
        print(f"{len(without_text):,} of {report.files_done:,} files gave no text:", file=sys.stderr)
        for path, reason in without_text:
            print(f"  {path}: {reason}", file=sys.stderr)
    if added["chunks"] == 0:
        if report.files_done == 0:
            raise CommandError(f"nothing ingested: no readable files in {', '.join(paths)}"
                               + (f" ({passed_over})" if passed_over else ""))
        raise CommandError("nothing ingested: every file failed")
    return added


# ---- search and ask -----------------------------------------------------------------------------

HIT_INDENT = " " * 7
MARK_ON, MARK_OFF = "\x1b[1m", "\x1b[0m"  # bold on a terminal


def _terminal():
    out = _results or sys.stdout
    return hasattr(out, "isatty") and out.isatty()


def _wrapped(text, marks, width, marked):
    """The passage as indented lines of at most `width` characters, broken at its spaces (a
    passage holds single spaces only), with the matched words in bold when `marked`."""
    breaks, line_start, last_space = set(), 0, None
    for i, ch in enumerate(text):
        if ch == " ":
            last_space = i
        if i - line_start >= width and last_space is not None and last_space > line_start:
            breaks.add(last_space)
            line_start, last_space = last_space + 1, None
    starts = {start for start, _ in marks} if marked else set()
    ends = {end for _, end in marks} if marked else set()
    out = [HIT_INDENT]
    for i, ch in enumerate(text):
        if i in ends:
            out.append(MARK_OFF)
        if i in starts:
            out.append(MARK_ON)
        out.append("\n" + HIT_INDENT if i in breaks else ch)
    if len(text) in ends:
        out.append(MARK_OFF)
    return "".join(out)


def print_hits(hits, query=None, full=False):
    """Each hit's rank, score, title and source, then the passage of its chunk that holds most of
    the query's words (the whole chunk with `full`)."""
    from vexo_retrieval import _tool_gateway

    marked = _terminal()
    width = max(40, min(100, shutil.get_terminal_size().columns - len(HIT_INDENT) - 1)) if marked else 92
    for rank, hit in enumerate(hits, 1):
        say(f"  {rank}. {hit['score']:7.3f}  {hit['title']}  ({hit['source']})")
        if full:
            say("\n".join(HIT_INDENT + line for line in hit["text"].splitlines()))
            continue
        text, marks = _tool_gateway.best_passage(hit["text"], query or "")
        say(_wrapped(text, marks, width, marked))


def search(queries, top, full=False):
    gw = gateway()
    for query in queries:
        say(f"search: {query}")
        try:
            hits = gw._native.search_whole(query, top)
        except gw.ToolError as error:
            raise CommandError(str(error)) from None
        print_hits(hits, query, full) if hits else say("  no results")


class _WatchedBackend:
    """Stands in for the composer's backend during one question and keeps the error it raised:
    the gateway turns a failing answer into a null answer, and the user must learn why."""

    def __init__(self, backend):
        self._backend = backend
        self.error = None

    def __getattr__(self, name):
        return getattr(self._backend, name)

    def generate(self, *args, **kwargs):
        try:
            return self._backend.generate(*args, **kwargs)
        except Exception as error:
            self.error = error
            raise


def model_name(composer, backend):
    name = f"{composer.provider}"
    if composer.model:
        name += f" model {composer.model}"
    if getattr(backend, "base_url", None):
        name += f" at {backend.base_url}"
    return name


def settings_problem(gw):
    """Why the saved settings gave no model, or None when none are saved: the gateway's start-up
    drops a failing configuration without a word, so the same configuration is tried again here."""
    saved = gw._source_mgr.get_llm_config()
    if saved is None:
        return None
    if not isinstance(saved, dict):
        return "the saved language-model settings are not a map: save them again with llm --provider"
    if not saved.get("provider"):
        return None
    from vexo_retrieval.answer_composer import AnswerComposer

    try:
        AnswerComposer().configure(**{k: v for k, v in saved.items() if v is not None})
    except Exception as error:
        return f"the saved language-model settings ({shown_settings(saved)}) cannot be used: {error}"
    return None


def ask(question, top, show_hits=True):
    """Prints the hits and the written answer; raises CommandError when the model failed."""
    gw = gateway()
    composer = gw._answer_composer
    watched = None
    if composer is not None and composer.configured:
        watched = _WatchedBackend(composer.llm)
        composer.llm = watched
    try:
        answer = gw._native.query(question, top)
    except gw.ToolError as error:
        raise CommandError(str(error)) from None
    finally:
        if watched is not None:
            composer.llm = watched._backend
    say(f"question: {question}  (confidence {answer['confidence']})")
    if show_hits:
        print_hits(answer["results"], question)
    cut = answer.get("context_cut")
    if cut:
        print(f"the model's context window ({cut['context_window']} tokens) held {cut['hits_used']} of "
              f"{cut['hits_given']} hits; {cut['chars_left_out']:,} characters were left out", file=sys.stderr)
    if answer["answer"]:
        say(("\n" if show_hits else "") + answer["answer"])
        return
    if not answer["results"]:
        say("  no results: nothing to answer from")
        return
    if watched is not None:
        failure = watched.error if watched.error is not None else "it gave no answer"
        raise CommandError(f"the language model failed ({model_name(composer, watched._backend)}): {failure}")
    problem = settings_problem(gw)
    if problem:
        raise CommandError(problem)
    if composer is None:
        raise CommandError("the language model could not be set up: the hits above are the answer")
    if answer.get("no_answer_reason") and not answer["no_answer_reason"].startswith("no language model"):
        raise CommandError(answer["no_answer_reason"])
    say("  no language model is configured: the hits are the answer "
        "(save one with: python -m vexo_retrieval llm --provider ollama --model llama3.2)")


# ---- language-model settings --------------------------------------------------------------------

def _key_variable(provider):
    from vexo_retrieval import _llm

    return getattr(_llm._BACKENDS.get(provider), "key_variable", "") or ""


def shown_settings(settings):
    """The saved settings as a user may see them: any key held in them masked."""
    if not isinstance(settings, dict):
        return repr(settings)
    shown = {k: ("***" if "key" in k.lower() and v else v) for k, v in settings.items()}
    return ", ".join(f"{k}={v}" for k, v in shown.items())


def llm_settings(data_dir, provider=None, model=None, base_url=None, clear=False):
    """Saves the provider settings in the data directory (keys stay in the environment), or shows them."""
    gw = gateway()
    store = gw._source_mgr
    if clear:
        store.set_llm_config(None)
        say("language-model settings removed")
        return
    if provider:
        settings = {"provider": provider, "model": model, "base_url": base_url}
        store.set_llm_config({k: v for k, v in settings.items() if v})
        say(f"saved language-model settings in {data_dir}: "
            + shown_settings(store.get_llm_config()))
    else:
        saved = store.get_llm_config()
        say("language-model settings: " + (shown_settings(saved) if saved else "none saved"))
        provider = saved.get("provider") if isinstance(saved, dict) else None
    variable = _key_variable(provider)
    if variable:
        state = "set" if os.environ.get(variable) else "NOT set"
        say(f"API key: read from ${variable} at each start ({state}); it is never saved")


# ---- serving ------------------------------------------------------------------------------------

def serve_mcp(transport="stdio", host=None, port=None, data_dir=None):
    """Serves the tool gateway until the client leaves. Over stdio, standard output carries only
    the protocol: the gateway sends every console line to standard error."""
    data_dir = use_data_dir(data_dir)
    from vexo_retrieval import tool_gateway

    if tool_gateway._HAS_MCP:
        if host is not None:
            tool_gateway.mcp.settings.host = host
        if port is not None:
            tool_gateway.mcp.settings.port = port
    from vexo_retrieval import chunker

    start_up = tool_gateway._ensure_init

    def start_and_tell():
        # Which data the server holds, said right after run_mcp's own checks and start-up: an
        # empty one means a different data directory than the one ingested into.
        start_up()
        print(describe_data(data_dir), file=sys.stderr)

    tool_gateway._ensure_init = start_and_tell
    try:
        with chunker.IngestReport(log_files_without_text=True):
            tool_gateway.run_mcp(transport)  # without an MCP library it explains what to install and exits
    finally:
        tool_gateway._ensure_init = start_up
    return 0


# ---- argument parsing ---------------------------------------------------------------------------

USAGE = """\
python -m vexo_retrieval ingest PATH... [--name NAME]     add files, folders, git repositories
python -m vexo_retrieval search QUERY... [--top N] [--full]  search what was ingested
python -m vexo_retrieval ask QUESTION... [--top N]         answer from it with the language model
python -m vexo_retrieval sources                           list the ingested sources
python -m vexo_retrieval llm [--provider P --model M --base-url URL | --clear]
                                                           show or save the language-model settings
python -m vexo_retrieval --mcp [--mcp-transport stdio|sse] serve the MCP tool gateway
python -m vexo_retrieval --ingest PATH [QUERY ...]         ingest, then search and ask
python -m vexo_retrieval --serve [--host H] [--port P]     serve the web server and its HTTP routes
python -m vexo_retrieval [--corpus DIR ...] [QUERY ...]    plain in-memory search of text files
vexo-mcp [--data-dir DIR]                                  the MCP tool gateway on stdio

Every command takes --data-dir DIR; the default is $VEXO_DATA_DIR, else ~/.vexo.
API keys are read from the environment (OPENAI_API_KEY, ANTHROPIC_API_KEY, GROQ_API_KEY)."""


def positive_count(text):
    """A number of hits: at least 1 (none asked for would only look like "no results")."""
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a whole number: {text!r}") from None
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be at least 1, not {value}")
    return value


def add_data_dir(parser):
    parser.add_argument("--data-dir", help="data directory (default: $VEXO_DATA_DIR or ~/.vexo)")


def command_parser():
    parser = argparse.ArgumentParser(prog="python -m vexo_retrieval", description="VEXO over a data directory.")
    commands = parser.add_subparsers(dest="command", required=True)

    p = commands.add_parser("ingest", help="add files, folders or git repositories")
    p.add_argument("paths", nargs="+", metavar="PATH")
    p.add_argument("--name", help="source name for every path (default: each path's last component)")
    add_data_dir(p)

    p = commands.add_parser("search", help="search what was ingested")
    p.add_argument("query", nargs="+", help="one query; several words are joined")
    p.add_argument("--top", type=positive_count, default=5, help="hits to show (default 5)")
    p.add_argument("--full", action="store_true", help="print each hit's whole chunk, not its best passage")
    add_data_dir(p)

    p = commands.add_parser("ask", help="answer a question from what was ingested")
    p.add_argument("question", nargs="+", help="the question; several words are joined")
    p.add_argument("--top", type=positive_count, default=10, help="hits to answer from (default 10)")
    add_data_dir(p)

    p = commands.add_parser("sources", help="list the ingested sources")
    add_data_dir(p)

    from vexo_retrieval._llm import PROVIDERS

    p = commands.add_parser("llm", help="show or save the language-model settings of the data directory")
    p.add_argument("--provider", choices=PROVIDERS, help="save settings for this provider")
    p.add_argument("--model", help="model name (default: the provider's)")
    p.add_argument("--base-url", help="server address (default: the provider's)")
    p.add_argument("--clear", action="store_true", help="remove the saved settings")
    add_data_dir(p)
    return parser


def run_command(args):
    """Runs a command parsed by command_parser()."""
    if args.command == "llm" and (args.model or args.base_url) and not args.provider:
        raise CommandError("--model and --base-url need --provider")
    data_dir = use_data_dir(args.data_dir)
    if args.command == "ingest":
        ingest(args.paths, args.name, data_dir)
        return 0
    if args.command == "llm":
        llm_settings(data_dir, args.provider, args.model, args.base_url, args.clear)
        return 0
    require_existing_data(data_dir)
    gateway()
    print(describe_data(data_dir), file=sys.stderr)
    if args.command == "search":
        search([" ".join(args.query)], args.top, args.full)
    elif args.command == "ask":
        ask(" ".join(args.question), args.top)
    else:
        for item in gateway()._native.list_sources():
            say(f"{item['name']}  {item['type']}  {item['chunks']:,} chunks  {item['files']:,} files  {item['path']}")
    return 0


def legacy_parser():
    parser = argparse.ArgumentParser(prog="python -m vexo_retrieval",
                                     usage="%(prog)s {ingest,search,ask,sources,llm} ... | %(prog)s [options] [QUERY ...]",
                                     description="commands:\n" + USAGE,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--corpus", action="append", help="folder or file of plain text (default: docs and README.md)")
    parser.add_argument("--ingest", metavar="PATH", help="ingest PATH into the data directory, then search and ask")
    add_data_dir(parser)
    parser.add_argument("--mcp", action="store_true", help="serve the MCP tool gateway")
    parser.add_argument("--mcp-transport", default="stdio", choices=["stdio", "sse"], help="MCP transport")
    parser.add_argument("--mcp-host", help="SSE address (default 127.0.0.1)")
    parser.add_argument("--mcp-port", type=int, help="SSE port (default 8000)")
    parser.add_argument("--top", type=positive_count, default=5, help="hits per query")
    parser.add_argument("query", nargs="*", help="queries (default: a few sample queries)")
    return parser


COMMANDS = ("ingest", "search", "ask", "sources", "llm")
INTERRUPTED = 130  # the shell's status for a command ended by Ctrl-C


def quiet_request_logs():
    """The MCP library logs at INFO on the root logger; a command's user needs no line per HTTP
    request to a language-model provider (a failure is said in the command's own error line)."""
    import logging

    for name in ("httpx", "httpcore"):
        logging.getLogger(name).setLevel(logging.WARNING)


def guarded(run, console_to_stderr=True):
    """Runs a command: a failure the user can mend is one line on standard error and status 1.
    Console lines of the system go to standard error, results to standard output; a server keeps
    sys.stdout as it is, since MCP over stdio writes the protocol there."""
    global _results
    _results = sys.stdout
    if console_to_stderr:
        quiet_request_logs()
    console = contextlib.redirect_stdout(sys.stderr) if console_to_stderr else contextlib.nullcontext()
    with console:
        try:
            return run()
        except (CommandError, OSError, sqlite3.Error) as error:
            print(f"vexo: {error}", file=sys.stderr)
            return 1
        except KeyboardInterrupt:
            print("vexo: interrupted", file=sys.stderr)
            return INTERRUPTED
        finally:
            release()
