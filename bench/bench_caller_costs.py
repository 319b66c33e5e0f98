"""What a caller can cost the web server with the enterprise layer on, each on a fresh server on
127.0.0.1 whose threads all run on one core:

    .venv/bin/python bench/bench_caller_costs.py [--python PATH]

- a burst: 40 wrong passwords for one name sent at once on 40 connections, and the right one
  sent right after them: the password checks they got (answers 401) and the right one's answer;
- a flood: 20 sign-ins with 4 MiB names and 20 requests for unknown 60 KB paths, without
  credentials: how much enterprise.db (with its write-ahead log) grew, and the size of the
  default audit view afterwards;
- a lying archive: 1 MB of zip that inflates to 1 GiB, whose headers claim a packed size of
  1/50 of that, posted to /admin/restore: seconds to the refusal and bytes the server wrote.

- floods against the tables that bound what callers without credentials cost, at the real table
  sizes, each with /health's 99th percentile while it runs (asked from another address):
  - sign-in floods: "admin" is locked (5 wrong passwords, the 6th refused), then 110,000
    sign-ins with an empty body, each from its own address (127.1.x.y), or through a trusted
    proxy with every forwarded address inside one IPv6 /64; then six wrong passwords for
    "admin" at once from fresh addresses: how many were checked (the schedule allows one, the
    block of the 5th failure having ended; a forgotten lock gives five);
  - an audit flood: the admin creates a user, then one address asks an unknown open route
    113,000 times (404, audited): whether the admin's row is still in the log;
  - a big-body flood: 99 connections of one address each send an 8 MiB sign-in body: the
    server's peak memory (VmHWM).
  - a viewer's flood: the admin creates a user and an organisation, then a signed-in viewer asks
    GET /stats 105,000 times (the log full after about 100,000): whether the admin's rows are
    all still in the log, and the viewer's answers per second. Measured: before, 105,000 such
    reads removed all 23 of an admin's rows; now 3 of 3 kept, 1,071 answers a second, /health
    p99 24 ms (992 of the flood's connections were refused by the machine, out of ports).
    viewer_sign_out_flood: the same with POST /admin/logout, which the prune once kept as a write
    (30 of them at a cap of 8 removed the admin's rows): now 3 of 3 kept, 857 answers a second,
    /health p99 24 ms (8,646 of the flood's connections refused by the machine, out of ports).

- bodies that build more than they weigh, each flood on connections held open at once:
  - nested_sign_ins: 900 sign-ins of a 64 KiB body whose user name is a list of empty lists,
    90 at a time from 10 addresses: the server's peak growth, what it still holds afterwards
    (VmRSS), and /health's 99th percentile;
  - string_sign_ins: the same with one long string for a name;
  - viewer_nested_bodies: a viewer's 8 MiB bodies of empty lists to /query, 4 connections at a
    time, 40 in all.
  Measured on a shared 8-core machine, the server on one core, before bodies were measured on
  their bytes / after:
    nested_sign_ins       peak +175 MB, 164 MB held after, /health p99 1211 ms / +6 MB, 5 MB, 89 ms
    string_sign_ins       peak +33 MB, 32 MB held after, /health p99 376 ms / +33 MB, 33 MB, 408 ms
    viewer_nested_bodies  peak +227 MB, 32 MB held after, /health p99 2648 ms / +27 MB, 12 MB, 54 ms

- the MCP server over HTTP, a message on every path its library serves: four 4 MB messages of
  empty lists at once, posted to /messages/, /messages/x, /messages//, /messages/%2e (SSE) and
  /mcp (streamable HTTP), each path on a fresh server on one core: the answers, the server's
  peak growth and what it still holds afterwards (mcp_message_paths). Measured on a shared
  8-core machine, before (the bound and the ids applied to a path of exactly /messages/) /
  after (the app's own routing decides):
    /messages/         400 x 4, peak +17 MB, 16 MB held   / 400 x 4, +17 MB, 6 MB
    /messages/x        202 x 4, peak +456 MB, 228 MB held / 400 x 4, +17 MB, 3 MB
    /messages//        202 x 4, peak +457 MB, 231 MB held / 400 x 4, +17 MB, 5 MB
    /messages/%2e      202 x 4, peak +456 MB, 233 MB held / 400 x 4, +14 MB, 10 MB
    /mcp (streamable)  200 x 4, peak +230 MB, 225 MB held / 400 x 4, +15 MB, 5 MB

`--python` runs the servers with another build's interpreter (an older checkout's .venv), to
set the figures beside it. `--cases` picks some of the cases by name.
"""

import argparse
import contextlib
import json
import os
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import zlib
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import httpx

from bench_enterprise import PASSWORD, Server
from bench_sse_load import free_port, wait_until_listening

GIB = 1 << 30


def one_core_server(python, data_dir):
    """A set-up server with the layer on, all its threads on one core; `key` is the first admin's."""
    core = min(os.sched_getaffinity(0))
    server = Server(data_dir, True, python=python, preexec_fn=lambda: os.sched_setaffinity(0, {core}))
    server.data_dir = Path(data_dir)
    server.key = {"X-API-Key": httpx.post(f"{server.base}/admin/bootstrap", timeout=10).json()["api_key"]}
    return server


def bytes_written(server):
    with open(f"/proc/{server.proc.pid}/io") as counts:
        return int(next(line for line in counts if line.startswith("wchar:")).split()[1])


def stored_bytes(server):
    return sum(p.stat().st_size for p in (server.data_dir / "enterprise.db", server.data_dir / "enterprise.db-wal")
               if p.exists())


def sign_in(password):
    body = json.dumps({"username": "admin", "password": password}).encode()
    return (f"POST /admin/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
            f"Content-Length: {len(body)}\r\nConnection: close\r\n\r\n").encode() + body


def status_of(sock):
    data = b""
    while b"\r\n" not in data:
        piece = sock.recv(4096)
        if not piece:
            return 0
        data += piece
    return int(data.split(b" ", 2)[1])


def burst(server):
    requests = [sign_in(f"wrong-guess-{i}") for i in range(40)] + [sign_in(PASSWORD)]
    socks = [socket.create_connection(("127.0.0.1", server.port), timeout=300) for _ in requests]
    for sock, request in zip(socks, requests):
        sock.sendall(request)
    statuses = [status_of(sock) for sock in socks]
    for sock in socks:
        sock.close()
    return {"password checks of 40 wrong sign-ins at once": statuses[:40].count(401),
            "the right password sent with them": statuses[40]}


def flood(server):
    before = stored_bytes(server)
    with httpx.Client(base_url=server.base, timeout=300) as client:
        for _ in range(20):
            client.post("/admin/login", json={"username": "n" * (4 << 20), "password": "wrong-guess"})
        for _ in range(20):
            client.get("/" + "p" * 60000)
        view = client.get("/admin/audit", headers=server.key)
    return {"audit store growth, bytes": stored_bytes(server) - before, "default audit view, bytes": len(view.content)}


def lying_bomb():
    """1 GiB of zeros deflated about 1000 to 1 (raw deflate blocks after a full flush repeat byte
    for byte), as sources.json, its headers claiming 1/50 of a GiB packed."""
    mib = bytes(1 << 20)
    deflate = zlib.compressobj(9, zlib.DEFLATED, -15)
    block = deflate.compress(mib) + deflate.flush(zlib.Z_FULL_FLUSH)
    data = block * 1024 + zlib.compressobj(9, zlib.DEFLATED, -15).flush()
    crc = 0
    for _ in range(1024):
        crc = zlib.crc32(mib, crc)
    name = b"sources.json"
    local = struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, 0, 8, 0, 0, crc, GIB // 50, GIB, len(name), 0)
    central = struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 20, 20, 0, 8, 0, 0, crc, GIB // 50, GIB, len(name),
                          0, 0, 0, 0, 0, 0)
    body = local + name + data
    directory = central + name
    return body + directory + struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, 1, 1, len(directory), len(body), 0)


def restore(server):
    archive = lying_bomb()
    before, start = bytes_written(server), time.monotonic()
    answer = httpx.post(f"{server.base}/admin/restore", content=archive, headers=server.key, timeout=600)
    return {"archive bytes": len(archive), "answer": f"{answer.status_code} {answer.json().get('detail')}",
            "seconds to the answer": round(time.monotonic() - start, 2),
            "bytes the server wrote": bytes_written(server) - before}


# ---- floods at the real table sizes ------------------------------------------------------------------

FLOOD_SECONDS = 300  # each flood ends at its count or after this long, whichever comes first


class HealthProbe:
    """/health asked every 20 ms from 127.0.0.2 while a flood runs; its 99th percentile in ms."""

    def __init__(self, server):
        self.server, self.times, self.stop = server, [], threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)

    def run(self):
        transport = httpx.HTTPTransport(local_address="127.0.0.2")
        with httpx.Client(base_url=self.server.base, transport=transport, timeout=60) as client:
            while not self.stop.wait(0.02):
                start = time.perf_counter()
                with contextlib.suppress(httpx.HTTPError):
                    client.get("/health")
                self.times.append((time.perf_counter() - start) * 1000)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stop.set()
        self.thread.join()

    def p99(self):
        ordered = sorted(self.times)
        return round(ordered[int(len(ordered) * 0.99)], 1) if ordered else None


def sent_from(port, request, source):
    """The status of one request on a connection of its own from `source` (0: no answer)."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=60, source_address=(source, 0)) as sock:
            sock.sendall(request)
            return status_of(sock)
    except OSError:
        return 0


def flood_of(server, count, request_of, source_of, workers=8):
    """`count` requests (request_of(i), from source_of(i)) on `workers` threads; {status: n}."""
    deadline = time.monotonic() + FLOOD_SECONDS
    statuses = {}

    def one(i):
        if time.monotonic() > deadline:
            return
        code = sent_from(server.port, request_of(i), source_of(i))
        statuses[code] = statuses.get(code, 0) + 1

    with ThreadPoolExecutor(workers) as pool:
        list(pool.map(one, range(count)))
    return dict(sorted(statuses.items()))


def empty_sign_in():
    return b"POST /admin/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"


def lock_admin(server):
    return [sent_from(server.port, sign_in(f"wrong-{i}"), "127.9.0.1") for i in range(6)]


def checks_left_for_admin(server):
    socks = [socket.create_connection(("127.0.0.1", server.port), timeout=60, source_address=(f"127.8.0.{i}", 0))
             for i in range(1, 7)]
    for i, sock in enumerate(socks):
        sock.sendall(sign_in(f"late-guess-{i}"))
    statuses = [status_of(sock) for sock in socks]
    for sock in socks:
        sock.close()
    return statuses.count(401)


def sign_in_flood(server, request_of, source_of):
    locked = lock_admin(server)
    with HealthProbe(server) as probe:
        statuses = flood_of(server, 110000, request_of, source_of)
    return {"lock": locked, "flood answers": statuses, "/health p99 ms": probe.p99(),
            "password checks for the locked name after it (schedule: 1)": checks_left_for_admin(server)}


def many_addresses(server):
    return sign_in_flood(server, lambda i: empty_sign_in(),
                         lambda i: f"127.{1 + i // 62500}.{i // 250 % 250}.{i % 250 + 1}")


def one_network(server):
    def forwarded(i):
        return empty_sign_in().replace(b"\r\n\r\n", f"\r\nX-Forwarded-For: 2001:db8::{i:x}\r\n\r\n".encode())

    return sign_in_flood(server, forwarded, lambda i: "127.0.0.1")


def audit_flood(server):
    made = httpx.post(f"{server.base}/admin/users", headers=server.key, timeout=60,
                      json={"username": "witness", "password": "long-enough-password"})
    request = b"GET /models HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"
    with HealthProbe(server) as probe:
        statuses = flood_of(server, 113000, lambda i: request, lambda i: "127.0.0.1")
    rows = httpx.get(f"{server.base}/admin/audit", params={"action": "POST /admin/users", "limit": -1},
                     headers=server.key, timeout=120).json()["audit"]
    return {"user made": made.status_code, "flood answers": statuses, "/health p99 ms": probe.p99(),
            "the admin's earlier row kept": any(r["username"] == "admin" for r in rows)}


def viewer_audit_flood(server, line="GET /stats"):
    admin_rows = [httpx.post(f"{server.base}/admin/users", headers=server.key, timeout=60,
                             json={"username": "vera", "password": "long-enough-password", "role": "viewer"}),
                  httpx.post(f"{server.base}/admin/orgs", headers=server.key, timeout=60, json={"org_id": "acme"})]
    key = httpx.post(f"{server.base}/admin/api-keys", headers=server.key, timeout=60,
                     json={"user_id": admin_rows[0].json()["user_id"], "name": "vera"}).json()["api_key"]
    before = [r for r in httpx.get(f"{server.base}/admin/audit", params={"limit": -1}, headers=server.key,
                                   timeout=120).json()["audit"] if r["username"] == "admin"]
    request = f"{line} HTTP/1.1\r\nHost: 127.0.0.1\r\nX-API-Key: {key}\r\nConnection: close\r\n\r\n".encode()
    start = time.monotonic()
    with HealthProbe(server) as probe:
        statuses = flood_of(server, 105000, lambda i: request, lambda i: "127.0.0.1")
    seconds = time.monotonic() - start
    after = [r for r in httpx.get(f"{server.base}/admin/audit", params={"limit": -1}, headers=server.key,
                                  timeout=120).json()["audit"] if r["username"] == "admin"]
    return {"flood answers": statuses, "answers per second": round(sum(statuses.values()) / seconds),
            "/health p99 ms": probe.p99(),
            "the admin's rows kept": f"{sum(r in after for r in before)} of {len(before)}"}


def peak_memory_mb(server):
    with open(f"/proc/{server.proc.pid}/status") as status:
        return int(next(line for line in status if line.startswith("VmHWM:")).split()[1]) // 1024


def big_bodies(server):
    """99 connections, each an 8 MiB sign-in body (declared, then sent whole), answers read last."""
    body = json.dumps({"username": "admin", "password": "p" * ((8 << 20) - 40)}).encode()
    head = (f"POST /admin/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
            f"Content-Length: {len(body)}\r\nConnection: close\r\n\r\n").encode()
    before = peak_memory_mb(server)

    def send(_):
        sock = socket.create_connection(("127.0.0.1", server.port), timeout=120)
        with contextlib.suppress(OSError):
            sock.sendall(head + body)
        return sock

    with HealthProbe(server) as probe:
        with ThreadPoolExecutor(99) as pool:
            socks = list(pool.map(send, range(99)))
        statuses = {}
        for sock in socks:
            with contextlib.suppress(OSError):
                code = status_of(sock)
                statuses[code] = statuses.get(code, 0) + 1
            sock.close()
    return {"answers": dict(sorted(statuses.items())), "peak memory MB before": before,
            "peak memory MB after": peak_memory_mb(server), "/health p99 ms": probe.p99()}


def memory_mb(server, field):
    with open(f"/proc/{server.proc.pid}/status") as status:
        return int(next(line for line in status if line.startswith(field + ":")).split()[1]) // 1024


def posted_at_once(server, body, path, headers, count, at_once, sources):
    """`count` posts of `body`, `at_once` of them connected and sent before any answer is read, with
    the server's peak growth and what it still holds afterwards."""
    head = (f"POST {path} HTTP/1.1\r\nHost: 127.0.0.1:{server.port}\r\nContent-Type: application/json\r\n{headers}"
            f"Content-Length: {len(body)}\r\nConnection: close\r\n\r\n").encode()
    before_peak, before_held = memory_mb(server, "VmHWM"), memory_mb(server, "VmRSS")
    statuses = {}
    for start in range(0, count, at_once):
        socks = []
        for i in range(start, min(count, start + at_once)):
            sock = socket.create_connection(("127.0.0.1", server.port), timeout=300,
                                            source_address=(sources[i % len(sources)], 0))
            with contextlib.suppress(OSError):
                sock.sendall(head + body)
            socks.append(sock)
        for sock in socks:
            with contextlib.suppress(OSError):
                code = status_of(sock)
                statuses[code] = statuses.get(code, 0) + 1
            sock.close()
    return {"answers": dict(sorted(statuses.items())),
            "peak growth MB": memory_mb(server, "VmHWM") - before_peak,
            "still held after MB": memory_mb(server, "VmRSS") - before_held}


def shaped_flood(server, body, path, headers, count, at_once, sources):
    """`posted_at_once`, with /health's 99th percentile while it runs."""
    with HealthProbe(server) as probe:
        figures = posted_at_once(server, body, path, headers, count, at_once, sources)
    return {**figures, "/health p99 ms": probe.p99()}


def empty_lists_body(size, **fields):
    """A JSON object of about `size` bytes whose "username" is a list of empty lists."""
    lists = (size - 64) // 3
    return json.dumps({"username": [[]] * lists, **fields}, separators=(",", ":")).encode()


TEN_ADDRESSES = [f"127.0.5.{i}" for i in range(1, 11)]


def nested_sign_ins(server):
    body = empty_lists_body(64 << 10, password="x")
    return shaped_flood(server, body, "/admin/login", "", 900, 90, TEN_ADDRESSES)


def string_sign_ins(server):
    body = json.dumps({"username": "n" * ((64 << 10) - 40), "password": "x"}).encode()
    return shaped_flood(server, body, "/admin/login", "", 900, 90, TEN_ADDRESSES)


def viewer_nested_bodies(server):
    made = httpx.post(f"{server.base}/admin/users", headers=server.key, timeout=60,
                      json={"username": "vera", "password": "long-enough-password", "role": "viewer"}).json()
    key = httpx.post(f"{server.base}/admin/api-keys", headers=server.key, timeout=60,
                     json={"user_id": made["user_id"], "name": "vera"}).json()["api_key"]
    body = empty_lists_body(8 << 20, query="zebras")
    return shaped_flood(server, body, "/query", f"X-API-Key: {key}\r\n", 40, 4, ["127.0.0.1"])


# ---- MCP over HTTP: one message bound on every path the library serves -----------------------------

STREAMABLE_SERVER = """
import sys
from vexo_retrieval import tool_gateway
tool_gateway.mcp.settings.port = int(sys.argv[1])
tool_gateway.run_mcp("streamable-http")
"""
MCP_HEADERS = "Accept: application/json, text/event-stream\r\n"
INITIALIZE = json.dumps({"jsonrpc": "2.0", "id": 1, "method": "initialize", "params": {
    "protocolVersion": "2025-03-26", "capabilities": {}, "clientInfo": {"name": "bench", "version": "1"}}})


class McpServer:
    """The MCP server of the build `python` over `transport` on a fresh data directory, its threads
    on one core, with one session open: `path_of(spelling)` is where that session's messages go
    when the message path is spelled so, `headers` what they carry besides."""

    def __init__(self, python, transport, data_dir):
        self.port = free_port()
        if transport == "sse":
            command = [python, "-m", "vexo_retrieval", "--mcp", "--mcp-transport", "sse", "--mcp-port", str(self.port)]
        else:
            command = [python, "-c", STREAMABLE_SERVER, str(self.port)]
        core = min(os.sched_getaffinity(0))
        self.proc = subprocess.Popen(command, env=dict(os.environ, VEXO_DATA_DIR=data_dir),
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                     preexec_fn=lambda: os.sched_setaffinity(0, {core}))
        wait_until_listening(self.proc, self.port)
        if transport == "sse":
            self.stream = socket.create_connection(("127.0.0.1", self.port), timeout=60)
            self.stream.sendall(f"GET /sse HTTP/1.1\r\nHost: 127.0.0.1:{self.port}\r\n\r\n".encode())
            seen = b""
            while b"\r\n" not in seen.partition(b"session_id=")[2]:
                piece = self.stream.recv(4096)
                if not piece:
                    raise RuntimeError(f"the event stream closed: {seen!r}")
                seen += piece
            self.query = "?session_id=" + seen.partition(b"session_id=")[2].split(b"\r\n")[0].decode()
            self.headers = MCP_HEADERS
        else:
            started = httpx.post(f"http://127.0.0.1:{self.port}/mcp", content=INITIALIZE, timeout=60,
                                 headers={"Content-Type": "application/json",
                                          "Accept": "application/json, text/event-stream"})
            self.query = ""
            self.headers = (MCP_HEADERS + f"mcp-session-id: {started.headers['mcp-session-id']}\r\n"
                            "mcp-protocol-version: 2025-03-26\r\n")

    def path_of(self, spelling):
        return spelling + self.query

    def stop(self):
        self.proc.kill()
        self.proc.wait()


# Each path the MCP library hands a posted message to, as a client may spell it.
MCP_MESSAGE_PATHS = [("sse", "/messages/"), ("sse", "/messages/x"), ("sse", "/messages//"),
                     ("sse", "/messages/%2e"), ("streamable-http", "/mcp")]


def mcp_message_paths(python):
    """Four 4 MB messages of empty lists at once on each message path, each on a fresh server: its
    answers, the peak growth and what it still holds afterwards."""
    lists = ((4 << 20) - 80) // 3
    body = json.dumps({"jsonrpc": "2.0", "id": 2, "method": "ping", "params": {"x": [[]] * lists}},
                      separators=(",", ":")).encode()
    figures = {}
    for transport, spelling in MCP_MESSAGE_PATHS:
        with tempfile.TemporaryDirectory() as data_dir:
            server = McpServer(python, transport, data_dir)
            try:
                figures[f"{transport} {spelling}"] = posted_at_once(server, body, server.path_of(spelling),
                                                                    server.headers, 4, 4, ["127.0.0.1"])
            finally:
                server.stop()
    return figures


CASES = {"burst": burst, "flood": flood, "restore": restore, "many_addresses": many_addresses,
         "one_network": one_network, "audit_flood": audit_flood, "viewer_audit_flood": viewer_audit_flood,
         "viewer_sign_out_flood": lambda server: viewer_audit_flood(server, "POST /admin/logout"),
         "big_bodies": big_bodies, "nested_sign_ins": nested_sign_ins,
         "string_sign_ins": string_sign_ins, "viewer_nested_bodies": viewer_nested_bodies}
# The cases whose server believes the forwarded addresses of a proxy on 127.0.0.1.
BEHIND_A_PROXY = {"one_network"}
# The cases that start servers of their own (the MCP server), given the interpreter.
OWN_SERVERS = {"mcp_message_paths": mcp_message_paths}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--python", default=sys.executable, help="the interpreter whose build serves")
    every = [*CASES, *OWN_SERVERS]
    parser.add_argument("--cases", default=",".join(every), help="comma-separated: " + ", ".join(every))
    args = parser.parse_args()
    for name in args.cases.split(","):
        if name in OWN_SERVERS:
            for what, figure in OWN_SERVERS[name](args.python).items():
                print(f"{name:14} {what}: {figure}", flush=True)
            continue
        case = CASES[name]
        with tempfile.TemporaryDirectory() as data_dir:
            if name in BEHIND_A_PROXY:
                os.environ["VEXO_TRUSTED_PROXIES"] = "127.0.0.1"
            try:
                server = one_core_server(args.python, data_dir)
            finally:
                os.environ.pop("VEXO_TRUSTED_PROXIES", None)
            try:
                for what, figure in case(server).items():
                    print(f"{name:14} {what}: {figure}", flush=True)
            finally:
                server.stop()


if __name__ == "__main__":
    main()
