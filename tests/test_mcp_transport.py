"""The tool gateway served for real: an MCP client of the SDK talks to a server subprocess over
stdio and over SSE on a loopback port. A fake language-model provider listens on loopback and
is configured through the saved settings. Nothing leaves the machine."""

import asyncio
import contextlib
import itertools
import json
import os
import queue
import re
import socket
import sqlite3
import subprocess
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path

import pytest

mcp = pytest.importorskip("mcp")
from mcp import ClientSession, StdioServerParameters  # noqa: E402
from mcp.client.sse import sse_client  # noqa: E402
from mcp.client.stdio import stdio_client  # noqa: E402
from mcp.client.streamable_http import streamable_http_client  # noqa: E402

import vexo_retrieval  # noqa: E402
from vexo_retrieval.corpus_store import CorpusStore  # noqa: E402

HAS_MEMORIES = hasattr(CorpusStore, "store_memory") and hasattr(CorpusStore, "set_project_config")
HAS_LLM_CONFIG = hasattr(CorpusStore, "get_llm_config")

TOOL_ORDER = ["search", "query", "ingest", "list_sources", "delete_source", "get_stats", "store_memory",
              "recall_memory", "search_explain", "set_weights", "get_weights", "set_source_authority",
              "get_authority_summary", "set_working_memory", "get_working_memory"]
ANSWER = "Zebras graze near the river [1]."


class FakeOllama(BaseHTTPRequestHandler):
    prompts = []

    def do_POST(self):
        body = json.loads(self.rfile.read(int(self.headers["Content-Length"])))
        FakeOllama.prompts.append(body["messages"][-1]["content"])
        reply = json.dumps({"message": {"role": "assistant", "content": ANSWER}, "done": True}).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(reply)))
        self.end_headers()
        self.wfile.write(reply)

    def log_message(self, *args):
        pass


@pytest.fixture(scope="module")
def provider():
    server = ThreadingHTTPServer(("127.0.0.1", 0), FakeOllama)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    yield f"http://127.0.0.1:{server.server_address[1]}"
    server.shutdown()


@pytest.fixture
def served(tmp_path, provider):
    """A data directory whose saved settings name the fake provider, and documents to ingest."""
    return serving_data(tmp_path, provider)


def serving_data(tmp_path, provider):
    docs = tmp_path / "docs"
    docs.mkdir()
    (docs / "zebras.md").write_text("Zebras graze on the savanna near the river every morning.\n")
    (docs / "lions.md").write_text("Lions hunt across the plains at dusk.\n")
    (docs / "broken.pdf").write_bytes(b"%PDF-1.4 cut short")
    data = tmp_path / "data"
    CorpusStore(data_dir=str(data))  # creates corpus.db with its tables
    with sqlite3.connect(data / "corpus.db") as db:
        settings = {"provider": "ollama", "model": "fake", "base_url": provider, "api_key": None}
        db.execute("INSERT OR REPLACE INTO project_config (key, value) VALUES ('llm_config', ?)", (json.dumps(settings),))
    env = dict(os.environ, VEXO_DATA_DIR=str(data), PYTHONUNBUFFERED="1")
    return docs, env


@pytest.fixture
def held_provider():
    """A language-model provider that answers only once the test lets it: (its address, set when it
    is asked, set to let it answer). A `query` call waits in the server meanwhile."""
    asked, release = threading.Event(), threading.Event()

    class Held(FakeOllama):
        def do_POST(self):
            asked.set()
            release.wait(120)
            super().do_POST()

    server = ThreadingHTTPServer(("127.0.0.1", 0), Held)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    yield f"http://127.0.0.1:{server.server_address[1]}", asked, release
    release.set()
    server.shutdown()


def text_of(result):
    return "".join(c.text for c in result.content if c.type == "text")


def structured(result):
    assert not result.isError, text_of(result)
    data = result.structuredContent
    if data is None:  # a result without an output schema comes as JSON text
        return json.loads(text_of(result))
    return data["result"] if set(data) == {"result"} else data


async def exercise(session, docs):
    """Lists and calls every kind of tool through the protocol, checking what comes back."""
    started = await session.initialize()
    assert (started.serverInfo.name, started.serverInfo.version) == ("VEXO", vexo_retrieval.__version__)
    tools = (await session.list_tools()).tools
    assert [t.name for t in tools] == TOOL_ORDER
    by_name = {t.name: t for t in tools}
    assert by_name["search"].inputSchema["required"] == ["query"]
    assert by_name["search"].inputSchema["properties"]["top_k"]["default"] == 20
    assert by_name["recall_memory"].inputSchema["properties"]["limit"]["default"] == 5
    assert by_name["set_source_authority"].inputSchema["properties"]["category"]["default"] == "custom"
    assert sorted(by_name["set_working_memory"].inputSchema["required"]) == ["key", "value"]
    assert by_name["get_weights"].description == "Get current fine-score signal weights."
    assert by_name["ingest"].description.splitlines()[0] == "Add files, directories, git repos, or URLs to the knowledge base."
    described = {(t.name, p): schema.get("description") for t in tools for p, schema in t.inputSchema["properties"].items()}
    assert len(described) == 24 and all(described.values()), described
    assert described["ingest", "paths"] == "Files, directories, git repository URLs or web page URLs to add."
    resources = (await session.list_resources()).resources
    assert [str(r.uri) for r in resources] == ["vexo://stats", "vexo://sources"]
    assert [r.mimeType for r in resources] == ["application/json", "application/json"]

    added = structured(await session.call_tool("ingest", {"paths": [str(docs)]}))
    assert added["sources_added"] == 1 and added["chunks"] == 2 and added["files"] == 2
    [broken] = added["files_without_text"]  # the call's own report, though the tool ran on a worker thread
    assert broken["path"] == str(docs / "broken.pdf") and broken["reason"].startswith("pdf_error: ")
    hits = structured(await session.call_tool("search", {"query": "zebras savanna", "top_k": 5}))
    assert hits[0]["title"] == "zebras.md" and hits[0]["source"].endswith("zebras.md")
    asked = structured(await session.call_tool("query", {"query": "where do zebras graze?"}))
    assert asked["results"][0]["title"] == "zebras.md" and asked["confidence"] in ("HIGH", "MEDIUM")
    if HAS_LLM_CONFIG:
        assert asked["answer"] == ANSWER
        assert FakeOllama.prompts[-1].startswith("Question: where do zebras graze?\n\nContext:\n[1] zebras.md:\n")

    failed = await session.call_tool("search", {"query": "   "})
    assert failed.isError and "Query cannot be empty" in text_of(failed)
    failed = await session.call_tool("set_weights", {"weights": {"bogus": 1}})
    assert failed.isError and "Unknown weight: bogus. Valid: [" in text_of(failed)
    failed = await session.call_tool("delete_source", {"name": "nothing-here"})
    assert failed.isError and "Source not found: nothing-here" in text_of(failed)
    failed = await session.call_tool("set_weights", {"weights": True})
    assert failed.isError and "weights" in text_of(failed)
    failed = await session.call_tool("set_source_authority", {"source_file": ""})
    assert failed.isError and "source_file is required" in text_of(failed)
    through_missing = str(docs / "missing" / ".." / "zebras.md")
    failed = await session.call_tool("ingest", {"paths": [through_missing]})
    assert failed.isError and f"Path not found or unsupported: {through_missing}" in text_of(failed)

    authority = structured(await session.call_tool("set_source_authority", {"source_file": "/x/sow.pdf"}))
    assert authority == {"source_file": "/x/sow.pdf", "weight": 1.0, "category": "custom"}
    summary = structured(await session.call_tool("get_authority_summary", {}))
    assert summary == {"custom": {"count": 1, "weight": 1.0, "examples": ["sow.pdf"]}}

    if HAS_MEMORIES:
        stored = structured(await session.call_tool("store_memory", {"text": "The client's budget is $50K",
                                                                   "tags": ["budget"]}))
        assert stored["stored"] == "The client's budget is $50K" and len(stored["memory_id"]) == 16
        recalled = structured(await session.call_tool("recall_memory", {"query": "budget"}))
        assert recalled[0]["memory_id"] == stored["memory_id"]
        weights = structured(await session.call_tool("set_weights", {"weights": {"phrase": 0.8}}))
        assert weights["status"] == "ok" and weights["weights"]["phrase"] == 0.8
        assert structured(await session.call_tool("get_weights", {}))["is_default"] is False
        await session.call_tool("set_working_memory", {"key": "task", "value": "step 2 of 5"})
        read = structured(await session.call_tool("get_working_memory", {"key": "task"}))
        assert read == {"key": "task", "value": "step 2 of 5", "session_id": "default"}

    stats = json.loads((await session.read_resource("vexo://stats")).contents[0].text)
    assert stats["total_sources"] == 1 and stats["indexed"] is True
    sources_text = (await session.read_resource("vexo://sources")).contents[0].text
    assert json.loads(sources_text)[0]["name"] == "docs" and sources_text.startswith("[\n  {")


def run(coroutine):
    return asyncio.run(asyncio.wait_for(coroutine, 120))


STDIO_COMMANDS = {
    "module": [sys.executable, "-m", "vexo_retrieval.tool_gateway"],
    "cli": [sys.executable, "-m", "vexo_retrieval", "--mcp"],
    "vexo-mcp": [str(Path(sys.executable).parent / "vexo-mcp")],
}


@pytest.mark.parametrize("entry", list(STDIO_COMMANDS))
def test_stdio_round_trip(served, tmp_path, entry):
    docs, env = served
    command = STDIO_COMMANDS[entry]
    params = StdioServerParameters(command=command[0], args=command[1:], env=env)
    log_path = tmp_path / "stderr.log"

    async def session_over_stdio():
        with open(log_path, "w") as log:
            async with stdio_client(params, errlog=log) as (read, write):
                async with ClientSession(read, write) as session:
                    await exercise(session, docs)

    run(session_over_stdio())
    log = log_path.read_text()
    assert "VEXO MCP Server starting (transport=stdio)..." in log
    if entry != "module":  # the command-line entries say which data they serve
        assert f"data directory {env['VEXO_DATA_DIR']}: 0 chunks from 0 sources" in log


def test_stdio_standard_output_carries_only_protocol(served):
    docs, env = served
    # One stored chunk makes the store print its start-up indexing lines while MCP is served.
    CorpusStore(data_dir=env["VEXO_DATA_DIR"]).add_chunks("seed", "file", "/seed.txt", [
        {"doc_id": "seed:1", "title": "Seed", "text": "giraffes browse the acacia trees"}])
    server = subprocess.Popen([sys.executable, "-m", "vexo_retrieval.tool_gateway"], env=env, stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    messages = [
        {"jsonrpc": "2.0", "id": 1, "method": "initialize",
         "params": {"protocolVersion": "2025-03-26", "capabilities": {}, "clientInfo": {"name": "t", "version": "1"}}},
        {"jsonrpc": "2.0", "method": "notifications/initialized"},
        {"jsonrpc": "2.0", "id": 2, "method": "tools/call", "params": {"name": "ingest", "arguments": {"paths": [str(docs)]}}},
        {"jsonrpc": "2.0", "id": 3, "method": "tools/call", "params": {"name": "search", "arguments": {"query": "lions"}}},
    ]
    lines = []
    for message in messages:
        server.stdin.write(json.dumps(message) + "\n")
        server.stdin.flush()
        while "id" in message:  # read up to this request's reply
            line = server.stdout.readline()
            assert line, "the server closed its output"
            lines.append(line)
            if json.loads(line).get("id") == message["id"]:
                break
    out, err = server.communicate("", timeout=60)
    lines += [line for line in out.splitlines() if line.strip()]
    replies = [json.loads(line) for line in lines]  # every line is a protocol message
    assert all(r["jsonrpc"] == "2.0" for r in replies)
    assert {r.get("id") for r in replies} >= {1, 2, 3}
    assert "  Index loaded from index.bin: 1 chunks in " in err  # the store's console line went to standard error


HANDSHAKE = [
    json.dumps({"jsonrpc": "2.0", "id": 1, "method": "initialize", "params": {
        "protocolVersion": "2025-03-26", "capabilities": {}, "clientInfo": {"name": "t", "version": "1"}}}),
    json.dumps({"jsonrpc": "2.0", "method": "notifications/initialized"}),
]


def get_weights_call(call_id):
    return json.dumps({"jsonrpc": "2.0", "id": call_id, "method": "tools/call",
                       "params": {"name": "get_weights", "arguments": {}}})


@contextlib.contextmanager
def talking_over_stdio(command, env, lines):
    """A stdio server sent the handshake and then `lines`: yields (the process, a queue of the
    lines it writes, "" once it closed its output). Killed if the test leaves it running."""
    server = subprocess.Popen(command, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL, text=True)
    try:
        server.stdin.write("\n".join(HANDSHAKE + lines) + "\n")
        server.stdin.flush()
        lines_out = queue.Queue()
        threading.Thread(target=lambda: [lines_out.put(x) for x in iter(server.stdout.readline, "")] + [
            lines_out.put("")], daemon=True).start()
        yield server, lines_out
    finally:
        if server.poll() is None:
            server.kill()
            server.wait(30)


def replies_until(lines_out, done):
    """The messages the server wrote, read until `done(messages)` holds. A server that stopped
    answering fails here, not hangs."""
    replies = []
    while not done(replies):
        line = lines_out.get(timeout=120)
        assert line, "the server closed its output"
        replies.append(json.loads(line))
    return replies


def answered(call_id):
    return lambda replies: any(r.get("id") == call_id for r in replies)


def test_a_call_the_sdk_cannot_read_still_gets_an_answer(served):
    """A lenient client may send an unpaired surrogate escape, which the SDK's own JSON reader
    refuses without answering: the call must come back as the tool's error, and a request that
    is JSON but no valid message as an error answer, while later calls go on."""
    docs, env = served
    lines = [
        '{"jsonrpc": "2.0", "id": 2, "method": "tools/call", "params": {"name": "search", '
        '"arguments": {"query": "zebras \\ud800"}}}',
        '{"jsonrpc": "2.0", "id": 3, "method": 7}',
        get_weights_call(4),
    ]
    with talking_over_stdio(STDIO_COMMANDS["module"], env, lines) as (server, lines_out):
        # Tool calls run on worker threads, so their answers may come in any order.
        replies = {r["id"]: r for r in replies_until(lines_out, lambda rs: {2, 3, 4} <= {r.get("id") for r in rs})
                   if "id" in r}
        server.stdin.close()
        server.wait(60)
    searched = replies[2]["result"]
    assert searched["isError"] and searched["content"][0]["text"].endswith(
        "Query is not valid text: it holds an unpaired surrogate")
    assert replies[3]["error"]["code"] == -32600
    assert replies[4]["result"]["isError"] is False


UNREADABLE_CALLS = [
    ('{"jsonrpc": "2.0", "id": 2, "method": "tools/call", "params": {"name": "\\udc80", "arguments": {}}}',
     {"id": 2, "code": -32602}),
    ('{"jsonrpc": "2.0", "id": 2, "method": "resources/read", "params": {"uri": "vexo://\\ud800"}}',
     {"id": 2, "code": -32602}),
    ('{"jsonrpc": "2.0", "id": 2, "method": "tools/call", "params": {"name": "search", "arguments": {"query": '
     + "[" * 100000 + "]" * 100000 + "}}}", {"id": None, "code": -32600}),
    *[('{"jsonrpc": "2.0", "id": %s, "method": "tools/call", "params": {"name": "get_weights", "arguments": {}}}' % id_,
       {"id": None, "code": -32600}) for id_ in ("true", "null", "[2]", '{"n": 2}')],
]
UNREADABLE_IDS = ["tool name", "resource address", "nested 100,000 deep", "boolean id", "null id", "list id", "object id"]


@pytest.mark.parametrize("line,error", UNREADABLE_CALLS, ids=UNREADABLE_IDS)
def test_vexo_mcp_answers_an_unreadable_call_and_keeps_serving(served, line, error):
    """vexo-mcp used to exit on each of these lines, and a request whose id cannot be read back
    got no answer at all; each gets a JSON-RPC error and the next call its answer."""
    docs, env = served
    with talking_over_stdio(STDIO_COMMANDS["vexo-mcp"], env, [line, get_weights_call(4)]) as (server, lines_out):
        replies = replies_until(lines_out, answered(4))
        errors = [r for r in replies if "error" in r]
        assert [(r["id"], r["error"]["code"]) for r in errors] == [(error["id"], error["code"])]
        assert replies[-1]["result"]["isError"] is False
        server.stdin.close()
        assert server.wait(60) == 0


# Every number a request may carry as its id, as written; each answer repeats it as written. (1.0,
# 1e3 and -0.0 got no answer at all, 1e400 and 1.5 an error without their id.)
NUMBER_IDS = ["1.0", "1e3", "-0.0", "-0", "1.5", "1e400", "-1e400", "12345678901234567890", "7", "1E3", "2e+3", "-5e-7",
              "9" * 5000]
# Strings of odd spellings: each answer repeats it too. (Over SSE a lone surrogate answered 400
# "Could not parse message", and the stream had an "Internal Server Error" notification.)
STRING_IDS = ['"\\ud800"', '""', '"a\\u0000b"',
              # shaped as the server's stand-ins are and were: a caller's own id all the same
              '"vexo-id-0123456789abcdef0123456789abcdef"', '"vexo-id-d881d14ce7cc0b40-2"']
# Ids that are no string and no number: each gets the invalid request's error, with id null.
INVALID_IDS = ["null", "true", "false", "[2]", '{"n": 2}']
ANSWER_ID = re.compile(r'^\{"jsonrpc":\s*"2.0",\s*"id":\s*(.*?),\s*"(?:result|error)"')


def ping(id_text):
    return '{"jsonrpc": "2.0", "id": %s, "method": "ping"}' % id_text


def check_the_ids_answered(answers):
    """`answers`: the JSON texts the server wrote after its answer to the handshake."""
    ids = [ANSWER_ID.match(text).group(1) for text in answers]
    assert sorted(ids) == sorted(NUMBER_IDS + STRING_IDS + ["null"] * len(INVALID_IDS)), answers
    errors = [json.loads(text) for text in answers if ANSWER_ID.match(text).group(1) == "null"]
    assert [e["error"]["code"] for e in errors] == [-32600] * len(INVALID_IDS)


def test_every_id_is_answered_as_sent_over_stdio(served):
    docs, env = served
    lines = [ping(id_) for id_ in NUMBER_IDS + STRING_IDS + INVALID_IDS]
    with talking_over_stdio(STDIO_COMMANDS["module"], env, lines) as (server, lines_out):
        answers = [lines_out.get(timeout=120) for _ in range(1 + len(lines))][1:]
        server.stdin.close()
        assert server.wait(60) == 0
    check_the_ids_answered([text.strip() for text in answers])


# The streamable-HTTP transport, which the command line does not offer: run_mcp serves it.
STREAMABLE_SERVER = """
import sys
from vexo_retrieval import tool_gateway
tool_gateway.mcp.settings.port = int(sys.argv[1])
tool_gateway.run_mcp("streamable-http")
"""


# Either transport with each caller's table of waiting request ids held to a few entries, so that
# a flood of some dozens of requests does what 10,000 would do to the tables as they are.
SMALL_TABLES_SERVER = """
import sys
from vexo_retrieval import tool_gateway
tool_gateway._RequestIds.MAX_WAITING = int(sys.argv[3])
tool_gateway.mcp.settings.port = int(sys.argv[1])
tool_gateway.run_mcp(sys.argv[2])
"""


@contextlib.contextmanager
def serving_over_http(env, log_path, transport="sse", max_waiting=None):
    """The MCP server over `transport` ("sse" or "streamable-http") on a free loopback port; yields
    its address once it listens."""
    port = free_port()
    if max_waiting is not None:
        command = [sys.executable, "-c", SMALL_TABLES_SERVER, str(port), transport, str(max_waiting)]
    elif transport == "sse":
        command = [sys.executable, "-m", "vexo_retrieval", "--mcp", "--mcp-transport", "sse", "--mcp-port", str(port)]
    else:
        command = [sys.executable, "-c", STREAMABLE_SERVER, str(port)]
    with open(log_path, "w") as log:
        server = subprocess.Popen(command, env=env, stdout=log, stderr=subprocess.STDOUT)
        try:
            while True:
                try:
                    socket.create_connection(("127.0.0.1", port), timeout=1).close()
                    break
                except OSError:
                    assert server.poll() is None, log_path.read_text()
                    time.sleep(0.1)
            yield f"http://127.0.0.1:{port}"
        finally:
            server.terminate()
            server.wait(30)


JSON_POST = {"Content-Type": "application/json", "Accept": "application/json, text/event-stream"}


def data_lines(text):
    return [line[len("data: "):] for line in text.splitlines() if line.startswith("data: ")]


class SseSession:
    """One session of an SSE server, past its handshake. Messages go to the message path as the
    session's endpoint names it, or spelled otherwise; answers come on the session's stream."""

    def __init__(self, base):
        import httpx

        self.base = base
        self.client = httpx.Client(base_url=base, timeout=120)
        self.port = int(base.rsplit(":", 1)[1])
        self.stream = self.client.stream("GET", "/sse")
        self.events = (line[len("data: "):] for line in self.stream.__enter__().iter_lines()
                       if line.startswith("data: "))
        self.endpoint = next(self.events)  # /messages/?session_id=...
        for line in HANDSHAKE:
            assert self.post(line)[0] == 202
        next(self.events)

    def post(self, line, path="/messages/"):
        """(status, body) of `line` posted to `path` with the session's query, sent as written."""
        import http.client

        query = self.endpoint.split("?", 1)[1]
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=120)
        try:
            connection.request("POST", f"{path}?{query}", body=line.encode(), headers=JSON_POST)
            answer = connection.getresponse()
            return answer.status, answer.read()
        finally:
            connection.close()

    def answers(self, posted):
        """The answers to `posted` messages that were taken (202)."""
        return [next(self.events) for _ in range(posted)]

    def close(self):
        self.stream.__exit__(None, None, None)
        self.client.close()


class StreamableSession:
    """One session of a streamable-HTTP server, past its handshake. Each message's answer comes in
    the answer to its post."""

    def __init__(self, base):
        import httpx

        self.base = base
        self.client = httpx.Client(base_url=base, timeout=120)
        started = self.client.post("/mcp", content=HANDSHAKE[0], headers=JSON_POST)
        assert started.status_code == 200, started.text
        self.headers = {**JSON_POST, "mcp-session-id": started.headers["mcp-session-id"],
                        "mcp-protocol-version": "2025-03-26"}
        assert self.client.post("/mcp", content=HANDSHAKE[1], headers=self.headers).status_code == 202
        self.waiting = []

    def post(self, line, path="/mcp"):
        """(status, body) of `line` posted to `path`; a message taken (200, its answer in the body)
        reads 202, as the SSE transport answers it."""
        posted = self.client.post(path, content=line, headers=self.headers)
        if posted.status_code == 200:
            self.waiting += data_lines(posted.text) if posted.text.startswith("event:") else [posted.text]
        return (202 if posted.status_code == 200 else posted.status_code), posted.content

    def answers(self, posted):
        taken, self.waiting = self.waiting[:posted], self.waiting[posted:]
        return taken

    def close(self):
        self.client.close()


# Every path the MCP library hands a posted message to, as a client may spell it: the SSE message
# path and everything below it, and the streamable-HTTP path. (Below /messages/ the bound and the
# ids used to be skipped: a 4 MB message of empty lists was taken, and a ping with id 1.0 never
# answered; /mcp had neither.)
MESSAGE_PATHS = {
    "sse": ["/messages/", "/messages/x", "/messages//", "/messages/%2e", "/messages/%2e%2e/"],
    "streamable-http": ["/mcp"],
}
SESSIONS = {"sse": SseSession, "streamable-http": StreamableSession}


@contextlib.contextmanager
def message_session(served, tmp_path, transport):
    docs, env = served
    with serving_over_http(env, tmp_path / "server.log", transport) as base:
        session = SESSIONS[transport](base)
        try:
            yield session
        finally:
            session.close()


@pytest.mark.parametrize("transport", list(MESSAGE_PATHS))
def test_every_id_is_answered_as_sent_on_every_message_path(served, tmp_path, transport):
    """Over SSE the odd ids got 202 and then nothing on the stream; over streamable HTTP 1.0 and
    1e3 got 202 and no answer, -0 came back as 0 and a lone surrogate got an empty answer."""
    lines = [ping(id_) for id_ in NUMBER_IDS + STRING_IDS + INVALID_IDS]
    with message_session(served, tmp_path, transport) as session:
        for path in MESSAGE_PATHS[transport]:
            statuses = [session.post(line, path)[0] for line in lines]
            assert statuses == [202] * len(lines), path
            check_the_ids_answered(session.answers(len(lines)))


# Each caller's table of request ids waiting for their answers, in the server the flood is tried on.
FLOOD_TABLE = 20


def tool_call(id_text, name, arguments):
    return '{"jsonrpc": "2.0", "id": %s, "method": "tools/call", "params": %s}' % (
        id_text, json.dumps({"name": name, "arguments": arguments}))


async def weights_by_the_sdk_client(base, transport):
    connected = sse_client(f"{base}/sse") if transport == "sse" else streamable_http_client(f"{base}/mcp")
    async with connected as (read, write, *_):
        async with ClientSession(read, write) as session:
            await session.initialize()
            return structured(await session.call_tool("get_weights", {}))


@pytest.mark.parametrize("transport", list(MESSAGE_PATHS))
def test_no_callers_traffic_reaches_another_callers_answer(tmp_path, held_provider, transport):
    """A victim's call with id 1.5 waits for its answer while a stranger posts pings with id 1.0
    that name no session, three times as many as a table holds, and an attacker sends ids shaped
    as the server's stand-ins in a session of its own. All callers shared one table, which the
    answers without a stand-in (the library's 400) never left: the flood pushed the victim's entry
    out and its answer came back under a stand-in. The SDK's own client is served meanwhile."""
    import httpx

    address, asked, release = held_provider
    docs, env = serving_data(tmp_path, address)
    with serving_over_http(env, tmp_path / "server.log", transport, max_waiting=FLOOD_TABLE) as base:
        victim, attacker = SESSIONS[transport](base), SESSIONS[transport](base)
        assert victim.post(tool_call("2", "ingest", {"paths": [str(docs)]}))[0] == 202
        assert ANSWER_ID.match(victim.answers(1)[0]).group(1) == "2"
        asking = threading.Thread(target=victim.post, args=(tool_call("1.5", "query", {"query": "where do zebras graze?"}),))
        asking.start()
        assert asked.wait(120)
        with httpx.Client(base_url=base, timeout=120) as stranger:
            flood = [stranger.post(MESSAGE_PATHS[transport][0], content=ping("1.0"), headers=JSON_POST)
                     for _ in range(3 * FLOOD_TABLE)]
        assert {answer.status_code for answer in flood} == {400}
        if transport == "streamable-http":  # the library's own error, with the caller's id for its "server-error"
            assert {ANSWER_ID.match(answer.text).group(1) for answer in flood} == {"1.0"}
        shaped = ['"vexo-id-%032x"' % n for n in range(FLOOD_TABLE)]
        assert [attacker.post(ping(id_))[0] for id_ in shaped] == [202] * len(shaped)
        assert [ANSWER_ID.match(answer).group(1) for answer in attacker.answers(len(shaped))] == shaped
        assert "weights" in run(weights_by_the_sdk_client(base, transport))
        release.set()
        asking.join(120)
        [answer] = victim.answers(1)
        assert ANSWER_ID.match(answer).group(1) == "1.5", answer
        assert json.loads(answer)["result"]["isError"] is False
        victim.close()
        attacker.close()


# A boolean is no id, whatever shape the message has: JSON-RPC answers it with id null. A model of
# the SDK's writes true as 1 and false as 0, the id of some other request of the caller's.
BOOLEAN_ID_LINES = [ping("true"), ping("false"), '{"jsonrpc": "2.0", "id": false}',
                    '{"jsonrpc": "2.0", "id": true, "method": 7}', '{"jsonrpc": "2.0", "id": true, "result": 5}',
                    '{"jsonrpc": "2.0", "id": false, "error": "none"}']


def test_a_boolean_id_is_answered_with_id_null_over_stdio(served):
    docs, env = served
    with talking_over_stdio(STDIO_COMMANDS["module"], env, BOOLEAN_ID_LINES + [get_weights_call(9)]) as (
            server, lines_out):
        replies = replies_until(lines_out, answered(9))
        server.stdin.close()
        assert server.wait(60) == 0
    errors = [(r["id"], r["error"]["code"]) for r in replies if "error" in r]
    assert errors == [(None, -32600)] * len(BOOLEAN_ID_LINES), replies


# Texts that are no one message, each with JSON-RPC's error and id null: a batch (the SDK reads one
# message at a time, as the protocol's later versions ask) and any JSON that is no object are
# invalid requests, text that is no JSON a parse error. Each drew an "Internal Server Error"
# notification over stdio and SSE (and the SSE post 400), and a 400 with id "server-error" on /mcp.
UNREADABLE_TEXTS = {
    "a batch": ("[" + ping("3") + ", " + ping("4") + "]", -32600),
    "an empty batch": ("[]", -32600),
    "a number": ("7", -32600),
    "a string": ('"ping"', -32600),
    "no JSON": ("ping", -32700),
    "cut short": (ping("5")[:-1], -32700),
}


def null_id_codes(answers):
    """(id, error code) of each answer, in order."""
    return [(message.get("id", "no id"), message.get("error", {}).get("code")) for message in map(json.loads, answers)]


def test_a_batch_or_text_that_is_no_json_is_answered_with_id_null_over_stdio(served):
    docs, env = served
    lines = [text for text, _ in UNREADABLE_TEXTS.values()] + ["", " \t"]  # a blank line is no message: no answer
    with talking_over_stdio(STDIO_COMMANDS["module"], env, lines + [get_weights_call(9)]) as (server, lines_out):
        replies = replies_until(lines_out, answered(9))
        server.stdin.close()
        assert server.wait(60) == 0
    assert [r for r in replies if "method" in r] == []  # no notification of an error
    errors = [json.dumps(r) for r in replies if r.get("id") not in (1, 9)]
    assert null_id_codes(errors) == [(None, code) for _, code in UNREADABLE_TEXTS.values()], errors


@pytest.mark.parametrize("transport", list(MESSAGE_PATHS))
def test_a_batch_or_text_that_is_no_json_is_answered_with_id_null_on_every_transport(served, tmp_path, transport):
    """In a session the error comes where every answer does (the SSE stream, the post's answer);
    without one, in the post's answer (400)."""
    import httpx

    expected = [(None, code) for _, code in UNREADABLE_TEXTS.values()]
    with message_session(served, tmp_path, transport) as session:
        for path in MESSAGE_PATHS[transport]:
            assert [session.post(text, path)[0] for text, _ in UNREADABLE_TEXTS.values()] == [202] * len(expected)
            assert null_id_codes(session.answers(len(expected))) == expected, path
        assert session.post(get_weights_call(9))[0] == 202  # the session still serves
        assert json.loads(session.answers(1)[0])["id"] == 9
        with httpx.Client(base_url=session.base, timeout=120) as client:
            posted = [client.post(MESSAGE_PATHS[transport][0], content=text, headers=JSON_POST)
                      for text, _ in UNREADABLE_TEXTS.values()]
    assert [answer.status_code for answer in posted] == [400] * len(expected)
    assert null_id_codes([answer.text for answer in posted]) == expected


# Malformed requests, each sent with every kind of id: (the message with its id left as %s, the
# error code its answer carries when its id is valid). Over stdio each was answered with its id;
# over SSE the post answered 400 "Could not parse message" and the stream told of an "Internal
# Server Error", so the client waited for its id for ever; over /mcp the answer's id was
# "server-error".
MALFORMED = {
    "params a string": ('{"jsonrpc": "2.0", "id": %s, "method": "tools/call", "params": "x"}', -32600),
    "params a list": ('{"jsonrpc": "2.0", "id": %s, "method": "tools/call", "params": ["get_weights"]}', -32600),
    "method a number": ('{"jsonrpc": "2.0", "id": %s, "method": 7}', -32600),
    "no method": ('{"jsonrpc": "2.0", "id": %s}', -32600),
    "tool name a number": ('{"jsonrpc": "2.0", "id": %s, "method": "tools/call", "params": {"name": 5}}', -32602),
}
# Ids of every JSON type: a valid one is answered as written, any other with null and -32600.
MALFORMED_IDS = {"7": "7", '"seven"': '"seven"', "1.5": "1.5", "-0": "-0", "null": "null", "true": "null",
                 "[7]": "null", '{"n": 7}': "null"}


def malformed_lines():
    return [shape % id_ for shape, _ in MALFORMED.values() for id_ in MALFORMED_IDS]


def expected_malformed_answers():
    return sorted(((answered, code if answered != "null" else -32600)
                   for _, code in MALFORMED.values() for answered in MALFORMED_IDS.values()), key=str)


def ids_and_codes(answers):
    """(id as written, error code) of each answer; an answer of another form as itself."""
    found = []
    for text in answers:
        match = ANSWER_ID.match(text)
        error = json.loads(text).get("error") if match else None
        found.append((match.group(1), error["code"]) if error else (text, None))
    return sorted(found, key=str)


def test_a_malformed_request_is_answered_with_its_id_over_stdio(served):
    docs, env = served
    lines = malformed_lines()
    with talking_over_stdio(STDIO_COMMANDS["module"], env, lines) as (server, lines_out):
        answers = [lines_out.get(timeout=120).strip() for _ in range(1 + len(lines))][1:]
        server.stdin.close()
        assert server.wait(60) == 0
    assert ids_and_codes(answers) == expected_malformed_answers(), (ids_and_codes(answers), answers)


@pytest.mark.parametrize("transport", list(MESSAGE_PATHS))
def test_a_malformed_request_is_answered_with_its_id_on_every_message_path(served, tmp_path, transport):
    lines = malformed_lines()
    with message_session(served, tmp_path, transport) as session:
        for path in MESSAGE_PATHS[transport]:
            assert [session.post(line, path)[0] for line in lines] == [202] * len(lines), path
            answers = session.answers(len(lines))
            assert ids_and_codes(answers) == expected_malformed_answers(), (path, answers)
        assert session.post(get_weights_call(9))[0] == 202  # the session still serves
        assert json.loads(session.answers(1)[0])["id"] == 9


# Requests no transport hands the SDK (a valid message with a bad tool name is the SDK's to
# answer, after it has found the session).
UNREAD_MALFORMED = {shape: code for name, (shape, code) in MALFORMED.items() if name != "tool name a number"}


@pytest.mark.parametrize("transport", list(MESSAGE_PATHS))
def test_a_malformed_request_without_a_session_is_answered_with_its_id(served, tmp_path, transport):
    """With no session to answer on, the post answers: /mcp answered 400 "Missing session ID"
    under the id "server-error", so a client whose initialize was malformed never read its answer."""
    import httpx

    docs, env = served
    ids = ("7", '"seven"', "1.5", "null")
    found = []
    with serving_over_http(env, tmp_path / "server.log", transport) as base, httpx.Client(base_url=base, timeout=120) as client:
        for shape in UNREAD_MALFORMED:
            for id_ in ids:
                answer = client.post(MESSAGE_PATHS[transport][0], content=shape % id_, headers=JSON_POST)
                match = ANSWER_ID.match(answer.text)
                found.append((answer.status_code, match and match.group(1), match and answer.json()["error"]["code"]))
    assert found == [(400, answered, code if answered != "null" else -32600)
                     for code in UNREAD_MALFORMED.values() for answered in ids]


def nested_params(depth):
    return "[" * depth + "]" * depth


# A posted message's params, just within the bounds of an authenticated web body (32 deep, 100,000
# values) and just past them, and whether it is refused before it is read. The message's own
# object and its params object hold 2 levels and 5 values (jsonrpc, id, method, params, x).
POSTED_SHAPES = {
    "nested 32 deep": (nested_params(30), False),
    "nested 33 deep": (nested_params(31), True),
    "100,000 values": ("[" + ",".join(["0"] * 99994) + "]", False),
    "100,001 values": ("[" + ",".join(["0"] * 99995) + "]", True),
}
REFUSALS = {"nested 33 deep": "nests deeper than 32 levels", "100,001 values": "holds more than 100000 values"}


def shaped_ping(n, params):
    return '{"jsonrpc": "2.0", "id": %d, "method": "ping", "params": {"x": %s}}' % (n, params)


@pytest.mark.parametrize("transport", list(MESSAGE_PATHS))
def test_a_posted_message_is_measured_before_it_is_read(served, tmp_path, transport):
    """A 4 MB message of empty lists grew the SSE server by 340 MB and left it holding them; on a
    path below /messages/ it still did (411 MB, 300 MB held), and over /mcp by 100 MB."""
    with message_session(served, tmp_path, transport) as session:
        for path in MESSAGE_PATHS[transport]:
            for n, (case, (params, refused)) in enumerate(POSTED_SHAPES.items()):
                status, body = session.post(shaped_ping(n, params), path)
                if refused:
                    assert status == 400, (path, case)
                    assert json.loads(body)["detail"] == "The request body " + REFUSALS[case], (path, case)
                else:
                    assert status == 202, (path, case, body)
                    assert json.loads(session.answers(1)[0])["id"] == n, (path, case)


def test_a_line_is_measured_before_it_is_read_over_stdio(served):
    """The same bounds hold on standard input: a line past them is answered with the invalid
    request's error (id null) and the next line is served."""
    docs, env = served
    lines = [shaped_ping(n, params) for n, (params, _) in enumerate(POSTED_SHAPES.values())]
    with talking_over_stdio(STDIO_COMMANDS["module"], env, lines + [get_weights_call(9)]) as (server, lines_out):
        replies = replies_until(lines_out, answered(9))[1:-1]
        server.stdin.close()
        assert server.wait(60) == 0
    expected = [{"jsonrpc": "2.0", "id": None, "error": {
        "code": -32600, "message": "Invalid request: the request body " + REFUSALS[case]}}
        if refused else {"jsonrpc": "2.0", "id": n, "result": {}}
        for n, (case, (_, refused)) in enumerate(POSTED_SHAPES.items())]
    # Refusals are written at once, answers once the session has them: in any order.
    assert sorted(map(json.dumps, replies)) == sorted(map(json.dumps, expected))


# Paths no route of the library takes, and a slash the router adds or takes away (which it
# redirects): each is answered at once, while the client still holds back the 4 MB its headers
# announce.
UNSERVED_PATHS = {
    "sse": [("/messagesx", 404), ("/mcp", 404), ("/", 404), ("/messages", 307)],
    "streamable-http": [("/mcp/x", 404), ("/messages/", 404), ("/", 404), ("/mcp/", 307)],
}


@pytest.mark.parametrize("transport", list(UNSERVED_PATHS))
def test_a_path_the_library_does_not_serve_answers_before_its_body_is_read(served, tmp_path, transport):
    docs, env = served
    with serving_over_http(env, tmp_path / "server.log", transport) as base:
        port = int(base.rsplit(":", 1)[1])
        for path, status in UNSERVED_PATHS[transport]:
            with socket.create_connection(("127.0.0.1", port), timeout=120) as sock:
                sock.sendall(f"POST {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nContent-Type: application/json\r\n"
                             f"Content-Length: {4 << 20}\r\n\r\n".encode())
                head = b""
                while b"\r\n" not in head:
                    piece = sock.recv(4096)
                    assert piece, (path, "closed without an answer")
                    head += piece
                assert int(head.split(b" ", 2)[1]) == status, (path, head)


def test_a_message_whose_client_left_mid_body_is_never_handled(served, tmp_path):
    """Its first bytes were handed on as the whole message: the session read a cut message and
    told the stream of an "Internal Server Error" (and a cut that ended on a whole object would
    have run it)."""
    import httpx

    docs, env = served
    with serving_over_http(env, tmp_path / "sse.log") as base, httpx.Client(base_url=base, timeout=120) as client:
        with client.stream("GET", "/sse") as stream:
            events = (line[len("data: "):] for line in stream.iter_lines() if line.startswith("data: "))
            endpoint = next(events)
            json_post = {"Content-Type": "application/json"}
            for line in HANDSHAKE:
                assert client.post(endpoint, content=line, headers=json_post).status_code == 202
            next(events)
            host = base.removeprefix("http://")
            port = int(host.rsplit(":", 1)[1])
            with socket.create_connection(("127.0.0.1", port), timeout=30) as left:
                left.sendall(f"POST {endpoint} HTTP/1.1\r\nHost: {host}\r\nContent-Type: application/json\r\n"
                             "Content-Length: 1000\r\n\r\n".encode() + ping("5").encode())
            seen = []
            for answered in ("6", "7"):  # the cut message is taken care of before the second answer
                assert client.post(endpoint, content=ping(answered), headers=json_post).status_code == 202
                seen += list(itertools.takewhile(lambda event: ANSWER_ID.match(event) is None
                                                 or ANSWER_ID.match(event).group(1) != answered, events))
            assert seen == [], seen


CLIENT_RESPONSES = [
    {"jsonrpc": "2.0", "id": 7, "error": {"code": -32000, "message": "the client's own error"}},
    {"jsonrpc": "2.0", "id": 7, "result": {"content": [{"type": "text", "text": "the client's own result"}]}},
]


@pytest.mark.parametrize("response", CLIENT_RESPONSES, ids=["error object", "result object"])
def test_a_response_the_client_sends_is_never_written_back(served, response):
    """A client's own error object with id 7 came back verbatim on standard output, where the
    client takes it for the answer to its request 7, and then drew an "Internal Server Error"
    notification. The server's only answer with id 7 is its answer to the client's request 7, and
    it writes nothing else but the handshake's answer."""
    docs, env = served
    with talking_over_stdio(STDIO_COMMANDS["module"], env, [json.dumps(response), get_weights_call(7)]) as (
            server, lines_out):
        replies = replies_until(lines_out, answered(7))
        server.stdin.close()
        assert server.wait(60) == 0
        replies += [json.loads(line) for line in iter(lambda: lines_out.get(timeout=60), "")]  # to its end
    answers = [r for r in replies if r.get("id") == 7]
    assert len(answers) == 1 and "error" not in answers[0], answers
    assert [r for r in replies if r.get("id") not in (1, 7)] == []
    assert answers[0]["result"]["isError"] is False and "weights" in answers[0]["result"]["content"][0]["text"]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.mark.parametrize("transport", ["sse", "streamable-http"])
def test_round_trip_over_http_on_loopback(served, tmp_path, transport):
    docs, env = served
    log_path = tmp_path / "server.log"
    with serving_over_http(env, log_path, transport) as base:

        async def session_over_http():
            if transport == "sse":
                connected = sse_client(f"{base}/sse")
            else:
                connected = streamable_http_client(f"{base}/mcp")
            async with connected as (read, write, *_):
                async with ClientSession(read, write) as session:
                    await exercise(session, docs)

        run(session_over_http())
    assert f"VEXO MCP Server starting (transport={transport})..." in log_path.read_text()


BLOCK_MCP = """
import sys
class Block:
    def find_spec(self, name, path=None, target=None):
        if name.split(".")[0] in ("mcp", "fastmcp"):
            raise ImportError(name)
sys.meta_path.insert(0, Block())
from vexo_retrieval import tool_gateway as gw
assert gw._HAS_MCP is False and gw._MCP_FLAVOR is None and gw.FastMCP is None
assert not hasattr(gw, "mcp") and not hasattr(gw, "search") and not hasattr(gw, "_mcp_kwargs")
gw.run_mcp()
"""


def test_without_an_mcp_library_run_mcp_explains_and_exits(tmp_path):
    env = dict(os.environ, VEXO_DATA_DIR=str(tmp_path / "untouched"))
    done = subprocess.run([sys.executable, "-c", BLOCK_MCP], env=env, capture_output=True, text=True, timeout=60)
    assert done.returncode == 1 and done.stdout == ""
    lines = done.stderr.splitlines()
    assert lines[0] == "ERROR: MCP dependencies not installed."
    assert "getvexo[mcp]" in lines[1] and lines[2].startswith("  or:") and "fastmcp" in lines[2]
    assert len(lines) == 3 and not (tmp_path / "untouched").exists()


FAKE_FASTMCP = '''
class FastMCP:
    def __init__(self, name, **settings):
        self.name, self.settings, self.tools = name, settings, []
    def tool(self):
        def register(fn):
            self.tools.append(fn.__name__)
            return fn
        return register
    def resource(self, uri, **settings):
        return lambda fn: fn
'''
PROBE = """
import fastmcp
from vexo_retrieval import tool_gateway as gw
print(gw._MCP_FLAVOR, gw.mcp.name, gw.FastMCP.__module__, gw.ToolError.__module__, len(gw.mcp._tool_manager.list_tools()
      if hasattr(gw.mcp, "_tool_manager") else gw.mcp.tools))
"""


@pytest.mark.parametrize("with_exceptions,flavor,server_module", [
    (True, "fastmcp", "fastmcp"),
    (False, "mcp-sdk", "mcp.server.fastmcp.server"),
])
def test_the_standalone_fastmcp_wins_when_it_is_whole(tmp_path, with_exceptions, flavor, server_module):
    package = tmp_path / "fastmcp"
    package.mkdir()
    (package / "__init__.py").write_text(FAKE_FASTMCP)
    if with_exceptions:
        (package / "exceptions.py").write_text("class ToolError(Exception):\n    pass\n")
    env = dict(os.environ, PYTHONPATH=str(tmp_path), VEXO_DATA_DIR=str(tmp_path / "data"))
    done = subprocess.run([sys.executable, "-c", PROBE], env=env, capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == [flavor, "VEXO", server_module, "vexo_retrieval.tool_gateway", "15"]


def test_a_callers_id_equal_to_a_waiting_stand_in_gets_its_own_answer():
    """Should a caller send, as its string id, the stand-in another of its requests travels under,
    each answer still carries the id its own request was sent with."""
    from vexo_retrieval.tool_gateway import _RequestIds

    ids = _RequestIds()
    stand_in = ids.carried(ping("1.5"), 1.5)
    chosen = ids.carried(ping(json.dumps(stand_in)), stand_in)
    answers = [ids.restored('{"jsonrpc":"2.0","id":%s,"result":{}}' % json.dumps(carried)) for carried in (chosen, stand_in)]
    assert [ANSWER_ID.match(answer).group(1) for answer in answers] == [json.dumps(stand_in), "1.5"]
