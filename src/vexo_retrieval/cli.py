"""The command line over a data directory: ingest, search, ask, the saved language-model settings,
and serving the MCP tool gateway. Every command goes through the gateway's own code, so what it
prints is what an agent would get.

Results go to standard output; progress, warnings and errors to standard error. An error the
user can mend (a missing path, no data yet, a failing model) is one line and a non-zero exit.
"""

import argparse
import contextlib
import errno
import os
import re
import shlex
import shutil
import sqlite3
import stat
import sys
import tempfile
import time

DEFAULT_DATA_DIR = "~/.vexo"


_results = None  # standard output as the command found it: the results go there


def say(*parts):
    """Prints a result line. While a command runs, sys.stdout is standard error, so that the
    console lines of the store and the index stay off the results. The line is one write, so that no
    other thread's line lands inside it."""
    (_results or sys.stdout).write(" ".join(map(str, parts)) + "\n")


def shown(text, keep_lines=False):
    """Stored text (a passage, a title, a path, a reason, an answer) as the command may print it:
    its control characters escaped, so that no document can drive the user's terminal.
    `keep_lines` keeps line ends and tabs where the layout is the text's own."""
    from vexo_retrieval import _tool_gateway

    return _tool_gateway.shown_text(with_bytes_escaped(str(text)), keep_lines)


def with_bytes_escaped(text):
    """Names arrive as their text. A text that still holds surrogate escapes (a message quoting a
    path as Python named it) has no UTF-8 form: its stray bytes are given as \\xNN (a surrogate that
    stands for no byte as \\udXXX), so that every answer can be written as UTF-8."""
    try:
        return text.encode("utf-8", "surrogateescape").decode("utf-8", "backslashreplace")
    except UnicodeEncodeError:  # a lone surrogate that stands for no byte
        return text.encode("utf-8", "backslashreplace").decode("utf-8")


class CommandError(Exception):
    """A failure the user can mend: printed as one line, exit status 1."""


def counted(number, noun):
    """"1 chunk", "2 chunks", "1,458 files": a count in the command line's own lines."""
    return f"{number:,} {noun}" + ("" if number == 1 else "s")


def program(path):
    """How to start the program at `path` from the user's shell: its bare name where the search
    path finds this very file (an activated virtual environment), else its path, relative when
    it lies under the working folder. A bare `python` outside the virtual environment is another
    interpreter, one without this package."""
    name = os.path.basename(path)
    found = shutil.which(name)
    absolute = os.path.abspath(path)
    if found and os.path.abspath(found) == absolute:
        return name
    try:
        here = os.getcwd()
    except OSError:  # the working folder is gone
        here = None
    if here and absolute.startswith(here.rstrip(os.sep) + os.sep):
        return shlex.quote(os.path.relpath(absolute, here))
    return shlex.quote(absolute)


def command_name():
    """The command as the user ran it, for the hints that name another one to run: a console
    script of the package (installed beside the interpreter) by its own name, else this
    interpreter with `-m vexo_retrieval`."""
    started = os.path.abspath(sys.argv[0]) if sys.argv and sys.argv[0] else ""
    beside_interpreter = os.path.dirname(started) == os.path.dirname(os.path.abspath(sys.executable))
    if beside_interpreter and os.path.basename(started).startswith("vexo") and os.path.isfile(started):
        return program(started)
    return f"{program(sys.executable)} -m vexo_retrieval"


def mcp_command():
    """The `vexo-mcp` script, which is installed beside the interpreter."""
    script = os.path.join(os.path.dirname(sys.executable), "vexo-mcp")
    return program(script) if os.path.isfile(script) else "vexo-mcp"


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
    database = os.path.join(data_dir, "corpus.db")
    try:
        os.close(os.open(database, os.O_RDONLY))
    except FileNotFoundError:
        raise CommandError(f"no VEXO data in {data_dir}: ingest first ({command_name()} ingest PATH), "
                           "or give --data-dir / VEXO_DATA_DIR") from None
    except OSError as error:
        raise CommandError(f"cannot read the data directory {data_dir}: {system_says(error)}") from None
    if not os.path.isfile(database):
        raise CommandError(f"cannot read the data directory {data_dir}: {database} is not a database file")


def system_says(error):
    """An operating-system error as "path: reason"."""
    return f"{error.filename}: {error.strerror}" if error.filename else str(error.strerror or error)


def write_problem(data_dir):
    """Why the data directory cannot be written, in the system's own words ("path: reason"), or
    None. SQLite writes its journal and shared-memory files beside corpus.db, so the folder must
    take new files too; a data directory still to be made needs a folder that takes it."""
    if not os.path.lexists(data_dir):
        return missing_folder_problem(data_dir)
    database = os.path.join(data_dir, "corpus.db")
    try:
        if not os.path.isdir(data_dir):
            raise NotADirectoryError(errno.ENOTDIR, os.strerror(errno.ENOTDIR), data_dir)
        for path in (database, database + "-wal", database + "-shm"):
            if os.path.isdir(path):
                raise IsADirectoryError(errno.EISDIR, os.strerror(errno.EISDIR), path)
            if os.path.lexists(path):
                os.close(os.open(path, os.O_RDWR))
        handle, probe = tempfile.mkstemp(prefix=".vexo-write-check-", dir=data_dir)
        os.close(handle)
        os.unlink(probe)
    except OSError as error:
        return system_says(error)
    return None


def missing_folder_problem(folder):
    """Why `folder`, still to be made, could not be made ("path: reason"), or None; nothing is made."""
    above = os.path.dirname(os.path.abspath(folder))
    while not os.path.lexists(above):
        above = os.path.dirname(above)
    if not os.path.isdir(above):
        code = errno.ENOTDIR
    elif not os.access(above, os.W_OK | os.X_OK):
        code = errno.EACCES
    else:
        return None
    return system_says(OSError(code, os.strerror(code), folder))


def require_writable_data(data_dir):
    problem = write_problem(data_dir)
    if problem:
        raise CommandError(f"cannot write to the data directory {data_dir}: {problem}")


READ_ONLY_COPY_PREFIX = "vexo-read-only-"
# A copy's name says whose it is: "vexo-read-only-<pid namespace>-<pid>-<start time>-<random>".
# The start time tells a reused process id from the owner; the namespace keeps a process of
# another container, whose ids mean nothing here, from being taken for gone.
_COPY_NAME = re.compile(re.escape(READ_ONLY_COPY_PREFIX) + r"(\d+)-(\d+)-(\d+)-")


def process_mark(pid):
    """(start time, running) of process `pid` as /proc tells them: the start time in clock ticks
    since boot, 0 where /proc says nothing (then `running` comes from a signal probe). None when
    there is no such process, or only its remains (a zombie)."""
    try:
        with open(f"/proc/{pid}/stat", "rb") as f:
            fields = f.read().rsplit(b")", 1)[1].split()
    except FileNotFoundError:
        if os.path.isdir("/proc/self"):
            return None
        return _signal_probe(pid)
    except OSError:
        return _signal_probe(pid)
    if fields[0] in (b"Z", b"X"):
        return None
    return int(fields[19]), True


def _signal_probe(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return None
    except OSError:
        pass  # someone else's process: running
    return 0, True


def pid_namespace():
    try:
        return int(os.readlink("/proc/self/ns/pid").split("[", 1)[1].rstrip("]"))
    except (OSError, IndexError, ValueError):
        return 0


def read_only_copy_prefix():
    pid = os.getpid()
    mark = process_mark(pid)
    return f"{READ_ONLY_COPY_PREFIX}{pid_namespace()}-{pid}-{mark[0] if mark else 0}-"


def owner_is_gone(name, namespace):
    """Whether the copy called `name` belongs to a process that has ended; False for a copy whose
    owner cannot be told (another namespace, a name without a mark)."""
    marked = _COPY_NAME.match(name)
    if marked is None or int(marked.group(1)) != namespace:
        return False
    pid, started = int(marked.group(2)), int(marked.group(3))
    mark = process_mark(pid)
    if mark is None:
        return True
    return started != 0 and mark[0] != 0 and mark[0] != started  # the id now names another process


def remove_abandoned_copies():
    """Removes the read-only copies of this user whose command ended without removing them (it
    was killed): each is a whole corpus. A live process's copy stays."""
    folder = tempfile.gettempdir()
    namespace = pid_namespace()
    try:
        names = [n for n in os.listdir(folder) if n.startswith(READ_ONLY_COPY_PREFIX)]
    except OSError:
        return
    for name in names:
        path = os.path.join(folder, name)
        try:
            info = os.lstat(path)
        except OSError:
            continue
        if stat.S_ISDIR(info.st_mode) and info.st_uid == os.getuid() and owner_is_gone(name, namespace):
            shutil.rmtree(path, ignore_errors=True)


@contextlib.contextmanager
def read_only_copy(data_dir):
    """A private copy of a data directory this user may read but not write: SQLite cannot even
    read a database in WAL mode where it cannot make its shared-memory file, so the commands
    that only read work on the copy, which goes when they end (or, when the command is killed,
    at the next command: see `remove_abandoned_copies`). The journal file is copied with the
    database: the copy then holds every committed change."""
    copy = tempfile.mkdtemp(prefix=read_only_copy_prefix())
    try:
        for name in ("corpus.db", "corpus.db-wal", "index.bin", "sources.json"):
            source = os.path.join(data_dir, name)
            try:
                shutil.copyfile(source, os.path.join(copy, name))
            except FileNotFoundError:
                continue
            except OSError as error:
                if name == "corpus.db":
                    raise CommandError(f"cannot read the data directory {data_dir}: {system_says(error)}") from None
        yield copy
    finally:
        release()  # the services let go of the copy before it goes
        shutil.rmtree(copy, ignore_errors=True)


_composer_deferred = False  # the gateway was started without its composer


def gateway_module():
    """Where the gateway's work finds its store, term graph and composer: the tool gateway module
    when this process loaded it (a server), else the command line's own stand-in, which spares a
    command the MCP library the gateway module loads."""
    loaded = sys.modules.get("vexo_retrieval.tool_gateway")
    if loaded is not None:
        return loaded
    from vexo_retrieval import _command_gateway

    return _command_gateway


def gateway(answering=False):
    """The tool gateway's work, started: its store and term graph are ready, and its answer
    composer when the command is `answering`. Only a question needs the composer, whose built-in
    model takes seconds and a gigabyte to load: other commands start without it."""
    global _composer_deferred
    module = gateway_module()
    if not module._initialized:
        module._native.ensure_init(composer=answering)
        _composer_deferred = not answering
    elif answering and _composer_deferred:
        module._native.set_up_composer()
        _composer_deferred = False
    return module


def forget_services(module):
    """Drops the gateway's store, term graph and composer: the next start-up makes them afresh."""
    global _composer_deferred
    _composer_deferred = False
    module._initialized = False
    module._answer_composer = None
    module._expander = None
    module._source_mgr = None


def chunk_count():
    from vexo_retrieval import _engine

    return _engine._N if _engine._indexed else 0


def describe_data(data_dir):
    """One line on what the data directory of the started gateway holds, for standard error."""
    store = gateway_module()._source_mgr
    sources = len(store.get_sources())
    line = f"data directory {shown(data_dir)}: {counted(chunk_count(), 'chunk')} from {counted(sources, 'source')}"
    if getattr(store, "_indexing", False):
        line += " (indexing still running)"
    return line


def release():
    """Lets go of the gateway's services before the interpreter ends: a store whose background
    indexing still runs, or that is still referenced, would otherwise outlive the modules that
    made it (nanobind reports such instances as leaked)."""
    held = [sys.modules.get(name) for name in ("vexo_retrieval.tool_gateway", "vexo_retrieval._command_gateway")]
    held = [module for module in held if module is not None and module._source_mgr is not None]
    if not held:
        return
    for module in held:
        store = module._source_mgr
        while getattr(store, "_indexing", False):
            time.sleep(0.05)
        backend = getattr(module._answer_composer, "llm", None)
        if backend is not None and hasattr(backend, "close"):
            try:
                backend.close()
            except Exception:
                pass
        forget_services(module)
    import gc

    gc.collect()


# ---- ingestion ----------------------------------------------------------------------------------

def ingest(paths, name=None, data_dir=None):
    """Ingests `paths` through the gateway's `ingest` tool, with a progress line on standard error
    when it is a terminal, and prints the summary. Raises CommandError when nothing was ingested."""
    gw = gateway()
    store = gw._source_mgr
    before = held_sources(store)
    try:
        return _ingest_into(gw, store, paths, name, data_dir)
    except (KeyboardInterrupt, Exception) as error:
        # Ctrl-C at any moment, the commit included: the line says what the store holds now.
        if ctrl_c_behind(error) is None:
            raise
        raise Interrupted(stored_before(store, before)) from None


def _ingest_into(gw, store, paths, name, data_dir):
    from vexo_retrieval import chunker

    named = [stored_form(path) for path in paths]
    refused = None
    with chunker.IngestReport(progress=sys.stderr.isatty()) as report:
        try:
            # The paths as typed: the gateway turns each into its place, by the one rule every
            # road follows.
            added = gw._native.ingest(list(paths), name, with_changes=True)
        except gw.ToolError as error:
            refused = str(error)  # said after what the files gave, which tells why
    if refused is None:
        store._join_background()  # the index file, so the next command starts from it
    without_text = report.files_without_text
    passed_over = report.passed_over_summary
    if passed_over and passed_over not in (refused or ""):
        print(shown(passed_over), file=sys.stderr)
    if without_text:
        print(f"{len(without_text):,} of {counted(report.files_done, 'file')} gave no text:", file=sys.stderr)
        for path, reason in without_text:
            print(f"  {shown(path)}: {shown(reason)}", file=sys.stderr)
    read_in_part = report.files_read_in_part
    if read_in_part:
        print(f"{len(read_in_part):,} of {counted(report.files_done, 'file')} read in part:", file=sys.stderr)
        for path, left_out in read_in_part:
            print(f"  {shown(path)}: left out {shown(left_out)}", file=sys.stderr)
    if refused is not None:
        raise CommandError(refused)
    where = f" into {shown(data_dir)}" if data_dir else ""
    # What this ingest's writes found that a command which ended had left, and then finished.
    left_undone = store._changes_left_undone() if hasattr(store, "_changes_left_undone") else 0
    stored = [place for place in named if place not in {item["path"] for item in added.get("failed", [])}]
    say(f"ingested {shown(', '.join(stored))}: {what_changed(added)} ({index_time(added, left_undone)}){where}")
    if added.get("failed"):
        raise CommandError(f"{len(added['failed'])} of {len(paths)} paths failed: "
                           + "; ".join(shown(item["reason"]) for item in added["failed"]))
    return added


class Interrupted(KeyboardInterrupt):
    """Ctrl-C during a command, with what the command had stored by then."""

    def __init__(self, detail):
        super().__init__(detail)
        self.detail = detail


def ctrl_c_behind(error):
    """The Ctrl-C that `error` is, or that it came of (an extension's import cut short by Ctrl-C
    fails with ImportError, its cause the KeyboardInterrupt), or None; one that says what was
    stored (Interrupted) before another (a second Ctrl-C while the first unwound)."""
    seen, found = set(), None
    while error is not None and id(error) not in seen:
        if isinstance(error, Interrupted):
            return error
        if isinstance(error, KeyboardInterrupt) and found is None:
            found = error
        seen.add(id(error))
        error = error.__cause__ or error.__context__
    return found


def held_sources(store):
    """What corpus.db holds, source by source: not the manifest in memory, which a Ctrl-C right
    after a commit leaves behind the rows."""
    return {name: (entry["chunks"], entry["files"], entry["ingested_at"])
            for name, entry in store._stored_sources().items()}


def stored_before(store, before):
    """What an interrupted ingest had stored: each source it added to is whole (a path's rows are
    written in one transaction), so the user learns which paths need ingesting again."""
    try:
        now = held_sources(store)
    except Exception:
        return ""
    stored = [f"{shown(name)} ({counted(chunks, 'chunk')} from {counted(files, 'file')})"
              for name, (chunks, files, when) in now.items() if before.get(name, (None, None, None))[2] != when]
    return "; already stored: " + ", ".join(stored) if stored else "; nothing was stored"


def index_time(added, left_undone):
    """The index's time, and the work it finished that an earlier command (ended before its term
    graph was brought up to its rows) had left: otherwise an unchanged ingest seems to take minutes."""
    text = f"index {added['index_time_ms']:,.1f} ms"
    if left_undone:
        text += f", which finished {counted(left_undone, 'change')} " \
                "an earlier command left undone"
    return text


def stored_form(path):
    """A path as the store keeps it and the command shows it: an address without its fragment or
    user information (a password given in it is used for the fetch and never printed), a file's
    name as its text (a backslash doubled, a byte that is no UTF-8 as \\xNN)."""
    from vexo_retrieval import corpus_store, site_crawler

    return site_crawler._address_place(path) if site_crawler._is_address(path) else corpus_store._path_text(path)


def what_changed(added):
    """What the ingestion changed and what the sources it added to now hold: a folder ingested
    again reads only its changed files, so its totals are not what was added."""
    totals = f"{counted(added['held_chunks'], 'chunk')} from {counted(added['held_files'], 'file')}"
    new, gone = added["chunks_added"], added["chunks_removed"]
    if new == 0 and gone == 0:
        return f"nothing changed, still {totals}"
    if gone == 0 and new == added["held_chunks"]:
        return totals
    return f"{counted(new, 'chunk')} added and {gone:,} removed, now {totals}"


# ---- search and ask -----------------------------------------------------------------------------

HIT_INDENT = " " * 7
MARK_ON, MARK_OFF = "\x1b[1m", "\x1b[0m"  # bold on a terminal


def _terminal():
    out = _results or sys.stdout
    return hasattr(out, "isatty") and out.isatty()


def _wrapped(text, marks, width, marked):
    """The passage as indented lines of at most `width` columns, broken at its spaces (a passage
    holds single spaces only), with the matched words in bold when `marked`. A control character
    is shown escaped, and takes the columns of its escape."""
    escaped = {ch: shown(ch) for ch in set(text)}  # each distinct character escaped once
    pieces = [escaped[ch] for ch in text]
    column, breaks, line_start, last_space = [0], set(), 0, None
    for piece in pieces:
        column.append(column[-1] + len(piece))
    for i, ch in enumerate(text):
        if ch == " ":
            last_space = i
        if column[i] - column[line_start] >= width and last_space is not None and last_space > line_start:
            breaks.add(last_space)
            line_start, last_space = last_space + 1, None
    starts = {start for start, _ in marks} if marked else set()
    ends = {end for _, end in marks} if marked else set()
    out = [HIT_INDENT]
    for i, piece in enumerate(pieces):
        if i in ends:
            out.append(MARK_OFF)
        if i in starts:
            out.append(MARK_ON)
        out.append("\n" + HIT_INDENT if i in breaks else piece)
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
        say(f"  {rank}. {hit['score']:7.3f}  {shown(hit['title'])}  ({shown(hit['source'])})")
        if full:
            say("\n".join(HIT_INDENT + shown(line, keep_lines=True) for line in hit["text"].rstrip("\n").split("\n")))
            continue
        text, marks = _tool_gateway.best_passage(hit["text"], query or "")
        say(_wrapped(text, marks, width, marked))


def no_results_line(query, otherwise=None):
    """What a command says when `query` found nothing: why, when the query itself is the reason."""
    from vexo_retrieval import _tool_gateway

    reason = _tool_gateway.no_hits_reason(query) or otherwise
    return f"  no results: {reason}" if reason else "  no results"


def search(queries, top, full=False):
    gw = gateway()
    for query in queries:
        say(f"search: {shown(query)}")
        try:
            hits = gw._native.search_whole(query, top)
        except gw.ToolError as error:
            raise CommandError(str(error)) from None
        print_hits(hits, query, full) if hits else say(no_results_line(query))


class _WatchedBackend:
    """Stands in for the composer's backend during one question and keeps the error it raised:
    the gateway turns a failing answer into a null answer, and the user must learn why."""

    def __init__(self, backend):
        self._backend = backend
        self.error = None
        self.asked = False

    def __getattr__(self, name):
        return getattr(self._backend, name)

    def generate(self, *args, **kwargs):
        self.asked = True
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
        return f"the saved language-model settings are not a map: save them again with {command_name()} llm --provider"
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
    gw = gateway(answering=True)
    composer = gw._answer_composer
    watched = None
    if composer is not None and composer.configured:
        watched = _WatchedBackend(composer.llm)
        composer.llm = watched
    try:
        answer = gw._native.query_whole(question, top)
    except gw.ToolError as error:
        raise CommandError(str(error)) from None
    finally:
        if watched is not None:
            composer.llm = watched._backend
    say(f"question: {shown(question)}  (confidence {answer['confidence']})")
    if show_hits or not answer["answer"]:  # without a written answer, the hits are the answer
        print_hits(answer["results"], question)
    cut = answer.get("context_cut")
    if cut:
        print(f"the model's context window ({cut['context_window']} tokens) held {cut['hits_used']} of "
              f"{cut['hits_given']} hits; {cut['chars_left_out']:,} characters were left out", file=sys.stderr)
    if answer["answer"]:
        say(("\n" if show_hits else "") + shown(answer["answer"], keep_lines=True))
        return
    if not answer["results"]:
        say(no_results_line(question, "nothing to answer from"))
        return
    if watched is not None and not watched.asked and answer.get("no_answer_reason"):
        raise CommandError(answer["no_answer_reason"])  # refused before the model was asked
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
    say("  no language model is configured: the hits are the answer (fetch the built-in model with: "
        f"{program(sys.executable)} -m vexo_retrieval.builtin_llm, or save a provider's settings with: "
        f"{command_name()} llm --provider ollama --model llama3.2)")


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
        say(f"saved language-model settings in {shown(data_dir)}: "
            + shown(shown_settings(store.get_llm_config())))
    else:
        saved = store.get_llm_config()
        say("language-model settings: " + (shown(shown_settings(saved)) if saved else "none saved"))
        provider = saved.get("provider") if isinstance(saved, dict) else None
    variable = _key_variable(provider)
    if variable:
        state = "set" if os.environ.get(variable) else "NOT set"
        say(f"API key: read from ${variable} at each start ({state}); it is never saved")
    builtin = builtin_model_answering()
    if builtin:
        unused = "; the saved settings are not used while it is there" if store.get_llm_config() else ""
        say(f"answers with: the built-in model ({shown(builtin)}){unused}")


def builtin_model_answering():
    """The built-in model's file when questions are answered with it, as the gateway decides (its
    runtime installed and its file downloaded: it comes before any saved settings); else None.
    Nothing is loaded to find out."""
    from vexo_retrieval import _llm, builtin_llm

    if _llm.LLAMA_CPP_AVAILABLE and builtin_llm.model_exists():
        return str(builtin_llm.get_model_path())
    return None


# ---- serving ------------------------------------------------------------------------------------

def serve_mcp(transport="stdio", host=None, port=None, data_dir=None):
    """Serves the tool gateway until the client leaves. Over stdio, standard output carries only
    the protocol: the gateway sends every console line to standard error."""
    data_dir = use_data_dir(data_dir)
    require_writable_data(data_dir)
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

COMMAND_LINES = [
    ("ingest PATH... [--name NAME]", "add files, folders, git repositories"),
    ("search QUERY... [--top N] [--full]", "search what was ingested"),
    ("ask QUESTION... [--top N]", "answer from it with the language model"),
    ("sources", "list the ingested sources"),
    ("llm [--provider P --model M --base-url URL | --clear]", "show or save the language-model settings"),
    ("--mcp [--mcp-transport stdio|sse]", "serve the MCP tool gateway"),
    ("--ingest PATH [QUERY ...]", "ingest, then search and ask"),
    ("--serve [--host H] [--port P]", "serve the web server and its HTTP routes"),
    ("--corpus PATH [QUERY ...]", "plain in-memory search of .md, .txt and .rst files"),
]
USAGE_WIDTH = 58  # a longer command line puts its description on the next line


def usage():
    """The commands, each as the user would type it here."""
    command = command_name()
    rows = [(f"{command} {args}", what) for args, what in COMMAND_LINES]
    rows.append((f"{mcp_command()} [--data-dir DIR]", "the MCP tool gateway on stdio"))
    width = min(USAGE_WIDTH, max(len(line) for line, _ in rows))
    lines = []
    for line, what in rows:
        lines += [f"{line:<{width}}  {what}"] if len(line) <= width else [line, " " * (width + 2) + what]
    return "\n".join(lines) + """

Every command takes --data-dir DIR, before or after the command; the default is $VEXO_DATA_DIR,
else ~/.vexo.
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


DATA_DIR_HELP = "data directory (default: $VEXO_DATA_DIR or ~/.vexo)"


def add_data_dir(parser, default=None):
    parser.add_argument("--data-dir", default=default, help=DATA_DIR_HELP)


QUERY_COMMANDS = ("search", "ask")
VALUE_OPTIONS = ("--top", "--data-dir")


def takes_a_value(option):
    """`option` is one of VALUE_OPTIONS, or an abbreviation argparse would read as one."""
    return option.startswith("--") and len(option) > 2 and "=" not in option and \
        any(name.startswith(option) for name in VALUE_OPTIONS)


def query_words_apart(argv, command):
    """A query may begin with an exclusion (search -violet, search -title:draft report): argparse
    would read a word with one leading minus as an unknown option. For the commands that take a
    query, each such word, other than -h, goes after a "--" with the other query words, in their
    order; the options stay before it for argparse to judge."""
    if command not in QUERY_COMMANDS:
        return argv
    at = command_position(argv) + 1
    options, words = [], []
    rest = argv[at:]
    i = 0
    while i < len(rest):
        word = rest[i]
        if word == "--":
            words += rest[i + 1:]
            break
        if takes_a_value(word):
            options += rest[i:i + 2]
            i += 2
            continue
        (options if word.startswith("--") or word == "-h" else words).append(word)
        i += 1
    return argv[:at] + options + (["--"] + words if words else [])


def command_parser(command=None):
    """The commands' parser. `command`: the leading command when known; the provider list of
    `llm` is read only when it may be wanted, since its module loads the model runtime."""
    parser = argparse.ArgumentParser(prog=command_name(), description="VEXO over a data directory.")
    add_data_dir(parser)
    commands = parser.add_subparsers(dest="command", required=True)
    # --data-dir after the command wins; not given there, the one before the command stands.
    after = argparse.SUPPRESS

    p = commands.add_parser("ingest", help="add files, folders or git repositories")
    p.add_argument("paths", nargs="+", metavar="PATH")
    p.add_argument("--name", help="source name for every path (default: each path's last component)")
    add_data_dir(p, default=after)

    p = commands.add_parser("search", help="search what was ingested")
    p.add_argument("query", nargs="+", help="one query; several words are joined")
    p.add_argument("--top", type=positive_count, default=5, help="hits to show (default 5)")
    p.add_argument("--full", action="store_true", help="print each hit's whole chunk, not its best passage")
    add_data_dir(p, default=after)

    p = commands.add_parser("ask", help="answer a question from what was ingested")
    p.add_argument("question", nargs="+", help="the question; several words are joined")
    p.add_argument("--top", type=positive_count, default=10, help="hits to answer from (default 10)")
    add_data_dir(p, default=after)

    p = commands.add_parser("sources", help="list the ingested sources")
    add_data_dir(p, default=after)

    providers = None
    if command in (None, "llm"):
        from vexo_retrieval._llm import PROVIDERS as providers

    p = commands.add_parser("llm", help="show or save the language-model settings of the data directory")
    p.add_argument("--provider", choices=providers, help="save settings for this provider")
    p.add_argument("--model", help="model name (default: the provider's)")
    p.add_argument("--base-url", help="server address (default: the provider's)")
    p.add_argument("--clear", action="store_true", help="remove the saved settings")
    add_data_dir(p, default=after)
    return parser


@contextlib.contextmanager
def without_index_upkeep():
    """A command ends with its answer. After a change the index refreshes its stored fingerprints
    on a background thread so that later queries skip that work; in a command there are no later
    queries, the refresh is given up at exit, and until then it competes with the command for the
    processor (on two cores it slowed a one-file ingest by a fifth)."""
    from vexo_retrieval import _engine

    before = _engine._auto_maintenance
    _engine._auto_maintenance = False
    try:
        yield
    finally:
        _engine._auto_maintenance = before


def one_math_thread():
    """numpy, which the index's stage modules load, starts its BLAS with a thread per core that
    spins for a while, though no command does matrix work: on a one-file ingest that was a third
    of the processor time. Only before numpy loads, and never over the user's own setting."""
    if "numpy" not in sys.modules:
        os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")


def run_command(args):
    """Runs a command parsed by command_parser()."""
    one_math_thread()
    with without_index_upkeep():
        return run_parsed_command(args)


def run_parsed_command(args):
    if args.command == "llm" and (args.model or args.base_url) and not args.provider:
        raise CommandError("--model and --base-url need --provider")
    data_dir = use_data_dir(args.data_dir)
    if args.command in ("ingest", "llm"):
        require_writable_data(data_dir)
    if args.command == "ingest":
        ingest(args.paths, args.name, data_dir)
        return 0
    if args.command == "llm":
        llm_settings(data_dir, args.provider, args.model, args.base_url, args.clear)
        return 0
    require_existing_data(data_dir)
    problem = write_problem(data_dir)
    if problem is None:
        return read_command(args, data_dir)
    print(f"{data_dir} cannot be written ({problem}): reading a copy of it; nothing is saved", file=sys.stderr)
    with read_only_copy(data_dir) as copy:
        os.environ["VEXO_DATA_DIR"] = copy
        try:
            return read_command(args, data_dir)
        finally:
            os.environ["VEXO_DATA_DIR"] = data_dir


def read_command(args, data_dir):
    """search, ask or sources over the started gateway."""
    gateway()
    print(describe_data(data_dir), file=sys.stderr)
    if args.command == "search":
        search([" ".join(args.query)], args.top, args.full)
    elif args.command == "ask":
        ask(" ".join(args.question), args.top)
    else:
        store = gateway()._source_mgr
        for item in gateway()._native.list_sources():
            say(f"{shown(item['name'])}  {item['type']}  {counted(item['chunks'], 'chunk')}  "
                f"{counted(item['files'], 'file')}  {shown(item['path'])}")
            # Every other path the name holds, and a path that keeps its rows says why.
            for path, kept in store._roots(item["name"]) if hasattr(store, "_roots") else []:
                if path != item["path"]:
                    say(f"    also {shown(path)}")
                if kept:
                    say(shown(kept))
    return 0


def legacy_parser():
    parser = argparse.ArgumentParser(prog=command_name(),
                                     usage="%(prog)s [--data-dir DIR] {ingest,search,ask,sources,llm} ... | %(prog)s --OPTION ... [QUERY ...]",
                                     description="commands:\n" + usage(),
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--corpus", action="append", metavar="PATH",
                        help="folder or file of .md, .txt and .rst text to search in memory (may be repeated)")
    parser.add_argument("--ingest", metavar="PATH", help="ingest PATH into the data directory, then search and ask")
    add_data_dir(parser)
    parser.add_argument("--mcp", action="store_true", help="serve the MCP tool gateway")
    parser.add_argument("--mcp-transport", default="stdio", choices=["stdio", "sse"], help="MCP transport")
    parser.add_argument("--mcp-host", help="SSE address (default 127.0.0.1)")
    parser.add_argument("--mcp-port", type=int, help="SSE port (default 8000)")
    parser.add_argument("--top", type=positive_count, default=5, help="hits per query")
    parser.add_argument("query", nargs="*", metavar="QUERY",
                        help="with --ingest or --corpus: the queries to run (default: three sample queries)")
    return parser


COMMANDS = ("ingest", "search", "ask", "sources", "llm")


def command_position(argv):
    """Where the command stands in `argv`: after the data-directory options before it."""
    i = 0
    while i < len(argv) and (argv[i] == "--data-dir" or argv[i].startswith("--data-dir=")):
        i += 2 if argv[i] == "--data-dir" else 1
    return i


def leading_command(argv):
    """The first word of `argv` once the data-directory options before it are passed over: the
    command, or what the user typed in its place (None when the line starts with another option)."""
    i = command_position(argv)
    if i >= len(argv) or argv[i].startswith("-"):
        return None
    return argv[i]


def unknown_command_message(word):
    import difflib

    closest = difflib.get_close_matches(word, COMMANDS, n=1, cutoff=0.5)
    hint = f" (did you mean {closest[0]}?)" if closest else ""
    return f"unknown command {word!r}{hint}; the commands are {', '.join(COMMANDS)} (see --help)"
INTERRUPTED = 130  # the shell's status for a command ended by Ctrl-C
READER_LEFT = 128 + 13  # the shell's status for a command whose reader closed the pipe (SIGPIPE)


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
    remove_abandoned_copies()
    with console:
        try:
            try:
                return run()
            finally:
                release()  # inside: a Ctrl-C while it waits is the command's too
        except BrokenPipeError:
            raise  # the reader left: nothing to report (see to_the_end)
        except (CommandError, OSError) as error:
            print(f"vexo: {shown(error)}", file=sys.stderr)
            return 1
        except sqlite3.Error as error:  # SQLite names no file: the database is named here
            database = os.path.join(use_data_dir(), "corpus.db")
            print(f"vexo: {shown(database)}: {shown(error)}", file=sys.stderr)
            return 1
        except (KeyboardInterrupt, Exception) as error:
            ctrl_c = ctrl_c_behind(error)
            if ctrl_c is None:
                raise
            print(f"vexo: interrupted{getattr(ctrl_c, 'detail', '')}", file=sys.stderr)
            return INTERRUPTED


def to_the_end(main):
    """Runs the process's `main()` and returns its exit status. A reader that closes the pipe
    early (`... | head -1`) ends the command quietly with the status a shell shows for a command
    ended by SIGPIPE, as other command-line tools end. Standard output is flushed here, not at
    exit, where a closed pipe could only be reported as an ignored exception."""
    try:
        try:
            status = main()
        except SystemExit as done:  # --help and argparse's refusals end this way
            status = done.code
        sys.stdout.flush()
        return status
    except BrokenPipeError:
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())  # what is still buffered goes nowhere, quietly
        os.close(devnull)
        return READER_LEFT
