"""The enterprise store: schema, credentials, bootstrap, users, keys, organisations, audit log."""

import hashlib
import re
import sqlite3
import time

import pytest

from vexo_retrieval import enterprise
from vexo_retrieval.enterprise import EnterpriseDB

KEY_FORM = re.compile(r"^vexo_defa_[A-Za-z0-9_-]{43}$")


@pytest.fixture
def db(tmp_path, monkeypatch):
    monkeypatch.delenv("VEXO_ADMIN_PASSWORD", raising=False)
    monkeypatch.delenv("VEXO_ADMIN_PASSWORD_FILE", raising=False)
    return EnterpriseDB(str(tmp_path))


@pytest.fixture
def booted(db):
    info = db.bootstrap("secret-admin")
    return db, info


def raw(tmp_path):
    return sqlite3.connect(tmp_path / "enterprise.db")


# ---- schema and re-opening -------------------------------------------------------------------------


def test_new_store_creates_schema_in_wal_mode(db, tmp_path):
    con = raw(tmp_path)
    names = {r[0] for r in con.execute("SELECT name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%'")}
    assert {"organizations", "users", "api_keys", "audit_log", "idx_audit_ts", "idx_audit_action",
            "idx_api_keys_prefix"} <= names
    assert con.execute("PRAGMA journal_mode").fetchone()[0] == "wal"
    assert all(con.execute(f"SELECT COUNT(*) FROM {t}").fetchone()[0] == 0
               for t in ("organizations", "users", "api_keys", "audit_log"))
    assert db._bootstrapped is False
    assert db._data_dir == str(tmp_path)


def test_reopening_keeps_rows_and_path_values_work(booted, tmp_path):
    db, info = booted
    db.log_audit("GET /x")
    again = EnterpriseDB(tmp_path)  # a path value, not text
    assert again._data_dir == str(tmp_path)
    assert again._bootstrapped is True
    assert again.authenticate_key(info["api_key"])["username"] == "admin"
    assert [e["action"] for e in again.query_audit()] == ["GET /x"]


def test_missing_directory_fails_and_creates_nothing(tmp_path):
    with pytest.raises(sqlite3.OperationalError):
        EnterpriseDB(str(tmp_path / "absent"))
    assert not (tmp_path / "absent").exists()


def test_foreign_keys_are_enforced(db):
    with pytest.raises(ValueError, match="already exists"):
        db.create_user("carol", "pw-long-enough", "viewer", "no-such-org")


# ---- credentials ----------------------------------------------------------------------------------


@pytest.mark.parametrize("password,salt", [("hunter2", b"\x01" * 32), ("", b""), ("päss wörd", b"salt")])
def test_password_hash_is_pbkdf2_sha256_with_260000_rounds(password, salt):
    expected = hashlib.pbkdf2_hmac("sha256", password.encode(), salt, 260000).hex()
    assert enterprise._hash_password(password, salt) == (expected, salt.hex())
    assert enterprise._verify_password(password, expected, salt.hex()) is True
    assert enterprise._verify_password(password + "x", expected, salt.hex()) is False


def test_fresh_salts_differ_and_bad_hex_is_a_value_error():
    (h1, s1), (h2, s2) = enterprise._hash_password("pw-long-enough"), enterprise._hash_password("pw-long-enough")
    assert len(s1) == 64 and s1 != s2 and h1 != h2
    with pytest.raises(ValueError):
        enterprise._verify_password("pw-long-enough", h1, "not hex")


def test_api_key_hash_is_plain_sha256():
    assert enterprise._hash_api_key("vexo_abc") == hashlib.sha256(b"vexo_abc").hexdigest()


# ---- bootstrap ------------------------------------------------------------------------------------


def test_bootstrap_creates_org_admin_and_one_time_key(booted, tmp_path):
    db, info = booted
    assert list(info) == ["org_id", "user_id", "username", "api_key", "key_prefix"]
    assert info["org_id"] == "default" and info["username"] == "admin"
    assert re.fullmatch(r"user_[0-9a-f]{16}", info["user_id"])
    assert KEY_FORM.match(info["api_key"]) and len(info["api_key"]) == 53
    assert info["key_prefix"] == info["api_key"][:16]
    con = raw(tmp_path)
    key_hash, prefix = con.execute("SELECT key_hash, key_prefix FROM api_keys").fetchone()
    assert (key_hash, prefix) == (enterprise._hash_api_key(info["api_key"]), info["key_prefix"])
    # The full key is stored nowhere: not in the database, not in its write-ahead log.
    assert all(info["api_key"].encode() not in f.read_bytes() for f in tmp_path.iterdir())
    assert info["api_key"][16:].encode() not in b"".join(f.read_bytes() for f in tmp_path.iterdir())
    pw_hash, salt = con.execute("SELECT password_hash, salt FROM users").fetchone()
    assert enterprise._verify_password("secret-admin", pw_hash, salt)
    assert db._bootstrapped is True


def test_second_bootstrap_answers_already_and_writes_nothing(booted, tmp_path):
    db, _ = booted
    assert db.bootstrap("other") == {"already_bootstrapped": True}
    assert raw(tmp_path).execute("SELECT COUNT(*) FROM users").fetchone()[0] == 1


def test_bootstrap_stays_closed_after_restart_with_no_users_left(booted, tmp_path):
    db, info = booted
    with raw(tmp_path) as other_program:  # the store itself never removes the last admin
        other_program.execute("DELETE FROM api_keys")
        other_program.execute("DELETE FROM users")
    reopened = EnterpriseDB(str(tmp_path))
    assert reopened._bootstrapped is True
    assert reopened.bootstrap("again") == {"already_bootstrapped": True}


def test_bootstrap_keeps_an_existing_default_org(db, tmp_path):
    db.create_org("default", "Ours")
    info = db.bootstrap("pw-long-enough")
    assert db.list_orgs()[0]["name"] == "Ours"
    assert db.authenticate_key(info["api_key"])["org_id"] == "default"


@pytest.mark.parametrize("given,env,file_text,expected", [
    ("", "from-env-variable", None, "from-env-variable"),
    (None, None, "from-file-secret\n", "from-file-secret"),
    ("given-password", "from-env-variable", None, "given-password"),
])
def test_bootstrap_password_sources(db, tmp_path, monkeypatch, given, env, file_text, expected):
    if env:
        monkeypatch.setenv("VEXO_ADMIN_PASSWORD", env)
    if file_text:
        (tmp_path / "pw.txt").write_text(file_text)
        monkeypatch.setenv("VEXO_ADMIN_PASSWORD_FILE", str(tmp_path / "pw.txt"))
    db.bootstrap(given)
    assert db.authenticate_password("admin", expected) is not None


def test_bootstrap_without_any_password_refuses_and_stays_open(db):
    with pytest.raises(ValueError, match="No admin password"):
        db.bootstrap()
    assert db._bootstrapped is False
    assert db._has_any_user() is False


# ---- key and password authentication --------------------------------------------------------------


def test_key_authentication_stamps_last_used_each_time(booted):
    db, info = booted
    assert db.authenticate_key(info["api_key"]) == {
        "org_id": "default", "user_id": info["user_id"], "username": "admin", "role": "admin"}
    first = db.list_api_keys()[0]["last_used"]
    time.sleep(0.002)
    db.authenticate_key(info["api_key"])
    assert db.list_api_keys()[0]["last_used"] > first


def test_revoked_unknown_and_orphaned_keys_are_refused(booted):
    db, info = booted
    bob = db.create_user("bob", "pw-long-enough", "editor")
    key = db.create_api_key(bob["user_id"], "k")
    assert db.revoke_api_key(key["prefix"]) is True
    assert db.authenticate_key(key["api_key"]) is None
    assert db.list_api_keys(org_id="default")[1]["last_used"] is None
    assert db.authenticate_key(info["api_key"] + "x") is None
    other = db.create_api_key(bob["user_id"], "k2")
    db.delete_user(bob["user_id"])
    assert db.authenticate_key(other["api_key"]) is None
    assert [k["name"] for k in db.list_api_keys()] == ["bootstrap"]


def test_key_reports_its_own_organisation(booted):
    db, info = booted
    db.create_org("ab", "Short")
    key = db.create_api_key(info["user_id"], "cross", org_id="ab", permissions=["read"])
    assert key["api_key"].startswith("vexo_ab_") and key["prefix"] == key["api_key"][:16]
    assert db.authenticate_key(key["api_key"])["org_id"] == "ab"


@pytest.mark.parametrize("permissions,stored", [
    (["read", "write"], '["read", "write"]'), ([], None), ({}, None), (None, None)])
def test_key_permissions_are_stored_as_json_or_null(booted, tmp_path, permissions, stored):
    db, info = booted
    made = db.create_api_key(info["user_id"], "p", "default", permissions)
    row = raw(tmp_path).execute("SELECT permissions FROM api_keys WHERE key_prefix = ?", (made["prefix"],)).fetchone()
    assert row == (stored,)
    assert len(db.list_api_keys("")) == 2 and db.list_api_keys("nobody") == []


def test_password_authentication(booted):
    db, info = booted
    assert db.authenticate_password("admin", "secret-admin") == {
        "user_id": info["user_id"], "org_id": "default", "username": "admin", "role": "admin"}
    assert db.list_users()[0]["last_login"] is not None
    assert db.authenticate_password("admin", "wrong") is None
    assert db.authenticate_password("Admin", "secret-admin") is None
    assert db.authenticate_password("nobody", "x") is None


def test_identity_is_current_follows_role_and_deletion(booted):
    db, _ = booted
    bob = db.create_user("bob", "pw-long-enough", "editor")
    who = {"user_id": bob["user_id"], "org_id": "default", "username": "bob", "role": "editor"}
    assert db._identity_is_current(who)
    db.update_user_role(bob["user_id"], "viewer")
    assert not db._identity_is_current(who)
    db.delete_user(bob["user_id"])
    assert not db._identity_is_current(dict(who, role="viewer"))


# ---- users, keys and organisations -----------------------------------------------------------------


def test_user_errors_have_their_texts(booted):
    db, _ = booted
    with pytest.raises(ValueError, match=re.escape("Invalid role: Admin. Must be one of ('viewer', 'editor', 'admin')")):
        db.create_user("x", "pw-long-enough", "Admin")
    with pytest.raises(ValueError, match=r"^Invalid role: Admin$"):
        db.update_user_role("x", "Admin")
    with pytest.raises(ValueError, match="Username 'admin' already exists"):
        db.create_user("admin", "pw-long-enough", "viewer")
    new = db.create_user("vic", "pw-long-enough")
    assert list(new) == ["user_id", "username", "role", "org_id"]
    assert (new["role"], new["org_id"]) == ("viewer", "default")
    assert db.delete_user(new["user_id"]) is True and db.delete_user(new["user_id"]) is False


def test_orgs_and_key_listing(booted):
    db, _ = booted
    assert db.create_org("acme", "Acme")["org_id"] == "acme"
    with pytest.raises(ValueError, match="Organization 'acme' already exists"):
        db.create_org("acme", "Again")
    assert [o["name"] for o in db.list_orgs() if o["org_id"] == "acme"] == ["Acme"]
    key = db.list_api_keys()[0]
    assert list(key) == ["prefix", "org_id", "user_id", "name", "created_at", "last_used", "revoked", "username"]
    assert key["revoked"] is False
    assert db.get_enterprise_stats() == {"users": 1, "active_api_keys": 1, "organizations": 2, "audit_entries": 0}


# ---- audit log -------------------------------------------------------------------------------------


def test_log_audit_defaults_and_query_filters(db):
    db.log_audit("GET /a")
    db.log_audit("GET /b", username="ann")
    db.log_audit("GET /a", username="Ann")
    (first,) = db.query_audit(action="GET /b")
    assert list(first) == ["timestamp", "org_id", "user_id", "username", "action", "resource", "detail", "ip"]
    assert [first[k] for k in ("resource", "detail", "org_id", "user_id", "ip")] == [""] * 5
    assert len(db.query_audit(action="GET /a")) == 2
    assert db.query_audit(action="GET") == []
    assert [e["username"] for e in db.query_audit(username="ann")] == ["ann"]
    assert len(db.query_audit(action="", username="")) == 3
    assert db.query_audit(limit=0) == []
    assert len(db.query_audit(limit=-1)) == 3
    assert db.query_audit(offset=5) == []
    assert [e["action"] for e in db.query_audit(limit=1, offset=1)] == ["GET /b"]


CUT = "\u2026[cut]"


@pytest.mark.parametrize("sent,kept", [
    ("a" * 512, "a" * 512),
    ("a" * 513, "a" * 512 + CUT),
    ("\u00e9" * 512, "\u00e9" * 512),  # code points, not bytes: 1024 bytes kept whole
    ("\u00e9" * 513, "\u00e9" * 512 + CUT),
    ("\U0001f600" * 200, "\U0001f600" * 200),
    ("\U0001f600" * 512, "\U0001f600" * 512),
    ("\U0001f600" * 513, "\U0001f600" * 512 + CUT),
    ("z" * (4 << 20), "z" * 512 + CUT),
], ids=["at the bound", "one over", "two-byte characters at the bound", "two-byte characters one over",
        "four-byte characters within", "four-byte characters at the bound", "four-byte characters one over",
        "megabytes"])
@pytest.mark.parametrize("queued", [False, True], ids=["written", "queued"])
def test_every_audit_text_is_cut_at_512_characters_with_a_mark(db, tmp_path, sent, kept, queued):
    columns = ("resource", "detail", "org_id", "user_id", "username", "ip")
    write = db._log_audit_later if queued else db.log_audit
    write(sent, **{c: sent for c in columns})
    db._flush_audit()
    stored = raw(tmp_path).execute(f"SELECT action, {', '.join(columns)} FROM audit_log").fetchone()
    assert stored == (kept,) * 7
    # A filter names the rows as the caller sent the text.
    assert len(db.query_audit(action=sent, username=sent)) == 1


def test_rows_stored_before_the_bound_read_back_cut(db, tmp_path):
    con = raw(tmp_path)
    con.execute("INSERT INTO audit_log (timestamp, action, username) VALUES ('2024-01-01T00:00:00+00:00', ?, 'ann')",
                ("GET /" + "x" * 5000,))
    con.commit()
    (row,) = db.query_audit()
    assert row["action"] == "GET /" + "x" * 507 + CUT
    assert enterprise._native._audit_csv([row]).count("x") == 507


def test_audit_cap_drops_the_oldest_and_ids_keep_growing(db, tmp_path, monkeypatch):
    monkeypatch.setattr(enterprise, "AUDIT_MAX_ENTRIES", 5)
    for i in range(6):
        db.log_audit(f"GET /{i}", detail="status=200")
    con = raw(tmp_path)
    assert [r[0] for r in con.execute("SELECT action FROM audit_log ORDER BY id")] == [f"GET /{i}" for i in range(1, 6)]
    db.log_audit("GET /6", detail="status=200")
    assert con.execute("SELECT MIN(id), MAX(id), COUNT(*) FROM audit_log").fetchone() == (3, 7, 5)


def test_refusal_flood_cannot_evict_authenticated_rows(db, tmp_path, monkeypatch):
    monkeypatch.setattr(enterprise, "AUDIT_MAX_ENTRIES", 10)
    for i in range(6):
        db.log_audit(f"GET /ok{i}", resource=f"/ok{i}", detail="status=200", username="ann", user_id="user_ann")
    # Rows of requests without a valid credential (no user id), whatever their status or name.
    without_credentials = [("GET /x", "unauthorized", ""), ("GET /models", "status=404", ""),
                           ("POST /admin/login", "status=422", ""), ("POST /admin/login", "refused (invalid credentials)", "ann"),
                           ("POST /admin/bootstrap", "refused (already bootstrapped)", "")]
    for i in range(50):
        for action, detail, username in without_credentials:
            db.log_audit(action, detail=detail, username=username, ip="10.0.0.9")
        db.log_audit("GET /admin/stats", detail="forbidden (need admin, have viewer)", username="eve",
                     user_id="user_eve")
    rows = db.query_audit(limit=-1)
    assert len(rows) == 10
    assert sorted(e["action"] for e in rows if e["detail"] == "status=200") == [f"GET /ok{i}" for i in range(6)]
    assert {e["username"] for e in rows if e["detail"] != "status=200"} == {"eve"}
    # Authenticated work beyond the cap first pushes out refusals, then the oldest work.
    for i in range(10):
        db.log_audit(f"GET /late{i}", detail="status=200", user_id="user_ann")
    assert [e["action"] for e in db.query_audit(limit=-1)] == [f"GET /late{i}" for i in reversed(range(10))]
    # With nothing else left, rows without a credential churn only among themselves.
    for action, detail, username in without_credentials * 3:
        db.log_audit(action, detail=detail, username=username)
    assert [e["action"] for e in db.query_audit(limit=-1)] == [f"GET /late{i}" for i in reversed(range(10))]


# One row of each worth as (action, detail, user_id, role given), in the order a full log drops
# them: without credentials, a refusal for its role, a viewer's read, an editor's read, an editor's
# write, an admin's read.
ROWS_BY_WORTH = [
    ("GET /x", "unauthorized", "", None),
    ("DELETE /sources", "forbidden (need admin, have editor)", "user_ed", "editor"),
    ("GET /stats", "status=200", "user_vi", "viewer"),
    ("GET /search", "status=200", "user_ed", "editor"),
    ("POST /ingest", "status=200", "user_ed", "editor"),
    ("GET /stats", "status=200", "user_ad", "admin"),
]


def test_a_full_log_drops_rows_by_the_role_they_were_written_with(db, tmp_path, monkeypatch):
    # Newest first, so the later rows, of every kind, are older than the ones they outrank.
    for action, detail, user_id, role in reversed(ROWS_BY_WORTH):
        db.log_audit(action, detail=detail, user_id=user_id, role=role)
    con = raw(tmp_path)
    assert [r for (r,) in con.execute("SELECT role FROM audit_log ORDER BY id DESC")] == [
        "", "editor", "viewer", "editor", "editor", "admin"]
    monkeypatch.setattr(enterprise, "AUDIT_MAX_ENTRIES", len(ROWS_BY_WORTH))
    for i, dropped in enumerate(ROWS_BY_WORTH):
        left = {(e["action"], e["detail"], e["user_id"]) for e in db.query_audit(limit=-1)}
        assert (dropped[0], dropped[1], dropped[2]) in left, i
        # An admin's newest rows push out the rest one by one, the least worth first.
        db.log_audit(f"POST /admin/users/{i}", detail="status=200", user_id="user_ad2", role="admin")
        left = {(e["action"], e["detail"], e["user_id"]) for e in db.query_audit(limit=-1)}
        assert (dropped[0], dropped[1], dropped[2]) not in left, i


def test_rows_of_an_older_log_take_their_users_role_once(tmp_path, monkeypatch):
    """A log written before rows recorded their role: each row takes its user's role when the store
    first opens it, "unknown" (ranked as a read) for a user it no longer holds, and keeps it after
    the user changes."""
    con = raw(tmp_path)
    con.executescript("""
        CREATE TABLE organizations (org_id TEXT PRIMARY KEY, name TEXT NOT NULL, created_at TEXT NOT NULL);
        CREATE TABLE users (user_id TEXT PRIMARY KEY, org_id TEXT NOT NULL, username TEXT UNIQUE NOT NULL,
            password_hash TEXT NOT NULL, salt TEXT NOT NULL, role TEXT NOT NULL DEFAULT 'viewer',
            created_at TEXT NOT NULL, last_login TEXT);
        CREATE TABLE audit_log (id INTEGER PRIMARY KEY AUTOINCREMENT, timestamp TEXT NOT NULL, org_id TEXT,
            user_id TEXT, username TEXT, action TEXT NOT NULL, resource TEXT, detail TEXT, ip TEXT);
        INSERT INTO organizations VALUES ('default', 'Default', 't');
        INSERT INTO users VALUES ('user_ad', 'default', 'ann', 'h', 's', 'admin', 't', NULL);
        INSERT INTO users VALUES ('user_ed', 'default', 'ed', 'h', 's', 'editor', 't', NULL);
        INSERT INTO audit_log (timestamp, user_id, action) VALUES
            ('t', 'user_ad', 'GET /stats'), ('t', 'user_ed', 'POST /ingest'), ('t', 'user_gone', 'GET /stats'),
            ('t', '', 'GET /x'), ('t', NULL, 'GET /y');
    """)
    con.commit()
    db = EnterpriseDB(str(tmp_path))
    db.update_user_role("user_ed", "viewer")
    EnterpriseDB(str(tmp_path))  # opened again: nothing more to take
    assert [r for (r,) in con.execute("SELECT role FROM audit_log ORDER BY id")] == [
        "admin", "editor", "unknown", "", ""]
    # Full: the rows without credentials go, then the unknown user's read, newer as it is.
    monkeypatch.setattr(enterprise, "AUDIT_MAX_ENTRIES", 5)
    for i in range(3):
        db.log_audit(f"GET /later{i}", user_id="user_ad", role="admin")
    assert [(e["user_id"], e["action"]) for e in db.query_audit(limit=-1)][3:] == [
        ("user_ed", "POST /ingest"), ("user_ad", "GET /stats")]


def test_a_failed_audit_write_leaves_nothing_pending(db, tmp_path):
    with pytest.raises(sqlite3.IntegrityError):
        db.log_audit(None)
    db.log_audit("GET /after")
    assert raw(tmp_path).execute("SELECT COUNT(*) FROM audit_log").fetchone()[0] == 1


def entry(**values):
    base = dict(timestamp="t", org_id="o", user_id="u", username="n", action="a", resource="r", detail="d", ip="i")
    base.update(values)
    return base


@pytest.mark.parametrize("values,line", [
    ({}, '"t","o","u","n","a","r","d","i"'),
    ({"username": 'say "hi", then\nleave'}, '"t","o","u","say ""hi"", then\nleave","a","r","d","i"'),
    ({"org_id": None, "ip": 7}, '"t","None","u","n","a","r","d","7"'),
    ({"username": "=HYPERLINK(1)", "action": "+1", "resource": "-2", "detail": "@x", "ip": "\tz", "org_id": "\rq"},
     '"t","\'\rq","u","\'=HYPERLINK(1)","\'+1","\'-2","\'@x","\'\tz"'),
    ({"username": "a=b"}, '"t","o","u","a=b","a","r","d","i"'),
])
def test_csv_export_quotes_and_defuses_formulas(values, line):
    text = enterprise._native._audit_csv([entry(**values)])
    header, body = text.split("\n", 1)
    assert header == "timestamp,org_id,user_id,username,action,resource,detail,ip"
    assert body == line


def test_csv_export_of_nothing_is_the_header_alone():
    assert enterprise._native._audit_csv([]) == "timestamp,org_id,user_id,username,action,resource,detail,ip"


# ---- sessions and the route policy -------------------------------------------------------------------


def test_sessions_expire_at_their_instant_and_are_removed(monkeypatch):
    monkeypatch.setattr(enterprise, "_sessions", {})
    t1 = enterprise._create_session({"user_id": "u", "org_id": "o", "username": "n", "role": "admin"})
    t2 = enterprise._create_session({"user_id": "u", "org_id": "o", "username": "n", "role": "admin"})
    assert t1 != t2 and re.fullmatch(r"[A-Za-z0-9_-]{43}", t1)
    record = enterprise._get_session(t1)
    assert list(record) == ["user_id", "org_id", "username", "role", "expires"]
    now = time.time()
    monkeypatch.setattr(enterprise.time, "time", lambda: now)
    record["expires"] = now
    assert enterprise._get_session(t1) is None and t1 not in enterprise._sessions
    assert enterprise._get_session(t2) is not None


def test_the_session_map_keeps_each_users_newest_100(monkeypatch):
    monkeypatch.setattr(enterprise, "_sessions", {})
    identity = lambda user: {"user_id": user, "org_id": "o", "username": user, "role": "viewer"}  # noqa: E731
    other = enterprise._create_session(identity("u1"))
    tokens = [enterprise._create_session(identity("u2")) for _ in range(1000)]
    assert enterprise._native.SessionBook.MAX_PER_USER == 100
    assert set(enterprise._sessions) == set(tokens[-100:]) | {other}
    enterprise._get_session(tokens[-1])["expires"] = 0  # ended at its next presentation
    assert enterprise._get_session(tokens[-1]) is None
    assert len(enterprise._sessions) == 100
    # A map rebound with sessions already in it is bounded the same way from its first new one.
    monkeypatch.setattr(enterprise, "_sessions", {t: dict(identity("u3"), expires=time.time() + 60) for t in tokens})
    newest = enterprise._create_session(identity("u3"))
    assert set(enterprise._sessions) == set(tokens[-99:]) | {newest}


@pytest.mark.parametrize("method,path,expected", [
    ("GET", "/health/", ("/health", "exempt", "")),
    ("GET", "/", ("/", "exempt", "")),
    ("HEAD", "/", ("/", "guarded", "viewer")),
    ("GET", "/admin/", ("/admin", "exempt", "")),
    ("GET", "/admin/login", ("/admin/login", "guarded", "admin")),
    ("POST", "/admin/login/", ("/admin/login", "exempt", "")),
    ("POST", "/admin/bootstrap", ("/admin/bootstrap", "bootstrap", "")),
    ("GET", "/administration", ("/administration", "guarded", "admin")),
    ("GET", "/query/stream", ("/query/stream", "guarded", "viewer")),
    ("GET", "//", ("", "guarded", "viewer")),
    ("GET", "/stats//", ("/stats", "guarded", "viewer")),
    ("POST", "/ingest", ("/ingest", "guarded", "editor")),
    ("DELETE", "/sources", ("/sources", "guarded", "admin")),
])
def test_route_policy_classifies(method, path, expected):
    assert enterprise._route_policy().classify(method, path) == expected


@pytest.mark.parametrize("required,role,refused", [
    ("viewer", "viewer", False), ("editor", "admin", False), ("", "nobody", False),
    ("admin", "editor", True), ("viewer", "superuser", True), ("viewer", None, True),
])
def test_role_check(required, role, refused):
    result = enterprise._route_policy().role_refusal(required, role)
    assert (result is not None) == refused
    if refused:
        assert result[0] == f"Requires '{required}' role. You have '{role}'."
