"""What the web server lets its callers reach and how it stops: with the enterprise layer on, an
ingest reads only the folders the operator names and fetches only public addresses; SIGTERM and
SIGKILL end it with its clones; clients that send headers a byte at a time are dropped."""

import contextlib
import http.server
import os
import selectors
import signal
import socket
import subprocess
import sys
import threading
import time
from types import SimpleNamespace

import httpx
import pytest
from fastapi.testclient import TestClient

from test_enterprise_http import ADMIN_PASSWORD, fresh_gateway, free_port
from vexo_retrieval import server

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
    def __init__(self, data_dir, **env):
        self.port = free_port()
        self.base = f"http://127.0.0.1:{self.port}"
        environment = dict(os.environ, VEXO_DATA_DIR=str(data_dir), VEXO_ADMIN_PASSWORD=ADMIN_PASSWORD, **env)
        self.proc = subprocess.Popen([sys.executable, "-m", "vexo_retrieval", "--serve", "--port", str(self.port)],
                                     env=environment, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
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


class Silent:
    """A TCP listener on 127.0.0.1 that accepts and never answers."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        self.accepted = threading.Event()
        self.held = []
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.held.append(conn)
            self.accepted.set()

    def close(self):
        self.sock.close()
        for conn in self.held:
            conn.close()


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
        assert silent.accepted.wait(60), "git never connected"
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
    served = Served(tmp_path, VEXO_HTTP_HEADER_TIMEOUT="2")
    slow = []
    stop = threading.Event()
    try:
        for _ in range(200):
            s = socket.create_connection(("127.0.0.1", served.port), timeout=10)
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
