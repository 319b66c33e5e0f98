"""Sessions of the streamable-HTTP MCP server bounded per caller, on a real server on loopback: an
address (or, with a token, the token's holders) past its share of sessions loses its own oldest
idle session, or is refused when it has none, while another caller opens one; and a session left
idle is ended while one with an open event stream is kept. Callers come from addresses of their own in 127.0.0.0/8."""

import contextlib
import json
import os
import re
import socket
import subprocess
import sys
import time

import pytest

pytest.importorskip("mcp")
import httpx  # noqa: E402

SERVER = """
import sys
from vexo_retrieval import tool_gateway
tool_gateway.mcp.settings.port = int(sys.argv[1])
tool_gateway.run_mcp("streamable-http")
"""
INITIALIZE = {"jsonrpc": "2.0", "id": 1, "method": "initialize", "params": {
    "protocolVersion": "2025-03-26", "capabilities": {}, "clientInfo": {"name": "t", "version": "1"}}}
POST_HEADERS = {"Content-Type": "application/json", "Accept": "application/json, text/event-stream"}


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@contextlib.contextmanager
def streamable_server(tmp_path, **settings):
    port = free_port()
    env = dict(os.environ, VEXO_DATA_DIR=str(tmp_path / "data"), PYTHONUNBUFFERED="1", **settings)
    log_path = tmp_path / "server.log"
    with open(log_path, "w") as log:
        server = subprocess.Popen([sys.executable, "-c", SERVER, str(port)], env=env, stdout=log,
                                  stderr=subprocess.STDOUT)
    try:
        deadline = time.monotonic() + 60
        while True:
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                break
            except OSError:
                assert server.poll() is None and time.monotonic() < deadline, log_path.read_text()
                time.sleep(0.1)
        yield port
    finally:
        server.kill()
        server.wait(30)


class Caller:
    """An MCP client on its own loopback address."""

    def __init__(self, port, address, token=None):
        headers = {"Authorization": f"Bearer {token}"} if token else {}
        self.client = httpx.Client(base_url=f"http://127.0.0.1:{port}", timeout=60, headers=headers,
                                   transport=httpx.HTTPTransport(local_address=address))

    def open(self, request_id=1):
        """(status, the answer's JSON-RPC message, the new session's id or None)."""
        answer = self.client.post("/mcp", content=json.dumps(dict(INITIALIZE, id=request_id)), headers=POST_HEADERS)
        return answer.status_code, message_of(answer), answer.headers.get("mcp-session-id")

    def session_headers(self, session):
        return {**POST_HEADERS, "mcp-session-id": session, "mcp-protocol-version": "2025-03-26"}

    def ping(self, session):
        answer = self.client.post("/mcp", content='{"jsonrpc": "2.0", "id": 5, "method": "ping"}',
                                  headers=self.session_headers(session))
        return answer.status_code

    def end(self, session):
        return self.client.delete("/mcp", headers=self.session_headers(session)).status_code

    def close(self):
        self.client.close()


def message_of(answer):
    text = answer.text
    if text.startswith("event:"):
        text = next(line[len("data: "):] for line in text.splitlines() if line.startswith("data: "))
    return json.loads(text)


def opened(caller, count):
    sessions = []
    for n in range(count):
        status, message, session = caller.open(n)
        assert (status, message.get("id")) == (200, n), (n, status, message)
        sessions.append(session)
    return sessions


@contextlib.contextmanager
def listening(caller, sessions):
    """Each session busy with an open event stream for the block's length."""
    with contextlib.ExitStack() as stack:
        for session in sessions:
            headers = {**caller.session_headers(session), "Accept": "text/event-stream"}
            stream = stack.enter_context(caller.client.stream("GET", "/mcp", headers=headers))
            assert stream.status_code == 200
        yield


def test_an_address_past_its_share_loses_its_oldest_idle_session_and_never_another_callers(tmp_path):
    """One address opened 10,000 sessions and every other client got 503 until the library's
    half-hour idle timeout freed them. A client that drops its sessions without ending them keeps
    working: past its share its own oldest idle one ends."""
    with streamable_server(tmp_path, VEXO_MCP_MAX_SESSIONS_PER_CLIENT="3") as port:
        greedy, other = Caller(port, "127.0.0.2"), Caller(port, "127.0.0.3")
        other_session = opened(other, 1)[0]
        held = opened(greedy, 3)  # just at the cap
        assert greedy.ping(held[1]) == 200  # held[0] is now the one idle longest
        newest = opened(greedy, 1)[0]  # just past it
        assert [greedy.ping(session) for session in held] == [404, 200, 200]
        assert other.ping(other_session) == 200
        assert greedy.end(held[1]) == 200  # an ended session gives its place back
        room = opened(greedy, 1)[0]
        assert [greedy.ping(session) for session in (held[2], newest, room)] == [200] * 3
        with listening(greedy, [held[2], newest, room]):  # every session busy: nothing to end
            status, message, session = greedy.open(request_id="past")
            assert (status, session) == (503, None)
            assert message == {"jsonrpc": "2.0", "id": "past", "error": {"code": -32000, "message": (
                "This address already holds its share of MCP sessions (3), each with a request under way: "
                "end one, or wait until one is done")}}
            assert opened(other, 1)[0] is not None
        greedy.close()
        other.close()


# Ids of a refused opening, as written; each answer repeats it. The refusal was written with a
# space after "id": and so kept the stand-in 1.5 travelled under ("vexo-id-…"), as did 1.0.
REFUSED_IDS = ["1", "1.5", "1.0", "-0", "1e3", '"past"', '"vexo-id-0123456789abcdef0123456789abcdef"']
ANSWER_ID = re.compile(r'^\{"jsonrpc":\s*"2.0",\s*"id":\s*(.*?),\s*"error"')


def test_a_refused_opening_carries_its_id_as_sent(tmp_path):
    with streamable_server(tmp_path, VEXO_MCP_MAX_SESSIONS_PER_CLIENT="1") as port:
        caller = Caller(port, "127.0.0.2")
        with listening(caller, opened(caller, 1)):  # its one session busy: nothing to end
            refused = [caller.client.post("/mcp", content=json.dumps(INITIALIZE).replace('"id": 1,', f'"id": {id_},'),
                                          headers=POST_HEADERS) for id_ in REFUSED_IDS]
        caller.close()
    assert [answer.status_code for answer in refused] == [503] * len(REFUSED_IDS)
    assert [ANSWER_ID.match(answer.text).group(1) for answer in refused] == REFUSED_IDS, [a.text for a in refused]


def test_with_a_token_its_holders_share_a_cap_of_their_own(tmp_path):
    with streamable_server(tmp_path, VEXO_MCP_TOKEN="s3cret", VEXO_MCP_MAX_SESSIONS_PER_CLIENT="2",
                           VEXO_MCP_MAX_SESSIONS_PER_TOKEN="3") as port:
        first, second, third = (Caller(port, f"127.0.0.{n}", token="s3cret") for n in (2, 3, 4))
        firsts = opened(first, 2)
        assert first.open()[0] == 200 and first.ping(firsts[0]) == 404  # the address's share: its own oldest
        opened(second, 1)  # the token's third
        status, message, _ = third.open()  # no session of its own to end
        assert status == 503 and message["error"]["message"].startswith(
            "The token's holders already hold their share of MCP sessions (3)")
        assert Caller(port, "127.0.0.5").open()[0] == 401  # no token: refused before any count


def test_an_idle_session_is_ended_and_one_with_an_open_stream_kept(tmp_path):
    with streamable_server(tmp_path, VEXO_MCP_TOKEN="s3cret", VEXO_MCP_MAX_SESSIONS_PER_TOKEN="2",
                           VEXO_MCP_SESSION_IDLE_SECONDS="1") as port:
        caller, watcher = Caller(port, "127.0.0.2", token="s3cret"), Caller(port, "127.0.0.3", token="s3cret")
        streaming, idle = opened(caller, 2)
        with listening(caller, [streaming]):
            # The watcher holds no session to end, so its open is refused until the sweep has ended
            # the idle one; trying touches no session.
            deadline = time.monotonic() + 60
            while watcher.open()[2] is None:
                assert time.monotonic() < deadline, "the idle session was never ended"
                time.sleep(0.1)
            assert caller.ping(idle) == 404
            assert caller.ping(streaming) == 200  # its event stream held it
        caller.close()
        watcher.close()


class SessionsApp:
    """The library's side, as SessionShares sees it: each post without a session header opens a
    session, named in its answer's header; a DELETE ends it."""

    def __init__(self):
        self.open = set()
        self.made = 0

    async def __call__(self, scope, receive, send):
        headers = dict(scope["headers"])
        status, answer_headers = 200, []
        if b"mcp-session-id" not in headers:
            self.made += 1
            session = f"s{self.made}"
            self.open.add(session)
            answer_headers.append((b"mcp-session-id", session.encode()))
        elif scope["method"] == "DELETE":
            self.open.discard(headers[b"mcp-session-id"].decode())
        await send({"type": "http.response.start", "status": status, "headers": answer_headers})
        await send({"type": "http.response.body", "body": b""})


@pytest.mark.parametrize("first,second,same_share", [
    ("2001:db8:1:2::1", "2001:db8:1:2:ffff::9", True),  # one machine's /64
    ("2001:db8:1:2::1", "2001:db8:1:3::1", False),
    ("::ffff:192.0.2.1", "192.0.2.1", True),  # an IPv4-mapped address is its IPv4 one
    ("192.0.2.1", "192.0.2.2", False),
])
def test_an_ipv6_client_holds_sessions_by_its_64(first, second, same_share):
    import asyncio

    from vexo_retrieval._mcp_sessions import SessionLimits, SessionShares

    app = SessionsApp()
    shares = SessionShares(app, "/mcp", SessionLimits(per_client=1, per_token=10, idle_seconds=60), token_set=False)

    async def open_from(host):
        statuses = []

        async def send(message):
            if message["type"] == "http.response.start":
                statuses.append(message["status"])

        async def receive():
            return {"type": "http.request", "body": b"{}", "more_body": False}

        scope = {"type": "http", "method": "POST", "path": "/mcp", "headers": [], "client": (host, 5000)}
        await shares(scope, receive, send)
        return statuses[0]

    async def scenario():
        return [await open_from(first), await open_from(second)]

    assert asyncio.run(scenario()) == [200, 200]
    # One share: the second opening ended the first's session (idle, its own) to make room.
    assert app.open == ({"s2"} if same_share else {"s1", "s2"})
