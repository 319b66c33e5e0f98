"""Who owns which rows: a file's rows belong to the file, whichever source read it last; a source
name may hold several paths; a path means the place it named when it was ingested. Each case runs
on a real data directory, on the road where the fault was met: the command line, the tools, the
watcher's refresh."""

import os
import sqlite3
import subprocess
import sys

import pytest

from vexo_retrieval import chunker

OLD = 1_700_000_000  # a modification time far from now: trusted without a content hash


def long_text(tag, paragraphs):
    """A text the chunker cuts into one chunk per paragraph."""
    return "\n\n".join(" ".join(f"{tag}{p}w{j} filler" for j in range(300)) for p in range(paragraphs))


def write(path, text, mtime=OLD):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text)
    os.utime(path, (mtime, mtime))
    return path


def cli(*args, data, cwd=None):
    env = dict(os.environ)
    env.pop("VEXO_DATA_DIR", None)
    done = subprocess.run([sys.executable, "-m", "vexo_retrieval", *args, "--data-dir", str(data)], cwd=cwd,
                          capture_output=True, text=True, timeout=300, env=env)
    assert done.returncode == 0, done.stderr
    return done


def summary(done):
    """What an ingest's summary line says it changed and what the sources hold."""
    line = done.stdout.splitlines()[0]
    return line.split(": ", 1)[1].split(" (index ")[0]


def listed(data):
    """(name, chunks, files, path) of each source, as `sources` lists them."""
    out = []
    for line in cli("sources", data=data).stdout.splitlines():
        if line.startswith(" "):
            continue  # the name's other paths, and what a path that keeps its rows says
        name, _type, chunks, _c, files, _f, path = line.split(None, 6)
        out.append((name, int(chunks.replace(",", "")), int(files.replace(",", "")), path))
    return out


def stored(data):
    """(source_name, source_file, doc_id, text) of every row, sorted."""
    with sqlite3.connect(data / "corpus.db") as db:
        return sorted(db.execute("SELECT source_name, source_file, doc_id, text FROM chunks").fetchall())


def counts_equal_rows(data):
    with sqlite3.connect(data / "corpus.db") as db:
        rows = {name: (n, f) for name, n, f in db.execute(
            "SELECT source_name, COUNT(*), COUNT(DISTINCT source_file) FROM chunks GROUP BY source_name")}
    for name, chunks, files, _path in listed(data):
        assert (chunks, files) == rows.get(name, (0, 0)), name


def chunk_texts(path, name="x"):
    return [record["text"] for record in chunker.chunk_file(str(path), name)]


# ---- a file held by two sources -----------------------------------------------------------------

@pytest.fixture
def nested(tmp_path):
    """t holds top.txt and a/x.txt; x.txt is cut into six chunks."""
    tree = tmp_path / "t"
    write(tree / "top.txt", "Top level note about orchards.")
    write(tree / "a" / "x.txt", long_text("old", 6))
    return tree


def test_a_file_read_again_replaces_every_row_of_it_on_the_command_line(tmp_path, nested):
    data = tmp_path / "data"
    cli("ingest", str(nested), "--name", "root", data=data)
    cli("ingest", str(nested / "a"), "--name", "sub", data=data)
    write(nested / "a" / "x.txt", "Shrunk to one small chunk.", mtime=OLD + 100)
    again = cli("ingest", str(nested), "--name", "root", data=data)
    assert summary(again) == "1 chunk added and 6 removed, now 2 chunks from 2 files"
    x_rows = [row for row in stored(data) if row[1].endswith("x.txt")]
    assert [(r[0], r[3]) for r in x_rows] == [("root", "Shrunk to one small chunk.")]
    # sub still claims x.txt, under its folder: counted there too
    assert listed(data) == [("root", 2, 2, str(nested)), ("sub", 1, 1, str(nested / "a"))]
    assert "no results" in cli("search", "old3w5", data=data).stdout


@pytest.fixture
def gateway(fresh_gateway):
    return fresh_gateway


def test_a_file_read_again_replaces_every_row_of_it_through_the_tools(gateway, tmp_path, nested):
    gateway.ingest([str(nested)], name="root")
    gateway.ingest([str(nested / "a")], name="sub")
    write(nested / "a" / "x.txt", "Shrunk to one small chunk.", mtime=OLD + 100)
    gateway.ingest([str(nested)], name="root")
    x_rows = [row for row in stored(tmp_path / "data") if row[1].endswith("x.txt")]
    assert [(r[0], r[3]) for r in x_rows] == [("root", "Shrunk to one small chunk.")]
    held = {s["name"]: (s["chunks"], s["files"]) for s in gateway.list_sources()}
    assert held == {"root": (2, 2), "sub": (1, 1)}


def test_a_refresh_replaces_every_row_of_a_file_whichever_source_held_it(gateway, tmp_path, nested):
    gateway.ingest([str(nested)], name="root")
    gateway.ingest([str(nested / "a")], name="sub")
    store = gateway._source_mgr
    store.sources["sub"]["watch"] = False  # only root is polled
    store._save_sources()
    write(nested / "a" / "x.txt", long_text("new", 2), mtime=OLD + 100)
    store._poll_watched_sources()
    x_rows = [row for row in stored(tmp_path / "data") if row[1].endswith("x.txt")]
    assert [r[3] for r in x_rows] == chunk_texts(nested / "a" / "x.txt")
    held = {s.name: (s.chunks, s.files) for s in store.get_sources()}
    assert held == {"root": (3, 2), "sub": (2, 1)}


# ---- one name over several paths ----------------------------------------------------------------

@pytest.fixture
def two_folders(tmp_path):
    write(tmp_path / "t1" / "a.txt", "Alpine meadows bloom in June.")
    write(tmp_path / "t2" / "b.txt", "Glaciers carve valleys slowly.")
    return tmp_path / "t1", tmp_path / "t2"


def test_a_name_given_to_a_second_folder_keeps_the_first(tmp_path, two_folders):
    data, (t1, t2) = tmp_path / "data", two_folders
    assert summary(cli("ingest", str(t1), "--name", "n", data=data)) == "1 chunk from 1 file"
    assert summary(cli("ingest", str(t2), "--name", "n", data=data)) == "1 chunk added and 0 removed, now 2 chunks from 2 files"
    assert [(n, c, f) for n, c, f, _ in listed(data)] == [("n", 2, 2)]
    assert "a.txt" in cli("search", "alpine meadows", data=data).stdout
    assert summary(cli("ingest", str(t2), "--name", "n", data=data)) == "nothing changed, still 2 chunks from 2 files"
    assert len(stored(data)) == 2


def test_several_folders_under_one_name_in_one_call_are_counted_and_not_read_again(tmp_path, two_folders):
    data, (t1, t2) = tmp_path / "data", two_folders
    assert summary(cli("ingest", str(t1), str(t2), "--name", "n", data=data)) == "2 chunks from 2 files"
    assert [(n, c, f) for n, c, f, _ in listed(data)] == [("n", 2, 2)]
    assert summary(cli("ingest", str(t1), str(t2), "--name", "n", data=data)) == "nothing changed, still 2 chunks from 2 files"


def test_ingesting_one_path_of_a_name_changes_only_that_paths_files(gateway, tmp_path, two_folders):
    t1, t2 = two_folders
    gateway.ingest([str(t1), str(t2)], name="n")
    (t1 / "a.txt").unlink()  # gone, but t1 is not ingested again
    write(t2 / "c.txt", "Rivers meet the sea.")
    gateway.ingest([str(t2)], name="n")
    assert [row[1] for row in stored(tmp_path / "data")] == [str(t1 / "a.txt"), str(t2 / "b.txt"), str(t2 / "c.txt")]
    assert [(s["chunks"], s["files"]) for s in gateway.list_sources()] == [(3, 3)]


# ---- a relative path means the folder it names --------------------------------------------------

def test_the_same_relative_path_from_two_folders_is_two_sources(tmp_path):
    data = tmp_path / "data"
    write(tmp_path / "a" / "notes" / "x.md", "Apples in the first checkout.")
    write(tmp_path / "b" / "notes" / "y.md", "Bananas in the second checkout.")
    cli("ingest", "notes", data=data, cwd=tmp_path / "a")
    second = cli("ingest", "notes", data=data, cwd=tmp_path / "b")
    assert summary(second) == "1 chunk from 1 file"
    assert [row[1] for row in stored(data)] == [str(tmp_path / "a" / "notes" / "x.md"),
                                              str(tmp_path / "b" / "notes" / "y.md")]
    assert [path for *_, path in listed(data)] == [str(tmp_path / "a" / "notes"), str(tmp_path / "b" / "notes")]


def test_two_spellings_of_one_folder_are_one_source(tmp_path):
    data = tmp_path / "data"
    write(tmp_path / "notes" / "x.md", "Apples in the only checkout.")
    cli("ingest", "notes", data=data, cwd=tmp_path)
    again = cli("ingest", str(tmp_path / "notes") + "/", data=data)
    assert summary(again) == "nothing changed, still 1 chunk from 1 file"
    assert [(n, c, f) for n, c, f, _ in listed(data)] == [("notes", 1, 1)]
    assert cli("search", "apples", data=data).stdout.count("  x.md  (") == 1


def test_the_command_lines_relative_path_and_the_tools_absolute_one_are_one_source(tmp_path, fresh_gateway):
    data = tmp_path / "data"
    write(tmp_path / "notes" / "x.md", "Apples in the only checkout.")
    cli("ingest", "notes", data=data, cwd=tmp_path)
    gw = fresh_gateway
    gw.ingest([str(tmp_path / "notes")])
    assert [(s["name"], s["chunks"], s["path"]) for s in gw.list_sources()] == [("notes", 1, str(tmp_path / "notes"))]
    assert len(stored(data)) == 1


# ---- summaries that tell the truth --------------------------------------------------------------

def test_one_folder_given_four_ways_in_one_call_is_counted_once(tmp_path):
    data = tmp_path / "data"
    for i in range(4):
        write(tmp_path / "m" / f"f{i}.txt", f"Fact number {i} about otters.")
    done = cli("ingest", "m", "m", "m/", str(tmp_path / "m"), data=data, cwd=tmp_path)
    assert summary(done) == "4 chunks from 4 files"
    assert len(stored(data)) == 4
    counts_equal_rows(data)


def test_what_the_names_of_a_call_hold_counts_each_file_once(tmp_path):
    """notes claims the files of notes/mail too: "now" counts them once, not once per name."""
    data = tmp_path / "data"
    for i in range(3):
        write(tmp_path / "notes" / f"n{i}.txt", f"Note number {i} about herons.")
    for i in range(2):
        write(tmp_path / "notes" / "mail" / f"m{i}.txt", f"Mail number {i} about egrets.")
    done = cli("ingest", "notes", "notes/mail", data=data, cwd=tmp_path)
    assert summary(done) == "5 chunks from 5 files"
    write(tmp_path / "notes" / "mail" / "m2.txt", "Mail number 2 about storks.")
    done = cli("ingest", "notes", "notes/mail", data=data, cwd=tmp_path)
    assert summary(done) == "1 chunk added and 0 removed, now 6 chunks from 6 files"
    assert [(name, chunks, files) for name, chunks, files, _ in listed(data)] == [("notes", 6, 6), ("mail", 3, 3)]


@pytest.mark.parametrize("road", ["tools", "web"])
def test_a_call_counts_what_its_paths_hold_each_chunk_file_and_name_once(gateway, tmp_path, road):
    """A folder and a file inside it, under one name: the answer counts what the store holds."""
    for i in range(2):
        write(tmp_path / "f" / f"{i}.txt", f"Fact number {i} about otters.")
    paths = [str(tmp_path / "f"), str(tmp_path / "f" / "0.txt")]
    if road == "tools":
        done = gateway.ingest(paths, name="N")
    else:
        from fastapi.testclient import TestClient

        from vexo_retrieval import server

        answer = TestClient(server.create_app(enterprise=False)).post("/ingest", json={"paths": paths, "name": "N"})
        assert answer.status_code == 200, answer.text
        done = answer.json()
    assert (done["chunks"], done["files"], done["source_names"]) == (2, 2, ["N"])
    assert len(stored(tmp_path / "data")) == 2


def test_an_unchanged_file_ingested_again_changes_nothing(tmp_path):
    data = tmp_path / "data"
    note = write(tmp_path / "note.txt", "A single note about herons.")
    assert summary(cli("ingest", str(note), data=data)) == "1 chunk from 1 file"
    assert summary(cli("ingest", str(note), data=data)) == "nothing changed, still 1 chunk from 1 file"
    write(note, "A changed note about egrets.", mtime=OLD + 100)
    assert summary(cli("ingest", str(note), data=data)) == "1 chunk added and 1 removed, now 1 chunk from 1 file"


def test_a_recount_counts_files_as_non_empty_file_names(tmp_path):
    """A source that loses rows to another is recounted: a row without a file name counts no file,
    as when the source was added."""
    from vexo_retrieval.corpus_store import CorpusStore

    store = CorpusStore(str(tmp_path / "data"))
    store.add_chunks("s1", "file", "/p", [{"doc_id": "1", "text": "no file", "source_file": ""},
                                          {"doc_id": "2", "text": "Alpha.", "source_file": "/f"}])
    assert (store.sources["s1"]["chunks"], store.sources["s1"]["files"]) == (2, 1)
    store.add_chunks("s2", "file", "/f", [{"doc_id": "2", "text": "Alpha again.", "source_file": "/f"}])
    assert (store.sources["s1"]["chunks"], store.sources["s1"]["files"]) == (1, 0)
    assert (store.sources["s2"]["chunks"], store.sources["s2"]["files"]) == (1, 1)


# ---- what the command says of work it finished or could not use --------------------------------

ENDED_EARLY = r"""
import os, sys
from vexo_retrieval import tool_gateway as gw
gw._ensure_init()
what, folder = sys.argv[1], sys.argv[2]
if what.startswith("an ingest"):
    gw._source_mgr.rebuild_index = lambda: os._exit(9)  # the process ends right after the rows' commit
    gw.ingest([folder], name="notes")
elif what == "a memory stored":
    gw.store_memory("Plums are dried into prunes.")
else:
    gw._source_mgr.remove_all()
"""


@pytest.mark.parametrize("before, said", [
    ("an ingest ended before its index took its rows", "which finished 1 change an earlier command left undone)"),
    # The store's first term graph was what it left: every change of the store.
    ("an ingest into a new store ended before its index took its rows",
     "which finished 2 changes an earlier command left undone)"),
    ("a memory stored", None),
    ("every source removed", None),
])
def test_an_ingest_says_when_it_finished_what_an_earlier_command_left(tmp_path, before, said):
    """A command ended after its rows were committed but before the term graph took them leaves
    that work to the next one, whose index time then says so; commands that ended as they meant
    to leave nothing to say."""
    data = tmp_path / "data"
    write(tmp_path / "notes" / "a.md", "Apples ripen in autumn.")
    if "new store" not in before:
        cli("ingest", str(tmp_path / "notes"), data=data)
    write(tmp_path / "notes" / "b.md", "Pears ripen on the shelf.")
    env = dict(os.environ, VEXO_DATA_DIR=str(data))
    subprocess.run([sys.executable, "-c", ENDED_EARLY, before, str(tmp_path / "notes")], env=env, timeout=300,
                   capture_output=True)
    again = cli("ingest", str(tmp_path / "notes"), data=data)
    index_time = again.stdout.split(" (index ")[1]
    if said:
        assert said in index_time, index_time
    else:
        assert "earlier command" not in index_time, index_time
    settled = cli("ingest", str(tmp_path / "notes"), data=data)
    assert "earlier command" not in settled.stdout


# An ingest through the tools whose term graph waits, once its rows are committed, until it is
# told to go on: a live process in the middle of its graph.
GRAPH_WAITS = r"""
import sys
from vexo_retrieval import tool_gateway as gw
gw._ensure_init()
store = gw._source_mgr

class Waiting:
    def __init__(self, graph):
        self.graph = graph
    def __getattr__(self, name):
        return getattr(self.graph, name)
    def build_from_corpus(self, db, merge=True):
        print("building", flush=True)
        sys.stdin.readline()
        return self.graph.build_from_corpus(db, merge=merge)

store._expander = Waiting(store._expander)
gw.ingest([sys.argv[1]], name="first")
print("done", flush=True)
"""


def test_a_second_ingest_waits_for_a_live_one_and_builds_only_its_own_changes(tmp_path):
    """While one process builds the term graph over its rows, another ingest waits to write, says
    so, and then takes only its own changes: nothing of the live one's is "left undone"."""
    data = tmp_path / "data"
    write(tmp_path / "one" / "a.md", "Apples ripen in autumn.")
    write(tmp_path / "two" / "b.md", "Pears ripen on the shelf.")
    env = dict(os.environ, VEXO_DATA_DIR=str(data))
    first = subprocess.Popen([sys.executable, "-c", GRAPH_WAITS, str(tmp_path / "one")], env=env, text=True,
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    try:
        assert first.stdout.readline() == "building\n"
        second = subprocess.Popen([sys.executable, "-m", "vexo_retrieval", "ingest", str(tmp_path / "two"),
                                   "--data-dir", str(data)], text=True, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE)
        for line in second.stderr:
            if "waiting for another process to finish writing" in line:
                break
        else:
            pytest.fail("the second ingest did not wait")
        first.stdin.write("go\n")
        first.stdin.flush()
        out, _ = second.communicate(timeout=300)
        assert "done\n" in first.stdout.readlines()
    finally:
        first.kill()
        first.wait()
    assert second.returncode == 0 and out.startswith("ingested ") and "earlier command" not in out, out
    assert [name for name, *_ in listed(data)] == ["first", "two"]


@pytest.mark.parametrize("spoil, why", [
    (lambda b: b[:100], "it is cut short, or longer than its header says"),
    (lambda b: b"garbage", "it is not an index file"),
    (lambda b: b[:-1] + bytes([b[-1] ^ 0xFF]), "its checksum does not match its contents"),
])
def test_a_damaged_index_file_is_set_aside_with_its_reason(tmp_path, spoil, why):
    data = tmp_path / "data"
    write(tmp_path / "notes" / "a.md", "Apples ripen in autumn.")
    cli("ingest", str(tmp_path / "notes"), data=data)
    index = data / "index.bin"
    index.write_bytes(spoil(index.read_bytes()))
    lines = [line for line in cli("sources", data=data).stderr.splitlines() if line.startswith("  ")]
    assert lines[0] == f"  index.bin set aside ({why}): indexing every row again"
    assert lines[1] == "  Background indexing 1 chunks..."


# ---- a source is a claim over places -------------------------------------------------------------

def test_overlapping_sources_settle_on_the_command_line(tmp_path):
    """A folder and a folder inside it under two names: ingesting either again with nothing edited
    changes nothing, however often they alternate."""
    t = tmp_path / "t"
    for path in [t / "top.txt", t / "a" / "x.txt", t / "a" / "b" / "y.txt"]:
        write(path, f"{path.stem} holds a short note.\n")
    data = tmp_path / "data"
    cli("ingest", str(t), "--name", "P", data=data)
    cli("ingest", str(t / "a"), "--name", "C", data=data)
    for _ in range(2):
        assert summary(cli("ingest", str(t), "--name", "P", data=data)) == "nothing changed, still 3 chunks from 3 files"
        assert summary(cli("ingest", str(t / "a"), "--name", "C", data=data)) == \
            "nothing changed, still 2 chunks from 2 files"
    assert [row[:3] for row in listed(data)] == [("P", 3, 3), ("C", 2, 2)]


def test_overlapping_watched_sources_poll_quietly(gateway, tmp_path, capsys):
    """Three watched names over one tree, nested: polls with nothing edited refresh nothing."""
    t = tmp_path / "t"
    for path in [t / "top.txt", t / "a" / "x.txt", t / "a" / "b" / "y.txt"]:
        write(path, f"{path.stem} holds a short note.\n")
    for name, folder in [("P", t), ("C", t / "a"), ("Q", t / "a" / "b")]:
        gateway.ingest([str(folder)], name=name)
    store = gateway._source_mgr
    capsys.readouterr()
    for _ in range(3):
        store._poll_watched_sources()
    assert "Auto-refresh" not in capsys.readouterr().out
    assert {s.name: (s.chunks, s.files) for s in store.get_sources()} == {"P": (3, 3), "C": (2, 2), "Q": (1, 1)}


@pytest.mark.parametrize("shape", ["file", "folders"])
def test_removing_the_last_reader_keeps_the_file_for_the_others(gateway, tmp_path, shape):
    """s.txt ingested under A, then B, then C (C as the file itself, or as a name over two
    folders): removing C leaves A and B holding it, counted and findable."""
    docs, other = tmp_path / "docs", tmp_path / "other"
    s = write(docs / "s.txt", "Saffron comes from the crocus flower.\n")
    write(other / "o.txt", "Oregano grows on dry hillsides.\n")
    gateway.ingest([str(s)], name="A")
    gateway.ingest([str(docs)], name="B")
    gateway.ingest([str(s)] if shape == "file" else [str(docs), str(other)], name="C")
    removed = gateway.delete_source("C")
    assert removed["chunks_removed"] == (0 if shape == "file" else 1)  # o.txt was C's alone
    held = {x["name"]: (x["chunks"], x["files"]) for x in gateway.list_sources()}
    assert held == {"A": (1, 1), "B": (1, 1)}
    assert [r[1] for r in stored(tmp_path / "data")] == [str(s)]
    hits = gateway.search("saffron crocus")
    assert "Saffron" in str(hits)


@pytest.mark.parametrize("left, spelled", [(None, "archive/notes"), ("a link to it", "archive/notes"),
                                           ("a link to it", "notes")])
def test_a_moved_folder_lets_go_of_its_old_place(tmp_path, left, spelled):
    """`ingest notes`, the folder moves (a link may be left where it was: a link is never the folder
    at its place), `ingest archive/notes --name notes`: only the file where it now lives is held,
    and the ingest says which place it let go of."""
    notes = tmp_path / "notes"
    write(notes / "n.txt", "Nutmeg is the seed of an evergreen tree.\n")
    data = tmp_path / "data"
    cli("ingest", "notes", data=data, cwd=tmp_path)
    (tmp_path / "archive").mkdir()
    os.rename(notes, tmp_path / "archive" / "notes")
    if left:
        notes.symlink_to(tmp_path / "archive" / "notes")
    moved = cli("ingest", spelled, "--name", "notes", data=data, cwd=tmp_path)
    assert f'  source "notes" let go of {notes}: it no longer exists there' in moved.stderr.splitlines()
    assert [row[:2] for row in stored(data)] == [("notes", str(tmp_path / "archive" / "notes" / "n.txt"))]
    assert [row[:3] for row in listed(data)] == [("notes", 1, 1)]


@pytest.mark.parametrize("to, a_holds", [("t/sub2", (2, 2)), ("elsewhere", (1, 1))])
def test_a_moved_folder_let_go_of_takes_its_files_from_the_folder_above_it(tmp_path, to, a_holds):
    """B's folder inside A's moves; A's walk kept its files while B's root was missing; once B is
    read where the folder went, the files at the old place go instead of answering twice, and A
    counts what it holds now."""
    data, t = tmp_path / "data", tmp_path / "t"
    write(t / "a.txt", "Apple and banana.\n")
    write(t / "sub" / "b.txt", "Cherry and grape.\n")
    cli("ingest", str(t), "--name", "A", data=data)
    cli("ingest", str(t / "sub"), "--name", "B", data=data)
    os.rename(t / "sub", tmp_path / to)
    assert "is missing; its rows are kept" in cli("ingest", str(t), "--name", "A", data=data).stderr
    moved = cli("ingest", str(tmp_path / to), "--name", "B", data=data)
    assert f'  source "B" let go of {t / "sub"}: it no longer exists there' in moved.stderr.splitlines()
    assert sorted(row[1] for row in stored(data)) == sorted([str(t / "a.txt"), str(tmp_path / to / "b.txt")])
    assert [row[:3] for row in listed(data)] == [("A", *a_holds), ("B", 1, 1)]


@pytest.mark.parametrize("left", [None, "a link to the other"])
def test_a_deleted_single_file_source_lets_go_of_it(tmp_path, left):
    data = tmp_path / "data"
    f, g = write(tmp_path / "f.txt", "Fennel seeds taste of anise.\n"), write(tmp_path / "g.txt", "Ginger is a root.\n")
    cli("ingest", str(f), "--name", "one", data=data)
    f.unlink()
    if left:
        f.symlink_to(g)
    cli("ingest", str(g), "--name", "one", data=data)
    assert [row[:2] for row in stored(data)] == [("one", str(g))]
    assert [line.split()[-1] for line in cli("sources", data=data).stdout.splitlines()] == [str(g)]


def test_an_emptied_folder_keeps_its_rows_and_says_so(gateway, tmp_path, capsys):
    """The mount point of an unmounted drive: the refresh and the watcher change nothing and say
    what to do; a new ingest of it is refused with the same words."""
    docs = tmp_path / "docs"
    write(docs / "a.txt", "Anise tastes of liquorice.\n")
    write(docs / "b.txt", "Basil loves the sun.\n")
    gateway.ingest([str(docs)], name="docs")
    store = gateway._source_mgr
    for f in docs.iterdir():
        f.unlink()
    capsys.readouterr()
    assert store.refresh_source("docs")["deleted_files"] == 0
    store._poll_watched_sources()
    line = (f'  source "docs": {docs} is empty; its rows are kept '
            "(remove the source with the tools' delete_source or the web server's DELETE /sources, or ingest the folder where it now lives with --name docs)")
    assert capsys.readouterr().out.splitlines().count(line) == 2
    assert len(stored(tmp_path / "data")) == 2
    with pytest.raises(gateway.ToolError, match="is empty; its rows are kept"):
        gateway.ingest([str(docs)], name="docs")
    assert len(stored(tmp_path / "data")) == 2


UNLISTABLE = r"""
import sys
from vexo_retrieval import tool_gateway as gw
try:
    gw.ingest([sys.argv[1]], name="docs")
    print("ingested")
except Exception as e:
    print("refused: " + str(e))
"""


def test_a_folder_that_cannot_be_listed_keeps_its_rows(tmp_path):
    """Ingested again while its listing fails (its mode refuses it), a folder's rows stay, and the
    error comes before anything is written. (Running out of descriptors instead made which open
    failed first depend on the moment.)"""
    docs = tmp_path / "docs"
    write(docs / "a.txt", "Anise tastes of liquorice.\n")
    write(docs / "b.txt", "Basil loves the sun.\n")
    env = dict(os.environ, VEXO_DATA_DIR=str(tmp_path / "data"))
    first = subprocess.run([sys.executable, "-c", UNLISTABLE, str(docs)], capture_output=True, text=True,
                           timeout=120, env=env)
    assert first.stdout.splitlines()[-1] == "ingested", first.stderr
    command = [sys.executable, "-c", UNLISTABLE, str(docs)]
    if os.geteuid() == 0:  # root lists every folder unless it gives up the right to
        command = ["setpriv", "--bounding-set", "-dac_override,-dac_read_search", "--inh-caps=-all"] + command
    docs.chmod(0)
    try:
        done = subprocess.run(command, capture_output=True, text=True, timeout=120, env=env)
    finally:
        docs.chmod(0o755)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines()[-1] == (
        f"refused: Failed to ingest {docs}: {docs} cannot be listed (Permission denied); its rows are kept")
    assert len(stored(tmp_path / "data")) == 2


def test_a_relative_path_through_the_tools_is_its_place(gateway, tmp_path, monkeypatch):
    """The tools store the place a relative path names from the caller's folder: the change check
    finds nothing changed, and the rows carry the absolute path."""
    write(tmp_path / "docs" / "a.txt", "Anise tastes of liquorice.\n")
    monkeypatch.chdir(tmp_path)
    gateway.ingest(["docs"])
    assert [r[1] for r in stored(tmp_path / "data")] == [str(tmp_path / "docs" / "a.txt")]
    assert gateway._source_mgr.check_for_changes("docs") == {"new": [], "changed": [], "deleted": []}


def test_a_touched_unchanged_file_changes_no_row(gateway, tmp_path, capsys):
    """Its time moved, its bytes did not: the refresh and the watcher count no row changed."""
    docs = tmp_path / "docs"
    a = write(docs / "a.txt", "Anise tastes of liquorice.\n\n" + long_text("a", 3))
    gateway.ingest([str(docs)], name="docs")
    store = gateway._source_mgr
    os.utime(a, (OLD + 100, OLD + 100))
    refreshed = store.refresh_source("docs")
    assert (refreshed["changed_files"], refreshed["chunks_added"], refreshed["chunks_removed"]) == (1, 0, 0)
    os.utime(a, (OLD + 200, OLD + 200))
    capsys.readouterr()
    store._poll_watched_sources()
    assert "    Refreshed: +0 -0 chunks" in capsys.readouterr().out.splitlines()


def test_a_file_edited_while_the_refresh_reads_it_is_read_again(gateway, tmp_path, monkeypatch):
    """It gave no text when read, and was written during the read: the next check finds it
    changed, as its stamp is the time before the read."""
    docs = tmp_path / "docs"
    write(docs / "a.txt", "Anise tastes of liquorice.\n")
    gateway.ingest([str(docs)], name="docs")
    later = write(docs / "later.txt", "", mtime=OLD + 10)
    real = chunker.chunk_file

    def written_while_read(path, name):
        records = real(path, name)
        if path == str(later):
            write(later, "Lovage tastes of celery.\n", mtime=OLD + 20)
        return records

    monkeypatch.setattr(chunker, "chunk_file", written_while_read)
    store = gateway._source_mgr
    assert store.refresh_source("docs")["new_files"] == 1
    monkeypatch.setattr(chunker, "chunk_file", real)
    assert store.check_for_changes("docs") == {"new": [], "changed": [str(later)], "deleted": []}
    store.refresh_source("docs")
    assert "Lovage tastes of celery." in [row[3] for row in stored(tmp_path / "data")]


def test_the_watcher_says_a_kept_root_once_a_poll(gateway, tmp_path, capsys):
    """One name over two folders, one emptied and one with a new file: the poll refreshes the new
    file and says the emptied folder's line once."""
    a, b = tmp_path / "a", tmp_path / "b"
    write(a / "x.txt", "Xanthan thickens sauces.\n")
    write(b / "y.txt", "Yarrow grows wild.\n")
    gateway.ingest([str(a), str(b)], name="N")
    (b / "y.txt").unlink()
    write(a / "z.txt", "Zucchini is a summer squash.\n")
    store = gateway._source_mgr
    capsys.readouterr()
    store._poll_watched_sources()
    lines = capsys.readouterr().out.splitlines()
    kept = (f'  source "N": {b} is empty; its rows are kept '
            "(remove the source with the tools' delete_source or the web server's DELETE /sources, or ingest the folder where it now lives with --name N)")
    assert lines.count(kept) == 1
    assert lines.index(kept) < lines.index("  Auto-refresh [N]: 1 new, 0 changed, 0 deleted")
    assert "    Refreshed: +1 -0 chunks" in lines
    assert sorted(r[1] for r in stored(tmp_path / "data")) == [str(a / "x.txt"), str(a / "z.txt"), str(b / "y.txt")]


def test_an_ingest_keeps_the_rows_of_the_names_emptied_root(tmp_path):
    """A name over t/a (since emptied) and then t: reading t again keeps t/a's rows, as t/a's own
    change check does, until the name is removed or t/a is ingested where it now lives."""
    t = tmp_path / "t"
    write(t / "top.txt", "Thyme is a woody herb.\n")
    x = write(t / "a" / "x.txt", "Xanthan thickens sauces.\n")
    data = tmp_path / "data"
    cli("ingest", str(t / "a"), "--name", "C", data=data)
    x.unlink()
    write(t / "new.txt", "Nigella seeds are black.\n")
    done = cli("ingest", str(t), "--name", "C", data=data)
    assert summary(done) == "2 chunks added and 0 removed, now 3 chunks from 3 files"
    assert str(x) in [r[1] for r in stored(data)]
    # The ingest says so, as the change check would.
    assert done.stderr.splitlines().count(KEPT.format(name="C", root=t / "a", why="is empty")) == 1


KEPT = ('  source "{name}": {root} {why}; its rows are kept (remove the source with the tools\' delete_source or '
        'the web server\'s DELETE /sources, or ingest the folder where it now lives with --name {name})')


@pytest.mark.parametrize("whose", ["another name", "the name's other path"])
def test_a_root_kept_on_a_guess_is_kept_by_every_walk_that_meets_it(tmp_path, whose):
    """DISK holds q/disk (an unmounted drive's mount point, its files gone) and HOME holds q:
    HOME's walk keeps DISK's rows and says DISK's line, as DISK's own ingest does."""
    q, data = tmp_path / "q", tmp_path / "data"
    for i in range(3):
        write(q / "disk" / f"d{i}.txt", f"Dill seed number {i} keeps.\n")
    write(q / "h.txt", "Hops flavour beer.\n")
    disk_name = "DISK" if whose == "another name" else "HOME"
    cli("ingest", str(q / "disk"), "--name", disk_name, data=data)
    cli("ingest", str(q), "--name", "HOME", data=data)
    for f in (q / "disk").iterdir():
        f.unlink()
    before = stored(data)
    done = cli("ingest", str(q), "--name", "HOME", data=data)
    assert summary(done) == "nothing changed, still 4 chunks from 4 files"
    assert done.stderr.splitlines().count(KEPT.format(name=disk_name, root=q / "disk", why="is empty")) == 1
    assert stored(data) == before
    held = [(name, chunks, files) for name, chunks, files, _path in listed(data)]
    assert held == ([("DISK", 3, 3), ("HOME", 4, 4)] if whose == "another name" else [("HOME", 4, 4)])


def test_a_refresh_keeps_the_files_of_another_names_root_kept_on_a_guess(gateway, tmp_path, capsys):
    """HOME's refresh and watcher walk q, where DISK's q/disk has lost its files: DISK's rows stay
    and each says DISK's line; a file gone from elsewhere under q still goes."""
    q = tmp_path / "q"
    for i in range(2):
        write(q / "disk" / f"d{i}.txt", f"Dill seed number {i} keeps.\n")
    write(q / "h.txt", "Hops flavour beer.\n")
    gone = write(q / "g.txt", "Garlic keeps vampires away.\n")
    gateway.ingest([str(q / "disk")], name="DISK")
    gateway.ingest([str(q)], name="HOME")
    for f in (q / "disk").iterdir():
        f.unlink()
    gone.unlink()
    store = gateway._source_mgr
    assert store.check_for_changes("HOME") == {"new": [], "changed": [], "deleted": [str(gone)]}
    capsys.readouterr()
    assert store.refresh_source("HOME")["deleted_files"] == 1
    line = KEPT.format(name="DISK", root=q / "disk", why="is empty")
    assert capsys.readouterr().out.splitlines().count(line) == 1
    assert sorted(r[1] for r in stored(tmp_path / "data")) == [str(q / "disk" / "d0.txt"), str(q / "disk" / "d1.txt"),
                                                               str(q / "h.txt")]


@pytest.mark.parametrize("change", ["a folder becomes a file", "a file becomes a folder"])
def test_whatever_takes_a_places_place_its_old_rows_go(tmp_path, change):
    """T held p/t and p; what was at p/t is gone, something else is there: the next ingest of p
    removes the old rows once, later ones change nothing, and a search no longer finds them."""
    p, data = tmp_path / "p", tmp_path / "data"
    write(p / "b.txt", "Basil loves the sun.\n")
    old = p / "t" / "a.txt" if change == "a folder becomes a file" else p / "t.txt"
    write(old, "Anise tastes of liquorice.\n")
    cli("ingest", str(old.parent if change == "a folder becomes a file" else old), "--name", "T", data=data)
    cli("ingest", str(p), "--name", "T", data=data)
    if change == "a folder becomes a file":
        (p / "t").rename(tmp_path / "away")
        write(p / "t", "no reader takes a name without an extension\n")
        after, now = "0 chunks added and 1 removed, now 1 chunk from 1 file", [p / "b.txt"]
    else:
        old.rename(tmp_path / "away.txt")
        write(p / "t.txt" / "c.txt", "Chives taste of onion.\n")
        after, now = "1 chunk added and 1 removed, now 2 chunks from 2 files", [p / "b.txt", p / "t.txt" / "c.txt"]
    assert summary(cli("ingest", str(p), "--name", "T", data=data)) == after
    assert sorted(r[1] for r in stored(data)) == [str(f) for f in now]
    assert summary(cli("ingest", str(p), "--name", "T", data=data)).startswith("nothing changed")
    assert "Anise" not in cli("search", "anise liquorice", data=data).stdout


def test_a_file_that_became_a_link_to_another_file_of_the_folder_loses_its_rows_under_two_names(tmp_path):
    """P and C both hold t; t/a.txt is replaced by a link to t/b.txt, which each walk takes as
    t/b.txt: nothing is at a.txt's place any more, so its rows go, though another name holds t."""
    t, data = tmp_path / "t", tmp_path / "data"
    write(t / "a.txt", "Anise tastes of liquorice.\n")
    write(t / "b.txt", "Basil loves the sun.\n")
    cli("ingest", str(t), "--name", "P", data=data)
    cli("ingest", str(t), "--name", "C", data=data)
    (t / "a.txt").unlink()
    (t / "a.txt").symlink_to("b.txt")
    assert summary(cli("ingest", str(t), "--name", "P", data=data)) == "0 chunks added and 1 removed, now 1 chunk from 1 file"
    assert sorted(r[1] for r in stored(data)) == [str(t / "b.txt")]
    assert summary(cli("ingest", str(t), "--name", "C", data=data)) == "nothing changed, still 1 chunk from 1 file"
    assert "Anise" not in cli("search", "anise liquorice", data=data).stdout


# ---- an ingest that reports failure writes nothing ------------------------------------------------

def ingest_on(road, gateway, data, paths, name):
    """Ingests on one road; the failure it answers with (the command line's last line, the tool's
    error, the web route's detail), or None when it succeeded."""
    if road == "command line":
        env = dict(os.environ)
        env.pop("VEXO_DATA_DIR", None)
        done = subprocess.run([sys.executable, "-m", "vexo_retrieval", "ingest", *paths, "--name", name,
                               "--data-dir", str(data)], capture_output=True, text=True, timeout=300, env=env)
        return None if done.returncode == 0 else done.stderr.splitlines()[-1].removeprefix("vexo: ")
    if road == "tools":
        try:
            gateway.ingest(paths, name=name)
        except gateway.ToolError as error:
            return str(error)
        return None
    from fastapi.testclient import TestClient
    from vexo_retrieval import server

    answer = TestClient(server.create_app(enterprise=False)).post("/ingest", json={"paths": paths, "name": name})
    return None if answer.status_code == 200 else f"{answer.status_code} {answer.json()['detail']}"


def what_is_held(data):
    return stored(data), cli("sources", data=data).stdout


@pytest.mark.parametrize("road", ["command line", "tools", "web"])
@pytest.mark.parametrize("case", ["a new file without text", "a folder with nothing readable",
                                  "a later path that fails"])
def test_an_ingest_that_fails_changes_nothing(gateway, tmp_path, road, case):
    """Whatever the road, the failure names the path and why, and the store is as it was: its rows,
    each name's type, counts and paths."""
    data, p = tmp_path / "data", tmp_path / "p"
    write(p / "t" / "a.txt", "Anise tastes of liquorice.\n")
    write(p / "b.txt", "Basil loves the sun.\n")
    cli("ingest", str(p / "t"), "--name", "T", data=data)
    cli("ingest", str(p), "--name", "T", data=data)
    if case == "a new file without text":
        paths = [str(write(tmp_path / "blank.txt", "  \n"))]
        why = f"nothing ingested: every file failed: {paths[0]}"
    elif case == "a folder with nothing readable":
        write(tmp_path / "pictures" / "logo.svg", "<svg/>")
        paths = [str(tmp_path / "pictures")]
        why = f"nothing ingested: no readable files in {paths[0]} (1 file passed over, no reader for: .svg 1)"
    else:
        # A later path kept on a guess refuses the call: the earlier folder is not stored either.
        # (An address that cannot be fetched is different: the others are stored and it is listed
        # as failed.)
        write(tmp_path / "more" / "c.txt", "Chives taste of onion.\n")
        (p / "t" / "a.txt").unlink()
        paths = [str(tmp_path / "more"), str(p / "t")]
        why = f"Failed to ingest {p / 't'}: "
    before = what_is_held(data)
    said = ingest_on(road, gateway, data, paths, "T")
    assert said is not None and said.removeprefix("400 ").startswith(why)
    assert said.startswith("400 ") == (road == "web")
    assert what_is_held(data) == before


# ---- what a removal leaves ---------------------------------------------------------------------------

GRAPH_COUNTS = ["term_graph_terms", "term_graph_strong", "term_graph_weak", "term_graph_before", "term_graph_choices"]


def test_removing_the_last_source_leaves_the_term_graph_counts_a_build_over_no_rows_leaves(gateway, tmp_path):
    docs = tmp_path / "docs"
    for i in range(4):
        write(docs / f"f{i}.txt", " ".join(f"orchard{j % 7} pruning{(i + j) % 5}" for j in range(200)))
    gateway.ingest([str(docs)], name="docs")
    with sqlite3.connect(tmp_path / "data" / "corpus.db") as db:
        assert all(db.execute(f"SELECT COUNT(*) FROM {t}").fetchone()[0] > 0 for t in GRAPH_COUNTS[:2])
    gateway.delete_source("docs")
    with sqlite3.connect(tmp_path / "data" / "corpus.db") as db:
        assert {t: db.execute(f"SELECT COUNT(*) FROM {t}").fetchone()[0] for t in GRAPH_COUNTS} == dict.fromkeys(
            GRAPH_COUNTS, 0)


# ---- a file that has no text now is a change ----------------------------------------------------------

@pytest.mark.parametrize("road", ["command line", "tools", "web"])
@pytest.mark.parametrize("shape", ["the file itself", "a folder holding only it", "a folder root that became a file"])
def test_a_file_that_has_no_text_now_loses_its_rows(gateway, tmp_path, road, shape):
    """notes.txt is emptied (or the folder root t is replaced by a file no reader takes): ingesting
    the path again succeeds and its old rows go, so a search no longer finds the old text."""
    data, t = tmp_path / "data", tmp_path / "t"
    notes = write(t / "notes.txt", "Alpha bravo charlie.\n")
    path = notes if shape == "the file itself" else t
    cli("ingest", str(path), "--name", "N", data=data)
    if shape == "a folder root that became a file":
        t.rename(tmp_path / "away")
        write(t, "no reader takes a name without an extension\n")
    else:
        write(notes, "", mtime=OLD + 100)
    assert ingest_on(road, gateway, data, [str(path)], "N") is None
    assert stored(data) == []
    assert "no results" in cli("search", "bravo", data=data).stdout


def test_the_summary_of_an_emptied_file_says_its_rows_went(tmp_path):
    data = tmp_path / "data"
    notes = write(tmp_path / "notes.txt", "Alpha bravo charlie.\n")
    cli("ingest", str(notes), data=data)
    write(notes, "", mtime=OLD + 100)
    assert summary(cli("ingest", str(notes), data=data)) == "0 chunks added and 1 removed, now 0 chunks from 0 files"
    assert summary(cli("ingest", str(notes), data=data)) == "nothing changed, still 0 chunks from 0 files"


def moved_out(tmp_path, data):
    """deep's only readable file moves out and another name's folder takes it away from deep."""
    deep = tmp_path / "t" / "deep"
    write(deep / "f4.txt", "Alpha bravo charlie.\n")
    write(deep / "data.bin", "\x00\x01")
    cli("ingest", str(deep), "--name", "C", data=data)
    (deep / "f4.txt").rename(tmp_path / "t" / "f4moved.txt")
    cli("ingest", str(tmp_path / "t"), "--name", "A", data=data)
    return deep


def emptied_then_deleted(tmp_path, data):
    only = tmp_path / "only"
    notes = write(only / "notes.txt", "Alpha bravo charlie.\n")
    cli("ingest", str(only), "--name", "C", data=data)
    write(notes, "", mtime=OLD + 100)
    cli("ingest", str(only), "--name", "C", data=data)
    notes.unlink()
    return only


def emptied_file(tmp_path, data):
    notes = write(tmp_path / "notes.txt", "Alpha bravo charlie.\n")
    cli("ingest", str(notes), "--name", "C", data=data)
    write(notes, "", mtime=OLD + 100)
    cli("ingest", str(notes), "--name", "C", data=data)
    return notes


@pytest.mark.parametrize("road", ["command line", "tools", "web"])
@pytest.mark.parametrize("shape", [moved_out, emptied_then_deleted, emptied_file])
def test_a_path_the_name_holds_that_gives_nothing_now_is_ingested_again_unchanged(gateway, tmp_path, road, shape):
    """Its rows went at an earlier ingest; ingesting it again under its own name changes nothing and
    succeeds, while a name that never held it fails as a first ingest of a path without text does."""
    data = tmp_path / "data"
    path = shape(tmp_path, data)
    before = what_is_held(data)
    assert "  source " not in before[1]  # no rows are kept: none is said to be
    assert ingest_on(road, gateway, data, [str(path)], "C") is None
    assert what_is_held(data) == before
    said = ingest_on(road, gateway, data, [str(path)], "D")
    assert said is not None and said.removeprefix("400 ").startswith("nothing ingested: ")
    assert what_is_held(data) == before


def blank(path):
    write(path, "  \n")


def over_the_size_limit(path):
    with open(path, "wb") as f:
        f.truncate(512 * 1024 * 1024 + 1)  # sparse: no disk space used


@pytest.mark.parametrize("road", ["command line", "tools", "web"])
@pytest.mark.parametrize("make", [blank, over_the_size_limit])
def test_a_file_without_text_that_a_folder_source_read_fails_as_on_a_fresh_store(gateway, tmp_path, road, make):
    """A folder's ingest read the file and it gave nothing; ingesting the file by itself is a first
    ingest of a path without text for any name, the folder's too: it fails and adds no source, as
    on a store that never saw the file (it used to say "nothing changed, still 0 chunks" and list a
    source of nothing)."""
    data, t = tmp_path / "data", tmp_path / "t"
    write(t / "a.txt", "Alpha bravo charlie.\n")
    make(t / "big.txt")
    cli("ingest", str(t), "--name", "T", data=data)
    before = what_is_held(data)
    for name in ("X", "T"):
        said = ingest_on(road, gateway, data, [str(t / "big.txt")], name)
        assert said is not None and said.removeprefix("400 ").startswith(f"nothing ingested: every file failed: {t / 'big.txt'}")
        assert what_is_held(data) == before


def test_the_command_line_says_why_a_file_a_folder_source_read_gives_nothing(tmp_path):
    data, t = tmp_path / "data", tmp_path / "t"
    write(t / "a.txt", "Alpha bravo charlie.\n")
    over_the_size_limit(t / "big.txt")
    cli("ingest", str(t), "--name", "T", data=data)
    env = dict(os.environ)
    env.pop("VEXO_DATA_DIR", None)
    done = subprocess.run([sys.executable, "-m", "vexo_retrieval", "ingest", str(t / "big.txt"), "--name", "X",
                           "--data-dir", str(data)], capture_output=True, text=True, timeout=300, env=env)
    assert done.returncode == 1
    assert f"  {t / 'big.txt'}: read_error: the file is larger than 512 MiB" in done.stderr.splitlines()


def test_a_folder_the_name_holds_with_only_files_without_text_left_is_not_read_again(tmp_path):
    """Its stamps still vouch for its files (pictures are not OCRed at every ingest): an unchanged
    file that gave no text is neither read nor said again, an edited one is."""
    data, p = tmp_path / "data", tmp_path / "p"
    write(p / "a.txt", "Alpha bravo charlie.\n")
    blank = write(p / "blank.txt", "  \n")
    cli("ingest", str(p), "--name", "C", data=data)
    (p / "a.txt").unlink()
    cli("ingest", str(p), "--name", "C", data=data)  # a.txt's rows go: none are held under p now
    again = cli("ingest", str(p), "--name", "C", data=data)
    assert "gave no text" not in again.stderr
    assert summary(again) == "nothing changed, still 0 chunks from 0 files"
    write(blank, "   \n", mtime=OLD + 100)
    assert f"  {blank}: no text (read as txt)" in cli("ingest", str(p), "--name", "C", data=data).stderr.splitlines()


UNREADABLE_FILE = r"""
import sys
from vexo_retrieval import tool_gateway as gw
try:
    gw.ingest([sys.argv[1]], name="N")
    print("ingested")
except gw.ToolError as error:
    print("refused:", error)
"""


def test_a_file_that_cannot_be_read_now_fails_the_call_and_keeps_its_rows(tmp_path):
    """Edited and then made unreadable: no text because it cannot be opened is no change, so the
    ingest fails saying why and the old rows stay. (Root reads any file: the call runs without the
    capabilities that let it.)"""
    data = tmp_path / "data"
    notes = write(tmp_path / "notes.txt", "Alpha bravo charlie.\n")
    cli("ingest", str(notes), "--name", "N", data=data)
    write(notes, "Delta echo foxtrot.\n", mtime=OLD + 100)
    notes.chmod(0)
    env = dict(os.environ, VEXO_DATA_DIR=str(data))
    try:
        done = subprocess.run(["setpriv", "--bounding-set=-dac_override,-dac_read_search", sys.executable, "-c",
                               UNREADABLE_FILE, str(notes)], capture_output=True, text=True, timeout=300, env=env)
    finally:
        notes.chmod(0o600)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines()[-1] == f"refused: Failed to ingest {notes}: [Errno 13] Permission denied: '{notes}'"
    assert [row[3] for row in stored(data)] == ["Alpha bravo charlie."]


# ---- one decision for every walk ------------------------------------------------------------------

def leave_a_file_no_reader_takes(t):
    (t / "d" / "x.txt").unlink()
    write(t / "d" / "data.bin", "\x00\x01")


def leave_a_dangling_link(t):
    (t / "d" / "x.txt").unlink()
    (t / "d" / "ln.txt").symlink_to(t / "nowhere.txt")


def leave_an_empty_folder(t):
    (t / "d" / "x.txt").unlink()
    (t / "d" / "sub").mkdir()


def leave_nothing(t):
    (t / "d" / "x.txt").unlink()


def leave_only_a_file_that_gave_no_text_then_nothing(t):
    write(t / "d" / "x.txt", "", mtime=OLD + 100)
    cli("ingest", str(t / "d"), "--name", "O", data=t.parent / "data")
    (t / "d" / "x.txt").unlink()


def remove_the_folder(t):
    import shutil

    shutil.rmtree(t / "d")


def link_out(t):
    (t / "f.txt").unlink()
    (t / "f.txt").symlink_to(write(t.parent / "out" / "g.txt", "Ginger is a root.\n"))


def link_in(t):
    (t / "f.txt").unlink()
    (t / "f.txt").symlink_to("top.txt")


def remove_the_holder(gateway):
    gateway.delete_source("O")


# (what happened, what O holds, the change, the files W's walk leaves, the kept root's reason or None)
WALKS = [
    ("a folder left holding a file no reader takes", "d", leave_a_file_no_reader_takes, ["f.txt", "top.txt"], None),
    ("a folder left holding a dangling link", "d", leave_a_dangling_link, ["f.txt", "top.txt"], None),
    ("a folder left holding an empty folder", "d", leave_an_empty_folder, ["f.txt", "top.txt"], None),
    ("a folder left with no entries at all", "d", leave_nothing, ["d/x.txt", "f.txt", "top.txt"], "is empty"),
    ("a folder whose only file gave no text, then went", "d", leave_only_a_file_that_gave_no_text_then_nothing,
     ["f.txt", "top.txt"], None),
    ("a folder removed", "d", remove_the_folder, ["d/x.txt", "f.txt", "top.txt"], "is missing"),
    ("a file another name holds turned into a link out of the folder", "f.txt", link_out, ["d/x.txt", "top.txt"],
     None),
    ("a file another name holds turned into a link to a file of the folder", "f.txt", link_in,
     ["d/x.txt", "top.txt"], None),
    ("a file below a folder no walk enters, another name holding it", "node_modules", None,
     ["d/x.txt", "f.txt", "node_modules/m.txt", "top.txt"], None),
    ("a file below a folder no walk enters, no other name holding it", "node_modules", remove_the_holder,
     ["d/x.txt", "f.txt", "top.txt"], None),
]


@pytest.mark.parametrize("road", ["tools ingest", "command line ingest", "refresh", "watcher"])
@pytest.mark.parametrize("what, held, change, left, why", WALKS, ids=[w[0] for w in WALKS])
def test_every_walk_decides_alike(gateway, tmp_path, capsys, road, what, held, change, left, why):
    """W holds the folder t and O holds something inside it; after the change, W's walk on each road
    (its ingest, its refresh, the watcher's poll) leaves the same files and says the same kept root."""
    data, t = tmp_path / "data", tmp_path / "t"
    write(t / "top.txt", "Thyme is a woody herb.\n")
    write(t / "d" / "x.txt", "Xanthan thickens sauces.\n")
    write(t / "f.txt", "Fennel seeds taste of anise.\n")
    write(t / "node_modules" / "m.txt", "Marjoram is a sweet herb.\n")
    gateway.ingest([str(t)], name="W")
    gateway.ingest([str(t / held)], name="O")
    store = gateway._source_mgr
    store.sources["O"]["watch"] = False  # only W is polled
    store._save_sources()
    if change is remove_the_holder:
        change(gateway)
    elif change:
        change(t)
    capsys.readouterr()
    if road == "tools ingest":
        gateway._native.ingest([str(t)], "W", with_changes=True)
        said = capsys.readouterr().err
    elif road == "command line ingest":
        gateway._source_mgr = None  # the command's own process writes; this one reads again after
        gateway._initialized = False
        said = cli("ingest", str(t), "--name", "W", data=data).stderr
    elif road == "refresh":
        store.refresh_source("W")
        said = capsys.readouterr().out
    else:
        store._poll_watched_sources()
        said = capsys.readouterr().out
    kept = [line for line in said.splitlines() if line.startswith("  source ")]
    assert kept == ([KEPT.format(name="O", root=t / held, why=why)] if why else []), said
    assert sorted(row[1] for row in stored(data)) == [str(t / f) for f in left]
