"""Sessions of the MCP server over streamable HTTP: one caller opening sessions past its share,
callers from many addresses opening their full shares, and SIGTERM with thousands open, for the
gateway as served (`run_mcp("streamable-http")`) beside the MCP library's own server of the same
tools (`mcp.run("streamable-http")`, what one would otherwise run).

    .venv/bin/python bench/bench_mcp_sessions.py [--greedy 3000] [--addresses 110] [--per-address 100]
                                                 [--held 3000]

Greedy caller: one address (127.0.0.2) posts --greedy initialize requests one after another, while
a second address (127.0.0.3) initializes a session every 50 ms: seconds for the greedy caller,
sessions it opened and still holds at the end, the server's resident memory before and after, and the second caller's
initialize latency (median, max, refused; it ends each session it opens), and how many of 20
more initialize posts of the second address are refused once the first is done (its sessions
still held). Many addresses: an honest address (127.0.0.9) opens 3 sessions, then --addresses
addresses (127.0.1.x and on) post --per-address initialize requests each, 8 addresses at once:
sessions they opened and still hold, refusals (the library's own 503 "Too many open sessions"
apart), the server's resident memory, and whether the honest address's fourth opening and a new
address's first get in. SIGTERM: --held sessions
opened from addresses 127.0.1.x, 100 each (the default share), then SIGTERM: seconds until the process has ended.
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
import threading
import time

import httpx

BOOT = """
import os, sys
from vexo_retrieval import tool_gateway
tool_gateway.mcp.settings.port = int(sys.argv[1])
if os.environ.get("BENCH_LIBRARY_SERVER"):
    tool_gateway._ensure_init()
    tool_gateway.mcp.run(transport="streamable-http")
else:
    tool_gateway.run_mcp("streamable-http")
"""
INITIALIZE = json.dumps({"jsonrpc": "2.0", "id": 1, "method": "initialize", "params": {
    "protocolVersion": "2025-03-26", "capabilities": {}, "clientInfo": {"name": "bench", "version": "1"}}})
HEADERS = {"Content-Type": "application/json", "Accept": "application/json, text/event-stream"}
AFTER_TRIES = 20
SERVERS = {"vexo (run_mcp)": {}, "library (mcp.run)": {"BENCH_LIBRARY_SERVER": "1"}}


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start(data_dir, extra_env):
    port = free_port()
    env = dict(os.environ, VEXO_DATA_DIR=data_dir, **extra_env)
    server = subprocess.Popen([sys.executable, "-c", BOOT, str(port)], env=env, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
    while True:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return server, port
        except OSError:
            if server.poll() is not None:
                raise SystemExit("the server did not start")
            time.sleep(0.1)


def rss_mb(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


def client(port, address):
    return httpx.Client(base_url=f"http://127.0.0.1:{port}", timeout=60,
                        transport=httpx.HTTPTransport(local_address=address))


def open_sessions(port, address, count):
    """The sessions that `count` initialize posts from `address` opened."""
    opened = []
    with client(port, address) as c:
        for _ in range(count):
            answer = c.post("/mcp", content=INITIALIZE, headers=HEADERS)
            if answer.status_code == 200:
                opened.append(answer.headers["mcp-session-id"])
    return opened


def still_open(port, address, sessions):
    """How many of `sessions` still answer a ping: what the address holds (a server may end a
    caller's oldest sessions to keep it within its share)."""
    ping = '{"jsonrpc": "2.0", "id": 2, "method": "ping"}'
    with client(port, address) as c:
        return sum(c.post("/mcp", content=ping, headers={**HEADERS, "mcp-session-id": session,
                                                         "mcp-protocol-version": "2025-03-26"}).status_code == 200
                   for session in sessions)


def greedy_caller(data_dir, extra_env, count):
    server, port = start(data_dir, extra_env)
    try:
        before = rss_mb(server.pid)
        latencies, refused, done = [], 0, threading.Event()

        def second_caller():
            nonlocal refused
            with client(port, "127.0.0.3") as c:
                while not done.is_set():
                    started = time.perf_counter()
                    answer = c.post("/mcp", content=INITIALIZE, headers=HEADERS)
                    if answer.status_code == 200:
                        latencies.append((time.perf_counter() - started) * 1000)
                        # Ended again, so it never counts against its own share.
                        c.delete("/mcp", headers={"mcp-session-id": answer.headers["mcp-session-id"]})
                    else:
                        refused += 1
                    done.wait(0.05)

        other = threading.Thread(target=second_caller)
        other.start()
        started = time.perf_counter()
        opened = open_sessions(port, "127.0.0.2", count)
        seconds = time.perf_counter() - started
        done.set()
        other.join()
        after = rss_mb(server.pid)
        with client(port, "127.0.0.3") as c:  # while the greedy caller holds what it got
            refused_after = sum(c.post("/mcp", content=INITIALIZE, headers=HEADERS).status_code != 200
                                for _ in range(AFTER_TRIES))
        return {"seconds": seconds, "got": len(opened), "held": still_open(port, "127.0.0.2", opened),
                "before": before, "after": after,
                "refused_after": refused_after,
                "median": statistics.median(latencies) if latencies else float("nan"),
                "max": max(latencies, default=float("nan")), "answered": len(latencies), "refused": refused}
    finally:
        server.kill()
        server.wait()


def flood_address(port, address, count):
    """(session ids opened, refusals, refusals that were the library's own limit) of `count`
    initialize posts from `address`."""
    opened, refused, library_limit = [], 0, 0
    with client(port, address) as c:
        for _ in range(count):
            answer = c.post("/mcp", content=INITIALIZE, headers=HEADERS)
            if answer.status_code == 200:
                opened.append(answer.headers["mcp-session-id"])
                continue
            refused += 1
            library_limit += "Too many open sessions" in answer.text
    return opened, refused, library_limit


def flood_address_of(n):
    """The n-th flooding address: 127.0.1.1 ... 127.0.1.250, then 127.0.2.1 and on."""
    return f"127.0.{1 + n // 250}.{1 + n % 250}"


def many_addresses(data_dir, extra_env, addresses, per_address):
    from concurrent.futures import ThreadPoolExecutor

    server, port = start(data_dir, extra_env)
    try:
        before = rss_mb(server.pid)
        honest = open_sessions(port, "127.0.0.9", 3)
        started = time.perf_counter()
        with ThreadPoolExecutor(8) as pool:
            floods = list(pool.map(lambda n: (flood_address_of(n), *flood_address(port, flood_address_of(n),
                                                                                  per_address)),
                                   range(addresses)))
        seconds = time.perf_counter() - started
        after = rss_mb(server.pid)
        with ThreadPoolExecutor(8) as pool:
            held = sum(pool.map(lambda flood: still_open(port, flood[0], flood[1]), floods))
        return {"seconds": seconds, "opened": sum(len(f[1]) for f in floods), "held": held,
                "refused": sum(f[2] for f in floods), "library_limit": sum(f[3] for f in floods),
                "before": before, "after": after,
                "honest_held": still_open(port, "127.0.0.9", honest),
                "honest_fourth": len(open_sessions(port, "127.0.0.9", 1)) == 1,
                "newcomer": len(open_sessions(port, "127.0.0.250", 1)) == 1}
    finally:
        server.kill()
        server.wait()


def sigterm_time(data_dir, extra_env, held):
    server, port = start(data_dir, extra_env)
    try:
        per_address = 100
        got = sum(len(open_sessions(port, f"127.0.1.{n + 1}", min(per_address, held - n * per_address)))
                  for n in range((held + per_address - 1) // per_address))
        memory = rss_mb(server.pid)
        started = time.perf_counter()
        server.send_signal(signal.SIGTERM)
        server.wait(300)
        return got, memory, time.perf_counter() - started
    finally:
        if server.poll() is None:
            server.kill()
            server.wait()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--greedy", type=int, default=3000, help="initialize posts of the greedy caller")
    parser.add_argument("--addresses", type=int, default=110, help="addresses opening their full shares")
    parser.add_argument("--per-address", type=int, default=100, help="initialize posts of each of those")
    parser.add_argument("--held", type=int, default=3000, help="sessions open when SIGTERM comes")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as data_dir:
        print(f"One address posting {args.greedy:,} initialize requests; a second initializing every 50 ms")
        print(f"{'server':20} {'seconds':>8} {'opened':>8} {'held':>7} {'RSS MB before':>14} {'after':>7} "
              f"{'2nd: median ms':>15} {'max ms':>8} {'opened':>7} {'refused':>8} {'refused after':>14}")
        for name, env in SERVERS.items():
            r = greedy_caller(data_dir, env, args.greedy)
            print(f"{name:20} {r['seconds']:8.1f} {r['got']:8,} {r['held']:7,} {r['before']:14.0f} {r['after']:7.0f} "
                  f"{r['median']:15.1f} {r['max']:8.1f} {r['answered']:7} {r['refused']:8} "
                  f"{r['refused_after']:>9} of {AFTER_TRIES}")
        print(f"\n{args.addresses} addresses posting {args.per_address} initialize requests each, "
              "after an honest address opened 3 sessions")
        print(f"{'server':20} {'seconds':>8} {'opened':>7} {'held':>7} {'refused':>8} {'by library limit':>17} "
              f"{'RSS MB before':>14} {'after':>7} {'honest held':>12} {'honest 4th':>11} {'new address':>12}")
        for name, env in SERVERS.items():
            r = many_addresses(data_dir, env, args.addresses, args.per_address)
            print(f"{name:20} {r['seconds']:8.1f} {r['opened']:7,} {r['held']:7,} {r['refused']:8,} "
                  f"{r['library_limit']:17,} {r['before']:14.0f} {r['after']:7.0f} {r['honest_held']:>9} of 3 "
                  f"{'got in' if r['honest_fourth'] else 'refused':>11} {'got in' if r['newcomer'] else 'refused':>12}")
        print(f"\nSIGTERM with {args.held:,} sessions open (from addresses of 100 each)")
        print(f"{'server':20} {'sessions':>9} {'RSS MB':>7} {'seconds to exit':>16}")
        for name, env in SERVERS.items():
            got, memory, seconds = sigterm_time(data_dir, env, args.held)
            print(f"{name:20} {got:9,} {memory:7.0f} {seconds:16.2f}")


if __name__ == "__main__":
    main()
