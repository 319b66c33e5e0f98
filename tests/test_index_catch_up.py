"""The store keeps the pipeline's index equal to the rows by replaying the chunk journal: one
change costs one change, a restart loads the index file and replays what happened since, and
whatever cannot be replayed (another database's file, pruned entries, an edited text, a count
that disagrees) is built again from every row.

The store's decisions are pinned against a small pipeline double that records every call and
keeps its documents in a list, so that "equal to a full build" is a comparison of lists."""

import json
import os
import sqlite3
import stat
import threading

import pytest

import conftest
from vexo_retrieval import corpus_store
from vexo_retrieval.corpus_store import CorpusStore


def make_delta_engine():
    """The fake pipeline plus the functions that take changes and persist the index."""
    eng = conftest.make_fake_engine()
    eng.position = None
    plain_index_corpus, plain_add = eng.index_corpus, eng.add_to_index

    def docs():
        return list(zip(eng._doc_ids, eng._doc_titles, eng._doc_texts))

    def set_docs(items):
        for container in (eng._idf, eng._postings_idx, eng._postings_tf, eng._doc_ids, eng._doc_texts,
                          eng._doc_titles):
            container.clear()
        for doc_id, title, text in items:
            plain_add(doc_id, text, title=title)
        eng._N = len(eng._doc_ids)
        eng._indexed = eng._N > 0

    def index_corpus(corpus):
        plain_index_corpus(corpus)
        eng.position = None

    def add_to_index(doc_id, text, title=""):
        eng.calls.append(("add_to_index", doc_id))
        plain_add(doc_id, text, title=title)
        eng.position = None

    def _apply_changes(removed, added, epoch, seq):
        eng.calls.append(("apply", list(removed), [a[0] for a in added], seq))
        gone = set(removed)
        set_docs([d for d in docs() if d[0] not in gone] + [tuple(a) for a in added])
        eng.position = (epoch, seq)

    def _save_index(path, epoch, seq):
        eng.calls.append(("save", seq))
        tmp = path + ".tmp"
        with open(tmp, "w") as f:
            json.dump({"epoch": epoch, "seq": seq, "docs": docs()}, f)
        os.replace(tmp, path)

    def _load_index(path):
        eng.calls.append(("load",))
        try:
            with open(path) as f:
                data = json.load(f)
        except (OSError, ValueError):
            return None
        set_docs([tuple(d) for d in data["docs"]])
        eng.position = (data["epoch"], data["seq"])
        return eng.position

    eng.index_corpus, eng.add_to_index = index_corpus, add_to_index
    eng._apply_changes, eng._save_index, eng._load_index = _apply_changes, _save_index, _load_index
    eng._index_position = lambda: eng.position
    eng.docs = docs
    return eng


@pytest.fixture
def delta(monkeypatch):
    from vexo_retrieval import term_graph

    eng = make_delta_engine()
    monkeypatch.setattr(corpus_store, "_orb", eng)
    monkeypatch.setattr(term_graph, "_orb", eng)
    # The small stores here lag the file by a few hundred entries at most: it is written only
    # where a test asks for it.
    monkeypatch.setattr(corpus_store, "_INDEX_FILE_MIN_GAP", 1000)
    return eng


@pytest.fixture
def data_dir(tmp_path):
    return str(tmp_path / "data")


def rows_in_order(data_dir):
    db = sqlite3.connect(os.path.join(data_dir, "corpus.db"))
    try:
        return db.execute("SELECT doc_id, title, text FROM chunks ORDER BY rowid").fetchall()
    finally:
        db.close()


def records(prefix, n, file=None):
    return [{"doc_id": f"{prefix}:{i}", "title": f"{prefix} {i}", "text": f"words of {prefix} number {i}",
             "source_file": file or f"/{prefix}/{i % 4}.txt"} for i in range(n)]


def kinds(eng):
    return [c[0] for c in eng.calls]


def opened(data_dir):
    store = CorpusStore(data_dir)
    for _ in range(2000):
        if not store.indexing:
            break
        threading.Event().wait(0.005)
    assert not store.indexing
    store._join_background()
    return store


def grown_store(data_dir, eng):
    store = CorpusStore(data_dir)
    store.add_chunks("big", "directory", "/big", records("big", 200))
    store._join_background()  # the full build's index file is written
    eng.calls.clear()
    return store


# ---- one change costs one change -------------------------------------------------------------------

def test_a_one_file_add_applies_just_that_file(delta, data_dir):
    store = grown_store(data_dir, delta)
    store.add_chunks("one", "file", "/one.txt", records("one", 2, "/one.txt"))
    assert delta.calls == [("apply", [], ["one:0", "one:1"], delta.position[1])]
    assert delta.docs() == rows_in_order(data_dir)


def test_replaced_and_removed_rows_leave_and_come_back_in_row_order(delta, data_dir):
    store = grown_store(data_dir, delta)
    store.add_chunks("small", "file", "/s", records("s", 3, "/s"))
    # The public add replaces the row it repeats and keeps the others; the replaced row moves last.
    store.add_chunks("small", "file", "/s", [{"doc_id": "s:1", "title": "new", "text": "changed words"}])
    assert delta.calls[-1][:3] == ("apply", ["s:1"], ["s:1"])
    store.remove_source("big")
    assert delta.calls[-1][1][:2] == ["big:0", "big:1"] and delta.calls[-1][2] == []
    assert "index_corpus" not in kinds(delta)
    assert delta.docs() == rows_in_order(data_dir) == [("s:0", "s 0", "words of s number 0"),
                                                       ("s:2", "s 2", "words of s number 2"),
                                                       ("s:1", "new", "changed words")]


def test_removing_everything_empties_the_index_in_place_at_a_known_position(delta, data_dir):
    store = grown_store(data_dir, delta)
    ids = delta._doc_ids
    store.remove_all()
    assert delta._doc_ids is ids and delta._N == 0 and delta._indexed is False
    store.add_chunks("again", "file", "/a", records("a", 1))
    assert delta.calls[-1][:3] == ("apply", [], ["a:0"]) and "index_corpus" not in kinds(delta)


def test_memories_come_and_go_through_the_catch_up(delta, data_dir):
    store = grown_store(data_dir, delta)
    memory_id = store.store_memory("the staging database rotates its keys weekly")
    assert delta.calls == [("apply", [], [memory_id], delta.position[1])]
    store.delete_memory(memory_id)
    assert delta.calls[-1][:3] == ("apply", [memory_id], [])
    assert "add_to_index" not in kinds(delta) and delta.docs() == rows_in_order(data_dir)


def test_an_edited_text_cannot_be_replayed_and_is_built_again(delta, data_dir):
    store = grown_store(data_dir, delta)
    store._db.execute("UPDATE chunks SET text = 'edited by hand' WHERE doc_id = 'big:3'")
    store._db.commit()
    store.rebuild_index()
    assert "index_corpus" in kinds(delta) and delta.docs() == rows_in_order(data_dir)


def test_a_change_the_pipeline_fails_part_way_is_built_again(delta, data_dir):
    store = grown_store(data_dir, delta)
    apply = delta._apply_changes

    def half_done(removed, added, epoch, seq):
        if added:
            delta._doc_ids.append("half")  # what a failure part-way may leave behind
            raise RuntimeError("no room")
        apply(removed, added, epoch, seq)

    delta._apply_changes = half_done
    store.add_chunks("one", "file", "/one", records("one", 2))
    assert "index_corpus" in kinds(delta) and delta.docs() == rows_in_order(data_dir)


def test_an_index_from_elsewhere_is_built_again_not_trusted(delta, data_dir):
    store = grown_store(data_dir, delta)
    delta.index_corpus({"x": {"title": "", "text": "foreign"}})  # someone else's corpus
    delta.calls.clear()
    store.add_chunks("one", "file", "/one", records("one", 1))
    # The file on disk belongs to these rows: it is loaded and the add replayed on top of it.
    assert kinds(delta) == ["load", "apply"] and delta.docs() == rows_in_order(data_dir)


# ---- other processes --------------------------------------------------------------------------------

def test_another_process_commits_reach_a_running_store_as_the_change(delta, data_dir):
    store = grown_store(data_dir, delta)
    other = sqlite3.connect(os.path.join(data_dir, "corpus.db"))
    other.execute("INSERT INTO chunks (doc_id, title, text, source_name, source_file) "
                  "VALUES ('o:1', 't', 'from another process', 'agent_memory', 'memory')")
    other.execute("DELETE FROM chunks WHERE doc_id = 'big:7'")
    other.commit()
    other.close()
    assert store._sync_external() is True
    assert delta.calls == [("apply", ["big:7"], ["o:1"], delta.position[1])]
    assert store.total_chunks == 200 and store._sync_external() is False


def test_a_store_behind_a_pruned_journal_loads_the_file_instead_of_building(delta, data_dir):
    corpus_store_min_gap = corpus_store._INDEX_FILE_MIN_GAP
    store = grown_store(data_dir, delta)
    held = delta.position
    # Another process writes rows, a newer file, and prunes. It has started up first: its start-up
    # run would otherwise race the add for the change, and judge the file's lag by the gap it read.
    writer = opened(data_dir)
    corpus_store._INDEX_FILE_MIN_GAP = 0
    try:
        writer.add_chunks("w", "file", "/w", records("w", 30))
        writer._join_background()
    finally:
        corpus_store._INDEX_FILE_MIN_GAP = corpus_store_min_gap
    # All pruned but the newest entry, which the file stands on.
    assert store._db.execute("SELECT MIN(seq) FROM chunk_log").fetchone()[0] == store._db.execute(
        "SELECT seq FROM sqlite_sequence WHERE name = 'chunk_log'").fetchone()[0]
    delta.position = held  # this process's index, from before the other's change
    delta.calls.clear()
    store.rebuild_index()
    assert kinds(delta) == ["load"] and delta.docs() == rows_in_order(data_dir)


# ---- the index file ----------------------------------------------------------------------------------

def test_a_restart_loads_the_file_and_replays_what_came_after(delta, data_dir, capsys):
    store = grown_store(data_dir, delta)
    store.add_chunks("late", "file", "/late", records("late", 3))  # after the file was written
    delta.calls.clear()
    delta.position = None
    capsys.readouterr()
    opened(data_dir)
    assert kinds(delta) == ["load", "apply"] and delta.calls[1][2] == ["late:0", "late:1", "late:2"]
    assert delta.docs() == rows_in_order(data_dir)
    out = capsys.readouterr().out.splitlines()
    assert out[0].startswith("  Index loaded from index.bin and caught up with 3 changes: 203 chunks in ")
    assert not any("Background indexing" in line for line in out)  # nothing was built


def test_the_file_is_private_and_its_position_lets_the_journal_go(delta, data_dir):
    store = grown_store(data_dir, delta)
    path = os.path.join(data_dir, "index.bin")
    assert stat.S_IMODE(os.stat(path).st_mode) == 0o600
    last = store._db.execute("SELECT seq FROM sqlite_sequence WHERE name = 'chunk_log'").fetchone()[0]
    assert store._db.execute("SELECT seq FROM chunk_log_consumers WHERE name = 'index_file'").fetchone() == (last,)
    # Every entry but the one the file stands on (its tag checks the file's position) is let go.
    assert store._db.execute("SELECT seq FROM chunk_log").fetchall() == [(last,)]


@pytest.mark.parametrize("added, min_gap, max_gap, written", [
    (3, 0, 20000, False),     # 3 entries behind 203 rows: under a twentieth
    (11, 0, 20000, True),     # 11 entries: past a twentieth
    (11, 1000, 20000, False),  # but never for fewer than the floor
    (3, 1000, 2, True),       # past the most a start-up should replay
])
def test_the_file_is_written_again_once_it_lags_by_the_size_rule(delta, data_dir, monkeypatch, added, min_gap,
                                                                  max_gap, written):
    store = grown_store(data_dir, delta)
    monkeypatch.setattr(corpus_store, "_INDEX_FILE_MIN_GAP", min_gap)
    monkeypatch.setattr(corpus_store, "_INDEX_FILE_MAX_GAP", max_gap)
    monkeypatch.setattr(corpus_store, "_INDEX_FILE_ROWS_PER_ENTRY", 20)
    store.add_chunks("one", "file", "/one", records("one", added))
    store._join_background()
    assert (("save", delta.position[1]) in delta.calls) is written


def broken_files(data_dir):
    """Ways the file can fail to match the rows, each applied after a first store wrote it."""
    path = os.path.join(data_dir, "index.bin")

    def other_epoch():  # a restore replaced the rows, and the restore drew a new epoch
        db = sqlite3.connect(os.path.join(data_dir, "corpus.db"))
        db.execute("UPDATE chunk_log_state SET value = 'restored' WHERE key = 'epoch'")
        db.commit()
        db.close()

    def ahead():  # the file was written from rows newer than the ones now in corpus.db
        data = json.load(open(path))
        data["seq"] += 5
        json.dump(data, open(path, "w"))

    def corrupt():
        with open(path, "r+b") as f:
            f.truncate(40)

    def fewer_docs():  # the file's position says these rows, its documents say otherwise
        data = json.load(open(path))
        data["docs"] = data["docs"][1:]
        json.dump(data, open(path, "w"))

    return {"other_epoch": other_epoch, "ahead": ahead, "corrupt": corrupt, "fewer_docs": fewer_docs}


@pytest.mark.parametrize("damage", ["other_epoch", "ahead", "corrupt", "fewer_docs"])
def test_a_file_that_disagrees_with_the_rows_is_never_served(delta, data_dir, damage):
    grown_store(data_dir, delta)
    broken_files(data_dir)[damage]()
    delta.position = None
    delta.calls.clear()
    opened(data_dir)
    assert "index_corpus" in kinds(delta) and delta.docs() == rows_in_order(data_dir)
    assert delta.calls[-1][0] == "save"  # the rebuilt index replaces the file


def test_a_failing_file_write_is_printed_and_the_next_one_tries_again(delta, data_dir, capsys):
    def broken(path, epoch, seq):
        raise OSError("disk full")

    save = delta._save_index
    delta._save_index = broken
    store = CorpusStore(data_dir)
    store.add_chunks("s", "file", "/s", records("s", 2))
    store._join_background()
    assert "  Index file write failed: disk full" in capsys.readouterr().out
    assert not os.path.exists(os.path.join(data_dir, "index.bin"))
    delta._save_index = save
    store._db.execute("DELETE FROM chunks WHERE doc_id = 's:0'")
    store._db.commit()
    store.rebuild_index()
    store._join_background()
    assert os.path.exists(os.path.join(data_dir, "index.bin"))


# ---- the term graph in the changing call ------------------------------------------------------------

class RecordingGraph:
    """Notes, for every build, the thread, whether the store's index lock was held and the rows."""

    def __init__(self, store):
        self.store, self.runs = store, []

    def build_from_corpus(self, db, merge=False):
        assert db is self.store._db and merge is True
        self.runs.append((threading.current_thread().name, self.store._index_lock.locked(),
                          db.execute("SELECT COUNT(*) FROM chunks").fetchone()[0]))


def test_the_graph_is_built_in_every_changing_call_under_the_index_lock(delta, data_dir):
    store = CorpusStore(data_dir)
    store._expander = graph = RecordingGraph(store)
    me = threading.current_thread().name
    for n, name in enumerate("abc", start=1):
        store.add_chunks(name, "file", f"/{name}", records(name, 1))
        assert graph.runs[-1] == (me, True, n)  # done when the call returns
    store.remove_source("a")
    assert graph.runs[-1] == (me, True, 2)
    other = sqlite3.connect(os.path.join(data_dir, "corpus.db"))  # another process's change
    other.execute("DELETE FROM chunks WHERE doc_id = 'b:0'")
    other.commit()
    other.close()
    # Catching up with it is a read: the graph is its writer's to build, never the searcher's.
    assert store._sync_external() is True and store.total_chunks == 1
    assert len(graph.runs) == 4
    assert store._sync_external() is False and len(graph.runs) == 4
    assert not any(t.name == "vexo-term-graph" for t in threading.enumerate())


class GraphThatWaitsForTheIndexFile:
    """A term graph whose build holds the store's connection in a write, as the real one does, and
    waits there for the index file the change made due: the file must not wait for the graph."""

    def __init__(self, store, saved):
        self.store, self.saved, self.file_was_written = store, saved, []

    def build_from_corpus(self, db, merge=False):
        db.execute("INSERT INTO project_config (key, value) VALUES ('graph', 'being built')")
        try:
            self.file_was_written.append(self.saved.wait(60))
        finally:
            db.rollback()


def test_the_index_file_is_written_while_the_changing_call_builds_the_term_graph(delta, data_dir, monkeypatch):
    """Another process that starts while an ingest builds its term graph loads the rows' index from
    the file instead of replaying every change itself."""
    monkeypatch.setattr(corpus_store, "_INDEX_FILE_MIN_GAP", 0)
    saved, save = threading.Event(), delta._save_index

    def save_and_tell(path, epoch, seq):
        save(path, epoch, seq)
        saved.set()

    delta._save_index = save_and_tell
    store = CorpusStore(data_dir)
    store._expander = graph = GraphThatWaitsForTheIndexFile(store, saved)
    store.add_chunks("a", "directory", "/a", records("a", 5))
    assert graph.file_was_written == [True]
    with open(os.path.join(data_dir, "index.bin")) as f:
        assert [doc[0] for doc in json.load(f)["docs"]] == [f"a:{i}" for i in range(5)]
    assert store._join_background(timeout=60)


class BrokenGraph:
    def build_from_corpus(self, db, merge=False):
        raise RuntimeError("graph broke")


def test_a_failing_graph_build_fails_the_changing_call(delta, data_dir):
    store = CorpusStore(data_dir)
    store._expander = BrokenGraph()
    with pytest.raises(RuntimeError, match="graph broke"):
        store.add_chunks("a", "file", "/a", records("a", 1))
    store._join_background(timeout=60)  # the index-file thread takes the lock too, on its own time
    assert store.indexing is False and not store._index_lock.locked()
    assert not os.path.exists(os.path.join(data_dir, "sources.json"))  # the add did not finish
    store._expander = None
    store.rebuild_index()


# ---- with the real pipeline: the incremental road ranks like a one-go build --------------------------

class EngineSpy:
    """The real pipeline, counting the store's full builds."""

    def __init__(self, real):
        self.__dict__.update(real=real, full_builds=0)

    def __getattr__(self, name):
        if name == "index_corpus":
            def index_corpus(corpus):
                self.__dict__["full_builds"] += 1
                return self.real.index_corpus(corpus)
            return index_corpus
        return getattr(self.real, name)

    def __setattr__(self, name, value):
        setattr(self.real, name, value)


def generated_texts(rng, n, words=60):
    vocab = [f"{a}{b}" for a in ("kor", "vel", "mand", "tis", "brun", "ost", "fal", "quen") for b in
             ("ar", "ite", "on", "us", "ema", "ik", "olt", "ine", "ure")]
    return [" ".join(rng.choice(vocab) for _ in range(rng.randint(words // 2, words))) for _ in range(n)], vocab


def ranked(engine, queries):
    return [engine.retrieve(q, top_k=10, explain=True) for q in queries]


def assert_same_ranking(got, expected):
    assert [[h["doc_id"] for h in r] for r in got] == [[h["doc_id"] for h in r] for r in expected]
    for g, e in zip(got, expected):
        for gh, eh in zip(g, e):
            assert gh["score"] == pytest.approx(eh["score"], rel=1e-9, abs=1e-12)
            assert gh["signals"] == pytest.approx(eh["signals"], rel=1e-9, abs=1e-12)


def test_the_incremental_road_ranks_like_a_one_go_build(real_pipeline, monkeypatch, data_dir):
    import random

    # The pipeline is one per process: start it as a new process holds it (empty, at no journal
    # position), whatever an earlier test left in it.
    real_pipeline.index_corpus({})
    spy = EngineSpy(real_pipeline)
    monkeypatch.setattr(corpus_store, "_orb", spy)
    rng = random.Random(5)
    texts, vocab = generated_texts(rng, 400)
    queries = [" ".join(rng.sample(vocab, rng.randint(1, 3))) for _ in range(25)]

    def docs(name, lo, hi):
        return [{"doc_id": f"{name}:{i}", "title": f"{name} part {i}", "text": texts[i],
                 "source_file": f"/{name}/{i % 7}.txt"} for i in range(lo, hi)]

    store = CorpusStore(data_dir)
    store.add_chunks("base", "directory", "/base", docs("base", 0, 200))
    store.add_chunks("extra", "directory", "/extra", docs("extra", 200, 260))
    store.add_chunks("one", "file", "/one.txt", docs("one", 260, 262))
    store.remove_source("extra")
    store.add_chunks("base", "directory", "/base", docs("base", 100, 230))  # changed files, some gone
    if hasattr(real_pipeline, "_apply_changes"):
        # Without the change road memories go in by add_to_index alone and a deleted one stays in
        # the pipeline until the next full build, so only the change road can match a full build.
        memory_id = store.store_memory(texts[300] + " retention policy", tags=["ops"])
        store.store_memory(texts[301], tags=["ops"])
        store.delete_memory(memory_id)
    store._join_background()
    incremental = ranked(real_pipeline, queries)

    if hasattr(real_pipeline, "_apply_changes"):
        assert spy.full_builds == 1  # the first add only; every later change was replayed
        last = store._db.execute("SELECT seq FROM sqlite_sequence WHERE name = 'chunk_log'").fetchone()[0]
        epoch = store._db.execute("SELECT value FROM chunk_log_state WHERE key = 'epoch'").fetchone()[0]
        tag = store._db.execute("SELECT hex(tag) FROM chunk_log WHERE seq = ?", (last,)).fetchone()[0]
        assert tuple(real_pipeline._index_position()) == (f"{epoch}:{tag}", last)

    real_pipeline.index_corpus(store._get_corpus_dict())
    one_go = ranked(real_pipeline, queries)
    assert_same_ranking(incremental, one_go)
    assert sum(len(r) for r in one_go) > 100  # the queries do find documents

    # A restart catches up from the index file when the pipeline keeps one; it ranks the same.
    store.add_chunks("late", "file", "/late.txt", docs("late", 262, 270))
    real_pipeline.index_corpus({"foreign": {"title": "", "text": "another corpus"}})
    spy.__dict__["full_builds"] = 0
    opened(data_dir)
    if hasattr(real_pipeline, "_load_index"):
        assert spy.full_builds == 0
    restarted = ranked(real_pipeline, queries)
    real_pipeline.index_corpus(CorpusStore(data_dir)._get_corpus_dict())
    assert_same_ranking(restarted, ranked(real_pipeline, queries))


# ---- whose rows a file holds -------------------------------------------------------------------------

def test_a_copy_of_the_data_directory_never_serves_the_other_copys_file(real_pipeline, monkeypatch, tmp_path):
    import shutil

    monkeypatch.setattr(corpus_store, "_INDEX_FILE_MIN_GAP", 0)  # each copy writes its file after its change
    first, second = str(tmp_path / "first"), str(tmp_path / "second")
    base = CorpusStore(first)
    base.add_chunks("base", "directory", "/base", [
        {"doc_id": f"base:{i}", "title": "", "text": f"shared harbour ledger {i}", "source_file": "/base/a.txt"}
        for i in range(6)])
    base._join_background()
    del base
    shutil.copytree(first, second)

    def change(data_dir, word):
        store = opened(data_dir)
        store.add_chunks(word, "file", f"/{word}.txt", [
            {"doc_id": f"{word}:{i}", "title": "", "text": f"{word} {word} notes {i}", "source_file": f"/{word}.txt"}
            for i in range(3)])
        store._join_background()
        return store._db.execute("SELECT seq FROM sqlite_sequence WHERE name = 'chunk_log'").fetchone()[0]

    # Each copy changes its own way to the same journal position and row count.
    assert change(first, "quokka") == change(second, "wombat")
    shutil.copyfile(os.path.join(first, "index.bin"), os.path.join(second, "index.bin"))
    real_pipeline.index_corpus({"elsewhere": {"title": "", "text": "nothing of either copy"}})
    store = opened(second)
    assert store.total_chunks == 9
    found = {h["doc_id"] for h in real_pipeline.retrieve("wombat", top_k=10)}
    assert found == {"wombat:0", "wombat:1", "wombat:2"}
    assert real_pipeline.retrieve("quokka", top_k=10) == []
    # The rebuilt index replaced the other copy's file: the next start serves it.
    real_pipeline.index_corpus({"elsewhere": {"title": "", "text": "nothing of either copy"}})
    opened(second)
    assert {h["doc_id"] for h in real_pipeline.retrieve("wombat", top_k=10)} == found


def test_a_data_directory_from_before_the_tags_opens_with_its_rows(delta, data_dir):
    grown_store(data_dir, delta)
    # The journal and the file as an older version left them: untagged entries, all pruned.
    db = sqlite3.connect(os.path.join(data_dir, "corpus.db"))
    for name in ("chunk_log_added", "chunk_log_replaced", "chunk_log_removed", "chunk_log_edited"):
        db.execute(f"DROP TRIGGER {name}")
    db.execute("DELETE FROM chunk_log")
    db.execute("ALTER TABLE chunk_log DROP COLUMN tag")
    db.execute("CREATE TRIGGER chunk_log_added AFTER INSERT ON chunks BEGIN "
               "INSERT INTO chunk_log (op, chunk_rowid, doc_id) VALUES (1, NEW.rowid, NEW.doc_id); END")
    epoch = db.execute("SELECT value FROM chunk_log_state WHERE key = 'epoch'").fetchone()[0]
    db.commit()
    db.close()
    path = os.path.join(data_dir, "index.bin")
    data = json.load(open(path))
    data["epoch"] = epoch
    json.dump(data, open(path, "w"))
    delta.position = None
    delta.calls.clear()
    store = opened(data_dir)
    assert "index_corpus" in kinds(delta) and delta.docs() == rows_in_order(data_dir)  # built once
    delta.calls.clear()
    store.add_chunks("one", "file", "/one", records("one", 2))  # the migrated journal replays
    assert kinds(delta) == ["apply"] and delta.docs() == rows_in_order(data_dir)
    delta.position = None
    delta.calls.clear()
    opened(data_dir)
    assert "index_corpus" not in kinds(delta) and delta.docs() == rows_in_order(data_dir)


def test_the_next_file_write_removes_killed_writes_temporaries_but_not_a_live_ones(delta, data_dir, monkeypatch):
    import fcntl

    store = grown_store(data_dir, delta)
    monkeypatch.setattr(corpus_store, "_INDEX_FILE_MAX_GAP", 0)  # the next change writes the file
    killed = [os.path.join(data_dir, f"index.bin.tmp.{pid}.0") for pid in (4242, os.getpid())]
    for path in killed:
        open(path, "wb").write(b"half a file")
    live = os.path.join(data_dir, "index.bin.tmp.777.3")
    writer = open(live, "wb")
    fcntl.flock(writer, fcntl.LOCK_EX)  # a writer in another process, still at work
    try:
        store._db.execute("DELETE FROM chunks WHERE doc_id = 'big:1'")
        store._db.commit()
        store.rebuild_index()
        store._join_background()
        assert ("save", delta.position[1]) in delta.calls
        assert not any(os.path.exists(p) for p in killed)
        assert os.path.exists(live)
    finally:
        writer.close()
