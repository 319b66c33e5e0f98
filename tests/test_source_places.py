"""A root claims the files below it and nothing else: `/a/b` holds `/a/b/x`, never `/a/bc/y`, on
the walk, the change check, the refresh and the removal. And a relative path given to the tools
means the folder it names from the server's working folder, so two servers started in two folders
keep two sources."""

import asyncio
import contextlib
import json
import os
import shutil
import sqlite3
import sys

import pytest

from test_source_identity import cli

OLD = 1_700_000_000


def write(path, text, mtime=OLD):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text)
    os.utime(path, (mtime, mtime))
    return path


def rows(data):
    """(source_file, doc_id, text) of every row, sorted."""
    with contextlib.closing(sqlite3.connect(data / "corpus.db")) as db:
        return sorted(db.execute("SELECT source_file, doc_id, text FROM chunks").fetchall())


def files_of(data):
    return sorted({file for file, _, _ in rows(data)})


# ---- /a/b never claims /a/bc --------------------------------------------------------------------

# The neighbour's name begins with b: followed by a letter, and by characters that sort before
# "/" (a range over the texts below `/a/b/` must not take `/a/b-old` either).
NEIGHBOURS = ["bc", "b-old", "b.bak"]


@pytest.fixture(params=NEIGHBOURS)
def neighbours(fresh_gateway, tmp_path, request):
    """a/b/x.txt under the name B and its neighbour's y.txt under BC."""
    x = write(tmp_path / "a" / "b" / "x.txt", "Xylophones ring in the hall.")
    y = write(tmp_path / "a" / request.param / "y.txt", "Yaks climb the high pass.")
    gw = fresh_gateway
    gw.ingest([str(x.parent)], name="B")
    gw.ingest([str(y.parent)], name="BC")
    return gw, x, y, tmp_path / "data"


def held(gw):
    return {s["name"]: (s["chunks"], s["files"]) for s in gw.list_sources()}


def test_a_root_counts_and_checks_only_its_own_files(neighbours):
    gw, x, y, data = neighbours
    assert held(gw) == {"B": (1, 1), "BC": (1, 1)}
    again = gw.ingest([str(x.parent)], name="B")
    assert (again["chunks"], again["files"]) == (1, 1)
    store = gw._source_mgr
    assert store.check_for_changes("B") == {"new": [], "changed": [], "deleted": []}
    write(y.parent / "z.txt", "Zebras in the neighbour's folder.")
    y.unlink()
    assert store.check_for_changes("B") == {"new": [], "changed": [], "deleted": []}
    refreshed = store.refresh_source("B")
    assert (refreshed["chunks_added"], refreshed["chunks_removed"]) == (0, 0)
    assert files_of(data) == sorted([str(x), str(y)])  # y's rows wait for BC's own refresh
    assert held(gw) == {"B": (1, 1), "BC": (1, 1)}


@pytest.mark.parametrize("neighbour", NEIGHBOURS)
def test_a_name_read_again_at_one_root_leaves_its_neighbouring_roots_files(fresh_gateway, tmp_path, neighbour):
    """One name over a/b and its neighbour; the neighbour's y is deleted and a/b is ingested
    again: only a/b's files are read, so y's rows stay until the neighbour is read."""
    gw, data = fresh_gateway, tmp_path / "data"
    x = write(tmp_path / "a" / "b" / "x.txt", "Xylophones ring in the hall.")
    y = write(tmp_path / "a" / neighbour / "y.txt", "Yaks climb the high pass.")
    gw.ingest([str(x.parent), str(y.parent)], name="N")
    y.unlink()
    gw.ingest([str(x.parent)], name="N")
    assert files_of(data) == sorted([str(x), str(y)])
    assert held(gw) == {"N": (2, 2)}


@pytest.mark.parametrize("removed, left_files, left_sources", [
    ("BC", ["x"], {"B": (1, 1)}),  # nothing claims y once BC goes
    ("B", ["y"], {"BC": (1, 1)}),
])
def test_a_removal_releases_only_the_removed_roots_files(neighbours, removed, left_files, left_sources):
    gw, x, y, data = neighbours
    result = gw.delete_source(removed)
    assert result == {"removed": 1, "chunks_removed": 1}
    assert files_of(data) == [str({"x": x, "y": y}[f]) for f in left_files]
    assert held(gw) == left_sources
    for name, path in (("B", x), ("BC", y)):
        found = [hit["source"] for hit in gw.search(path.read_text().split()[0], top_k=5)]
        assert found == ([str(path)] if name in left_sources else []), name


def test_the_watcher_refreshes_a_root_without_touching_its_neighbour(neighbours, capsys):
    gw, x, y, data = neighbours
    store = gw._source_mgr
    write(x, "Xylophones rang once more.", mtime=OLD + 100)
    y.unlink()
    z = write(y.parent / "z.txt", "Zebras in the neighbour's folder.")
    capsys.readouterr()
    store._poll_watched_sources()
    lines = [line for line in capsys.readouterr().out.splitlines() if "co-occurrence" not in line]
    assert lines == ["  Auto-refresh [B]: 0 new, 1 changed, 0 deleted", "    Refreshed: +1 -1 chunks",
                     "  Auto-refresh [BC]: 1 new, 0 changed, 1 deleted", "    Refreshed: +1 -1 chunks"]
    assert files_of(data) == sorted([str(x), str(z)])
    assert held(gw) == {"B": (1, 1), "BC": (1, 1)}


# ---- relative paths given to two tool servers ----------------------------------------------------

mcp = pytest.importorskip("mcp")
from mcp import ClientSession, StdioServerParameters  # noqa: E402
from mcp.client.stdio import stdio_client  # noqa: E402


def structured(result):
    text = "".join(c.text for c in result.content if c.type == "text")
    assert not result.isError, text
    data = result.structuredContent
    if data is None:
        return json.loads(text)
    return data["result"] if set(data) == {"result"} else data


async def ingest_from(folder, data, log, name):
    """A stdio tool server started in `folder` ingests the relative path "docs" under `name` and
    lists the sources it then sees."""
    params = StdioServerParameters(command=sys.executable, args=["-m", "vexo_retrieval.tool_gateway"], cwd=str(folder),
                                   env=dict(os.environ, VEXO_DATA_DIR=str(data), PYTHONUNBUFFERED="1"))
    async with stdio_client(params, errlog=log) as (read, write_stream):
        async with ClientSession(read, write_stream) as session:
            await session.initialize()
            added = structured(await session.call_tool("ingest", {"paths": ["docs"], "name": name}))
            listed = structured(await session.call_tool("list_sources", {}))
            return added, listed


def serve_and_ingest(folder, data, tmp_path, name):
    with open(tmp_path / f"{name}.log", "w") as log:
        return asyncio.run(asyncio.wait_for(ingest_from(folder, data, log, name), 180))


@pytest.fixture
def two_checkouts(tmp_path):
    for folder, animal in (("s1", "otters"), ("s2", "herons")):
        write(tmp_path / folder / "docs" / "n0.txt", f"Notes about {animal} by the river.")
        write(tmp_path / folder / "docs" / "n1.txt", f"More notes about {animal} at dawn.")
    return tmp_path / "data"


def test_two_tool_servers_in_two_folders_keep_their_own_docs(tmp_path, two_checkouts):
    data = two_checkouts
    first, _ = serve_and_ingest(tmp_path / "s1", data, tmp_path, "one")
    second, listed = serve_and_ingest(tmp_path / "s2", data, tmp_path, "two")
    assert (first["chunks"], second["chunks"]) == (2, 2)
    assert files_of(data) == [str(tmp_path / f / "docs" / n) for f in ("s1", "s2") for n in ("n0.txt", "n1.txt")]
    assert [(s["name"], s["chunks"], s["files"], s["path"]) for s in listed] == [
        ("one", 2, 2, str(tmp_path / "s1" / "docs")), ("two", 2, 2, str(tmp_path / "s2" / "docs"))]


def test_a_folder_ingested_by_a_relative_path_through_the_tools_checks_and_refreshes_in_place(
        tmp_path, two_checkouts, monkeypatch):
    from vexo_retrieval.corpus_store import CorpusStore

    data = two_checkouts
    serve_and_ingest(tmp_path / "s1", data, tmp_path, "one")
    before = rows(data)
    monkeypatch.chdir(tmp_path / "s2")  # another working folder, holding a docs of its own
    store = CorpusStore(str(data))
    assert store.check_for_changes("one") == {"new": [], "changed": [], "deleted": []}
    edited = write(tmp_path / "s1" / "docs" / "n1.txt", "Otters sleep in the afternoon.", mtime=OLD + 100)
    assert store.check_for_changes("one") == {"new": [], "changed": [str(edited)], "deleted": []}
    refreshed = store.refresh_source("one")
    assert (refreshed["chunks_added"], refreshed["chunks_removed"]) == (1, 1)
    after = rows(data)
    assert [r for r in after if r[0].endswith("n0.txt")] == [r for r in before if r[0].endswith("n0.txt")]
    assert [(f, t) for f, _, t in after] == [(str(tmp_path / "s1" / "docs" / "n0.txt"), "Notes about otters by the river."),
                                          (str(edited), "Otters sleep in the afternoon.")]
    assert [r[1] for r in after] == [r[1] for r in before]  # the same ids: citations and authority keep their rows


# ---- a root kept on a guess keeps its rows on every road -----------------------------------------

@pytest.mark.parametrize("gone", ["emptied", "removed"])
@pytest.mark.parametrize("holder, said, kept", [
    # P's own t/a keeps its rows: reading t again under P does not take them for gone.
    ("P", "nothing changed, still 2 chunks from 2 files", ["a/x.txt", "top.txt"]),
    # C's t/a keeps them too: the rule belongs to the place, so P's walk of t leaves them and says so.
    ("C", "nothing changed, still 2 chunks from 2 files", ["a/x.txt", "top.txt"]),
])
def test_a_folder_kept_on_a_guess_keeps_its_rows_from_every_names_walk(tmp_path, gone, holder, said, kept):
    """`holder` holds t/a, P holds t; t/a loses its files (emptied, or the folder removed, as an
    unmounted drive would); then P reads t again."""
    data = tmp_path / "data"
    write(tmp_path / "t" / "top.txt", "Toucans nest high.")
    write(tmp_path / "t" / "a" / "x.txt", "Xylophones ring in the hall.")
    cli("ingest", "t/a", "--name", holder, data=data, cwd=tmp_path)
    cli("ingest", "t", "--name", "P", data=data, cwd=tmp_path)
    if gone == "emptied":
        (tmp_path / "t" / "a" / "x.txt").unlink()
    else:
        shutil.rmtree(tmp_path / "t" / "a")
    again = cli("ingest", "t", "--name", "P", data=data, cwd=tmp_path)
    assert again.stdout.splitlines()[0].split(": ", 1)[1].split(" (index ")[0] == said
    assert files_of(data) == [str(tmp_path / "t" / f) for f in kept]
    why = "is empty" if gone == "emptied" else "is missing"
    assert any(line.startswith(f'  source "{holder}": {tmp_path / "t" / "a"} {why}; its rows are kept')
               for line in again.stderr.splitlines()), again.stderr


def test_a_moved_folder_another_name_holds_is_kept_on_a_guess_when_a_name_lets_go_of_it(tmp_path):
    """P holds t and t/a, N holds t/a; t/a is moved to t/a_moved and N is ingested at t: N lets
    go of t/a, and its walk of t finds t/a/x gone; P's t/a is missing, which an unmounted drive
    would be too, so it keeps its rows and the ingest says so in P's line."""
    data = tmp_path / "data"
    write(tmp_path / "t" / "top.txt", "Toucans nest high.")
    write(tmp_path / "t" / "a" / "x.txt", "Xylophones ring in the hall.")
    for args in (("t/a", "--name", "P"), ("t", "--name", "P"), ("t/a", "--name", "N")):
        cli("ingest", *args, data=data, cwd=tmp_path)
    (tmp_path / "t" / "a").rename(tmp_path / "t" / "a_moved")
    again = cli("ingest", "t", "--name", "N", data=data, cwd=tmp_path)
    said = again.stderr.splitlines()
    assert f'  source "N" let go of {tmp_path / "t" / "a"}: it no longer exists there' in said
    assert any(line.startswith(f'  source "P": {tmp_path / "t" / "a"} is missing; its rows are kept') for line in said)
    assert again.stdout.splitlines()[0].split(": ", 1)[1].split(" (index ")[0] == \
        "1 chunk added and 0 removed, now 3 chunks from 3 files"
    assert files_of(data) == [str(tmp_path / "t" / f) for f in ("a/x.txt", "a_moved/x.txt", "top.txt")]
