"""The served gateway under load and shutdown, through the MCP SDK's own client: a slow call never
holds the event loop, SIGTERM ends the server within seconds (killing git), and SSE beyond loopback
needs a bearer token. Servers listen on 127.0.0.1 only."""

import asyncio
import json
import os
import re
import signal
import socket
import subprocess
import sys
import time

import pytest

pytest.importorskip("mcp")
import httpx  # noqa: E402
from mcp import ClientSession, StdioServerParameters  # noqa: E402
from mcp.client.sse import sse_client  # noqa: E402
from mcp.client.stdio import stdio_client  # noqa: E402
from process_waits import ended_within  # noqa: E402

# The server, with directory ingestion held at a gate: with INGEST_GATE set to a loopback port, the
# ingest connects there, says it has started and waits until the test releases it (or forever).
# With HOLD_WRITE set it holds the store's connection in an open write meanwhile, as an ingest
# does while it writes its rows and term graph.
BOOT = """
import os, socket, sys
from vexo_retrieval import chunker, tool_gateway
original = chunker.chunk_directory
def slow(path, name):
    db = tool_gateway._source_mgr._db
    if os.environ.get("HOLD_WRITE"):
        db.execute("INSERT INTO project_config (key, value) VALUES ('held', 'by the ingest')")
    if os.environ.get("INGEST_GATE"):
        with socket.create_connection(("127.0.0.1", int(os.environ["INGEST_GATE"]))) as gate:
            gate.sendall(b"started\\n")
            gate.recv(1)
    db.rollback()
    return original(path, name)
chunker.chunk_directory = slow
from vexo_retrieval.__main__ import main
sys.exit(main(sys.argv[1:]))
"""


@pytest.fixture
def env(tmp_path):
    docs = tmp_path / "docs"
    docs.mkdir()
    (docs / "zebras.md").write_text("Zebras graze on the savanna near the river.\n")
    return dict(os.environ, VEXO_DATA_DIR=str(tmp_path / "data"), PYTHONUNBUFFERED="1", DOCS=str(docs))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_sse(env, tmp_path, *extra):
    port = free_port()
    log = open(tmp_path / f"sse-{port}.log", "w")
    server = subprocess.Popen([sys.executable, "-c", BOOT, "--mcp", "--mcp-transport", "sse", "--mcp-port", str(port),
                               *extra], env=env, stdout=log, stderr=subprocess.STDOUT)
    deadline = time.monotonic() + 60
    while True:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return server, port
        except OSError:
            assert server.poll() is None and time.monotonic() < deadline, (tmp_path / f"sse-{port}.log").read_text()
            time.sleep(0.1)


def stop(server):
    if server.poll() is None:
        server.kill()
    server.wait(10)


def run(coroutine, seconds=90):
    return asyncio.run(asyncio.wait_for(coroutine, seconds))


class IngestGate:
    """The test's end of the ingest gate: `entered` returns once the slow call is inside the tool,
    `release` lets it go on. Nothing is timed: the call stays inside until released."""

    def __init__(self, env):
        self._listener = socket.socket()
        self._listener.bind(("127.0.0.1", 0))
        self._listener.listen(1)
        env["INGEST_GATE"] = str(self._listener.getsockname()[1])
        self._writer = None

    async def entered(self):
        arrived = asyncio.get_running_loop().create_future()

        async def on_connect(reader, writer):
            await reader.readline()
            arrived.set_result(writer)

        self._server = await asyncio.start_server(on_connect, sock=self._listener)
        self._writer = await arrived

    def release(self):
        self._writer.close()
        self._server.close()


@pytest.mark.parametrize("hold_write", [False, True], ids=["held ingest", "held ingest holding a write"])
def test_other_clients_are_answered_while_a_slow_ingest_runs(env, tmp_path, hold_write):
    """Held with the store's connection in an open write (as while it writes its rows and term
    graph: seconds for a large corpus), the ingest used to hold up searches and listings too:
    they read through that connection. They read the last commit instead."""
    if hold_write:
        env["HOLD_WRITE"] = "1"
    gate = IngestGate(env)
    server, port = start_sse(env, tmp_path)
    url = f"http://127.0.0.1:{port}/sse"

    async def scenario():
        async with sse_client(url) as (r1, w1), sse_client(url) as (r2, w2):
            async with ClientSession(r1, w1) as slow, ClientSession(r2, w2) as other:
                await slow.initialize()
                await other.initialize()
                first = await slow.call_tool("ingest", {"paths": [os.path.join(env["DOCS"], "zebras.md")]})
                assert not first.isError, first
                ingest = asyncio.create_task(slow.call_tool("ingest", {"paths": [env["DOCS"]]}))
                await gate.entered()
                await other.send_ping()
                listed = await other.call_tool("list_sources", {})
                found = await other.call_tool("search", {"query": "zebras savanna"})
                # answered while the ingest is held
                assert not ingest.done() and not listed.isError and not found.isError, (listed, found)
                assert "zebras.md" in found.content[0].text
                gate.release()
                result = await ingest
                assert not result.isError, result

    try:
        run(scenario())
    finally:
        stop(server)


def test_a_ping_is_answered_during_a_slow_call_over_stdio(env, tmp_path):
    gate = IngestGate(env)
    params = StdioServerParameters(command=sys.executable, args=["-c", BOOT, "--mcp"], env=env)

    async def scenario():
        with open(tmp_path / "stderr.log", "w") as log:
            async with stdio_client(params, errlog=log) as (read, write):
                async with ClientSession(read, write) as session:
                    await session.initialize()
                    ingest = asyncio.create_task(session.call_tool("ingest", {"paths": [env["DOCS"]]}))
                    await gate.entered()
                    await session.send_ping()
                    assert not ingest.done()  # answered while the ingest is held
                    gate.release()
                    assert not (await ingest).isError

    run(scenario())


def rpc(server, message):
    server.stdin.write((json.dumps(message) + "\n").encode())
    server.stdin.flush()


def test_sigterm_mid_clone_ends_the_server_and_git(env, tmp_path):
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    pid_file = tmp_path / "git.pid"
    fake_git = bin_dir / "git"
    fake_git.write_text(f"#!/bin/sh\necho $$ > {pid_file}\nexec sleep 300\n")
    fake_git.chmod(0o755)
    env["PATH"] = f"{bin_dir}:{env['PATH']}"
    server = subprocess.Popen([sys.executable, "-c", BOOT, "--mcp"], env=env, stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    try:
        rpc(server, {"jsonrpc": "2.0", "id": 1, "method": "initialize",
                     "params": {"protocolVersion": "2025-03-26", "capabilities": {},
                                "clientInfo": {"name": "t", "version": "1"}}})
        assert json.loads(server.stdout.readline())["id"] == 1
        rpc(server, {"jsonrpc": "2.0", "method": "notifications/initialized"})
        rpc(server, {"jsonrpc": "2.0", "id": 2, "method": "tools/call",
                     "params": {"name": "ingest", "arguments": {"paths": ["https://example.org/team/slow.git"]}}})
        deadline = time.monotonic() + 30
        while not pid_file.exists() or not pid_file.read_text().strip():
            assert time.monotonic() < deadline and server.poll() is None
            time.sleep(0.05)
        git_pid = int(pid_file.read_text())
        server.send_signal(signal.SIGTERM)
        # git would sleep for 300 s: ending well before that means the server did not wait for it.
        server.wait(60)
        assert ended_within(git_pid, 60)
    finally:
        stop(server)


def test_sigterm_mid_call_ends_the_sse_server(env, tmp_path):
    gate = IngestGate(env)  # never released: the call would wait forever
    server, port = start_sse(env, tmp_path)

    async def start_slow_call():
        async with sse_client(f"http://127.0.0.1:{port}/sse") as (read, write):
            async with ClientSession(read, write) as session:
                await session.initialize()
                call = asyncio.create_task(session.call_tool("ingest", {"paths": [env["DOCS"]]}))
                await gate.entered()
                server.send_signal(signal.SIGTERM)
                await asyncio.to_thread(server.wait, 60)
                call.cancel()

    try:
        try:
            run(start_slow_call(), 90)
        except Exception:  # the client may fail once the server is gone; the server's exit is what counts
            pass
        server.wait(60)  # the held call never ends by itself: only SIGTERM ends the server
    finally:
        stop(server)


def test_sse_beyond_loopback_without_a_token_is_refused(env):
    env.pop("VEXO_MCP_TOKEN", None)
    done = subprocess.run([sys.executable, "-m", "vexo_retrieval", "--mcp", "--mcp-transport", "sse",
                           "--mcp-host", "0.0.0.0", "--mcp-port", str(free_port())],
                          env=env, capture_output=True, text=True, timeout=60)
    assert done.returncode == 2 and "VEXO_MCP_TOKEN" in done.stderr
    assert not os.path.exists(env["VEXO_DATA_DIR"])  # refused before anything started


def test_with_a_token_every_request_must_carry_it(env, tmp_path):
    env["VEXO_MCP_TOKEN"] = "s3cret-token"
    server, port = start_sse(env, tmp_path)
    base = f"http://127.0.0.1:{port}"
    try:
        for headers in ({}, {"Authorization": "Bearer wrong"}, {"Authorization": "Basic s3cret-token"}):
            assert httpx.get(base + "/sse", headers=headers, timeout=10).status_code == 401
            assert httpx.post(base + "/messages/?session_id=x", headers=headers, json={}, timeout=10).status_code == 401

        async def with_token():
            async with sse_client(base + "/sse", headers={"Authorization": "Bearer s3cret-token"}) as (read, write):
                async with ClientSession(read, write) as session:
                    await session.initialize()
                    return [t.name for t in (await session.list_tools()).tools]

        assert "ingest" in run(with_token())
    finally:
        stop(server)


def test_the_sse_server_holds_no_connection_a_client_does_not_use(env, tmp_path):
    """A connection that sends nothing, a body that trickles and a body past the cap were held
    for ever (the token gate reads only headers, so anyone could hold them)."""
    from test_web_server_limits import closed_by_server

    env.update(VEXO_HTTP_HEADER_TIMEOUT="2", VEXO_HTTP_BODY_TIMEOUT="2", VEXO_HTTP_MAX_BODY_BYTES="4000")
    server, port = start_sse(env, tmp_path)
    try:
        silent = socket.create_connection(("127.0.0.1", port), timeout=10)
        trickle = socket.create_connection(("127.0.0.1", port), timeout=10)
        trickle.sendall(b"POST /messages/?session_id=x HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                        b"Content-Type: application/json\r\nContent-Length: 1000\r\n\r\n{")
        assert closed_by_server(silent, 60) and closed_by_server(trickle, 60)
        big = httpx.post(f"http://127.0.0.1:{port}/messages/?session_id=x", content=b" " * 5000,
                         headers={"Content-Type": "application/json"}, timeout=10)
        assert big.status_code == 413
    finally:
        stop(server)


class Stream:
    """An event stream (GET /sse) from the loopback address `source`, read on a raw socket:
    `status`, and for an open stream the session's message path."""

    def __init__(self, port, source, headers=""):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=30, source_address=(source, 0))
        self.sock.sendall(f"GET /sse HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nAccept: text/event-stream\r\n"
                          f"{headers}\r\n".encode())
        self.data = b""
        self.status = None
        try:
            self.read_until(b"\r\n\r\n")
        except ConnectionError:
            return
        self.status = int(self.data.split()[1])
        if self.status == 200:
            self.path = re.search(rb"data: (/messages/\?session_id=\w+)", self.read_until(rb"session_id=\w+\r")).group(1)

    def read_until(self, pattern):
        """What came so far, once it holds `pattern` (a regular expression); the socket's timeout
        bounds each wait."""
        while not re.search(pattern, self.data):
            piece = self.sock.recv(65536)
            if not piece:
                raise ConnectionError("the server closed the stream")
            self.data += piece
        return self.data

    def close(self):
        self.sock.close()


def test_one_address_holds_no_more_than_its_share_of_the_event_streams(env, tmp_path):
    """55 streams from one address against a cap of 50 connections made every new stream, and
    every post of the existing sessions, answer 503. An address gets its share of streams (one
    less than its tenth of the connections), and while streams are at their cap (nine tenths of
    the connections) the sessions' posts are still served."""
    env["VEXO_HTTP_MAX_CONNECTIONS"] = "50"
    server, port = start_sse(env, tmp_path)
    streams = []

    def opened(source):
        stream = Stream(port, source)
        if stream.status == 200:
            streams.append(stream)
        else:
            stream.close()
        return stream.status

    try:
        assert opened("127.0.0.1") == 200
        own = streams[0]
        assert [opened("127.0.0.2") for _ in range(55)] == [200] * 4 + [503] * 51
        assert opened("127.0.0.3") == 200
        for address in range(4, 20):  # other addresses, four streams each, up to the cap of 45
            statuses = [opened(f"127.0.0.{address}") for _ in range(4)]
            if 503 in statuses:
                break
        assert len(streams) == 45 and statuses[-1] == 503
        initialize = {"jsonrpc": "2.0", "id": 1, "method": "initialize", "params": {
            "protocolVersion": "2025-03-26", "capabilities": {}, "clientInfo": {"name": "t", "version": "1"}}}
        posted = httpx.post(f"http://127.0.0.1:{port}{own.path.decode()}", json=initialize, timeout=30)
        assert posted.status_code == 202, posted.text
        assert b'"serverInfo":{"name":"VEXO"' in own.read_until(rb'"id":1,"result"')
    finally:
        for stream in streams:
            stream.close()
        stop(server)


def opens_in_time(port, source, seconds=60):
    """Opens a stream from `source`, trying again while the server still counts a closed one: the
    stream, or None when none opened in `seconds`."""
    deadline = time.monotonic() + seconds
    while True:
        stream = Stream(port, source)
        if stream.status == 200:
            return stream
        stream.close()
        if time.monotonic() > deadline:
            return None
        time.sleep(0.1)


def test_a_closed_stream_gives_its_place_back_to_the_total(env, tmp_path):
    """Streams from addresses of their own, each closed before the next, past the cap of 18: every
    one opens (the total counts open streams, not streams ever opened); while 18 are open the
    next is refused for the total."""
    env["VEXO_HTTP_MAX_CONNECTIONS"] = "20"  # 18 streams in all, one an address
    server, port = start_sse(env, tmp_path)
    held = []
    try:
        for n in range(2, 32):
            stream = opens_in_time(port, f"127.0.0.{n}")
            assert stream is not None, f"stream {n - 1} never opened: a closed stream kept its place"
            stream.close()
        held = [opens_in_time(port, f"127.0.1.{n}") for n in range(18)]
        assert None not in held
        refused = Stream(port, "127.0.2.1")
        assert refused.status == 503
        assert b"The server holds its most event streams (18)" in refused.read_until(b"}")
        refused.close()
    finally:
        for stream in held:
            if stream is not None:
                stream.close()
        stop(server)


def test_the_sse_server_never_takes_a_client_address_from_forwarded_headers(env, tmp_path):
    """uvicorn believes X-Forwarded-For from 127.0.0.1 unless told otherwise, which would let one
    client claim a new address, and a new share of streams, with every request."""
    env["VEXO_HTTP_MAX_CONNECTIONS"] = "50"  # four streams an address
    server, port = start_sse(env, tmp_path)
    streams = []
    try:
        for n in range(6):
            stream = Stream(port, "127.0.0.1", f"X-Forwarded-For: 203.0.113.{n}\r\n")
            streams.append(stream)
        assert [s.status for s in streams] == [200] * 4 + [503] * 2
        assert b"This address already holds its share of event streams (4)" in streams[-1].read_until(b"}")
    finally:
        for stream in streams:
            stream.close()
        stop(server)


@pytest.mark.parametrize("host", ["0.0.0.0", "127.0.0.1"])
def test_the_token_gate_in_front_of_the_sse_app(monkeypatch, host):
    from vexo_retrieval import tool_gateway as gw

    monkeypatch.setenv("VEXO_MCP_TOKEN", "tok")
    monkeypatch.setattr(gw.mcp.settings, "host", host)
    monkeypatch.setattr(gw.mcp.settings, "transport_security", gw.mcp.settings.transport_security)
    app = gw._sse_app()
    unknown_session = "/messages/?session_id=00000000000000000000000000000000"

    async def post(headers):
        transport = httpx.ASGITransport(app=app)
        async with httpx.AsyncClient(transport=transport, base_url="http://vexo.example:8000") as client:
            return (await client.post(unknown_session, json={}, headers=headers)).status_code

    assert run(post({})) == 401
    assert run(post({"Authorization": "Bearer tak"})) == 401
    # Past the gate: beyond loopback any Host name is served; on loopback the SDK's Host check stays.
    assert run(post({"Authorization": "Bearer tok"})) == (404 if host == "0.0.0.0" else 421)
