"""A server restores its own backup. The ordinary deployment: the operator ingests folders from the
command line, callers search through the server, which may ingest no local path for them (no
VEXO_INGEST_ROOTS) or only some. The backup restores whole; a source outside the allowed folders
is kept as restored and not walked until the operator ingests it again, and `sources` says so.
With the folders narrowed later, the server's own change checks keep such a source unwalked too."""

import os
import signal
import subprocess

import httpx
import pytest
from fastapi.testclient import TestClient

from test_cli import run_cli
from test_enterprise_http import ADMIN_PASSWORD, fresh_gateway, serve_with_the_layer
from vexo_retrieval import server

KEPT = "kept as restored; not read again until ingested from the command line"


@pytest.fixture
def operator_data(tmp_path):
    """A data directory holding a folder the operator ingested from the command line."""
    docs, data = tmp_path / "docs", tmp_path / "data"
    docs.mkdir()
    (docs / "zebra.txt").write_text("Zebras graze on the savanna in large herds.\n")
    assert run_cli("ingest", str(docs), data=data).returncode == 0
    return docs, data


@pytest.mark.parametrize("roots", [None, "docs", "elsewhere"], ids=["no allowed folders", "the folder allowed",
                                                                      "another folder allowed"])
def test_a_server_restores_its_own_backup(operator_data, tmp_path, monkeypatch, roots):
    docs, data = operator_data
    monkeypatch.delenv("VEXO_INGEST_ROOTS", raising=False)
    if roots:
        monkeypatch.setenv("VEXO_INGEST_ROOTS", str(tmp_path / roots))
    proc, base = serve_with_the_layer(data, stderr=subprocess.DEVNULL)
    try:
        with httpx.Client(base_url=base, timeout=120) as client:
            client.headers["X-API-Key"] = client.post("/admin/bootstrap").json()["api_key"]
            backup = client.post("/admin/backup").content
            restored = client.post("/admin/restore", content=backup)
            assert restored.status_code == 200, restored.text
            kept = [f'source "docs": {os.path.realpath(docs)} {KEPT}'] if roots != "docs" else None
            assert restored.json().get("kept_unwalked") == kept
            assert [s["name"] for s in client.get("/sources").json()["sources"]] == ["docs"]
            assert client.get("/search", params={"query": "zebras"}).json()["results"]
    finally:
        proc.send_signal(signal.SIGTERM)
        proc.wait(timeout=30)
    listed = run_cli("sources", data=data)
    assert (f"  source \"docs\": {os.path.realpath(docs)} {KEPT}" in listed.stdout.splitlines()) == (roots != "docs"), listed.stdout
    # The operator ingests it again: it is read and walked as before, and said no more.
    assert run_cli("ingest", str(docs), data=data).returncode == 0
    assert KEPT not in run_cli("sources", data=data).stdout


def test_a_narrowed_allowed_folder_keeps_its_sources_unwalked(tmp_path, monkeypatch, capfd):
    """Ingested by a caller while allowed; the operator then narrows VEXO_INGEST_ROOTS: the server's
    refresh and watcher leave the folder as it is, and read it again once it is allowed again."""
    fresh_gateway(monkeypatch, tmp_path)
    docs = tmp_path / "docs"
    docs.mkdir()
    (docs / "zebra.txt").write_text("Zebras graze on the savanna in large herds.\n")
    with TestClient(server.create_app(enterprise=True)) as client:
        client.headers["X-API-Key"] = client.post("/admin/bootstrap", json={"password": ADMIN_PASSWORD}).json()["api_key"]
        assert client.post("/ingest", json={"paths": [str(docs)], "name": "docs"}).status_code == 200
        store = server._gateway()._source_mgr
        (docs / "okapi.txt").write_text("Okapis live in the rainforest.\n")
        monkeypatch.setenv("VEXO_INGEST_ROOTS", str(tmp_path / "elsewhere"))
        capfd.readouterr()
        assert store.check_for_changes("docs") == {"new": [], "changed": [], "deleted": []}
        assert store.refresh_source("docs")["new_files"] == 0
        store._poll_watched_sources()
        said = capfd.readouterr().out
        assert said.count(f'source "docs": {os.path.realpath(docs)} {KEPT}') == 2, said
        monkeypatch.setenv("VEXO_INGEST_ROOTS", str(tmp_path))
        assert store.refresh_source("docs")["new_files"] == 1
        assert client.get("/search", params={"query": "okapis"}).json()["results"]
