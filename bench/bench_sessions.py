"""Sign-in sessions: what one user signing in again and again costs the web server, and what a
sign-in's session bookkeeping costs with many sessions live, for this build beside another one
(the build before the sessions were bounded, whose map only grew).

    .venv/bin/python bench/bench_sessions.py [--sign-ins 1000] [--concurrency 4] [--before OTHER_PYTHON]

Part 1 runs the real server (uvicorn on 127.0.0.1, the enterprise layer on) and signs one viewer
in `--sign-ins` times through POST /admin/login; it reports the server's resident memory at half
way and at the end (the second half's growth per sign-in), and whether the first session's
cookie still works. Part 2 runs in one process per
build: it fills the session map with live sessions of many users and times the bookkeeping of
one more sign-in (`_create_session`, which the login route calls after the password check),
beside the password check itself, which every sign-in pays first.
"""

import argparse
import json
import os
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor

import httpx

PASSWORD = "bench-password"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def resident_kib(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def serve(python, data_dir):
    port = free_port()
    env = dict(os.environ, VEXO_DATA_DIR=data_dir, VEXO_ADMIN_PASSWORD=PASSWORD, VEXO_ENTERPRISE="1")
    proc = subprocess.Popen([python, "-m", "vexo_retrieval", "--serve", "--port", str(port)], env=env,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    base = f"http://127.0.0.1:{port}"
    deadline = time.time() + 120
    while time.time() < deadline:
        try:
            if httpx.get(f"{base}/health", timeout=2).status_code == 200:
                return proc, base
        except httpx.TransportError:
            time.sleep(0.2)
    proc.kill()
    raise RuntimeError("server did not start")


def server_run(python, sign_ins, concurrency):
    with tempfile.TemporaryDirectory() as data_dir:
        proc, base = serve(python, data_dir)
        try:
            with httpx.Client(base_url=base, timeout=120) as admin:
                admin.headers["X-API-Key"] = admin.post("/admin/bootstrap").json()["api_key"]
                made = admin.post("/admin/users", json={"username": "viewer", "password": PASSWORD, "role": "viewer"})
                assert made.status_code == 200, made.text

            def sign_in(_):
                with httpx.Client(base_url=base, timeout=120) as client:
                    started = time.perf_counter()
                    answer = client.post("/admin/login", json={"username": "viewer", "password": PASSWORD})
                    assert answer.status_code == 200, answer.text
                    return answer.cookies["vexo_session"], time.perf_counter() - started

            first, _ = sign_in(0)
            # The first half warms the server (allocator arenas, the audit writer); the second
            # half's growth is what each further sign-in keeps.
            with ThreadPoolExecutor(concurrency) as pool:
                results = list(pool.map(sign_in, range(sign_ins // 2)))
                before = resident_kib(proc.pid)
                results += pool.map(sign_in, range(sign_ins - sign_ins // 2))
            after = resident_kib(proc.pid)
            with httpx.Client(base_url=base, timeout=120) as client:
                client.cookies.set("vexo_session", first)
                first_status = client.get("/stats").status_code
            latency = statistics.median(seconds for _, seconds in results)
            return {"before_kib": before, "after_kib": after, "first_cookie": first_status, "median_s": latency,
                    "measured": sign_ins - sign_ins // 2}
        finally:
            proc.send_signal(signal.SIGTERM)
            proc.wait(60)


# Runs in the build's own interpreter: prints one JSON line per size of the live map.
BOOKKEEPING = r"""
import json, sys, time
from vexo_retrieval import enterprise as e
hashed, salt = e._hash_password("bench-password")
started = time.perf_counter()
for _ in range(5):
    e._verify_password("bench-password", hashed, salt)
check = (time.perf_counter() - started) / 5
for live in map(int, sys.argv[1:]):
    e._sessions = {}
    for i in range(live):  # live sessions of many users, 50 each
        e._create_session({"user_id": f"user_{i // 50:016x}", "org_id": "default", "username": f"u{i // 50}",
                           "role": "viewer"})
    one = {"user_id": "user_" + "f" * 16, "org_id": "default", "username": "one", "role": "viewer"}
    rounds = 20000
    started = time.perf_counter()
    for _ in range(rounds):
        e._create_session(one)
    each = (time.perf_counter() - started) / rounds
    print(json.dumps({"live": live, "create_us": each * 1e6, "check_ms": check * 1e3, "map_after": len(e._sessions)}))
"""


def bookkeeping_run(python, sizes):
    done = subprocess.run([python, "-c", BOOKKEEPING, *map(str, sizes)], capture_output=True, text=True, timeout=1800)
    if done.returncode != 0:
        raise RuntimeError(done.stderr)
    return [json.loads(line) for line in done.stdout.splitlines()]


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--sign-ins", type=int, default=1000)
    parser.add_argument("--concurrency", type=int, default=4)
    parser.add_argument("--before", help="the interpreter of another build to compare with")
    parser.add_argument("--live", default="0,10000,100000", help="live sessions for part 2, comma-separated")
    args = parser.parse_args()
    builds = [("this build", sys.executable)] + ([("before", args.before)] if args.before else [])
    sizes = [int(n) for n in args.live.split(",")]

    print(f"Part 1: one viewer signs in {args.sign_ins} times ({args.concurrency} at once) through the real server")
    print(f"{'build':<12} {'RSS at half':>11} {'RSS at end':>10} {'growth':>9} {'per sign-in':>12} "
          f"{'1st cookie':>11} {'median sign-in':>15}")
    for label, python in builds:
        r = server_run(python, args.sign_ins, args.concurrency)
        growth = r["after_kib"] - r["before_kib"]
        print(f"{label:<12} {r['before_kib'] / 1024:>8.1f} MB {r['after_kib'] / 1024:>7.1f} MB "
              f"{growth / 1024:>6.1f} MB {growth * 1024 / r['measured']:>9.0f} B {r['first_cookie']:>11} "
              f"{r['median_s'] * 1e3:>12.1f} ms")

    print(f"\nPart 2: bookkeeping of one more session (20,000 sign-ins of one user) beside the password check")
    print(f"{'build':<12} {'live sessions':>14} {'_create_session':>16} {'password check':>15} {'map after':>10}")
    for label, python in builds:
        for r in bookkeeping_run(python, sizes):
            print(f"{label:<12} {r['live']:>14,} {r['create_us']:>13.2f} us {r['check_ms']:>12.1f} ms "
                  f"{r['map_after']:>10,}")


if __name__ == "__main__":
    main()
