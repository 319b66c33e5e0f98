"""The streamable-HTTP MCP server's sessions, bounded per caller. The MCP library opens a session
for every `initialize` posted without a session header and keeps it until the client ends it or
half an hour passes without a request; past its total (10,000) every other client is refused. One
address opened them all in 44 s (the server grew by 630 MB), and so could any holder of the
token. Here each session counts against its client's address (an IPv6 one by its /64) and, where
a token is set, against the token. A caller past either cap loses its own oldest idle session,
and is refused when it has none idle: never is another caller's session ended. A session with no
request in flight (an open event stream is one) for the idle timeout is ended, as its client
would end it, with a DELETE."""

import asyncio
import collections
import dataclasses
import json
import sys
import time

from vexo_retrieval._http_limits import answer_id_json, client_key, jsonrpc_error, replayed, setting, whole_body

MAX_SESSIONS_PER_CLIENT_SETTING = "VEXO_MCP_MAX_SESSIONS_PER_CLIENT"
MAX_SESSIONS_PER_TOKEN_SETTING = "VEXO_MCP_MAX_SESSIONS_PER_TOKEN"
SESSION_IDLE_SECONDS_SETTING = "VEXO_MCP_SESSION_IDLE_SECONDS"
DEFAULT_MAX_SESSIONS_PER_CLIENT = 100
DEFAULT_MAX_SESSIONS_PER_TOKEN = 1000
DEFAULT_SESSION_IDLE_SECONDS = 300.0
# Idle sessions are looked for this often, as a part of the idle timeout (at most every 30 s).
SWEEPS_PER_IDLE_TIMEOUT = 4
MAX_SWEEP_INTERVAL = 30.0
SESSION_HEADER = b"mcp-session-id"
REFUSED_CODE = -32000  # a JSON-RPC server error of the implementation's own


@dataclasses.dataclass(frozen=True)
class SessionLimits:
    """The operator's settings, read (and checked) once when the server starts."""

    per_client: int
    per_token: int
    idle_seconds: float

    @classmethod
    def from_settings(cls):
        return cls(setting(MAX_SESSIONS_PER_CLIENT_SETTING, DEFAULT_MAX_SESSIONS_PER_CLIENT, int),
                   setting(MAX_SESSIONS_PER_TOKEN_SETTING, DEFAULT_MAX_SESSIONS_PER_TOKEN, int),
                   setting(SESSION_IDLE_SECONDS_SETTING, DEFAULT_SESSION_IDLE_SECONDS, float))


@dataclasses.dataclass
class _Session:
    owners: tuple  # the share keys it counts against
    ending: dict  # the headers a DELETE that ends it carries (its opening request's host and origin)
    in_flight: int = 0
    last_active: float = 0.0


class SessionShares:
    """In front of the library's streamable-HTTP app (`path`): counts each session against its
    client's address and, with `token_set`, the token (`limits`), and ends the ones idle for
    `limits.idle_seconds`. The library's own answers decide what a session is: one opens when an
    answer without error carries its id, and ends on the client's DELETE, on our idle DELETE, or
    when the library answers 404 for it."""

    def __init__(self, app, path, limits, token_set):
        self.app = app
        self.path = path
        self.limits = limits
        self.token_set = token_set
        self.sessions = {}  # session id (text) -> _Session
        self.held = collections.Counter()  # share key -> sessions open or opening under it
        self._sweeper = None

    async def __call__(self, scope, receive, send):
        if scope["type"] != "http" or scope["path"] != self.path:
            await self.app(scope, receive, send)
            return
        self._start_sweeping()
        session_id = _header(scope, SESSION_HEADER)
        if session_id is None and scope["method"] == "POST":
            await self._open(scope, receive, send)
        elif session_id in self.sessions:
            await self._use(session_id, scope, receive, send)
        else:
            await self.app(scope, receive, send)  # the library refuses it

    def _owners(self, scope):
        client = scope.get("client")
        owners = [("address", client_key(client[0]) if client else None)]
        if self.token_set:
            owners.append(("token", None))
        return tuple(owners)

    def _cap(self, owner):
        return self.limits.per_client if owner[0] == "address" else self.limits.per_token

    async def _full_share(self, owners):
        """The share an opening would pass, else None. A caller at a cap first loses its own
        oldest idle session (its address's): a client that never ends its sessions (many just drop
        them) keeps working, and what one address holds stays bounded. No other caller's session
        is ended to make room."""
        address = owners[0]
        while (full := next((owner for owner in owners if self.held[owner] >= self._cap(owner)), None)) is not None:
            oldest = self._oldest_idle(address)
            if oldest is None:
                return full
            await self._end(oldest, self.sessions[oldest])
        return None

    def _oldest_idle(self, owner):
        idle = [(session.last_active, session_id) for session_id, session in self.sessions.items()
                if owner in session.owners and session.in_flight == 0]
        return min(idle)[1] if idle else None

    async def _open(self, scope, receive, send):
        owners = self._owners(scope)
        full = await self._full_share(owners)
        if full is not None:
            await self._refuse(full, receive, send)
            return
        for owner in owners:
            self.held[owner] += 1
        opened = None

        async def watched(message):
            nonlocal opened
            if message["type"] == "http.response.start" and message["status"] < 400:
                opened = _header(message, SESSION_HEADER)
                if opened is not None:
                    ending = {k: v for k, v in scope["headers"] if k in (b"host", b"origin")}
                    self.sessions[opened] = _Session(owners, ending, in_flight=1)
            await send(message)

        try:
            await self.app(scope, receive, watched)
        finally:
            if opened is None:
                self._give_back(owners)
            else:
                self._settle(opened, ended=False)

    async def _use(self, session_id, scope, receive, send):
        self.sessions[session_id].in_flight += 1
        status = None

        async def watched(message):
            nonlocal status
            if message["type"] == "http.response.start":
                status = message["status"]
            await send(message)

        try:
            await self.app(scope, receive, watched)
        finally:
            ended_by_client = scope["method"] == "DELETE" and status is not None and status < 300
            self._settle(session_id, ended=ended_by_client or status == 404)

    def _settle(self, session_id, ended):
        """A request of the session is done: the session is idle from now, or gone when its client
        ended it or the library answered that it knows no such session."""
        session = self.sessions.get(session_id)
        if session is None:
            return
        session.in_flight -= 1
        session.last_active = time.monotonic()
        if ended:
            self._forget(session_id)

    def _forget(self, session_id):
        session = self.sessions.pop(session_id, None)
        if session is not None:
            self._give_back(session.owners)

    def _give_back(self, owners):
        for owner in owners:
            self.held[owner] -= 1
            if self.held[owner] <= 0:
                del self.held[owner]

    async def _refuse(self, owner, receive, send):
        body = await whole_body(receive)
        if owner[0] == "address":
            text = (f"This address already holds its share of MCP sessions ({self.limits.per_client}), "
                    "each with a request under way: end one, or wait until one is done")
        else:
            text = (f"The token's holders already hold their share of MCP sessions ({self.limits.per_token})"
                    f": end one, or wait until one has been idle for {self.limits.idle_seconds:g} s")
        answer = jsonrpc_error(_request_id(body), REFUSED_CODE, text).encode()
        await send({"type": "http.response.start", "status": 503,
                    "headers": [(b"content-type", b"application/json"),
                                (b"content-length", str(len(answer)).encode())]})
        await send({"type": "http.response.body", "body": answer})

    def _start_sweeping(self):
        if self._sweeper is None:
            self._sweeper = asyncio.get_running_loop().create_task(self._sweep_forever())

    async def _sweep_forever(self):
        interval = min(self.limits.idle_seconds / SWEEPS_PER_IDLE_TIMEOUT, MAX_SWEEP_INTERVAL)
        while True:
            await asyncio.sleep(interval)
            try:
                await self.end_idle_sessions()
            except Exception as exc:  # the next sweep tries again; sweeping must not stop
                print(f"MCP sessions: ending idle sessions failed: {exc!r}", file=sys.stderr)

    async def end_idle_sessions(self):
        """Ends every session that has had no request in flight for the idle timeout."""
        since = time.monotonic() - self.limits.idle_seconds
        idle = [session_id for session_id, session in self.sessions.items()
                if session.in_flight == 0 and session.last_active <= since]
        for session_id in idle:
            session = self.sessions.get(session_id)
            if session is not None and session.in_flight == 0:
                await self._end(session_id, session)

    async def _end(self, session_id, session):
        """Ends the session through the library as its client would, with a DELETE. It counts as
        busy meanwhile, so neither a sweep nor another opening ends it twice."""
        session.in_flight += 1
        headers = list(session.ending.items()) + [(SESSION_HEADER, session_id.encode("latin-1"))]
        scope = {"type": "http", "asgi": {"version": "3.0"}, "http_version": "1.1", "method": "DELETE",
                 "scheme": "http", "path": self.path, "raw_path": self.path.encode(), "root_path": "",
                 "query_string": b"", "headers": headers, "client": None, "server": None, "state": {}}

        async def receive():
            return {"type": "http.disconnect"}

        async def discard(message):
            pass

        await self.app(scope, replayed(b"", receive), discard)
        self._forget(session_id)


def _header(scope_or_message, name):
    for key, value in scope_or_message.get("headers") or []:
        if key.lower() == name:
            return value.decode("latin-1")
    return None


def _request_id(body):
    """The JSON text of the id of the posted request `body` where it is one the answer can carry,
    else null. The id is the one the library reads: in front, `tool_gateway` puts the caller's own
    back in the answer where it carried it under a stand-in."""
    try:
        data = json.loads(body) if body else None
    except (ValueError, RecursionError):
        return "null"
    return answer_id_json(data.get("id") if isinstance(data, dict) else None)
