"""Sessions of the streamable-HTTP MCP server bounded per caller and in all, on a real server on
loopback: an address (or, with a token, the token's holders) past its share of sessions loses its
own oldest idle session, or is refused when it has none; at the server's own bound the address
holding most loses its idle-longest one, so no caller meets the library's limit while a session
is idle; a session left idle is ended while one with an open event stream is kept; a session
counts as gone only when the library has ended it. Callers come from addresses of their own in
127.0.0.0/8."""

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
import json, sys
from vexo_retrieval import tool_gateway
tool_gateway.mcp.settings.port = int(sys.argv[1])
for name, value in json.loads(sys.argv[2]).items():  # the library's own settings
    setattr(tool_gateway.mcp.settings, name, value)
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
def streamable_server(tmp_path, library=None, **settings):
    """A server on a free port with the environment `settings` and the MCP library's own settings
    `library` (its `max_sessions`, `session_idle_timeout`)."""
    port = free_port()
    env = dict(os.environ, VEXO_DATA_DIR=str(tmp_path / "data"), PYTHONUNBUFFERED="1", **settings)
    log_path = tmp_path / "server.log"
    with open(log_path, "w") as log:
        server = subprocess.Popen([sys.executable, "-c", SERVER, str(port), json.dumps(library or {})], env=env,
                                  stdout=log, stderr=subprocess.STDOUT)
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

    async def scenario():
        return [await request(shares, "POST", host=first), await request(shares, "POST", host=second)]

    assert asyncio.run(scenario()) == [200, 200]
    # One share: the second opening ended the first's session (idle, its own) to make room.
    assert app.open == ({"s2"} if same_share else {"s1", "s2"})


def raw_status(port, address, method, header_lines, body=b""):
    """The status a request written byte for byte gets (headers as given, repeats included)."""
    head = [f"{method} /mcp HTTP/1.1", *header_lines, f"Content-Length: {len(body)}", "Connection: close", "", ""]
    with socket.create_connection(("127.0.0.1", port), timeout=60, source_address=(address, 0)) as s:
        s.sendall("\r\n".join(head).encode() + body)
        answer = b""
        while chunk := s.recv(65536):
            answer += chunk
    return int(answer.split(b" ", 2)[1])


def test_a_repeated_host_or_origin_is_refused_at_the_door(tmp_path):
    """The library reads a header's first value; a copy of the opening's headers carried the last
    one, so with two Origins the library refused the DELETE meant to end a session past the cap
    while the cap forgot it: 250 openings from one address held 250 sessions."""
    with streamable_server(tmp_path, VEXO_MCP_MAX_SESSIONS_PER_CLIENT="2") as port:
        host = f"Host: 127.0.0.1:{port}"
        allowed, foreign = f"Origin: http://127.0.0.1:{port}", "Origin: http://attacker.example"
        post = [host, "Content-Type: application/json", "Accept: application/json, text/event-stream"]
        opening = json.dumps(INITIALIZE).encode()
        cases = [  # (what, header lines, status)
            ("one Origin", post + [allowed], 200),
            ("no Origin", post, 200),
            ("two Origins, the first allowed", post + [allowed, foreign], 400),
            ("the same Origin twice", post + [allowed, allowed], 400),
            ("two Origins in different case", post + [allowed, foreign.replace("Origin", "ORIGIN")], 400),
            ("two Hosts", post + [host], 400),
        ]
        for what, lines, status in cases:
            assert raw_status(port, "127.0.0.2", "POST", lines, opening) == status, what
        attacker = Caller(port, "127.0.0.3")
        twice = [*post, allowed, foreign]
        assert {raw_status(port, "127.0.0.3", "POST", twice, opening) for _ in range(5)} == {400}
        held = opened(attacker, 2)  # none of the refused openings took a place
        session_lines = [*post, f"mcp-session-id: {held[0]}"]
        assert raw_status(port, "127.0.0.3", "DELETE", [*session_lines, allowed, foreign]) == 400
        assert attacker.ping(held[0]) == 200  # held[1] is now the idle-longest
        # Past the cap, the idle-longest session is ended by the library, not merely forgotten.
        opened(attacker, 1)
        assert [attacker.ping(session) for session in held] == [200, 404]
        attacker.close()


def test_at_the_servers_bound_the_address_holding_most_loses_its_idle_longest_session(tmp_path):
    """110 addresses of 100 sessions each reached the library's limit (10,000): from then on every
    new caller got the library's 503 under the id "server-error" while thousands of sessions lay
    idle. Here the server's own bound lies below the library's."""
    with streamable_server(tmp_path, library={"max_sessions": 7}, VEXO_MCP_MAX_SESSIONS="6",
                           VEXO_MCP_MAX_SESSIONS_PER_CLIENT="4") as port:
        heaviest, second, honest, newcomer, late = (Caller(port, f"127.0.0.{n}") for n in (2, 3, 4, 5, 6))
        others = opened(second, 1) + opened(honest, 1)  # idle longer than any of the heaviest's
        held = opened(heaviest, 4)  # the server's bound, 6, is reached
        assert heaviest.ping(held[0]) == 200  # held[1] is now its idle-longest
        newest = opened(newcomer, 1)[0]
        assert [heaviest.ping(session) for session in held] == [200, 404, 200, 200]
        assert [Caller(port, "127.0.0.7").ping(session) for session in others + [newest]] == [200] * 3
        live = {heaviest: [held[0], held[2], held[3]], second: others[:1], honest: others[1:], newcomer: [newest]}
        with contextlib.ExitStack() as busy:  # every session busy: nothing to end
            for caller, sessions in live.items():
                busy.enter_context(listening(caller, sessions))
            for request_id in (7, "late"):
                status, message, session = late.open(request_id)
                assert (status, session) == (503, None)
                assert message == {"jsonrpc": "2.0", "id": request_id, "error": {"code": -32000, "message": (
                    "The server already holds its most MCP sessions (6), each with a request under way: "
                    "try again when one is done")}}
        assert [heaviest.ping(session) for session in live[heaviest][1:]] == [200, 200]  # held[0] idle-longest
        assert opened(late, 1)[0] is not None  # idle again: the heaviest address's idle-longest made room
        assert [heaviest.ping(session) for session in live[heaviest]] == [404, 200, 200]
        assert [late.ping(session) for session in others + [newest]] == [200] * 3
        for caller in (heaviest, second, honest, newcomer, late):
            caller.close()


def test_the_sdk_client_keeps_working_beside_callers_from_many_addresses(tmp_path):
    """The library's own client, beside a flood of openings from more addresses than the server's
    bound divided by the per-address cap: it keeps its session, and a new one still gets in."""
    import asyncio

    from mcp import ClientSession
    from mcp.client.streamable_http import streamable_http_client

    with streamable_server(tmp_path, library={"max_sessions": 12}, VEXO_MCP_MAX_SESSIONS="10",
                           VEXO_MCP_MAX_SESSIONS_PER_CLIENT="3") as port:

        @contextlib.asynccontextmanager
        async def sdk_session(address):
            http = httpx.AsyncClient(timeout=60, transport=httpx.AsyncHTTPTransport(local_address=address))
            async with http, streamable_http_client(f"http://127.0.0.1:{port}/mcp", http_client=http) as (
                    read, write, _):
                async with ClientSession(read, write) as session:
                    await session.initialize()
                    yield session

        async def flood(address, count):
            async with httpx.AsyncClient(base_url=f"http://127.0.0.1:{port}", timeout=60,
                                         transport=httpx.AsyncHTTPTransport(local_address=address)) as c:
                answers = [await c.post("/mcp", json=dict(INITIALIZE, id=n), headers=POST_HEADERS)
                           for n in range(count)]
            return [(a.status_code, message_of(a)["id"]) for a in answers]

        async def scenario():
            async with sdk_session("127.0.0.20") as honest:
                for n in range(6):  # 6 addresses of 3: more than the bound's 10 sessions
                    assert await flood(f"127.0.1.{n + 1}", 4) == [(200, i) for i in range(4)], n
                    assert (await honest.list_tools()).tools
                async with sdk_session("127.0.0.21") as newcomer:
                    await newcomer.send_ping()
                await honest.send_ping()

        asyncio.run(scenario())


def test_a_session_the_library_ended_on_its_own_gives_its_place_back(tmp_path):
    """The library ends a session idle for its own timeout; the next sweep's DELETE then answers
    404, which counts the session out. The token's cap is shared: the second holder has no session
    of its own to end, so it gets in only when the first one's are counted out."""
    with streamable_server(tmp_path, library={"session_idle_timeout": 0.5}, VEXO_MCP_TOKEN="s3cret",
                           VEXO_MCP_MAX_SESSIONS_PER_TOKEN="2", VEXO_MCP_SESSION_IDLE_SECONDS="3600") as port:
        first, second = Caller(port, "127.0.0.2", token="s3cret"), Caller(port, "127.0.0.3", token="s3cret")
        opened(first, 2)
        deadline = time.monotonic() + 20  # 3600 s if the library's own timeout went unheeded
        while second.open()[0] != 200:
            assert time.monotonic() < deadline, "the sessions the library ended still count"
            time.sleep(0.1)
        first.close()
        second.close()


@pytest.mark.parametrize("idle_seconds,interval", [(1, 0.25), (2, 0.5), (120, 30), (300, 30), (7200, 30)])
def test_idle_sessions_are_looked_for_several_times_per_idle_timeout(idle_seconds, interval):
    from vexo_retrieval._mcp_sessions import SessionLimits

    assert SessionLimits(per_client=1, per_token=1, idle_seconds=idle_seconds).sweep_interval == interval


class LibrarySettings:
    def __init__(self, max_sessions=10000, session_idle_timeout=1800.0):
        self.max_sessions = max_sessions
        self.session_idle_timeout = session_idle_timeout


@pytest.mark.parametrize("environment,library,total,idle_seconds", [
    ({}, LibrarySettings(), 9000, 300.0),
    ({"VEXO_MCP_MAX_SESSIONS": "9999"}, LibrarySettings(), 9999, 300.0),
    ({"VEXO_MCP_MAX_SESSIONS": "10000"}, LibrarySettings(), None, None),
    ({"VEXO_MCP_MAX_SESSIONS": "7"}, LibrarySettings(max_sessions=8), 7, 300.0),
    ({}, LibrarySettings(max_sessions=9000), None, None),
    ({}, LibrarySettings(max_sessions=None), 9000, 300.0),  # the library without a limit
    ({}, LibrarySettings(session_idle_timeout=60.0), 9000, 60.0),
    ({"VEXO_MCP_SESSION_IDLE_SECONDS": "30"}, LibrarySettings(session_idle_timeout=60.0), 9000, 30.0),
    ({"VEXO_MCP_SESSION_IDLE_SECONDS": "7200"}, LibrarySettings(session_idle_timeout=None), 9000, 7200.0),
    ({}, None, 9000, 300.0),
])
def test_the_bound_in_all_lies_below_the_librarys(monkeypatch, environment, library, total, idle_seconds):
    from vexo_retrieval._mcp_sessions import SessionLimits

    for name in ("VEXO_MCP_MAX_SESSIONS", "VEXO_MCP_SESSION_IDLE_SECONDS"):
        monkeypatch.delenv(name, raising=False)
    for name, value in environment.items():
        monkeypatch.setenv(name, value)
    if total is None:
        with pytest.raises(SystemExit, match="VEXO_MCP_MAX_SESSIONS must be below the MCP library's own limit of "
                                             f"{library.max_sessions} sessions, not "):
            SessionLimits.from_settings(library)
    else:
        limits = SessionLimits.from_settings(library)
        assert (limits.total, limits.idle_seconds) == (total, idle_seconds)


class EndingLibrary(SessionsApp):
    """The library's side, whose answer to a DELETE the test sets (`delete`: a status, or an
    exception it raises), and which can end a session on its own (`drop`), answering 404 for it
    from then on. It counts the DELETEs it was sent (`deletes`); past ten it ends sessions again,
    so that a caller retrying without end finishes and its test reports."""

    MAX_FAILED_DELETES = 10

    def __init__(self):
        super().__init__()
        self.delete = 200
        self.deletes = 0

    def drop(self, session):
        self.open.discard(session)

    async def __call__(self, scope, receive, send):
        session = dict(scope["headers"]).get(b"mcp-session-id", b"").decode()
        if session and session not in self.open:
            await send({"type": "http.response.start", "status": 404, "headers": []})
            await send({"type": "http.response.body", "body": b""})
            return
        self.deletes += scope["method"] == "DELETE"
        if scope["method"] == "DELETE" and self.delete != 200 and self.deletes <= self.MAX_FAILED_DELETES:
            if isinstance(self.delete, Exception):
                raise self.delete
            await send({"type": "http.response.start", "status": self.delete, "headers": []})
            await send({"type": "http.response.body", "body": b""})
            return
        await super().__call__(scope, receive, send)


def shares_over(library, token_set=False, **limits):
    from vexo_retrieval._mcp_sessions import SessionLimits, SessionShares

    settings = dict(per_client=10, per_token=10, idle_seconds=60) | limits
    return SessionShares(library, "/mcp", SessionLimits(**settings), token_set=token_set)


async def request(shares, method, session=None, host="192.0.2.1"):
    """The status `shares` answers a request of `method` from `host` with, naming `session`."""
    statuses = []

    async def send(message):
        if message["type"] == "http.response.start":
            statuses.append(message["status"])

    async def receive():
        return {"type": "http.request", "body": b"{}", "more_body": False}

    headers = [(b"mcp-session-id", session.encode())] if session else []
    await shares({"type": "http", "method": method, "path": "/mcp", "headers": headers, "client": (host, 5000)},
                 receive, send)
    return statuses[0]


@pytest.mark.parametrize("answer,counted_out", [
    (200, True),  # ended
    (404, True),  # the library had ended it already
    (403, False),  # refused: the library still holds it
    (400, False),
    (RuntimeError("the library failed"), False),
])
def test_a_session_counts_as_gone_only_when_the_library_has_ended_it(answer, counted_out):
    """However the DELETE went, the session is idle again afterwards: one that the library would
    not end is tried again by the next sweep, never left busy and counted for good."""
    import asyncio

    library = EndingLibrary()
    shares = shares_over(library)

    async def scenario():
        assert await request(shares, "POST") == 200
        shares.sessions["s1"].last_active -= 60  # idle for the timeout
        library.delete = answer
        if answer == 404:
            library.drop("s1")
        await shares.end_idle_sessions()
        after_one_sweep = (dict(shares.held), set(library.open))
        library.delete = 200
        await shares.end_idle_sessions()
        return after_one_sweep

    held, still_open = asyncio.run(scenario())
    assert (held == {}) is counted_out
    assert still_open == (set() if counted_out or answer == 404 else {"s1"})
    assert (shares.held, shares.sessions, shares.by_address, library.open) == ({}, {}, {}, set())  # the next sweep


def test_a_session_answered_404_on_use_gives_its_place_back():
    import asyncio

    library = EndingLibrary()
    shares = shares_over(library, per_client=1)

    async def scenario():
        assert await request(shares, "POST") == 200
        library.drop("s1")  # its idle timeout, in the library
        assert await request(shares, "POST", "s1") == 404
        held = dict(shares.held)
        library.delete = 403  # an opening past the cap would now find nothing it could end
        return held, await request(shares, "POST")

    assert asyncio.run(scenario()) == ({}, 200)


def test_an_opening_past_the_cap_is_refused_when_the_library_will_not_end_the_idle_session():
    import asyncio

    library = EndingLibrary()
    shares = shares_over(library, per_client=1)

    async def scenario():
        assert await request(shares, "POST") == 200
        library.delete = RuntimeError("the library failed")
        refused = await request(shares, "POST"), library.deletes
        library.delete = 200
        return refused, await request(shares, "POST")

    assert asyncio.run(scenario()) == ((503, 1), 200)  # tried once, then refused
    assert library.open == {"s2"}


def test_a_refused_caller_leaves_no_entry_behind():
    """Callers refused by the token's cap, from addresses of their own, are counted nowhere."""
    import asyncio

    shares = shares_over(EndingLibrary(), token_set=True, per_token=1)

    async def scenario():
        return [await request(shares, "POST", host=f"192.0.2.{n}") for n in range(1, 40)]

    assert asyncio.run(scenario()) == [200] + [503] * 38
    assert set(shares.by_address) == {("address", "192.0.2.1")}
    assert dict(shares.held) == {("address", "192.0.2.1"): 1, ("token", None): 1, ("server", None): 1}
