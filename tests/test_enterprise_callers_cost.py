"""What a caller without credentials can cost a real server on 127.0.0.1: every text an audit row
keeps is cut to a fixed length, sign-ins sent at once get no more password checks than sign-ins
sent one after another, bodies that are no sign-in count against their client, and the Host
refusal leaves its audit row like every other answer of 400 or more."""

import json
import os
import socket
import subprocess
import sys
import time

import httpx
import pytest

from test_enterprise_http import ADMIN_PASSWORD
from test_web_server_limits import Served, free_port

CUT_MARK = "\u2026[cut]"
KEPT_CHARS = 512


def on_one_core():
    """For the child: all its threads on one core, so requests sent at once truly wait on each
    other, as on a small machine."""
    core = min(os.sched_getaffinity(0))
    return lambda: os.sched_setaffinity(0, {core})


@pytest.fixture
def served(tmp_path):
    """The server with the enterprise layer, on one core, set up; `key` is the first admin's."""
    server = Served(tmp_path, preexec_fn=on_one_core(), VEXO_ENTERPRISE="1")
    server.data_dir = tmp_path
    server.key = {"X-API-Key": httpx.post(f"{server.base}/admin/bootstrap", timeout=10).json()["api_key"]}
    yield server
    server.stop()


def audit(served, **params):
    answer = httpx.get(f"{served.base}/admin/audit", params=params, headers=served.key, timeout=60)
    assert answer.status_code == 200, answer.text
    return answer


def stored_bytes(data_dir):
    return sum(os.path.getsize(p) for p in (data_dir / "enterprise.db", data_dir / "enterprise.db-wal") if p.exists())


def raw_sign_in(body, content_type="application/json"):
    head = f"POST /admin/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: {len(body)}\r\nConnection: close\r\n"
    if content_type:
        head += f"Content-Type: {content_type}\r\n"
    return head.encode() + b"\r\n" + body


def sign_in_body(username, password):
    return json.dumps({"username": username, "password": password}).encode()


def status_of(sock):
    """The status code of the answer on the socket, read until its status line is in."""
    sock.settimeout(300)
    data = b""
    while b"\r\n" not in data:
        piece = sock.recv(4096)
        assert piece, f"the server closed without an answer: {data!r}"
        data += piece
    return int(data.split(b" ", 2)[1])


def send_at_once(port, requests):
    """Every request on a connection of its own, all connected first and sent one right after
    another before any answer is read; the status codes in the order sent."""
    socks = [socket.create_connection(("127.0.0.1", port), timeout=30) for _ in requests]
    try:
        for sock, request in zip(socks, requests):
            sock.sendall(request)
        return [status_of(sock) for sock in socks]
    finally:
        for sock in socks:
            sock.close()


# ---- sign-ins --------------------------------------------------------------------------------------


def test_sign_ins_sent_at_once_get_no_more_checks_than_a_sequence(served):
    """40 wrong passwords for one name at once used to be checked all 40 (39 x 401, 0 x 429), and a
    right password sent with them got in. Each attempt now takes its place before its check."""
    wrong = [raw_sign_in(sign_in_body("admin", f"wrong-guess-{i}")) for i in range(40)]
    statuses = send_at_once(served.port, wrong + [raw_sign_in(sign_in_body("admin", ADMIN_PASSWORD))])
    checked = statuses[:40].count(401)
    assert 1 <= checked <= 5 and statuses[:40].count(429) == 40 - checked, statuses
    assert statuses[40] == 429, "the right password sent with the burst got past the limit"
    rows = audit(served, action="POST /admin/login", limit=100).json()["audit"]
    details = [r["detail"] for r in rows]
    assert details.count("refused (invalid credentials)") == checked
    assert details.count("refused (too many failed sign-ins)") == 41 - checked


@pytest.mark.parametrize("body,content_type,status", [
    (b"username=admin&password=x", "application/x-www-form-urlencoded", 422),
    (b"not json at all", "application/json", 422),
    (b'["admin", "guess"]', "application/json", 422),
    (b"", "application/json", 422),
    (b"", None, 422),
    # Bodies the framework cannot read at all: they answered 400 and were never counted.
    (b'{"username": "\xff\xfe", "password": "x"}', "application/json", 400),
    (b'{"username": ' + b"9" * 5000 + b', "password": "x"}', "application/json", 400),
], ids=["form", "not JSON", "JSON list", "empty JSON body", "no body", "not UTF-8", "5,000-digit name"])
def test_bodies_that_are_no_sign_in_count_against_their_client(served, body, content_type, status):
    """They answered 422 and cost nothing: a client could send them between guesses for free."""
    statuses = [send_at_once(served.port, [raw_sign_in(body, content_type)])[0] for _ in range(5)]
    assert statuses == [status] * 5
    assert send_at_once(served.port, [raw_sign_in(sign_in_body("admin", ADMIN_PASSWORD))]) == [429]
    rows = audit(served, action="POST /admin/login").json()["audit"]
    assert [r["detail"] for r in rows] == ["refused (too many failed sign-ins)"] + [f"status={status}"] * 5
    assert {r["ip"] for r in rows} == {"127.0.0.1"}


def nested(depth):
    return json.loads("[" * depth + "]" * depth)


# What a JSON body may build, just within each bound and just past it, on each kind of caller:
# (road, the body's extra field, its status). A sign-in's object holds its name and password
# (depth 1 and 3 values besides the field), an organisation's its id and name (1 and 3 besides).
BODY_SHAPES = {
    "sign-in nested 4 deep": ("sign-in", nested(3), 401),
    "sign-in nested 5 deep": ("sign-in", nested(4), 400),
    "sign-in of 64 values": ("sign-in", ["a"] * 61, 401),
    "sign-in of 65 values": ("sign-in", ["a"] * 62, 400),
    "an admin's body nested 32 deep": ("admin", nested(31), 200),
    "an admin's body nested 33 deep": ("admin", nested(32), 400),
    "an admin's body of 100,000 values": ("admin", [0] * 99996, 200),
    "an admin's body of 100,001 values": ("admin", [0] * 99997, 400),
    # In UTF-16, which Python's reader takes too, U+0122 is the bytes 22 01: the scan took what
    # followed it for text, and 5,000 lists passed a bound of 64.
    "sign-in in UTF-16 with 5,000 lists after U+0122": ("sign-in", ["\u0122"] + [[]] * 5000, 400, "utf-16-le"),
    "an admin's body in UTF-16": ("admin", "\u0122", 400, "utf-16-le"),
}


@pytest.mark.parametrize("case", list(BODY_SHAPES))
def test_a_body_is_measured_before_anything_is_built_from_it(served, case):
    """900 sign-ins whose 64 KiB name was a list of empty lists grew the server by 1,460 MB, and an
    admin's 8 MiB bodies of that shape cost 190 MB each: every list costs the server fifty bytes or
    more. Bodies past the bounds are refused on their bytes; a refused sign-in still counts."""
    road, extra, status, *encoding = BODY_SHAPES[case]
    if road == "sign-in":
        path, headers, body = "/admin/login", {}, {"username": extra, "password": "x"}
    else:
        path, headers, body = "/admin/orgs", served.key, {"org_id": "org", "name": "Org", "extra": extra}

    def post():
        return httpx.post(f"{served.base}{path}", content=json.dumps(body, ensure_ascii=False).encode(*encoding),
                          timeout=60, headers={**headers, "Content-Type": "application/json"})

    answer = post()
    assert answer.status_code == status, answer.text
    if status == 400:
        assert answer.json()["detail"].startswith("The request body "), answer.text
    if road == "sign-in" and status == 400:
        for _ in range(4):
            post()
        assert send_at_once(served.port, [raw_sign_in(sign_in_body("admin", ADMIN_PASSWORD))]) == [429]
        rows = audit(served, action="POST /admin/login").json()["audit"]
        assert [r["detail"] for r in rows] == ["refused (too many failed sign-ins)"] + ["status=400"] * 5


# ---- the audit log's size -----------------------------------------------------------------------------


def test_audit_rows_keep_bounded_texts_whatever_a_caller_sends(served):
    """40 sign-ins with 4 MiB names grew enterprise.db by 172 MB, and unknown 60 KB paths were kept
    whole; the console's default audit view then answered 127 MB. (A sign-in body is now capped
    at 64 KiB: the names here are as long as it lets through.)"""
    before = stored_bytes(served.data_dir)
    huge_name = "n" * 60000
    long_path = "/" + "p" * 60000
    with httpx.Client(base_url=served.base, timeout=120) as client:
        sign_ins = [client.post("/admin/login", json={"username": huge_name, "password": "wrong-guess"}).status_code
                    for _ in range(20)]
        paths = [client.get(long_path).status_code for _ in range(20)]
    grown = stored_bytes(served.data_dir) - before
    assert grown < 4 << 20, f"the audit store grew by {grown} bytes"
    assert set(sign_ins) <= {401, 429} and paths == [401] * 20

    answer = audit(served)
    rows = answer.json()["audit"]
    assert len(rows) == 40 and len(answer.content) < 256 << 10
    assert {r["username"] for r in rows[20:]} == {"n" * KEPT_CHARS + CUT_MARK}
    assert {(r["action"], r["resource"], r["detail"]) for r in rows[:20]} == {
        ("GET " + long_path[:KEPT_CHARS - 4] + CUT_MARK, "", "unauthorized")}
    # The filter finds the rows of a name by the name as it was sent.
    assert audit(served, username=huge_name[:2000]).json()["count"] == 20


# ---- the Host refusal -----------------------------------------------------------------------------------


@pytest.mark.parametrize("method,path,keyed", [
    ("GET", "/health", False),
    ("POST", "/admin/login", False),
    ("GET", "/stats", True),
], ids=["open route", "sign-in", "guarded route with a key"])
def test_the_host_refusal_leaves_its_audit_row(served, method, path, keyed):
    """A rebinding page's requests answered 400 below the layer that audits, and left no trace."""
    headers = {"Host": "evil.example", **(served.key if keyed else {})}
    answer = httpx.request(method, f"{served.base}{path}", headers=headers, json={}, timeout=30)
    assert answer.status_code == 400
    rows = audit(served, limit=1).json()["audit"]
    assert rows, "the refusal left no audit row"
    row = rows[0]
    assert (row["action"], row["detail"], row["ip"]) == (f"{method} {path}", "status=400", "127.0.0.1")


# ---- floods against the tables that bound them ------------------------------------------------------

# The server with its tables cut down before it serves (a module attribute read at start, as the
# real sizes are), so a flood of a few hundred requests shows the bound a hundred thousand would.
# With a stopped clock the throttle sees every sign-in at the same instant, however long a busy
# machine takes between them: no block ends during a flood, and the counts are the schedule's.
SMALL_TABLES_SERVER = """
import sys
from vexo_retrieval import enterprise, server
audit_rows, sign_in_records, clock_stopped = (int(n) for n in sys.argv[1:4])
if audit_rows:
    enterprise.AUDIT_MAX_ENTRIES = audit_rows
if sign_in_records:
    enterprise._sign_ins = enterprise._native.SignInThrottle(sign_in_records)
if clock_stopped:
    stopped_at = enterprise._clock()
    enterprise._clock = lambda: stopped_at
sys.exit(server.main(sys.argv[4:]))
"""


class SmallTables(Served):
    def __init__(self, data_dir, audit_rows=0, sign_in_records=0, clock_stopped=False, **env):
        self.port = free_port()
        self.base = f"http://127.0.0.1:{self.port}"
        environment = dict(os.environ, VEXO_DATA_DIR=str(data_dir), VEXO_ADMIN_PASSWORD=ADMIN_PASSWORD,
                           VEXO_ENTERPRISE="1", **env)
        self.proc = subprocess.Popen(
            [sys.executable, "-c", SMALL_TABLES_SERVER, str(audit_rows), str(sign_in_records), str(int(clock_stopped)),
             "--serve", "--port", str(self.port)],
            env=environment, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        deadline = time.monotonic() + 60
        while True:
            try:
                if httpx.get(f"{self.base}/health", timeout=2).status_code == 200:
                    break
            except httpx.TransportError:
                pass
            assert self.proc.poll() is None and time.monotonic() < deadline, self.proc.stderr.read().decode()
            time.sleep(0.1)
        self.data_dir = data_dir
        self.key = {"X-API-Key": httpx.post(f"{self.base}/admin/bootstrap", timeout=10).json()["api_key"]}


def status_from(port, request, source="127.0.0.1"):
    """The status of one request sent on a connection of its own from the source address."""
    with socket.create_connection(("127.0.0.1", port), timeout=30, source_address=(source, 0)) as sock:
        sock.sendall(request)
        return status_of(sock)


def forwarded_sign_in(body, forwarded_for):
    head = raw_sign_in(body).split(b"\r\n\r\n", 1)[0]
    return head + f"\r\nX-Forwarded-For: {forwarded_for}\r\n\r\n".encode() + body


def lock_admin(served):
    wrong = [status_from(served.port, raw_sign_in(sign_in_body("admin", f"wrong-{i}")), "127.9.0.1")
             for i in range(6)]
    assert wrong == [401] * 5 + [429], wrong


def checks_left_for_admin(served):
    """Wrong passwords for "admin", six at once from six fresh addresses: how many were checked.
    A remembered lock lets none through (its block has not ended), a forgotten one five."""
    socks = [socket.create_connection(("127.0.0.1", served.port), timeout=30, source_address=(f"127.8.0.{i}", 0))
             for i in range(1, 7)]
    try:
        for i, sock in enumerate(socks):
            sock.sendall(raw_sign_in(sign_in_body("admin", f"late-guess-{i}")))
        return [status_of(sock) for sock in socks].count(401)
    finally:
        for sock in socks:
            sock.close()


FLOOD = 300


def flood_from_many_addresses(served):
    """Each address one body that is no sign-in (422) and one guess at a name of its own (401)."""
    statuses = []
    for i in range(FLOOD):
        source = f"127.1.{i // 250}.{i % 250 + 1}"
        statuses.append(status_from(served.port, raw_sign_in(b""), source))
        statuses.append(status_from(served.port, raw_sign_in(sign_in_body(f"made-up-{i}", "guess")), source))
    assert statuses.count(422) == FLOOD and statuses.count(401) == FLOOD, sorted(set(statuses))


def flood_from_one_network_behind_a_proxy(served):
    """Every forwarded address another one of one IPv6 /64: one client, refused after its five."""
    statuses = [status_from(served.port, forwarded_sign_in(sign_in_body(f"made-up-{i}", "guess"), f"2001:db8::{i:x}"))
                for i in range(FLOOD)]
    assert statuses.count(401) == 5 and statuses.count(429) == FLOOD - 5, sorted(set(statuses))


@pytest.mark.parametrize("flood,env", [
    (flood_from_many_addresses, {}),
    (flood_from_one_network_behind_a_proxy, {"VEXO_TRUSTED_PROXIES": "127.0.0.1"}),
], ids=["many addresses", "one IPv6 /64 behind a trusted proxy"])
def test_no_flood_makes_the_throttle_forget_a_locked_name(tmp_path, flood, env):
    """110,000 sign-ins from addresses of their own (or forwarded from one /64) flushed the table,
    and "admin" got five fresh password checks. The tables here hold 40 records each. (On a busy
    machine the flood once outlasted a block of the schedule, and the /64 got a sixth check.)"""
    served = SmallTables(tmp_path, sign_in_records=40, clock_stopped=True, **env)
    try:
        lock_admin(served)
        flood(served)
        assert checks_left_for_admin(served) == 0
    finally:
        served.stop()


def test_floods_without_credentials_never_push_out_an_authenticated_row(tmp_path):
    """At the cap the log dropped the oldest rows of any kind once its "unauthorized" ones were
    gone: floods of 404, 422, 429, 400 and failed sign-ins removed the admin's earlier rows. The
    log here holds 100 rows."""
    served = SmallTables(tmp_path, audit_rows=100)
    try:
        with httpx.Client(base_url=served.base, timeout=60) as client:
            made = client.post("/admin/users", headers=served.key,
                               json={"username": "witness", "password": "long-enough-password"})
            assert made.status_code == 200, made.text
            statuses = set()
            for i in range(60):
                statuses.add(client.get(f"/no/such/route/{i}").status_code)
                statuses.add(client.get("/models").status_code)  # open, and not served here
                statuses.add(client.post("/admin/login", content=b"").status_code)
                statuses.add(client.post("/admin/login", json={"username": "admin", "password": "x"}).status_code)
                statuses.add(client.post("/admin/bootstrap", json={}).status_code)
                statuses.add(client.post("/admin/login", content=b"{" * (OPEN_CAP + 1)).status_code)
        rows = audit(served, limit=-1).json()["audit"]
        assert len(rows) <= 100
        assert ("POST /admin/users", "status=200", "admin") in [(r["action"], r["detail"], r["username"]) for r in rows]
        assert statuses == {400, 401, 404, 413, 422, 429}, statuses
    finally:
        served.stop()


# ---- bodies without credentials -------------------------------------------------------------------------

OPEN_CAP = 64 << 10


def body_of(length, **fields):
    """A JSON object of exactly `length` bytes: the fields, and a filler field that pads it."""
    empty = json.dumps({**fields, "pad": ""}).encode()
    return json.dumps({**fields, "pad": "p" * (length - len(empty))}).encode()


def posted(port, path, body, chunked, headers=""):
    """The status of a POST of the body, with Content-Length or in 16 KiB chunks."""
    head = f"POST {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nConnection: close\r\n{headers}"
    with socket.create_connection(("127.0.0.1", port), timeout=30) as sock:
        try:
            if chunked:
                sock.sendall((head + "Transfer-Encoding: chunked\r\n\r\n").encode())
                for at in range(0, len(body), 16 << 10):
                    piece = body[at:at + (16 << 10)]
                    sock.sendall(f"{len(piece):x}\r\n".encode() + piece + b"\r\n")
                sock.sendall(b"0\r\n\r\n")
            else:
                sock.sendall(f"{head}Content-Length: {len(body)}\r\n\r\n".encode() + body)
        except (BrokenPipeError, ConnectionResetError):
            pass  # refused part-way: the answer is already there
        return status_of(sock)


@pytest.mark.parametrize("chunked", [False, True], ids=["Content-Length", "chunked"])
@pytest.mark.parametrize("path,fields,accepted", [
    ("/admin/login", {"username": "nobody", "password": "wrong-guess"}, 401),
    ("/admin/bootstrap", {"password": "short"}, 400),  # read, and refused for its too short password
], ids=["sign-in", "first-run set-up"])
def test_bodies_without_credentials_have_a_small_cap(tmp_path, path, fields, accepted, chunked):
    """99 connections of one address each sending an 8 MiB sign-in held 1.5 GB of the server's
    memory. A body that comes without credentials may be 64 KiB; one byte more is 413."""
    served = Served(tmp_path, VEXO_ENTERPRISE="1")
    try:
        assert posted(served.port, path, body_of(OPEN_CAP, **fields), chunked) == accepted
        assert posted(served.port, path, body_of(OPEN_CAP + 1, **fields), chunked) == 413
        if path == "/admin/login":
            key = {"X-API-Key": httpx.post(f"{served.base}/admin/bootstrap", timeout=10).json()["api_key"]}
            # An authenticated caller's body keeps the server's ordinary cap.
            big = body_of(4 * OPEN_CAP, org_id="bulky", name="Bulky")
            assert posted(served.port, "/admin/orgs", big, chunked, f"X-API-Key: {key['X-API-Key']}\r\n") == 200
    finally:
        served.stop()
