"""The HTTP limits at their edges: a body cap met by many small chunks, the header and body
deadlines each on its own stage, an upload that stalls once it has made progress, and the
operator's settings of the limits at theirs."""

import asyncio
import contextlib
import socket
import threading

import httpx
import pytest

from test_web_server_limits import Served, closed_by_server, raw_request
from vexo_retrieval import _http_limits

CAP = 4000


def answer_through_the_cap(pieces, declared=None):
    """(status, what the route read) when `pieces` arrive one message each under a cap of CAP bytes:
    in chunks without a declared length, or with `declared` as the Content-Length."""
    read = []
    sent = []

    async def route(scope, receive, send):
        body = b""
        while True:
            message = await receive()
            if message["type"] == "http.disconnect":
                read.append("disconnect")
                return
            body += message.get("body", b"")
            if not message.get("more_body"):
                break
        read.append(len(body))
        await send({"type": "http.response.start", "status": 200, "headers": []})
        await send({"type": "http.response.body", "body": b"{}"})

    messages = [{"type": "http.request", "body": p, "more_body": i < len(pieces) - 1} for i, p in enumerate(pieces)]

    async def receive():
        return messages.pop(0) if messages else {"type": "http.disconnect"}

    async def send(message):
        sent.append(message)

    framing = (b"transfer-encoding", b"chunked") if declared is None else (b"content-length", str(declared).encode())
    scope = {"type": "http", "method": "POST", "path": "/query", "headers": [framing]}
    asyncio.run(_http_limits.BodyLimit(route, CAP)(scope, receive, send))
    status = [m["status"] for m in sent if m["type"] == "http.response.start"]
    assert len(status) == 1, sent
    return status[0], read


@pytest.mark.parametrize("pieces,status,read", [
    ([b"z" * 100] * 40, 200, [CAP]),                        # the cap itself, in 40 chunks
    ([b"z" * 100] * 40 + [b"z"], 413, ["disconnect"]),      # one byte past it
    ([b"z"] * (CAP + 1), 413, ["disconnect"]),              # one byte a chunk
    ([b"z" * 10] * 399 + [b"z" * 9, b""], 200, [CAP - 1]),  # just under, with an empty last chunk
], ids=["40 chunks at the cap", "41st chunk past it", "4001 one-byte chunks", "under the cap"])
def test_small_chunks_count_together_against_the_cap(pieces, status, read):
    assert answer_through_the_cap(pieces) == (status, read)


@pytest.mark.parametrize("declared,status", [(CAP, 200), (CAP + 1, 413)])
def test_a_declared_length_meets_the_cap_at_its_edge(declared, status):
    got, read = answer_through_the_cap([b"z" * declared], declared=declared)
    assert got == status and read == ([declared] if status == 200 else [])


@pytest.fixture
def trickled():
    """A sender of one byte every 0.3 s on a socket, stopped at the end of the test."""
    stop = threading.Event()
    socks = []

    def start(sock):
        socks.append(sock)

        def drip():
            while not stop.wait(0.3):
                with contextlib.suppress(OSError):
                    sock.send(b"X")

        threading.Thread(target=drip, daemon=True).start()

    yield start
    stop.set()
    for sock in socks:
        sock.close()


# One deadline short, the other far longer than the test waits: the stage that is dropped says
# which deadline dropped it.
def test_trickled_headers_are_dropped_by_the_header_deadline(tmp_path, trickled):
    served = Served(tmp_path, VEXO_HTTP_HEADER_TIMEOUT="2", VEXO_HTTP_BODY_TIMEOUT="3600")
    try:
        sock = socket.create_connection(("127.0.0.1", served.port), timeout=10)
        sock.sendall(b"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ")
        trickled(sock)
        assert closed_by_server(sock, 60), "trickled headers outlived the header deadline"
    finally:
        served.stop()


def test_a_trickled_body_is_not_held_to_the_header_deadline_but_to_its_own(tmp_path, trickled):
    served = Served(tmp_path, VEXO_HTTP_HEADER_TIMEOUT="3600", VEXO_HTTP_BODY_TIMEOUT="2")
    try:
        sock = raw_request(served.port, "POST /query HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                                        "Content-Length: 1000\r\n", b"{")
        trickled(sock)
        assert closed_by_server(sock, 60), "a trickled body outlived the body deadline"
    finally:
        served.stop()


def test_a_restore_upload_that_stalls_after_its_first_progress_mark_is_dropped(tmp_path):
    """A large archive may take its time while each megabyte comes; once it stops coming, the
    body deadline drops it as it would any body."""
    served = Served(tmp_path, VEXO_ENTERPRISE="1", VEXO_HTTP_BODY_TIMEOUT="3", VEXO_HTTP_HEADER_TIMEOUT="3600")
    try:
        key = httpx.post(f"{served.base}/admin/bootstrap", timeout=10).json()["api_key"]
        # Past the first mark, though the bytes that came with the headers do not count towards
        # it, and short of the second.
        sent = _http_limits.UPLOAD_PROGRESS_BYTES * 3 // 2
        sock = raw_request(served.port, f"POST /admin/restore HTTP/1.1\r\nHost: 127.0.0.1\r\nX-API-Key: {key}\r\n"
                                        f"Content-Type: application/zip\r\nContent-Length: {4 * sent}\r\n")
        try:
            try:
                sock.sendall(b"PK" + b"\0" * (sent - 2))
            except OSError:  # so slow a machine that the deadline came first: dropped all the same
                pass
            assert closed_by_server(sock, 60), "a stalled upload kept its connection"
        finally:
            sock.close()
        assert httpx.get(f"{served.base}/health", timeout=10).status_code == 200
    finally:
        served.stop()


# (setting's text, its kind, the value taken or None when the server refuses to start). "nan" was
# taken as a number above 0: an idle timeout or a deadline of NaN never comes.
SETTINGS = [("2.5", float, 2.5), ("0.001", float, 0.001), ("0", float, None), ("-1", float, None),
            ("nan", float, None), ("NaN", float, None), ("abc", float, None),
            ("1", int, 1), ("0", int, None), ("nan", int, None), (" 7 ", int, 7), ("", int, 42)]


@pytest.mark.parametrize("text, kind, taken", SETTINGS)
def test_a_setting_is_a_number_above_0(monkeypatch, text, kind, taken):
    monkeypatch.setenv("VEXO_TEST_SETTING", text)
    if taken is None:
        with pytest.raises(SystemExit, match="VEXO_TEST_SETTING must be"):
            _http_limits.setting("VEXO_TEST_SETTING", 42, kind)
    else:
        assert _http_limits.setting("VEXO_TEST_SETTING", 42, kind) == taken
