"""What the web server lets its callers reach and how it stops: with the enterprise layer on, an
ingest reads only the folders the operator names and fetches only public addresses; SIGTERM and
SIGKILL end it with its clones; clients that send headers a byte at a time are dropped."""

import contextlib
import http.server
import os
import selectors
import signal
import socket
import sqlite3
import subprocess
import sys
import threading
import time
from concurrent.futures import ThreadPoolExecutor
from types import SimpleNamespace

import httpx
import pytest
from fastapi.testclient import TestClient

from silent_listener import Silent
from test_enterprise_http import ADMIN_PASSWORD, fresh_gateway, free_port
from vexo_retrieval import _http_limits, server

PAGE = b"<html><head><title>Herds</title></head><body><p>Zebras graze on the savanna in herds.</p></body></html>"


class CountingSite:
    """An HTTP server on a loopback address that counts what reaches it; `redirect` sends every
    request elsewhere."""

    def __init__(self, host="127.0.0.1", redirect=None):
        self.hits = []
        site = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                site.hits.append(self.path)
                if redirect:
                    self.send_response(302)
                    self.send_header("Location", redirect)
                    self.end_headers()
                    return
                self.send_response(200)
                self.send_header("Content-Type", "text/html; charset=utf-8")
                self.send_header("Content-Length", str(len(PAGE)))
                self.end_headers()
                self.wfile.write(PAGE)

            def log_message(self, *args):
                pass

        self.httpd = http.server.ThreadingHTTPServer((host, 0), Handler)
        self.base = f"http://{host}:{self.httpd.server_port}"
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


@pytest.fixture
def guarded(tmp_path, monkeypatch):
    fresh_gateway(monkeypatch, tmp_path)
    app = server.create_app(enterprise=True)
    client = TestClient(app)
    key = client.post("/admin/bootstrap", json={"password": ADMIN_PASSWORD}).json()["api_key"]
    db = app.state.enterprise
    editor = db.create_user("ed", "editor-password", "editor")
    client.headers["X-API-Key"] = db.create_api_key(editor["user_id"], "ed")["api_key"]
    site = CountingSite()
    sites = [site, CountingSite("127.0.0.2", redirect=site.base + "/page.html")]
    yield SimpleNamespace(client=client, dir=tmp_path, admin_key=key, site=sites[0], other=sites[1], mp=monkeypatch)
    for s in sites:
        s.close()


def ingest(world, path):
    return world.client.post("/ingest", json={"paths": [path], "name": "x"})


# (allowance, address built from the sites, the refusal's words or None when it is fetched)
ADDRESSES = [
    ("", lambda w: w.site.base + "/page.html", "127.0.0.1, a loopback address"),
    ("", lambda w: w.site.base.replace("127.0.0.1", "localhost") + "/page.html", "a loopback address"),
    ("", lambda w: w.site.base.replace("127.0.0.1", "[::ffff:127.0.0.1]") + "/page.html", "127.0.0.1"),
    ("", lambda w: "http://[::1]:9/page.html", "::1, a loopback address"),
    ("", lambda w: "http://0.0.0.0:9/page.html", "an unspecified address"),
    ("", lambda w: "http://169.254.169.254/latest/meta-data", "a link-local address"),
    ("", lambda w: "http://10.20.30.40/page.html", "a private address"),
    ("", lambda w: w.site.base + "/repo.git", "127.0.0.1, a loopback address"),
    ("", lambda w: w.site.base.replace("127.0.0.1", "localhost") + "/repo.git", "a loopback address"),
    ("127.0.0.2", lambda w: w.other.base + "/moved.html", "127.0.0.1, a loopback address"),  # redirected
    ("127.0.0.1", lambda w: w.site.base + "/page.html", None),
    ("127.0.0.0/8, ::1", lambda w: w.site.base + "/page.html", None),
    ("1", lambda w: w.site.base + "/page.html", None),
]


@pytest.mark.parametrize("allowance,address,refusal", ADDRESSES,
                         ids=[f"{a or 'none'}-{i}" for i, (a, _, _) in enumerate(ADDRESSES)])
def test_ingested_addresses_must_be_public_unless_allowed(guarded, allowance, address, refusal):
    guarded.mp.setenv("VEXO_ALLOW_PRIVATE_URLS", allowance)
    response = ingest(guarded, address(guarded))
    if refusal is None:
        assert response.status_code == 200 and response.json()["chunks"] > 0, response.text
        assert guarded.site.hits == ["/page.html"]
        return
    assert response.status_code == 400, response.text
    assert refusal in response.json()["detail"] and "VEXO_ALLOW_PRIVATE_URLS" in response.json()["detail"]
    assert guarded.site.hits == []  # nothing reached the private address, git's requests included


def test_a_bad_allowance_is_a_clear_error(guarded):
    guarded.mp.setenv("VEXO_ALLOW_PRIVATE_URLS", "the office network")
    response = ingest(guarded, guarded.site.base + "/page.html")
    assert response.status_code == 400 and "not an address or network" in response.json()["detail"]
    assert guarded.site.hits == []


def test_local_paths_must_lie_in_the_ingest_roots(guarded, tmp_path):
    root, secret = tmp_path / "shared", tmp_path / "secret"
    for folder in (root / "docs", secret):
        folder.mkdir(parents=True)
        (folder / "notes.txt").write_text("Zebras graze on the savanna in herds.\n")
    (root / "link").symlink_to(secret)
    (root / "docs" / "leak.txt").symlink_to(secret / "notes.txt")
    guarded.mp.setenv("VEXO_INGEST_ROOTS", os.pathsep.join([str(root), str(tmp_path / "missing")]))
    for refused in ["/etc", str(secret), f"{root}/../secret", str(root / "link"), str(root / "link" / "notes.txt"),
                    "~", str(root) + "x"]:
        response = ingest(guarded, refused)
        assert response.status_code == 403 and "VEXO_INGEST_ROOTS" in response.json()["detail"], refused
    accepted = ingest(guarded, str(root / "docs"))
    assert accepted.status_code == 200 and accepted.json()["files"] == 1  # the symlink out is not followed
    assert ingest(guarded, str(root / "docs" / "nothing-here")).status_code == 400  # inside: an ordinary not-found
    guarded.mp.delenv("VEXO_INGEST_ROOTS")
    refused = ingest(guarded, str(root / "docs"))
    assert refused.status_code == 403 and "VEXO_INGEST_ROOTS" in refused.json()["detail"]


# A source name as sent, and the answer: text of up to 256 characters (the bound of every other
# name a caller gives) without control characters, or 400 naming the field. "ab\u0000cd" was
# stored as a source named ab\0cd, and so were U+0001, newlines, ESC and DEL.
SOURCE_NAMES = [
    (["docs"], 400, "name must be text"),
    ({"n": "docs"}, 400, "name must be text"),
    (7, 400, "name must be text"),
    (True, 400, "name must be text"),
    ("n" * 257, 400, "name must be at most 256 characters"),
    ("n" * 256, 200, None),
    ("\u00e9" * 256, 200, None),
    (None, 200, None),
    ("ab\u0000cd", 400, "Source name must not hold control characters (it holds U+0000)"),
    ("ab\rcd", 400, "Source name must not hold control characters (it holds U+000D)"),
    ("ab\u001fcd", 400, "Source name must not hold control characters (it holds U+001F)"),
    ("ab\u007fcd", 400, "Source name must not hold control characters (it holds U+007F)"),
    ("ab cd~", 200, None),
]


@pytest.mark.parametrize("name,status,detail", SOURCE_NAMES,
                         ids=["list", "map", "number", "boolean", "257 characters", "256 characters",
                              "256 two-byte characters", "null", "NUL", "carriage return", "U+001F", "DEL",
                              "space and tilde"])
def test_the_ingest_name_is_text_of_bounded_length(guarded, name, status, detail):
    docs = guarded.dir / "docs"
    docs.mkdir()
    (docs / "a.txt").write_text("Zebras graze on the savanna.\n")
    response = guarded.client.post("/ingest", json={"paths": [str(docs)], "name": name})
    assert response.status_code == status, response.text
    sources = [s["name"] for s in guarded.client.get("/sources").json()["sources"]]
    if detail is not None:
        assert response.json()["detail"] == detail and sources == []
    else:
        assert sources == [name or "docs"]


# (the path asked for, below the served folder "srv"; the answer's status; the file read, or None)
# "allowed/link" leads two levels down, to allowed/x/y; "allowed/out" leads out, to srv/elsewhere/deep.
DOT_DOT_AFTER_LINKS = [
    ("allowed/link/../../private", 200, "allowed/private/shared.txt"),  # the text's parent would be srv/private
    ("allowed/link/../y/../../private/shared.txt", 200, "allowed/private/shared.txt"),
    ("allowed/out/../secret", 403, None),  # the text would stay inside, in allowed/secret
    ("allowed/out/../../private", 403, None),
]


@pytest.mark.parametrize("asked, status, read", DOT_DOT_AFTER_LINKS, ids=[a for a, _, _ in DOT_DOT_AFTER_LINKS])
def test_dot_dot_after_a_link_is_checked_and_read_where_the_system_resolves_it(guarded, tmp_path, asked, status,
                                                                                 read):
    srv = tmp_path / "srv"
    files = {"allowed/private/shared.txt": "Giraffes browse acacia leaves.\n",
             "private/secret.txt": "Okapis hide in the rainforest.\n",
             "allowed/secret/inside.txt": "Okapis hide in the rainforest, said inside.\n",
             "elsewhere/secret/outside.txt": "Okapis hide in the rainforest, said outside.\n"}
    for rel, text in files.items():
        (srv / rel).parent.mkdir(parents=True, exist_ok=True)
        (srv / rel).write_text(text)
    (srv / "allowed" / "x" / "y").mkdir(parents=True)
    (srv / "elsewhere" / "deep").mkdir(parents=True)
    (srv / "allowed" / "link").symlink_to(srv / "allowed" / "x" / "y")
    (srv / "allowed" / "out").symlink_to(srv / "elsewhere" / "deep")
    guarded.mp.setenv("VEXO_INGEST_ROOTS", str(srv / "allowed"))
    response = ingest(guarded, f"{srv}/{asked}")
    assert response.status_code == status, response.text
    found = guarded.client.get("/search", params={"query": "okapis rainforest giraffes acacia", "top_k": 10})
    stored = sorted({r["source"] for r in found.json()["results"]}) if status == 200 else []
    assert stored == ([os.path.realpath(srv / read)] if read else [])


def test_the_local_server_without_the_layer_keeps_reaching_everything(tmp_path, monkeypatch):
    fresh_gateway(monkeypatch, tmp_path)
    monkeypatch.delenv("VEXO_INGEST_ROOTS")
    site = CountingSite()
    try:
        client = TestClient(server.create_app(enterprise=False))
        (tmp_path / "docs").mkdir()
        (tmp_path / "docs" / "a.txt").write_text("Zebras graze on the savanna.\n")
        assert client.post("/ingest", json={"paths": [str(tmp_path / "docs")]}).status_code == 200
        assert client.post("/ingest", json={"paths": [site.base + "/page.html"]}).json()["chunks"] > 0
        assert site.hits == ["/page.html"]
    finally:
        site.close()


# ---- the real server: stopping, and slow clients ------------------------------------------------------


class Served:
    """`--serve` in a process of its own; `preexec_fn` runs in the child before it starts."""

    def __init__(self, data_dir, host="127.0.0.1", preexec_fn=None, **env):
        self.port = free_port()
        self.base = f"http://{host}:{self.port}"
        environment = dict(os.environ, VEXO_DATA_DIR=str(data_dir), VEXO_ADMIN_PASSWORD=ADMIN_PASSWORD, **env)
        self.proc = subprocess.Popen([sys.executable, "-m", "vexo_retrieval", "--serve", "--host", host,
                                      "--port", str(self.port)],
                                     env=environment, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                     preexec_fn=preexec_fn)
        deadline = time.monotonic() + 60
        while True:
            try:
                if httpx.get(f"{self.base}/health", timeout=2).status_code == 200:
                    return
            except httpx.TransportError:
                pass
            assert self.proc.poll() is None and time.monotonic() < deadline, self.proc.stderr.read().decode()
            time.sleep(0.1)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(timeout=30)


def processes_mentioning(text):
    """{pid: session id} of the processes whose command line holds the text."""
    found = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                if text.encode() not in f.read():
                    continue
            with open(f"/proc/{entry}/stat") as f:
                found[int(entry)] = int(f.read().rsplit(")", 1)[1].split()[3])
        except OSError:
            continue
    return found


def alive_in_sessions(sessions):
    alive = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    fields = f.read().rsplit(")", 1)[1].split()
                if int(fields[3]) in sessions and fields[0] != "Z":
                    alive.append(int(entry))
            except OSError:
                continue
    return alive


def wait_until(condition, seconds, what):
    deadline = time.monotonic() + seconds
    while not condition():
        assert time.monotonic() < deadline, what
        time.sleep(0.1)


@pytest.mark.parametrize("stop", [signal.SIGTERM, signal.SIGKILL], ids=["SIGTERM", "SIGKILL"])
def test_the_server_ends_with_its_hanging_clone(tmp_path, stop):
    silent = Silent()
    served = Served(tmp_path, VEXO_ENTERPRISE="1", VEXO_ALLOW_PRIVATE_URLS="127.0.0.1")
    try:
        key = httpx.post(f"{served.base}/admin/bootstrap", timeout=10).json()["api_key"]
        url = f"http://127.0.0.1:{silent.port}/never.git"
        def ingest():  # its answer never comes: the server is stopped under it
            with contextlib.suppress(httpx.HTTPError):
                httpx.post(f"{served.base}/ingest", json={"paths": [url]}, headers={"X-API-Key": key}, timeout=120)

        threading.Thread(target=ingest, daemon=True).start()
        assert silent.wait_for(1, 60), "git never connected"
        wait_until(lambda: processes_mentioning(url), 30, "no git process seen")
        sessions = set(processes_mentioning(url).values())
        served.proc.send_signal(stop)
        served.proc.wait(timeout=20)  # today's server kept running 90 s later
        wait_until(lambda: not alive_in_sessions(sessions), 20,
                   f"git's processes outlived the server: {alive_in_sessions(sessions)}")
    finally:
        served.stop()
        silent.close()


def test_clients_that_trickle_their_headers_are_dropped(tmp_path):
    # Their address may hold all 200 (its share would refuse most at once).
    served = Served(tmp_path, VEXO_HTTP_HEADER_TIMEOUT="2", VEXO_HTTP_MAX_CONNECTIONS_PER_CLIENT="200")
    slow = []
    stop = threading.Event()
    try:
        for _ in range(200):
            s = socket.create_connection(("127.0.0.1", served.port), timeout=10, source_address=("127.0.0.2", 0))
            s.sendall(b"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n")
            slow.append(s)

        def trickle():  # a byte at a time: data that keeps coming must not keep a request alive
            while not stop.is_set():
                for s in slow:
                    try:
                        s.send(b"X")
                    except OSError:
                        pass
                stop.wait(0.5)

        threading.Thread(target=trickle, daemon=True).start()
        # Others are served meanwhile.
        assert httpx.get(f"{served.base}/health", timeout=10).status_code == 200
        selector = selectors.DefaultSelector()
        for s in slow:
            s.setblocking(False)
            selector.register(s, selectors.EVENT_READ)
        closed, deadline = 0, time.monotonic() + 60
        while closed < len(slow) and time.monotonic() < deadline:
            for key, _ in selector.select(timeout=1):
                try:
                    data = key.fileobj.recv(4096)
                except ConnectionError:
                    data = b""
                if not data:
                    selector.unregister(key.fileobj)
                    closed += 1
        assert closed == len(slow), f"{len(slow) - closed} slow connections were never dropped"
        assert httpx.get(f"{served.base}/health", timeout=10).status_code == 200
    finally:
        stop.set()
        for s in slow:
            s.close()
        served.stop()


def closed_by_server(sock, seconds):
    """Whether the server closes the socket within `seconds` (whatever it answered before)."""
    sock.settimeout(1)
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            if not sock.recv(65536):
                return True
        except socket.timeout:
            continue
        except ConnectionError:
            return True
    return False


def test_connections_that_never_send_a_byte_are_dropped(tmp_path):
    """Silent sockets used to hold the connection cap for as long as they stayed: /health
    answered 503 to everyone."""
    # Their one address may hold them all (its share would refuse most at once).
    served = Served(tmp_path, VEXO_HTTP_HEADER_TIMEOUT="2", VEXO_HTTP_MAX_CONNECTIONS="30",
                    VEXO_HTTP_MAX_CONNECTIONS_PER_CLIENT="40")
    silent = []
    try:
        silent = [socket.create_connection(("127.0.0.1", served.port), timeout=10) for _ in range(35)]
        results = []
        with ThreadPoolExecutor(8) as pool:
            results = list(pool.map(lambda s: closed_by_server(s, 60), silent))
        assert all(results), f"{results.count(False)} silent connections were never dropped"
        assert httpx.get(f"{served.base}/health", timeout=10).status_code == 200
    finally:
        for s in silent:
            s.close()
        served.stop()


def held_connection(port, source):
    """A kept-alive connection from the loopback address `source` that asked for /health once:
    (the socket, the answer's status; None when the server closed it unanswered)."""
    sock = socket.create_connection(("127.0.0.1", port), timeout=30, source_address=(source, 0))
    sock.sendall(b"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
    try:
        head = answer_of(sock)
    except ConnectionError:
        head = ""
    return sock, int(head.split()[1]) if head else None


@pytest.mark.parametrize("env,share", [
    ({}, 100),
    ({"VEXO_HTTP_MAX_CONNECTIONS": "50"}, 5),
    ({"VEXO_HTTP_MAX_CONNECTIONS": "50", "VEXO_HTTP_MAX_CONNECTIONS_PER_CLIENT": "3"}, 3),
], ids=["default cap", "a tenth of the cap", "the operator's share"])
def test_one_address_holds_no_more_than_its_share_of_the_connections(tmp_path, env, share):
    """1,100 idle connections from one address made /health answer 503 to everyone for as long
    as they stayed. An address gets its share (a tenth of the cap unless the operator names one),
    the next connection a 503 at once, and others are served."""
    served = Served(tmp_path, VEXO_HTTP_HEADER_TIMEOUT="600", **env)
    held = []
    try:
        statuses = []
        for _ in range(share + 10):
            sock, status = held_connection(served.port, "127.0.0.2")
            statuses.append(status)
            if status == 200:
                held.append(sock)
            else:
                sock.close()
        assert statuses == [200] * share + [503] * 10
        assert httpx.get(f"{served.base}/health", timeout=10).status_code == 200
        sock, status = held_connection(served.port, "127.0.0.3")  # another address has its own share
        held.append(sock)
        assert status == 200
        # A connection the address gives up makes room for another of its own.
        held.pop(0).close()

        def one_more():
            sock, status = held_connection(served.port, "127.0.0.2")
            if status == 200:
                held.append(sock)
                return True
            sock.close()
            return False

        wait_until(one_more, 30, "the closed connection's place was never given back")
    finally:
        for sock in held:
            sock.close()
        served.stop()


def test_a_trusted_proxy_holds_connections_past_a_clients_share(tmp_path):
    """A proxy the operator names carries many clients: its connections are not counted against
    one client's share, while another address still gets only its own."""
    served = Served(tmp_path, VEXO_HTTP_HEADER_TIMEOUT="600", VEXO_HTTP_MAX_CONNECTIONS="50",
                    VEXO_TRUSTED_PROXIES="127.0.0.2")
    held = []
    try:
        through_proxy = []
        for _ in range(15):  # three times the share of 5
            sock, status = held_connection(served.port, "127.0.0.2")
            held.append(sock)
            through_proxy.append(status)
        assert through_proxy == [200] * 15
        direct = []
        for _ in range(6):
            sock, status = held_connection(served.port, "127.0.0.3")
            held.append(sock)
            direct.append(status)
        assert direct == [200] * 5 + [503]
    finally:
        for sock in held:
            sock.close()
        served.stop()


@pytest.mark.parametrize("first,second,shared", [
    ("10.0.0.1", "10.0.0.1", True),
    ("10.0.0.1", "10.0.0.2", False),
    ("10.0.0.1", "::ffff:10.0.0.1", True),  # an IPv4 client of a server on "::"
    ("2001:db8:1:2::1", "2001:db8:1:2:ffff::9", True),  # one machine's /64
    ("2001:db8:1:2::1", "2001:db8:1:3::1", False),
    ("192.0.2.7", "192.0.2.7", None),  # a proxy the operator trusts: never counted
    ("unknown", "unknown", True),  # no address: a name counts as itself
])
def test_which_connections_share_a_clients_share(first, second, shared):
    shares = _http_limits.ConnectionShares(1, exempt=["192.0.2.0/28"])
    admitted, key = shares.take(first)
    assert admitted
    second_admitted, _ = shares.take(second)
    assert second_admitted is (shared is not True)
    if shared:
        shares.give_back(key)
        assert shares.take(second)[0]  # a connection given back makes room


def raw_request(port, head, body=b""):
    sock = socket.create_connection(("127.0.0.1", port), timeout=10)
    sock.sendall(head.encode() + b"\r\n" + body)
    return sock


def answer_of(sock, seconds=30):
    """The status line and headers the server sent, read until the blank line."""
    sock.settimeout(seconds)
    data = b""
    while b"\r\n\r\n" not in data:
        piece = sock.recv(65536)
        if not piece:
            break
        data += piece
    return data.split(b"\r\n\r\n")[0].decode("latin1").lower()


@pytest.fixture
def layered(tmp_path):
    served = Served(tmp_path, VEXO_ENTERPRISE="1", VEXO_HTTP_BODY_TIMEOUT="2", VEXO_HTTP_HEADER_TIMEOUT="3",
                    VEXO_HTTP_MAX_BODY_BYTES="4000", VEXO_INGEST_ROOTS=str(tmp_path))
    served.key = {"X-API-Key": httpx.post(f"{served.base}/admin/bootstrap", timeout=10).json()["api_key"]}
    yield served
    served.stop()


@pytest.mark.parametrize("path", ["/admin/login", "/query"], ids=["body read by its handler", "answered before the body"])
def test_a_body_that_trickles_is_dropped(layered, path):
    """One byte every 0.3 s of a 1,000-byte body used to keep the connection for ever (the sign-in
    reads its body; /query refuses a caller without credentials before reading it)."""
    sock = raw_request(layered.port, f"POST {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                                     "Content-Length: 1000\r\n", b"{")
    stop = threading.Event()

    def trickle():
        while not stop.wait(0.3):
            with contextlib.suppress(OSError):
                sock.send(b" ")

    threading.Thread(target=trickle, daemon=True).start()
    try:
        assert closed_by_server(sock, 60), "the trickling body kept its connection"
    finally:
        stop.set()
        sock.close()
    assert httpx.get(f"{layered.base}/health", timeout=10).status_code == 200


@pytest.mark.parametrize("path,keyed", [("/admin/login", False), ("/admin/orgs", True)],
                         ids=["sign-in", "an admin's body"])
def test_a_client_that_leaves_mid_body_is_no_server_failure(layered, path, keyed):
    """Once bodies were measured before the framework read them, a client that left before its
    body was complete answered 500, logged a traceback and left a row of status=500."""
    key = f"X-API-Key: {layered.key['X-API-Key']}\r\n" if keyed else ""
    sock = raw_request(layered.port, f"POST {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                                     f"{key}Content-Length: 1000\r\n", b'{"username": "adm')
    sock.close()

    def row():
        rows = httpx.get(f"{layered.base}/admin/audit", params={"action": f"POST {path}"}, headers=layered.key,
                         timeout=10).json()["audit"]
        return rows[0] if rows else None

    wait_until(row, 60, "the request left no audit row")
    assert row()["detail"] == "status=400"
    layered.stop()
    assert "Traceback" not in layered.proc.stderr.read().decode()


def test_a_body_past_the_cap_is_refused_before_it_is_read(layered):
    # A declared 300 MB: refused at once, with only the first bytes sent.
    sock = raw_request(layered.port, "POST /admin/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                                     "Content-Length: 300000000\r\n", b'{"username": "' + b"a" * 1000)
    try:
        head = answer_of(sock)
        assert head.startswith("http/1.1 413") and "connection: close" in head, head
        assert closed_by_server(sock, 30)
    finally:
        sock.close()
    # Sent in chunks with no declared length: refused once it passes the cap.
    def chunks():
        for _ in range(10):
            yield b'{"query": "' + b"z" * 1000 + b'"}'

    refused = httpx.post(f"{layered.base}/query", content=chunks(), headers=layered.key, timeout=30)
    assert refused.status_code == 413
    assert refused.json() == {"detail": "The request body is larger than 4000 bytes"}
    rows = httpx.get(f"{layered.base}/admin/audit", headers=layered.key, timeout=10).json()["audit"]
    assert [(r["action"], r["detail"]) for r in rows[:2]] == [("POST /query", "status=413"),
                                                               ("POST /admin/login", "status=413")]
    # A restore keeps its own, larger cap.
    archive = httpx.post(f"{layered.base}/admin/backup", headers=layered.key, timeout=60).content
    assert len(archive) > 4000
    restored = httpx.post(f"{layered.base}/admin/restore", content=archive, headers=layered.key, timeout=120)
    assert restored.status_code == 200, restored.text


@pytest.mark.parametrize("trusted,recorded", [(None, "127.0.0.1"), ("127.0.0.1", "forged")],
                         ids=["no proxy named", "proxy named"])
def test_forwarded_addresses_count_only_from_named_proxies(tmp_path, trusted, recorded):
    """Rotating X-Forwarded-For from 127.0.0.1 used to dodge the throttle and forge the audit log."""
    env = {"VEXO_ENTERPRISE": "1"}
    if trusted:
        env["VEXO_TRUSTED_PROXIES"] = trusted
    served = Served(tmp_path, **env)
    try:
        key = {"X-API-Key": httpx.post(f"{served.base}/admin/bootstrap", timeout=10).json()["api_key"]}
        statuses = [httpx.post(f"{served.base}/admin/login", json={"username": "admin", "password": f"guess-{i}"},
                               headers={"X-Forwarded-For": f"203.0.113.{i}"}, timeout=10).status_code
                    for i in range(6)]
        assert statuses == [401] * 5 + [429]  # the name's own count, whoever claims to send it
        rows = httpx.get(f"{served.base}/admin/audit", params={"action": "POST /admin/login"}, headers=key,
                         timeout=10).json()["audit"]
        seen = {r["ip"] for r in rows}
        assert seen == ({"127.0.0.1"} if recorded == "127.0.0.1" else {f"203.0.113.{i}" for i in range(6)})
    finally:
        served.stop()


# ---- a server on an open address ---------------------------------------------------------------------

@pytest.mark.parametrize("host", ["127.0.0.1", "127.0.0.2"])
def test_a_loopback_server_answers_only_its_own_names(tmp_path, host):
    """A page elsewhere that re-points its own name at this machine sends that name as Host: a
    server on any loopback address refuses it (one on 127.0.0.2 used to answer every name)."""
    served = Served(tmp_path, host=host)
    try:
        assert httpx.get(f"{served.base}/health", headers={"Host": "attacker.example"}, timeout=10).status_code == 400
        for name in (f"{host}:{served.port}", f"localhost:{served.port}"):
            assert httpx.get(f"{served.base}/health", headers={"Host": name}, timeout=10).status_code == 200
    finally:
        served.stop()


# 192.0.2.1 (TEST-NET-1) is no address of this machine: a server that passes the check fails to
# bind it, so no test ever listens beyond loopback.
@pytest.mark.parametrize("env,flags,refused", [
    ({}, [], True),
    ({}, ["--allow-unauthenticated"], False),
    ({"VEXO_ENTERPRISE": "1"}, [], False),
], ids=["no layer", "no layer, allowed", "layer on"])
def test_an_open_address_without_authentication_is_refused(tmp_path, env, flags, refused):
    environment = {k: v for k, v in os.environ.items() if k != "VEXO_ENTERPRISE"}
    environment.update(VEXO_DATA_DIR=str(tmp_path), VEXO_ADMIN_PASSWORD=ADMIN_PASSWORD, **env)
    done = subprocess.run([sys.executable, "-m", "vexo_retrieval", "--serve", "--host", "192.0.2.1",
                           "--port", str(free_port()), *flags], env=environment, capture_output=True, text=True,
                          timeout=120)
    if refused:
        assert done.returncode == 2 and "refusing to serve on 192.0.2.1 without authentication" in done.stderr
        assert "--allow-unauthenticated" in done.stderr and not (tmp_path / "corpus.db").exists()
    else:
        assert done.returncode == 1 and "refusing to serve" not in done.stderr  # got as far as binding
        assert "192.0.2.1" in done.stderr.splitlines()[-1]


@pytest.mark.parametrize("env", [{}, {"VEXO_ENTERPRISE": "1"}], ids=["no layer", "layer on"])
def test_a_port_in_use_ends_the_server_with_the_bind_error_and_status_1(tmp_path, env):
    """The bind error was followed by "terminate called without an active exception" (or a fatal
    error of the interpreter) and status -6: the corpus store's start-up, begun before the bind,
    still ran as the interpreter ended."""
    docs = tmp_path / "docs"
    docs.mkdir()
    for i in range(20):
        (docs / f"note{i}.txt").write_text(f"Note {i} on zebras and okapis.\n")
    environment = {k: v for k, v in os.environ.items() if k != "VEXO_ENTERPRISE"}
    environment.update(VEXO_DATA_DIR=str(tmp_path / "data"), VEXO_ADMIN_PASSWORD=ADMIN_PASSWORD, **env)
    ingested = subprocess.run([sys.executable, "-m", "vexo_retrieval", "ingest", str(docs)], env=environment,
                              capture_output=True, text=True, timeout=120)
    assert ingested.returncode == 0, ingested.stderr
    with socket.socket() as busy:
        busy.bind(("127.0.0.1", 0))
        busy.listen()
        done = subprocess.run([sys.executable, "-m", "vexo_retrieval", "--serve", "--port", str(busy.getsockname()[1])],
                              env=environment, capture_output=True, text=True, timeout=120)
    assert done.returncode == 1, done.stderr
    assert "address already in use" in done.stderr.splitlines()[-1]
    assert not any(word in done.stderr for word in ("terminate called", "Fatal Python error", "Traceback")), done.stderr


# ---- the language model's address ----------------------------------------------------------------------


class FakeModel:
    """An Ollama-like model server on 127.0.0.1 that counts the prompts it receives."""

    def __init__(self):
        self.prompts = []
        model = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                import json

                body = json.loads(self.rfile.read(int(self.headers["Content-Length"])))
                model.prompts.append(body["messages"][-1]["content"])
                reply = json.dumps({"message": {"role": "assistant", "content": "Zebras graze [1]."}, "done": True})
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(reply)))
                self.end_headers()
                self.wfile.write(reply.encode())

            def log_message(self, *args):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.httpd.server_port
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


def saved_model(data_dir, base_url):
    import json

    from vexo_retrieval.corpus_store import CorpusStore

    CorpusStore(data_dir=str(data_dir))
    with sqlite3.connect(data_dir / "corpus.db") as db:
        db.execute("INSERT OR REPLACE INTO project_config (key, value) VALUES ('llm_config', ?)",
                   (json.dumps({"provider": "ollama", "model": "fake", "base_url": base_url}),))


@pytest.mark.parametrize("host", ["127.0.0.1", "localhost"])
@pytest.mark.parametrize("allowance", ["", "127.0.0.1,::1"], ids=["private refused", "private allowed"])
def test_the_language_models_address_passes_the_address_check(tmp_path, host, allowance):
    """An editor could point /config at 127.0.0.1, and every later /query posted the question with
    its retrieved chunks there. Checked when saved, and at each connection (settings saved by the
    command line or a restore never passed /config)."""
    model = FakeModel()
    docs = tmp_path / "docs"
    docs.mkdir()
    (docs / "zebras.md").write_text("Zebras graze on the savanna near the river every morning.\n")
    data = tmp_path / "data"
    base_url = f"http://{host}:{model.port}"
    saved_model(data, base_url)
    served = Served(data, VEXO_ENTERPRISE="1", VEXO_INGEST_ROOTS=str(docs), VEXO_ALLOW_PRIVATE_URLS=allowance)
    try:
        key = {"X-API-Key": httpx.post(f"{served.base}/admin/bootstrap", timeout=10).json()["api_key"]}
        assert httpx.post(f"{served.base}/ingest", json={"paths": [str(docs)]}, headers=key, timeout=60).status_code == 200
        answer = httpx.post(f"{served.base}/query", json={"query": "zebras graze"}, headers=key, timeout=60).json()
        saved = httpx.post(f"{served.base}/config", json={"provider": "ollama", "model": "fake", "base_url": base_url},
                           headers=key, timeout=30)
        if allowance:
            assert answer["answer"] == "Zebras graze [1]." and len(model.prompts) == 1
            assert saved.status_code == 200, saved.text
            return
        assert answer["answer"] is None and "VEXO_ALLOW_PRIVATE_URLS" in answer["no_answer_reason"]
        assert saved.status_code == 400 and "VEXO_ALLOW_PRIVATE_URLS" in saved.json()["detail"]
        # The provider's own default address is checked too.
        default = httpx.post(f"{served.base}/config", json={"provider": "ollama"}, headers=key, timeout=30)
        assert default.status_code == 400 and "a loopback address" in default.json()["detail"]
        assert model.prompts == []  # nothing of the corpus left the server
    finally:
        served.stop()
        model.close()
