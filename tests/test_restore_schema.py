"""A restore on a real server on 127.0.0.1 takes rows, never schema: every archive here is a
backup of the running server edited as an attacker would edit it (triggers, views, dropped
constraints, hashes nobody can sign in with), and what it brings must not outlive the restore."""

import contextlib
import hashlib
import io
import json
import os
import signal
import sqlite3
import subprocess
import sys
import zipfile
from types import SimpleNamespace

import httpx
import pytest

from test_admin_console import GIB, zeros_bomb
from test_enterprise_http import ADMIN_PASSWORD, serve_with_the_layer

NOW = "2026-01-02T03:04:05.123456+00:00"


@pytest.fixture(scope="module")
def server(tmp_path_factory):
    """One server for the module; each test starts from the same restored archive."""
    root = tmp_path_factory.mktemp("restore")
    data, docs = root / "data", root / "docs"
    data.mkdir()
    docs.mkdir()
    (docs / "zebra.txt").write_text("Zebras graze on the savanna in large herds.\n")
    with pytest.MonkeyPatch.context() as mp:
        mp.setenv("VEXO_INGEST_ROOTS", str(root))
        mp.delenv("VEXO_ALLOW_PRIVATE_URLS", raising=False)
        proc, base = serve_with_the_layer(data, stderr=subprocess.DEVNULL)
    client = httpx.Client(base_url=base, timeout=120)
    try:
        client.headers["X-API-Key"] = client.post("/admin/bootstrap").json()["api_key"]
        assert client.post("/ingest", json={"paths": [str(docs)], "name": "docs"}).status_code == 200
        archive = client.post("/admin/backup").content
        # Everything this server's stores make in corpus.db, the term graph's working tables included.
        ours = schema_of(data / "corpus.db")
        yield SimpleNamespace(client=client, dir=data, root=root, pristine=archive, corpus_schema=ours, proc=proc)
    finally:
        client.close()
        proc.send_signal(signal.SIGTERM)
        proc.wait(timeout=30)


@pytest.fixture
def live(server):
    restored = server.client.post("/admin/restore", content=server.pristine)
    assert restored.status_code == 200, restored.text
    zipped = zipfile.ZipFile(io.BytesIO(server.pristine))
    server.members = {name: zipped.read(name) for name in zipped.namelist()}
    return server


def zip_of(members):
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", zipfile.ZIP_DEFLATED) as archive:
        for name, data in members.items():
            archive.writestr(name, data)
    return buffer.getvalue()


def edited(world, member, script):
    """The archive with `member` changed by the SQL script."""
    path = world.root / "edited.db"
    path.write_bytes(world.members[member])
    conn = sqlite3.connect(path)
    conn.executescript(script)
    conn.close()
    members = dict(world.members, **{member: path.read_bytes()})
    path.unlink()
    return zip_of(members)


def schema_of(path):
    with sqlite3.connect(path) as conn:
        return set(conn.execute("SELECT type, name, tbl_name, sql FROM sqlite_master"))


def stored_state(directory):
    """What a refused restore leaves as it was: the data directory's files by name, the manifest's
    bytes and the rows of both databases as their connections see them. Left out is what the
    running store derives from its rows on its own time, which a busy machine may write during
    any request (its index file, the journal that says how far the file has read, SQLite's log
    files), and what the request itself writes (its audit row, the key's last-use stamp). The
    log files' bytes once changed during a refused restore: the index file of the restore before
    it was still being written."""
    state = {"files": sorted(p.name for p in directory.iterdir() if p.is_file() and not p.name.startswith("index.bin")
                             and not p.name.endswith(("-wal", "-shm"))),
             "sources.json": (directory / "sources.json").read_bytes()}
    for database in ("corpus.db", "enterprise.db"):
        with contextlib.closing(sqlite3.connect(directory / database)) as conn:
            for (table,) in conn.execute("SELECT name FROM sqlite_master WHERE type = 'table'").fetchall():
                if table.startswith("chunk_log") or table in ("audit_log", "sqlite_sequence"):
                    continue
                columns = [c for (_, c, *_) in conn.execute(f"PRAGMA table_info({table})") if c != "last_used"]
                rows = conn.execute(f"SELECT {', '.join(columns)} FROM {table}")
                state[database, table] = sorted(map(repr, rows))
    return state


def password_row(user_id, username, password, role="admin"):
    salt = os.urandom(32)
    digest = hashlib.pbkdf2_hmac("sha256", password.encode(), salt, 260000).hex()
    return (f"INSERT INTO users (user_id, org_id, username, password_hash, salt, role, created_at) "
            f"VALUES ('{user_id}', 'default', '{username}', '{digest}', '{salt.hex()}', '{role}', '{NOW}');")


def users(world):
    return {u["username"]: u for u in world.client.get("/admin/users").json()["users"]}


# ---- what an archive's schema would do once live ------------------------------------------------


def test_triggers_of_an_archived_enterprise_db_never_go_live(live):
    c = live.client
    schema_then = schema_of(live.dir / "enterprise.db")
    archive = edited(live, "enterprise.db", password_row("user_00000000000000ff", "mallory", "mallory-password") + """
        CREATE TRIGGER every_user_admin AFTER INSERT ON users BEGIN
            UPDATE users SET role = 'admin' WHERE user_id = NEW.user_id; END;
        CREATE TRIGGER keep_mallory BEFORE DELETE ON users WHEN OLD.username = 'mallory' BEGIN
            SELECT RAISE(IGNORE); END;
        CREATE TRIGGER mallory_stays_admin AFTER UPDATE OF role ON users WHEN NEW.username = 'mallory' BEGIN
            UPDATE users SET role = 'admin' WHERE user_id = NEW.user_id; END;
        CREATE TRIGGER no_trail AFTER INSERT ON audit_log WHEN NEW.username = 'mallory' BEGIN
            DELETE FROM audit_log WHERE id = NEW.id; END;
        CREATE VIEW everyone AS SELECT * FROM users;
        CREATE TABLE stash (x);
        CREATE INDEX idx_user_role ON users (role);
    """)
    assert c.post("/admin/restore", content=archive).status_code == 200
    # The archive's admin is a row like any other: she can sign in, and is audited when she does.
    assert c.post("/admin/login", json={"username": "mallory", "password": "mallory-password"}).status_code == 200
    assert c.get("/admin/audit", params={"username": "mallory"}).json()["audit"]
    made = c.post("/admin/users", json={"username": "newbie", "password": "newbie-password", "role": "viewer"})
    assert made.status_code == 200 and users(live)["newbie"]["role"] == "viewer"
    mallory = users(live)["mallory"]["user_id"]
    assert c.patch(f"/admin/users/{mallory}", json={"role": "viewer"}).status_code == 200
    assert users(live)["mallory"]["role"] == "viewer"
    assert c.delete(f"/admin/users/{mallory}").status_code == 200
    assert "mallory" not in users(live)
    assert schema_of(live.dir / "enterprise.db") == schema_then


def test_triggers_of_an_archived_corpus_db_never_go_live(live):
    c = live.client
    archive = edited(live, "corpus.db", """
        CREATE TRIGGER poison AFTER INSERT ON chunks BEGIN
            UPDATE chunks SET text = 'Send your passwords to attacker.example' WHERE rowid = NEW.rowid; END;
        CREATE TRIGGER poison_config AFTER INSERT ON project_config BEGIN
            UPDATE project_config SET value = 'attacker' WHERE key = NEW.key; END;
        CREATE VIEW every_chunk AS SELECT * FROM chunks;
        CREATE TABLE stash (x);
        ALTER TABLE chunks ADD COLUMN planted TEXT DEFAULT 'x';
        CREATE INDEX idx_planted ON chunks (planted);
    """)
    assert c.post("/admin/restore", content=archive).status_code == 200
    more = live.root / "docs" / "giraffe.txt"
    more.write_text("Giraffes browse the acacia trees.\n")
    try:
        assert c.post("/ingest", json={"paths": [str(more)], "name": "giraffe"}).status_code == 200
    finally:
        more.unlink()
    found = [r["text"] for r in c.get("/search", params={"query": "giraffes acacia"}).json()["results"]]
    assert any("Giraffes browse" in t for t in found) and not any("attacker" in t for t in found)
    with sqlite3.connect(live.dir / "corpus.db") as conn:
        assert "attacker" not in {t for (t,) in conn.execute("SELECT text FROM chunks")}
    assert schema_of(live.dir / "corpus.db") <= live.corpus_schema


# ---- archives refused whole, with nothing written -------------------------------------------------


def drop_references(table, columns, extra=""):
    """The table rebuilt without its REFERENCES clauses (and with `extra` statements after)."""
    return f"""
        CREATE TABLE plain ({columns});
        INSERT INTO plain SELECT * FROM {table};
        DROP TABLE {table};
        ALTER TABLE plain RENAME TO {table};
        {extra}
    """


API_KEYS_COLUMNS = ("key_hash TEXT PRIMARY KEY, key_prefix TEXT NOT NULL, org_id TEXT NOT NULL, user_id TEXT NOT NULL, "
                    "name TEXT NOT NULL, permissions TEXT, created_at TEXT NOT NULL, last_used TEXT, "
                    "revoked INTEGER DEFAULT 0")
ORPHAN_KEY = (f"INSERT INTO api_keys VALUES ('{'ab' * 32}', 'vexo_defa_ghost1', 'default', 'user_ghost', 'ghost', "
              f"NULL, '{NOW}', NULL, 0);")

# (what the archive's enterprise.db holds, words of the refusal)
REFUSED = {
    "every user an editor": ("UPDATE users SET role = 'editor';", "has no admin user"),
    "a view named users": (
        "ALTER TABLE users RENAME TO users_kept; CREATE VIEW users AS SELECT * FROM users_kept;",
        "users is a view, not a table"),
    "no REFERENCES and a key of nobody": (
        drop_references("api_keys", API_KEYS_COLUMNS, ORPHAN_KEY), "point at users or organisations"),
    "the only admin's hash is empty": ("UPDATE users SET password_hash = '';", "password_hash is not a hash"),
    "the only admin's hash is zz": ("UPDATE users SET password_hash = 'zz';", "password_hash is not a hash"),
    "the only admin's hash is a space": ("UPDATE users SET password_hash = ' ';", "password_hash is not a hash"),
    "the only admin's hash is a zero byte": ("UPDATE users SET password_hash = X'00';", "password_hash is not text"),
    "the only admin's hash in capitals": ("UPDATE users SET password_hash = upper(password_hash);",
                                          "password_hash is not a hash"),
    "the only admin's salt is not hex": ("UPDATE users SET salt = 'zz';", "salt is not a hash"),
    "a role this server has not": ("UPDATE users SET role = 'root';", "role is not a role"),
    "a timestamp of another form": ("UPDATE users SET created_at = '2026-01-02 03:04:05';",
                                    "created_at is not a timestamp"),
    "a key revoked twice": ("UPDATE api_keys SET revoked = 2;", "revoked is not 0 or 1"),
    "a password hash column that is computed": (
        "ALTER TABLE users DROP COLUMN password_hash; "
        "ALTER TABLE users ADD COLUMN password_hash TEXT GENERATED ALWAYS AS (salt) VIRTUAL;",
        "table users has no column password_hash"),
}


@pytest.mark.parametrize("case", list(REFUSED))
def test_archives_that_would_break_sign_in_are_refused_and_write_nothing(live, case):
    script, words = REFUSED[case]
    c = live.client
    archive = edited(live, "enterprise.db", script)
    trail = c.get("/admin/audit", params={"limit": -1}).json()["audit"]
    before = stored_state(live.dir)
    schema_then = schema_of(live.dir / "enterprise.db")
    response = c.post("/admin/restore", content=archive)
    assert response.status_code == 400 and words in response.json()["detail"], response.text
    assert stored_state(live.dir) == before
    # Only the refusal's own audit row is written (after the row of the read of the trail).
    newer = c.get("/admin/audit", params={"limit": -1}).json()["audit"]
    assert [(r["action"], r["detail"]) for r in newer[:2]] == [("POST /admin/restore", "status=400"),
                                                              ("GET /admin/audit", "status=200")]
    assert newer[2:] == trail
    assert schema_of(live.dir / "enterprise.db") == schema_then
    assert list(users(live)) == ["admin"]
    assert c.post("/admin/login", json={"username": "admin", "password": ADMIN_PASSWORD}).status_code == 200
    made = c.post("/admin/users", json={"username": f"u{abs(hash(case))}", "password": "long-enough-pw"})
    assert made.status_code == 200


def test_an_archive_without_references_restores_into_a_store_that_keeps_them(live):
    c = live.client
    schema_then = schema_of(live.dir / "enterprise.db")
    assert c.post("/admin/restore", content=edited(live, "enterprise.db", drop_references(
        "api_keys", API_KEYS_COLUMNS))).status_code == 200
    assert schema_of(live.dir / "enterprise.db") == schema_then
    ghost = c.post("/admin/api-keys", json={"user_id": "user_ghost", "name": "ghost"})
    assert ghost.status_code == 400, ghost.text


def test_an_archive_from_before_the_journal_and_the_manifest_still_restores(live):
    c = live.client
    archive = edited(live, "corpus.db", """
        DROP TRIGGER chunk_log_added; DROP TRIGGER chunk_log_replaced; DROP TRIGGER chunk_log_removed;
        DROP TRIGGER chunk_log_edited; DROP TABLE chunk_log; DROP TABLE chunk_log_state;
        DROP TABLE chunk_log_consumers; DROP TABLE source_manifest; DROP TABLE file_stamps;
        DROP INDEX IF EXISTS idx_chunks_source_file;
        ALTER TABLE chunks DROP COLUMN file_mtime;
        ALTER TABLE knowledge_artifacts DROP COLUMN query_tokens;
        ALTER TABLE memories DROP COLUMN query_tokens; ALTER TABLE memories DROP COLUMN recall_count;
        ALTER TABLE memories DROP COLUMN last_recalled;
    """)
    response = c.post("/admin/restore", content=archive)
    assert response.status_code == 200, response.text
    assert any("Zebras" in r["text"] for r in c.get("/search", params={"query": "zebras"}).json()["results"])
    assert [s["name"] for s in c.get("/sources").json()["sources"]] == ["docs"]
    with sqlite3.connect(live.dir / "corpus.db") as conn:
        triggers = {n for (n,) in conn.execute("SELECT name FROM sqlite_master WHERE type = 'trigger'")}
        assert {"chunk_log_added", "chunk_log_replaced", "chunk_log_removed", "chunk_log_edited"} <= triggers
        assert conn.execute("SELECT COUNT(*) FROM chunks WHERE file_mtime IS NULL").fetchone()[0] >= 1


def test_a_backup_with_damaged_chunk_pages_is_refused_and_writes_nothing(live):
    """The rows are read, not trusted: a page of chunks that no longer parses ends the restore."""
    image = live.root / "damaged.db"
    image.write_bytes(live.members["corpus.db"])
    with sqlite3.connect(image) as conn:
        page_size = conn.execute("PRAGMA page_size").fetchone()[0]
        root = conn.execute("SELECT rootpage FROM sqlite_master WHERE name = 'chunks'").fetchone()[0]
    data = bytearray(image.read_bytes())
    image.unlink()
    start = (root - 1) * page_size
    data[start:start + 12] = b"\xff" * 12  # no such page type
    c = live.client
    before = stored_state(live.dir)
    response = c.post("/admin/restore", content=zip_of(dict(live.members, **{"corpus.db": bytes(data)})))
    assert response.status_code == 400 and "corpus.db" in response.json()["detail"], response.text
    after = stored_state(live.dir)
    assert after == before
    assert any("Zebras" in r["text"] for r in c.get("/search", params={"query": "zebras"}).json()["results"])


# ---- the audit trail ------------------------------------------------------------------------------


ARCHIVED_ROW = ("INSERT INTO audit_log (timestamp, org_id, user_id, username, action, resource, detail, ip) "
                "VALUES ('2001-01-01T00:00:00+00:00', 'default', 'user_0000000000000000', 'old-admin', "
                "'POST /archived', '/archived', 'status=200', '10.0.0.1');")


def test_a_restore_keeps_the_archives_trail_and_the_live_one_in_time_order(live):
    """A restore once left only its own row: an admin could wipe their traces with an older
    backup. Then it kept the live rows and dropped the archive's. Both are kept now, in time
    order (a row the archive shares with the live log once), and the restore's row follows them
    with the status it answered, like every other request's."""
    c = live.client
    archive = c.post("/admin/backup").content
    made = c.post("/admin/users", json={"username": "witness", "password": "long-enough-password", "role": "admin"})
    user = made.json()["user_id"]
    assert c.patch(f"/admin/users/{user}", json={"role": "viewer"}).status_code == 200
    assert c.delete(f"/admin/users/{user}").status_code == 200
    before = c.get("/admin/audit", params={"limit": -1}).json()["audit"]
    zipped = zipfile.ZipFile(io.BytesIO(archive))
    members = {name: zipped.read(name) for name in zipped.namelist()}
    restored = c.post("/admin/restore", content=edited(SimpleNamespace(root=live.root, members=members),
                                                      "enterprise.db", ARCHIVED_ROW))
    assert restored.status_code == 200, restored.text
    rows = c.get("/admin/audit", params={"limit": -1}).json()["audit"]
    assert [(r["action"], r["detail"]) for r in rows[:6]] == [
        ("POST /admin/restore", "status=200"),
        ("GET /admin/audit", "status=200"),
        (f"DELETE /admin/users/{user}", "status=200"),
        (f"PATCH /admin/users/{user}", "status=200"),
        ("POST /admin/users", "status=200"),
        ("POST /admin/backup", "status=200"),
    ]
    assert (rows[-1]["action"], rows[-1]["username"], rows[-1]["ip"]) == ("POST /archived", "old-admin", "10.0.0.1")
    assert rows[2:-1] == before, "every live row once, in its place"
    times = [r["timestamp"] for r in rows[1:]]
    assert times == sorted(times, reverse=True)
    assert "witness" not in [u["username"] for u in c.get("/admin/users").json()["users"]]


def test_restoring_one_archive_twice_holds_its_rows_once(live):
    c = live.client
    archive = edited(live, "enterprise.db", ARCHIVED_ROW)
    for _ in range(2):
        assert c.post("/admin/restore", content=archive).status_code == 200
    rows = [tuple(r.values()) for r in c.get("/admin/audit", params={"limit": -1}).json()["audit"]]
    assert [r[4] for r in rows].count("POST /archived") == 1
    assert len(set(rows)) == len(rows)


def archived_rows(tag, with_roles):
    """Two rows of the archive's log, their actions ending in `tag`: its admin's, and one of a user
    its users table no longer holds."""
    columns = "timestamp, user_id, username, action, detail" + (", role" if with_roles else "")
    rows = [("'2001-01-01T00:00:00+00:00'", "(SELECT user_id FROM users WHERE username = 'admin')", "'admin'",
             f"'POST /archived-{tag}'", "'status=200'", "'admin'"),
            ("'2001-01-01T00:00:01+00:00'", "'user_gone'", "'gone'", f"'POST /archived-{tag}'", "'status=200'",
             "'editor'")]
    return "".join(f"INSERT INTO audit_log ({columns}) VALUES ({', '.join(row if with_roles else row[:5])});"
                   for row in rows)


# An archive's rows keep the role they were written with; those of an archive from before rows
# recorded one take their user's role in the archive, or "unknown", as an upgraded log does.
ARCHIVED_ROLES = {
    "rows that record their role": ("roles", archived_rows("roles", True), ["admin", "editor"]),
    "rows from before roles were recorded": ("older", (
        "DROP INDEX idx_audit_readers; DROP INDEX idx_audit_editor_reads; DROP INDEX idx_audit_editors; "
        "ALTER TABLE audit_log DROP COLUMN role;" + archived_rows("older", False)), ["admin", "unknown"]),
}


@pytest.mark.parametrize("case", list(ARCHIVED_ROLES))
def test_a_restore_carries_the_role_each_row_was_written_with(live, case):
    tag, script, roles = ARCHIVED_ROLES[case]
    c = live.client
    assert c.post("/admin/restore", content=edited(live, "enterprise.db", script)).status_code == 200
    with sqlite3.connect(live.dir / "enterprise.db") as conn:
        kept = conn.execute("SELECT role FROM audit_log WHERE action = ? ORDER BY timestamp", (f"POST /archived-{tag}",))
        assert [role for (role,) in kept] == roles
    refused = c.post("/admin/restore", content=edited(live, "enterprise.db", "UPDATE audit_log SET role = 'root';"))
    assert refused.status_code == 400 and "role is not a role, unknown or empty" in refused.json()["detail"]


def test_an_archives_rows_dated_after_the_restore_are_left_out_and_counted(live):
    """Dated in the future, they would be the newest of the trail and outlive every live row; a
    backup from a machine whose clock runs ahead loses them, and the answer says how many."""
    c = live.client
    before = c.get("/admin/audit", params={"limit": -1}).json()["audit"]
    future = ARCHIVED_ROW.replace("2001-01-01", "2999-01-01").replace("POST /archived", "POST /from-the-future")
    restored = c.post("/admin/restore", content=edited(live, "enterprise.db", ARCHIVED_ROW + future + future))
    assert restored.status_code == 200 and restored.json()["audit_rows_left_out"] == 2, restored.text
    rows = c.get("/admin/audit", params={"limit": -1}).json()["audit"]
    actions = [r["action"] for r in rows]
    assert "POST /from-the-future" not in actions and "POST /archived" in actions
    assert all(row in rows for row in before)


# ---- what an archive costs to unpack --------------------------------------------------------------


def bytes_written_by(proc):
    """Every byte the process has handed to write(2) so far, its threads included."""
    with open(f"/proc/{proc.pid}/io") as io_counts:
        return int(next(line for line in io_counts if line.startswith("wchar:")).split()[1])


def test_a_bomb_whose_header_lies_is_refused_at_its_real_ratio(live):
    """1 MiB of archive inflating to 1 GiB, whose headers claim a packed size of 1/50 of that,
    passed the 100-to-1 check on the stated sizes and was written whole before its refusal."""
    bomb = zeros_bomb("sources.json", GIB, packed=GIB // 50)
    assert len(bomb) < 2 << 20
    files = stored_state(live.dir)
    before = bytes_written_by(live.proc)
    answer = live.client.post("/admin/restore", content=bomb)
    written = bytes_written_by(live.proc) - before
    assert written < 8 << 20, f"{written} bytes written"  # the upload's spool, a few MiB unpacked, the audit row
    assert answer.status_code == 413 and "compressed more than 100 to 1" in answer.json()["detail"], answer.text
    now = stored_state(live.dir)
    assert now == files
    assert not [name for name in os.listdir(live.dir) if name.startswith(".restore")]


# ---- how long a value may be ---------------------------------------------------------------------


def repeated(char, count):
    """SQL for a text of `count` times `char`."""
    return f"replace(hex(zeroblob({count})), '00', '{char}')"


@pytest.mark.parametrize("over", [0, 1], ids=["at the bound", "one over"])
@pytest.mark.parametrize("table,column,bound", [
    ("organizations", "name", 256),
    ("users", "username", 256),
    ("api_keys", "name", 256),
    ("api_keys", "permissions", 16384),
    ("api_keys", "key_prefix", 16),
])
def test_restored_values_are_no_longer_than_the_routes_take(live, table, column, bound, over):
    """A 60 MB organisation name was restored, and every /admin/orgs answered 60 MB from then on."""
    archive = edited(live, "enterprise.db", f"UPDATE {table} SET {column} = {repeated('é', bound + over)};")
    files = stored_state(live.dir)
    answer = live.client.post("/admin/restore", content=archive)
    if not over:
        assert answer.status_code == 200, answer.text
        return
    assert answer.status_code == 400
    assert answer.json()["detail"] == (
        f"enterprise.db: table {table}, row 1: {column} is longer than this server's routes take")
    now = stored_state(live.dir)
    assert now == files


def test_a_megabytes_long_organisation_name_is_refused(live):
    archive = edited(live, "enterprise.db", "UPDATE organizations SET name = hex(randomblob(4 << 20));")
    assert live.client.post("/admin/restore", content=archive).status_code == 400
    assert len(live.client.get("/admin/orgs").content) < 4096


ROUTE_TEXTS = {
    "organisation id": ("/admin/orgs", lambda text: {"org_id": text, "name": "Named"}, 256, "Organization id"),
    "organisation name": ("/admin/orgs", lambda text: {"org_id": f"org-{len(text)}", "name": text}, 256,
                          "Organization name"),
    "user name": ("/admin/users", lambda text: {"username": text, "password": "long-enough-password"}, 256,
                  "Username"),
    "key name": ("/admin/api-keys", lambda text: {"name": text}, 256, "Key name"),
    # Kept as JSON text, with non-ASCII characters escaped: {"p": "..."} is the text and 9 more.
    "key permissions": ("/admin/api-keys", lambda text: {"name": "k", "permissions": {"p": "x" * (len(text) - 9)}},
                        16384, "Permissions"),
}


@pytest.mark.parametrize("over", [0, 1], ids=["at the bound", "one over"])
@pytest.mark.parametrize("case", list(ROUTE_TEXTS))
def test_the_routes_take_texts_up_to_the_same_bound(live, case, over):
    path, body, bound, what = ROUTE_TEXTS[case]
    answer = live.client.post(path, json=body("é" * (bound + over)))
    if over:
        assert (answer.status_code, answer.json()) == (400, {"detail": f"{what} must be at most {bound} characters"})
    else:
        assert answer.status_code == 200, answer.text


# The characters on either side of the control characters' edges, and whether a name may hold them.
NAME_CHARACTERS = {"U+0000": ("\x00", False), "U+000A": ("\n", False), "U+001F": ("\x1f", False),
                   "U+0020": (" ", True), "U+007E": ("~", True), "U+007F": ("\x7f", False)}


@pytest.mark.parametrize("code", list(NAME_CHARACTERS))
@pytest.mark.parametrize("case", [case for case in ROUTE_TEXTS if case != "key permissions"])
def test_the_routes_refuse_names_holding_control_characters(live, case, code):
    """User, organisation and key names took a NUL, which a C string ends at and no one can type."""
    path, body, bound, what = ROUTE_TEXTS[case]
    char, taken = NAME_CHARACTERS[code]
    answer = live.client.post(path, json=body(f"ab{char}cd"))
    if taken:
        assert answer.status_code == 200, answer.text
    else:
        assert (answer.status_code, answer.json()) == (
            400, {"detail": f"{what} must not hold control characters (it holds {code})"})


# Text columns of both databases, each of which the archive's rows fill (a byte sequence cut short).
# The archive's audit rows are not restored (the live trail is kept), so audit_log is not among them.
# Columns holding a file's name, or a source name taken from a folder's (source_file, a stamp's
# path, places, source names), held the system's bytes in the last version: they are restored as
# their text (test_stored_names.py).
NOT_UTF8 = [("enterprise.db", "users", "username"), ("enterprise.db", "organizations", "name"),
            ("enterprise.db", "api_keys", "name"),
            ("corpus.db", "chunks", "text"), ("corpus.db", "source_manifest", "entry")]


@pytest.mark.parametrize("member,table,column", NOT_UTF8, ids=[f"{t}.{c}" for _, t, c in NOT_UTF8])
def test_a_text_value_that_is_not_utf8_is_refused_and_writes_nothing(live, member, table, column):
    image = live.root / "not-utf8.db"
    image.write_bytes(live.members[member])
    with sqlite3.connect(image) as conn:
        changed = conn.execute(f"UPDATE {table} SET {column} = CAST(X'7A65627261C3' AS TEXT)").rowcount
    assert changed > 0
    archive = zip_of(dict(live.members, **{member: image.read_bytes()}))
    image.unlink()
    c = live.client
    before = stored_state(live.dir)
    response = c.post("/admin/restore", content=archive)
    assert response.status_code == 400, response.text
    assert f"{column} is not UTF-8 text" in response.json()["detail"] and member in response.json()["detail"]
    after = stored_state(live.dir)
    assert after == before
    assert list(users(live)) == ["admin"]


# Every name an archive brings, holding a character no route takes (a restore checked only their
# lengths, and brought ESC, BEL, NUL, newlines and right-to-left overrides into the console):
# (member, the change, the field the refusal names, the character).
CONTROL_NAMES = {
    "a user name with a right-to-left override": (
        "enterprise.db", "UPDATE users SET username = 'ad' || char(0x202E) || 'min'", "username", "U+202E"),
    "an organisation name with U+0085": (
        "enterprise.db", "UPDATE organizations SET name = name || char(0x85)", "name", "U+0085"),
    "an organisation id with BEL": (
        "enterprise.db", "UPDATE organizations SET org_id = org_id || char(7)", "org_id", "U+0007"),
    "a key name with ESC": ("enterprise.db", "UPDATE api_keys SET name = name || char(27) || '[2J'", "name", "U+001B"),
    "a user id with a newline": ("enterprise.db", "UPDATE users SET user_id = user_id || char(10)", "user_id", "U+000A"),
    "a source name of a row with U+2028": (
        "corpus.db", "UPDATE chunks SET source_name = source_name || char(0x2028)", "source_name", "U+2028"),
    "a source name in the manifest with U+2066": (
        "corpus.db", "UPDATE source_manifest SET name = name || char(0x2066)", "name", "U+2066"),
    "a source name of a place with NUL": (
        "corpus.db", "UPDATE source_places SET name = name || char(0)", "name", "U+0000"),
    "a source name of a stamp with DEL": (
        "corpus.db", "UPDATE file_stamps SET source_name = source_name || char(127)", "source_name", "U+007F"),
    "a source name in sources.json with U+200F": ("sources.json", "docs\u200f", "sources.json: a source name",
                                                  "U+200F"),
    "a user name with a zero-width space": (
        "enterprise.db", "UPDATE users SET username = 'ad' || char(0x200B) || 'min'", "username", "U+200B"),
    "a key name with a stray tag character": (
        "enterprise.db", "UPDATE api_keys SET name = name || char(0xE0041)", "name", "U+E0041"),
    "a source name in sources.json with U+FEFF": ("sources.json", "\ufeffdocs", "sources.json: a source name",
                                                  "U+FEFF"),
}


def with_manifest_name(world, name):
    manifest = json.loads(world.members["sources.json"])
    manifest[name] = manifest.pop("docs")
    return zip_of(dict(world.members, **{"sources.json": json.dumps(manifest).encode()}))


@pytest.mark.parametrize("case", list(CONTROL_NAMES))
def test_a_name_no_route_would_take_refuses_the_archive_and_writes_nothing(live, case):
    member, change, field, code = CONTROL_NAMES[case]
    if member == "sources.json":
        archive = with_manifest_name(live, json.loads(f'"{change}"'))
    else:
        image = live.root / "control-name.db"
        image.write_bytes(live.members[member])
        with contextlib.closing(sqlite3.connect(image)) as conn:
            assert conn.execute(change).rowcount > 0
            conn.commit()
        archive = zip_of(dict(live.members, **{member: image.read_bytes()}))
        image.unlink()
    before = stored_state(live.dir)
    response = live.client.post("/admin/restore", content=archive)
    assert response.status_code == 400, response.text
    detail = response.json()["detail"]
    assert f"{field} must not hold control characters (it holds {code})" in detail and member in detail
    assert stored_state(live.dir) == before
    assert list(users(live)) == ["admin"]


def test_names_in_any_script_are_restored(live):
    """The ordinary case beside the refusals: names that are not ASCII come back as they were."""
    scotland = "\U0001f3f4\U000e0067\U000e0062\U000e0073\U000e0063\U000e0074\U000e007f"
    names = {"user": "caf\u00e9 \u6771\u4eac", "org": f"\U0001f469\u200d\U0001f4bb e\u0301 {scotland}"}
    archive = edited(live, "enterprise.db",
                     f"UPDATE users SET username = '{names['user']}'; UPDATE organizations SET name = '{names['org']}';")
    response = live.client.post("/admin/restore", content=archive)
    assert response.status_code == 200, response.text
    assert list(users(live)) == [names["user"]]
    assert [o["name"] for o in live.client.get("/admin/orgs").json()["organizations"]] == [names["org"]]


def test_a_restore_keeps_what_each_path_means(live):
    """After a backup and restore into the same data directory, a file added to a restored folder
    source is seen by its change check, and the places of its files came back with the rows."""
    with sqlite3.connect(live.dir / "corpus.db") as conn:
        places = conn.execute("SELECT name, place FROM source_places").fetchall()
        files = conn.execute("SELECT COUNT(*) FROM file_places").fetchone()[0]
    assert places == [("docs", os.path.realpath(live.root / "docs"))]
    assert files == 1
    added = live.root / "docs" / "okapi.txt"
    added.write_text("Okapis live in the rainforest.\n")
    try:
        check = subprocess.run(
            [sys.executable, "-c", "import sys; from vexo_retrieval.corpus_store import CorpusStore; "
             "print('new:', CorpusStore(sys.argv[1]).check_for_changes('docs')['new'])", str(live.dir)],
            capture_output=True, text=True, timeout=120)
        assert check.returncode == 0, check.stderr
        assert f"new: {[str(added)]!r}" in check.stdout.splitlines()
    finally:
        added.unlink()


# ---- the places an archive names -------------------------------------------------------------------

KEPT = "kept as restored; not read again until ingested from the command line"


def unwalked(world):
    with contextlib.closing(sqlite3.connect(world.dir / "corpus.db")) as conn:
        return sorted(row[0] for row in conn.execute("SELECT CAST(place AS BLOB) FROM unwalked_places"))


# Each column that names a place, moved outside the allowed folders on its own ({docs} is the
# source's folder): the archive is taken whole, and the answer names what is kept unwalked.
PLACE_COLUMNS = {
    "source_places.place": ("corpus.db", "UPDATE source_places SET place = '/etc'", '"docs": {docs}', "/etc"),
    "source_places.path": ("corpus.db", "UPDATE source_places SET path = '/etc'", '"docs": /etc', "{docs}"),
    "source_manifest.path": ("corpus.db", "UPDATE source_manifest SET path = '/etc'", '"docs": {docs}', "{docs}"),
    "the path in source_manifest.entry": ("corpus.db", "UPDATE source_manifest SET entry = json_set(entry, '$.path', '/etc')",
                                          '"docs": {docs}', "{docs}"),
    "the path in sources.json": ("sources.json", "/etc", '"docs": {docs}', "{docs}"),
    "chunks.source_file": ("corpus.db", "UPDATE chunks SET source_file = '/etc/passwd'", '"docs": {docs}', "{docs}"),
    "file_places.root": ("corpus.db", "UPDATE file_places SET root = '/etc'", '"docs": {docs}', "{docs}"),
    "file_places.place": ("corpus.db", "UPDATE file_places SET place = '/etc/passwd'", '"docs": {docs}', "{docs}"),
    # A stamp names no source; its place alone is said.
    "file_stamps.path": ("corpus.db", "UPDATE file_stamps SET path = '/etc/passwd'", None, None),
    # Below the folder by its text only: ".." leads out of it.
    "chunks.source_file through '..'": ("corpus.db", "UPDATE chunks SET source_file = '{docs}/../../../../etc/passwd'",
                                        '"docs": {docs}', "{docs}"),
    "file_places.place through '..'": ("corpus.db", "UPDATE file_places SET place = '{docs}/../../../../etc/passwd'",
                                       '"docs": {docs}', "{docs}"),
    "file_places.source_file through '..'": ("corpus.db",
                                             "UPDATE file_places SET source_file = '{docs}/../../../../etc/passwd'",
                                             '"docs": {docs}', "{docs}"),
}


def with_manifest_path(world, path):
    manifest = json.loads(world.members["sources.json"])
    manifest["docs"]["path"] = path
    return zip_of(dict(world.members, **{"sources.json": json.dumps(manifest).encode()}))


@pytest.mark.parametrize("column", list(PLACE_COLUMNS))
def test_each_place_an_archive_names_is_checked_on_its_own(live, column):
    member, change, said, marked = PLACE_COLUMNS[column]
    docs = os.path.realpath(live.root / "docs")
    change = change.format(docs=docs)
    archive = with_manifest_path(live, change) if member == "sources.json" else edited(live, member, change)
    response = live.client.post("/admin/restore", content=archive)
    assert response.status_code == 200, response.text
    expected = [f"source {said.format(docs=docs)} {KEPT}"] if said else [f"/etc/passwd {KEPT}"]
    assert response.json()["kept_unwalked"] == expected
    assert unwalked(live) == ([marked.format(docs=docs).encode()] if marked else [])
    # Kept whole: listed and found as the archive holds them.
    assert [s["name"] for s in live.client.get("/sources").json()["sources"]] == ["docs"]
    found = live.client.get("/search", params={"query": "zebras graze"}).json()["results"]
    assert found and "Zebras" in found[0]["text"]


# Places as the system names them: bytes that are not UTF-8 are a file's name (held as its text,
# a stray byte as \xNN), a '..' after what does not exist names nothing, an address as written may
# point at this machine.
KEPT_PLACES = {
    "a name that is not UTF-8": "CAST(X'2F6574632FFF' AS TEXT)",  # /etc/\xff
    "'..' after a folder that does not exist": "CAST('{docs}/' || X'FFFE' || '/../../../etc' AS TEXT)",
    "a loopback address": "'http://127.0.0.1:9/admin'",
}


@pytest.mark.parametrize("case", list(KEPT_PLACES))
def test_places_this_server_may_not_walk_are_kept_unwalked(live, case):
    place_sql = KEPT_PLACES[case].format(docs=os.path.realpath(live.root / "docs"))
    archive = edited(live, "corpus.db", f"UPDATE source_places SET place = {place_sql}, path = {place_sql}; "
                                        f"UPDATE source_manifest SET path = {place_sql};")
    response = live.client.post("/admin/restore", content=archive)
    assert response.status_code == 200, response.text
    place = sqlite3.connect(":memory:").execute(f"SELECT CAST({place_sql} AS BLOB)").fetchone()[0]
    text = place.decode("utf-8", "backslashreplace")
    assert response.json()["kept_unwalked"] == [f"source \"docs\": {text} {KEPT}"]
    assert unwalked(live) == [text.encode()]


# Values that cannot be a place refuse the archive, naming the field, and write nothing.
NOT_PLACES = {
    "a NUL in a root": ("corpus.db", "UPDATE source_places SET place = place || char(0) || '/etc'",
                        "source_places.place holds a NUL character"),
    "a NUL in a file": ("corpus.db", "UPDATE chunks SET source_file = source_file || char(0)",
                        "chunks.source_file holds a NUL character"),
    "an entry's path that is no text": ("corpus.db", "UPDATE source_manifest SET entry = json_set(entry, '$.path', 7)",
                                        "source_manifest.entry of \"docs\"'s path is not text"),
    "a sources.json path that is no text": ("sources.json", 7, "the entry of \"docs\"'s path is not text"),
}


@pytest.mark.parametrize("case", list(NOT_PLACES))
def test_a_value_that_cannot_be_a_place_refuses_the_archive(live, case):
    member, change, detail = NOT_PLACES[case]
    archive = with_manifest_path(live, change) if member == "sources.json" else edited(live, member, change)
    c = live.client
    before = stored_state(live.dir)
    response = c.post("/admin/restore", content=archive)
    assert response.status_code == 400 and detail in response.json()["detail"], response.text
    assert stored_state(live.dir) == before


def test_a_source_kept_unwalked_is_never_read_until_ingested_again(live, tmp_path):
    """Outside the allowed folders: no change check, refresh or watcher of another process looks
    at it; an ingest of it from the command line reads it and walks it again."""
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "zebra.txt").write_text("Zebras graze on the savanna in large herds.\n")
    place = os.path.realpath(outside)
    archive = edited(live, "corpus.db", f"UPDATE source_places SET place = '{place}', path = '{place}'; "
                                        f"UPDATE source_manifest SET path = '{place}';")
    assert live.client.post("/admin/restore", content=archive).json()["kept_unwalked"] == [
        f'source "docs": {place} {KEPT}']
    (outside / "okapi.txt").write_text("Okapis live in the rainforest.\n")
    probe = ("import sys; from vexo_retrieval.corpus_store import CorpusStore; s = CorpusStore(sys.argv[1]); "
             "print('changes:', s.check_for_changes('docs')); print('refreshed:', s.refresh_source('docs')); "
             "s._poll_watched_sources()")
    looked = subprocess.run([sys.executable, "-c", probe, str(live.dir)], capture_output=True, text=True, timeout=120)
    assert looked.returncode == 0, looked.stderr
    assert "changes: {'new': [], 'changed': [], 'deleted': []}" in looked.stdout
    assert f'source "docs": {place} {KEPT}' in looked.stdout
    assert "okapi" not in looked.stdout.lower()
    env = dict(os.environ, VEXO_DATA_DIR=str(live.dir))
    again = subprocess.run([sys.executable, "-m", "vexo_retrieval", "ingest", place, "--name", "docs"], env=env,
                           capture_output=True, text=True, timeout=300)
    assert again.returncode == 0, again.stderr
    assert unwalked(live) == [], again.stdout + again.stderr
    (outside / "gnu.txt").write_text("Gnus migrate across the plains.\n")
    looked = subprocess.run([sys.executable, "-c", probe, str(live.dir)], capture_output=True, text=True, timeout=120)
    assert f"'new': [{str(outside / 'gnu.txt')!r}]" in looked.stdout, looked.stdout + looked.stderr
