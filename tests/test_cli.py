"""The command line as a user meets it: ingestion that reports every file without text, search
and ask over an existing data directory, the saved model settings, and clear one-line failures."""

import json
import os
import pty
import select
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

from vexo_retrieval import chunker

VEXO_MCP = str(Path(sys.executable).parent / "vexo-mcp")


def run_cli(*args, env=None, data=None, timeout=120):
    env = dict(env or os.environ)
    env.pop("VEXO_DATA_DIR", None)
    if data is not None:
        env["VEXO_DATA_DIR"] = str(data)
    return subprocess.run([sys.executable, "-m", "vexo_retrieval", *args], capture_output=True, text=True,
                          timeout=timeout, env=env)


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
    assert done.returncode == 1
    assert done.stderr.splitlines()[-1].startswith("vexo: " + message)
    assert "Traceback" not in done.stderr


def test_ingest_expands_a_leading_tilde(tmp_path, mixed):
    env = dict(os.environ, HOME=str(tmp_path))
    done = run_cli("ingest", "~/mixed/zebras.md", env=env, data=tmp_path / "data")
    assert done.returncode == 0, done.stderr
    assert "1 chunks from 1 files" in done.stdout
    listed = run_cli("sources", env=env, data=tmp_path / "data")
    assert listed.stdout.split() == ["zebras.md", "file", "1", "chunks", "1", "files", str(mixed / "zebras.md")]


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
    assert result["chunks"] == 3 and result["files"] == 3
    missing = {Path(item["path"]).name: item["reason"] for item in result["files_without_text"]}
    assert list(missing) == ["damaged.pdf", "empty.md", "damaged.docx"]
    assert missing["damaged.pdf"].startswith("pdf_error: ") and missing["empty.md"] == "no text (read as md)"


# ---- search and ask over an existing data directory ---------------------------------------------

def test_search_and_ask_use_the_data_directory_without_ingesting(ingested):
    found = run_cli("search", "zebras", "savanna", data=ingested)
    assert found.returncode == 0, found.stderr
    assert found.stdout.startswith("search: zebras savanna\n  1.") and "zebras.md" in found.stdout
    assert f"data directory {ingested}: 2 chunks from 1 sources" in found.stderr
    asked = run_cli("ask", "where", "do", "zebras", "graze?", data=ingested)
    assert asked.returncode == 0, asked.stderr
    assert "question: where do zebras graze?" in asked.stdout and "zebras.md" in asked.stdout
    assert "no language model is configured" in asked.stdout


class FakeOllama(BaseHTTPRequestHandler):
    def do_POST(self):
        self.rfile.read(int(self.headers["Content-Length"]))
        reply = json.dumps({"message": {"role": "assistant", "content": "On the savanna [1]."}, "done": True}).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(reply)))
        self.end_headers()
        self.wfile.write(reply)

    def log_message(self, *args):
        pass


def closed_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def test_ask_answers_through_saved_settings_and_says_what_failed_when_the_model_is_down(ingested):
    server = ThreadingHTTPServer(("127.0.0.1", 0), FakeOllama)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    try:
        url = f"http://127.0.0.1:{server.server_address[1]}"
        saved = run_cli("llm", "--provider", "ollama", "--model", "fake", "--base-url", url, data=ingested)
        assert saved.returncode == 0, saved.stderr
        asked = run_cli("ask", "where do zebras graze?", data=ingested)
        assert asked.returncode == 0, asked.stderr
        assert asked.stdout.rstrip().endswith("On the savanna [1].")
    finally:
        server.shutdown()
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


@pytest.mark.parametrize("command,expected", [
    ([VEXO_MCP, "--help"], "usage: vexo-mcp"),
    ([sys.executable, "-m", "vexo_retrieval", "--help"], "python -m vexo_retrieval search QUERY"),
    ([sys.executable, "-m", "vexo_retrieval", "--help"], "python -m vexo_retrieval --serve"),
    ([sys.executable, "-m", "vexo_retrieval", "ask", "--help"], "usage: python -m vexo_retrieval ask"),
])
def test_help_prints_usage_and_starts_nothing(tmp_path, command, expected):
    env = dict(os.environ, VEXO_DATA_DIR=str(tmp_path / "data"))
    done = subprocess.run(command, capture_output=True, text=True, timeout=60, env=env, stdin=subprocess.DEVNULL)
    assert done.returncode == 0 and expected in done.stdout
    assert "VEXO MCP Server starting" not in done.stderr and not (tmp_path / "data").exists()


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
    assert "1 chunks from 1 files" in done.stdout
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
                               env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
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
    assert err.splitlines()[-1] == "vexo: interrupted" and "Traceback" not in err
    listed = run_cli("sources", data=tmp_path / "data").stdout.split()
    assert listed[:2] == ["first", "directory"] and "second" not in listed
    with sqlite3.connect(tmp_path / "data" / "corpus.db") as db:
        rows = dict(db.execute("SELECT source_name, COUNT(*) FROM chunks GROUP BY source_name").fetchall())
    assert rows == {"first": 1} and listed[2] == "1"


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
    server = ThreadingHTTPServer(("127.0.0.1", 0), HtmlNotFound)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    try:
        url = f"http://127.0.0.1:{server.server_address[1]}/v1"
        assert run_cli("llm", "--provider", "openai", "--model", "m", "--base-url", url, data=ingested).returncode == 0
        asked = run_cli("ask", "where do zebras graze?", data=ingested)
    finally:
        server.shutdown()
        server.server_close()
    assert asked.returncode == 1
    assert asked.stderr.splitlines()[-1] == (f"vexo: the language model failed (openai model m at {url}): "
                                             f"openai request failed: HTTP 404 Not Found from {url}/chat/completions")
    assert "<" not in asked.stderr and "HTTP Request:" not in asked.stderr


