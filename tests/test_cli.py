"""The command line as a user meets it: ingestion that reports every file without text, search
and ask over an existing data directory, the saved model settings, and clear one-line failures."""

import json
import os
import pty
import select
import socket
import sqlite3
import subprocess
import sys
import threading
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
    drawn = b""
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
        drawn += piece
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


# The term graph's console lines come from its own thread: the result is printed once it is done.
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
    ([sys.executable, "-m", "vexo_retrieval", "ask", "--help"], "usage: python -m vexo_retrieval ask"),
])
def test_help_prints_usage_and_starts_nothing(tmp_path, command, expected):
    env = dict(os.environ, VEXO_DATA_DIR=str(tmp_path / "data"))
    done = subprocess.run(command, capture_output=True, text=True, timeout=60, env=env, stdin=subprocess.DEVNULL)
    assert done.returncode == 0 and expected in done.stdout
    assert "VEXO MCP Server starting" not in done.stderr and not (tmp_path / "data").exists()
