"""The term graph after a change of the chunks, on every road: the call that made the change
leaves the graph built, whether a command process or a long-running one made it, and the tables
are those that a build counting every row after each change leaves (edges found again take their
new weight, the others stay; the hubs are replaced)."""

import os
import random
import re
import sqlite3
import subprocess
import sys
import types

import pytest

from vexo_retrieval import _sqlite, chunker, term_graph
from vexo_retrieval import tool_gateway as gw
from vexo_retrieval.corpus_store import CorpusStore
from vexo_retrieval.term_graph import TermGraph

DONE_LINE = re.compile(r"    Building co-occurrence graph\.\.\. done \(\d+\.\ds, ([\d,]+) terms, ([\d,]+) edges, (\d+) hubs\)")


def words(seed, n):
    """Made-up words that the pipeline's stemmer and stop list leave alone."""
    rng = random.Random(seed)
    return ["".join(rng.choice(c) for c in ("bdgkmpt", "aiou", "lnr", "aiou", "kmpt")) for _ in range(n)]


def write_folder(folder, seed, clusters, hub, files=4, segments=8):
    """Texts of segments, each drawn from one cluster of words; the hub word joins half of the
    clusters, so that its neighbours rarely meet one another (a hub)."""
    folder.mkdir()
    rng = random.Random(seed)
    for i in range(files):
        parts = []
        for _ in range(segments):
            k = rng.randrange(len(clusters))
            pool = clusters[k] + ([hub] if k % 2 == 0 else [])
            parts.append(" ".join(rng.choice(pool) for _ in range(40)))
        (folder / f"note{i}.txt").write_text("\n\n".join(parts) + "\n")
    return folder


def clusters(seed):
    vocab = words(seed, 36)
    return [vocab[i:i + 6] for i in range(0, 36, 6)]


@pytest.fixture
def folders(tmp_path):
    hub = words(4, 1)[0]
    alpha = write_folder(tmp_path / "alpha", 10, clusters(2), hub)
    beta = write_folder(tmp_path / "beta", 11, clusters(3), hub)
    return alpha, beta


def tables(db):
    edges = {(a, b): p for a, b, p in db.execute("SELECT term1, term2, pmi FROM cooccurrence")}
    hubs = list(db.execute("SELECT term, degree, diversity FROM hub_terms ORDER BY rowid"))
    return edges, hubs


def run_python(code, data, *args):
    env = dict(os.environ, VEXO_DATA_DIR=str(data))
    done = subprocess.run([sys.executable, "-c", code, *args], capture_output=True, text=True, timeout=120, env=env)
    assert done.returncode == 0, done.stderr
    return done


def run_cli(data, *args):
    env = dict(os.environ, VEXO_DATA_DIR=str(data))
    done = subprocess.run([sys.executable, "-m", "vexo_retrieval", *args], capture_output=True, text=True,
                          timeout=120, env=env)
    assert done.returncode == 0, done.stderr
    return done


class FullBuilds:
    """What the graph's tables hold when every change is followed by a build that counts every row:
    a database of its own takes the rows as they stand after each change."""

    def __init__(self, path):
        self.db = _sqlite.connect(str(path))
        self.db.execute("CREATE TABLE chunks (doc_id TEXT, text TEXT)")
        self.db.commit()
        self.graph = TermGraph(self.db)
        self.lines = []

    def after_change(self, store_db, capsys):
        rows = list(store_db.execute("SELECT rowid, doc_id, text FROM chunks"))
        self.db.execute("DELETE FROM chunks")
        self.db.executemany("INSERT INTO chunks (rowid, doc_id, text) VALUES (?, ?, ?)", rows)
        self.db.commit()
        reader = _sqlite.connect(self.db_path())
        capsys.readouterr()
        self.graph.build_from_corpus(reader)  # another connection: every row is counted
        reader.close()
        self.lines.append(DONE_LINE.fullmatch(capsys.readouterr().out.rstrip("\n")).groups())

    def db_path(self):
        return self.db.execute("PRAGMA database_list").fetchone()[2]


@pytest.fixture
def gateway_in_process(monkeypatch, tmp_path):
    def start(data):
        monkeypatch.setenv("VEXO_DATA_DIR", str(data))
        for name, value in [("_source_mgr", None), ("_expander", None), ("_answer_composer", None),
                            ("_initialized", False)]:
            monkeypatch.setattr(gw, name, value)
        gw._ensure_init()
        return gw
    return start


def test_every_road_leaves_the_tables_of_a_build_after_each_change(folders, tmp_path, capsys, gateway_in_process):
    alpha, beta = folders
    # One long-running process makes the three changes, and each call prints the build's line.
    one = gateway_in_process(tmp_path / "one")
    oracle = FullBuilds(tmp_path / "oracle.db")
    lines = []
    for change in [lambda: one.ingest([str(alpha)]), lambda: one.ingest([str(beta)]),
                   lambda: one.delete_source("alpha")]:
        capsys.readouterr()
        change()
        out = capsys.readouterr().out
        lines.append(DONE_LINE.search(out).groups())
        assert out.count("    Building co-occurrence graph...") == 1
        oracle.after_change(one._source_mgr._db, capsys)
    assert lines == oracle.lines  # the same terms, edges and hubs as the full build printed
    in_process = tables(one._source_mgr._db)
    expected = tables(oracle.db)
    assert in_process == expected

    # Command processes make the same changes; no server ever runs on this data directory.
    data = tmp_path / "commands"
    first = run_cli(data, "ingest", str(alpha))
    assert DONE_LINE.search(first.stderr)
    run_cli(data, "ingest", str(beta))
    run_python("from vexo_retrieval import tool_gateway as gw; gw.delete_source('alpha')", data)
    db = sqlite3.connect(data / "corpus.db")
    assert tables(db) == expected
    db.close()

    # The removed folder's own terms keep the edges they had.
    only_alpha = set(words(2, 36))
    assert any(a in only_alpha and b in only_alpha for a, b in expected[0])
    assert [term for term, _, _ in expected[1]] == words(4, 1)


@pytest.mark.parametrize("road", ["command line", "tools", "web"])
def test_a_call_of_two_paths_builds_the_graph_once_after_both(folders, tmp_path, capsys, gateway_in_process, road):
    """The term graph is built once a call, after its last path, over the rows of all of them: the
    tables of a build that counts every row."""
    alpha, beta = folders
    data = tmp_path / "data"
    paths = [str(alpha), str(beta)]
    if road == "command line":
        said = run_cli(data, "ingest", *paths, "--name", "both").stderr
    else:
        one = gateway_in_process(data)
        capsys.readouterr()
        if road == "tools":
            one.ingest(paths, name="both")
        else:
            from fastapi.testclient import TestClient

            from vexo_retrieval import server

            answer = TestClient(server.create_app(enterprise=False)).post("/ingest", json={"paths": paths, "name": "both"})
            assert answer.status_code == 200, answer.text
        said = capsys.readouterr().out
    assert said.count("    Building co-occurrence graph...") == 1, said
    store_db = _sqlite.connect(str(data / "corpus.db"))
    oracle = FullBuilds(tmp_path / "oracle.db")
    oracle.after_change(store_db, capsys)
    assert tables(store_db) == tables(oracle.db)
    assert DONE_LINE.search(said).groups() == oracle.lines[0]
    store_db.close()


def test_after_an_ingest_command_the_graph_is_ready_and_expands(folders, tmp_path):
    alpha, _ = folders
    data = tmp_path / "data"
    done = run_cli(data, "ingest", str(alpha))
    assert "    Building co-occurrence graph... done (" in done.stderr
    conn = _sqlite.connect(str(data / "corpus.db"))
    graph = TermGraph(conn)
    assert graph.ready
    term, neighbour = conn.execute("SELECT term1, term2 FROM cooccurrence ORDER BY pmi DESC LIMIT 1").fetchone()
    assert graph.expand(term, postings={}).split()[0] == term
    assert neighbour in graph.expand(term, postings={}).split()[1:]
    graph.build_from_corpus(conn)
    assert graph._catch_up_mode == "current"  # the command left nothing for a later process
    conn.close()


def broken_tokenizer(text):
    if "tirun" in text:
        raise RuntimeError("tokenizer broke")
    return text.split()


def test_a_failing_build_fails_the_add_and_the_refresh(folders, tmp_path, capsys, monkeypatch):
    alpha, _ = folders
    store = CorpusStore(str(tmp_path / "data"))
    store._expander = TermGraph(store._db)
    records, _ = chunker.chunk_directory(str(alpha), "alpha")
    store.add_chunks("alpha", "directory", str(alpha), records)
    built = tables(store._db)
    monkeypatch.setattr(term_graph, "_orb", types.SimpleNamespace(_tokenize=broken_tokenizer))

    with pytest.raises(RuntimeError, match="tokenizer broke"):
        store.add_chunks("more", "file", "/more", [{"doc_id": "m", "text": "bakim tirun"}])
    assert store.indexing is False and not store._index_lock.locked()

    (alpha / "late.txt").write_text("pokam tirun " * 20)
    capsys.readouterr()
    store._poll_watched_sources()
    out = capsys.readouterr().out
    assert "  Auto-refresh [alpha]: 1 new, 0 changed, 0 deleted\n" in out
    assert out.endswith("    Building co-occurrence graph...\n    Refresh failed: tokenizer broke\n")
    assert tables(store._db) == built  # a failed build leaves the tables as they were


def test_a_graph_another_process_built_is_current_ready_and_summed_up(folders, tmp_path, capsys):
    """A long-running process whose graph started empty finds the graph a command built: the
    build it runs after that change writes nothing, yet reports the graph and becomes ready."""
    alpha, _ = folders
    data = tmp_path / "data"
    store = CorpusStore(str(data))
    server_graph = TermGraph(store._db)
    assert not server_graph.ready
    command = run_cli(data, "ingest", str(alpha))
    before = tables(store._db)
    capsys.readouterr()
    server_graph.build_from_corpus(store._db, merge=True)
    assert server_graph._catch_up_mode == "current" and server_graph.ready
    assert DONE_LINE.fullmatch(capsys.readouterr().out.rstrip("\n")).groups() == DONE_LINE.search(command.stderr).groups()
    assert tables(store._db) == before and before[0]
