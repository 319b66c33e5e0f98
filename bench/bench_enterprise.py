"""Enterprise layer benchmark: requests per second through the real web server (uvicorn on
127.0.0.1) with the layer off, and with it on for a key caller, a session caller and refused
callers; then the per-call costs behind them, beside what a plain design would pay instead.

    .venv/bin/python bench/bench_enterprise.py [--requests 3000] [--clients 4] [--concurrency 8] [--rounds 3]

Why key checks stay cheap: a key holds 256 random bits, so one SHA-256 finds its row by primary
key (no salt, no rounds to resist guessing); PBKDF2's 260,000 rounds are paid once per password
sign-in, never per request. An accepted key and a session's user are then remembered in memory
until any key or user changes, so a repeat caller costs a hash and a map lookup on the event
loop; first uses go to the database on a worker thread. Audit rows and last_used stamps are
queued and committed in batches by a writer thread.
"""

import argparse
import asyncio
import os
import signal
import socket
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time
from concurrent.futures import ProcessPoolExecutor

import httpx

PASSWORD = "bench-password"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Server:
    """`--serve` of the build whose interpreter is `python`; `preexec_fn` runs in the child first."""

    def __init__(self, data_dir, enterprise, python=sys.executable, preexec_fn=None):
        self.port = free_port()
        self.base = f"http://127.0.0.1:{self.port}"
        env = dict(os.environ, VEXO_DATA_DIR=data_dir, VEXO_ADMIN_PASSWORD=PASSWORD,
                   VEXO_ENTERPRISE="1" if enterprise else "0")
        self.proc = subprocess.Popen([python, "-m", "vexo_retrieval", "--serve", "--port", str(self.port)],
                                     env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                     preexec_fn=preexec_fn)
        deadline = time.time() + 120
        while time.time() < deadline:
            try:
                if httpx.get(f"{self.base}/health", timeout=2).status_code == 200:
                    return
            except httpx.TransportError:
                time.sleep(0.2)
        raise RuntimeError("server did not start")

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        self.proc.wait(timeout=30)


async def drive(base, path, headers, total, concurrency):
    """(requests done, start, end, statuses) of `total` GETs over `concurrency` keep-alive connections."""
    limits = httpx.Limits(max_connections=concurrency, max_keepalive_connections=concurrency)
    async with httpx.AsyncClient(base_url=base, headers=headers, limits=limits, timeout=30) as client:
        statuses = {}

        async def worker(n):
            for _ in range(n):
                r = await client.get(path)
                statuses[r.status_code] = statuses.get(r.status_code, 0) + 1

        await asyncio.gather(*(worker(20) for _ in range(concurrency)))  # warm-up
        statuses.clear()
        start = time.time()
        await asyncio.gather(*(worker(total // concurrency) for _ in range(concurrency)))
        return total // concurrency * concurrency, start, time.time(), statuses


def drive_in_process(args):
    return asyncio.run(drive(*args))


def measure(pool, clients, base, path, headers, total, concurrency):
    """Requests per second of several client processes together (one Python client alone tops
    out below what the server can answer)."""
    runs = list(pool.map(drive_in_process, [(base, path, headers, total // clients, concurrency)] * clients))
    done = sum(r[0] for r in runs)
    statuses = {}
    for r in runs:
        for code, n in r[3].items():
            statuses[code] = statuses.get(code, 0) + n
    return done / (max(r[2] for r in runs) - min(r[1] for r in runs)), statuses


def per_call_us(fn, n):
    start = time.perf_counter()
    for _ in range(n):
        fn()
    return (time.perf_counter() - start) / n * 1e6


def plain_prune_write(con, cap):
    """The plain audit write: insert, then delete every id outside the newest `cap` by sub-select."""
    con.execute("INSERT INTO audit_log (timestamp, action, detail) VALUES ('t', 'GET /x', 'status=200')")
    con.commit()
    con.execute("DELETE FROM audit_log WHERE id NOT IN (SELECT id FROM audit_log ORDER BY id DESC LIMIT ?)", (cap,))
    con.commit()


def costs(data_dir):
    from vexo_retrieval import enterprise

    db = enterprise.EnterpriseDB(data_dir)
    key = db.create_api_key(db.list_users()[0]["user_id"], "bench")["api_key"]
    who = db.authenticate_key(key)
    rows = [
        ("key check, database: SHA-256, row lookup, stamp, commit", per_call_us(lambda: db.authenticate_key(key), 3000)),
        ("key check, remembered: SHA-256, map lookup, stamp queued", per_call_us(
            lambda: db._authenticate_key_cached(key), 3000)),
        ("session check, database: user row still current", per_call_us(lambda: db._identity_is_current(who), 3000)),
        ("session check, remembered", per_call_us(lambda: db._identity_is_current_cached(who), 3000)),
        ("password check: PBKDF2-SHA256, 260,000 rounds", per_call_us(lambda: db.authenticate_password("admin", PASSWORD), 5)),
    ]
    # The audit log at its cap of 100,000 rows: this store's write against the plain prune.
    con = sqlite3.connect(os.path.join(data_dir, "enterprise.db"))
    con.execute("PRAGMA synchronous=NORMAL")
    con.executemany("INSERT INTO audit_log (timestamp, action, detail) VALUES ('t', 'GET /x', 'status=200')",
                    [()] * (enterprise.AUDIT_MAX_ENTRIES + 10))
    con.commit()
    rows.append(("audit write at the cap (100,000 rows)", per_call_us(
        lambda: db.log_audit("GET /x", resource="/x", detail="status=200", username="admin", ip="127.0.0.1"), 2000)))
    rows.append(("  plain insert + NOT IN (newest 100,000) prune", per_call_us(
        lambda: plain_prune_write(con, enterprise.AUDIT_MAX_ENTRIES), 50)))
    return rows


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--requests", type=int, default=3000)
    parser.add_argument("--concurrency", type=int, default=8, help="connections per client process")
    parser.add_argument("--clients", type=int, default=4, help="client processes")
    parser.add_argument("--rounds", type=int, default=3, help="rounds of every case, interleaved; the median counts")
    args = parser.parse_args()

    with tempfile.TemporaryDirectory() as plain_dir, tempfile.TemporaryDirectory() as data_dir:
        # Both servers run side by side and the cases take turns, so a busy machine slows all alike.
        plain, guarded = Server(plain_dir, enterprise=False), Server(data_dir, enterprise=True)
        pool = ProcessPoolExecutor(args.clients)
        try:
            key = httpx.post(f"{guarded.base}/admin/bootstrap").json()["api_key"]
            login = httpx.post(f"{guarded.base}/admin/login", json={"username": "admin", "password": PASSWORD})
            session = {"Cookie": f"vexo_session={login.cookies['vexo_session']}"}
            cases = [
                ("layer off", plain, "/stats", {}),
                ("layer on, public route", guarded, "/health", {}),
                ("layer on, API key", guarded, "/stats", {"X-API-Key": key}),
                ("layer on, session cookie", guarded, "/stats", session),
                ("layer on, no credentials (401)", guarded, "/stats", {}),
                ("layer on, unknown key (401)", guarded, "/stats", {"X-API-Key": "vexo_defa_" + "x" * 43}),
            ]
            rates = {label: [] for label, *_ in cases}
            statuses = {}
            for _ in range(args.rounds):
                for label, srv, path, headers in cases:
                    rate, seen = measure(pool, args.clients, srv.base, path, headers, args.requests, args.concurrency)
                    rates[label].append(rate)
                    statuses[label] = seen
        finally:
            pool.shutdown()
            plain.stop()
            guarded.stop()

        median = {label: statistics.median(r) for label, r in rates.items()}
        base_rate = median["layer off"]
        print(f"\nrequests per second, uvicorn on 127.0.0.1 (one worker), {args.clients} client processes x "
              f"{args.concurrency} connections, {args.requests} requests a round, median of {args.rounds} "
              f"interleaved rounds\n")
        print(f"| {'case':<32} | {'route':<12} | {'req/s':>8} | {'vs layer off':>12} | statuses |")
        print(f"|{'-' * 34}|{'-' * 14}|{'-' * 10}|{'-' * 14}|----------|")
        for label, _, path, _ in cases:
            print(f"| {label:<32} | GET {path:<8} | {median[label]:>8,.0f} | {median[label] / base_rate:>11.0%} "
                  f"| {statuses[label]} |")

        print("\nper-call cost in process (microseconds)\n")
        print(f"| {'operation':<58} | {'us/call':>10} |")
        print(f"|{'-' * 60}|{'-' * 12}|")
        for label, us in costs(data_dir):
            print(f"| {label:<58} | {us:>10,.1f} |")


if __name__ == "__main__":
    main()
