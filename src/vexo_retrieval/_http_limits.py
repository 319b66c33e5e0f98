"""What an HTTP server of this package lets a client hold: a request's headers and body each
within a deadline, a body no larger than a cap, and a cap on connections. The web server and the
MCP server over HTTP both run under them, so a client that connects and sends nothing, or a byte
now and then, or a body without end, holds nothing for long."""

import dataclasses
import json
import os


# Connection limits, read when the server starts. A request's headers must all have arrived this
# many seconds after the connection was accepted (or its previous answer was complete), so a
# client that sends nothing, or a byte now and then, cannot hold a connection for ever; its body
# must follow within the body timeout. Past the connection cap new requests get 503 at once.
HEADER_TIMEOUT_SETTING = "VEXO_HTTP_HEADER_TIMEOUT"
BODY_TIMEOUT_SETTING = "VEXO_HTTP_BODY_TIMEOUT"
MAX_BODY_SETTING = "VEXO_HTTP_MAX_BODY_BYTES"
MAX_CONNECTIONS_SETTING = "VEXO_HTTP_MAX_CONNECTIONS"
DEFAULT_HEADER_TIMEOUT = 10.0
DEFAULT_BODY_TIMEOUT = 30.0
DEFAULT_MAX_BODY_BYTES = 8 << 20
DEFAULT_MAX_CONNECTIONS = 1000
# An upload route's body keeps its connection while each body timeout brings this much more.
UPLOAD_PROGRESS_BYTES = 1 << 20


def setting(name, default, kind):
    text = os.environ.get(name, "").strip()
    if not text:
        return default
    try:
        value = kind(text)
    except ValueError:
        raise SystemExit(f"{name} must be a number, not {text!r}")
    if value <= 0:
        raise SystemExit(f"{name} must be above 0, not {text!r}")
    return value


class BodyLimit:
    """Refuses (413) a request body larger than `limit` bytes: one whose declared length is larger
    at once, before any of it is read, and a chunked one as soon as it grows past the limit, so no
    caller makes the server hold more. Routes with caps of their own (`upload_routes`: the
    restore's archive, spooled to disk) pass. The refusal closes the connection: the rest of the
    body is never read."""

    def __init__(self, app, limit, upload_routes=()):
        self.app = app
        self.limit = limit
        self.upload_routes = upload_routes

    async def __call__(self, scope, receive, send):
        if scope["type"] != "http" or (scope["method"], scope["path"]) in self.upload_routes:
            await self.app(scope, receive, send)
            return
        declared, chunked = _body_framing(scope["headers"])
        if not chunked:
            if declared > self.limit:
                await self._refuse(send)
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
                if state["received"] > self.limit:
                    state["refused"] = True
                    if not state["started"]:
                        await self._refuse(send)
                    return {"type": "http.disconnect"}
            return message

        async def tracked_send(message):
            if state["refused"]:
                return  # the refusal is the answer
            if message["type"] == "http.response.start":
                state["started"] = True
            await send(message)

        await self.app(scope, counted_receive, tracked_send)

    async def _refuse(self, send):
        body = json.dumps({"detail": f"The request body is larger than {self.limit} bytes"}).encode()
        await send({"type": "http.response.start", "status": 413,
                    "headers": [(b"content-type", b"application/json"), (b"content-length", str(len(body)).encode()),
                                (b"connection", b"close")]})
        await send({"type": "http.response.body", "body": body})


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


@dataclasses.dataclass(frozen=True)
class Limits:
    """The operator's settings, read (and checked) once when a server starts."""

    header_timeout: float
    body_timeout: float
    max_body: int
    max_connections: int

    @classmethod
    def from_settings(cls):
        return cls(setting(HEADER_TIMEOUT_SETTING, DEFAULT_HEADER_TIMEOUT, float),
                   setting(BODY_TIMEOUT_SETTING, DEFAULT_BODY_TIMEOUT, float),
                   setting(MAX_BODY_SETTING, DEFAULT_MAX_BODY_BYTES, int),
                   setting(MAX_CONNECTIONS_SETTING, DEFAULT_MAX_CONNECTIONS, int))

    def uvicorn_options(self, upload_routes=frozenset()):
        """uvicorn.Config's protocol and connection cap."""
        from uvicorn.protocols.http.auto import AutoHTTPProtocol

        return {"http": with_deadlines(AutoHTTPProtocol, self.header_timeout, self.body_timeout, upload_routes),
                "limit_concurrency": self.max_connections}
