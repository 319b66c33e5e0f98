"""The admin console through the real application: every /admin route against every credential,
users and roles, backup and restore on live stores, and archives built to hurt."""

import hashlib
import io
import json
import os
import signal
import sqlite3
import struct
import zipfile
import zlib

import httpx
import pytest
from fastapi.testclient import TestClient

from test_enterprise_http import (  # noqa: F401  (world is a fixture)
    ADMIN_PASSWORD,
    STATES,
    UNAUTHORIZED,
    credentials,
    fresh_gateway,
    last_audit,
    merged,
    serve_with_the_layer,
    world,
)
from vexo_retrieval import __version__, enterprise, server
from vexo_retrieval import tool_gateway as gw

@pytest.fixture(autouse=True)
def fresh_sign_in_record(monkeypatch):
    """Failed sign-ins of one test never slow the next one's."""
    monkeypatch.setattr(enterprise, "_sign_ins", enterprise._native.SignInThrottle())


# ---- the authorization table of every /admin route --------------------------------------------------

# Every route of the admin route table, in its order, with a harmless request for each.
ADMIN_ROUTES = [
    ("POST", "/admin/bootstrap", {"json": {}}),
    ("POST", "/admin/login", {"json": {}}),
    ("POST", "/admin/logout", {}),
    ("GET", "/admin/users", {}),
    ("POST", "/admin/users", {"json": {}}),
    ("DELETE", "/admin/users/user_0000000000000000", {}),
    ("PATCH", "/admin/users/user_0000000000000000", {"json": {}}),
    ("GET", "/admin/api-keys", {}),
    ("POST", "/admin/api-keys", {"json": {"name": "from-table"}}),
    ("DELETE", "/admin/api-keys/no-such-prefix", {}),
    ("GET", "/admin/orgs", {}),
    ("POST", "/admin/orgs", {"json": {}}),
    ("GET", "/admin/audit", {}),
    ("GET", "/admin/stats", {}),
    ("POST", "/admin/backup", {}),
    ("POST", "/admin/restore", {"content": b"not a zip"}),
    ("GET", "/admin", {}),
]

# What an admin gets from the harmless request (the handler's own answer).
ADMIN_ANSWERS = {
    "/admin/users": {"POST": 400, "DELETE": 404, "PATCH": 200},
    "/admin/users/user_0000000000000000": {"DELETE": 404, "PATCH": 200},
    "/admin/api-keys/no-such-prefix": {"DELETE": 404},
    "/admin/orgs": {"POST": 400},
    "/admin/restore": {"POST": 400},
}


def test_route_table_order():
    app = server.FastAPI()
    enterprise.mount_admin_routes(app, None)
    mounted = [(next(iter(r.methods)), r.path) for r in app.routes if r.path.startswith("/admin")]
    assert mounted == [(m, p.replace("user_0000000000000000", "{user_id}").replace("no-such-prefix", "{prefix}"))
                       for m, p, _ in ADMIN_ROUTES]


@pytest.mark.parametrize("state", list(STATES))
@pytest.mark.parametrize("method,path,options", ADMIN_ROUTES, ids=[f"{m} {p}" for m, p, _ in ADMIN_ROUTES])
def test_every_admin_route_refuses_every_credential_without_the_admin_role(world, method, path, options, state):
    role = STATES[state]
    before = world.db.get_enterprise_stats()["audit_entries"]
    response = world.client.request(method, path, **merged(options, credentials(world, state)))
    if (method, path) == ("POST", "/admin/bootstrap"):
        assert (response.status_code, response.json()) == (400, {"error": "Already bootstrapped"})
        assert world.db.get_enterprise_stats()["audit_entries"] == before + 1  # every refusal has its row
        assert last_audit(world.db)["detail"] == "refused (already bootstrapped)"
        return
    if (method, path) == ("POST", "/admin/login"):
        assert (response.status_code, response.json()) == (401, {"detail": "Invalid credentials"})
        return
    if (method, path) == ("GET", "/admin"):
        assert response.status_code == 200 and response.headers["content-type"].startswith("text/html")
        assert world.db.get_enterprise_stats()["audit_entries"] == before
        return
    row = last_audit(world.db)
    if role is None:
        assert (response.status_code, response.json()) == (401, UNAUTHORIZED)
        assert (row["action"], row["detail"]) == (f"{method} {path}", "unauthorized")
    elif role != "admin" and (method, path) != ("POST", "/admin/logout"):  # every role may sign out
        assert (response.status_code, response.json()) == (403, {"error": f"Requires 'admin' role. You have '{role}'."})
        assert row["detail"] == f"forbidden (need admin, have {role})"
    else:
        assert response.status_code == ADMIN_ANSWERS.get(path, {}).get(method, 200), response.text
        assert (row["resource"], row["detail"]) == (path, f"status={response.status_code}")


STATE_CHANGING = [(m, p, o) for m, p, o in ADMIN_ROUTES if m != "GET" and p not in ("/admin/bootstrap", "/admin/login")]


@pytest.mark.parametrize("headers", [{"Origin": "https://elsewhere.example"}, {"Sec-Fetch-Site": "cross-site"}])
@pytest.mark.parametrize("method,path,options", STATE_CHANGING, ids=[f"{m} {p}" for m, p, _ in STATE_CHANGING])
def test_an_admin_session_cannot_be_used_from_another_site(world, method, path, options, headers):
    token = enterprise._create_session(world.identities["admin-user"])
    request = merged(options, {"headers": {"Cookie": f"vexo_session={token}", **headers}})
    response = world.client.request(method, path, **request)
    assert (response.status_code, response.json()) == (403, {"error": "Cross-site request refused"})
    assert enterprise._get_session(token) is not None


# ---- one application per test --------------------------------------------------------------------------


@pytest.fixture
def app(tmp_path, monkeypatch):
    fresh_gateway(monkeypatch, tmp_path)
    application = server.create_app(enterprise=True)
    client = TestClient(application)
    info = client.post("/admin/bootstrap", json={"password": ADMIN_PASSWORD}).json()
    client.headers["X-API-Key"] = info["api_key"]
    yield type("App", (), {"client": client, "db": application.state.enterprise, "dir": tmp_path, "boot": info})
    client.close()


def test_users_and_roles(app):
    c = app.client
    made = c.post("/admin/users", json={"username": "ann", "password": "pw-long-enough", "extra": [1]}).json()
    assert list(made) == ["user_id", "username", "role", "org_id"]
    assert (made["username"], made["role"], made["org_id"]) == ("ann", "viewer", "default")
    assert made["user_id"].startswith("user_") and len(made["user_id"]) == 21
    listed = {u["username"]: u for u in c.get("/admin/users").json()["users"]}
    assert list(listed["ann"]) == ["user_id", "org_id", "username", "role", "created_at", "last_login"]
    assert listed["ann"]["last_login"] is None

    for body, detail in [
        ({"password": "pw-long-enough"}, "'username'"),
        ({"username": "bob"}, "'password'"),
        ({"username": "bob", "password": "pw-long-enough", "role": "Admin"},
         "Invalid role: Admin. Must be one of ('viewer', 'editor', 'admin')"),
        ({"username": "ann", "password": "pw-long-enough"}, "Username 'ann' already exists"),
    ]:
        assert (c.post("/admin/users", json=body).status_code, c.post("/admin/users", json=body).json()) == (
            400, {"detail": detail})

    uid = made["user_id"]
    assert c.patch(f"/admin/users/{uid}", json={"role": "Admin"}).json() == {"detail": "Invalid role: Admin"}
    assert c.patch(f"/admin/users/{uid}", json={"other": 1}).json() == {"updated": uid}
    assert c.patch(f"/admin/users/{uid}", json={"role": "editor"}).json() == {"updated": uid}
    key = app.db.create_api_key(uid, "ann's key")["api_key"]
    assert c.get("/search", params={"query": "x"}, headers={"X-API-Key": key}).status_code != 403
    assert c.delete(f"/admin/users/{uid}").json() == {"deleted": uid}
    assert (c.delete(f"/admin/users/{uid}").status_code, c.delete(f"/admin/users/{uid}").json()) == (
        404, {"detail": "User not found"})
    assert c.get("/admin/stats", headers={"X-API-Key": key}).status_code == 401
    assert "ann's key" not in [k["name"] for k in c.get("/admin/api-keys").json()["api_keys"]]


def test_the_last_admin_stays(app):
    c = app.client
    admin_id = app.boot["user_id"]
    refusals = [
        c.delete(f"/admin/users/{admin_id}"),
        c.patch(f"/admin/users/{admin_id}", json={"role": "editor"}),
        c.patch(f"/admin/users/{admin_id}", json={"role": "viewer"}),
    ]
    for refused in refusals:
        assert refused.status_code == 409 and "last admin" in refused.json()["detail"]
    assert c.get("/admin/stats").status_code == 200  # the key still acts as an admin
    assert c.patch(f"/admin/users/{admin_id}", json={"role": "admin"}).json() == {"updated": admin_id}
    # With a second admin, either may go; then the other is the last.
    other = c.post("/admin/users", json={"username": "deputy", "password": "deputy-password", "role": "admin"}).json()
    assert c.patch(f"/admin/users/{other['user_id']}", json={"role": "viewer"}).status_code == 200
    assert c.patch(f"/admin/users/{other['user_id']}", json={"role": "admin"}).status_code == 200
    assert c.delete(f"/admin/users/{admin_id}").json() == {"deleted": admin_id}
    key = {"X-API-Key": app.db.create_api_key(other["user_id"], "deputy")["api_key"]}
    assert c.delete(f"/admin/users/{other['user_id']}", headers=key).status_code == 409
    assert [u["role"] for u in c.get("/admin/users", headers=key).json()["users"]] == ["admin"]


@pytest.mark.parametrize("password,refused", [("", True), ("eleven-char", True), ("ñ" * 11, True),
                                              ("twelve-chars", False), ("ñ" * 12, False)])
def test_passwords_shorter_than_twelve_characters_are_refused(tmp_path, monkeypatch, password, refused):
    fresh_gateway(monkeypatch, tmp_path)
    monkeypatch.setenv("VEXO_ADMIN_PASSWORD", "x" * 11 if password == "" else "")
    client = TestClient(server.create_app(enterprise=True))
    boot = client.post("/admin/bootstrap", json={"password": password})
    if refused:
        assert (boot.status_code, boot.json()) == (400, {"detail": "Password must be at least 12 characters"})
        return
    client.headers["X-API-Key"] = boot.json()["api_key"]
    made = client.post("/admin/users", json={"username": "u", "password": password})
    assert made.status_code == 200
    short = client.post("/admin/users", json={"username": "v", "password": password[:11]})
    assert (short.status_code, short.json()) == (400, {"detail": "Password must be at least 12 characters"})


def test_dashboard_page_is_one_constant_that_loads_nothing_else(app):
    page = app.client.get("/admin/", headers={"X-API-Key": ""})
    assert page.status_code == 200 and page.text == enterprise._admin_html()
    assert "<title>VEXO Admin</title>" in page.text
    assert "frame-ancestors 'none'" in page.headers["content-security-policy"]
    for outside in ("src=\"http", "href=\"http", "@import", "innerHTML", "insertAdjacentHTML", "document.write",
                    "document.cookie", "localStorage", "sessionStorage", "X-API-Key"):
        assert outside not in page.text


# ---- the first-run set-up and the route list, as the served process says them ---------------------------------

def stopped(proc):
    """What the server wrote to standard error, once SIGTERM has ended it."""
    proc.send_signal(signal.SIGTERM)
    return proc.communicate(timeout=60)[1].decode()


def test_the_start_up_line_says_how_to_make_the_first_admin_and_the_routes_are_listed_offline(tmp_path):
    proc, base = serve_with_the_layer(tmp_path)
    try:
        key = {"X-API-Key": httpx.post(f"{base}/admin/bootstrap", timeout=30).json()["api_key"]}
        assert httpx.get(f"{base}/", timeout=30).json() == {"name": "VEXO", "version": __version__,
                                                            "routes": "/openapi.json"}
        # The documentation pages load their scripts from a CDN: blank offline, so not served.
        assert [httpx.get(f"{base}{page}", headers=key, timeout=30).status_code
                for page in ("/docs", "/redoc")] == [404, 404]
        listed = httpx.get(f"{base}/openapi.json", headers=key, timeout=30)
        assert listed.status_code == 200 and {"/search", "/query", "/ingest"} <= set(listed.json()["paths"])
    finally:
        said = stopped(proc)
    assert (f"no admin yet: nobody can sign in at {base}/admin until the first one is made, from this machine: "
            f"curl -X POST {base}/admin/bootstrap makes the user admin with the password in VEXO_ADMIN_PASSWORD "
            "and answers the first API key, shown once") in said.splitlines()
    proc, base = serve_with_the_layer(tmp_path)  # set up now: nothing to say
    assert "no admin yet" not in stopped(proc)


@pytest.mark.parametrize("variable,how", [
    ("VEXO_ADMIN_PASSWORD", " makes the user admin with the password in VEXO_ADMIN_PASSWORD and"),
    ("VEXO_ADMIN_PASSWORD_FILE", " makes the user admin with the password in the file VEXO_ADMIN_PASSWORD_FILE names and"),
    (None, """ -H 'Content-Type: application/json' -d '{"password": "..."}' makes the user admin with the """
           "password sent (at least 12 characters) and"),
])
def test_the_first_admin_hint_names_where_the_password_comes_from(monkeypatch, variable, how):
    monkeypatch.delenv("VEXO_ADMIN_PASSWORD", raising=False)
    monkeypatch.delenv("VEXO_ADMIN_PASSWORD_FILE", raising=False)
    if variable:
        monkeypatch.setenv(variable, "/run/secrets/admin" if variable.endswith("FILE") else ADMIN_PASSWORD)
    assert f"curl -X POST http://127.0.0.1:8080/admin/bootstrap{how} answers" in server.first_admin_hint("127.0.0.1", 8080)
    assert "curl -X POST http://[::1]:8080/admin/bootstrap" in server.first_admin_hint("::1", 8080)
    # Served on every address: asked on this machine's own.
    assert "curl -X POST http://127.0.0.1:8080/admin/bootstrap" in server.first_admin_hint("0.0.0.0", 8080)
    assert "curl -X POST http://10.1.2.3:8080/admin/bootstrap" in server.first_admin_hint("10.1.2.3", 8080)


# ---- backup and restore ------------------------------------------------------------------------------------


def live_world(app):
    """A corpus store running in the process, its connection open, with chunks in corpus.db."""
    docs = app.dir / "docs"
    docs.mkdir()
    (docs / "zebra.txt").write_text("Zebras graze on the savanna in large herds.\n")
    assert app.client.post("/ingest", json={"paths": [str(docs)], "name": "docs"}).status_code == 200
    # The index file is written in the background after the build: done before anyone takes a
    # snapshot of the directory's files.
    gw._source_mgr._join_background()
    return gw._source_mgr


def chunk_count(conn):
    return conn.execute("SELECT COUNT(*) FROM chunks").fetchone()[0]


def files_of(directory):
    """Content digests of the data directory's stored files (SQLite's shared-memory files aside)."""
    return {
        p.name: hashlib.sha256(p.read_bytes()).hexdigest()
        for p in directory.iterdir()
        if p.is_file() and not p.name.endswith("-shm")
    }


def test_backup_holds_rows_still_in_the_write_ahead_log(app):
    store = live_world(app)
    store._db.execute("INSERT INTO project_config (key, value) VALUES ('only-in-wal', 'yes')")
    store._db.commit()
    assert os.path.getsize(app.dir / "corpus.db-wal") > 0
    response = app.client.post("/admin/backup")
    assert response.headers["content-type"] == "application/zip"
    assert response.headers["content-disposition"] == "attachment; filename=vexo_backup.zip"
    archive = zipfile.ZipFile(io.BytesIO(response.content))
    assert [i.filename for i in archive.infolist()] == ["corpus.db", "enterprise.db", "sources.json"]
    assert all(i.compress_type == zipfile.ZIP_DEFLATED for i in archive.infolist())
    image = app.dir / "image.db"
    image.write_bytes(archive.read("corpus.db"))
    with sqlite3.connect(image) as conn:
        assert conn.execute("SELECT value FROM project_config WHERE key = 'only-in-wal'").fetchone() == ("yes",)
        assert conn.execute("PRAGMA integrity_check").fetchone() == ("ok",)
    assert archive.read("sources.json") == (app.dir / "sources.json").read_bytes()
    assert not [p for p in os.listdir(app.dir) if p.startswith(".backup")]


def test_backup_then_restore_round_trip_on_live_stores(app):
    store = live_world(app)
    c = app.client
    chunks_then = chunk_count(store._db)
    manifest_then = (app.dir / "sources.json").read_bytes()
    archive = c.post("/admin/backup").content

    # Everything changes after the backup, on the live connections.
    c.post("/admin/users", json={"username": "later", "password": "pw-long-enough"})
    c.post("/admin/orgs", json={"org_id": "later-org"})
    (app.dir / "more.txt").write_text("Giraffes browse the acacia trees.\n")
    c.post("/ingest", json={"paths": [str(app.dir / "more.txt")], "name": "more"})
    assert chunk_count(store._db) > chunks_then
    corpus_conn = store._db

    response = c.post("/admin/restore", content=archive, headers={"Content-Type": "application/octet-stream"})
    assert response.json() == {"restored": ["corpus.db", "enterprise.db", "sources.json"]}
    # The archive's rows and the live ones (a row held by both once), then the restore's own.
    rows = app.db.query_audit(limit=-1)
    assert [(r["action"], r["detail"]) for r in rows[:5]] == [
        ("POST /admin/restore", "status=200"),
        ("POST /ingest", "status=200"), ("POST /admin/orgs", "status=200"), ("POST /admin/users", "status=200"),
        ("POST /admin/backup", "status=200")]

    # The corpus store's own connection sees the archive and still works.
    assert store._db is corpus_conn
    assert chunk_count(corpus_conn) == chunks_then
    corpus_conn.execute("INSERT INTO project_config (key, value) VALUES ('after', 'restore')")
    corpus_conn.commit()
    assert (app.dir / "sources.json").read_bytes() == manifest_then
    # The admin's key of the archive still works; what came later is gone.
    users = [u["username"] for u in c.get("/admin/users").json()["users"]]
    assert users == ["admin"]
    assert "later-org" not in [o["org_id"] for o in c.get("/admin/orgs").json()["organizations"]]
    # Every connection, old and new, reads a whole database.
    for name, live in (("corpus.db", corpus_conn), ("enterprise.db", app.db._db)):
        assert live.execute("PRAGMA integrity_check").fetchall() == [("ok",)]
        with sqlite3.connect(app.dir / name) as fresh:
            assert fresh.execute("PRAGMA integrity_check").fetchall() == [("ok",)]
    with sqlite3.connect(app.dir / "corpus.db") as fresh:
        assert fresh.execute("SELECT COUNT(*) FROM chunks").fetchone()[0] == chunks_then
        assert fresh.execute("SELECT value FROM project_config WHERE key = 'after'").fetchone() == ("restore",)
    assert not [p for p in os.listdir(app.dir) if p.startswith(".restore")]
    # The server started its corpus store again from the restored files.
    assert [s["name"] for s in c.get("/sources").json()["sources"]] == ["docs"]
    assert gw._source_mgr is not store
    found = [r["text"] for r in c.get("/search", params={"query": "giraffes acacia"}).json()["results"]]
    assert not any("Giraffes" in t for t in found)
    assert any("Zebras" in r["text"] for r in c.get("/search", params={"query": "zebras"}).json()["results"])


def test_restore_of_a_store_with_a_new_page_size(app):
    # A WAL database takes pages of its own size only: the image is rebuilt to fit.
    live_world(app)
    image = app.dir / "small-pages.db"
    image.write_bytes(backup_members(app)["corpus.db"])
    with sqlite3.connect(image) as conn:
        conn.execute("PRAGMA page_size=1024")
        conn.execute("VACUUM")
        conn.execute("INSERT INTO project_config VALUES ('small', 'pages')")
    assert sqlite3.connect(image).execute("PRAGMA page_size").fetchone() == (1024,)
    live = sqlite3.connect(app.dir / "corpus.db")
    body = zip_of([("corpus.db", image.read_bytes())])
    assert app.client.post("/admin/restore", content=body).json() == {"restored": ["corpus.db"]}
    assert live.execute("SELECT value FROM project_config WHERE key = 'small'").fetchall() == [("pages",)]
    assert live.execute("PRAGMA integrity_check").fetchall() == [("ok",)]


def backup_members(app):
    archive = zipfile.ZipFile(io.BytesIO(app.client.post("/admin/backup").content))
    return {name: archive.read(name) for name in archive.namelist()}


def edited(tmp_path, data, *statements):
    """The database image `data` after the statements ran on it."""
    path = tmp_path / "edited.db"
    path.write_bytes(data)
    with sqlite3.connect(path) as conn:
        for statement in statements:
            conn.execute(statement)
    data = path.read_bytes()
    path.unlink()
    return data


WITHOUT_JOURNAL = [
    "DROP TRIGGER chunk_log_added", "DROP TRIGGER chunk_log_replaced", "DROP TRIGGER chunk_log_removed",
    "DROP TRIGGER chunk_log_edited", "DROP TABLE chunk_log", "DROP TABLE chunk_log_state",
    "DROP TABLE chunk_log_consumers",
]

# Databases that are whole SQLite files but not this system's: (member, how to make it, words).
FOREIGN = {
    "corpus.db of another program": ("corpus.db", lambda tmp, m: sqlite_image(tmp), "has no table chunks"),
    "corpus.db missing a column": (
        "corpus.db", lambda tmp, m: edited(tmp, m["corpus.db"], "ALTER TABLE chunks DROP COLUMN line"),
        "table chunks has no column line"),
    "enterprise.db of another program": ("enterprise.db", lambda tmp, m: sqlite_image(tmp), "has no table"),
    "enterprise.db without an admin": (
        "enterprise.db", lambda tmp, m: edited(tmp, m["enterprise.db"], "UPDATE users SET role = 'viewer'"),
        "has no admin user"),
    "enterprise.db with no users at all": (
        "enterprise.db", lambda tmp, m: edited(tmp, m["enterprise.db"], "DELETE FROM api_keys", "DELETE FROM users"),
        "has no admin user"),
    "enterprise.db with another version mark": (
        "enterprise.db", lambda tmp, m: edited(tmp, m["enterprise.db"], "PRAGMA user_version = 7"), "version mark"),
    "enterprise.db of another application": (
        "enterprise.db", lambda tmp, m: edited(tmp, m["enterprise.db"], "PRAGMA application_id = 42"),
        "another application"),
}


@pytest.mark.parametrize("case", list(FOREIGN))
def test_databases_of_other_schemas_are_refused_and_write_nothing(app, case):
    member, make, words = FOREIGN[case]
    live_world(app)
    members = backup_members(app)
    members[member] = make(app.dir, members)
    app.db._flush_audit()
    before = files_of(app.dir)
    response = app.client.post("/admin/restore", content=zip_of(list(members.items())))
    assert response.status_code == 400 and words in response.json()["detail"], response.text
    app.db._flush_audit()
    after = files_of(app.dir)
    assert {k for k in after if after.get(k) != before.get(k)} <= {"enterprise.db-wal", "enterprise.db"}
    # Every key and session still works, and the first-run set-up stays closed after a restart.
    assert app.client.get("/admin/users").status_code == 200
    assert TestClient(server.create_app(enterprise=True)).post("/admin/bootstrap").status_code == 400


def journal_of(path):
    with sqlite3.connect(path) as conn:
        triggers = {r[0] for r in conn.execute("SELECT name FROM sqlite_master WHERE type = 'trigger'")}
        epoch = conn.execute("SELECT value FROM chunk_log_state WHERE key = 'epoch'").fetchone()[0]
    return triggers, epoch


# How the archive's journal differs from the live one: none at all, none (an archive from before
# the journal), or one of another shape, which is not copied either.
JOURNALS = {"with journal": [], "from before the journal": WITHOUT_JOURNAL,
            "with a journal of another shape": [*WITHOUT_JOURNAL, "CREATE TABLE chunk_log (x)"]}


@pytest.mark.parametrize("journal", list(JOURNALS))
def test_a_restored_corpus_gets_a_journal_with_a_new_epoch(app, journal):
    live_world(app)
    members = backup_members(app)
    triggers, epoch_then = journal_of(app.dir / "corpus.db")
    members["corpus.db"] = edited(app.dir, members["corpus.db"], *JOURNALS[journal])
    response = app.client.post("/admin/restore", content=zip_of(list(members.items())))
    assert response.status_code == 200, response.text
    # Whatever was built from the rows before (the index file, the term graph) must not be taken
    # for the restored rows, even when they came from this very database.
    triggers_now, epoch_now = journal_of(app.dir / "corpus.db")
    assert triggers_now == triggers and epoch_now != epoch_then
    assert any("Zebras" in r["text"] for r in app.client.get("/search", params={"query": "zebras"}).json()["results"])


def zip_of(members):
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", zipfile.ZIP_DEFLATED) as archive:
        for name, data in members:
            archive.writestr(name, data)
    return buffer.getvalue()


def zeros_bomb(name, size, declared=None, packed=None):
    """A one-member zip of `size` zero bytes, deflated about 1000 to 1, built without ever holding
    the zeros: raw deflate blocks after a full flush repeat byte for byte. `declared` lies about
    the unpacked size in both headers, `packed` about the packed size."""
    mib = bytes(1 << 20)
    deflate = zlib.compressobj(9, zlib.DEFLATED, -15)
    block = deflate.compress(mib) + deflate.flush(zlib.Z_FULL_FLUSH)
    data = block * (size >> 20) + zlib.compressobj(9, zlib.DEFLATED, -15).flush()
    crc = 0
    for _ in range(size >> 20):
        crc = zlib.crc32(mib, crc)
    return deflated_zip(name, data, crc, size if declared is None else declared, packed)


def lying_zip(name, content, declared):
    """A one-member zip of `content` whose headers give `declared` as its unpacked size."""
    deflate = zlib.compressobj(6, zlib.DEFLATED, -15)
    return deflated_zip(name, deflate.compress(content) + deflate.flush(), zlib.crc32(content), declared)


def deflated_zip(name, data, crc, declared, packed=None):
    encoded = name.encode()
    packed = len(data) if packed is None else packed
    local = struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, 0, 8, 0, 0, crc, packed, declared, len(encoded), 0)
    central = struct.pack(
        "<IHHHHHHIIIHHHHHII", 0x02014B50, 20, 20, 0, 8, 0, 0, crc, packed, declared, len(encoded), 0, 0, 0, 0, 0, 0
    )
    body = local + encoded + data
    directory = central + encoded
    end = struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, 1, 1, len(directory), len(body), 0)
    return body + directory + end


def sqlite_image(tmp_path, rows=1):
    path = tmp_path / f"image-{rows}.db"
    with sqlite3.connect(path) as conn:
        conn.execute("CREATE TABLE t (x)")
        conn.executemany("INSERT INTO t VALUES (?)", [(i,) for i in range(rows)])
    data = path.read_bytes()
    path.unlink()
    return data


def damaged_crc(data):
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", zipfile.ZIP_STORED) as archive:
        archive.writestr("corpus.db", data)
    body = bytearray(buffer.getvalue())
    body[30 + len("corpus.db") + 200] ^= 0xFF  # a stored byte changes; its CRC-32 no longer fits
    return bytes(body)


def corrupt_image(tmp_path):
    data = bytearray(sqlite_image(tmp_path, rows=2000))
    data[4096 : 4096 + 12] = b"\xff" * 12  # the table's root page: no such page type
    return bytes(data)


GIB = 1 << 30

HOSTILE = {
    "not a zip": (lambda tmp: b"PK\x03\x04 but nothing else", 400, "Not a zip archive"),
    "two GiB of zeros in two MiB": (lambda tmp: zeros_bomb("corpus.db", 2 * GIB), 413, "compressed more than"),
    "header lies about the size": (lambda tmp: lying_zip("sources.json", os.urandom(8 << 20), declared=4 << 20), 400,
                                   "sources.json is longer than its header says"),
    "damaged CRC": (lambda tmp: damaged_crc(sqlite_image(tmp) * 4), 400, "corpus.db"),
    "not an SQLite database": (lambda tmp: zip_of([("corpus.db", b"hello" * 1000)]), 400,
                               "corpus.db is not an SQLite database"),
    "SQLite image that fails its check": (lambda tmp: zip_of([("corpus.db", corrupt_image(tmp))]), 400, "corpus.db"),
    "manifest that is not JSON": (lambda tmp: zip_of([("sources.json", b"{nope")]), 400, "sources.json is not JSON"),
    "bad member after a good one": (
        lambda tmp: zip_of([("sources.json", b"[]"), ("corpus.db", b"junk" * 10)]), 400, "corpus.db"),
}


@pytest.mark.parametrize("case", list(HOSTILE))
def test_hostile_archives_are_refused_and_write_nothing(app, case):
    make, status, words = HOSTILE[case]
    live_world(app)
    app.client.get("/admin/stats")
    app.db._flush_audit()
    before = files_of(app.dir)
    audit_before = app.db.get_enterprise_stats()["audit_entries"]
    response = app.client.post("/admin/restore", content=make(app.dir))
    assert response.status_code == status, response.text
    assert words in response.json()["detail"]
    app.db._flush_audit()
    after = files_of(app.dir)
    # The refusal's own audit row is the only change.
    assert after.keys() == before.keys()
    assert {k for k in after if after[k] != before[k]} <= {"enterprise.db-wal", "enterprise.db"}
    assert app.db.get_enterprise_stats()["audit_entries"] == audit_before + 1
    assert app.client.get("/admin/users").json()["users"][0]["username"] == "admin"


def test_a_database_longer_than_its_header_says_is_refused_for_that(app):
    """The rows are copied while the image unpacks: the unpacking's failure is the refusal."""
    live_world(app)
    image = backup_members(app)["corpus.db"]
    app.db._flush_audit()
    before = files_of(app.dir)
    response = app.client.post("/admin/restore", content=lying_zip("corpus.db", image, len(image) - 8192))
    assert response.status_code == 400 and "corpus.db is longer than its header says" in response.json()["detail"]
    app.db._flush_audit()
    after = files_of(app.dir)
    assert {k for k in after if after[k] != before.get(k)} <= {"enterprise.db-wal", "enterprise.db"}


@pytest.mark.parametrize(
    "names",
    [["x/corpus.db"], ["../corpus.db"], ["/corpus.db"], ["Corpus.db"], ["corpus.db/"], ["readme.txt"]],
)
def test_only_the_three_bare_names_are_restored(app, names):
    before = files_of(app.dir)
    body = zip_of([(n, b"SQLite format 3\x00 or not") for n in names])
    assert app.client.post("/admin/restore", content=body).json() == {"restored": []}
    assert not (app.dir.parent / "corpus.db").exists() and not (app.dir / "x").exists()
    assert {k for k, v in files_of(app.dir).items() if before.get(k) != v} <= {"enterprise.db-wal", "enterprise.db"}


def test_repeated_member_is_listed_twice_and_the_later_wins(app):
    body = zip_of([("sources.json", b"[1]"), ("readme", b"x"), ("sources.json", b"[2]")])
    assert app.client.post("/admin/restore", content=body).json() == {"restored": ["sources.json", "sources.json"]}
    assert (app.dir / "sources.json").read_bytes() == b"[2]"


@pytest.mark.parametrize(
    "limit,value,detail",
    [
        ("_RESTORE_MAX_MEMBER_BYTES", 4096, "over the limit of 4096"),
        ("_RESTORE_MAX_TOTAL_BYTES", 10000, "unpacks to more than 10000 bytes"),
        ("_RESTORE_MAX_ARCHIVE_BYTES", 1000, "larger than 1000 bytes"),
    ],
)
def test_size_limits_answer_413(app, monkeypatch, limit, value, detail):
    monkeypatch.setattr(enterprise, limit, value)
    body = zip_of([("enterprise.db", os.urandom(6000)), ("sources.json", json.dumps(["x" * 6000]).encode())])
    response = app.client.post("/admin/restore", content=body)
    assert response.status_code == 413 and detail in response.json()["detail"]
    assert not [p for p in os.listdir(app.dir) if p.startswith(".restore")]


def test_a_restore_without_a_body_restores_nothing_it_cannot_read(app):
    assert app.client.post("/admin/restore").status_code == 400


def test_backup_of_a_directory_with_only_the_enterprise_store(app):
    assert not (app.dir / "corpus.db").exists()
    archive = zipfile.ZipFile(io.BytesIO(app.client.post("/admin/backup").content))
    assert archive.namelist() == ["enterprise.db"]
    assert app.client.post("/admin/restore", content=app.client.post("/admin/backup").content).json() == {
        "restored": ["enterprise.db"]}


def test_restore_while_the_corpus_store_is_busy(app):
    """Readers and writers on the corpus store's connection go on during a restore; afterwards
    the database is whole and holds the archive's chunks plus what was written after the swap."""
    import threading

    store = live_world(app)
    archive = app.client.post("/admin/backup").content
    chunks_then = chunk_count(store._db)
    (app.dir / "more.txt").write_text("Giraffes browse the acacia trees.\n")
    app.client.post("/ingest", json={"paths": [str(app.dir / "more.txt")], "name": "more"})
    conn, stop, errors, written = store._db, threading.Event(), [], []

    def busy():
        i = 0
        while not stop.is_set():
            try:
                conn.execute("INSERT OR REPLACE INTO project_config (key, value) VALUES (?, ?)", (f"busy{i}", "x"))
                conn.commit()
                written.append(i)
                conn.execute("SELECT COUNT(*) FROM chunks").fetchone()
            except Exception as e:  # noqa: BLE001 (collected and asserted on below)
                errors.append(repr(e))
                conn.rollback()  # what the store's own transaction guard does
            i += 1

    workers = [threading.Thread(target=busy) for _ in range(3)]
    for w in workers:
        w.start()
    try:
        for _ in range(3):
            assert app.client.post("/admin/restore", content=archive).status_code == 200
    finally:
        stop.set()
        for w in workers:
            w.join()
    # A writer whose snapshot predates a restore's commit may be told the database is locked
    # (and rolls back), as with any other writing connection; nothing else goes wrong.
    assert written and set(errors) <= {"OperationalError('database is locked')"}
    assert conn.execute("PRAGMA integrity_check").fetchall() == [("ok",)]
    assert chunk_count(conn) == chunks_then
