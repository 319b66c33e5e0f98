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

`--python` runs the servers with another build's interpreter (an older checkout's .venv), to
set the figures beside it.
"""

import argparse
import json
import os
import socket
import struct
import sys
import tempfile
import time
import zlib
from pathlib import Path

import httpx

from bench_enterprise import PASSWORD, Server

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


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--python", default=sys.executable, help="the interpreter whose build serves")
    args = parser.parse_args()
    for case in (burst, flood, restore):
        with tempfile.TemporaryDirectory() as data_dir:
            server = one_core_server(args.python, data_dir)
            try:
                for what, figure in case(server).items():
                    print(f"{case.__name__:8} {what}: {figure}")
            finally:
                server.stop()


if __name__ == "__main__":
    main()
