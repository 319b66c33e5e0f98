"""The package's web server: HTTP forms of the search, ask, ingest and source tools.

    python -m vexo_retrieval --serve [--host 127.0.0.1] [--port 8080] [--data-dir DIR] [--allow-unauthenticated]

With VEXO_ENTERPRISE=1 every request passes the enterprise layer (API keys, sessions, roles,
audit) and the /admin routes are mounted. Handlers are plain functions, so the framework runs
them on worker threads and the event loop never waits on a search, an index build or a model.
"""

import argparse
import contextlib
import json
import os
import sys
import threading
import time
from typing import Optional

from fastapi import Body, FastAPI, HTTPException, Request
from fastapi.responses import JSONResponse
from starlette.middleware.trustedhost import TrustedHostMiddleware

from vexo_retrieval import __version__, cli
from vexo_retrieval._http_limits import (DEFAULT_MAX_BODY_BYTES, MAX_BODY_SETTING, BodyLimit, Limits, bounded_body_route,
                                         has_utf8_form, setting)


class NamesAsJson(JSONResponse):
    """JSON in UTF-8 that any strict reader takes. Names come as their text already; a text that
    still holds a surrogate escape (a message quoting a path as Python named it) has its stray bytes
    written as \\xNN, where a lone \\udcXX escape would make strict readers refuse the answer."""

    def render(self, content):
        def dumped(value):
            return json.dumps(value, ensure_ascii=False, allow_nan=False, indent=None, separators=(",", ":"))

        try:
            return dumped(content).encode("utf-8")
        except UnicodeEncodeError:
            return dumped(_without_surrogates(content)).encode("utf-8")


def _without_surrogates(value):
    """The value with every text's surrogate escapes shown as \\xNN (one that escapes no byte as
    \\udXXX), as the command line shows them."""
    if isinstance(value, str):
        return cli.with_bytes_escaped(value)
    if isinstance(value, dict):
        return {_without_surrogates(k): _without_surrogates(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [_without_surrogates(v) for v in value]
    return value


def _gateway():
    """The tool gateway, set up once per process with its answer composer: a server answers
    questions, so its start-up loads the language model as the MCP server's does."""
    return cli.gateway(answering=True)


DEFAULT_HOST = "127.0.0.1"
DEFAULT_PORT = 8080


def data_dir():
    """The data directory the corpus store uses: $VEXO_DATA_DIR, else ~/.vexo."""
    return os.environ.get("VEXO_DATA_DIR") or os.path.expanduser("~/.vexo")


class QueryCounter:
    """Searches and questions answered, and their mean latency, for /stats."""

    def __init__(self):
        self._lock = threading.Lock()
        self.count = 0
        self.total_ms = 0.0

    def add(self, started):
        with self._lock:
            self.count += 1
            self.total_ms += (time.perf_counter() - started) * 1000

    def summary(self):
        with self._lock:
            return self.count, round(self.total_ms / self.count, 1) if self.count else 0.0


def _formats():
    from vexo_retrieval import readers

    return sorted(readers.ALL_EXTENSIONS)


def _orb_stats(gateway):
    fusion = getattr(gateway._source_mgr, "_tri_fusion", None)
    if fusion is None:
        return {"enabled": False, "n_anchors": 0, "n_docs": 0, "query_count": 0, "last_query": None}
    return fusion.get_metrics()


def _for_callers(request, fn, *args):
    """fn(*args) for a caller of the server. With the enterprise layer on, everything the call
    reaches over the network (pages, repositories, the language model) passes the operator's
    address rules, on this thread."""
    if getattr(request.app.state, "enterprise", None) is None:
        return fn(*args)
    from vexo_retrieval import _enterprise

    return _enterprise._guarded_call(fn, *args)


def _check_model_address(provider, base_url):
    """Refuses (400) a language-model address the operator's rules do not allow: every answer
    posts its question and retrieved chunks there. Checked again at each connection, since a name
    may resolve elsewhere later and settings also come from the data directory."""
    from vexo_retrieval import _enterprise, _llm

    backend = _llm._BACKENDS.get(provider)
    address = base_url or getattr(backend, "default_base_url", "")
    if not address:
        return  # the built-in model, or an unknown provider that configure refuses
    try:
        _enterprise._check_model_address(address)
    except (ValueError, RuntimeError) as e:
        raise HTTPException(status_code=400, detail=f"language model address: {e}")


def _source_name(req):
    """The body's source name: absent or null names each path after itself; otherwise text of at
    most as many characters as the other names a caller gives (users, keys, organisations). A
    list, a map or a number once answered 200 under the folder's name, and a 1 MiB name was
    stored and shown."""
    from vexo_retrieval import _enterprise

    name = req.get("name")
    if name is None:
        return None
    if not isinstance(name, str) or not has_utf8_form(name):
        raise HTTPException(status_code=400, detail="name must be text")
    if len(name) > _enterprise._MAX_NAME_CHARS:
        raise HTTPException(status_code=400, detail=f"name must be at most {_enterprise._MAX_NAME_CHARS} characters")
    return name


def _mount_tool_routes(app, counter, started_at):
    @app.get("/")
    def index():
        return {"name": "VEXO", "version": __version__, "routes": "/openapi.json"}

    @app.get("/health")
    def health():
        # Never waits for the start-up (a large corpus indexes for a while): it reports it.
        from vexo_retrieval import tool_gateway

        store = tool_gateway._source_mgr  # read once: a restore swaps it
        if not tool_gateway._initialized or store is None:
            return {"status": "starting", "chunks": 0}
        return {"status": "ok", "chunks": store.total_chunks}

    @app.get("/formats")
    def formats():
        return {"formats": _formats()}

    @app.get("/search")
    @_on_the_corpus
    def search(query: str, top_k: int = 20):
        started = time.perf_counter()
        results = _gateway()._native.search(query, top_k)
        counter.add(started)
        return {"query": query, "results": results}

    @app.post("/query")
    @_on_the_corpus
    def ask(request: Request, req: dict = Body(...)):
        if not isinstance(req.get("query"), str):
            raise HTTPException(status_code=400, detail="'query' (text) is required")
        top_k = req.get("top_k", 10)
        started = time.perf_counter()
        answer = _for_callers(request, _gateway()._native.query, req["query"], top_k)
        counter.add(started)
        return answer

    @app.post("/ingest")
    @_on_the_corpus
    def ingest(request: Request, req: dict = Body(...)):
        paths = req.get("paths")
        if isinstance(paths, str):
            paths = [paths]
        if not isinstance(paths, list) or not paths or not all(isinstance(p, str) for p in paths):
            raise HTTPException(status_code=400, detail="'paths' (a list of files, folders or addresses, as text) is required")
        name = _source_name(req)
        native = _gateway()._native
        if getattr(request.app.state, "enterprise", None) is None:
            return native.ingest(paths, name)
        # Callers of a shared server read files and reach addresses with the server's rights:
        # only the folders and addresses the operator allows.
        from vexo_retrieval import _enterprise

        try:
            return _enterprise._guarded_ingest(native.ingest, paths, name)
        except PermissionError as e:
            raise HTTPException(status_code=403, detail=str(e))
        except ValueError as e:  # the operator's allowance does not parse
            raise HTTPException(status_code=400, detail=str(e))

    @app.get("/sources")
    @_on_the_corpus
    def sources():
        return {"sources": _gateway()._native.list_sources()}

    @app.delete("/sources")
    @_on_the_corpus
    def delete_source(name: str):
        return _gateway()._native.delete_source(name)

    @app.get("/stats")
    @_on_the_corpus
    def stats():
        gateway = _gateway()
        total, avg_ms = counter.summary()
        return {
            "total_queries": total,
            "avg_latency_ms": avg_ms,
            "version": __version__,
            "uptime_seconds": round(time.time() - started_at, 1),
            "sources": gateway._source_mgr.total_sources,
            "chunks": gateway._source_mgr.total_chunks,
            "reranker": False,
        }

    @app.get("/config")
    @_on_the_corpus
    def get_config():
        composer = _gateway()._answer_composer
        if composer is None:
            return {"provider": None, "model": None, "configured": False}
        return {"provider": composer.provider, "model": composer.model, "configured": composer.configured}

    @app.post("/config")
    @_on_the_corpus
    def set_config(request: Request, req: dict = Body(...)):
        provider = req.get("provider")
        if not isinstance(provider, str) or not provider:
            raise HTTPException(status_code=400, detail="'provider' is required")
        settings = {k: req.get(k) for k in ("model", "api_key", "base_url") if req.get(k) is not None}
        if not all(isinstance(v, str) for v in settings.values()):
            raise HTTPException(status_code=400, detail="'model', 'api_key' and 'base_url' are text")
        if getattr(request.app.state, "enterprise", None) is not None:
            _check_model_address(provider, settings.get("base_url"))
        gateway = _gateway()
        if gateway._answer_composer is None:
            raise HTTPException(status_code=503, detail="the answer composer is not available")
        try:
            gateway._answer_composer.configure(provider=provider, **settings)
        except (ValueError, ImportError, RuntimeError) as e:
            raise HTTPException(status_code=400, detail=str(e))
        # The key stays in memory only: saved settings never hold a secret in the clear.
        saved = {"provider": provider, **{k: v for k, v in settings.items() if k != "api_key"}}
        gateway._source_mgr.set_llm_config(saved)
        composer = gateway._answer_composer
        return {"provider": composer.provider, "model": composer.model, "configured": composer.configured}

    @app.get("/admin/orb-stats")
    @_on_the_corpus
    def orb_stats():
        return _orb_stats(_gateway())


class _Passed:
    """What `call_next` gives back: the application's answer, already on its way to the client."""

    def __init__(self, status_code):
        self.status_code = status_code


class FunctionMiddleware:
    """Runs an HTTP middleware function `(request, call_next) -> response` as plain ASGI.

    A response the function makes itself is sent as it stands; the application's own response
    streams straight through, and `call_next` returns once it is sent, with its status code.
    `call_next(request, before_start=hook)` awaits `hook(status_code)` before the answer's first
    byte leaves (the enterprise layer commits the request's audit row there).
    (Starlette's BaseHTTPMiddleware copies every response through a stream of its own, which
    cost a third of the server's requests per second.)"""

    def __init__(self, app, dispatch):
        self.app = app
        self.dispatch = dispatch

    async def __call__(self, scope, receive, send):
        if scope["type"] != "http":
            await self.app(scope, receive, send)
            return
        request = Request(scope, receive)

        async def call_next(_request, before_start=None):
            status = {"code": 500}

            async def send_through(message):
                if message["type"] == "http.response.start":
                    status["code"] = message["status"]
                    if before_start is not None:
                        await before_start(message["status"])
                await send(message)

            await self.app(scope, receive, send_through)
            return _Passed(status["code"])

        response = await self.dispatch(request, call_next)
        if not isinstance(response, _Passed):
            await response(scope, receive, send)


def _tool_error_handler():
    from vexo_retrieval import tool_gateway

    async def handle(request, exc):
        return JSONResponse({"detail": str(exc)}, status_code=400)

    return tool_gateway.ToolError, handle


def _serve_callers(gateway):
    """A server with the enterprise layer on reads for its callers: its store's change checks,
    refreshes and watcher walk and read only beneath the folders the operator allows them
    (VEXO_INGEST_ROOTS, read at each walk); a source outside them is kept unwalked."""
    from vexo_retrieval import _enterprise

    gateway._source_mgr._allowed_folders = _enterprise._allowed_folders
    return gateway


# How long a call on the corpus waits for a restore's swap before it is answered 503 "restore in
# progress", and the Retry-After that answer carries; both read at each call.
RESTORE_WAIT_SECONDS = 5.0
RESTORE_RETRY_AFTER_SECONDS = 5


class _CorpusGate:
    """Calls on the corpus store against a restore, which swaps the store under them: a restore
    waits for the calls in flight and holds new ones until the restored store is up, so no call
    ever meets the gateway between the two stores. A held call waits at most RESTORE_WAIT_SECONDS,
    then gets 503 with a retry hint."""

    def __init__(self):
        self._changed = threading.Condition()
        self._calls = 0
        self._restoring = False
        self.held = 0  # calls waiting for a restore to end

    @property
    def draining(self):
        """Whether a restore waits for the calls in flight (none starts while it is restoring)."""
        return self._restoring and self._calls > 0

    @contextlib.contextmanager
    def call(self):
        with self._changed:
            self.held += 1
            try:
                free = self._changed.wait_for(lambda: not self._restoring, timeout=RESTORE_WAIT_SECONDS)
            finally:
                self.held -= 1
            if not free:
                raise HTTPException(status_code=503, detail="restore in progress",
                                    headers={"Retry-After": str(RESTORE_RETRY_AFTER_SECONDS)})
            self._calls += 1
        try:
            yield
        finally:
            with self._changed:
                self._calls -= 1
                self._changed.notify_all()

    @contextlib.contextmanager
    def restoring(self):
        with self._changed:
            self._changed.wait_for(lambda: not self._restoring)
            self._restoring = True
            self._changed.wait_for(lambda: self._calls == 0)
        try:
            yield
        finally:
            with self._changed:
                self._restoring = False
                self._changed.notify_all()


_corpus_gate = _CorpusGate()


def _on_the_corpus(handler):
    """The route handler run as one call on the corpus store (see _CorpusGate)."""
    import functools

    @functools.wraps(handler)
    def gated(*args, **kwargs):
        with _corpus_gate.call():
            return handler(*args, **kwargs)

    return gated


def _restore_corpus(restore):
    """Runs a restore with no call on the corpus in flight, and swaps the corpus store for one set
    up from the restored files before any call goes on: left running, the old store would answer
    from its old index and rewrite the restored manifest from its old source list at the next
    change."""
    with _corpus_gate.restoring():
        summary = restore()
        _reload_corpus(summary["restored"])
    return summary


def _reload_corpus(restored):
    from vexo_retrieval import tool_gateway

    if not {"corpus.db", "sources.json"} & set(restored):
        return
    if not tool_gateway._initialized:
        return  # the next start-up reads the restored files anyway
    cli.forget_services(tool_gateway)
    _serve_callers(_gateway())


def _start_gateway(app):
    """Sets up the corpus store on a thread of its own, so the first request finds it ready and
    the event loop never waits for it."""
    serving = getattr(app.state, "enterprise", None) is not None
    threading.Thread(target=lambda: _serve_callers(_gateway()) if serving else _gateway(), name="vexo-startup",
                     daemon=True).start()


@contextlib.asynccontextmanager
async def _start_gateway_in_background(app):
    """The served process sets up the corpus store at once. `serve` starts it only once its
    address is bound (`app.state.start_once_listening`): a port in use ends the process before
    anything runs beside it, where the start-up's native threads, cut off by the interpreter's
    end, aborted the process (SIGABRT) after the bind error."""
    if not getattr(app.state, "start_once_listening", False):
        _start_gateway(app)
    yield
    store = getattr(app.state, "enterprise", None)
    if store is not None:
        store._flush_audit()  # the rows of the last requests reach the file before the process ends


LOOPBACK_NAMES = ["127.0.0.1", "localhost", "::1", "[::1]"]


def create_app(enterprise: Optional[bool] = None, directory: Optional[str] = None, trusted_hosts=None):
    """The application. `enterprise` None reads VEXO_ENTERPRISE ("1" switches the layer on).
    `trusted_hosts`: the Host names the server answers (None: any)."""
    if directory is not None:
        os.environ["VEXO_DATA_DIR"] = directory
    # No /docs or /redoc: their pages load their scripts from a CDN and stay blank offline. The
    # routes are listed, with their inputs, at /openapi.json.
    app = FastAPI(title="VEXO", version=__version__, lifespan=_start_gateway_in_background,
                  docs_url=None, redoc_url=None, default_response_class=NamesAsJson)
    app.router.route_class = bounded_body_route()
    _mount_tool_routes(app, QueryCounter(), time.time())
    app.add_exception_handler(*_tool_error_handler())
    if enterprise is None:
        enterprise = os.environ.get("VEXO_ENTERPRISE") == "1"
    app.state.upload_routes = set()
    if enterprise:
        from vexo_retrieval.enterprise import UPLOAD_ROUTES, EnterpriseDB, enterprise_middleware, mount_admin_routes

        app.state.upload_routes = UPLOAD_ROUTES
    # Inside the enterprise layer, so a refused body is audited, and a caller it turns away
    # never gets this far.
    max_body = setting(MAX_BODY_SETTING, DEFAULT_MAX_BODY_BYTES, int)
    app.add_middleware(BodyLimit, limit=max_body, upload_routes=app.state.upload_routes)
    if trusted_hosts is not None:
        # A page elsewhere that re-points its own name at this machine (DNS rebinding) sends its
        # own name as Host: without this it could reach a loopback server, its credential-free
        # routes and the first-run set-up among them. Inside the enterprise layer, so the refusal
        # leaves its audit row like every other; no handler runs before it.
        app.add_middleware(TrustedHostMiddleware, allowed_hosts=trusted_hosts)
    if enterprise:
        os.makedirs(data_dir(), exist_ok=True)
        store = EnterpriseDB(data_dir())
        app.state.enterprise = store
        app.state.around_restore = _restore_corpus
        app.add_middleware(FunctionMiddleware, dispatch=enterprise_middleware(store))
        mount_admin_routes(app, store)
    return app


# The proxies whose X-Forwarded-For and X-Forwarded-Proto the server believes (addresses or
# networks, comma-separated). Nobody's by default: a client could name any address as its own,
# and the sign-in throttle and the audit log would take its word.
TRUSTED_PROXIES_SETTING = "VEXO_TRUSTED_PROXIES"
# After SIGTERM: in-flight requests get this long to finish before the process ends regardless.
SHUTDOWN_GRACE_SECONDS = 5.0


def _trusted_proxies():
    import ipaddress

    entries = [e.strip() for e in os.environ.get(TRUSTED_PROXIES_SETTING, "").split(",") if e.strip()]
    for entry in entries:
        try:
            ipaddress.ip_network(entry, strict=False)
        except ValueError:
            raise SystemExit(f"{TRUSTED_PROXIES_SETTING}: not an address or network: {entry!r}")
    return entries


def _end_now():
    """The last step of a stop that took too long: queued audit rows to the file, then exit."""
    try:
        for store in list(_stores):
            store._flush_audit()
    finally:
        for stream in (sys.stderr, sys.stdout):
            with contextlib.suppress(Exception):
                stream.flush()
        os._exit(0)


_stores = []  # the enterprise stores of this process, flushed by a forced stop


def _server_class():
    import uvicorn

    class Server(uvicorn.Server):
        async def startup(self, sockets=None):
            await super().startup(sockets=sockets)  # SystemExit(1) when the address cannot be bound
            app = self.config.app
            if getattr(app.state, "start_once_listening", False) and not self.should_exit:
                _start_gateway(app)

        def handle_exit(self, sig, frame):
            super().handle_exit(sig, frame)
            # Outside programs in flight (a clone of an address that never answers) end now with
            # what they started, so the requests waiting on them answer and the server can stop;
            # whatever still runs after the grace period is cut short.
            from vexo_retrieval import _tool_gateway

            _tool_gateway.kill_running_programs()
            watchdog = threading.Timer(SHUTDOWN_GRACE_SECONDS, _end_now)
            watchdog.daemon = True
            watchdog.start()

    return Server


def _refuse_open_address(host):
    print(f"ERROR: refusing to serve on {host} without authentication: whoever reaches it could search, "
          "ingest any file this account can read, change the settings and delete sources. Switch the "
          "enterprise layer on (VEXO_ENTERPRISE=1), serve on 127.0.0.1, or pass --allow-unauthenticated "
          "if this network is yours alone.", file=sys.stderr)
    return 2


def _host_names(host):
    """The Host names a loopback server answers: the usual loopback names and the address it was
    given (any of 127.0.0.0/8 is loopback), so that no other name reaches it through the browser."""
    names = list(LOOPBACK_NAMES)
    for name in (host, f"[{host}]" if ":" in host else None):
        if name and name not in names:
            names.append(name)
    return names


WILDCARD_HOSTS = ("", "0.0.0.0", "::")  # every address of the machine, 127.0.0.1 among them


def first_admin_hint(host, port):
    """What to do while nobody can sign in: until the first admin is made, the console at /admin
    refuses every name and password. The call is made on the server's machine, to the address
    the server listens on."""
    local = DEFAULT_HOST if host in WILDCARD_HOSTS else host
    address = f"http://[{local}]:{port}" if ":" in local else f"http://{local}:{port}"
    body = ""
    if os.environ.get("VEXO_ADMIN_PASSWORD"):
        password = "the password in VEXO_ADMIN_PASSWORD"
    elif os.environ.get("VEXO_ADMIN_PASSWORD_FILE"):
        password = "the password in the file VEXO_ADMIN_PASSWORD_FILE names"
    else:
        password = "the password sent (at least 12 characters)"
        body = """ -H 'Content-Type: application/json' -d '{"password": "..."}'"""
    return (f"no admin yet: nobody can sign in at {address}/admin until the first one is made, from this "
            f"machine: curl -X POST {address}/admin/bootstrap{body} makes the user admin with {password} and "
            "answers the first API key, shown once")


def serve(host=DEFAULT_HOST, port=DEFAULT_PORT, directory=None, allow_unauthenticated=False):
    import uvicorn

    from vexo_retrieval.tool_gateway import _is_loopback

    cli.remove_abandoned_copies()  # a killed command's read-only copy is a whole corpus
    enterprise = os.environ.get("VEXO_ENTERPRISE") == "1"
    if not enterprise and not _is_loopback(host) and not allow_unauthenticated:
        return _refuse_open_address(host)
    if directory is not None:  # no shell expands the tilde of --data-dir=~/x
        directory = os.path.expanduser(directory)
    try:
        cli.require_writable_data(directory if directory is not None else data_dir())
    except cli.CommandError as problem:
        print(f"vexo: {cli.shown(problem)}", file=sys.stderr)
        return 1
    loopback = _is_loopback(host)
    limits = Limits.from_settings()
    proxies = _trusted_proxies()
    app = create_app(enterprise, directory=directory, trusted_hosts=_host_names(host) if loopback else None)
    app.state.start_once_listening = True
    store = getattr(app.state, "enterprise", None)
    if store is not None:
        _stores.append(store)
    layer = "on" if store is not None else "off"
    print(f"VEXO web server on http://{host}:{port} (enterprise layer {layer}, data {data_dir()})", file=sys.stderr)
    if store is not None and not store._bootstrapped:
        print(first_admin_hint(host, port), file=sys.stderr)
    config = uvicorn.Config(
        app,
        host=host,
        port=port,
        log_level="warning",
        **limits.uvicorn_options(app.state.upload_routes, exempt=proxies),
        timeout_graceful_shutdown=SHUTDOWN_GRACE_SECONDS,
        # uvicorn believes forwarded headers from 127.0.0.1 unless told otherwise.
        proxy_headers=bool(proxies),
        forwarded_allow_ips=proxies or [],
    )
    try:
        _server_class()(config).run()
    except SystemExit:  # uvicorn could not start (the port in use): it has said why
        return 1
    return 0


def main(argv=None):
    parser = argparse.ArgumentParser(prog=f"{cli.command_name()} --serve", description="Serve VEXO over HTTP.")
    parser.add_argument("--serve", action="store_true", help="serve the HTTP API (this command)")
    parser.add_argument("--host", default=DEFAULT_HOST, help=f"address to listen on (default {DEFAULT_HOST})")
    parser.add_argument("--port", type=int, default=DEFAULT_PORT, help=f"port (default {DEFAULT_PORT})")
    parser.add_argument("--data-dir", help="data directory (default: $VEXO_DATA_DIR or ~/.vexo)")
    parser.add_argument("--allow-unauthenticated", action="store_true",
                        help="serve on a non-loopback address without the enterprise layer (no sign-in at all)")
    args = parser.parse_args(argv)
    return serve(args.host, args.port, args.data_dir, args.allow_unauthenticated)


if __name__ == "__main__":
    sys.exit(main())
