"""What a caller without credentials can cost a real server on 127.0.0.1: every text an audit row
keeps is cut to a fixed length, sign-ins sent at once get no more password checks than sign-ins
sent one after another, bodies that are no sign-in count against their client, and the Host
refusal leaves its audit row like every other answer of 400 or more."""

import json
import os
import socket

import httpx
import pytest

from test_enterprise_http import ADMIN_PASSWORD
from test_web_server_limits import Served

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


@pytest.mark.parametrize("body,content_type", [
    (b"username=admin&password=x", "application/x-www-form-urlencoded"),
    (b"not json at all", "application/json"),
    (b'["admin", "guess"]', "application/json"),
    (b"", "application/json"),
    (b"", None),
], ids=["form", "not JSON", "JSON list", "empty JSON body", "no body"])
def test_bodies_that_are_no_sign_in_count_against_their_client(served, body, content_type):
    """They answered 422 and cost nothing: a client could send them between guesses for free."""
    statuses = [send_at_once(served.port, [raw_sign_in(body, content_type)])[0] for _ in range(5)]
    assert statuses == [422] * 5
    assert send_at_once(served.port, [raw_sign_in(sign_in_body("admin", ADMIN_PASSWORD))]) == [429]
    rows = audit(served, action="POST /admin/login").json()["audit"]
    assert [r["detail"] for r in rows] == ["refused (too many failed sign-ins)"] + ["status=422"] * 5
    assert {r["ip"] for r in rows} == {"127.0.0.1"}


# ---- the audit log's size -----------------------------------------------------------------------------


def test_audit_rows_keep_bounded_texts_whatever_a_caller_sends(served):
    """40 sign-ins with 4 MiB names grew enterprise.db by 172 MB, and unknown 60 KB paths were kept
    whole; the console's default audit view then answered 127 MB."""
    before = stored_bytes(served.data_dir)
    huge_name = "n" * (4 << 20)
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
