"""What a path names, on every road: the place the operating system resolves (`..` after a link
is the parent of the link's target), a link to a file inside a folder is that file, and the data
directory is never a document. Each case runs on a real data directory through the command line
and the tools."""

import hashlib
import json
import os
import sqlite3
import subprocess
import sys

import pytest

from test_source_identity import cli
from vexo_retrieval import chunker


def write(path, text):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text)
    return path


def summary(done):
    line = [line for line in done.stdout.splitlines() if line.startswith("ingested ")][0]
    return line.split(": ", 1)[1].split(" (index ")[0]


def stored_files(data):
    with sqlite3.connect(data / "corpus.db") as db:
        return sorted({row[0] for row in db.execute("SELECT source_file FROM chunks")})


def ingest_by(road, gateway, paths, data, cwd):
    """Ingests `paths` (texts relative to cwd) through the command line or the tools."""
    if road == "command line":
        return cli("ingest", *paths, data=data, cwd=cwd)
    os.chdir(cwd)
    return gateway.ingest(list(paths))


@pytest.fixture
def tools(fresh_gateway, tmp_path):
    here = os.getcwd()
    yield fresh_gateway
    os.chdir(here)


ROADS = ["command line", "tools"]
OLD_TIME = 1_700_000_000  # a time far from now: a change check trusts it without a content hash


# ---- `..` after a link ---------------------------------------------------------------------------

@pytest.mark.parametrize("road", ROADS)
@pytest.mark.parametrize("asked, read", [
    ("link/../private", "a/private/real.txt"),  # the text's parent would be ./private
    ("link/../private/real.txt", "a/private/real.txt"),
    ("a/b/../../private", "private/text.txt"),  # no link: '..' as written
])
def test_dot_dot_after_a_link_reads_what_the_system_shows(tools, tmp_path, road, asked, read):
    base = tmp_path / "w"
    write(base / "a" / "private" / "real.txt", "Beside the target: herons wade.")
    write(base / "private" / "text.txt", "Beside the link: storks nest.")
    (base / "a" / "b").mkdir()
    (base / "link").symlink_to("a/b")
    data = tmp_path / "data"
    ingest_by(road, tools, [asked], data, base)
    assert stored_files(data) == [os.path.join(os.path.realpath(base), read)]


# ---- a link to a file inside the folder --------------------------------------------------------

@pytest.fixture
def linked_tree(tmp_path):
    """t/a/x.txt, with t/b/link.txt -> ../a/x.txt, t/abs.txt -> <absolute>/t/a/x.txt, a link to a
    file outside and a link to a folder."""
    tree = tmp_path / "t"
    write(tree / "a" / "x.txt", "Kingfishers dive for minnows.")
    write(tmp_path / "outside" / "o.txt", "Outside the tree: cormorants dry their wings.")
    (tree / "b").mkdir()
    (tree / "b" / "link.txt").symlink_to("../a/x.txt")
    (tree / "abs.txt").symlink_to(tree / "a" / "x.txt")
    (tree / "out.txt").symlink_to(tmp_path / "outside" / "o.txt")
    (tree / "folder").symlink_to(tmp_path / "outside")
    return tree


@pytest.mark.parametrize("road", ROADS)
def test_links_to_one_file_inside_the_folder_are_that_file(tools, tmp_path, linked_tree, road):
    data = tmp_path / "data"
    done = ingest_by(road, tools, ["t"], data, tmp_path)
    if road == "command line":
        assert summary(done) == "1 chunk from 1 file"
        again = cli("ingest", "t", data=data, cwd=tmp_path)
        assert summary(again) == "nothing changed, still 1 chunk from 1 file"
        assert cli("search", "kingfishers", data=data).stdout.count("  x.txt  (") == 1
    else:
        assert (done["chunks"], done["files"]) == (1, 1)
    assert stored_files(data) == [str(linked_tree / "a" / "x.txt")]


@pytest.mark.parametrize("road", ROADS)
def test_a_link_to_a_file_outside_the_folder_is_said_passed_over(tools, tmp_path, linked_tree, road):
    """Neither read nor silent: the ingest lists it with its reason, also when it is all the folder
    holds and the ingest fails for want of anything to read."""
    data, why = tmp_path / "data", f"1 passed over: {linked_tree / 'out.txt'} (a link to a file outside the folder)"
    done = ingest_by(road, tools, ["t"], data, tmp_path)
    if road == "command line":
        assert why in done.stderr.splitlines()
    else:
        assert done["files_passed_over"]["passed_by"] == [
            {"path": str(linked_tree / "out.txt"), "reason": "a link to a file outside the folder"}]
    only = tmp_path / "only"
    only.mkdir()
    (only / "ln.txt").symlink_to(tmp_path / "outside" / "o.txt")
    failed = f"nothing ingested: no readable files in {only} (1 passed over: {only / 'ln.txt'} (a link to a file outside the folder))"
    with pytest.raises((AssertionError, tools.ToolError)) as refused:
        ingest_by(road, tools, ["only"], data, tmp_path)
    assert failed in str(refused.value)


def test_a_refresh_meets_a_linked_file_once(tools, tmp_path, linked_tree):
    tools.ingest([str(linked_tree)], name="t")
    (linked_tree / "c").mkdir()
    (linked_tree / "c" / "again.txt").symlink_to(linked_tree / "a" / "x.txt")
    changes = tools._source_mgr.check_for_changes("t")
    assert changes == {"new": [], "changed": [], "deleted": []}


# ---- the data directory inside an ingested folder ------------------------------------------------

def test_the_data_directory_inside_a_folder_is_never_a_document(tmp_path):
    write(tmp_path / "p" / "note.txt", "Otters hold hands while sleeping.")
    data = tmp_path / "p" / "vexo-data"
    runs = [cli("ingest", "p", "--data-dir", "p/vexo-data", data=data, cwd=tmp_path) for _ in range(3)]
    assert [summary(done) for done in runs] == [
        "1 chunk from 1 file", "nothing changed, still 1 chunk from 1 file", "nothing changed, still 1 chunk from 1 file"]
    for done in runs:  # passed over, and said so; its files are no files left out
        assert [line for line in done.stderr.splitlines() if "passed over" in line] == [
            f"1 passed over: {data} (a data directory)"], done.stderr
    assert stored_files(data) == [str(tmp_path / "p" / "note.txt")]
    for query in ("sources json", "otters"):
        assert "sources.json" not in cli("search", query, data=data).stdout
    # The change check of the refresh and the watcher walks past it too.
    from vexo_retrieval.corpus_store import CorpusStore

    assert CorpusStore(str(data)).check_for_changes("p") == {"new": [], "changed": [], "deleted": []}


def test_the_tools_walk_passes_their_data_directory_by(tools, tmp_path):
    # fresh_gateway serves tmp_path/data: ingesting tmp_path walks past it.
    write(tmp_path / "note.txt", "Beavers build dams of sticks.")
    tools.ingest([str(tmp_path / "note.txt")])  # the store and its files now exist
    done = tools.ingest([str(tmp_path)], name="all")
    # corpus.db and the rest are no files left out: the folder is passed over as what it is
    passed = done["files_passed_over"]
    assert (passed["total"], passed["passed_by"]) == (0, [{"path": str(tmp_path / "data"), "reason": "a data directory"}])
    assert stored_files(tmp_path / "data") == [str(tmp_path / "note.txt")]


@pytest.mark.parametrize("made_by", ["a store opened here", "an older version"])
def test_the_python_api_walk_passes_any_data_directory_by(tmp_path, made_by):
    """Another store's data directory inside the folder, known by its own files: the marker a store
    writes when it opens one, or corpus.db beside sources.json."""
    data = tmp_path / "docs" / "store"
    if made_by == "a store opened here":
        from vexo_retrieval.corpus_store import CorpusStore

        CorpusStore(str(data))
    else:
        write(data / "corpus.db", "")
        write(data / "sources.json", '{"notes": {"path": "x"}}')
    write(data / "kept.txt", "a file of the data directory")
    write(tmp_path / "docs" / "a.txt", "Moles dig tunnels.")
    with chunker.IngestReport() as report:
        docs, _ = chunker.chunk_directory(str(tmp_path / "docs"), "s")
    assert sorted({d["source_file"] for d in docs}) == [str(tmp_path / "docs" / "a.txt")]
    assert report.files_passed_over["passed_by"] == [(str(data), "a data directory")]


@pytest.mark.parametrize("road", ["command line", "tools", "web"])
@pytest.mark.parametrize("spelled", ["data", "./data/", "link"])
def test_a_data_directory_named_as_the_path_is_refused(tools, tmp_path, monkeypatch, road, spelled):
    """The data directory itself, however spelled: refused before anything is read, with a line
    that says why, and nothing is stored."""
    write(tmp_path / "note.txt", "Beavers build dams of sticks.")
    tools.ingest([str(tmp_path / "note.txt")], name="n")
    (tmp_path / "link").symlink_to(tmp_path / "data")
    monkeypatch.chdir(tmp_path)
    data = tmp_path / "data"
    why = f"{data} is a data directory; its files are never read as documents"
    if road == "command line":
        env = dict(os.environ)
        env.pop("VEXO_DATA_DIR", None)
        done = subprocess.run([sys.executable, "-m", "vexo_retrieval", "ingest", spelled, "--data-dir", str(data)],
                              capture_output=True, text=True, timeout=300, env=env)
        assert (done.returncode, done.stderr.splitlines()[-1]) == (1, f"vexo: {why}")
    elif road == "tools":
        with pytest.raises(tools.ToolError) as refused:
            tools.ingest([spelled])
        assert str(refused.value) == why
    else:
        from fastapi.testclient import TestClient
        from vexo_retrieval import server

        monkeypatch.setenv("VEXO_INGEST_ROOTS", str(tmp_path))
        answer = TestClient(server.create_app(enterprise=False)).post("/ingest", json={"paths": [spelled]})
        assert (answer.status_code, answer.json()["detail"]) == (400, why)
    assert stored_files(data) == [str(tmp_path / "note.txt")]


@pytest.mark.parametrize("road", ["command line", "tools", "web", "refresh", "watcher"])
def test_a_link_into_the_data_directory_is_passed_over_as_the_data_directory(tools, tmp_path, monkeypatch, road):
    """A link inside the ingested folder to the store's own sources.json (the data directory lying
    inside the folder too): never read, on every road, and said as passed over."""
    data = tmp_path / "data"
    write(tmp_path / "note.txt", "Beavers build dams of sticks.")
    tools.ingest([str(tmp_path / "note.txt")], name="n")  # the store and its files now exist
    link = tmp_path / "docs" / "names.json"
    link.parent.mkdir()
    link.symlink_to(data / "sources.json")
    said = [{"path": str(data), "reason": "a data directory"},
            {"path": str(link), "reason": "a link to a file in a data directory"}]
    if road == "command line":
        done = cli("ingest", str(tmp_path), "--name", "all", data=data, cwd=tmp_path)
        assert done.returncode == 0, done.stderr
        assert [line for line in done.stderr.splitlines() if "passed over" in line] == [
            f"2 passed over: {data} (a data directory), {link} (a link to a file in a data directory)"], done.stderr
    elif road == "tools":
        done = tools.ingest([str(tmp_path)], name="all")
        assert done["files_passed_over"]["passed_by"] == said
    elif road == "web":
        from fastapi.testclient import TestClient
        from vexo_retrieval import server

        monkeypatch.setenv("VEXO_INGEST_ROOTS", str(tmp_path))
        answer = TestClient(server.create_app(enterprise=False)).post("/ingest", json={"paths": [str(tmp_path)], "name": "all"})
        assert answer.status_code == 200, answer.text
        assert answer.json()["files_passed_over"]["passed_by"] == said
    else:
        link.unlink()
        tools.ingest([str(tmp_path)], name="all")
        link.symlink_to(data / "sources.json")
        store = tools._source_mgr
        assert store.check_for_changes("all") == {"new": [], "changed": [], "deleted": []}
        if road == "refresh":
            assert store.refresh_source("all")["new_files"] == 0
        else:
            store.sources["all"]["watch"] = True
            store._poll_watched_sources()
    assert stored_files(data) == [str(tmp_path / "note.txt")]


def test_a_store_not_yet_written_is_a_data_directory_too(tools, tmp_path):
    """What a store opened and never written holds: its marker beside corpus.db, no sources.json.
    Refused as the path; passed over inside a folder by the ingest's walk and the change check's."""
    other = tmp_path / "docs" / "other-store"
    write(other / ".vexo-data-directory", "")
    write(other / "corpus.db", "")
    write(other / "kept.txt", "a file of the data directory")
    write(tmp_path / "docs" / "a.txt", "Moles dig tunnels.")
    with pytest.raises(tools.ToolError) as refused:
        tools.ingest([str(other)])
    assert str(refused.value) == f"{other} is a data directory; its files are never read as documents"
    done = tools.ingest([str(tmp_path / "docs")], name="docs")
    assert done["files_passed_over"]["passed_by"] == [{"path": str(other), "reason": "a data directory"}]
    assert stored_files(tmp_path / "data") == [str(tmp_path / "docs" / "a.txt")]
    write(other / "later.txt", "written into the data directory after the ingest")
    assert tools._source_mgr.check_for_changes("docs") == {"new": [], "changed": [], "deleted": []}


# ---- names that are not UTF-8, and names with a backslash -------------------------------------------

# (the name's bytes on disk, its text: what is stored and shown). A real backslash is doubled, so
# the name `a\x41` of the third is never read as the escape of another name.
ODD_NAMES = [(b"f\xe4hre.txt", "f\\xe4hre.txt"), (b"bad\xff\xfe.txt", "bad\\xff\\xfe.txt"),
             (b"a\\x41\xe4.txt", "a\\\\x41\\xe4.txt")]


@pytest.fixture(params=ODD_NAMES, ids=["latin-1", "invalid utf-8", "backslash"])
def badly_named(request, tmp_path):
    """A folder holding one file whose name is the given bytes, and one plainly named; returns
    (folder, the odd file's bytes, the odd file's text)."""
    name, text = request.param
    folder = tmp_path / "names"
    write(folder / "plain.txt", "Plainly named: pelicans scoop fish.")
    raw = os.path.join(os.fsencode(folder), name)
    with open(raw, "w") as f:
        f.write("Oddly named: flamingos stand on one leg.")
    return folder, raw, f"{folder}/{text}"


def stored_names(data):
    """Every text of corpus.db that holds a name, read as UTF-8 (Python's sqlite3 refuses any row
    that is not): the files of the rows, stamps and places, sorted; and the rows' titles and ids."""
    with sqlite3.connect(data / "corpus.db") as db:
        files = sorted({f for (f,) in db.execute(
            "SELECT source_file FROM chunks UNION SELECT path FROM file_stamps UNION SELECT place FROM file_places")})
        rows = sorted(db.execute("SELECT title, doc_id FROM chunks"))
        for table in ("source_manifest", "source_places", "file_places", "file_stamps", "chunk_log"):
            db.execute(f"SELECT * FROM {table}").fetchall()
    return files, rows


def expected_names(folder, odd):
    return sorted([odd, str(folder / "plain.txt")])


def test_an_odd_name_is_stored_and_shown_as_text_on_the_command_line(tmp_path, badly_named):
    folder, raw, odd = badly_named
    data = tmp_path / "data"
    first = cli("ingest", str(folder), data=data)
    assert summary(first) == "2 chunks from 2 files"
    files, rows = stored_names(data)
    title = odd.rsplit("/", 1)[1]
    assert files == expected_names(folder, odd)
    assert (title, f"{hashlib.md5(raw).hexdigest()[:8]}:{title}:0") in rows  # the id's hash: the name's bytes
    assert summary(cli("ingest", str(folder), data=data)) == "nothing changed, still 2 chunks from 2 files"
    found = cli("search", "flamingos", data=data).stdout
    assert f"  {title}  ({odd})" in found and "stand on one leg" in found
    with open(raw, "w") as f:
        f.write("Edited: flamingos sleep standing.")
    assert summary(cli("ingest", str(folder), data=data)) == "1 chunk added and 1 removed, now 2 chunks from 2 files"
    os.unlink(raw)
    assert summary(cli("ingest", str(folder), data=data)) == "0 chunks added and 1 removed, now 1 chunk from 1 file"


def strict_json(text):
    """JSON as a strict reader takes it: no lone surrogate anywhere, UTF-8 throughout."""
    value = json.loads(text)
    json.dumps(value, ensure_ascii=False).encode("utf-8")
    return value


@pytest.mark.parametrize("road", ["tools", "web"])
def test_an_odd_name_is_answered_as_text_by_the_tools_and_the_web(tools, tmp_path, badly_named, road):
    folder, raw, odd = badly_named
    if road == "tools":
        done = tools.ingest([str(folder)])
        hits, listed = tools.search("flamingos"), tools.list_sources()
        done, hits, listed = (strict_json(json.dumps(v, ensure_ascii=False)) for v in (done, hits, listed))
    else:
        from fastapi.testclient import TestClient

        from vexo_retrieval import server

        client = TestClient(server.create_app(enterprise=False))
        done = strict_json(client.post("/ingest", json={"paths": [str(folder)]}).text)
        hits = strict_json(client.get("/search", params={"query": "flamingos"}).text)["results"]
        listed = strict_json(client.get("/sources").text)["sources"]
    assert (done["chunks"], done["files"]) == (2, 2)
    [hit] = [h for h in hits if "flamingos" in h["text"]]
    assert (hit["source"], hit["title"]) == (odd, odd.rsplit("/", 1)[1])
    assert [s["path"] for s in listed] == [str(folder)]
    assert stored_names(tmp_path / "data")[0] == expected_names(folder, odd)


def test_a_folder_with_an_odd_name_gives_its_source_that_name_as_text(tools, tmp_path):
    folder = os.path.join(os.fsencode(tmp_path), b"Stra\xdfe\\n")
    os.makedirs(folder)
    with open(os.path.join(folder, b"x.txt"), "w") as f:
        f.write("A street note about trams.")
    done = tools.ingest([os.fsdecode(folder)])
    assert done["source_names"] == ["Stra\\xdfe\\\\n"]
    [listed] = tools.list_sources()
    assert (listed["name"], listed["path"]) == ("Stra\\xdfe\\\\n", f"{tmp_path}/Stra\\xdfe\\\\n")
    again = tools.ingest([os.fsdecode(folder)])  # the same place finds the same name
    assert again["source_names"] == ["Stra\\xdfe\\\\n"] and len(tools.list_sources()) == 1
    assert tools.delete_source("Stra\\xdfe\\\\n")["removed"] == 1


def test_the_webs_json_stays_strict_where_a_text_still_holds_a_surrogate():
    """A message that quotes a path as Python named it: its stray bytes shown as \\xNN, never a
    lone surrogate escape that strict readers refuse."""
    from vexo_retrieval.server import NamesAsJson

    body = NamesAsJson({"detail": "no such file: /d/f\udce4hre", "\udcff": ["\ud800", 1]}).body
    assert json.loads(body.decode("utf-8")) == {"detail": "no such file: /d/f\\xe4hre", "\\xff": ["\\ud800", 1]}


def test_an_odd_name_is_answered_as_text_over_every_mcp_transport(tmp_path, badly_named):
    """The tools served for real: every answer is JSON a strict reader takes, where a name that is
    not UTF-8 used to fail the whole answer ("surrogates not allowed")."""
    import asyncio

    from mcp import ClientSession, StdioServerParameters
    from mcp.client.sse import sse_client
    from mcp.client.stdio import stdio_client
    from test_mcp_transport import serving_over_http, streamable_http_client

    folder, raw, odd = badly_named

    async def exercise(session):
        await session.initialize()
        answers = []
        for tool, args in [("ingest", {"paths": [str(folder)]}), ("search", {"query": "flamingos"}),
                           ("list_sources", {}), ("search_explain", {"query": "flamingos"})]:
            result = await session.call_tool(tool, args)
            text = "".join(c.text for c in result.content if c.type == "text")
            assert not result.isError, text
            answers.append(text)
        return answers

    async def over_stdio(env):
        params = StdioServerParameters(command=sys.executable, args=["-m", "vexo_retrieval", "--mcp"], env=env)
        with open(tmp_path / "stdio.log", "w") as log:
            async with stdio_client(params, errlog=log) as (read, write):
                async with ClientSession(read, write) as session:
                    return await exercise(session)

    async def over_http(base, transport):
        connected = sse_client(f"{base}/sse") if transport == "sse" else streamable_http_client(f"{base}/mcp")
        async with connected as (read, write, *_):
            async with ClientSession(read, write) as session:
                return await exercise(session)

    for transport in ("stdio", "sse", "streamable-http"):
        data = tmp_path / f"data-{transport}"
        # A source named after the odd file, by its own path: an agent cannot send those bytes.
        cli("ingest", os.fsdecode(raw), data=data)
        env = dict(os.environ, VEXO_DATA_DIR=str(data), PYTHONUNBUFFERED="1")
        if transport == "stdio":
            answers = asyncio.run(asyncio.wait_for(over_stdio(env), 120))
        else:
            with serving_over_http(env, tmp_path / f"{transport}.log", transport) as base:
                answers = asyncio.run(asyncio.wait_for(over_http(base, transport), 120))
        text = json.dumps(odd)[1:-1]  # as JSON writes it
        title = json.dumps(odd.rsplit("/", 1)[1])[1:-1]
        assert f'"source":"{text}"' in answers[1].replace(" ", ""), answers[1]
        assert f'"name":"{title}"' in answers[2].replace(" ", "") and f'"path":"{text}"' in answers[2].replace(" ", "")
        assert text in answers[3]


@pytest.mark.parametrize("road", ROADS)
def test_a_file_whose_name_is_not_utf8_is_ingested_by_its_own_path(tools, tmp_path, badly_named, road):
    folder, raw, odd = badly_named
    data = tmp_path / "data"
    ingest_by(road, tools, [os.fsdecode(os.path.basename(raw))], data, folder)
    assert stored_names(data)[0] == [odd]


@pytest.mark.parametrize("road", ROADS)
def test_a_kept_file_whose_name_is_not_utf8_is_said_escaped(tools, tmp_path, badly_named, road, capfd):
    folder, raw, odd = badly_named
    data = tmp_path / "data"
    ingest_by(road, tools, [os.fsdecode(raw)], data, tmp_path)
    os.unlink(raw)
    capfd.readouterr()
    done = ingest_by(road, tools, [str(folder)], data, tmp_path)
    said = done.stderr if road == "command line" else "".join(capfd.readouterr())
    assert f": {odd} is missing; its rows are kept" in said


def test_the_watcher_refreshes_a_file_whose_name_is_not_utf8(tools, tmp_path, badly_named):
    folder, raw, odd = badly_named
    tools.ingest([str(folder)], name="names")
    store = tools._source_mgr
    assert store.check_for_changes("names") == {"new": [], "changed": [], "deleted": []}
    with open(raw, "w") as f:
        f.write("Edited: flamingos sleep standing.")
    os.utime(raw, (OLD_TIME, OLD_TIME))
    assert store.check_for_changes("names") == {"new": [], "changed": [odd], "deleted": []}
    assert store.refresh_source("names")["chunks_added"] == 1
    [hit] = [h for h in tools.search("flamingos sleep") if "sleep" in h["text"]]
    assert hit["source"] == odd
    os.unlink(raw)
    assert store.refresh_source("names")["deleted_files"] == 1
    assert stored_names(tmp_path / "data")[0] == [str(folder / "plain.txt")]


def test_a_backup_holding_a_name_that_is_not_utf8_is_restored(tools, tmp_path, badly_named, monkeypatch):
    from vexo_retrieval.enterprise import EnterpriseDB

    monkeypatch.setenv("VEXO_INGEST_ROOTS", str(tmp_path))  # a restore takes back sources in allowed folders
    folder, raw, odd = badly_named
    data = tmp_path / "data"
    tools.ingest([str(folder)], name="folder")
    tools.ingest([os.fsdecode(raw)], name="file")  # the name's bytes are a root's place too
    enterprise = EnterpriseDB(str(data))
    enterprise.bootstrap("an administrator's password")
    archive = tmp_path / "backup.zip"
    enterprise._write_backup(str(archive))
    os.unlink(raw)
    tools.ingest([str(folder)], name="folder")
    EnterpriseDB(str(data)).restore_backup(archive.read_bytes())
    assert stored_names(data)[0] == expected_names(folder, odd)


def test_a_name_that_is_not_utf8_is_read_through_the_python_api(tmp_path, badly_named):
    from vexo_retrieval.corpus_store import CorpusStore

    folder, raw, odd = badly_named
    docs, _ = chunker.chunk_directory(str(folder), "names")
    assert sorted(d["source_file"] for d in docs) == expected_names(folder, odd)
    store = CorpusStore(str(tmp_path / "data"))
    store.add_chunks("names", "directory", str(folder), docs)
    assert stored_names(tmp_path / "data")[0] == expected_names(folder, odd)
    for doc in docs:  # read back as the same name
        assert store.get_chunk_meta(doc["doc_id"])["source_file"] == doc["source_file"]
