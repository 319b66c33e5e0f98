"""The tool gateway: VEXO's tools and resources for AI agents over the Model Context Protocol.

The functions below are declarations for the MCP library, which reads their names, parameters,
type hints and documentation texts to describe the tools; the work of each is one call into the
compiled ``_tool_gateway``. Run it with ``python -m vexo_retrieval.tool_gateway`` (stdio).
"""

import re
import sys
import typing

if __name__ == "__main__":
    # Run as a script: the compiled part and other importers must find this same module.
    sys.modules.setdefault("vexo_retrieval.tool_gateway", sys.modules[__name__])

try:
    from fastmcp import FastMCP
    from fastmcp.exceptions import ToolError

    _MCP_FLAVOR = "fastmcp"
    _HAS_MCP = True
except ImportError:
    try:
        from mcp.server.fastmcp import FastMCP

        _MCP_FLAVOR = "mcp-sdk"
        _HAS_MCP = True
    except ImportError:
        FastMCP = None
        _MCP_FLAVOR = None
        _HAS_MCP = False


class ToolError(Exception):
    """Raised when a tool encounters an error."""


# Start-up state, set once by _ensure_init.
_source_mgr = None
_expander = None
_answer_composer = None
_initialized = False
_composer_problem = None  # why start-up left the composer without a model, when it tried one and failed

# Repository addresses on this host are cloned with git even without the ".git" ending.
_CODE_HOST = "github.com"

from vexo_retrieval import _tool_gateway as _native  # noqa: E402
from vexo_retrieval import _http_limits  # noqa: E402
from vexo_retrieval._http_limits import has_utf8_form  # noqa: E402

_native.bind(sys.modules[__name__])


def _ensure_init():
    """Creates the corpus store, the term graph and the answer composer once per process."""
    _native.ensure_init()


import threading  # noqa: E402

_calls_lock = threading.Lock()
_calls_running = 0  # tool bodies running on worker threads


def _in_worker_thread(fn):
    """The form of `fn` the server runs: the same signature and documentation, its body on a worker
    thread, so a slow call (an ingestion, a clone, a language model) never holds the event loop
    that answers every other client."""
    import functools

    def counted(*args, **kwargs):
        global _calls_running
        with _calls_lock:
            _calls_running += 1
        try:
            return fn(*args, **kwargs)
        finally:
            with _calls_lock:
                _calls_running -= 1

    @functools.wraps(fn)
    async def run(*args, **kwargs):
        import anyio.to_thread

        return await anyio.to_thread.run_sync(functools.partial(counted, *args, **kwargs))

    return run


def _register_in_worker_threads(server):
    """Makes the server's `tool` and `resource` decorators register the worker-thread form of each
    function while the module name stays the plain function, callable as declared."""
    for kind in ("tool", "resource"):
        register = getattr(server, kind)

        def decorator_factory(*args, _register=register, **kwargs):
            decorate = _register(*args, **kwargs)

            def declare(fn):
                decorate(_in_worker_thread(fn))
                return fn

            return declare

        setattr(server, kind, decorator_factory)


if _HAS_MCP:
    from typing import Annotated

    from pydantic import Field

    from vexo_retrieval import __version__

    # Parameter descriptions shared by several tools: agents read them in each tool's input schema.
    _Query = Annotated[str, Field(description="What to look for, in plain words.")]
    _TopK = Annotated[int, Field(description="How many ranked results to return (at most 1000).")]
    _SessionId = Annotated[str | None, Field(description="Session the entry belongs to; null for none.")]

    _mcp_kwargs = {"instructions": "The memory layer for AI agents. Search documents, store facts, recall knowledge."}
    mcp = FastMCP("VEXO", **_mcp_kwargs)
    _register_in_worker_threads(mcp)

    @mcp.tool()
    def search(query: _Query, top_k: _TopK = 20) -> list[dict]:
        """Search your indexed documents. Returns ranked results with title, text snippet, score, and source.

        Use this to find information in documents you've previously ingested.
        """
        return _native.search(query, top_k)

    @mcp.tool()
    def query(
        query: Annotated[str, Field(description="The question to answer from the indexed documents.")],
        top_k: _TopK = 20,
    ) -> dict:
        """Search documents and optionally generate an LLM answer with citations.

        Returns search results plus an AI-generated answer if an LLM is configured.
        """
        return _native.query(query, top_k)

    @mcp.tool()
    def ingest(
        paths: Annotated[list[str], Field(description="Files, directories, git repository URLs or web page URLs to add.")],
        name: Annotated[
            str | None, Field(description="Source name for every path of the call; null names each path after its last component.")
        ] = None,
    ) -> dict:
        """Add files, directories, git repos, or URLs to the knowledge base.

        Examples:
          ingest(paths=["/path/to/docs"])
          ingest(paths=["https://github.com/user/repo.git"], name="my-repo")
          ingest(paths=["https://example.com/docs"], name="website")
        """
        return _native.ingest(paths, name)

    @mcp.tool()
    def list_sources() -> list[dict]:
        """List all indexed sources with chunk counts."""
        return _native.list_sources()

    @mcp.tool()
    def delete_source(name: Annotated[str, Field(description="Name of the source to remove, as list_sources shows it.")]) -> dict:
        """Remove a source and all its chunks from the knowledge base."""
        return _native.delete_source(name)

    @mcp.tool()
    def get_stats() -> dict:
        """Server statistics: chunks, sources, index health, pipeline info."""
        return _native.get_stats()

    @mcp.tool()
    def store_memory(
        text: Annotated[str, Field(description="The fact or observation to remember.")],
        tags: Annotated[list[str] | None, Field(description="Tags to file the memory under, for filtering.")] = None,
        session_id: _SessionId = None,
    ) -> dict:
        """Store a fact or observation as a searchable memory.

        Memories become searchable alongside your documents via the same
        retrieval pipeline. Use tags for filtering.

        Examples:
          store_memory("The client's budget is $50K", tags=["budget", "client"])
          store_memory("User prefers Python over JavaScript", tags=["preferences"])
          store_memory("Meeting scheduled for March 15", tags=["calendar"])
        """
        return _native.store_memory(text, tags, session_id)

    @mcp.tool()
    def recall_memory(
        query: Annotated[str, Field(description="What to recall, in plain words.")],
        limit: Annotated[int, Field(description="How many memories to return at most.")] = 5,
        tags: Annotated[list[str] | None, Field(description="Only memories with at least one of these tags.")] = None,
    ) -> list[dict]:
        """Recall stored memories by similarity.

        Searches facts you previously stored. Returns ranked results.

        Examples:
          recall_memory("budget") -> returns budget-related facts
          recall_memory("user preferences", tags=["preferences"])
        """
        return _native.recall_memory(query, limit, tags)

    @mcp.tool()
    def search_explain(query: _Query, top_k: _TopK = 20) -> dict:
        """Search with per-result score breakdown.

        Returns results with signal decomposition: base_score, density,
        compound, phrase, title, filename, all_present, absence_penalty.
        Use this to understand why results ranked the way they did.
        """
        return _native.search_explain(query, top_k)

    @mcp.tool()
    def set_weights(
        weights: Annotated[dict, Field(description="Signal name to weight (a float >= 0); signals not given go back to "
                                                  "their default weight, not to one saved earlier.")],
    ) -> dict:
        """Set fine-score signal weights for tuning retrieval quality.

        Valid keys: density, compound, phrase, title, filename_exact,
        filename_sub, all_present, absence_penalty. Values are floats >= 0.

        Examples:
          set_weights({"phrase": 0.8})   # boost phrase matching
          set_weights({"title": 2.0})    # boost title matches
          set_weights({"density": 0.1})  # reduce density weight
        """
        return _native.set_weights(weights)

    @mcp.tool()
    def get_weights() -> dict:
        """Get current fine-score signal weights."""
        return _native.get_weights()

    @mcp.tool()
    def set_source_authority(
        source_file: Annotated[str, Field(description="The source file whose results to weight, e.g. sow.pdf.")],
        weight: Annotated[float, Field(description="Authority weight: 1.0 neutral, above ranks higher, below ranks lower.")] = 1.0,
        category: Annotated[str, Field(description="Category label to group the file under, e.g. authoritative.")] = "custom",
    ) -> dict:
        """Set authority weight for a source file.

        Higher weight = results from this source rank higher.
        Default weight is 1.0. Typical range: 0.5 (low priority) to 2.0 (high priority).

        Examples:
          set_source_authority("sow.pdf", weight=1.25, category="authoritative")
          set_source_authority("template.docx", weight=0.85, category="reference")
        """
        return _native.set_source_authority(source_file, weight, category)

    @mcp.tool()
    def get_authority_summary() -> dict:
        """Get source authority summary: categories, weights, file counts."""
        return _native.get_authority_summary()

    @mcp.tool()
    def set_working_memory(
        key: Annotated[str, Field(description="Name of the entry in working memory.")],
        value: Annotated[str, Field(description="Text to keep under the key; replaces an earlier value.")],
        session_id: _SessionId = None,
    ) -> dict:
        """Store a key-value pair in working memory (session scratchpad).

        Working memory is for temporary state during multi-step tasks.
        Values persist, across restarts too, until overwritten under the same key.

        Examples:
          set_working_memory("task_status", "step 2 of 5")
          set_working_memory("intermediate_result", "42 matching documents found")
        """
        return _native.set_working_memory(key, value, session_id)

    @mcp.tool()
    def get_working_memory(
        key: Annotated[str, Field(description="Name of the entry to read.")],
        session_id: _SessionId = None,
    ) -> dict:
        """Retrieve a value from working memory.

        Returns the stored value or null if not found.
        """
        return _native.get_working_memory(key, session_id)

    @mcp.resource("vexo://stats", mime_type="application/json")
    def resource_stats() -> str:
        """Server statistics as structured data."""
        return _native.resource_stats()

    @mcp.resource("vexo://sources", mime_type="application/json")
    def resource_sources() -> str:
        """Source list with chunk counts."""
        return _native.resource_sources()

    # Clients show the server's version in their logs: it is this package's, not the MCP library's.
    if hasattr(mcp, "_mcp_server"):
        mcp._mcp_server.version = __version__


class _ProtocolStdout:
    """sys.stdout while MCP speaks over stdio: text lines go to standard error, while `buffer`
    (which the MCP library writes the protocol to) stays the real standard output."""

    def __init__(self, stdout, console):
        self.buffer = stdout.buffer
        self._console = console
        self.encoding = getattr(console, "encoding", "utf-8")

    def write(self, text):
        return self._console.write(text)

    def writelines(self, lines):
        self._console.writelines(lines)

    def flush(self):
        self._console.flush()

    def isatty(self):
        return False

    def fileno(self):
        return self._console.fileno()


def _console_to_stderr():
    if not isinstance(sys.stdout, _ProtocolStdout):
        sys.stdout = _ProtocolStdout(sys.stdout, sys.stderr)


_LOOPBACK_HOSTS = {"localhost", "::1"}


def _is_loopback(host):
    import ipaddress

    if host in _LOOPBACK_HOSTS:
        return True
    try:
        return ipaddress.ip_address(host).is_loopback
    except ValueError:
        return False


class _BearerTokenGate:
    """ASGI gate in front of the SSE app: every request must carry `Authorization: Bearer <token>`."""

    def __init__(self, app, token):
        self.app, self._token = app, token.encode("utf-8")

    async def __call__(self, scope, receive, send):
        import hmac

        if scope["type"] in ("http", "websocket"):
            given = dict(scope.get("headers") or []).get(b"authorization", b"")
            scheme, _, credential = given.partition(b" ")
            if scheme.lower() != b"bearer" or not hmac.compare_digest(credential.strip(), self._token):
                if scope["type"] == "websocket":
                    await send({"type": "websocket.close", "code": 1008})
                    return
                await _http_limits.answer(send, 401, {"error": "a valid bearer token is required"},
                                          ((b"www-authenticate", b"Bearer"),))
                return
        await self.app(scope, receive, send)


def _sse_token():
    import os

    return os.environ.get("VEXO_MCP_TOKEN") or None


_HTTP_TRANSPORTS = {"sse": "sse_app", "streamable-http": "streamable_http_app"}


def _check_sse_exposure():
    """Serving beyond this machine hands every tool (ingesting any local path among them) to the
    network: that needs a token. Ends the process with status 2 otherwise."""
    host = mcp.settings.host
    if not _is_loopback(host) and not _sse_token():
        print(f"ERROR: refusing to serve MCP over HTTP on {host} without authentication: "
              "set VEXO_MCP_TOKEN to a secret that every client sends as a bearer token, "
              "or serve on 127.0.0.1.", file=sys.stderr)
        sys.exit(2)


def _sse_app(transport="sse"):
    """The SDK's HTTP app of `transport`, behind the token gate when a token is set, its
    streamable-HTTP sessions bounded per caller (`_mcp_sessions`). Beyond loopback the token is
    the protection, and clients reach the server under names the SDK's loopback-only Host check
    would turn away."""
    if not _is_loopback(mcp.settings.host):
        from mcp.server.transport_security import TransportSecuritySettings

        mcp.settings.transport_security = TransportSecuritySettings(enable_dns_rebinding_protection=False)
    library_app = getattr(mcp, _HTTP_TRANSPORTS[transport])()
    token = _sse_token()
    served = library_app
    if transport == "streamable-http":
        from vexo_retrieval import _mcp_sessions

        limits = _mcp_sessions.SessionLimits.from_settings(mcp.settings)
        served = _mcp_sessions.SessionShares(library_app, mcp.settings.streamable_http_path, limits,
                                             token_set=token is not None)
    app = _MessageRoutes(served, library_app.routes)
    return _BearerTokenGate(app, token) if token else app


class _MessageRoutes:
    """In front of the HTTP app the MCP library builds, whichever its transport. What a request
    reaches is decided by that app's own routing, never by our reading of the path: a POST to a
    route that takes posts (`/messages/` with every path the library serves below it, `/mcp`) is
    read whole, measured on its bytes before anything is built from it, and its request id carried
    as over stdio (`_RequestIds`). Stand-ins belong to the caller that sent them: those of a post to
    `/mcp` live as long as the post, whose own answer carries the request's; those of a post to an
    SSE session join the session's table once the library takes the post, and leave with their
    answers on the session's event stream or with the stream. A request that no route takes
    answers 404 before its body is read; one the router would send on with a slash added or taken
    away is left to it."""

    def __init__(self, app, routes):
        self.app = app
        self.routes = routes  # of the library's app, which `app` is or serves
        self.sse_sessions = {}  # an SSE session (its UUID) -> its stand-ins, while its stream is open

    async def __call__(self, scope, receive, send):
        if scope["type"] != "http":
            await self.app(scope, receive, send)
            return
        route = self._route(scope)
        if route is None and self._route(_slash_toggled(scope)) is None:
            await _http_limits.answer(send, 404, {"detail": "Not Found"})
            return
        if route is not None and scope["method"] == "POST" and _takes_posts(route):
            await self._post(scope, receive, send)
        else:
            await self._other_request(scope, receive, send)

    async def _post(self, scope, receive, send):
        body = await _http_limits.whole_body(receive)
        if body is None:
            return  # nobody is left to answer
        # A 4 MB message of empty lists cost the server 340 MB, held after it was answered.
        refusal = _http_limits.body_shape_refusal(scope, body)
        if refusal is not None:
            await _http_limits.answer(send, 400, {"detail": refusal})
            return
        ids = _RequestIds()
        posted = ids.carried_body(body)
        carried = posted.body
        if posted.own_answer is not None:
            if not _names_a_session(scope):
                # The library would refuse it for want of a session, under an id of its own
                # ("server-error"): the caller would never read the answer to its request.
                await _http_limits.answer_text(send, 400, posted.own_answer)
                return
            carried = ids.ping_answered_by(posted.own_answer)
        send = _restoring_ids(send, ids, posted.id_json)
        session_ids = self.sse_sessions.get(_sse_session(scope.get("query_string", b"")))
        if session_ids is not None:
            send = _joining(send, ids, session_ids)
        await self.app(scope, _http_limits.replayed(carried, receive), send)

    async def _other_request(self, scope, receive, send):
        """Any request but a posted message. An SSE event stream names its session in its first
        event; from then on the session's stand-ins are those this stream restores, until it ends."""
        ids = _RequestIds()
        opened = []

        async def registering(message):
            if message["type"] == "http.response.body" and not opened:
                session = _endpoint_session(message.get("body", b""))
                if session is not None:
                    self.sse_sessions[session] = ids
                    opened.append(session)
            await send(message)

        try:
            await self.app(scope, receive, _restoring_ids(registering, ids))
        finally:
            for session in opened:
                self.sse_sessions.pop(session, None)

    def _route(self, scope):
        """The route the app hands the request to: a full match, else one that refuses its method."""
        from starlette.routing import Match

        partial = None
        for route in self.routes:
            match, _ = route.matches(scope)
            if match is Match.FULL:
                return route
            if match is Match.PARTIAL and partial is None:
                partial = route
        return partial


def _sse_session(query_string):
    """The SSE session a query names, read as the library reads it (its last `session_id`, a UUID
    in any of the spellings UUID takes), or None."""
    import uuid

    from starlette.datastructures import QueryParams

    named = QueryParams(query_string).get("session_id")
    try:
        return uuid.UUID(hex=named) if named is not None else None
    except ValueError:
        return None


_ENDPOINT_EVENT = re.compile(rb"event: endpoint\r?\ndata: ([^\r\n]*)")


def _endpoint_session(chunk):
    """The session an SSE stream's endpoint event (its first) names, or None for any other chunk."""
    from urllib.parse import urlsplit

    event = _ENDPOINT_EVENT.match(chunk)
    return _sse_session(urlsplit(event.group(1).decode("latin-1")).query) if event else None


def _joining(send, ids, session_ids):
    """`send` for a post to an SSE session: once the library takes the post (202), its stand-ins
    join the session's, since their answers come on the session's event stream. A post it refuses
    (an unknown session, a message it cannot read) takes its stand-ins away with it."""

    async def joining(message):
        if message["type"] == "http.response.start" and message["status"] == 202:
            session_ids.adopt(ids)
        await send(message)

    return joining


def _takes_posts(route):
    methods = getattr(route, "methods", None)
    return methods is None or "POST" in methods


def _slash_toggled(scope):
    path = scope["path"]
    return dict(scope, path=path.rstrip("/") if path.endswith("/") else path + "/")


def _names_a_session(scope):
    """Whether a posted message names the session it belongs to (streamable HTTP's header, the SSE
    message path's query)."""
    from urllib.parse import parse_qs

    from vexo_retrieval._mcp_sessions import SESSION_HEADER, _header

    return (_header(scope, SESSION_HEADER) is not None
            or "session_id" in parse_qs(scope.get("query_string", b"").decode("latin-1")))


_DATA_LINE = re.compile(r"^data: (.*?)(\r?)$", re.MULTILINE)


def _restoring_ids(send, ids, posted_id=None):
    """`send` with the stand-ins of `ids` put back as the ids they stand for: in the data lines of an
    event stream, and in a JSON answer, which is held until it is whole and sent with its new
    length. An error answer the library gives a post under an id of its own ("server-error": a
    404 for an unknown session, a 400, a 503 at its limit) carries the posted request's id instead
    (`posted_id`, its JSON text)."""
    held = None  # a JSON answer's start, and its body so far

    async def restoring(message):
        nonlocal held
        if message["type"] == "http.response.start" and _is_json(message):
            held = (message, [])
            return
        if message["type"] != "http.response.body":
            await send(message)
            return
        body = message.get("body", b"")
        if held is None:
            if _STAND_IN_MARK_BYTES in body:
                text = _DATA_LINE.sub(lambda m: "data: " + ids.restored(m.group(1)) + m.group(2), body.decode("utf-8"))
                message = dict(message, body=text.encode("utf-8"))
            await send(message)
            return
        start, parts = held
        parts.append(body)
        if message.get("more_body"):
            return
        held = None
        body = _restored_answer(b"".join(parts), ids, posted_id if start["status"] >= 400 else None)
        headers = [(k, v) for k, v in start["headers"] if k.lower() != b"content-length"]
        await send(dict(start, headers=headers + [(b"content-length", str(len(body)).encode())]))
        await send({"type": "http.response.body", "body": body})

    return restoring


def _restored_answer(body, ids, posted_id):
    """A whole JSON answer with its stand-in put back, and with `posted_id` for the library's own
    error id when given."""
    if _STAND_IN_MARK_BYTES in body:
        body = ids.restored(body.decode("utf-8")).encode("utf-8")
    if posted_id is not None and _http_limits.LIBRARY_ERROR_ID.encode() in body:
        text = body.decode("utf-8")
        found = _top_level_id(text)
        if found is not None and found[0] == _http_limits.LIBRARY_ERROR_ID:
            body = (text[:found[1]] + posted_id + text[found[2]:]).encode("utf-8")
    return body


def _is_json(start):
    return any(k.lower() == b"content-type" and v.split(b";")[0].strip() == b"application/json"
               for k, v in start.get("headers", []))


def _stream_path(transport):
    """Where a client opens the transport's event stream (a GET that holds its connection)."""
    return mcp.settings.sse_path if transport == "sse" else mcp.settings.streamable_http_path


def _serve_sse(transport="sse"):
    """The HTTP app under our own uvicorn, with a short graceful shutdown, since an open event
    stream never ends by itself."""
    import anyio
    import uvicorn

    # A client that sends nothing, a byte now and then, or a body without end holds no connection
    # for long, token or no token: the gate reads only the headers. No address holds more than
    # its share of the connections, and event streams leave room for the posts of their sessions.
    limits = _http_limits.Limits.from_settings()
    streams = _http_limits.StreamShares(_sse_app(transport), [_stream_path(transport)], limits.max_streams,
                                        limits.max_streams_per_client)
    app = _EndsAfterSigterm(_http_limits.BodyLimit(streams, limit=limits.max_body))
    # Client addresses are the connections' own: uvicorn would otherwise take 127.0.0.1's word
    # (X-Forwarded-For) for any address, and with it any client's share.
    config = uvicorn.Config(app, host=mcp.settings.host, port=mcp.settings.port,
                            log_level=mcp.settings.log_level.lower(), timeout_graceful_shutdown=_SHUTDOWN_GRACE_SECONDS,
                            proxy_headers=False, **limits.uvicorn_options())
    anyio.run(_http_server_class(app)(config).serve)


# After SIGTERM the answers in flight get this long; then the process ends.
_SHUTDOWN_GRACE_SECONDS = 2.0


def _http_server_class(app):
    """uvicorn's server, which on SIGTERM has `app` (an `_EndsAfterSigterm`) end the process once
    it has stopped serving, and ends it after the grace period in any case."""
    import signal

    import uvicorn

    class Server(uvicorn.Server):
        def handle_exit(self, sig, frame):
            super().handle_exit(sig, frame)
            if sig == signal.SIGTERM:
                app.terminating = True
                watchdog = threading.Timer(_SHUTDOWN_GRACE_SECONDS, _stop_now)
                watchdog.daemon = True
                watchdog.start()

    return Server


class _EndsAfterSigterm:
    """Ends the process after a SIGTERM (`terminating`) as soon as the server, done serving, would
    shut the app down: the library would first wind its sessions down one by one (10,000 took
    24.5 s), and the gateway has nothing of its own to close."""

    def __init__(self, app):
        self.app = app
        self.terminating = False

    async def __call__(self, scope, receive, send):
        if scope["type"] != "lifespan":
            await self.app(scope, receive, send)
            return

        async def received():
            message = await receive()
            if message["type"] == "lifespan.shutdown" and self.terminating:
                _stop_now()
            return message

        await self.app(scope, received, send)


def _message_of(line, ids):
    """One protocol line as the SDK's message, or the `_OwnAnswer` this server gives instead. Python's
    JSON reader takes what the SDK's strict one refuses (a lone surrogate escape, for one), so such
    a call still reaches its tool and gets the tool's answer. A request whose method or target
    (the tool's name, the resource's address) is no text, or that is JSON but no valid message,
    gets an error answer instead of leaving its caller waiting. A line nested or holding more than
    a posted message may is refused unread, and a request whose id is no string or number gets an
    error answer with id null."""
    refusal = _http_limits.body_shape_refusal({}, line.encode("utf-8", "surrogatepass"))
    if refusal is not None:
        return _own_error(_INVALID_REQUEST, f"Invalid request: {refusal[0].lower()}{refusal[1:]}")
    return _read_message(line, ids)[1]


def _read_message(line, ids):
    """(the line's JSON with its request id carried by `ids`, or None when it is no JSON; the SDK's
    message for it, or the `_OwnAnswer` this server gives instead), for a line already measured.
    JSON-RPC answers text that is no JSON with a parse error, and a message that is no object
    (a batch: the SDK reads one message at a time, as the protocol's later versions ask) with an
    invalid request, both with id null."""
    import mcp.types as types

    try:
        data = _read_json(line)
    except (ValueError, RecursionError) as exc:
        return None, _own_error(_PARSE_ERROR, f"Parse error: {exc}")
    if not isinstance(data, dict):
        return data, _own_error(_INVALID_REQUEST, _NOT_ONE_MESSAGE)
    if _awaits_an_answer(data):
        carried = ids.carried(line, data["id"])
        if carried is None:
            # The SDK would take it for a notification and answer nothing.
            return data, _own_error(_INVALID_REQUEST, _INVALID_ID)
        data["id"] = carried
    try:
        message = types.JSONRPCMessage.model_validate(data)
    except Exception as exc:
        return data, _error_answer(data, _INVALID_REQUEST, f"Invalid request: {exc}")
    if isinstance(message.root, types.JSONRPCRequest):
        params = message.root.params or {}
        for field in ("name", "uri"):
            if isinstance(params.get(field), str) and not has_utf8_form(params[field]):
                return data, _error_answer(data, _INVALID_PARAMS,
                                           f"Invalid params: '{field}' is not valid text: it holds an unpaired surrogate")
        if not has_utf8_form(message.root.method):
            return data, _error_answer(data, _INVALID_REQUEST, "Invalid request: the method is not valid text")
    return data, message


def _awaits_an_answer(data):
    """Whether `data` is a request, or a message with an id that is no answer of the client's
    (a request without its method): its sender waits for an answer with that id."""
    return "id" in data and ("method" in data or not {"result", "error"} & data.keys())


# JSON-RPC's error codes
_PARSE_ERROR = -32700
_INVALID_REQUEST = -32600
_INVALID_PARAMS = -32602
_INVALID_ID = "Invalid request: the id must be a string or a number"
_NOT_ONE_MESSAGE = "Invalid request: a message is one JSON object; batches (arrays) are not supported"

_STAND_IN_MARK = "vexo-id-"
_STAND_IN_MARK_BYTES = _STAND_IN_MARK.encode()


class _RequestIds:
    """One caller's request ids that the SDK cannot carry as they were sent. It takes a string or an
    integer, and answers an integer in its own form; a number written otherwise (1.0, 1e3, -0.0,
    -0, 1e400) would get no answer, or one under another id. Such a request travels under a
    stand-in id (a mark and 128 random bits, new for each request, so no caller can predict one)
    and its answer is written with the id's own JSON text. A string id that begins with the mark
    travels under a stand-in of its own too: the SDK never answers under a stand-in a caller
    chose. A table belongs to one caller (stdio's client, an SSE session, one post to /mcp), so
    no caller's traffic reaches another's entries; an entry leaves with its answer, or with its
    table, and past MAX_WAITING the caller's own oldest are forgotten."""

    MAX_WAITING = 1000

    def __init__(self):
        import collections

        self._waiting = collections.OrderedDict()  # stand-in -> (the id's JSON text, the whole answer or None)

    def carried(self, line, value):
        """The id to hand the SDK for a request whose id is `value` on the JSON text `line`: the
        id itself, a stand-in (a number not held as written, a string with a lone surrogate or
        the mark), or None when it is no valid id (null, a boolean, a list, a map, NaN or an
        infinity, which are no JSON numbers)."""
        import json

        if isinstance(value, str):
            if has_utf8_form(value) and not value.startswith(_STAND_IN_MARK):
                return value
            # A lone surrogate (the SDK's strict reader refuses the whole posted message), or the
            # mark: the id travels under a stand-in and is written back as its JSON text.
            return self.stand_in_for(json.dumps(value))
        text = _id_text(line)
        if text is None:
            return None
        if isinstance(value, int) and text == str(value):
            return value
        return self.stand_in_for(text)

    def stand_in_for(self, text, answer=None):
        """A new stand-in for the id whose JSON text is `text`; with `answer`, the whole message
        answering it is replaced by that JSON text instead."""
        import secrets

        stand_in = _STAND_IN_MARK + secrets.token_hex(16)
        self._waiting[stand_in] = (text, answer)
        self._forget_past_bound()
        return stand_in

    def adopt(self, other):
        """Takes the entries of `other`, whose answers now come where this table's do."""
        self._waiting.update(other._waiting)
        other._waiting.clear()
        self._forget_past_bound()

    def _forget_past_bound(self):
        while len(self._waiting) > self.MAX_WAITING:
            self._waiting.popitem(last=False)

    def restored(self, text):
        """The message's JSON text with a stand-in id back as the id its request was sent with. The
        id is found by reading the message, whatever its layout."""
        if _STAND_IN_MARK not in text:
            return text
        found = _top_level_id(text)
        waiting = self._waiting.pop(found[0], None) if found is not None and isinstance(found[0], str) else None
        if waiting is None:
            return text
        original, answer = waiting
        if answer is not None:
            return answer
        return text[:found[1]] + original + text[found[2]:]

    def id_json(self, value):
        """The JSON text of the id that a request carried as `value` was sent with ("null" for none)."""
        from vexo_retrieval._http_limits import answer_id_json

        waiting = self._waiting.get(value) if isinstance(value, str) else None
        return waiting[0] if waiting is not None else answer_id_json(value)

    def carried_body(self, body):
        """A posted message's bytes (already measured) as a `_Posted`, so that every transport
        answers as stdio does: its id carried as over stdio; or the error answer of our own for a
        request stdio answers with one (an invalid id, a malformed request, a batch, text that is
        no JSON). In a session that answer goes where the client reads every answer
        (`ping_answered_by`)."""
        import json

        try:
            line = body.decode("utf-8")
        except UnicodeDecodeError as exc:
            return _Posted(None, _own_error(_PARSE_ERROR, f"Parse error: {exc}").line, "null")
        data, message = _read_message(line, self)
        id_json = self.id_json(data.get("id")) if isinstance(data, dict) else "null"
        if isinstance(message, _OwnAnswer):
            return _Posted(None, self.restored(message.line), id_json)
        if data.get("id") not in self._waiting:
            return _Posted(body, None, id_json)
        return _Posted(json.dumps(data).encode("utf-8"), None, id_json)

    def ping_answered_by(self, answer):
        """A ping whose answer is replaced by `answer`, so the client reads it where it reads every
        answer of its session (the SSE stream, the answer to its post)."""
        import json

        return json.dumps({"jsonrpc": "2.0", "id": self.stand_in_for("null", answer), "method": "ping"}).encode("utf-8")


class _Posted(typing.NamedTuple):
    body: bytes  # as the SDK is to read it, or None when it gets `own_answer` instead
    own_answer: str
    id_json: str  # the request's id as sent, "null" when it has none an answer can carry


_SPACE = re.compile(r"[ \t\n\r]*")


def _top_level_id(text):
    """(the value of the top-level "id" of the JSON object `text`, where its JSON text starts,
    where it ends), found by reading the object member by member, whatever the spacing; None
    when it has none or is no object."""
    import json.decoder

    reader = json.JSONDecoder(parse_int=str, parse_float=str, parse_constant=str)
    try:
        at = _SPACE.match(text).end()
        if text[at] != "{":
            return None
        at = _SPACE.match(text, at + 1).end()
        while text[at] == '"':
            key, at = json.decoder.scanstring(text, at + 1)
            at = _SPACE.match(text, at).end()
            if text[at] != ":":
                return None
            start = _SPACE.match(text, at + 1).end()
            value, end = reader.raw_decode(text, start)
            if key == "id":
                return value, start, end
            at = _SPACE.match(text, end).end()
            if text[at] != ",":
                return None
            at = _SPACE.match(text, at + 1).end()
    except (ValueError, IndexError, RecursionError):
        pass
    return None


def _whole_number(text):
    """A JSON integer as Python holds it; one of more digits than Python converts (its guard
    against slow conversions) as the float it is near, so the message is still read and, as an
    id, travels under a stand-in like every number not held as written."""
    try:
        return int(text)
    except ValueError:
        return float(text)


def _read_json(text):
    """A protocol message's JSON: Python's reader, with integers of any length."""
    import json

    return json.loads(text, parse_int=_whole_number)


def _id_text(line):
    """The JSON text of the top-level "id" of the message `line` when it is a number (as written),
    else None (the JSON constants true, false, null, NaN and the infinities among them)."""
    import json

    try:
        raw = json.loads(line, parse_float=str, parse_int=str, parse_constant=lambda name: None)
    except (ValueError, RecursionError):
        return None
    value = raw.get("id") if isinstance(raw, dict) else None
    return value if isinstance(value, str) else None


class _OwnAnswer:
    """The server's own answer (its JSON text) to a line that never reaches the session. Only these,
    and the session's messages, are written to standard output: a client's line that merely
    looks like an answer (its own error object with an id of its choosing) is never written back,
    where the client would take it for the server's answer to its request."""

    def __init__(self, line):
        self.line = line


def _own_error(code, text, id_json="null"):
    from vexo_retrieval._http_limits import jsonrpc_error

    return _OwnAnswer(jsonrpc_error(id_json, code, text))


def _error_answer(data, code, text):
    """The JSON-RPC error answer to the message `data`: with its id where it carries one an answer
    can, else with id null."""
    from vexo_retrieval._http_limits import answer_id_json

    return _own_error(code, text, answer_id_json(data.get("id")))


def _protocol_line(message):
    """The message as one line of JSON. Text with no UTF-8 form that a lenient reader let in and an
    answer repeats (an unknown tool's name) is written as its JSON escape, never fatal."""
    import json

    try:
        return message.model_dump_json(by_alias=True, exclude_none=True)
    except (ValueError, UnicodeError):
        return json.dumps(message.model_dump(by_alias=True, exclude_none=True, mode="python"), default=str)


def _is_unawaited_response(message, awaited):
    """Whether `message` is a result or an error object the client sent that answers no request
    of the server's (`awaited`: their ids as texts; an answered one leaves it)."""
    import mcp.types as types

    root = getattr(message, "root", None)
    if not isinstance(root, (types.JSONRPCResponse, types.JSONRPCError)):
        return False
    key = str(root.id)
    if key in awaited:
        awaited.discard(key)
        return False
    return True


async def _serve_stdio():
    """The SDK's stdio transport with a lenient reader (see `_message_of`); answers to requests
    that never reach the session go straight back to standard output. A result or an error object
    of the client's that answers no request of the server's is dropped without a word (the
    session would answer it with an error notification), and never written back."""
    from io import TextIOWrapper

    import anyio
    import mcp.types as types
    from mcp.shared.message import SessionMessage

    stdin = anyio.wrap_file(TextIOWrapper(sys.stdin.buffer, encoding="utf-8", errors="replace"))
    stdout = anyio.wrap_file(TextIOWrapper(sys.stdout.buffer, encoding="utf-8"))
    read_writer, read_stream = anyio.create_memory_object_stream(0)
    write_stream, write_reader = anyio.create_memory_object_stream(0)
    write_lock = anyio.Lock()

    ids = _RequestIds()

    async def emit(line):
        line = ids.restored(line)
        async with write_lock:
            await stdout.write(line + "\n")
            await stdout.flush()

    awaited = set()  # ids of the server's own requests to the client, as texts, until answered

    async def read_lines():
        async with read_writer:
            async for line in stdin:
                if not line.strip():
                    continue  # no message: a blank line between two
                message = _message_of(line, ids)
                if isinstance(message, _OwnAnswer):
                    await emit(message.line)
                elif _is_unawaited_response(message, awaited):
                    continue  # answers nothing the server asked: the session would report an error
                else:
                    await read_writer.send(SessionMessage(message))

    async def write_lines():
        async with write_reader:
            async for session_message in write_reader:
                root = session_message.message.root
                if isinstance(root, types.JSONRPCRequest):
                    awaited.add(str(root.id))
                await emit(_protocol_line(session_message.message))

    async with anyio.create_task_group() as tasks:
        tasks.start_soon(read_lines)
        tasks.start_soon(write_lines)
        server = mcp._mcp_server
        await server.run(read_stream, write_stream, server.create_initialization_options())
        await write_stream.aclose()  # the writer drains what is queued, then ends


def _stop_now(signum=None, frame=None):
    """Ends the server at once, also in the middle of a call: outside programs a tool runs (git)
    are killed with what they started; the store's writes are transactions, so a call cut short
    leaves the corpus as it was before it."""
    import os

    _native.kill_running_programs()
    for stream in (sys.stderr, sys.__stdout__):
        try:
            stream.flush()
        except Exception:
            pass
    os._exit(0)


def _stop_on_sigterm():
    import signal

    try:
        signal.signal(signal.SIGTERM, _stop_now)
    except ValueError:  # not the main thread: the caller keeps its own handling
        pass


def run_mcp(transport="stdio"):
    """Starts the gateway's services, then serves MCP on `transport` until the client leaves."""
    if not _HAS_MCP:
        print("ERROR: MCP dependencies not installed.", file=sys.stderr)
        print('Install with: pip install "getvexo[mcp]"', file=sys.stderr)
        print("  or: pip install fastmcp", file=sys.stderr)
        sys.exit(1)
    if transport in _HTTP_TRANSPORTS:
        _check_sse_exposure()
    if transport == "stdio":
        _console_to_stderr()
    _stop_on_sigterm()
    _ensure_init()
    print(f"VEXO MCP Server starting (transport={transport})...", file=sys.stderr)
    if transport in _HTTP_TRANSPORTS and _MCP_FLAVOR == "mcp-sdk":
        _serve_sse(transport)
    elif transport == "stdio" and _MCP_FLAVOR == "mcp-sdk":
        import anyio

        anyio.run(_serve_stdio)
    else:
        mcp.run(transport=transport)
    if _calls_running:
        _stop_now()  # the client left mid-call: a worker thread in native code must not hold the exit


if __name__ == "__main__":
    run_mcp()
