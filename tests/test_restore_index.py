"""A restore through the web server's routes leaves the running server answering from the restored
rows only, and the next process to start on the data directory too, whatever the process's index
held before (rows the archive lacks, a command killed with its changes half taken up)."""

import json
import os
import signal
import sqlite3
import subprocess
import sys
import textwrap

import pytest
from fastapi.testclient import TestClient

from test_enterprise_http import ADMIN_PASSWORD, fresh_gateway
from vexo_retrieval import server

WORDS = ["zebras", "giraffes", "okapis"]

# An ingest through the command line's gateway, killed once its rows are committed: the journal
# then holds changes that neither the index file nor the term graph has taken up.
KILLED_INGEST = textwrap.dedent("""
    import sys
    from vexo_retrieval import cli
    cli.gateway()._native.ingest([sys.argv[1]], "later", with_changes=True)
    print("stored", flush=True)
    sys.stdin.readline()
""")

# The next process on the data directory: what its store answers once started, and what a full
# build over the same rows answers.
NEXT_START = textwrap.dedent("""
    import json, sys, threading
    from vexo_retrieval import _engine
    from vexo_retrieval.corpus_store import CorpusStore
    store = CorpusStore(sys.argv[1])
    while store.indexing:
        threading.Event().wait(0.01)
    store._join_background()

    def ranked():
        return [[(h["doc_id"], h["score"]) for h in _engine.retrieve(w, top_k=10)] if _engine._indexed else []
                for w in sys.argv[2:]]

    started = ranked()
    corpus = store._get_corpus_dict()
    _engine._doc_ids.clear()
    if corpus:
        _engine.index_corpus(corpus)
    print(json.dumps({"started": started, "built": ranked()}))
""")


@pytest.fixture
def app(tmp_path, monkeypatch):
    fresh_gateway(monkeypatch, tmp_path)
    client = TestClient(server.create_app(enterprise=True))
    client.headers["X-API-Key"] = client.post("/admin/bootstrap", json={"password": ADMIN_PASSWORD}).json()["api_key"]
    assert client.get("/sources").status_code == 200  # the corpus store is up, corpus.db made
    yield type("App", (), {"client": client, "dir": tmp_path})
    client.close()


def folder(app, word):
    path = app.dir / "docs" / word
    path.mkdir(parents=True)
    (path / f"{word}.txt").write_text(f"The {word} of the reserve were counted this spring.\n")
    return path


def ingest(app, word):
    response = app.client.post("/ingest", json={"paths": [str(folder(app, word))], "name": word})
    assert response.status_code == 200, response.text


def found(app, word):
    """The files whose chunks a search for `word` returns; '' for a hit whose row is gone."""
    results = app.client.get("/search", params={"query": word}).json()["results"]
    return sorted(os.path.basename(r["source"]) for r in results)


def stored_files(app):
    with sqlite3.connect(app.dir / "corpus.db") as db:
        return sorted(os.path.basename(f) for (f,) in db.execute("SELECT source_file FROM chunks"))


def test_a_restore_of_an_empty_store_leaves_nothing_to_find(app):
    empty = app.client.post("/admin/backup").content
    ingest(app, "zebras")
    assert found(app, "zebras") == ["zebras.txt"]
    assert app.client.post("/admin/restore", content=empty).json()["restored"][0] == "corpus.db"
    assert stored_files(app) == []
    assert found(app, "zebras") == []


@pytest.mark.parametrize("archived", [[], ["zebras"]], ids=["empty archive", "archive with rows"])
def test_a_restore_after_a_killed_ingest_answers_from_the_restored_rows(app, archived):
    for word in archived:
        ingest(app, word)
    archive = app.client.post("/admin/backup").content
    ingest(app, "giraffes")
    killed = subprocess.Popen([sys.executable, "-c", KILLED_INGEST, str(folder(app, "okapis"))],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    try:
        said = iter(killed.stdout.readline, "")  # the start-up's lines come first
        assert "stored\n" in said
    finally:
        killed.send_signal(signal.SIGKILL)
        killed.communicate(timeout=60)
    assert stored_files(app) == sorted(f"{w}.txt" for w in archived + ["giraffes", "okapis"])

    assert app.client.post("/admin/restore", content=archive).status_code == 200
    assert stored_files(app) == [f"{w}.txt" for w in archived]
    for word in WORDS:
        assert found(app, word) == ([f"{word}.txt"] if word in archived else []), word

    # The next process on the directory starts from index.bin or the rows: it ranks as a full build.
    done = subprocess.run([sys.executable, "-c", NEXT_START, str(app.dir), *WORDS], capture_output=True, text=True,
                          timeout=300)
    assert done.returncode == 0, done.stderr
    answers = json.loads(done.stdout.splitlines()[-1])
    started, built = answers["started"], answers["built"]
    assert [[doc for doc, _ in hits] for hits in started] == [[doc for doc, _ in hits] for hits in built]
    for hits, again in zip(started, built):
        assert [score for _, score in hits] == pytest.approx([score for _, score in again], rel=1e-9)
    assert [len(hits) for hits in started] == [int(w in archived) for w in WORDS]
