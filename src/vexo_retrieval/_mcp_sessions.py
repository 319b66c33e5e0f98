"""The streamable-HTTP MCP server's sessions, bounded per caller and in all. The MCP library opens
a session for every `initialize` posted without a session header and keeps it until the client
ends it or half an hour passes without a request; past its total (10,000) every other client is
refused with its 503 "Too many open sessions". One address opened them all in 44 s (the server grew
by 630 MB), and so could any holder of the token, or 100 addresses of 100 each.

Here each session counts against its client's address (an IPv6 one by its /64), where a token is
set against the token, and against a bound of this server's own on all sessions together, below
the library's total. A caller past its address's or the token's cap loses its own idle-longest
session; at the server's bound the address holding most sessions loses its idle-longest one. So
no new caller meets the library's limit while an idle session exists; with every session busy the
refusal is this server's 503, under the caller's own request id.

A session counts as gone only when the library has ended it: the client's DELETE answered, a 404
for its id (the library ended it on its own, at its idle timeout), or a DELETE of ours that the
library answered 2xx or 404. Ours is built here, never copied from a caller: the session id and
the Host the library accepted when it opened the session, no Origin (an absent one passes the
library's check). A DELETE that the library refuses or that fails leaves the session counted and
idle, so the next sweep tries again. A session with no request in flight (an open event stream is
one) for the idle timeout is ended that way by a sweep that runs several times per timeout. A
request repeating its Host or Origin header is refused at the door with 400: the library reads
the first, and nothing that reads another may decide for it."""

import asyncio
import collections
import dataclasses
import json
import sys
import time

from vexo_retrieval._http_limits import (LIBRARY_ERROR_ID, answer, answer_text, client_key, jsonrpc_error, replayed,
                                         setting)

MAX_SESSIONS_PER_CLIENT_SETTING = "VEXO_MCP_MAX_SESSIONS_PER_CLIENT"
MAX_SESSIONS_PER_TOKEN_SETTING = "VEXO_MCP_MAX_SESSIONS_PER_TOKEN"
MAX_SESSIONS_SETTING = "VEXO_MCP_MAX_SESSIONS"
SESSION_IDLE_SECONDS_SETTING = "VEXO_MCP_SESSION_IDLE_SECONDS"
DEFAULT_MAX_SESSIONS_PER_CLIENT = 100
DEFAULT_MAX_SESSIONS_PER_TOKEN = 1000
# A tenth below the library's own total (10,000), so that its refusal is never what a caller meets.
DEFAULT_MAX_SESSIONS = 9000
DEFAULT_SESSION_IDLE_SECONDS = 300.0
# Idle sessions are looked for this often, as a part of the idle timeout (at most every 30 s).
SWEEPS_PER_IDLE_TIMEOUT = 4
MAX_SWEEP_INTERVAL = 30.0
SESSION_HEADER = b"mcp-session-id"
# Headers the library reads one value of: a second one is refused before anything reads it.
SINGLE_HEADERS = (b"host", b"origin")
REFUSED_CODE = -32000  # a JSON-RPC server error of the implementation's own
SERVER = ("server", None)  # the share key of every session, bounded by `SessionLimits.total`


@dataclasses.dataclass(frozen=True)
class SessionLimits:
    """The operator's settings, read (and checked) once when the server starts."""

    per_client: int
    per_token: int
    idle_seconds: float
    total: int = DEFAULT_MAX_SESSIONS

    @classmethod
    def from_settings(cls, library_settings=None):
        """With the library's settings (its `max_sessions` and `session_idle_timeout`, where it has
        them): the bound in all must lie below the library's, and a session is idle no longer
        than the library keeps it, so one it ended on its own is counted out by the next sweep."""
        library_total = getattr(library_settings, "max_sessions", None)
        library_idle = getattr(library_settings, "session_idle_timeout", None)
        total = setting(MAX_SESSIONS_SETTING, DEFAULT_MAX_SESSIONS, int)
        if library_total is not None and total >= library_total:
            raise SystemExit(f"{MAX_SESSIONS_SETTING} must be below the MCP library's own limit of "
                             f"{library_total} sessions, not {total}")
        idle_seconds = setting(SESSION_IDLE_SECONDS_SETTING, DEFAULT_SESSION_IDLE_SECONDS, float)
        if library_idle is not None:
            idle_seconds = min(idle_seconds, library_idle)
        return cls(setting(MAX_SESSIONS_PER_CLIENT_SETTING, DEFAULT_MAX_SESSIONS_PER_CLIENT, int),
                   setting(MAX_SESSIONS_PER_TOKEN_SETTING, DEFAULT_MAX_SESSIONS_PER_TOKEN, int),
                   idle_seconds, total)

    @property
    def sweep_interval(self):
        """Seconds between sweeps: a session is ended at most this long after its idle timeout."""
        return min(self.idle_seconds / SWEEPS_PER_IDLE_TIMEOUT, MAX_SWEEP_INTERVAL)


@dataclasses.dataclass
class _Session:
    owners: tuple  # the share keys it counts against
    host: bytes | None  # the Host its opening request carried, which the library accepted
    in_flight: int = 0
    last_active: float = 0.0


class SessionShares:
    """In front of the library's streamable-HTTP app (`path`): counts each session against its
    client's address, with `token_set` the token, and the server (`limits`), and ends the ones
    idle for `limits.idle_seconds`. The library's own answers decide what a session is: one opens
    when an answer without error carries its id, and ends when the library answers a DELETE of it
    or answers 404 for it."""

    def __init__(self, app, path, limits, token_set):
        self.app = app
        self.path = path
        self.limits = limits
        self.token_set = token_set
        self.sessions = {}  # session id (text) -> _Session
        self.held = collections.Counter()  # share key -> sessions open or opening under it
        self.by_address = {}  # address share key -> {session id: _Session}, for the addresses holding one
        self._sweeper = None

    async def __call__(self, scope, receive, send):
        if scope["type"] != "http":
            await self.app(scope, receive, send)
            return
        repeated = _repeated_header(scope)
        if repeated is not None:
            await answer(send, 400, {"detail": f"The request repeats its {repeated} header"})
            return
        if scope["path"] != self.path:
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
        return (*owners, SERVER)

    def _cap(self, owner):
        return {"address": self.limits.per_client, "token": self.limits.per_token,
                "server": self.limits.total}[owner[0]]

    async def _full_share(self, owners):
        """The share an opening would pass, else None. A caller at its address's or the token's
        cap first loses its own idle-longest session (its address's): a client that never ends its
        sessions (many just drop them) keeps working, and what one address holds stays bounded. At
        the server's bound the address holding most sessions loses its idle-longest one. A
        session the library would not end (`tried`) is not picked again for this opening."""
        tried = set()
        while (full := next((owner for owner in owners if self.held[owner] >= self._cap(owner)), None)) is not None:
            victim = self._heaviest_idle(tried) if full == SERVER else self._idle_longest(owners[0], tried)
            if victim is None:
                return full
            tried.add(victim)
            await self._try_to_end(victim, self.sessions[victim])
        return None

    def _idle_longest(self, address, tried):
        idle = [(session.last_active, session_id) for session_id, session in self.by_address.get(address, {}).items()
                if session.in_flight == 0 and session_id not in tried]
        return min(idle)[1] if idle else None

    def _heaviest_idle(self, tried):
        """The idle-longest session of the address holding most sessions that has one idle."""
        for address in sorted(self.by_address, key=lambda owner: self.held[owner], reverse=True):
            victim = self._idle_longest(address, tried)
            if victim is not None:
                return victim
        return None

    async def _open(self, scope, receive, send):
        owners = self._owners(scope)
        full = await self._full_share(owners)
        if full is not None:
            await self._refuse(full, send)
            return
        for owner in owners:
            self.held[owner] += 1
        opened = None

        async def watched(message):
            nonlocal opened
            if message["type"] == "http.response.start" and message["status"] < 400:
                opened = _header(message, SESSION_HEADER)
                if opened is not None:
                    self._add(opened, _Session(owners, _header_bytes(scope, b"host"), in_flight=1))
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
            self._settle(session_id, ended=_ended(status, scope["method"]))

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

    def _add(self, session_id, session):
        self.sessions[session_id] = session
        self.by_address.setdefault(session.owners[0], {})[session_id] = session

    def _forget(self, session_id):
        session = self.sessions.pop(session_id, None)
        if session is None:
            return
        address = session.owners[0]
        del self.by_address[address][session_id]
        if not self.by_address[address]:
            del self.by_address[address]
        self._give_back(session.owners)

    def _give_back(self, owners):
        for owner in owners:
            self.held[owner] -= 1
            if self.held[owner] <= 0:
                del self.held[owner]

    async def _refuse(self, owner, send):
        """This server's 503, written as the library writes an error it ties to no request: in
        front, the caller's own request id takes the place of the library's."""
        refusal = jsonrpc_error(json.dumps(LIBRARY_ERROR_ID), REFUSED_CODE, self._refusal(owner))
        await answer_text(send, 503, refusal)

    def _refusal(self, owner):
        if owner[0] == "address":
            return (f"This address already holds its share of MCP sessions ({self.limits.per_client}), "
                    "each with a request under way: end one, or wait until one is done")
        if owner[0] == "token":
            return (f"The token's holders already hold their share of MCP sessions ({self.limits.per_token})"
                    f": end one, or wait until one has been idle for {self.limits.idle_seconds:g} s")
        return (f"The server already holds its most MCP sessions ({self.limits.total}), each with a request "
                "under way: try again when one is done")

    def _start_sweeping(self):
        if self._sweeper is None:
            self._sweeper = asyncio.get_running_loop().create_task(self._sweep_forever())

    async def _sweep_forever(self):
        while True:
            await asyncio.sleep(self.limits.sweep_interval)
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
                await self._try_to_end(session_id, session)

    async def _try_to_end(self, session_id, session):
        """Ends the session, or says why the library did not: it stays counted, and idle, for the
        next sweep to try again."""
        try:
            status = await self._end(session_id, session)
        except Exception as exc:
            print(f"MCP sessions: ending session {session_id} failed: {exc!r}", file=sys.stderr)
            return
        if not _ended(status):
            print(f"MCP sessions: the MCP library refused to end session {session_id} (status {status})",
                  file=sys.stderr)

    async def _end(self, session_id, session):
        """The library's answer (its status, or None) to a DELETE of the session, as its client
        would end it; the session is forgotten when that answer says it is gone. It counts as busy
        meanwhile, so neither a sweep nor another opening ends it twice, and it is idle again
        however the DELETE went."""
        session.in_flight += 1
        status = None
        try:
            status = await _status_of(self.app, self._ending(session_id, session))
        finally:
            session.in_flight -= 1
            if _ended(status):
                self._forget(session_id)
        return status

    def _ending(self, session_id, session):
        """The DELETE that ends the session: its id and the Host the library accepted for it."""
        headers = [(SESSION_HEADER, session_id.encode("latin-1"))]
        if session.host is not None:
            headers.append((b"host", session.host))
        return {"type": "http", "asgi": {"version": "3.0"}, "http_version": "1.1", "method": "DELETE",
                "scheme": "http", "path": self.path, "raw_path": self.path.encode(), "root_path": "",
                "query_string": b"", "headers": headers, "client": None, "server": None, "state": {}}


async def _status_of(app, scope):
    """The status `app` answers the bodiless request `scope` with (None when it answered nothing)."""
    status = None

    async def receive():
        return {"type": "http.disconnect"}

    async def watched(message):
        nonlocal status
        if message["type"] == "http.response.start":
            status = message["status"]

    await app(scope, replayed(b"", receive), watched)
    return status


def _ended(status, method="DELETE"):
    """Whether the library's answer to a request of the session says the session is gone: a DELETE
    answered 2xx (ended now), or any request answered 404 (it had ended it already)."""
    return status == 404 or (method == "DELETE" and status is not None and 200 <= status < 300)


def _repeated_header(scope):
    """The name of a SINGLE_HEADERS header the request carries more than once, else None."""
    seen = set()
    for key, _ in scope.get("headers") or []:
        key = key.lower()
        if key in SINGLE_HEADERS:
            if key in seen:
                return key.decode("latin-1").title()
            seen.add(key)
    return None


def _header(scope_or_message, name):
    value = _header_bytes(scope_or_message, name)
    return None if value is None else value.decode("latin-1")


def _header_bytes(scope_or_message, name):
    for key, value in scope_or_message.get("headers") or []:
        if key.lower() == name:
            return value
    return None

