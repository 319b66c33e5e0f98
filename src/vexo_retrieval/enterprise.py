"""Enterprise access control for the web server: organisations, users, API keys, sessions, audit.

The store, the hashing and the route decisions are compiled (``_enterprise``). This file holds
what the web framework must see as Python: the module's tables and session map, the request
middleware (a coroutine on the event loop, which sends every database call to a worker thread)
and the ``/admin`` route adapters.
"""

import asyncio
import contextlib
import functools
import json
import math
import os
import sqlite3
import tempfile
import threading
import time
import weakref
from typing import Annotated, Optional

import anyio
from fastapi import Body, FastAPI, HTTPException, Query, Request  # noqa: F401  (FastAPI: the app type we mount on)
from fastapi.exceptions import RequestValidationError
from fastapi.responses import HTMLResponse, JSONResponse, Response, StreamingResponse  # noqa: F401
from starlette.exceptions import HTTPException as StarletteHTTPException
from starlette.middleware.base import BaseHTTPMiddleware  # noqa: F401
from starlette.responses import PlainTextResponse  # noqa: F401

from vexo_retrieval import __version__  # noqa: F401
from vexo_retrieval import _enterprise as _native
from vexo_retrieval._http_limits import bounded_body_route, mark_without_credentials

ROLES = ["viewer", "editor", "admin"]
ROLE_RANK = {role: rank for rank, role in enumerate(ROLES)}

ROUTE_PERMISSIONS = {
    ("GET", "/"): "",
    ("GET", "/health"): "",
    ("GET", "/formats"): "",
    ("GET", "/search"): "viewer",
    ("POST", "/query"): "viewer",
    ("GET", "/sources"): "viewer",
    ("GET", "/stats"): "viewer",
    ("GET", "/browse"): "viewer",
    ("GET", "/cmd-history"): "viewer",
    ("POST", "/ingest"): "editor",
    ("POST", "/config"): "editor",
    ("POST", "/exec"): "editor",
    ("DELETE", "/sources"): "admin",
}

AUDIT_MAX_ENTRIES = 100000

# Restore limits, read at each restore. A backup's databases are compacted images, which deflate
# a few times over; a member that deflates more than _RESTORE_MAX_RATIO to 1 is an archive bomb.
_RESTORE_MAX_ARCHIVE_BYTES = 16 << 30  # the upload itself
_RESTORE_MAX_MEMBER_BYTES = 16 << 30
_RESTORE_MAX_TOTAL_BYTES = 32 << 30
_RESTORE_MAX_RATIO = 100

# Routes whose request bodies have caps of their own, above the server's ordinary one.
UPLOAD_ROUTES = {("POST", "/admin/restore")}

_hash_password = _native._hash_password
_verify_password = _native._verify_password
_hash_api_key = _native._hash_api_key
EnterpriseDB = _native.EnterpriseDB

# Admin sessions of this process: token -> the caller's identity plus `expires` (epoch seconds).
_sessions = {}
_SESSION_TTL = 28800
SESSION_COOKIE = "vexo_session"
# What bounds the map: each new session frees expired ones (earliest first, a few at a time) and
# ends its user's least recently used past SessionBook.MAX_PER_USER, so no caller grows it by
# signing in again, and a script signing in again and again never ends a console in use.
_session_book_of = (None, None)  # (the map it describes, the book)


def _session_book():
    """The book of the current session map; a map a caller has rebound gets a book of its own."""
    global _session_book_of
    sessions = _sessions
    if _session_book_of[0] is not sessions:
        book = _native.SessionBook()
        _session_book_of = (sessions, book)
        now = time.time()
        for token, record in list(sessions.items()):
            for ended in book.begin(token, str(record.get("user_id")), record["expires"], now):
                sessions.pop(ended, None)
    return _session_book_of[1]


def _create_session(user_info):
    """Opens a session for the identity and returns its new token (43 URL-safe characters)."""
    token = _native._new_session_token()
    record = dict(user_info)
    now = time.time()
    record["expires"] = now + _SESSION_TTL
    book = _session_book()
    _sessions[token] = record
    for ended in book.begin(token, str(record.get("user_id")), record["expires"], now):
        _sessions.pop(ended, None)
    return token


def _end_session(token):
    _sessions.pop(token, None)
    _session_book().end(token)


def _get_session(token):
    """The live session record of the token, or None; an expired entry is removed."""
    record = _sessions.get(token)
    if record is None:
        return None
    if record["expires"] > time.time():
        return record
    _end_session(token)
    return None


EXEMPT_ROUTES = {
    ("GET", "/"),
    ("GET", "/health"),
    ("GET", "/formats"),
    ("GET", "/models"),
    ("GET", "/admin"),
    ("POST", "/admin/login"),
}

_policy = (None, None, None, None)


def _route_policy():
    """The compiled route tables, rebuilt when a caller has rebound one of the three tables."""
    global _policy
    tables = (ROUTE_PERMISSIONS, EXEMPT_ROUTES, ROLE_RANK)
    if any(mine is not seen for mine, seen in zip(tables, _policy)):
        _policy = (*tables, _native.RoutePolicy(*tables))
    return _policy[3]


# ---- sign-in throttle ------------------------------------------------------------------------------

# (failures allowed before attempts wait, first delay, longest delay, seconds after which a quiet
# record starts over), and the clock it is measured with: both read at each sign-in. After 5
# failures for one name or from one client the 6th attempt waits 1 s, the next 2 s, and so on.
_SIGN_IN_SCHEDULE = (5, 1.0, 900.0, 3600.0)
_clock = time.monotonic
# Its tables hold SignInThrottle.MAX_RECORDS guessed names and as many clients; a test that shows
# the bound with a few hundred requests rebinds it with a smaller size before serving.
_sign_ins = _native.SignInThrottle()

# ---- audit rows committed before the answer ---------------------------------------------------------


class _AuditCommits:
    """Answers that wait for their audit rows. The store's writer commits queued rows in batches
    and signals an eventfd per event loop after each; the loop itself watches it and wakes the
    answers whose tickets are in, so no thread waits per answer and no other thread needs the
    interpreter to wake them."""

    def __init__(self, store):
        self._store = store
        self._loops = weakref.WeakKeyDictionary()  # loop -> [(ticket, future)] waiting there

    def wait(self, ticket):
        loop = asyncio.get_running_loop()
        future = loop.create_future()
        waiting = self._loops.get(loop)
        if waiting is None:
            # Subscribed before the ticket is looked at: a batch finished in between still
            # signals this loop.
            waiting = self._loops[loop] = []
            fd = self._store._audit_subscribe()
            loop.add_reader(fd, self._ready, fd, waiting)
            weakref.finalize(loop, self._store._audit_unsubscribe, fd)
        written, failures = self._store._audit_status(ticket)
        if written >= ticket:
            _settle(future, _failure_of(ticket, failures))
        else:
            waiting.append((ticket, future))
        return future

    def _ready(self, fd, waiting):
        try:
            os.read(fd, 8)
        except BlockingIOError:
            pass
        if not waiting:
            return
        written, failures = self._store._audit_status(min(t for t, _ in waiting))
        still = []
        for ticket, future in waiting:
            if ticket <= written:
                _settle(future, _failure_of(ticket, failures))
            else:
                still.append((ticket, future))
        waiting[:] = still


def _failure_of(ticket, failures):
    return next((message for first, last, message in failures if first <= ticket <= last), None)


def _settle(future, error):
    if future.done():
        return
    if error is None:
        future.set_result(None)
    else:
        future.set_exception(sqlite3.OperationalError(f"audit log write failed: {error}"))


def _audit_commits(store):
    commits = getattr(store, "_audit_commits", None)
    if commits is None:
        commits = store._audit_commits = _AuditCommits(store)
    return commits


# ---- request middleware --------------------------------------------------------------------------

# The middleware's own worker threads: handlers that run long (an ingest, a model answer) fill
# the framework's pool, and must never hold back the checks and audit rows of other requests.
_MIDDLEWARE_THREADS = 8
_limiters = weakref.WeakKeyDictionary()  # one per event loop: a limiter belongs to the loop it waits on


async def run_in_threadpool(fn, *args):
    """fn(*args) on one of the middleware's threads."""
    loop = asyncio.get_running_loop()
    limiter = _limiters.get(loop)
    if limiter is None:
        limiter = _limiters[loop] = anyio.CapacityLimiter(_MIDDLEWARE_THREADS)
    return await anyio.to_thread.run_sync(fn, *args, limiter=limiter)


async def _authenticate(enterprise, request):
    """(identity, session token or None). Keys come in the X-API-Key header only: a key in the
    query string would land in proxy and browser logs, so it is never read."""
    api_key = request.headers.get("x-api-key")
    if api_key:
        # Keys accepted before, with nothing changed since, are answered from memory on the loop;
        # anything else is looked up in the database on a worker thread.
        identity = enterprise._authenticate_key_cached(api_key)
        if identity is None:
            identity = await run_in_threadpool(enterprise.authenticate_key, api_key)
        if identity is not None:
            return identity, None
    token = request.cookies.get(SESSION_COOKIE)
    if token:
        record = _get_session(token)
        if record is not None:
            # A session follows its user: a role change, a deletion or a restore without the user
            # ends it at its next request instead of leaving it to act on an old identity.
            current = enterprise._identity_is_current_cached(record)
            if current is None:
                current = await run_in_threadpool(enterprise._identity_is_current, record)
            if current:
                _session_book().use(token)  # the user's sessions past the cap end least recently used first
                return record, token
            _end_session(token)
    return None, None


def _is_cross_site(request):
    own_origin = f"{request.url.scheme}://{request.url.netloc}"
    return _native.RoutePolicy.cross_site(
        request.method, request.headers.get("origin"), request.headers.get("sec-fetch-site"), own_origin
    )


def _refusal(status, error):
    return JSONResponse({"error": error}, status_code=status)


async def _call(call_next, request, before_start):
    """The rest of the application, with `before_start(status)` awaited before its answer's first
    byte; a framework's own call_next (no such hook) gets it after the answer instead."""
    try:
        return await call_next(request, before_start=before_start)
    except TypeError as e:
        if "before_start" not in str(e):
            raise
    response = await call_next(request)
    await before_start(response.status_code)
    return response


def _client_of(request):
    return request.client.host if request.client else "unknown"


class _Exchange:
    """One request as its audit rows see it: action, path, client and, once known, the caller."""

    __slots__ = ("action", "path", "ip", "caller", "answered")

    def __init__(self, request, path):
        self.action = f"{request.method} {path}"
        self.path = path
        self.ip = _client_of(request)
        self.caller = {}
        self.answered = False

    def row(self, detail, resource=""):
        return {"action": self.action, "resource": resource, "detail": detail, "ip": self.ip, **self.caller}


def enterprise_middleware(enterprise):
    """The HTTP middleware for one store: authenticate, check the role, audit, pass on. Every
    answer of 400 or more leaves its audit row, a failure that ends in the server's 500 included."""

    async def audit(row):
        # Queued with the time of the request; the store's writer commits the queue in batches,
        # and the answer leaves only once its row is committed.
        ticket = enterprise._log_audit_later(**row)
        await _audit_commits(enterprise).wait(ticket)

    async def middleware(request, call_next):
        policy = _route_policy()  # one request is judged by one set of tables
        path, gate, required = policy.classify(request.method, request.url.path)
        exchange = _Exchange(request, path)
        try:
            return await guard(request, call_next, exchange, gate, required, policy)
        except Exception:
            if not exchange.answered:
                with contextlib.suppress(Exception):  # the store itself may be what failed
                    await audit(exchange.row("status=500", exchange.path))
            raise

    async def guard(request, call_next, exchange, gate, required, policy):
        async def after_open_route(status_code):
            exchange.answered = True
            # Open routes pass unaudited, but not their failures; a handler that audits its own
            # answers (the sign-in) marks the request.
            if status_code >= 400 and not getattr(request.state, "audited", False):
                await audit(exchange.row(f"status={status_code}", exchange.path))

        if gate == "exempt":
            mark_without_credentials(request.scope)
            return await _call(call_next, request, after_open_route)
        if gate == "bootstrap":
            if enterprise._bootstrapped:
                await audit(exchange.row("refused (already bootstrapped)"))
                return _refusal(400, "Already bootstrapped")
            mark_without_credentials(request.scope)
            return await _call(call_next, request, after_open_route)

        identity, session_token = await _authenticate(enterprise, request)
        if identity is None:
            await audit(exchange.row("unauthorized"))
            return _refusal(401, _native._UNAUTHORIZED_ERROR)

        exchange.caller = {
            "org_id": identity.get("org_id", ""),
            "user_id": identity.get("user_id", ""),
            "username": identity.get("username", ""),
            "role": identity.get("role", ""),  # what the row is worth when the log is full
        }
        if session_token is not None and _is_cross_site(request):
            await audit(exchange.row("forbidden (cross-site request)"))
            return _refusal(403, _native._CROSS_SITE_ERROR)
        refused = policy.role_refusal(required, identity["role"])
        if refused is not None:
            error, detail = refused
            await audit(exchange.row(detail))
            return _refusal(403, error)

        request.state.user = identity
        request.state.org_id = identity.get("org_id") or ""
        request.state.enterprise = enterprise

        async def before_answer(status_code):
            exchange.answered = True
            await audit(exchange.row(f"status={status_code}", exchange.path))

        # The row goes in when the handler's answer begins, and the answer waits for it.
        return await _call(call_next, request, before_answer)

    return middleware


# ---- /admin routes ---------------------------------------------------------------------------------


def _is_text(value):
    """Text with a UTF-8 form: a lenient JSON reader lets lone surrogates in, which no store takes."""
    if not isinstance(value, str):
        return False
    try:
        value.encode("utf-8")
    except UnicodeEncodeError:
        return False
    return True


_ABSENT = object()


def _body_text(req, key, default=_ABSENT):
    """The body's text under `key`, `default` when the key is absent. A value that is no text (a
    list, a map, a number, a boolean, null) is refused with 400 naming the field: the store would
    otherwise take a null as a value or fail to bind the others, which answered 500. A body
    without a required key answers 400 with the key's name between single quotes."""
    if key not in req:
        if default is _ABSENT:
            raise HTTPException(status_code=400, detail=repr(key))
        return default
    value = req[key]
    if not _is_text(value):
        raise HTTPException(status_code=400, detail=f"{key} must be text")
    return value


def _role_of(req, default=_ABSENT):
    """The body's role as given: a value that is no text fails the store's role test, whose
    message names it; text without a UTF-8 form cannot be named there, and is refused here."""
    role = req.get("role", default)
    if isinstance(role, str) and not _is_text(role):
        raise HTTPException(status_code=400, detail="role must be text")
    return role


def _printable(value):
    """What a caller sent, as text the audit log and the throttle's records can hold."""
    text = value if isinstance(value, str) else json.dumps(value, ensure_ascii=False)
    return text.encode("utf-8", "backslashreplace").decode("utf-8")


class _SignInRoute(bounded_body_route()):
    """The sign-in route. A body that is no sign-in at all (not JSON, not a JSON object, none) is
    refused by the framework's validation (422) as before; one past the bounds of a body without
    credentials, or one the framework cannot read (bytes that are no UTF-8, an integer of more
    digits than Python converts), by 400. Each counts against its client like a failed sign-in:
    malformed bodies buy no attempts the throttle does not see. The handler itself never answers
    400, so every 400 here is such a body."""

    def get_route_handler(self):
        handle = super().get_route_handler()

        async def counted(request):
            try:
                return await handle(request)
            except RequestValidationError:
                _sign_ins.failed_without_name(_client_of(request), _clock(), _SIGN_IN_SCHEDULE)
                raise
            except StarletteHTTPException as refused:  # the framework's own refusals are of this base class
                if refused.status_code == 400:
                    _sign_ins.failed_without_name(_client_of(request), _clock(), _SIGN_IN_SCHEDULE)
                raise

        return counted


def _mount_session_routes(app, enterprise):
    no_body = {}

    @app.post("/admin/bootstrap")
    def admin_bootstrap(req: Optional[dict] = Body(None)):
        req = no_body if req is None else req
        password = req.get("password") or os.environ.get("VEXO_ADMIN_PASSWORD") or None
        if password is not None and not _is_text(password):
            raise HTTPException(status_code=400, detail="password must be text")
        try:
            return enterprise.bootstrap(admin_password=password)
        except ValueError as e:
            raise HTTPException(status_code=400, detail=str(e))

    def admin_login(request: Request, req: dict = Body(...)):
        username = req.get("username", "")
        password = req.get("password", "")
        client = _client_of(request)
        # A name that is no text (a list, a map) or holds a lone surrogate is still an attempt:
        # counted and audited under a printable form of what was sent, and refused.
        name = _printable(username)
        schedule = _SIGN_IN_SCHEDULE

        def record(detail, **who):
            # Every attempt is in the log with the name tried and the client; never the password.
            request.state.audited = True
            enterprise.log_audit("POST /admin/login", resource="/admin/login", detail=detail, ip=client,
                                 **{"username": name, **who})

        # The attempt takes its place in the counts before its password is checked, so attempts
        # sent at once get no more checks than attempts sent one after another. A real user's
        # record is never dropped to make room, whatever floods the throttle's tables.
        real_user = _is_text(username) and enterprise._is_user(username)
        wait = _sign_ins.reserve(name, client, _clock(), schedule, real_user=real_user)
        if wait is not None:
            record("refused (too many failed sign-ins)")
            seconds = max(1, math.ceil(wait))
            raise HTTPException(status_code=429, detail=f"Too many failed sign-ins: try again in {seconds} s",
                                headers={"Retry-After": str(seconds)})
        identity = None
        if _is_text(username) and _is_text(password):
            identity = enterprise.authenticate_password(username, password)
        if not identity:
            record("refused (invalid credentials)")
            raise HTTPException(status_code=401, detail="Invalid credentials")
        _sign_ins.succeeded(name, client, schedule)
        record("signed in", user_id=identity["user_id"], org_id=identity["org_id"], role=identity["role"])
        token = _create_session(identity)
        response = JSONResponse({k: identity[k] for k in ("username", "role", "org_id")})
        response.set_cookie(
            SESSION_COOKIE,
            token,
            max_age=_SESSION_TTL,
            path="/",
            httponly=True,
            samesite="lax",
            secure=request.url.scheme == "https",
        )
        return response

    app.router.add_api_route("/admin/login", admin_login, methods=["POST"], route_class_override=_SignInRoute)

    @app.post("/admin/logout")
    def admin_logout(request: Request):
        token = request.cookies.get(SESSION_COOKIE)
        if token:
            _end_session(token)
        response = JSONResponse({"logged_out": True})
        response.delete_cookie(SESSION_COOKIE, path="/", httponly=True, samesite="lax")
        return response


def _mount_user_routes(app, enterprise):
    @app.get("/admin/users")
    def admin_list_users(request: Request):
        return {"users": enterprise.list_users()}

    @app.post("/admin/users")
    def admin_create_user(request: Request, req: dict = Body(...)):
        username = _body_text(req, "username")
        password = _body_text(req, "password")
        org_id = _body_text(req, "org_id", "default")
        role = _role_of(req, "viewer")
        try:
            return enterprise.create_user(username=username, password=password, role=role, org_id=org_id)
        except ValueError as e:
            raise HTTPException(status_code=400, detail=str(e))

    @app.delete("/admin/users/{user_id}")
    def admin_delete_user(request: Request, user_id: str):
        try:
            deleted = enterprise.delete_user(user_id)
        except _native.LastAdminError as e:
            raise HTTPException(status_code=409, detail=str(e))
        if deleted:
            return {"deleted": user_id}
        raise HTTPException(status_code=404, detail="User not found")

    @app.patch("/admin/users/{user_id}")
    def admin_update_user(request: Request, user_id: str, req: dict = Body(...)):
        if "role" in req:
            try:
                enterprise.update_user_role(user_id, _role_of(req))
            except _native.LastAdminError as e:
                raise HTTPException(status_code=409, detail=str(e))
            except ValueError as e:
                raise HTTPException(status_code=400, detail=str(e))
        return {"updated": user_id}


def _mount_key_and_org_routes(app, enterprise):
    @app.get("/admin/api-keys")
    def admin_list_keys(request: Request):
        return {"api_keys": enterprise.list_api_keys()}

    @app.post("/admin/api-keys")
    def admin_create_key(request: Request, req: dict = Body(...)):
        caller = getattr(request.state, "user", None) or {}
        user_id = _body_text(req, "user_id", caller.get("user_id"))
        name = _body_text(req, "name", "unnamed")
        org_id = _body_text(req, "org_id", caller.get("org_id", "default"))
        try:
            return enterprise.create_api_key(user_id=user_id, name=name, org_id=org_id,
                                              permissions=req.get("permissions"))
        except sqlite3.IntegrityError:
            raise HTTPException(status_code=400, detail="Unknown user or organization, or a key without a name")
        except ValueError as e:
            raise HTTPException(status_code=400, detail=str(e))

    @app.delete("/admin/api-keys/{prefix}")
    def admin_revoke_key(request: Request, prefix: str):
        if enterprise.revoke_api_key(prefix):
            return {"revoked": prefix}
        raise HTTPException(status_code=404, detail="Key not found")

    @app.get("/admin/orgs")
    def admin_list_orgs(request: Request):
        return {"organizations": enterprise.list_orgs()}

    @app.post("/admin/orgs")
    def admin_create_org(request: Request, req: dict = Body(...)):
        org_id = _body_text(req, "org_id")
        name = _body_text(req, "name", org_id)
        try:
            return enterprise.create_org(org_id, name)
        except ValueError as e:
            raise HTTPException(status_code=400, detail=str(e))


# The store counts rows in 64 bits: a number past that is refused like one that is no number.
_AuditPosition = Annotated[int, Query(ge=-(2**63), le=2**63 - 1)]


def _mount_audit_routes(app, enterprise):
    @app.get("/admin/audit")
    def admin_audit(
        request: Request,
        action: Optional[str] = None,
        username: Optional[str] = None,
        limit: _AuditPosition = 50,
        offset: _AuditPosition = 0,
        format: str = "json",
    ):
        entries = enterprise.query_audit(action=action, username=username, limit=limit, offset=offset)
        if format == "csv":
            return Response(
                _native._audit_csv(entries),
                media_type="text/csv",
                headers={"Content-Disposition": "attachment; filename=audit_log.csv"},
            )
        return {"audit": entries, "count": len(entries)}

    @app.get("/admin/stats")
    def admin_stats(request: Request):
        return enterprise.get_enterprise_stats()


def _archive_refusal(error):
    status = 413 if isinstance(error, _native.ArchiveTooLarge) else 400
    return HTTPException(status_code=status, detail=str(error))


def _stream_file_then_remove(path, chunk=1 << 20):
    try:
        with open(path, "rb") as f:
            while block := f.read(chunk):
                yield block
    finally:
        os.unlink(path)


async def _spool_body(request, directory):
    """The request body in a temporary file beside the data (removed by the caller), refused with
    413 past the upload limit: an archive is never held whole in memory."""
    limit = _RESTORE_MAX_ARCHIVE_BYTES
    spool = tempfile.NamedTemporaryFile(dir=directory, prefix=".restore-upload-", delete=False)
    received = 0
    try:
        with spool:
            async for block in request.stream():
                received += len(block)
                if received > limit:
                    raise HTTPException(status_code=413, detail=f"The archive is larger than {limit} bytes")
                await run_in_threadpool(spool.write, block)
    except BaseException:
        os.unlink(spool.name)
        raise
    return spool.name


def _mount_backup_routes(app, enterprise):
    @app.post("/admin/backup")
    def admin_backup(request: Request):
        # Built in a file beside the data and streamed from it, so a large corpus is never held
        # in memory twice; the file goes once it is sent (or the client leaves).
        fd, path = tempfile.mkstemp(dir=enterprise._data_dir, prefix=".backup-download-")
        os.close(fd)
        try:
            enterprise._write_backup(path)
        except BaseException:
            os.unlink(path)
            raise
        return StreamingResponse(
            _stream_file_then_remove(path),
            media_type="application/zip",
            headers={"Content-Disposition": "attachment; filename=vexo_backup.zip"},
        )

    @app.post("/admin/restore")
    async def admin_restore(request: Request):
        path = await _spool_body(request, enterprise._data_dir)
        # The host may hold its own calls on the corpus around the restore and reload what it built
        # from the restored files (the web server swaps its corpus store, whose source list would
        # otherwise overwrite the restored manifest).
        around = getattr(request.app.state, "around_restore", None) or _restore_alone
        try:
            # On a worker thread: checking and copying a large corpus takes a while, and the
            # event loop keeps serving everyone else meanwhile.
            return await run_in_threadpool(around, functools.partial(enterprise._restore_backup_file, path))
        except _native.ArchiveRefused as e:
            raise _archive_refusal(e)
        finally:
            os.unlink(path)


def _restore_alone(restore):
    return restore()


# The dashboard talks to its own origin only and no page may frame it. Referrers stay on the
# origin: "no-referrer" would make Chromium send "Origin: null" with the backup form, which the
# cross-site check refuses.
_DASHBOARD_HEADERS = {
    "Content-Security-Policy": (
        "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; img-src data:; "
        "connect-src 'self'; form-action 'self'; frame-ancestors 'none'; base-uri 'none'"
    ),
    "X-Frame-Options": "DENY",
    "Referrer-Policy": "same-origin",
    "X-Content-Type-Options": "nosniff",
}


def _admin_html():
    """The admin dashboard page: one self-contained HTML text."""
    return _native._admin_html()


def _mount_dashboard_route(app, enterprise):
    @app.get("/admin", response_class=HTMLResponse)
    def admin_dashboard(request: Request):
        return HTMLResponse(_admin_html(), headers=_DASHBOARD_HEADERS)


# Route groups in the order of the admin route table.
_ADMIN_ROUTE_GROUPS = [
    _mount_session_routes,
    _mount_user_routes,
    _mount_key_and_org_routes,
    _mount_audit_routes,
    _mount_backup_routes,
    _mount_dashboard_route,
]


def mount_admin_routes(app, enterprise):
    """Registers the /admin routes on the application, bound to the store."""
    for mount in _ADMIN_ROUTE_GROUPS:
        mount(app, enterprise)
