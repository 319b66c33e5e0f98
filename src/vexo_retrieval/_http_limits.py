"""What an HTTP server of this package lets a client hold: a request's headers and body each
within a deadline, a body no larger than a cap, a cap on connections and a share of it for each
client address. The web server and the MCP server over HTTP both run under them, so a client that
connects and sends nothing, or a byte now and then, or a body without end, holds nothing for long,
and no one address holds the connections everyone else needs."""

import asyncio
import collections
import dataclasses
import functools
import ipaddress
import json
import os

from vexo_retrieval import _enterprise


# Connection limits, read when the server starts. A request's headers must all have arrived this
# many seconds after the connection was accepted (or its previous answer was complete), so a
# client that sends nothing, or a byte now and then, cannot hold a connection for ever; its body
# must follow within the body timeout. Past the connection cap new requests get 503 at once, and
# so does a connection past its client address's share of the cap (a tenth of it unless the
# operator says otherwise).
HEADER_TIMEOUT_SETTING = "VEXO_HTTP_HEADER_TIMEOUT"
BODY_TIMEOUT_SETTING = "VEXO_HTTP_BODY_TIMEOUT"
MAX_BODY_SETTING = "VEXO_HTTP_MAX_BODY_BYTES"
MAX_CONNECTIONS_SETTING = "VEXO_HTTP_MAX_CONNECTIONS"
MAX_CONNECTIONS_PER_CLIENT_SETTING = "VEXO_HTTP_MAX_CONNECTIONS_PER_CLIENT"
DEFAULT_HEADER_TIMEOUT = 10.0
DEFAULT_BODY_TIMEOUT = 30.0
DEFAULT_MAX_BODY_BYTES = 8 << 20
DEFAULT_MAX_CONNECTIONS = 1000
# A client address's share of the connection cap, unless the operator names one: this part of it.
CLIENT_SHARE_DIVISOR = 10
# A connection refused for its address's share is kept this long after its 503 (reading and
# dropping what the client sends), so the client reads the answer instead of a reset.
REFUSAL_LINGER_SECONDS = 1.0
# An upload route's body keeps its connection while each body timeout brings this much more.
UPLOAD_PROGRESS_BYTES = 1 << 20
# The body cap of a request that carries no credential (a sign-in, the first-run set-up): such a
# body is a few hundred bytes, and a flood of large ones from callers nobody knows must not make
# the server hold what an authenticated caller may send.
OPEN_MAX_BODY_BYTES = 64 << 10
# What a JSON body may build, checked on its bytes before the framework builds anything: a
# container or a number costs the server ten times its text or more, so a body of nested empty
# lists would cost twenty times its size. A sign-in needs two texts; an authenticated caller's
# body (paths to ingest, a key's permissions) may list more, within these.
OPEN_MAX_BODY_DEPTH = 4
OPEN_MAX_BODY_VALUES = 64
MAX_BODY_DEPTH = 32
MAX_BODY_VALUES = 100000


def setting(name, default, kind):
    text = os.environ.get(name, "").strip()
    if not text:
        return default
    try:
        value = kind(text)
    except ValueError:
        raise SystemExit(f"{name} must be a number, not {text!r}")
    # NaN too: it compares false with every time, so a deadline or an idle timeout of NaN never comes.
    if not value > 0:
        raise SystemExit(f"{name} must be above 0, not {text!r}")
    return value


def mark_without_credentials(scope):
    """Tells BodyLimit, further in, that the request carries no credential: its body gets the
    small cap, OPEN_MAX_BODY_BYTES."""
    scope.setdefault("state", {})["without_credentials"] = True


class BodyLimit:
    """Refuses (413) a request body larger than `limit` bytes (OPEN_MAX_BODY_BYTES for a request
    marked as carrying no credential): one whose declared length is larger at once, before any of
    it is read, and a chunked one as soon as it grows past the limit, so no caller makes the
    server hold more. Routes with caps of their own (`upload_routes`: the restore's archive,
    spooled to disk) pass. The refusal closes the connection: the rest of the body is never read."""

    def __init__(self, app, limit, upload_routes=()):
        self.app = app
        self.limit = limit
        self.upload_routes = upload_routes

    async def __call__(self, scope, receive, send):
        if scope["type"] != "http" or (scope["method"], scope["path"]) in self.upload_routes:
            await self.app(scope, receive, send)
            return
        limit = self.limit
        if scope.get("state", {}).get("without_credentials"):
            limit = min(limit, OPEN_MAX_BODY_BYTES)
        declared, chunked = _body_framing(scope["headers"])
        if not chunked:
            if declared > limit:
                await self._refuse(send, limit)
            else:
                await self.app(scope, receive, send)  # the HTTP parser holds the body to its length
            return
        state = {"received": 0, "refused": False, "started": False}

        async def counted_receive():
            if state["refused"]:
                return {"type": "http.disconnect"}
            message = await receive()
            if message["type"] == "http.request":
                state["received"] += len(message.get("body", b""))
                if state["received"] > limit:
                    state["refused"] = True
                    if not state["started"]:
                        await self._refuse(send, limit)
                    return {"type": "http.disconnect"}
            return message

        async def tracked_send(message):
            if state["refused"]:
                return  # the refusal is the answer
            if message["type"] == "http.response.start":
                state["started"] = True
            await send(message)

        await self.app(scope, counted_receive, tracked_send)

    async def _refuse(self, send, limit):
        await answer(send, 413, {"detail": f"The request body is larger than {limit} bytes"}, CLOSE)


def body_shape_refusal(scope, body):
    """The reason to refuse the body unread, or None: nesting or values past the bounds of its
    kind (OPEN_* for a request marked as carrying no credential)."""
    if scope.get("state", {}).get("without_credentials"):
        return _enterprise._json_shape_refusal(body, OPEN_MAX_BODY_DEPTH, OPEN_MAX_BODY_VALUES)
    return _enterprise._json_shape_refusal(body, MAX_BODY_DEPTH, MAX_BODY_VALUES)


@functools.cache
def bounded_body_route():
    """The route class of the web framework whose JSON bodies are measured before they are built:
    past the bounds the answer is 400 and no object of the body is ever made."""
    from fastapi import HTTPException
    from fastapi.routing import APIRoute
    from starlette.requests import ClientDisconnect

    class BoundedBodyRoute(APIRoute):
        def get_route_handler(self):
            handle = super().get_route_handler()
            if self.body_field is None:
                return handle

            async def bounded(request):
                try:
                    body = await request.body()  # kept for the route
                except ClientDisconnect:
                    # The framework's own answer to a body it could not read: a client that left
                    # (or was dropped at its body's deadline) is no failure of the server.
                    raise HTTPException(status_code=400, detail="There was an error parsing the body")
                refusal = body_shape_refusal(request.scope, body)
                if refusal is not None:
                    raise HTTPException(status_code=400, detail=refusal)
                return await handle(request)

            return bounded

    return BoundedBodyRoute


def _body_framing(headers):
    """(declared length, 0 when none; whether the body comes in chunks of no declared length)."""
    declared, chunked = 0, False
    for name, value in headers:
        if name == b"content-length":
            declared = int(value)  # the HTTP parser let only a number through
        elif name == b"transfer-encoding":
            chunked = True
    return declared, chunked


def with_deadlines(base, header_seconds, body_seconds, upload_routes):
    """The server's HTTP protocol with a deadline for every stage in which the client must send.
    Headers: `header_seconds` from the connection's accept, or from the previous answer on a
    kept-alive connection (its unread body, if any, included). Body: `body_seconds` from the end
    of its headers; on an upload route each UPLOAD_PROGRESS_BYTES received start it again, so a
    large archive may take its time but a trickle may not. Data arriving otherwise never extends
    a deadline, and a handler's own time is never limited."""

    class DeadlineProtocol(base):
        _timer = None
        _stage = None  # "headers", "body", or None while the handler has all it needs
        _cycle_seen = None
        _progress = 0

        def connection_made(self, transport):
            super().connection_made(transport)
            self._follow(0)

        def data_received(self, data):
            super().data_received(data)
            self._follow(len(data))

        def on_response_complete(self):
            super().on_response_complete()
            self._follow(0)

        def connection_lost(self, exc):
            self._start(None)
            super().connection_lost(exc)

        def _follow(self, received):
            cycle = self.cycle
            if self.transport.is_closing():
                self._start(None)
            elif cycle is not self._cycle_seen:  # a new request's headers are in
                self._cycle_seen = cycle
                self._progress = 0
                self._start("body" if cycle.more_body else None)
            elif cycle is None or cycle.response_complete:
                if self._stage != "headers":
                    self._start("headers")
            elif self._stage == "body":
                if not cycle.more_body:
                    self._start(None)
                elif received and (cycle.scope["method"], cycle.scope["path"]) in upload_routes:
                    self._progress += received
                    if self._progress >= UPLOAD_PROGRESS_BYTES:
                        self._progress = 0
                        self._start("body")

        def _start(self, stage):
            if self._timer is not None:
                self._timer.cancel()
                self._timer = None
            self._stage = stage
            if stage is not None:
                seconds = header_seconds if stage == "headers" else body_seconds
                self._timer = self.loop.call_later(seconds, self._expired, stage, self.cycle)

        def _expired(self, stage, cycle):
            self._timer = None
            if self._stage != stage or self.cycle is not cycle or self.transport.is_closing():
                return
            if stage == "body" and not cycle.more_body:
                return
            self.transport.close()

    return DeadlineProtocol


def client_key(host):
    """The address a client's share is counted under: an IPv4 address as it is (an IPv4-mapped
    IPv6 one as its IPv4 form), an IPv6 address by its /64 network, which one machine commonly
    holds whole; any other name as it is. The sign-in throttle counts clients by the same key."""
    return _enterprise._client_share_key(host)


class ConnectionShares:
    """The open connections of one server, counted per client address (`client_key`). A client
    holding `per_client` of them gets no more; addresses in `exempt` (proxies the operator names,
    each of which carries many clients) are not counted."""

    def __init__(self, per_client, exempt=()):
        self.per_client = per_client
        self.exempt = [ipaddress.ip_network(entry, strict=False) for entry in exempt]
        self.open = collections.Counter()

    def take(self, host):
        """(admitted, the key to `give_back` when the connection ends: None when not counted)."""
        if not host or self._exempt(host):
            return True, None
        key = client_key(host)
        if self.open[key] >= self.per_client:
            return False, None
        self.open[key] += 1
        return True, key

    def give_back(self, key):
        if key is not None:
            self.open[key] -= 1
            if self.open[key] <= 0:
                del self.open[key]

    def _exempt(self, host):
        try:
            address = ipaddress.ip_address(host)
        except ValueError:
            return False
        return any(address in network for network in self.exempt)


def _refusal_bytes(per_client):
    body = json.dumps({"detail": f"This address already holds its share of the server's connections "
                                 f"({per_client}): close one and try again"}).encode()
    return (b"HTTP/1.1 503 Service Unavailable\r\ncontent-type: application/json\r\n"
            b"content-length: " + str(len(body)).encode() + b"\r\nconnection: close\r\n\r\n" + body)


class _Refusal(asyncio.Protocol):
    """A connection past its client's share: answered 503 at once, before its request is read,
    and closed when the client closes or REFUSAL_LINGER_SECONDS later. It never reaches the
    HTTP server, so it holds no place among its connections."""

    def __init__(self, answer):
        self._answer = answer
        self._transport = None
        self._timer = None

    def connection_made(self, transport):
        self._transport = transport
        transport.write(self._answer)
        if transport.can_write_eof():
            transport.write_eof()
        self._timer = asyncio.get_running_loop().call_later(REFUSAL_LINGER_SECONDS, transport.close)

    def data_received(self, data):
        pass  # the request is refused whatever it says

    def eof_received(self):
        self._transport.close()

    def connection_lost(self, exc):
        if self._timer is not None:
            self._timer.cancel()


def with_client_shares(base, shares):
    """The server's HTTP protocol with each connection counted against its client's share in
    `shares`: past it the connection is refused at once (`_Refusal`)."""
    answer = _refusal_bytes(shares.per_client)

    class SharedProtocol(base):
        _share_key = None

        def connection_made(self, transport):
            peer = transport.get_extra_info("peername")
            host = peer[0] if isinstance(peer, tuple) else None
            admitted, self._share_key = shares.take(host)
            if not admitted:
                refusal = _Refusal(answer)
                transport.set_protocol(refusal)
                refusal.connection_made(transport)
                return
            super().connection_made(transport)

        def connection_lost(self, exc):
            shares.give_back(self._share_key)
            self._share_key = None
            super().connection_lost(exc)

    return SharedProtocol


class StreamShares:
    """Event streams (GET requests on `paths`, each holding its connection for as long as the
    client listens) to at most `limit` at once, and at most `per_client` per client address.
    `limit` lies below the connection cap and `per_client` below a client's connection share, so
    while streams are at their cap the posts of existing sessions still find a connection. A
    stream past either gets 503 and its connection closes."""

    def __init__(self, app, paths, limit, per_client):
        self.app = app
        self.paths = frozenset(paths)
        self.limit = limit
        self.per_client = per_client
        self.open = collections.Counter()
        self.total = 0

    async def __call__(self, scope, receive, send):
        if scope["type"] != "http" or scope["method"] != "GET" or scope["path"] not in self.paths:
            await self.app(scope, receive, send)
            return
        client = scope.get("client")
        key = client_key(client[0]) if client else None
        if self.total >= self.limit:
            await _refuse_stream(send, f"The server holds its most event streams ({self.limit}): try again later")
            return
        if self.open[key] >= self.per_client:
            await _refuse_stream(send, f"This address already holds its share of event streams ({self.per_client})")
            return
        self.open[key] += 1
        self.total += 1
        try:
            await self.app(scope, receive, send)
        finally:
            self.total -= 1
            self.open[key] -= 1
            if self.open[key] <= 0:
                del self.open[key]


async def _refuse_stream(send, text):
    await answer(send, 503, {"detail": text}, CLOSE)


# A refusal that ends the connection with its answer.
CLOSE = ((b"connection", b"close"),)


async def answer(send, status, content, headers=()):
    """`content` as a JSON answer (answer_text)."""
    await answer_text(send, status, json.dumps(content), headers)


async def answer_text(send, status, text, headers=()):
    """The one writer of the JSON answers this package's HTTP layers give themselves: `text` under
    `status`, with `headers` after its type and length."""
    body = text.encode("utf-8")
    await send({"type": "http.response.start", "status": status,
                "headers": [(b"content-type", b"application/json"), (b"content-length", str(len(body)).encode()),
                            *headers]})
    await send({"type": "http.response.body", "body": body})


async def whole_body(receive):
    """The request's body (the body cap in front bounds it), or None when the client left before
    it was complete: what came is no message, however it begins."""
    body = bytearray()
    while True:
        message = await receive()
        if message["type"] != "http.request":
            return None
        body += message.get("body", b"")
        if not message.get("more_body"):
            return bytes(body)


def replayed(body, receive):
    sent = False

    async def replay():
        nonlocal sent
        if sent:
            return await receive()  # a disconnect, once the app listens for one
        sent = True
        return {"type": "http.request", "body": body, "more_body": False}

    return replay


@dataclasses.dataclass(frozen=True)
class Limits:
    """The operator's settings, read (and checked) once when a server starts."""

    header_timeout: float
    body_timeout: float
    max_body: int
    max_connections: int
    max_connections_per_client: int

    @classmethod
    def from_settings(cls):
        max_connections = setting(MAX_CONNECTIONS_SETTING, DEFAULT_MAX_CONNECTIONS, int)
        return cls(setting(HEADER_TIMEOUT_SETTING, DEFAULT_HEADER_TIMEOUT, float),
                   setting(BODY_TIMEOUT_SETTING, DEFAULT_BODY_TIMEOUT, float),
                   setting(MAX_BODY_SETTING, DEFAULT_MAX_BODY_BYTES, int),
                   max_connections,
                   setting(MAX_CONNECTIONS_PER_CLIENT_SETTING, default_client_share(max_connections), int))

    @property
    def max_streams(self):
        """Event streams at once: the connection cap less a client's default share, which stays
        free for the requests of existing sessions."""
        return max(1, self.max_connections - default_client_share(self.max_connections))

    @property
    def max_streams_per_client(self):
        """A client's event streams: one less than its connection share, which leaves it one
        connection for its posts."""
        return max(1, min(self.max_connections_per_client - 1, self.max_streams))

    def uvicorn_options(self, upload_routes=frozenset(), exempt=()):
        """uvicorn.Config's protocol and connection cap. `exempt`: addresses or networks whose
        connections no client share counts (the proxies the operator trusts)."""
        from uvicorn.protocols.http.auto import AutoHTTPProtocol

        timed = with_deadlines(AutoHTTPProtocol, self.header_timeout, self.body_timeout, upload_routes)
        shares = ConnectionShares(self.max_connections_per_client, exempt)
        return {"http": with_client_shares(timed, shares), "limit_concurrency": self.max_connections}


def default_client_share(max_connections):
    return max(1, max_connections // CLIENT_SHARE_DIVISOR)


def answer_id_json(value):
    """The JSON text an answer writes for the request id `value` as the MCP library carries it (a
    string or an integer): null when it is no id an answer can carry (JSON's true and false read
    as Python bools, which are ints)."""
    answerable = isinstance(value, (str, int)) and not isinstance(value, bool)
    return json.dumps(value) if answerable else "null"


# The id the MCP library gives an error answer it cannot tie to a request. In front of the library,
# the answer to a post carries the posted request's own id in its place (tool_gateway), so an error
# answer written under it reaches the caller under the caller's id.
LIBRARY_ERROR_ID = "server-error"


def jsonrpc_error(id_json, code, message):
    """A JSON-RPC error answer whose id is the JSON text `id_json` (kept as the request wrote it:
    1.0 stays 1.0): the one writer of every error answer the MCP server makes itself. A library's
    model would write an id its own way (a boolean as 1)."""
    return '{"jsonrpc": "2.0", "id": %s, "error": %s}' % (id_json, json.dumps({"code": code, "message": message}))


def has_utf8_form(text):
    """Whether a text can be written as UTF-8: a lone surrogate (a JSON escape of half a character)
    cannot."""
    try:
        text.encode("utf-8")
    except UnicodeEncodeError:
        return False
    return True
