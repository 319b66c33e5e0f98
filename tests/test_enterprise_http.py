"""The enterprise layer through the real web application: who may call what, sessions, audit."""

import json
import os
import signal
import socket
import sqlite3
import subprocess
import sys
import time
from concurrent.futures import ThreadPoolExecutor
from types import SimpleNamespace

import httpx
import pytest
from fastapi.testclient import TestClient

from vexo_retrieval import enterprise, server
from vexo_retrieval import tool_gateway as gw

UNAUTHORIZED = {"error": "Authentication required. Provide X-API-Key header."}
ADMIN_PASSWORD = "correct horse battery"


def fresh_gateway(mp, data_dir):
    mp.setenv("VEXO_DATA_DIR", str(data_dir))
    mp.setenv("VEXO_INGEST_ROOTS", str(data_dir))  # callers may ingest the test's own folders
    mp.delenv("VEXO_ALLOW_PRIVATE_URLS", raising=False)
    mp.delenv("VEXO_ADMIN_PASSWORD", raising=False)
    mp.delenv("VEXO_ADMIN_PASSWORD_FILE", raising=False)
    for name, value in [("_source_mgr", None), ("_expander", None), ("_answer_composer", None), ("_initialized", False)]:
        mp.setattr(gw, name, value)
    mp.setattr(enterprise, "_sessions", {})


@pytest.fixture(autouse=True)
def fresh_sign_in_record(monkeypatch):
    """Failed sign-ins of one test never slow the next one's."""
    monkeypatch.setattr(enterprise, "_sign_ins", enterprise._native.SignInThrottle())


def cookie(token):
    return {"Cookie": f"{enterprise.SESSION_COOKIE}={token}"}


def last_audit(db):
    return db.query_audit(limit=1)[0]


# ---- the authorization table ------------------------------------------------------------------------

# Every guarded route the server serves (and two it does not, which still pass the same gate).
ROUTES = [
    ("GET", "/search", {"params": {"query": "zebra"}}, "viewer"),
    ("POST", "/query", {"json": {}}, "viewer"),
    ("GET", "/sources", {}, "viewer"),
    ("GET", "/stats", {}, "viewer"),
    ("GET", "/config", {}, "viewer"),
    ("GET", "/browse", {}, "viewer"),
    ("POST", "/config", {"json": {}}, "editor"),
    ("POST", "/ingest", {"json": {}}, "editor"),
    ("DELETE", "/sources", {"params": {"name": "nothing"}}, "admin"),
    ("GET", "/admin/orb-stats", {}, "admin"),
    ("GET", "/admin/users", {}, "admin"),
    ("GET", "/admin/api-keys", {}, "admin"),
    ("POST", "/admin/api-keys", {"json": {"name": "from-table"}}, "admin"),
    ("DELETE", "/admin/api-keys/no-such-prefix", {}, "admin"),
    ("GET", "/admin/orgs", {}, "admin"),
    ("POST", "/admin/orgs", {"json": {}}, "admin"),
    ("GET", "/admin/audit", {}, "admin"),
    ("GET", "/admin/stats", {}, "admin"),
    ("POST", "/admin/logout", {}, ""),  # every signed-in caller may sign out
]

# Credential states: name -> the role they must act with, or None when they must be refused.
STATES = {
    "none": None,
    "unknown key": None,
    "revoked key": None,
    "deleted user key": None,
    "deleted user session": None,
    "expired session": None,
    "session after role change": None,
    "key in query string": None,
    **{f"{role} key": role for role in enterprise.ROLES},
    **{f"{role} session": role for role in enterprise.ROLES},
    **{f"other organisation {role} key": role for role in enterprise.ROLES},
    **{f"other organisation {role} session": role for role in enterprise.ROLES},
}


@pytest.fixture(scope="module")
def world(tmp_path_factory):
    with pytest.MonkeyPatch.context() as mp:
        fresh_gateway(mp, tmp_path_factory.mktemp("enterprise"))
        app = server.create_app(enterprise=True)
        db = app.state.enterprise
        client = TestClient(app)
        boot = client.post("/admin/bootstrap", json={"password": ADMIN_PASSWORD}).json()
        db.create_org("acme", "Acme")
        keys, identities = {}, {}

        def user(name, role, org="default"):
            made = db.create_user(name, "pw-long-enough", role, org)
            keys[name] = db.create_api_key(made["user_id"], name, org)["api_key"]
            identities[name] = {"user_id": made["user_id"], "org_id": org, "username": name, "role": role}
            return made

        for role in enterprise.ROLES:
            user(f"{role}-user", role)
            user(f"acme-{role}", role, "acme")
        user("revoked", "admin")
        db.revoke_api_key(keys["revoked"][:16])
        gone = user("gone", "admin")
        db.delete_user(gone["user_id"])
        demoted = user("demoted", "admin")
        db.update_user_role(demoted["user_id"], "viewer")
        yield SimpleNamespace(app=app, db=db, client=client, boot=boot, keys=keys, identities=identities)


def credentials(world, state):
    """Request options for a credential state; sessions are made fresh, since logout ends one."""
    session = lambda name: cookie(enterprise._create_session(world.identities[name]))  # noqa: E731
    if state == "none":
        return {}
    if state == "unknown key":
        return {"headers": {"X-API-Key": "vexo_defa_" + "A" * 43}}
    if state == "revoked key":
        return {"headers": {"X-API-Key": world.keys["revoked"]}}
    if state == "deleted user key":
        return {"headers": {"X-API-Key": world.keys["gone"]}}
    if state == "deleted user session":
        return {"headers": session("gone")}
    if state == "expired session":
        token = enterprise._create_session(world.identities["admin-user"])
        enterprise._sessions[token]["expires"] = time.time() - 1
        return {"headers": cookie(token)}
    if state == "session after role change":
        return {"headers": session("demoted")}
    if state == "key in query string":
        return {"params": {"api_key": world.keys["admin-user"]}, "headers": {"X-API-Key": ""}}
    *words, role, kind = state.split(" ")
    name = f"acme-{role}" if words else f"{role}-user"
    return {"headers": {"X-API-Key": world.keys[name]}} if kind == "key" else {"headers": session(name)}


def merged(route_options, credential_options):
    options = {k: dict(v) if isinstance(v, dict) else v for k, v in route_options.items()}
    for part in ("headers", "params"):
        if part in credential_options:
            options[part] = {**options.get(part, {}), **credential_options[part]}
    return options


@pytest.mark.parametrize("state", list(STATES))
@pytest.mark.parametrize("method,path,options,required", ROUTES, ids=[f"{m} {p}" for m, p, _, _ in ROUTES])
def test_authorization_table(world, method, path, options, required, state):
    role = STATES[state]
    given = credentials(world, state)
    response = world.client.request(method, path, **merged(options, given))
    body = response.json()
    row = last_audit(world.db)
    if role is None:
        assert (response.status_code, body) == (401, UNAUTHORIZED)
        assert (row["action"], row["detail"], row["username"]) == (f"{method} {path}", "unauthorized", "")
    elif required and enterprise.ROLE_RANK[role] < enterprise.ROLE_RANK[required]:
        assert response.status_code == 403
        assert body == {"error": f"Requires '{required}' role. You have '{role}'."}
        assert row["detail"] == f"forbidden (need {required}, have {role})"
    else:
        assert response.status_code not in (401, 403), body
        assert "error" not in body
        assert (row["resource"], row["detail"]) == (path, f"status={response.status_code}")
    if (method, path) == ("POST", "/admin/logout") and role and state.endswith("session"):
        assert body == {"logged_out": True}  # and the session that signed out is over
        assert given["headers"]["Cookie"].split("=", 1)[1] not in enterprise._sessions
    # Nothing of a key or a query string reaches the log.
    assert "api_key" not in str(row) and not any(key[10:] in str(row) for key in world.keys.values())


def test_public_routes_pass_untouched(world):
    before = world.db.get_enterprise_stats()["audit_entries"]
    for path in ("/", "/health/", "/formats"):
        assert world.client.get(path, headers={"X-API-Key": "wrong"}).status_code == 200
    assert world.db.get_enterprise_stats()["audit_entries"] == before


def test_roles_from_the_key_not_the_cookie(world):
    viewer_session = enterprise._create_session(world.identities["viewer-user"])
    headers = {"X-API-Key": world.keys["admin-user"], **cookie(viewer_session)}
    assert world.client.get("/admin/stats", headers=headers).status_code == 200
    headers = {"X-API-Key": world.keys["revoked"], **cookie(enterprise._create_session(world.identities["admin-user"]))}
    assert world.client.get("/admin/stats", headers=headers).status_code == 200


# ---- one application per test ------------------------------------------------------------------------


@pytest.fixture
def fresh(tmp_path, monkeypatch):
    fresh_gateway(monkeypatch, tmp_path)
    app = server.create_app(enterprise=True)
    return SimpleNamespace(app=app, db=app.state.enterprise, client=TestClient(app), dir=tmp_path)


def booted(fresh):
    info = fresh.client.post("/admin/bootstrap", json={"password": ADMIN_PASSWORD}).json()
    fresh.key = {"X-API-Key": info["api_key"]}
    return info


def test_bootstrap_answers_once_also_after_restart(fresh, monkeypatch):
    info = booted(fresh)
    assert list(info) == ["org_id", "user_id", "username", "api_key", "key_prefix"]
    assert fresh.db.get_enterprise_stats()["audit_entries"] == 0
    again = fresh.client.post("/admin/bootstrap", json={"password": "x"}, headers=fresh.key)
    assert (again.status_code, again.json()) == (400, {"error": "Already bootstrapped"})
    with sqlite3.connect(fresh.dir / "enterprise.db") as other_program:  # the store keeps its last admin
        other_program.execute("DELETE FROM api_keys")
        other_program.execute("DELETE FROM users")
    restarted = TestClient(server.create_app(enterprise=True))
    assert restarted.post("/admin/bootstrap").status_code == 400


def test_bootstrap_without_a_password_is_refused_and_stays_open(fresh, monkeypatch):
    refused = fresh.client.post("/admin/bootstrap")
    assert refused.status_code == 400 and "VEXO_ADMIN_PASSWORD" in refused.json()["detail"]
    monkeypatch.setenv("VEXO_ADMIN_PASSWORD", "from-env-variable")
    assert "api_key" in fresh.client.post("/admin/bootstrap", json={"password": ""}).json()
    assert fresh.db.authenticate_password("admin", "from-env-variable") is not None


def test_login_sets_a_guarded_cookie_and_logout_ends_the_session(fresh):
    booted(fresh)
    wrong = fresh.client.post("/admin/login", json={"username": "admin", "password": "nope"})
    assert (wrong.status_code, wrong.json()) == (401, {"detail": "Invalid credentials"})
    assert "set-cookie" not in wrong.headers
    ok = fresh.client.post("/admin/login", json={"username": "admin", "password": ADMIN_PASSWORD})
    assert ok.json() == {"username": "admin", "role": "admin", "org_id": "default"}
    set_cookie = ok.headers["set-cookie"]
    for attribute in ("HttpOnly", "SameSite=lax", "Max-Age=28800", "Path=/"):
        assert attribute in set_cookie
    token = ok.cookies[enterprise.SESSION_COOKIE]
    assert fresh.client.get("/admin/stats", headers=cookie(token)).status_code == 200
    out = fresh.client.post("/admin/logout", headers=cookie(token))
    assert out.json() == {"logged_out": True} and 'vexo_session=""' in out.headers["set-cookie"]
    assert token not in enterprise._sessions
    assert fresh.client.get("/admin/stats", headers=cookie(token)).status_code == 401


def test_login_without_body_is_a_validation_error(fresh):
    assert fresh.client.post("/admin/login").status_code == 422


def test_a_session_follows_its_user(fresh):
    booted(fresh)
    bob = fresh.db.create_user("bob", "pw-long-enough", "admin")
    token = fresh.client.post("/admin/login", json={"username": "bob", "password": "pw-long-enough"}).cookies["vexo_session"]
    assert fresh.client.get("/admin/stats", headers=cookie(token)).status_code == 200
    fresh.db.update_user_role(bob["user_id"], "editor")
    assert fresh.client.get("/stats", headers=cookie(token)).status_code == 401
    assert token not in enterprise._sessions
    token = fresh.client.post("/admin/login", json={"username": "bob", "password": "pw-long-enough"}).cookies["vexo_session"]
    fresh.db.delete_user(bob["user_id"])
    assert fresh.client.get("/stats", headers=cookie(token)).status_code == 401


# ---- how many sessions the map holds -------------------------------------------------------------------
# Every sign-in added a session that only its own token could end: one viewer signing in as fast
# as the password check allows grew the server by a few kilobytes a sign-in, for as long as it liked.


def sign_in(fresh, username, password):
    answer = fresh.client.post("/admin/login", json={"username": username, "password": password})
    assert answer.status_code == 200, answer.text
    fresh.client.cookies.clear()  # each request below names its own session
    return answer.cookies[enterprise.SESSION_COOKIE]


def test_a_sign_in_past_100_sessions_ends_the_users_least_recently_used(fresh):
    info = booted(fresh)
    admin = {"user_id": info["user_id"], "org_id": "default", "username": "admin", "role": "admin"}
    first = [enterprise._create_session(admin) for _ in range(100)]  # as 100 sign-ins make them
    console = first[0]  # the oldest, but in use
    assert fresh.client.get("/admin/stats", headers=cookie(console)).status_code == 200
    newest = sign_in(fresh, "admin", ADMIN_PASSWORD)
    assert fresh.client.get("/admin/stats", headers=cookie(first[1])).status_code == 401
    assert len(enterprise._sessions) == 100
    # A script signing in again and again ends its own idle sessions, never the console.
    for _ in range(3):
        assert fresh.client.get("/admin/stats", headers=cookie(console)).status_code == 200
        newest = sign_in(fresh, "admin", ADMIN_PASSWORD)
    for token in first[2:5]:
        assert fresh.client.get("/admin/stats", headers=cookie(token)).status_code == 401
    for token in [console, *first[5:], newest]:
        assert fresh.client.get("/admin/stats", headers=cookie(token)).status_code == 200
    assert len(enterprise._sessions) == 100


def test_a_signed_out_session_leaves_room_for_another(fresh):
    info = booted(fresh)
    admin = {"user_id": info["user_id"], "org_id": "default", "username": "admin", "role": "admin"}
    tokens = [enterprise._create_session(admin) for _ in range(100)]
    answer = fresh.client.post("/admin/logout", headers=cookie(tokens[50]))
    assert answer.status_code == 200 and answer.json() == {"logged_out": True}
    assert fresh.client.get("/admin/stats", headers=cookie(tokens[50])).status_code == 401
    newest = sign_in(fresh, "admin", ADMIN_PASSWORD)
    for token in [*tokens[:50], *tokens[51:], newest]:
        assert fresh.client.get("/admin/stats", headers=cookie(token)).status_code == 200
    assert len(enterprise._sessions) == 100


def test_a_sign_in_frees_expired_sessions_nobody_presents_again(fresh, monkeypatch):
    booted(fresh)
    fresh.db.create_user("bob", "pw-long-enough", "viewer")
    monkeypatch.setattr(enterprise, "_SESSION_TTL", 0)  # over as soon as it begins
    answer = fresh.client.post("/admin/login", json={"username": "bob", "password": "pw-long-enough"})
    assert answer.status_code == 200, answer.text
    expired = set(enterprise._sessions)
    monkeypatch.setattr(enterprise, "_SESSION_TTL", 28800)
    assert len(expired) == 1
    newest = sign_in(fresh, "admin", ADMIN_PASSWORD)
    assert set(enterprise._sessions) == {newest}
    assert fresh.client.get("/admin/stats", headers=cookie(newest)).status_code == 200


@pytest.mark.parametrize("headers,refused", [
    ({"Origin": "http://evil.example"}, True),
    ({"Sec-Fetch-Site": "cross-site"}, True),
    ({"Sec-Fetch-Site": "same-site"}, True),
    ({"Origin": "null"}, True),
    ({"Origin": "http://testserver", "Sec-Fetch-Site": "same-origin"}, False),
    ({}, False),
])
def test_cookie_requests_from_other_sites_cannot_change_state(fresh, headers, refused):
    booted(fresh)
    token = fresh.client.post("/admin/login", json={"username": "admin", "password": ADMIN_PASSWORD}).cookies["vexo_session"]
    response = fresh.client.post("/admin/orgs", json={"org_id": "x"}, headers={**cookie(token), **headers})
    assert response.status_code == (403 if refused else 200)
    if refused:
        assert response.json() == {"error": "Cross-site request refused"}
        assert last_audit(fresh.db)["detail"] == "forbidden (cross-site request)"
    # Reads stay open to the session, and a key is never sent by a browser on its own.
    assert fresh.client.get("/admin/orgs", headers={**cookie(token), **headers}).status_code == 200
    assert fresh.client.post("/admin/orgs", json={"org_id": "y"}, headers={**fresh.key, **headers}).status_code == 200


def test_audit_rows_of_passed_requests(fresh):
    booted(fresh)
    assert fresh.client.get("/admin/api-keys/", headers=fresh.key).status_code == 200
    assert fresh.client.get("/nowhere/", params={"q": "secret"}, headers=fresh.key).status_code == 404
    newest, older = fresh.db.query_audit(limit=2)
    assert (newest["action"], newest["resource"], newest["detail"]) == ("GET /nowhere", "/nowhere", "status=404")
    assert (older["action"], older["username"], older["org_id"], older["ip"]) == (
        "GET /admin/api-keys", "admin", "default", "testclient")
    assert "secret" not in str(fresh.db.query_audit(limit=-1))


def test_a_failing_handler_answers_500_and_leaves_its_audit_row(fresh, monkeypatch):
    booted(fresh)

    def broken(_gateway):
        raise RuntimeError("fusion metrics failed")

    monkeypatch.setattr(server, "_orb_stats", broken)
    client = TestClient(fresh.app, raise_server_exceptions=False)
    assert client.get("/admin/orb-stats", headers=fresh.key).status_code == 500
    row = last_audit(fresh.db)
    assert (row["action"], row["resource"], row["detail"], row["username"]) == (
        "GET /admin/orb-stats", "/admin/orb-stats", "status=500", "admin")


# (request, status, the row's detail): answers of 400 or more from every kind of route, each with its row.
FAILED_ANSWERS = [
    (("POST", "/ingest", {"json": {"paths": [5]}}), 400, "status=400"),  # used to end in a 500 with no row
    (("POST", "/ingest", {"json": {"paths": ["a", None]}}), 400, "status=400"),
    (("POST", "/config", {"json": {"provider": "ollama", "base_url": ["x"]}}), 400, "status=400"),
    (("POST", "/admin/login", {"content": b"[1, 2]", "headers": {"Content-Type": "application/json"}}), 422,
     "status=422"),
    (("POST", "/admin/bootstrap", {"json": {"password": "x"}}), 400, "refused (already bootstrapped)"),
    (("GET", "/health", {}), 200, None),  # an open route that answers well: no row
]


@pytest.mark.parametrize("request_,status,detail", FAILED_ANSWERS,
                         ids=[f"{m} {p}" for (m, p, _), _, _ in FAILED_ANSWERS])
def test_every_failed_answer_leaves_an_audit_row(fresh, request_, status, detail):
    booted(fresh)
    method, path, options = request_
    options = {**options, "headers": {**options.get("headers", {}), **fresh.key}}
    before = fresh.db.query_audit(limit=-1)
    response = fresh.client.request(method, path, **options)
    assert response.status_code == status, response.text
    rows = fresh.db.query_audit(limit=-1)
    if detail is None:
        assert rows == before
        return
    assert len(rows) == len(before) + 1
    assert (rows[0]["action"], rows[0]["detail"]) == (f"{method} {path}", detail)


@pytest.mark.parametrize("body,status,rows", [({"password": 7}, 400, 1), ({"password": "long-enough-pw"}, 200, 0)],
                         ids=["exactly 400", "200"])
def test_an_open_routes_answer_of_exactly_400_leaves_its_row(fresh, body, status, rows):
    """The first-run set-up is open: its failures are audited from 400 on, its success is not."""
    answer = fresh.client.post("/admin/bootstrap", json=body)
    assert answer.status_code == status
    audit = fresh.db.query_audit(limit=-1)
    assert [(r["action"], r["resource"], r["detail"]) for r in audit] == [
        ("POST /admin/bootstrap", "/admin/bootstrap", "status=400")] * rows


def test_audit_route_json_and_csv(fresh):
    booted(fresh)
    fresh.db.create_user("=cmd|' /C calc'!A0", "pw-long-enough", "admin")
    key = fresh.db.create_api_key(fresh.db.list_users()[1]["user_id"], "evil")["api_key"]
    fresh.client.get("/stats", headers={"X-API-Key": key})
    page = fresh.client.get("/admin/audit", params={"limit": 5}, headers=fresh.key).json()
    assert page["count"] == len(page["audit"]) == 1
    csv = fresh.client.get("/admin/audit", params={"format": "csv"}, headers=fresh.key)
    assert csv.headers["content-type"] == "text/csv; charset=utf-8"
    assert csv.headers["content-disposition"] == "attachment; filename=audit_log.csv"
    lines = csv.text.split("\n")
    assert lines[0] == "timestamp,org_id,user_id,username,action,resource,detail,ip"
    assert "\"'=cmd|' /C calc'!A0\"" in lines[-1]
    assert fresh.client.get("/admin/audit", params={"format": "CSV"}, headers=fresh.key).json()["count"] == 3
    assert fresh.client.get("/admin/audit", params={"limit": "many"}, headers=fresh.key).status_code == 422


def test_refusal_floods_leave_the_authenticated_trail(fresh, monkeypatch):
    booted(fresh)
    monkeypatch.setattr(enterprise, "AUDIT_MAX_ENTRIES", 12)
    for _ in range(4):
        fresh.client.get("/stats", headers=fresh.key)
    for _ in range(60):
        fresh.client.get("/stats", headers={"X-API-Key": "guess"})
    rows = fresh.db.query_audit(limit=-1)
    assert len(rows) <= 12
    assert sum(r["detail"] == "status=200" for r in rows) == 4


# What a viewer may send over and over that changes nothing stored, as (method, path, what the
# request carries): its reads, a question, the end of a session, and requests that reach no route
# of theirs or are refused before any does. HEAD, the sign-out, the 404s and 405s, bodies past the
# cap and refused Host names were kept as writes and pushed out the admin's rows.
VIEWER_FLOODS = {
    "reads and questions": [("GET", "/stats", {}), ("POST", "/query", {"json": {"query": 7}})],
    "HEAD": [("HEAD", "/stats", {}), ("HEAD", "/sources", {})],
    "sign-out": [("POST", "/admin/logout", {}), ("POST", "/admin/logout/", {})],
    "no such route": [("POST", "/no/such/route", {"json": {}}), ("DELETE", "/nothing", {})],
    "no such method": [("POST", "/stats", {"json": {}}), ("PUT", "/sources", {"json": {}})],
    "body past the cap": [("POST", "/no/such/route", {"content": b"x" * 5000}),
                          ("POST", "/stats", {"content": b"x" * 5000})],
    "refused Host": [("POST", "/no/such/route", {"headers": {"Host": "evil.example"}}),
                     ("PATCH", "/stats", {"headers": {"Host": "evil.example"}})],
}


@pytest.fixture
def capped(tmp_path, monkeypatch):
    """`fresh`, with a body cap of 4,000 bytes and the Host names of a loopback server."""
    fresh_gateway(monkeypatch, tmp_path)
    monkeypatch.setenv("VEXO_HTTP_MAX_BODY_BYTES", "4000")
    app = server.create_app(enterprise=True, trusted_hosts=["testserver"])
    return SimpleNamespace(app=app, db=app.state.enterprise, client=TestClient(app), dir=tmp_path)


@pytest.mark.parametrize("flood", list(VIEWER_FLOODS))
def test_a_viewers_flood_never_pushes_out_an_admins_row_or_a_write(capped, monkeypatch, flood):
    fresh = capped
    booted(fresh)
    monkeypatch.setattr(enterprise, "AUDIT_MAX_ENTRIES", 8)
    viewer = fresh.db.create_user("vera", "pw-long-enough", "viewer")
    viewer_key = {"X-API-Key": fresh.db.create_api_key(viewer["user_id"], "v")["api_key"]}
    editor = fresh.db.create_user("ed", "pw-long-enough", "editor")
    editor_key = {"X-API-Key": fresh.db.create_api_key(editor["user_id"], "e")["api_key"]}
    # The admin's trail: a read of an ordinary route, an admin read, an admin write; the
    # editor's write (refused by its handler, still a write).
    admin_rows = [fresh.client.get("/stats", headers=fresh.key).status_code,
                  fresh.client.get("/admin/users", headers=fresh.key).status_code,
                  fresh.client.post("/admin/orgs", json={"org_id": "acme"}, headers=fresh.key).status_code]
    assert admin_rows == [200, 200, 200]
    assert fresh.client.post("/ingest", json={}, headers=editor_key).status_code == 400
    kept = [(r["username"], r["action"]) for r in fresh.db.query_audit(limit=-1)]
    sent = VIEWER_FLOODS[flood]
    for _ in range(30):
        for method, path, carried in sent:
            fresh.client.request(method, path, **{**carried, "headers": {**viewer_key, **carried.get("headers", {})}})
    rows = [(r["username"], r["action"]) for r in fresh.db.query_audit(limit=-1)]
    assert len(rows) == 8
    assert rows[-len(kept):] == kept
    # The viewer's own requests churn among themselves: the newest of them fill the rest.
    newest = [("vera", f"{method} {path.rstrip('/') or '/'}") for method, path, _ in reversed(sent)]
    assert rows[:4] == newest * 2


def keyed(fresh, username, role):
    made = fresh.db.create_user(username, "pw-long-enough", role)
    return made, {"X-API-Key": fresh.db.create_api_key(made["user_id"], username)["api_key"]}


def rows_of(fresh, username):
    return [(r["action"], r["detail"]) for r in fresh.db.query_audit(limit=-1) if r["username"] == username]


# What became of a second admin after her rows were written.
WHAT_BECAME_OF_HER = {
    "still an admin": lambda fresh, bea, archive: None,
    "deleted": lambda fresh, bea, archive: fresh.db.delete_user(bea["user_id"]),
    "demoted": lambda fresh, bea, archive: fresh.db.update_user_role(bea["user_id"], "viewer"),
    "restored away": lambda fresh, bea, archive: fresh.client.post("/admin/restore", content=archive,
                                                                  headers=fresh.key).raise_for_status(),
}


@pytest.mark.parametrize("became", list(WHAT_BECAME_OF_HER))
def test_an_admins_rows_keep_their_worth_whatever_became_of_her(fresh, monkeypatch, became):
    """The prune ranked a row by the users table as it is now: once a second admin who made 20
    users was deleted, demoted or missing from a restored users table, her rows went as a
    viewer's reads, and a viewer's 130,000 reads left none of them."""
    booted(fresh)
    viewer, viewer_key = keyed(fresh, "vera", "viewer")
    archive = fresh.client.post("/admin/backup", headers=fresh.key).content  # before she existed
    bea, bea_key = keyed(fresh, "bea", "admin")
    for i in range(3):
        made = fresh.client.post("/admin/users", json={"username": f"made{i}", "password": "pw-long-enough"},
                                 headers=bea_key)
        assert made.status_code == 200, made.text
    hers = rows_of(fresh, "bea")
    WHAT_BECAME_OF_HER[became](fresh, bea, archive)
    monkeypatch.setattr(enterprise, "AUDIT_MAX_ENTRIES", len(fresh.db.query_audit(limit=-1)) + 2)
    for _ in range(40):
        assert fresh.client.get("/stats", headers=viewer_key).status_code == 200
    assert rows_of(fresh, "bea") == hers
    assert rows_of(fresh, "vera") == [("GET /stats", "status=200")] * 2


# An editor's floods, as (method, path, body): writes that reach no route, writes the ingest
# guard refuses, reads. At a cap of 3,000, 404s of POST /exec or refused POST /ingest left none
# of an admin's 26 rows: they were ranked as writes, beside every row of an admin.
EDITOR_FLOODS = {
    "writes to no route": ("POST", "/exec", {"command": "ls"}, 404),
    "ingests the guard refuses": ("POST", "/ingest", {"paths": ["/etc"]}, 403),
    "reads": ("GET", "/stats", None, 200),
}


@pytest.mark.parametrize("flood", list(EDITOR_FLOODS))
def test_an_editors_flood_never_pushes_out_an_admins_row(fresh, monkeypatch, flood):
    booted(fresh)
    editor, editor_key = keyed(fresh, "ed", "editor")
    admin_statuses = [fresh.client.get("/stats", headers=fresh.key).status_code,
                      fresh.client.post("/admin/orgs", json={"org_id": "acme"}, headers=fresh.key).status_code]
    assert admin_statuses == [200, 200]
    assert fresh.client.get("/sources", headers=editor_key).status_code == 200
    admins = rows_of(fresh, "admin")
    monkeypatch.setattr(enterprise, "AUDIT_MAX_ENTRIES", len(admins) + 3)
    method, path, body, status = EDITOR_FLOODS[flood]
    for _ in range(30):
        assert fresh.client.request(method, path, json=body, headers=editor_key).status_code == status
    assert rows_of(fresh, "admin") == admins
    # The editor's own rows churn among themselves: a write outlives the editor's reads.
    assert rows_of(fresh, "ed") == [(f"{method} {path}", f"status={status}")] * 3


def test_remembered_keys_follow_every_change(fresh, tmp_path):
    booted(fresh)
    bob = fresh.db.create_user("bob", "pw-long-enough", "admin")
    made = fresh.db.create_api_key(bob["user_id"], "bob-key")
    bob_key = {"X-API-Key": made["api_key"]}
    for _ in range(2):  # the second call is answered from memory
        assert fresh.client.get("/admin/stats", headers=bob_key).status_code == 200
    fresh.db.update_user_role(bob["user_id"], "editor")
    assert fresh.client.get("/admin/stats", headers=bob_key).status_code == 403
    assert fresh.client.post("/ingest", json={}, headers=bob_key).status_code == 400  # reached the handler
    assert fresh.client.delete(f"/admin/api-keys/{made['prefix']}", headers=fresh.key).status_code == 200
    assert fresh.client.get("/stats", headers=bob_key).status_code == 401
    carol = fresh.db.create_user("carol", "pw-long-enough", "viewer")
    carol_key = {"X-API-Key": fresh.db.create_api_key(carol["user_id"], "c")["api_key"]}
    assert fresh.client.get("/stats", headers=carol_key).status_code == 200
    fresh.db.delete_user(carol["user_id"])
    assert fresh.client.get("/stats", headers=carol_key).status_code == 401
    # A change made by another program is seen once the store forgets what it remembers.
    assert fresh.client.get("/stats", headers=fresh.key).status_code == 200
    outside = sqlite3.connect(tmp_path / "enterprise.db")
    outside.execute("UPDATE api_keys SET revoked = 1")
    outside.commit()
    fresh.db._forget_credentials()
    assert fresh.client.get("/stats", headers=fresh.key).status_code == 401


def test_remembered_keys_still_stamp_last_used(fresh):
    booted(fresh)
    fresh.client.get("/stats", headers=fresh.key)
    first = fresh.db.list_api_keys()[0]["last_used"]
    time.sleep(0.002)
    fresh.client.get("/stats", headers=fresh.key)
    assert fresh.db.list_api_keys()[0]["last_used"] > first


def test_concurrent_callers_are_each_checked_and_audited_once(fresh):
    booted(fresh)
    keys = [fresh.key["X-API-Key"], "vexo_defa_" + "B" * 43]

    def call(i):
        return fresh.client.get("/stats", headers={"X-API-Key": keys[i % 2]}).status_code

    with ThreadPoolExecutor(8) as pool:
        statuses = list(pool.map(call, range(120)))
    assert statuses.count(200) == statuses.count(401) == 60
    details = [r["detail"] for r in fresh.db.query_audit(limit=-1)]
    assert details.count("status=200") == details.count("unauthorized") == 60


def test_key_and_org_routes(fresh):
    booted(fresh)
    made = fresh.client.post("/admin/api-keys", json={}, headers=fresh.key).json()
    assert list(made) == ["api_key", "prefix", "name"] and made["name"] == "unnamed"
    listed = fresh.client.get("/admin/api-keys", headers=fresh.key).json()["api_keys"]
    assert made["api_key"] not in str(listed) and made["prefix"] in str(listed)
    assert fresh.client.delete(f"/admin/api-keys/{made['prefix']}", headers=fresh.key).json() == {"revoked": made["prefix"]}
    missing = fresh.client.delete("/admin/api-keys/nope", headers=fresh.key)
    assert (missing.status_code, missing.json()) == (404, {"detail": "Key not found"})
    assert fresh.client.post("/admin/orgs", json={"org_id": "acme"}, headers=fresh.key).json()["name"] == "acme"
    dup = fresh.client.post("/admin/orgs", json={"org_id": "acme"}, headers=fresh.key)
    assert (dup.status_code, dup.json()) == (400, {"detail": "Organization 'acme' already exists"})
    assert fresh.client.post("/admin/orgs", json={}, headers=fresh.key).json() == {"detail": "'org_id'"}
    bad = fresh.client.post("/admin/api-keys", json={"user_id": "user_0"}, headers=fresh.key)
    assert bad.status_code == 400
    assert fresh.client.get("/admin/stats", headers=fresh.key).json() == {
        "users": 1, "active_api_keys": 1, "organizations": 2, "audit_entries": 8}


# ---- values that are no text ---------------------------------------------------------------------------

# (route, a body the route takes, the field given each odd value in turn). The table covers every
# field of every admin route that reads a JSON body, except the sign-in, which counts any body as
# an attempt.
BODY_FIELDS = [
    ("POST /admin/bootstrap", {"password": "a long enough password"}, "password"),
    ("POST /admin/users", {"username": "valued", "password": "pw-long-enough", "role": "viewer",
                           "org_id": "default"}, "username"),
    ("POST /admin/users", {"username": "valued", "password": "pw-long-enough"}, "password"),
    ("POST /admin/users", {"username": "valued", "password": "pw-long-enough"}, "role"),
    ("POST /admin/users", {"username": "valued", "password": "pw-long-enough"}, "org_id"),
    ("PATCH /admin/users/{user_id}", {"role": "viewer"}, "role"),
    ("POST /admin/api-keys", {"name": "valued", "org_id": "default"}, "user_id"),
    ("POST /admin/api-keys", {"name": "valued"}, "name"),
    ("POST /admin/api-keys", {"name": "valued"}, "org_id"),
    ("POST /admin/api-keys", {"name": "valued"}, "permissions"),
    ("POST /admin/orgs", {"org_id": "valued", "name": "Valued"}, "org_id"),
    ("POST /admin/orgs", {"org_id": "valued", "name": "Valued"}, "name"),
]
ODD_VALUES = {"list": ["admin"], "object": {"name": "admin"}, "number": 7, "null": None, "bool": True,
              "lone surrogate": "\ud800"}


def expected_answer(route, field, value, absent_bootstrap):
    """(status, detail) the route gives the odd value."""
    if field == "permissions":
        return 200, None  # stored as its JSON text, whatever it is
    if route == "POST /admin/bootstrap" and value is None:
        return absent_bootstrap  # null is no password: the set-up asks for one
    if field == "role" and not isinstance(value, str):
        shown = {True: "True", None: "None", 7: "7"}.get(value) if not isinstance(value, (list, dict)) else str(value)
        listed = ". Must be one of ('viewer', 'editor', 'admin')" if route == "POST /admin/users" else ""
        return 400, f"Invalid role: {shown}{listed}"
    return 400, f"{field} must be text"


@pytest.fixture(scope="module")
def value_checks(tmp_path_factory):
    """An application before its set-up (for the bootstrap) and one after it (for the rest)."""
    with pytest.MonkeyPatch.context() as mp:
        fresh_gateway(mp, tmp_path_factory.mktemp("unset"))
        unset = TestClient(server.create_app(enterprise=True))
        absent = unset.post("/admin/bootstrap", json={})
        fresh_gateway(mp, tmp_path_factory.mktemp("set"))
        app = server.create_app(enterprise=True)
        client = TestClient(app)
        key = {"X-API-Key": client.post("/admin/bootstrap", json={"password": ADMIN_PASSWORD}).json()["api_key"]}
        user_id = app.state.enterprise.list_users()[0]["user_id"]
        yield SimpleNamespace(unset=unset, client=client, db=app.state.enterprise, key=key, user_id=user_id,
                              absent_bootstrap=(absent.status_code, absent.json()["detail"]))


@pytest.mark.parametrize("value", list(ODD_VALUES.values()), ids=list(ODD_VALUES))
@pytest.mark.parametrize("route,body,field", BODY_FIELDS, ids=[f"{r} {f}" for r, _, f in BODY_FIELDS])
def test_a_value_that_is_no_text_is_refused_naming_its_field(value_checks, route, body, field, value):
    """A list, a map or a number where a name belongs answered 500 (the store could not bind it),
    and a null organisation id was stored. Every such value gets 400 naming the field, and
    nothing is written."""
    method, path = route.split(" ")
    client = value_checks.unset if route == "POST /admin/bootstrap" else value_checks.client
    before = value_checks.db.get_enterprise_stats()
    answer = client.request(method, path.format(user_id=value_checks.user_id),
                            content=json.dumps({**body, field: value}),  # escapes a lone surrogate
                            headers={**value_checks.key, "Content-Type": "application/json"})
    status, detail = expected_answer(route, field, value, value_checks.absent_bootstrap)
    assert answer.status_code == status, answer.text
    if status == 400:
        assert answer.json() == {"detail": detail}
        after = value_checks.db.get_enterprise_stats()
        assert {k: after[k] for k in ("users", "active_api_keys", "organizations")} == {
            k: before[k] for k in ("users", "active_api_keys", "organizations")}


@pytest.mark.parametrize("name", ["limit", "offset"])
def test_audit_positions_past_64_bits_are_refused_like_words(value_checks, name):
    """A limit or offset past 64 bits answered 500; like a word, it is refused before the handler."""
    largest = value_checks.client.get("/admin/audit", params={name: 2**63 - 1}, headers=value_checks.key)
    assert largest.status_code == 200
    for value in (2**63, -(2**63) - 1, 10**30):
        refused = value_checks.client.get("/admin/audit", params={name: value}, headers=value_checks.key)
        assert refused.status_code == 422 and refused.json()["detail"][0]["loc"] == ["query", name]


def test_layer_off_serves_without_credentials(tmp_path, monkeypatch):
    fresh_gateway(monkeypatch, tmp_path)
    monkeypatch.delenv("VEXO_ENTERPRISE", raising=False)
    client = TestClient(server.create_app())
    assert client.get("/stats").status_code == 200
    assert client.post("/admin/bootstrap").status_code in (404, 405)
    assert not (tmp_path / "enterprise.db").exists()


# ---- the real server ------------------------------------------------------------------------------


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def serve_with_the_layer(data_dir, stderr=subprocess.PIPE):
    """`--serve` with the enterprise layer in a process of its own, once its /health answers. A test
    that makes many requests passes DEVNULL: nothing reads the pipe while it runs."""
    port = free_port()
    env = dict(os.environ, VEXO_ENTERPRISE="1", VEXO_DATA_DIR=str(data_dir), VEXO_ADMIN_PASSWORD=ADMIN_PASSWORD)
    proc = subprocess.Popen([sys.executable, "-m", "vexo_retrieval", "--serve", "--port", str(port)], env=env,
                            stdout=subprocess.DEVNULL, stderr=stderr)
    base = f"http://127.0.0.1:{port}"
    deadline = time.time() + 60
    while True:
        try:
            if httpx.get(f"{base}/health", timeout=2).status_code == 200:
                return proc, base
        except httpx.TransportError:
            pass
        if proc.poll() is not None or time.time() > deadline:
            proc.kill()
            raise AssertionError((proc.communicate()[1] or b"the server did not start").decode())
        time.sleep(0.1)


def test_serve_command_runs_the_layer_on_loopback(tmp_path):
    proc, base = serve_with_the_layer(tmp_path)
    try:
        # A page that re-points its own name at this machine sends that name as Host.
        rebound = httpx.post(f"{base}/admin/bootstrap", headers={"Host": "attacker.example:80"}, timeout=10)
        assert rebound.status_code == 400
        key = httpx.post(f"{base}/admin/bootstrap", timeout=10).json()["api_key"]
        assert httpx.get(f"{base}/stats", timeout=10).status_code == 401
        assert httpx.get(f"{base}/stats", headers={"X-API-Key": key}, timeout=10).json()["version"]
        rows = httpx.get(f"{base}/admin/audit", headers={"X-API-Key": key}, timeout=10).json()["audit"]
        assert [(r["action"], r["detail"], r["ip"]) for r in rows] == [
            ("GET /stats", "status=200", "127.0.0.1"), ("GET /stats", "unauthorized", "127.0.0.1"),
            ("POST /admin/bootstrap", "status=400", "127.0.0.1")]  # the rebound request left its trace
    finally:
        proc.send_signal(signal.SIGTERM)
        proc.wait(timeout=15)
    # The row of the last request, queued after its answer, reached the file before the exit.
    with sqlite3.connect(tmp_path / "enterprise.db") as con:
        assert con.execute("SELECT action, detail FROM audit_log ORDER BY id DESC").fetchone() == (
            "GET /admin/audit", "status=200")


# ---- sign-ins ---------------------------------------------------------------------------------------


@pytest.fixture
def clock(monkeypatch):
    """The sign-in throttle on a clock the test turns: (3 failures allowed, 2 s first delay, 16 s longest)."""
    now = [1000.0]
    monkeypatch.setattr(enterprise, "_clock", lambda: now[0])
    monkeypatch.setattr(enterprise, "_sign_ins", enterprise._native.SignInThrottle())
    monkeypatch.setattr(enterprise, "_SIGN_IN_SCHEDULE", (3, 2.0, 16.0, 3600.0))
    return now


def login(fresh, password, user="admin", **options):
    return fresh.client.post("/admin/login", json={"username": user, "password": password}, **options)


def test_failed_sign_ins_wait_longer_each_time_and_the_wait_ends(fresh, clock):
    booted(fresh)
    assert [login(fresh, "wrong-guess").status_code for _ in range(3)] == [401, 401, 401]
    for delay in (2, 4, 8, 16, 16):
        blocked = login(fresh, ADMIN_PASSWORD)  # even the right password waits, without being checked
        assert (blocked.status_code, blocked.headers["Retry-After"]) == (429, str(delay))
        assert blocked.json() == {"detail": f"Too many failed sign-ins: try again in {delay} s"}
        clock[0] += delay - 0.5
        assert login(fresh, ADMIN_PASSWORD).headers["Retry-After"] == "1"
        clock[0] += 0.5
        assert login(fresh, "wrong-guess").status_code == 401  # one more failure: a longer delay
    clock[0] += 16
    assert login(fresh, ADMIN_PASSWORD).status_code == 200  # the rightful admin is never locked out for good

    rows = fresh.db.query_audit(action="POST /admin/login", limit=-1)
    assert [(r["username"], r["detail"], r["ip"]) for r in rows[:3]] == [
        ("admin", "signed in", "testclient"),
        ("admin", "refused (invalid credentials)", "testclient"),
        ("admin", "refused (too many failed sign-ins)", "testclient")]
    assert len(rows) == 3 + 5 * 3 + 1
    assert rows[0]["user_id"] == fresh.db.list_users()[0]["user_id"]
    assert not any("wrong-guess" in str(r) or ADMIN_PASSWORD in str(r) for r in fresh.db.query_audit(limit=-1))


def test_the_sixth_attempt_after_five_failures_waits(fresh):
    """The schedule as the README gives it: after 5 failures further attempts answer 429."""
    booted(fresh)
    assert [login(fresh, f"guess-{i}").status_code for i in range(6)] == [401] * 5 + [429]


def test_one_client_trying_many_names_is_slowed_too(fresh, clock):
    booted(fresh)
    for name in ("ann", "bob", "cy"):
        assert login(fresh, "guess-guess", user=name).status_code == 401
    assert login(fresh, ADMIN_PASSWORD).status_code == 429
    clock[0] += 2
    assert login(fresh, ADMIN_PASSWORD).status_code == 200


@pytest.mark.parametrize("clients", [["a", "a", "a", "a"], ["a", "b", "c", "d"]], ids=["one client", "several"])
def test_a_good_sign_in_starts_the_names_count_over(fresh, clock, clients):
    """Two failures for a name, a good sign-in, one more failure: the name holds one failure of the
    three allowed, so from a client with no failures of its own it signs in at once."""
    booted(fresh)

    def from_client(address):
        return TestClient(fresh.app, client=(address, 50000))

    def sign_in(address, password):
        return from_client(address).post("/admin/login", json={"username": "admin", "password": password})

    first, second, good, last = clients
    assert [sign_in(first, "guess-one").status_code, sign_in(second, "guess-two").status_code] == [401, 401]
    assert sign_in(good, ADMIN_PASSWORD).status_code == 200
    assert sign_in(last, "guess-three").status_code == 401
    assert sign_in("fresh-client", ADMIN_PASSWORD).status_code == 200
    if first != last:  # no client of its own has failed three times either
        assert sign_in(last, ADMIN_PASSWORD).status_code == 200


def test_signing_in_to_ones_own_account_keeps_the_clients_count(fresh, clock):
    """A guesser with an account of their own signs in to it between guesses: that clears their
    own name's count, never the client's, so the guesses at another name still wait."""
    booted(fresh)
    fresh.db.create_user("mallory", "mallory-password", "viewer")
    statuses = []
    for _ in range(4):
        statuses.append(login(fresh, "guess-guess").status_code)
        statuses.append(login(fresh, "mallory-password", user="mallory").status_code)
    assert statuses[:5] == [401, 200, 401, 200, 401] and 429 in statuses[5:]
    assert login(fresh, "guess-guess").status_code == 429
    clock[0] += 16
    assert login(fresh, ADMIN_PASSWORD).status_code == 200
    assert login(fresh, "guess-guess", user="mallory").status_code == 401  # the success cleared admin's name only


def login_from(fresh, address, password, user):
    """A sign-in from its own client address, so only the name's count can hold it back."""
    client = TestClient(fresh.app, client=(address, 50000))
    return client.post("/admin/login", json={"username": user, "password": password}).status_code


def test_failures_at_a_name_before_its_user_exists_still_count_once_it_does(fresh, clock):
    """Guesses at a name nobody holds yet, then the user is made: the guesses were the user's."""
    booted(fresh)
    assert [login_from(fresh, f"10.0.0.{i}", "guess-guess", "bob") for i in range(3)] == [401] * 3
    fresh.db.create_user("bob", "bobs-long-password", "viewer")
    assert login_from(fresh, "10.0.1.1", "bobs-long-password", "bob") == 429  # the block the guesses earned
    clock[0] += 2
    assert login_from(fresh, "10.0.1.2", "bobs-long-password", "bob") == 200


def test_made_up_names_live_in_the_bounded_table_real_names_never_wait_for_room(fresh, clock, monkeypatch):
    """Made-up names take places in a table of bounded size, which a flood of them fills: then a
    new made-up name waits for room, while a real user's name, kept apart, is still checked."""
    booted(fresh)
    monkeypatch.setattr(enterprise, "_sign_ins", enterprise._native.SignInThrottle(2))
    fresh.db.create_user("carol", "carols-long-password", "viewer")
    for ghost in ("ghost-1", "ghost-2"):  # each blocked, and a blocked record is never dropped
        assert [login_from(fresh, f"10.0.{n}.1", "guess-guess", ghost) for n in range(3)] == [401] * 3
    assert login_from(fresh, "10.0.9.1", "guess-guess", "ghost-3") == 429
    assert login_from(fresh, "10.0.9.2", "carols-long-password", "carol") == 200


# Bodies whose name or password the store cannot take: each is a refused, audited, counted attempt.
ODD_SIGN_INS = [
    ({"username": ["admin"], "password": ADMIN_PASSWORD}, '["admin"]'),
    ({"username": {"name": "admin"}, "password": ADMIN_PASSWORD}, '{"name": "admin"}'),
    ({"username": 7, "password": ADMIN_PASSWORD}, "7"),
    ('{"username": "adm\\udc80in", "password": "x"}', "adm\\udc80in"),
    ('{"username": "admin", "password": "correct horse battery\\ud800"}', "admin"),
    ({"username": "admin", "password": ["correct horse battery"]}, "admin"),
]


@pytest.mark.parametrize("body,recorded", ODD_SIGN_INS, ids=[r for _, r in ODD_SIGN_INS])
def test_a_sign_in_the_store_cannot_take_is_a_counted_refusal(fresh, clock, body, recorded):
    booted(fresh)
    options = {"json": body} if isinstance(body, dict) else {
        "content": body.encode(), "headers": {"Content-Type": "application/json"}}
    answers = [fresh.client.post("/admin/login", **options) for _ in range(4)]
    assert [a.status_code for a in answers] == [401, 401, 401, 429]
    assert answers[0].json() == {"detail": "Invalid credentials"}
    rows = fresh.db.query_audit(action="POST /admin/login", limit=-1)
    assert [(r["username"], r["detail"]) for r in rows] == [(recorded, "refused (too many failed sign-ins)")] + [
        (recorded, "refused (invalid credentials)")] * 3


# ---- audit rows are committed before the answer --------------------------------------------------------


def test_every_answer_finds_its_audit_row_in_the_file(fresh):
    booted(fresh)
    outside = sqlite3.connect(fresh.dir / "enterprise.db")
    keys = [fresh.key["X-API-Key"], "vexo_defa_" + "C" * 43]

    def call(i):
        status = fresh.client.get("/stats", headers={"X-API-Key": keys[i % 2]}).status_code
        # Another connection, as another program would read the log, the moment the answer is in.
        seen = sqlite3.connect(fresh.dir / "enterprise.db").execute("SELECT COUNT(*) FROM audit_log").fetchone()[0]
        return status, seen

    for i in range(20):
        assert call(i)[1] == i + 1
    with ThreadPoolExecutor(8) as pool:
        answers = list(pool.map(call, range(20, 120)))
    assert all(seen >= 21 for _, seen in answers)
    assert outside.execute("SELECT COUNT(*) FROM audit_log").fetchone()[0] == 120


def test_the_cap_holds_exactly_with_two_writers_on_one_file(fresh, monkeypatch):
    booted(fresh)
    monkeypatch.setattr(enterprise, "AUDIT_MAX_ENTRIES", 20)
    other = enterprise.EnterpriseDB(str(fresh.dir))  # a second process's store on the same file
    for i in range(30):
        fresh.db.log_audit("GET /one", detail="status=200")
        other.log_audit("GET /two", detail="status=200")
    for _ in range(40):
        fresh.db._log_audit_later("GET /one", detail="status=200")
        other._log_audit_later("GET /two", detail="status=200")
    fresh.db._flush_audit()
    other._flush_audit()
    count = sqlite3.connect(fresh.dir / "enterprise.db").execute("SELECT COUNT(*) FROM audit_log").fetchone()[0]
    assert count == 20


def test_a_killed_server_has_the_row_of_every_answer_it_gave(tmp_path):
    proc, base = serve_with_the_layer(tmp_path, stderr=subprocess.DEVNULL)
    try:
        key = httpx.post(f"{base}/admin/bootstrap", timeout=10).json()["api_key"]
        with httpx.Client(base_url=base, timeout=10) as client:
            answered = sum(client.get("/stats", headers={"X-API-Key": key if i % 3 else "nope"}).status_code
                           in (200, 401) for i in range(60))
    finally:
        proc.kill()  # no shutdown, no flush
        proc.wait(timeout=15)
    with sqlite3.connect(tmp_path / "enterprise.db") as con:
        assert con.execute("SELECT COUNT(*) FROM audit_log").fetchone()[0] == answered == 60
