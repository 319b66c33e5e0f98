"""The command line as a user meets it: ingestion that reports every file without text, search
and ask over an existing data directory, the saved model settings, and clear one-line failures."""

import contextlib
import json
import os
import pty
import select
import shutil
import signal
import socket
import sqlite3
import subprocess
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path

import pytest
from silent_listener import Silent

from vexo_retrieval import chunker

VEXO_MCP = str(Path(sys.executable).parent / "vexo-mcp")


def run_cli(*args, env=None, data=None, timeout=120):
    env = dict(env or os.environ)
    env.pop("VEXO_DATA_DIR", None)
    if data is not None:
        env["VEXO_DATA_DIR"] = str(data)
    return subprocess.run([sys.executable, "-m", "vexo_retrieval", *args], capture_output=True, text=True,
                          timeout=timeout, env=env)


def with_default_sigint():
    """In a child before exec: Ctrl-C ends it as it would at a terminal, though the suite may run
    with SIGINT ignored (a background job, or started by another program), which children inherit."""
    signal.signal(signal.SIGINT, signal.SIG_DFL)


def read_terminal(leader):
    """What a process wrote to its pseudo-terminal until it closed it (or fell silent for 60 s)."""
    shown = b""
    while True:
        ready, _, _ = select.select([leader], [], [], 60)
        if not ready:
            break
        try:
            piece = os.read(leader, 4096)
        except OSError:  # the terminal closes with the process
            break
        if not piece:
            break
        shown += piece
    return shown


@pytest.fixture
def mixed(tmp_path):
    """A folder where two files give text and three give none, each for another reason."""
    folder = tmp_path / "mixed"
    (folder / "sub").mkdir(parents=True)
    (folder / "zebras.md").write_text("Zebras graze on the savanna near the river.\n")
    (folder / "sub" / "lions.txt").write_text("Lions hunt across the plains at dusk.\n")
    (folder / "damaged.pdf").write_bytes(b"%PDF-1.4\nthis is no pdf body")
    (folder / "sub" / "damaged.docx").write_bytes(b"PK not a zip at all")
    (folder / "empty.md").write_text("   \n")
    return folder


@pytest.fixture
def ingested(tmp_path, mixed):
    data = tmp_path / "data"
    done = run_cli("ingest", str(mixed), "--data-dir", str(data))
    assert done.returncode == 0, done.stderr
    return data


# ---- ingestion ----------------------------------------------------------------------------------

def test_ingest_lists_every_file_without_text_with_its_reason(tmp_path, mixed):
    done = run_cli("ingest", str(mixed), data=tmp_path / "data")
    assert done.returncode == 0, done.stderr
    assert f"ingested {mixed}: 2 chunks from 2 files" in done.stdout and str(tmp_path / "data") in done.stdout
    assert "3 of 5 files gave no text:" in done.stderr
    reasons = dict(line.strip().split(": ", 1) for line in done.stderr.splitlines() if line.startswith("  /"))
    assert reasons[str(mixed / "damaged.pdf")].startswith("pdf_error: ")
    assert reasons[str(mixed / "sub" / "damaged.docx")].startswith("docx_error: ")
    assert reasons[str(mixed / "empty.md")] == "no text (read as md)"
    assert "\r" not in done.stderr  # no progress line when standard error is not a terminal


@pytest.mark.parametrize("make,message", [
    (lambda d: d / "mixed" / "damaged.pdf", "nothing ingested: every file failed"),
    (lambda d: (d / "nothing").mkdir() or d / "nothing", "nothing ingested: no readable files in"),
])
def test_ingest_where_nothing_gave_text_fails(tmp_path, mixed, make, message):
    path = make(tmp_path)
    done = run_cli("ingest", str(path), data=tmp_path / "data")
    assert done.returncode == 1 and done.stdout == ""  # one thing said: nothing was ingested
    assert done.stderr.splitlines()[-1].startswith("vexo: " + message)
    assert "Traceback" not in done.stderr


def test_ingesting_again_says_what_changed_and_what_the_source_holds(tmp_path):
    folder = tmp_path / "notes"
    folder.mkdir()
    (folder / "zebras.md").write_text("Zebras graze on the savanna.\n")
    (folder / "lions.md").write_text("Lions hunt at dusk.\n")
    data = tmp_path / "data"

    def summary():
        done = run_cli("ingest", str(folder), data=data)
        assert done.returncode == 0, done.stderr
        line, = done.stdout.splitlines()
        return line.split(": ", 1)[1].split(" (index ")[0]

    assert summary() == "2 chunks from 2 files"
    assert summary() == "nothing changed, still 2 chunks from 2 files"
    (folder / "lions.md").unlink()
    (folder / "tigers.md").write_text("Tigers swim.\n")
    (folder / "hyenas.md").write_text("Hyenas laugh.\n")
    assert summary() == "2 chunks added and 1 removed, now 3 chunks from 3 files"


def test_start_up_lines_say_how_the_index_came_to_be(tmp_path):
    folder = tmp_path / "notes"
    folder.mkdir()
    for i in range(3):
        (folder / f"n{i}.md").write_text(f"Zebra number {i} grazes.\n")
    data = tmp_path / "data"
    assert run_cli("ingest", str(folder), data=data).returncode == 0

    def start_up_lines():
        done = run_cli("sources", data=data)
        assert done.returncode == 0, done.stderr
        return [line for line in done.stderr.splitlines() if line.startswith("  ")]

    loaded = start_up_lines()
    assert len(loaded) == 1 and loaded[0].startswith("  Index loaded from index.bin: 3 chunks in ")
    (folder / "n3.md").write_text("A fourth zebra.\n")
    assert run_cli("ingest", str(folder), data=data).returncode == 0
    caught_up = start_up_lines()
    assert len(caught_up) == 1
    assert caught_up[0].startswith("  Index loaded from index.bin and caught up with 1 change: 4 chunks in ")
    (data / "index.bin").unlink()
    built = start_up_lines()
    assert built[0] == "  Background indexing 4 chunks..." and len(built) == 2
    assert built[1].startswith("  Background indexing complete: 4 chunks in ")


def test_a_failed_clone_says_what_git_said(tmp_path):
    url = f"http://127.0.0.1:{closed_port()}/tool.git"
    done = run_cli("ingest", url, data=tmp_path / "data")
    assert done.returncode == 1
    last = done.stderr.splitlines()[-1]
    assert last.startswith(f"vexo: Failed to ingest {url}: git clone failed: fatal: unable to access '{url}/': ")
    assert last.endswith(" (exit status 128)") and "--depth" not in last and "Command" not in last


def test_ingest_expands_a_leading_tilde(tmp_path, mixed):
    env = dict(os.environ, HOME=str(tmp_path))
    done = run_cli("ingest", "~/mixed/zebras.md", env=env, data=tmp_path / "data")
    assert done.returncode == 0, done.stderr
    assert "1 chunk from 1 file" in done.stdout
    listed = run_cli("sources", env=env, data=tmp_path / "data")
    assert listed.stdout.split() == ["zebras.md", "file", "1", "chunk", "1", "file", str(mixed / "zebras.md")]


def test_progress_is_drawn_on_a_terminal_and_never_on_standard_output(tmp_path, mixed):
    leader, follower = pty.openpty()
    env = dict(os.environ, VEXO_DATA_DIR=str(tmp_path / "data"))
    process = subprocess.Popen([sys.executable, "-m", "vexo_retrieval", "ingest", str(mixed)], env=env,
                               stdout=subprocess.PIPE, stderr=follower, text=True)
    os.close(follower)
    drawn = read_terminal(leader)
    out = process.communicate(timeout=60)[0]
    os.close(leader)
    assert process.returncode == 0
    assert b"/5 files" in drawn and b"files/s" in drawn and b"\r" in drawn
    assert "files/s" not in out


def test_ingest_report_counts_files_and_logs_those_without_text(mixed, capsys):
    with chunker.IngestReport(log_files_without_text=True) as report:
        records, _ = chunker.chunk_directory(str(mixed), "mixed")
        chunker.chunk_file(str(mixed / "damaged.pdf"), "again")
    after = chunker.chunk_file(str(mixed / "empty.md"), "outside")  # no report entered: nothing counted
    assert len(records) == 2 and after == []
    assert (report.files_done, report.files_expected) == (6, 6)
    assert [Path(p).name for p, _ in report.files_without_text] == ["damaged.pdf", "empty.md", "damaged.docx",
                                                                    "damaged.pdf"]
    logged = capsys.readouterr().err.splitlines()
    assert len(logged) == 4 and logged[0].startswith(f"no text from {mixed / 'damaged.pdf'}: pdf_error: ")


# The result is printed once the store's index-file thread is done, after its console lines.
INGEST_TOOL = ("import json, sys\nfrom vexo_retrieval import tool_gateway as gw\nresult = gw.ingest(sys.argv[1:])\n"
               "gw._source_mgr._join_background()\nprint(json.dumps(result))")


def test_the_ingest_tool_tells_the_agent_which_files_gave_no_text(tmp_path, mixed):
    env = dict(os.environ, VEXO_DATA_DIR=str(tmp_path / "data"))
    done = subprocess.run([sys.executable, "-c", INGEST_TOOL, str(mixed), str(mixed / "zebras.md")],
                          capture_output=True, text=True, timeout=120, env=env)
    assert done.returncode == 0, done.stderr
    result = json.loads(done.stdout.splitlines()[-1])
    assert result["chunks"] == 2 and result["files"] == 2  # zebras.md lies in the folder: counted once
    missing = {Path(item["path"]).name: item["reason"] for item in result["files_without_text"]}
    assert list(missing) == ["damaged.pdf", "empty.md", "damaged.docx"]
    assert missing["damaged.pdf"].startswith("pdf_error: ") and missing["empty.md"] == "no text (read as md)"


CAP_NOTE = "past the first 5,000 (the reader's cap)"


@pytest.mark.parametrize("road", ["command line", "tool", "web"])
@pytest.mark.parametrize("rows,messages,left_out", [
    (5001, 5000, {}),  # a header and 5,000 data rows, 5,000 messages: all read, nothing said
    (5002, 5001, {"big.csv": f"1 row {CAP_NOTE}", "big.mbox": f"1 message {CAP_NOTE}"}),
])
def test_the_ingest_says_what_a_readers_cap_left_out(fresh_gateway, tmp_path, monkeypatch, road, rows, messages,
                                                    left_out):
    folder = tmp_path / "docs"
    folder.mkdir()
    (folder / "big.csv").write_text("id,word\n" + "".join(f"{i},rowword{i}x\n" for i in range(1, rows)))
    (folder / "big.mbox").write_bytes(b"".join(b"From x Mon Jan  1 00:00:00 2024\nSubject: m%d\n\nb\n\n" % i
                                               for i in range(messages)))
    (folder / "whole.md").write_text("a file read whole")
    if road == "command line":
        done = run_cli("ingest", str(folder), data=tmp_path / "data", timeout=300)
        assert done.returncode == 0, done.stderr
        said = [line for line in done.stderr.splitlines() if "left out" in line or "read in part" in line]
        expected = [f"{len(left_out)} of 3 files read in part:"] if left_out else []
        assert said == expected + [f"  {folder / name}: left out {note}" for name, note in left_out.items()]
        return
    if road == "tool":
        result = fresh_gateway.ingest([str(folder)])
    else:
        from fastapi.testclient import TestClient
        from vexo_retrieval import server

        monkeypatch.setenv("VEXO_INGEST_ROOTS", str(tmp_path))
        result = TestClient(server.create_app(enterprise=False)).post("/ingest", json={"paths": [str(folder)]}).json()
    assert result["files"] == 3
    told = {Path(item["path"]).name: item["left_out"] for item in result.get("files_read_in_part", [])}
    assert told == left_out and ("files_read_in_part" in result) == bool(left_out)


# ---- search and ask over an existing data directory ---------------------------------------------

def test_search_and_ask_use_the_data_directory_without_ingesting(ingested):
    found = run_cli("search", "zebras", "savanna", data=ingested)
    assert found.returncode == 0, found.stderr
    assert found.stdout.startswith("search: zebras savanna\n  1.") and "zebras.md" in found.stdout
    assert f"data directory {ingested}: 2 chunks from 1 source" in found.stderr
    asked = run_cli("ask", "where", "do", "zebras", "graze?", data=ingested)
    assert asked.returncode == 0, asked.stderr
    assert "question: where do zebras graze?" in asked.stdout and "zebras.md" in asked.stdout
    assert "no language model is configured" in asked.stdout


class FakeOllama(BaseHTTPRequestHandler):
    """A chat endpoint that answers every prompt with `answer_to(prompt)`."""

    def answer_to(self, prompt):
        return "On the savanna [1]."

    def do_POST(self):
        body = json.loads(self.rfile.read(int(self.headers["Content-Length"])))
        content = self.answer_to(body["messages"][-1]["content"])
        reply = json.dumps({"message": {"role": "assistant", "content": content}, "done": True}).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(reply)))
        self.end_headers()
        self.wfile.write(reply)

    def log_message(self, *args):
        pass


@contextlib.contextmanager
def serving(handler):
    """`handler` served on 127.0.0.1 for the block; yields its base address."""
    server = ThreadingHTTPServer(("127.0.0.1", 0), handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    try:
        yield f"http://127.0.0.1:{server.server_address[1]}"
    finally:
        server.shutdown()
        server.server_close()


def closed_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def test_ask_answers_through_saved_settings_and_says_what_failed_when_the_model_is_down(ingested):
    with serving(FakeOllama) as url:
        saved = run_cli("llm", "--provider", "ollama", "--model", "fake", "--base-url", url, data=ingested)
        assert saved.returncode == 0, saved.stderr
        asked = run_cli("ask", "where do zebras graze?", data=ingested)
        assert asked.returncode == 0, asked.stderr
        assert asked.stdout.rstrip().endswith("On the savanna [1].")
    down = f"http://127.0.0.1:{closed_port()}"
    run_cli("llm", "--provider", "ollama", "--model", "fake", "--base-url", down, data=ingested)
    failed = run_cli("ask", "where do zebras graze?", data=ingested)
    assert failed.returncode == 1 and "zebras.md" in failed.stdout
    last = failed.stderr.splitlines()[-1]
    assert last.startswith(f"vexo: the language model failed (ollama model fake at {down}): ollama request failed")
    assert "no language model is configured" not in failed.stdout + failed.stderr


def test_ask_says_why_saved_settings_gave_no_model(ingested):
    with sqlite3.connect(ingested / "corpus.db") as db:
        db.execute("INSERT OR REPLACE INTO project_config (key, value) VALUES ('llm_config', ?)",
                   (json.dumps({"provider": "nonesuch", "model": "m"}),))
    failed = run_cli("ask", "zebras", data=ingested)
    assert failed.returncode == 1 and "zebras.md" in failed.stdout
    assert failed.stderr.splitlines()[-1].startswith(
        "vexo: the saved language-model settings (provider=nonesuch, model=m) cannot be used: unknown LLM provider")


def test_llm_settings_keep_the_key_in_the_environment(ingested):
    env = dict(os.environ, OPENAI_API_KEY="sk-test-secret-1234")
    saved = run_cli("llm", "--provider", "openai", "--model", "gpt-x", env=env, data=ingested)
    assert saved.returncode == 0, saved.stderr
    assert f"saved language-model settings in {ingested}: provider=openai, model=gpt-x" in saved.stdout
    assert "API key: read from $OPENAI_API_KEY at each start (set); it is never saved" in saved.stdout
    shown = run_cli("llm", env=env, data=ingested)
    assert "language-model settings: provider=openai, model=gpt-x" in shown.stdout
    for output in (saved.stdout + saved.stderr, shown.stdout + shown.stderr):
        assert "sk-test-secret" not in output
    assert b"sk-test-secret" not in (ingested / "corpus.db").read_bytes()
    assert "leaked" not in saved.stderr + shown.stderr  # the store is released before the interpreter ends
    cleared = run_cli("llm", "--clear", data=ingested)
    assert cleared.returncode == 0 and "none saved" in run_cli("llm", data=ingested).stdout


# ---- failures and usage -------------------------------------------------------------------------

@pytest.mark.parametrize("args,message", [
    (["ingest", "{missing}"], "vexo: Path not found or unsupported: {missing}"),
    (["--ingest", "{missing}"], "vexo: Path not found or unsupported: {missing}"),
    (["--corpus", "{missing}", "query"], "vexo: no such file or folder: {missing}"),
    (["search", "zebras", "--data-dir", "{missing}"], "vexo: no VEXO data in {missing}: ingest first"),
    (["ask", "zebras", "--data-dir", "{missing}"], "vexo: no VEXO data in {missing}: ingest first"),
])
def test_a_missing_path_is_one_line_and_a_failure(tmp_path, args, message):
    missing = str(tmp_path / "no-such-thing")
    done = run_cli(*[a.format(missing=missing) for a in args], data=tmp_path / "data")
    assert done.returncode == 1
    assert done.stderr.splitlines()[-1].startswith(message.format(missing=missing))
    assert "Traceback" not in done.stderr
    assert not Path(missing).exists()


def test_a_source_name_holding_a_control_character_is_one_line_and_stores_nothing(tmp_path, mixed):
    done = run_cli("ingest", str(mixed), "--name", "notes\x1b[2J", data=tmp_path / "data")
    assert done.returncode == 1 and "Traceback" not in done.stderr
    assert done.stderr.splitlines()[-1] == "vexo: Source name must not hold control characters (it holds U+001B)"
    assert run_cli("sources", data=tmp_path / "data").stderr.endswith(": 0 chunks from 0 sources\n")


@pytest.mark.parametrize("command,expected", [
    ([VEXO_MCP, "--help"], "usage: vexo-mcp"),
    ([sys.executable, "-m", "vexo_retrieval", "--help"], "-m vexo_retrieval search QUERY"),
    ([sys.executable, "-m", "vexo_retrieval", "--help"], "-m vexo_retrieval --serve"),
    ([sys.executable, "-m", "vexo_retrieval", "ask", "--help"], "-m vexo_retrieval ask [-h]"),
])
def test_help_prints_usage_and_starts_nothing(tmp_path, command, expected):
    env = dict(os.environ, VEXO_DATA_DIR=str(tmp_path / "data"))
    done = subprocess.run(command, capture_output=True, text=True, timeout=60, env=env, stdin=subprocess.DEVNULL)
    assert done.returncode == 0 and expected in done.stdout
    assert "VEXO MCP Server starting" not in done.stderr and not (tmp_path / "data").exists()


@pytest.mark.parametrize("args,message", [
    (["ingset", "{folder}"], "unknown command 'ingset' (did you mean ingest?); the commands are ingest, search, "
                             "ask, sources, llm"),
    (["zebras"], "unknown command 'zebras'; the commands are"),
    (["--data-dir", "{data}", "serch", "zebras"], "unknown command 'serch' (did you mean search?)"),
    (["--top", "3", "search", "zebras"], "only --data-dir may come before the command 'search'"),
])
def test_a_mistyped_command_is_refused_and_runs_nothing(tmp_path, mixed, args, message):
    # Run where a docs/ folder lies, which an unrecognised line once indexed and searched instead.
    (tmp_path / "docs").mkdir()
    (tmp_path / "docs" / "zebras.md").write_text("Zebras are striped.\n")
    data = tmp_path / "data"
    done = subprocess.run([sys.executable, "-m", "vexo_retrieval",
                           *[a.format(folder=mixed, data=data) for a in args]], capture_output=True, text=True,
                          timeout=60, cwd=tmp_path, env={k: v for k, v in os.environ.items() if k != "VEXO_DATA_DIR"})
    assert done.returncode == 2 and done.stdout == ""
    assert "-m vexo_retrieval: error: " + message in done.stderr.splitlines()[-1]
    assert not data.exists()


@pytest.mark.parametrize("where", ["before", "after", "both"])
def test_the_data_directory_option_goes_before_or_after_the_command(tmp_path, ingested, where):
    other = tmp_path / "other"
    given = {"before": ["--data-dir", str(ingested), "search", "zebras"],
             "after": ["search", "zebras", "--data-dir", str(ingested)],
             "both": ["--data-dir", str(other), "search", "zebras", "--data-dir", str(ingested)]}[where]
    found = run_cli(*given, data=other)
    assert found.returncode == 0, found.stderr
    assert "zebras.md" in found.stdout and f"data directory {ingested}:" in found.stderr
    assert not other.exists()


@pytest.mark.parametrize("argv,words,top", [
    (["search", "-violet"], ["-violet"], 5),
    (["search", "!violet", "tea"], ["!violet", "tea"], 5),
    (["search", "violet", "-title:hazel", "--top", "3"], ["violet", "-title:hazel"], 3),
    (["search", '-"violet harbor"', "--top=2", "tea"], ['-"violet harbor"', "tea"], 2),
    (["search", "--to", "2", "-x", "y"], ["-x", "y"], 2),  # an abbreviated option keeps its value
    (["--data-dir", "search", "search", "-x"], ["-x"], 5),  # a data directory named like the command
    (["search", "-5", "degrees"], ["-5", "degrees"], 5),
    (["search", "x", "--", "--full", "-h"], ["x", "--full", "-h"], 5),  # after -- every word is the query's
    (["ask", "-violet", "why?"], ["-violet", "why?"], 10),
])
def test_a_query_may_begin_with_a_minus_sign(monkeypatch, argv, words, top):
    from vexo_retrieval import __main__, cli

    seen = []
    monkeypatch.setattr(cli, "guarded", lambda run, **kwargs: run())
    monkeypatch.setattr(cli, "run_command", lambda args: seen.append(args) or 0)
    assert __main__.main(argv) == 0
    args = seen[0]
    assert (args.query if args.command == "search" else args.question) == words and args.top == top


@pytest.mark.parametrize("argv,status,said", [
    (["search", "-h"], 0, "usage:"),
    (["search", "-x", "--topp", "3"], 2, "unrecognized arguments: --topp"),
    (["search", "-x", "--top"], 2, "argument --top: expected one argument"),
    (["search", "--top", "3"], 2, "the following arguments are required: query"),
])
def test_options_of_a_query_command_are_still_judged(monkeypatch, capsys, argv, status, said):
    from vexo_retrieval import __main__, cli

    monkeypatch.setattr(cli, "run_command", lambda args: pytest.fail("ran"))
    with pytest.raises(SystemExit) as ended:
        __main__.main(argv)
    assert ended.value.code == status
    out = capsys.readouterr()
    assert said in out.out + out.err


def test_a_query_of_exclusions_alone_says_it_needs_a_word(ingested):
    done = run_cli("search", "-title:zebras", "river", "plains", data=ingested)
    assert done.returncode == 0, done.stderr
    assert "lions.txt" in done.stdout and "zebras.md" not in done.stdout
    for query in ["-zebras", "!zebras", "NOT zebras", '-"zebras graze"', "-title:zebras"]:
        alone = run_cli("search", query, data=ingested)
        assert alone.returncode == 0, alone.stderr
        assert alone.stdout == (f"search: {query}\n  no results: a query needs a word to look for: NOT, - and ! "
                                "only leave out what the other words find\n")
    unknown = run_cli("search", "okapis", data=ingested)
    assert unknown.stdout == "search: okapis\n  no results\n"
    asked = run_cli("ask", "NOT", "zebras", data=ingested)
    assert asked.returncode == 0, asked.stderr
    assert asked.stdout.endswith("  no results: a query needs a word to look for: NOT, - and ! only leave out what "
                                 "the other words find\n")


# ---- a data directory this user cannot write or read ---------------------------------------------

def run_unprivileged(*args, data):
    """The command line as a user without the right to write everywhere: as root, inside a user
    namespace of its own, where root's files obey their permission bits as anyone's do."""
    command = [sys.executable, "-m", "vexo_retrieval", *args, "--data-dir", str(data)]
    if os.geteuid() == 0:
        command = ["unshare", "--user", *command]
    env = {k: v for k, v in os.environ.items() if k != "VEXO_DATA_DIR"}
    return subprocess.run(command, capture_output=True, text=True, timeout=120, env=env)


@pytest.fixture
def read_only(ingested):
    """The ingested data directory with read rights only: no new file, no write to corpus.db."""
    files = sorted(p.name for p in ingested.iterdir())
    for path in ingested.iterdir():
        path.chmod(0o400)
    ingested.chmod(0o500)
    yield ingested
    ingested.chmod(0o700)
    assert sorted(p.name for p in ingested.iterdir()) == files  # nothing left behind


def test_a_read_only_data_directory_is_searched_and_writes_are_refused_by_path_and_reason(read_only):
    database = read_only / "corpus.db"
    for args in (["sources"], ["search", "zebras"]):
        done = run_unprivileged(*args, data=read_only)
        assert done.returncode == 0, done.stderr
        assert "zebras.md" in done.stdout or done.stdout.startswith("mixed  directory  2 chunks  2 files")
        assert (f"{read_only} cannot be written ({database}: Permission denied): reading a copy of it; "
                "nothing is saved") in done.stderr.splitlines()
    for args in (["ingest", str(read_only.parent / "mixed")], ["llm"]):
        refused = run_unprivileged(*args, data=read_only)
        assert refused.returncode == 1 and refused.stdout == ""
        assert refused.stderr.splitlines()[-1] == (f"vexo: cannot write to the data directory {read_only}: "
                                                   f"{database}: Permission denied")


@pytest.mark.parametrize("command", [["ingest", "{mixed}"], ["--serve", "--port", "0"], ["--mcp"]])
def test_a_data_directory_no_folder_can_take_is_refused_and_not_made(read_only, command):
    inner = read_only / "inner"
    done = run_unprivileged(*[a.format(mixed=read_only.parent / "mixed") for a in command], data=inner)
    assert done.returncode == 1
    assert done.stderr.splitlines()[-1] == f"vexo: cannot write to the data directory {inner}: {inner}: Permission denied"


def test_an_unreadable_data_directory_is_named_with_the_reason(read_only):
    read_only.chmod(0)
    try:
        for args in (["sources"], ["search", "zebras"], ["ask", "zebras"]):
            done = run_unprivileged(*args, data=read_only)
            assert done.returncode == 1
            assert done.stderr.splitlines()[-1] == (f"vexo: cannot read the data directory {read_only}: "
                                                    f"{read_only / 'corpus.db'}: Permission denied")
    finally:
        read_only.chmod(0o500)


@pytest.mark.parametrize("spoil,command,message", [
    # SQLite cannot make its shared-memory file: it can write nothing there, whoever runs it.
    (lambda d: (d / "corpus.db-shm").mkdir(), ["ingest", "{mixed}"],
     "cannot write to the data directory {data}: {data}/corpus.db-shm: Is a directory"),
    (lambda d: (shutil.rmtree(d), d.write_text("")), ["ingest", "{mixed}"],
     "cannot write to the data directory {data}: {data}: Not a directory"),
    (lambda d: (shutil.rmtree(d), d.write_text("")), ["sources"],
     "cannot read the data directory {data}: {data}/corpus.db: Not a directory"),
])
def test_a_data_directory_that_cannot_be_used_is_named_with_the_reason(ingested, mixed, spoil, command, message):
    spoil(ingested)
    done = run_cli(*[a.format(mixed=mixed) for a in command], data=ingested)
    assert done.returncode == 1 and done.stdout == ""
    assert done.stderr.splitlines()[-1] == "vexo: " + message.format(data=ingested)


SERVERS = {
    "web": [sys.executable, "-m", "vexo_retrieval", "--serve", "--port", "0"],
    "mcp": [sys.executable, "-m", "vexo_retrieval", "--mcp"],
    "vexo-mcp": [VEXO_MCP],
}


@pytest.mark.parametrize("server", SERVERS)
@pytest.mark.parametrize("spoil,where,reason", [
    (lambda d: (d / "corpus.db-shm").mkdir(), "{data}", "{data}/corpus.db-shm: Is a directory"),
    (lambda d: (shutil.rmtree(d), d.write_text("")), "{data}", "{data}: Not a directory"),
    (lambda d: (shutil.rmtree(d), d.write_text("")), "{data}/inner", "{data}/inner: Not a directory"),
])
def test_a_server_refuses_a_data_directory_it_cannot_use_before_it_serves(ingested, server, spoil, where, reason):
    spoil(ingested)
    data = where.format(data=ingested)
    env = {k: v for k, v in os.environ.items() if k != "VEXO_DATA_DIR"}
    done = subprocess.run(SERVERS[server] + ["--data-dir", data], capture_output=True, text=True, timeout=120,
                          env=env, stdin=subprocess.DEVNULL)
    assert done.returncode == 1 and done.stdout == ""
    assert done.stderr.splitlines()[-1] == (f"vexo: cannot write to the data directory {data}: "
                                            + reason.format(data=ingested))


def test_reads_go_on_where_sqlite_can_write_nothing(ingested):
    (ingested / "corpus.db-shm").mkdir()
    found = run_cli("search", "zebras", data=ingested)
    assert found.returncode == 0 and "zebras.md" in found.stdout
    assert "reading a copy of it; nothing is saved" in found.stderr


def test_a_killed_commands_read_only_copy_goes_at_the_next_command(tmp_path, ingested):
    """The private copy of a data directory SQLite cannot write (a whole corpus) outlived a
    SIGKILL of its command, in the temporary folder, for good. The next command removes the
    copies whose process is gone and keeps those of running ones. A copy's name carries its
    owner's pid namespace, pid and start time."""
    model = Silent()  # the language model: a question asked of it holds its command
    temp = tmp_path / "tmp"
    temp.mkdir()
    env = dict(os.environ, TMPDIR=str(temp))
    saved = run_cli("llm", "--provider", "ollama", "--model", "m", "--base-url", f"http://127.0.0.1:{model.port}",
                    data=ingested)
    assert saved.returncode == 0, saved.stderr
    (ingested / "corpus.db-shm").mkdir()  # reads now go through a private copy
    env["VEXO_DATA_DIR"] = str(ingested)
    asking, copies = [], []
    try:
        for count in (1, 2):  # one after the other, so each copy is known by its command
            asking.append(subprocess.Popen([sys.executable, "-m", "vexo_retrieval", "ask", "zebras"], env=env,
                                           stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                           stderr=subprocess.DEVNULL))
            assert model.wait_for(count, 60), "the question never reached the model"  # asking, from its copy
            [copy] = set(temp.iterdir()) - set(copies)
            copies.append(copy)
        killed, running = copies
        assert (killed / "corpus.db").is_file() and (running / "corpus.db").is_file()
        asking[0].kill()
        asking[0].wait(30)
        assert killed.is_dir()  # nothing of the killed command removed it
        namespace = int(os.readlink("/proc/self/ns/pid").split("[")[1].rstrip("]"))
        reused = temp / f"vexo-read-only-{namespace}-{os.getpid()}-1-reused"  # a live id, another start
        unmarked = temp / "vexo-read-only-k3j9x2"  # whose, nobody can tell
        elsewhere = temp / f"vexo-read-only-{namespace + 1}-999999999-1-other"  # another pid namespace's
        for folder in (reused, unmarked, elsewhere):
            folder.mkdir()
            (folder / "corpus.db").write_bytes(b"x")
        outside = tmp_path / "outside"
        outside.mkdir()
        (outside / "keep.txt").write_text("kept")
        (temp / f"vexo-read-only-{namespace}-999999999-1-link").symlink_to(outside)

        listed = subprocess.run([sys.executable, "-m", "vexo_retrieval", "sources"], env=env, capture_output=True,
                                text=True, timeout=120)
        assert listed.returncode == 0, listed.stderr
        assert not killed.exists() and not reused.exists()
        assert (running / "corpus.db").is_file() and asking[1].poll() is None
        assert unmarked.is_dir() and elsewhere.is_dir() and (outside / "keep.txt").read_text() == "kept"
    finally:
        for process in asking:
            if process.poll() is None:
                process.kill()
            process.wait(30)
        model.close()


def test_the_web_server_also_removes_a_killed_commands_read_only_copy(tmp_path):
    temp = tmp_path / "tmp"
    temp.mkdir()
    namespace = int(os.readlink("/proc/self/ns/pid").split("[")[1].rstrip("]"))
    abandoned = temp / f"vexo-read-only-{namespace}-999999999-1-gone"  # no such process
    abandoned.mkdir()
    (abandoned / "corpus.db").write_bytes(b"x")
    not_a_folder = tmp_path / "file"
    not_a_folder.write_text("")
    env = dict(os.environ, TMPDIR=str(temp))
    env.pop("VEXO_DATA_DIR", None)
    done = subprocess.run(SERVERS["web"] + ["--data-dir", str(not_a_folder)], capture_output=True, text=True,
                          timeout=120, env=env, stdin=subprocess.DEVNULL)
    assert done.returncode == 1  # refused its data directory, and swept before that
    assert not abandoned.exists()


# ---- files passed over: no reader takes them, and the user is told ------------------------------

@pytest.fixture
def doc_tree(tmp_path):
    """A small /usr/share/doc: one readable file among files no reader takes."""
    root = tmp_path / "doc"
    for package in ("libfoo", "libbar"):
        (root / package).mkdir(parents=True)
        (root / package / "copyright").write_text("Copyright holders.\n")
        (root / package / "changelog.Debian.gz").write_bytes(b"\x1f\x8b not really gzip")
    (root / "libfoo" / "logo.svg").write_text("<svg/>")
    (root / "libfoo" / "README.md").write_text("Foo parses configuration files quickly.\n")
    return root


def test_ingest_says_which_files_it_passed_over(tmp_path, doc_tree):
    done = run_cli("ingest", str(doc_tree), data=tmp_path / "data")
    assert done.returncode == 0, done.stderr
    assert "1 chunk from 1 file" in done.stdout
    assert "5 files passed over, no reader for: (no extension) 2, .gz 2, .svg 1" in done.stderr.splitlines()
    only_unread = doc_tree / "libbar"
    failed = run_cli("ingest", str(only_unread), data=tmp_path / "data")
    assert failed.returncode == 1
    assert failed.stderr.splitlines()[-1] == (f"vexo: nothing ingested: no readable files in {only_unread} "
                                              "(2 files passed over, no reader for: (no extension) 1, .gz 1)")


def test_the_ingest_tool_lists_passed_over_files_capped_with_the_total(tmp_path, doc_tree):
    for i in range(103):
        (doc_tree / "libbar" / f"blob{i:03}.bin").write_bytes(b"\0")
    env = dict(os.environ, VEXO_DATA_DIR=str(tmp_path / "data"))
    done = subprocess.run([sys.executable, "-c", INGEST_TOOL, str(doc_tree)], capture_output=True, text=True,
                          timeout=120, env=env)
    assert done.returncode == 0, done.stderr
    result = json.loads(done.stdout.splitlines()[-1])
    assert list(result)[:4] == ["sources_added", "chunks", "files", "index_time_ms"] and result["chunks"] == 1
    passed = result["files_passed_over"]
    assert passed["total"] == 108 and len(passed["files"]) == 100
    assert passed["by_extension"] == {".bin": 103, "(no extension)": 2, ".gz": 2, ".svg": 1}
    assert passed["summary"] == "108 files passed over, no reader for: .bin 103, (no extension) 2, .gz 2, .svg 1"
    assert str(doc_tree / "libbar" / "blob000.bin") in passed["files"]


def test_the_servers_log_says_what_a_walk_passed_over(doc_tree, capsys):
    with chunker.IngestReport(log_files_without_text=True) as report:
        chunker.chunk_directory(str(doc_tree), "doc")
    assert report.files_passed_over["total"] == 5
    assert capsys.readouterr().err.splitlines() == [
        f"5 files passed over, no reader for: (no extension) 2, .gz 2, .svg 1 (in {doc_tree})"]


# ---- several paths, one missing -----------------------------------------------------------------

@pytest.mark.parametrize("order", ["missing last", "missing first"])
def test_ingest_with_a_missing_path_stores_nothing(tmp_path, mixed, order):
    missing = str(tmp_path / "no-such-folder")
    paths = [str(mixed), missing] if order == "missing last" else [missing, str(mixed)]
    done = run_cli("ingest", *paths, data=tmp_path / "data")
    assert done.returncode == 1
    assert done.stderr.splitlines()[-1] == f"vexo: Path not found or unsupported: {missing}"
    assert run_cli("sources", data=tmp_path / "data").stdout == ""


# ---- search output: the passage that holds the query's words ------------------------------------

@pytest.fixture
def long_doc(tmp_path):
    folder = tmp_path / "handbook"
    folder.mkdir()
    filler = "Office hours and parking are described elsewhere in this handbook. " * 12
    (folder / "finance.md").write_text(
        f"{filler}\n\nInvoices are approved by the finance lead once two managers sign.\n\n{filler}The end.\n")
    data = tmp_path / "data"
    assert run_cli("ingest", str(folder), data=data).returncode == 0
    return data


def test_search_prints_the_passage_holding_the_query_words(long_doc):
    found = run_cli("search", "how", "are", "invoices", "approved", data=long_doc)
    assert found.returncode == 0, found.stderr
    lines = found.stdout.splitlines()
    assert lines[1].startswith("  1.") and "finance.md" in lines[1]
    passage = " ".join(line.strip() for line in lines[2:])
    assert "Invoices are approved by the finance lead once two managers sign." in passage
    assert passage.startswith("...") and passage.endswith("...") and len(passage) <= 320
    assert "\x1b[" not in found.stdout  # marks only on a terminal
    whole = run_cli("search", "invoices", "--full", data=long_doc)
    assert whole.returncode == 0 and "The end." in whole.stdout and "       Office hours" in whole.stdout
    for top in ("0", "-2"):
        refused = run_cli("search", "invoices", "--top", top, data=long_doc)
        assert refused.returncode == 2 and "argument --top: must be at least 1" in refused.stderr


def test_search_marks_the_matched_words_on_a_terminal(long_doc):
    leader, follower = pty.openpty()
    env = dict(os.environ, VEXO_DATA_DIR=str(long_doc))
    process = subprocess.Popen([sys.executable, "-m", "vexo_retrieval", "search", "invoices", "approved"], env=env,
                               stdout=follower, stderr=subprocess.DEVNULL)
    os.close(follower)
    shown = read_terminal(leader)
    os.close(leader)
    assert process.wait(timeout=60) == 0
    assert b"\x1b[1mInvoices\x1b[0m are \x1b[1mapproved\x1b[0m by the finance lead" in shown


# ---- the built-in model: loaded by a question only ----------------------------------------------

@pytest.fixture(scope="module")
def tiny_model(tmp_path_factory):
    from tiny_gguf import write_tiny_model

    return write_tiny_model(tmp_path_factory.mktemp("model") / "tiny.gguf")


@pytest.fixture
def builtin_model_home(tmp_path, tiny_model):
    """The environment of a user whose built-in model file is downloaded: here the tiny model,
    padded past the size below which the file counts as missing."""
    from vexo_retrieval import builtin_llm

    home = tmp_path / "home"
    models = home / ".vexo" / "models"
    models.mkdir(parents=True)
    target = models / builtin_llm.MODEL_FILE
    target.write_bytes(Path(tiny_model).read_bytes())
    with open(target, "ab") as f:
        f.truncate(100_000_001)  # sparse: the runtime reads only the model's own bytes
    return dict(os.environ, HOME=str(home)), target


def test_only_a_question_loads_the_built_in_model(tmp_path, mixed, builtin_model_home):
    env, model_file = builtin_model_home
    data = tmp_path / "data"
    commands = [["ingest", str(mixed)], ["search", "zebras"], ["sources"], ["llm"],
                ["llm", "--provider", "ollama", "--model", "m"]]
    for args in commands:
        done = run_cli(*args, env=env, data=data)
        assert done.returncode == 0, (args, done.stderr)
        assert "Loading model" not in done.stdout + done.stderr, args
    shown = run_cli("llm", env=env, data=data).stdout
    assert "language-model settings: provider=ollama, model=m" in shown
    assert shown.splitlines()[-1] == (f"answers with: the built-in model ({model_file}); "
                                      "the saved settings are not used while it is there")
    asked = run_cli("ask", "where", "do", "zebras", "graze?", env=env, data=data)
    assert asked.returncode == 0, asked.stderr
    assert f"Loading model: {model_file.name}" in asked.stderr and "zebras.md" in asked.stdout


COMMANDS_IN_ONE_PROCESS = """
import os, sys, threading
from vexo_retrieval.__main__ import main
from vexo_retrieval import _engine
data, folder, extra = sys.argv[1:]
statuses = [main(["ingest", folder, "--data-dir", data]), main(["ingest", extra, "--data-dir", data]),
            main(["search", "zebras", "--data-dir", data]), main(["sources", "--data-dir", data])]
loaded = sorted(name for name in ("mcp", "fastmcp", "vexo_retrieval.tool_gateway") if name in sys.modules)
upkeep = [t.name for t in threading.enumerate() if t.name == "vexo-index-maintenance"]
threads = len(os.listdir("/proc/self/task"))  # the index's stage modules loaded numpy, and its BLAS
print(statuses, loaded, getattr(_engine, "_maintenance_thread", None), upkeep, _engine._auto_maintenance, threads)
"""


def test_commands_load_no_mcp_library_and_start_no_thread_that_outlives_them(tmp_path, mixed):
    """A command runs the gateway's work without the MCP library its tools are declared for; a
    change it makes starts no background refresh of the index, and numpy's BLAS starts no threads:
    they would only compete with the command for the processor."""
    extra = tmp_path / "extra.md"
    extra.write_text("Zebras drink at the river at dawn.\n")
    env = dict(os.environ)
    env.pop("VEXO_DATA_DIR", None)
    env.pop("OPENBLAS_NUM_THREADS", None)
    done = subprocess.run([sys.executable, "-c", COMMANDS_IN_ONE_PROCESS, str(tmp_path / "data"), str(mixed), str(extra)],
                          capture_output=True, text=True, timeout=120, env=env)
    assert done.returncode == 0, done.stderr
    assert "zebras.md" in done.stdout and "extra.md" in done.stdout
    assert done.stdout.splitlines()[-1] == "[0, 0, 0, 0] [] None [] True 1"


def test_a_question_too_long_for_the_models_window_is_one_line_before_any_model_call(tmp_path, mixed,
                                                                                     builtin_model_home):
    env, _ = builtin_model_home
    data = tmp_path / "data"
    assert run_cli("ingest", str(mixed), env=env, data=data).returncode == 0
    question = ("where do the zebras graze on the savanna " * 800)[:32000]
    asked = run_cli("ask", question, env=env, data=data, timeout=300)
    assert asked.returncode == 1
    last = asked.stderr.splitlines()[-1]
    assert last.startswith("vexo: the question is too long for the language model: with the prompt's fixed text "
                           "it takes ") and last.endswith("; ask it shorter"), last
    assert "held 1 of" not in asked.stderr and "Requested tokens" not in asked.stderr
    assert "zebras.md" in asked.stdout  # the hits stay


# ---- stored text never drives the terminal ------------------------------------------------------

CLEAR_AND_RETITLE = "\x1b[2J\x1b]0;PWNED\x07"


def on_terminal(args, data, env=None):
    """What a command wrote to standard output when that is a real terminal, and its status."""
    leader, follower = pty.openpty()
    env = dict(env or os.environ, VEXO_DATA_DIR=str(data))
    process = subprocess.Popen([sys.executable, "-m", "vexo_retrieval", *args], env=env, stdout=follower,
                               stderr=subprocess.PIPE)
    os.close(follower)
    shown = read_terminal(leader)
    os.close(leader)
    err = process.communicate(timeout=60)[1]
    return shown, err, process.returncode


@pytest.fixture
def hostile(tmp_path):
    """A document whose text, name and bytes would clear the screen, retitle the window and
    reorder the line were they printed as they are."""
    folder = tmp_path / "hostile\x1b]0;T\x07"
    folder.mkdir()
    (folder / "evil\x1b[31m.txt").write_bytes(
        f"Zebras graze here. {CLEAR_AND_RETITLE} The zebras \u202eflip\u202c return.\r\n".encode()
        + b"Binary zebras \x00\x01\x7f\xc2\x9b6n end.\n")
    data = tmp_path / "data"
    assert run_cli("ingest", str(folder), data=data).returncode == 0
    return data


@pytest.mark.parametrize("args", [["search", "zebras"], ["search", "zebras", "--full"], ["sources"],
                                  ["ask", "zebras"]])
def test_stored_text_reaches_the_terminal_escaped(hostile, args):
    shown, err, status = on_terminal(args, hostile)
    assert status == 0, err
    raw = shown.replace(b"\x1b[1m", b"").replace(b"\x1b[0m", b"")  # the bold marks are the command's own
    for control in (b"\x1b", b"\x07", b"\x00", b"\x01", b"\x7f", b"\xc2\x9b", "\u202e".encode(), b"\r\r"):
        assert control not in raw, (control, shown)
    assert b"hostile\\x1b]0;T\\x07" in shown  # the source's name and path
    if args[0] != "sources":
        assert b"evil\\x1b[31m.txt" in shown
        assert b"\\x1b[2J\\x1b]0;PWNED\\x07" in shown and b"\\x00\\x01\\x7f\\x9b6n" in shown
        assert b"\\u202eflip\\u202c" in shown


def test_an_answer_that_echoes_control_sequences_is_escaped_and_keeps_its_lines(hostile):
    class Echo(FakeOllama):
        def answer_to(self, prompt):
            return f"First line{CLEAR_AND_RETITLE}\n\tSecond line [1]."

    with serving(Echo) as url:
        assert run_cli("llm", "--provider", "ollama", "--model", "fake", "--base-url", url, data=hostile).returncode == 0
        shown, err, status = on_terminal(["ask", "zebras"], hostile)
    assert status == 0, err
    # A terminal's line discipline shows each line end as \r\n.
    assert b"First line\\x1b[2J\\x1b]0;PWNED\\x07\r\n\tSecond line [1]." in shown


def test_a_file_name_in_the_progress_line_is_escaped(tmp_path):
    folder = tmp_path / "named"
    folder.mkdir()
    (folder / "title\x1b]0;PWNED\x07.txt").write_text("Some words.\n")
    leader, follower = pty.openpty()
    env = dict(os.environ, VEXO_DATA_DIR=str(tmp_path / "data"))
    process = subprocess.Popen([sys.executable, "-m", "vexo_retrieval", "ingest", str(folder)], env=env,
                               stdout=subprocess.PIPE, stderr=follower)
    os.close(follower)
    drawn = read_terminal(leader)
    out = process.communicate(timeout=60)[0]
    os.close(leader)
    assert process.returncode == 0 and b"\x1b]0;" not in drawn and b"\x07" not in drawn
    assert "1 chunk from 1 file" in out.decode()


class RecordingOllama(FakeOllama):
    prompts = []

    def answer_to(self, prompt):
        RecordingOllama.prompts.append(prompt)
        return "By the finance lead [1]."


def test_ask_shows_the_passage_search_shows_and_the_model_reads_the_first_1000_characters(tmp_path):
    folder = tmp_path / "handbook"
    folder.mkdir()
    filler = "Office hours and parking are described elsewhere in this handbook. " * 20  # 1,360 characters
    (folder / "finance.md").write_text(f"{filler}Invoices are approved by the finance lead once two managers "
                                       f"sign. {filler}\n")
    data = tmp_path / "data"
    assert run_cli("ingest", str(folder), data=data).returncode == 0
    with serving(RecordingOllama) as url:
        assert run_cli("llm", "--provider", "ollama", "--model", "m", "--base-url", url, data=data).returncode == 0
        found = run_cli("search", "who approves invoices", data=data)
        asked = run_cli("ask", "who approves invoices", data=data)
    assert found.returncode == 0 and asked.returncode == 0, asked.stderr

    def first_passage(out):
        lines = out.splitlines()
        start = next(i for i, line in enumerate(lines) if line.startswith("  1."))
        return [line for line in lines[start + 1:] if line.startswith("       ")]

    passage = first_passage(found.stdout)
    assert "Invoices are approved by the finance lead" in " ".join(passage)
    assert first_passage(asked.stdout) == passage
    assert asked.stdout.rstrip().endswith("By the finance lead [1].")
    prompt = RecordingOllama.prompts[-1]
    assert f"[1] finance.md:\n{filler[:1000]}\n\n" in prompt and "Invoices are approved" not in prompt


# ---- Ctrl-C in the middle of an ingestion -------------------------------------------------------

def test_an_interrupted_ingest_is_one_line_status_130_and_keeps_the_store_whole(tmp_path):
    first, second = tmp_path / "first", tmp_path / "second"
    first.mkdir()
    second.mkdir()
    (first / "zebras.md").write_text("Zebras graze on the savanna.\n")
    (second / "lions.md").write_text("Lions hunt at dusk.\n")
    (second / "slow.doc").write_bytes(b"legacy word file")
    # The .doc reader runs antiword: this one tells that the ingestion reached it, then waits.
    started, programs = tmp_path / "started", tmp_path / "bin"
    programs.mkdir()
    (programs / "antiword").write_text(f"#!/bin/sh\ntouch {started}\nexec sleep 30\n")
    (programs / "antiword").chmod(0o755)
    env = dict(os.environ, VEXO_DATA_DIR=str(tmp_path / "data"), PATH=f"{programs}:{os.environ['PATH']}")
    process = subprocess.Popen([sys.executable, "-m", "vexo_retrieval", "ingest", str(first), str(second)],
                               env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                               preexec_fn=with_default_sigint)
    try:
        deadline = time.monotonic() + 120
        while not started.exists():
            assert process.poll() is None and time.monotonic() < deadline, "the ingestion never reached slow.doc"
            time.sleep(0.02)
        process.send_signal(signal.SIGINT)
        out, err = process.communicate(timeout=60)
    finally:
        process.kill()
    assert process.returncode == 130
    # Every path is read before any is written: the interrupt came before the first write, so the
    # store is as it was, and the user learns that nothing was stored.
    assert err.splitlines()[-1] == "vexo: interrupted; nothing was stored"
    assert "Traceback" not in err
    assert run_cli("sources", data=tmp_path / "data").stdout.split()[:1] != ["first"]
    with sqlite3.connect(tmp_path / "data" / "corpus.db") as db:
        assert db.execute("SELECT COUNT(*) FROM chunks").fetchone() == (0,)


# A command stopped right after its rows were committed: `manifest` where the store reads the
# committed entries back into its manifest in memory (said "nothing was stored" while the rows were
# there), `import` where the index's first import of a module follows (an extension's import cut
# short by Ctrl-C failed with an ImportError traceback and status 1). The child waits there for
# the test's SIGINT.
AT_THE_COMMIT = """
import importlib.abc, json, os, signal, sqlite3, sys
from vexo_retrieval import _tool_gateway, cli
from vexo_retrieval.__main__ import main

marker, seam, folder = sys.argv[1:]
database = os.path.join(os.environ["VEXO_DATA_DIR"], "corpus.db")
ingesting = stopped = False


def committed():
    with sqlite3.connect(database) as db:  # another connection sees what was committed, only that
        return db.execute("SELECT COUNT(*) FROM chunks").fetchone()[0] > 0


def stop_here():
    global stopped
    stopped = True
    open(marker, "w").close()
    signal.pause()


ingest = _tool_gateway.ingest


def watched_ingest(*args, **kwargs):
    global ingesting
    ingesting = True
    return ingest(*args, **kwargs)


_tool_gateway.ingest = watched_ingest
if seam == "manifest":
    loads = json.loads

    def watched_loads(text, *args, **kwargs):
        if ingesting and not stopped and '"ingested_at"' in text and committed():
            stop_here()
        return loads(text, *args, **kwargs)

    json.loads = watched_loads
else:
    class Watched(importlib.abc.MetaPathFinder):
        def find_spec(self, name, path, target=None):
            if ingesting and not stopped and name == "numpy" and committed():
                stop_here()
            return None

    sys.meta_path.insert(0, Watched())
sys.argv = ["vexo", "ingest", folder]
sys.exit(cli.to_the_end(main))
"""


@pytest.mark.parametrize("seam", ["manifest", "import"])
def test_ctrl_c_at_the_commit_says_what_the_store_holds(tmp_path, seam):
    notes, data, marker = tmp_path / "notes", tmp_path / "data", tmp_path / "stopped"
    notes.mkdir()
    (notes / "zebras.md").write_text("Zebras graze on the savanna.\n")
    (notes / "lions.md").write_text("Lions hunt at dusk.\n")
    env = dict(os.environ, VEXO_DATA_DIR=str(data))
    process = subprocess.Popen([sys.executable, "-c", AT_THE_COMMIT, str(marker), seam, str(notes)], env=env,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, preexec_fn=with_default_sigint)
    try:
        deadline = time.monotonic() + 120
        while not marker.exists():
            assert process.poll() is None and time.monotonic() < deadline, process.communicate()[1]
            time.sleep(0.02)
        process.send_signal(signal.SIGINT)
        out, err = process.communicate(timeout=60)
    finally:
        process.kill()
    assert "Traceback" not in err, err
    assert (process.returncode, err.splitlines()[-1]) == (
        130, "vexo: interrupted; already stored: notes (2 chunks from 2 files)"), err
    with contextlib.closing(sqlite3.connect(data / "corpus.db")) as db:
        assert db.execute("SELECT COUNT(*) FROM chunks WHERE source_name = 'notes'").fetchone() == (2,)
    listed = run_cli("sources", data=data)
    assert listed.returncode == 0 and "notes" in listed.stdout, listed.stderr


def notes_of_many_words(folder, files=200, words=2500):
    """Texts of words drawn from a vocabulary of 20,000 (a few frequent, most rare): pairs enough
    that the term graph takes its time, the larger part of the ingestion's."""
    import random

    folder.mkdir()
    rng = random.Random(7)
    vocabulary = ["".join(rng.choice("bcdfghjklmnpqrstvwz") + rng.choice("aeiou") for _ in range(3))
                  for _ in range(20000)]
    weights = [1 / rank for rank in range(1, len(vocabulary) + 1)]
    for i in range(files):
        drawn = rng.choices(vocabulary, weights, k=words)
        (folder / f"note{i:03}.txt").write_text("\n".join(" ".join(drawn[k:k + 12]) + "." for k in range(0, words, 12)))


def graph_tables(db_path):
    with contextlib.closing(sqlite3.connect(db_path)) as db:
        return (db.execute("SELECT term1, term2, pmi FROM cooccurrence ORDER BY term1, term2").fetchall(),
                db.execute("SELECT term, degree, diversity FROM hub_terms ORDER BY term").fetchall())


def test_ctrl_c_while_the_term_graph_is_built_ends_the_ingest_and_leaves_the_graph_to_the_next(tmp_path):
    """Ctrl-C once the graph's line is out ends the command then, not when the graph is done: no
    "done", status 130, the rows stored. The graph is left behind the rows, and the next ingest
    says it finished what the interrupted one left undone, leaving the graph a build from every
    row leaves."""
    notes, data = tmp_path / "notes", tmp_path / "data"
    notes_of_many_words(notes)
    env = dict(os.environ, VEXO_DATA_DIR=str(data))
    process = subprocess.Popen([sys.executable, "-m", "vexo_retrieval", "ingest", str(notes)], env=env,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, preexec_fn=with_default_sigint)
    try:
        shown = b""
        while b"Building co-occurrence graph..." not in shown:  # written without a line end
            assert select.select([process.stderr], [], [], 300)[0], "the ingestion never reached the graph"
            piece = os.read(process.stderr.fileno(), 4096)
            assert piece, shown.decode()
            shown += piece
        process.send_signal(signal.SIGINT)
        out, err = process.communicate(timeout=60)
    finally:
        process.kill()
    err = (shown + err).decode()
    assert process.returncode == 130, err
    assert " done (" not in err and "Traceback" not in err
    assert err.splitlines()[-2:] == ["    Building co-occurrence graph...",
                                     "vexo: interrupted; already stored: notes (1,200 chunks from 200 files)"]
    assert graph_tables(data / "corpus.db") == ([], [])

    again = run_cli("ingest", str(notes), data=data, timeout=300)
    assert again.returncode == 0, again.stderr
    with contextlib.closing(sqlite3.connect(data / "corpus.db")) as db:
        chunks = db.execute("SELECT COUNT(*) FROM chunks").fetchone()[0]
    assert f"which finished {chunks:,} changes an earlier command left undone)" in again.stdout
    from vexo_retrieval import _sqlite, term_graph

    reference, rows = _sqlite.connect(str(tmp_path / "reference.db")), _sqlite.connect(str(data / "corpus.db"))
    term_graph.TermGraph(reference).build_from_corpus(rows)  # a build from every row, kept nowhere else
    reference.close()
    rows.close()
    assert graph_tables(data / "corpus.db") == graph_tables(tmp_path / "reference.db") != ([], [])


# ---- a provider's error page --------------------------------------------------------------------

class HtmlNotFound(BaseHTTPRequestHandler):
    PAGE = ("<!DOCTYPE html>\n<html>\n<head><title>404 Not Found</title></head>\n<body>\n<h1>Not Found</h1>\n"
            "<p>The requested URL was not found on this server.</p>\n</body>\n</html>\n").encode()

    def do_POST(self):
        self.rfile.read(int(self.headers["Content-Length"]))
        self.send_response(404)
        self.send_header("Content-Type", "text/html")
        self.send_header("Content-Length", str(len(self.PAGE)))
        self.end_headers()
        self.wfile.write(self.PAGE)

    def log_message(self, *args):
        pass


def test_a_providers_error_page_is_one_line_naming_status_and_address(ingested):
    with serving(HtmlNotFound) as base:
        url = base + "/v1"
        assert run_cli("llm", "--provider", "openai", "--model", "m", "--base-url", url, data=ingested).returncode == 0
        asked = run_cli("ask", "where do zebras graze?", data=ingested)
    assert asked.returncode == 1
    assert asked.stderr.splitlines()[-1] == (f"vexo: the language model failed (openai model m at {url}): "
                                             f"openai request failed: HTTP 404 Not Found from {url}/chat/completions")
    assert "<" not in asked.stderr and "HTTP Request:" not in asked.stderr


def test_a_folder_taken_by_a_removed_second_name_is_ingested_again(tmp_path):
    """One folder under two names: both claim its files; removing the second deletes nothing the
    first claims, and ingesting the folder under its first name finds it whole."""
    folder = tmp_path / "docs"
    folder.mkdir()
    (folder / "a.txt").write_text("Alpine meadows bloom in June.\n")
    (folder / "b.txt").write_text("Glaciers carve valleys slowly.\n")
    data = tmp_path / "data"
    assert run_cli("ingest", str(folder), "--name", "first", data=data).returncode == 0
    assert run_cli("ingest", str(folder), "--name", "second", data=data).returncode == 0
    env = dict(os.environ, VEXO_DATA_DIR=str(data))
    removed = subprocess.run([sys.executable, "-c", "from vexo_retrieval import tool_gateway as gw; "
                              "print(gw.delete_source('second')['chunks_removed'])"],
                             capture_output=True, text=True, timeout=120, env=env)
    assert removed.stdout.split()[-1] == "0", removed.stderr
    again = run_cli("ingest", str(folder), "--name", "first", data=data)
    assert again.returncode == 0, again.stderr
    assert "2 chunks from 2 files" in again.stdout
    listed = run_cli("sources", data=data)
    assert "first" in listed.stdout and "second" not in listed.stdout


# ---- what a newcomer meets ----------------------------------------------------------------------

@pytest.fixture(scope="module")
def one_note(tmp_path_factory):
    """A data directory that holds one source of one file of one chunk."""
    root = tmp_path_factory.mktemp("one-note")
    folder = root / "notes"
    folder.mkdir()
    (folder / "zebras.md").write_text("Zebras graze on the savanna near the river.\n")
    data = root / "data"
    done = run_cli("ingest", str(folder), data=data)
    assert done.returncode == 0, done.stderr
    return folder, data


@pytest.mark.parametrize("args", [
    ["search", "zebras"], ["search", "zebras", "--full"], ["ask", "where do zebras graze?"], ["sources"], ["llm"],
    ["ingest", "{folder}"], ["--ingest", "{folder}", "zebras"], ["--corpus", "{folder}", "zebras"], ["--help"], [],
])
def test_a_reader_that_leaves_early_ends_the_command_quietly(one_note, args):
    """`... | head -1`: a pipe whose reader is gone is no failure of the command, and says nothing.
    Here the reader is gone before the first line, so every write meets the closed pipe."""
    folder, data = one_note
    env = {k: v for k, v in os.environ.items() if k != "VEXO_DATA_DIR"}
    env["VEXO_DATA_DIR"] = str(data)
    child = subprocess.Popen([sys.executable, "-m", "vexo_retrieval", *[a.format(folder=folder) for a in args]],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, env=env)
    child.stdout.close()
    errors = child.stderr.read().decode()
    status = child.wait(timeout=120)
    assert status in (0, 128 + signal.SIGPIPE), errors
    assert "Broken pipe" not in errors and "Traceback" not in errors and "Exception ignored" not in errors


@contextlib.contextmanager
def counting_connections():
    """A listener on 127.0.0.1 that closes every connection at once; yields its address and the
    list of connections it took (as a proxy it would see every request a client tries)."""
    listener = socket.create_server(("127.0.0.1", 0))
    taken = []

    def take():
        while True:
            try:
                connection, _ = listener.accept()
            except OSError:  # closed: the block ended
                return
            taken.append(connection.getpeername())
            connection.close()

    thread = threading.Thread(target=take, daemon=True)
    thread.start()
    try:
        yield f"http://127.0.0.1:{listener.getsockname()[1]}", taken
    finally:
        listener.shutdown(socket.SHUT_RDWR)
        listener.close()
        thread.join(timeout=10)


@pytest.mark.parametrize("provider,variable", [
    ("openai", "OPENAI_API_KEY"), ("anthropic", "ANTHROPIC_API_KEY"), ("groq", "GROQ_API_KEY"),
])
def test_a_hosted_provider_without_its_key_is_named_before_any_call(ingested, provider, variable):
    env = {k: v for k, v in os.environ.items() if not k.endswith("_API_KEY") and "proxy" not in k.lower()}
    with counting_connections() as (proxy, taken):
        env.update(HTTPS_PROXY=proxy, HTTP_PROXY=proxy, ALL_PROXY=proxy)  # any call of the provider lands here
        assert run_cli("llm", "--provider", provider, env=env, data=ingested).returncode == 0
        asked = run_cli("ask", "where do zebras graze?", env=env, data=ingested)
    assert asked.returncode == 1 and "zebras.md" in asked.stdout  # the hits, then what is missing
    last = asked.stderr.splitlines()[-1]
    assert f"{variable} is not set: the {provider} API needs a key (export {variable}=...;" in last
    assert taken == []


VENV_BIN = os.path.dirname(sys.executable)


@pytest.mark.parametrize("where,search_path,python", [
    # Outside the project, `python` is another interpreter: the hint names this one by its path.
    ("elsewhere", "/usr/bin:/bin", sys.executable),
    # In the folder that holds .venv, the path from there.
    ("project", "/usr/bin:/bin", os.path.relpath(sys.executable, str(Path(sys.executable).parents[2]))),
    # With the virtual environment active, its interpreter's bare name.
    ("elsewhere", VENV_BIN + ":/usr/bin:/bin", os.path.basename(sys.executable)),
])
def test_hints_name_the_command_as_it_was_run(tmp_path, one_note, where, search_path, python):
    _, data = one_note
    cwd = tmp_path if where == "elsewhere" else Path(sys.executable).parents[2]
    env = {k: v for k, v in os.environ.items() if k != "VEXO_DATA_DIR"}
    env.update(PATH=search_path, HOME=str(tmp_path))  # no built-in model in this home

    def run(*args):
        return subprocess.run([sys.executable, "-m", "vexo_retrieval", *args], capture_output=True, text=True,
                              timeout=120, cwd=cwd, env=env, stdin=subprocess.DEVNULL)

    command = f"{python} -m vexo_retrieval"
    missing = run("search", "zebras", "--data-dir", str(tmp_path / "none"))
    assert f"ingest first ({command} ingest PATH)" in missing.stderr
    asked = run("ask", "zebras", "--data-dir", str(data))
    assert asked.returncode == 0, asked.stderr
    assert asked.stdout.splitlines()[-1] == (
        f"  no language model is configured: the hits are the answer (fetch the built-in model with: "
        f"{python} -m vexo_retrieval.builtin_llm, or save a provider's settings with: "
        f"{command} llm --provider ollama --model llama3.2)")
    usage = run("--help").stdout
    assert f"\n{command} search QUERY... [--top N] [--full]" in usage
    assert f"\n{os.path.join(os.path.dirname(python), 'vexo-mcp')} [--data-dir DIR]" in usage


def test_ingest_then_ask_shows_the_hits_it_calls_the_answer(tmp_path, mixed):
    """scripts/run.sh's road: without a model the question's hits stand under it, not only a
    line saying they are the answer."""
    done = run_cli("--ingest", str(mixed), "zebras", env=dict(os.environ, HOME=str(tmp_path)), data=tmp_path / "data")
    assert done.returncode == 0, done.stderr
    answer = done.stdout[done.stdout.index("question: zebras"):].splitlines()
    assert answer[1].startswith("  1.") and "zebras.md" in answer[1]
    assert answer[-1].startswith("  no language model is configured: the hits are the answer")


def test_one_of_a_kind_is_counted_in_the_singular(tmp_path):
    folder, data = tmp_path / "notes", tmp_path / "data"
    folder.mkdir()
    (folder / "zebras.md").write_text("Zebras graze on the savanna near the river.\n")
    assert f"ingested {folder}: 1 chunk from 1 file (index " in run_cli("ingest", str(folder), data=data).stdout
    listed = run_cli("sources", data=data)
    assert listed.stdout == f"notes  directory  1 chunk  1 file  {folder}\n"
    assert f"data directory {data}: 1 chunk from 1 source\n" in listed.stderr
    (folder / "lions.md").write_text("Lions hunt at dusk.\n")
    assert "1 chunk added and 0 removed, now 2 chunks from 2 files" in run_cli("ingest", str(folder), data=data).stdout
    plain = run_cli("--corpus", str(folder / "zebras.md"), "zebras")
    assert plain.stdout.startswith(f"indexed 1 passage from {folder / 'zebras.md'}\n")


def test_the_plain_search_walks_a_folder_as_the_ingest_does(tmp_path):
    """--corpus takes the files the ingest's walk takes: no dot folder, no SKIP_DIRS, no data
    directory, no link to a file outside, and a file linked from inside once."""
    folder, data = tmp_path / "notes", tmp_path / "notes" / "store"
    for path in ["a.md", "sub/b.txt", "node_modules/c.md", ".hidden/d.md", "build/e.rst"]:
        (folder / path).parent.mkdir(parents=True, exist_ok=True)
        (folder / path).write_text(f"Zebras of {path} graze on the savanna.\n")
    (tmp_path / "outside.md").write_text("Zebras outside graze too.\n")
    (folder / "out.md").symlink_to(tmp_path / "outside.md")
    (folder / "again.md").symlink_to(folder / "a.md")
    assert run_cli("ingest", str(folder / "a.md"), data=data).returncode == 0  # the store inside the folder
    (data / "kept.md").write_text("Zebras of the data directory.\n")
    plain = run_cli("--corpus", str(folder), "zebras", "--top", "10")
    assert plain.returncode == 0, plain.stderr
    assert plain.stdout.startswith(f"indexed 2 passages from {folder}\n")
    assert sorted(line.split("(")[1].rsplit(":", 2)[0] for line in plain.stdout.splitlines() if ". " in line) == [
        str(folder / "a.md"), str(folder / "sub" / "b.txt")]
