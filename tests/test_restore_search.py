"""A restore on a running web server answers searches from the restored rows only: a backup taken
before anything was ingested, restored after an ingest, leaves nothing to find."""

import signal
import subprocess

import httpx

from test_enterprise_http import serve_with_the_layer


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
