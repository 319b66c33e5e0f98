"""A restore on a running web server answers searches from the restored rows only: a backup taken
before anything was ingested, restored after an ingest, leaves nothing to find."""

import contextlib
import signal
import subprocess
import threading
import time
from concurrent.futures import ThreadPoolExecutor
from types import SimpleNamespace

import httpx

from test_admin_browser import serving_the_console
from test_enterprise_http import ADMIN_PASSWORD, serve_with_the_layer
from vexo_retrieval import cli, server, tool_gateway


def test_a_restored_empty_corpus_finds_nothing_it_had_before(tmp_path, monkeypatch):
    data, docs = tmp_path / "data", tmp_path / "docs"
    data.mkdir()
    docs.mkdir()
    (docs / "bananas.txt").write_text("Bananas ripen in the warehouse.\n")
    monkeypatch.setenv("VEXO_INGEST_ROOTS", str(tmp_path))
    proc, base = serve_with_the_layer(data, stderr=subprocess.DEVNULL)
    try:
        with httpx.Client(base_url=base, timeout=120) as client:
            client.headers["X-API-Key"] = client.post("/admin/bootstrap").json()["api_key"]
            empty = client.post("/admin/backup").content
            assert client.post("/ingest", json={"paths": [str(docs)], "name": "docs"}).status_code == 200
            assert [hit["title"] for hit in client.get("/search", params={"query": "bananas"}).json()["results"]] == [
                "bananas.txt"]
            assert client.post("/admin/restore", content=empty).status_code == 200
            assert client.get("/sources").json() == {"sources": []}
            assert client.get("/search", params={"query": "bananas"}).json()["results"] == []
    finally:
        proc.send_signal(signal.SIGTERM)
        proc.wait(timeout=30)


# ---- calls that race a restore ----------------------------------------------------------------------
# A restore drops the running corpus store and sets one up from the restored files; a search that
# came in between met no store and answered 500 ("'NoneType' object has no attribute
# 'get_chunks_batch'"). The restore below stops right after the old store is dropped, so the
# calls land in that moment every run.


@contextlib.contextmanager
def served_with_a_paused_restore(tmp_path, monkeypatch):
    """The layer served in this process over a corpus whose backup holds bananas.txt and whose live
    rows also hold cherries.txt, a restore stopping right after it drops the old store until
    released; yields the client (with the admin's key), the backup, the pause's events and a
    thread to post the restore on."""
    docs, more = tmp_path / "docs", tmp_path / "more"
    docs.mkdir()
    more.mkdir()
    (docs / "bananas.txt").write_text("Bananas ripen in the warehouse.\n")
    (more / "cherries.txt").write_text("Cherries ripen on the tree.\n")
    pause = SimpleNamespace(reached=threading.Event(), released=threading.Event())
    forget = cli.forget_services

    def forget_then_pause(module):
        forget(module)
        pause.reached.set()
        pause.released.wait(120)

    with serving_the_console(tmp_path, monkeypatch) as (base, _), httpx.Client(base_url=base, timeout=120) as client:
        monkeypatch.setenv("VEXO_INGEST_ROOTS", str(tmp_path))  # read at each ingest
        client.headers["X-API-Key"] = client.post("/admin/bootstrap", json={"password": ADMIN_PASSWORD}).json()["api_key"]
        assert client.post("/ingest", json={"paths": [str(docs)], "name": "docs"}).status_code == 200
        backup = client.post("/admin/backup").content
        assert client.post("/ingest", json={"paths": [str(more)], "name": "more"}).status_code == 200
        monkeypatch.setattr(cli, "forget_services", forget_then_pause)
        with ThreadPoolExecutor(2) as calls:
            try:
                yield SimpleNamespace(client=client, backup=backup, pause=pause, calls=calls)
            finally:
                pause.released.set()


def restore_at_its_swap(world):
    """The restore posted, once it has stopped at its swap."""
    restore = world.calls.submit(world.client.post, "/admin/restore", content=world.backup)
    assert world.pause.reached.wait(120), "the restore never reached its swap"
    return restore


def titles(answer):
    return [hit["title"] for hit in answer.json()["results"]]


def found(client, query):
    return titles(client.get("/search", params={"query": query}))


def test_calls_during_a_restore_wait_for_the_restored_store(tmp_path, monkeypatch):
    with served_with_a_paused_restore(tmp_path, monkeypatch) as world:
        restore = restore_at_its_swap(world)
        calls = {"bananas": ("GET", "/search", {"params": {"query": "bananas"}}),
                 "cherries": ("GET", "/search", {"params": {"query": "cherries"}}),
                 "sources": ("GET", "/sources", {}),
                 "stats": ("GET", "/stats", {})}
        with ThreadPoolExecutor(len(calls)) as pool:
            answers = {name: pool.submit(world.client.request, method, path, **kw)
                       for name, (method, path, kw) in calls.items()}
            deadline = time.monotonic() + 120
            while server._corpus_gate.held < len(calls):  # every call waits at the gate
                assert time.monotonic() < deadline and not any(a.done() for a in answers.values()), {
                    name: a.result().text for name, a in answers.items() if a.done()}
                world.pause.released.wait(0.01)
            assert world.client.get("/health").json() == {"status": "starting", "chunks": 0}
            world.pause.released.set()
            answers = {name: answer.result() for name, answer in answers.items()}
        assert restore.result().status_code == 200, restore.result().text
    assert {name: answer.status_code for name, answer in answers.items()} == dict.fromkeys(calls, 200)
    assert titles(answers["bananas"]) == ["bananas.txt"] and titles(answers["cherries"]) == []
    assert [source["name"] for source in answers["sources"].json()["sources"]] == ["docs"]
    assert answers["stats"].json()["sources"] == 1


def test_a_search_in_flight_ends_on_its_store_before_the_restore_swaps_it(tmp_path, monkeypatch):
    """The search stops inside, after its first look at the store and before its chunks are read,
    and goes on once the restore has either dropped the store under it or waits for it."""
    with served_with_a_paused_restore(tmp_path, monkeypatch) as world:
        world.pause.released.set()  # the swap itself goes on at once
        inside, go_on = threading.Event(), threading.Event()
        store = tool_gateway._source_mgr
        catch_up = getattr(store, "_sync_external", None)

        def paused_catch_up():
            inside.set()
            go_on.wait(120)
            if catch_up is not None:
                catch_up()

        store._sync_external = paused_catch_up
        search = world.calls.submit(world.client.get, "/search", params={"query": "cherries"})
        assert inside.wait(120)
        restore = world.calls.submit(world.client.post, "/admin/restore", content=world.backup)
        deadline = time.monotonic() + 120
        while not (world.pause.reached.is_set() or server._corpus_gate.draining):
            assert time.monotonic() < deadline and not restore.done(), "the restore neither swapped nor waited"
            world.pause.reached.wait(0.01)
        go_on.set()
        assert search.result().status_code == 200, search.result().text
        assert titles(search.result()) == ["cherries.txt"]
        assert restore.result().status_code == 200, restore.result().text
        assert found(world.client, "bananas") == ["bananas.txt"] and found(world.client, "cherries") == []


def test_a_call_held_past_the_wait_is_told_to_retry(tmp_path, monkeypatch):
    with served_with_a_paused_restore(tmp_path, monkeypatch) as world:
        monkeypatch.setattr(server, "RESTORE_WAIT_SECONDS", 0.2)
        restore = restore_at_its_swap(world)
        for method, path, kw in [("GET", "/search", {"params": {"query": "bananas"}}), ("GET", "/sources", {}),
                                 ("GET", "/stats", {}), ("POST", "/query", {"json": {"query": "bananas"}}),
                                 ("DELETE", "/sources", {"params": {"name": "docs"}})]:
            answer = world.client.request(method, path, **kw)
            assert (answer.status_code, answer.json(), answer.headers.get("retry-after")) == (
                503, {"detail": "restore in progress"}, "5"), (path, answer.text)
        world.pause.released.set()
        assert restore.result().status_code == 200, restore.result().text
        assert found(world.client, "bananas") == ["bananas.txt"]
