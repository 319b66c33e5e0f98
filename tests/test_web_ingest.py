"""Ingesting web pages from the command line, each page served from a site on this machine: one
copy per page, what a source's address gives now, passwords in addresses, several addresses in
one call, and Ctrl-C while a page is being fetched."""

import base64
import json
import os
import re
import shutil
import sqlite3
import subprocess
import sys

import pytest
from process_waits import interrupted_when
from test_cli import run_cli, with_default_sigint
from git_server import GitOverHttp
from web_site import Site, unreserved_decoded


@pytest.fixture
def site():
    s = Site()
    # The spelling a user types; the server listens on 127.0.0.1, which localhost reaches.
    s.base = s.base.replace("127.0.0.1", "localhost")
    yield s
    s.close()


def stored_texts(data):
    """Everything the data directory keeps about sources: the manifest and the chunk rows."""
    manifest = (data / "sources.json").read_text()
    with sqlite3.connect(data / "corpus.db") as db:
        rows = db.execute("SELECT source_name, source_file, text FROM chunks").fetchall()
    return manifest, rows


def spellings_of_ok(site):
    """Addresses that all reach the server's /ok."""
    port = site.base.rsplit(":", 1)[1]
    return [site.url("/ok"), site.url("/ok#a"), site.url("/ok#b"), site.url("/ok").replace("localhost", "LOCALHOST"),
            site.url("/./ok"), site.url("/x/../ok"), site.url("/a/b/../../ok"), site.url("/../ok"),
            site.url("/ok").replace(f":{port}/", f":0{port}/"), site.url("/%6Fk"), site.url("/o%6b")]


@pytest.mark.parametrize("calls", ["one call", "a call each"])
def test_the_spellings_of_one_page_are_one_copy(site, tmp_path, calls):
    site.page("/ok", "<title>OK</title><p>the okapi page</p>")
    data = tmp_path / "data"
    spellings = spellings_of_ok(site)
    for paths in [spellings] if calls == "one call" else [[spelling] for spelling in spellings]:
        done = run_cli("ingest", *paths, data=data)
        assert done.returncode == 0, done.stderr
    assert {unreserved_decoded(path) for path, _ in site.requests} == {"/ok"}
    manifest, rows = stored_texts(data)
    assert [(name, place) for name, place, _ in rows] == [("ok", site.url("/ok"))]
    assert [source["path"] for source in json.loads(manifest).values()] == [site.url("/ok")]
    # A doubled slash names another page, as the server may tell them apart.
    site.page("/a//ok", "<p>the other okapi page</p>")
    site.page("/a/ok", "<p>the okapi page in a</p>")
    assert run_cli("ingest", site.url("/a//ok"), site.url("/a/./ok"), data=data).returncode == 0
    _, rows = stored_texts(data)
    assert sorted(place for _, place, _ in rows) == [site.url("/a//ok"), site.url("/a/ok"), site.url("/ok")]


def test_a_character_outside_ascii_and_its_escaped_bytes_are_one_copy(site, tmp_path):
    """The server is sent the same request for both: a character outside ASCII goes as its UTF-8
    bytes, escaped."""
    for served in ("/caf%C3%A9", "/caf%c3%a9"):  # a server reads an escape's digits in either case
        site.page(served, "<title>Caf\u00e9</title><p>the espresso page</p>")
    data = tmp_path / "data"
    for spelling in (site.url("/caf\u00e9"), site.url("/caf%c3%a9"), site.url("/caf%C3%A9")):
        done = run_cli("ingest", spelling, data=data)
        assert done.returncode == 0, done.stderr
    assert {path for path, _ in site.requests} == {"/caf%C3%A9", "/caf%c3%a9"}
    manifest, rows = stored_texts(data)
    assert [place for _, place, _ in rows] == [site.url("/caf%C3%A9")]
    assert [source["path"] for source in json.loads(manifest).values()] == [site.url("/caf%C3%A9")]
    assert len(re.findall(r"^  \d+\. ", run_cli("search", "espresso", data=data).stdout, re.MULTILINE)) == 1


def test_a_minified_page_keeps_its_title_and_first_word_apart(site, tmp_path):
    site.page("/min", "<html><head><title>Alpha</title></head><body>bodyword more</body></html>")
    data = tmp_path / "data"
    assert run_cli("ingest", site.url("/min"), data=data).returncode == 0
    [(_, _, text)] = stored_texts(data)[1]
    assert re.search(r"\bAlpha\b", text) and re.search(r"\bbodyword more\b", text), text
    for word in ("bodyword", "alpha"):
        assert len(re.findall(r"^  \d+\. ", run_cli("search", word, data=data).stdout, re.MULTILINE)) == 1, word


def test_the_spellings_of_an_ipv6_address_are_one_copy_and_an_older_store_takes_the_short_form(tmp_path):
    site = Site("::1")
    try:
        site.page("/ok", "<title>OK</title><p>the okapi page</p>")
        port = site.base.rsplit(":", 1)[1]
        spellings = [f"http://[{address}]:{port}/ok" for address in ("0:0:0:0:0:0:0:1", "::0001", "0000::1", "::1")]
        data = tmp_path / "data"
        for spelling in spellings:
            done = run_cli("ingest", spelling, data=data)
            assert done.returncode == 0, done.stderr
        manifest, rows = stored_texts(data)
        assert [(name, place) for name, place, _ in rows] == [("ok", site.url("/ok"))]
        assert [source["path"] for source in json.loads(manifest).values()] == [site.url("/ok")]
        # A store an older version wrote under a long spelling: one copy after reading it again.
        respelled(data, site.url("/ok"), spellings[0])
        assert run_cli("ingest", spellings[1], data=data).returncode == 0
        manifest, rows = stored_texts(data)
        assert [(name, place) for name, place, _ in rows] == [("ok", site.url("/ok"))]
        assert [source["path"] for source in json.loads(manifest).values()] == [site.url("/ok")]
    finally:
        site.close()


def respelled(data, place, old):
    """The data directory as an older version left it, which stored the page `place` under the
    spelling `old`: its rows, places, source and manifest."""
    with sqlite3.connect(data / "corpus.db") as db:
        for table, columns in {"chunks": ["source_file"], "file_places": ["source_file", "place", "root"],
                               "source_places": ["place", "path"], "source_manifest": ["path", "entry"]}.items():
            for column in columns:
                db.execute(f"UPDATE {table} SET {column} = replace({column}, ?, ?)", (place, old))
    sources = data / "sources.json"
    sources.write_text(sources.read_text().replace(place, old))


@pytest.mark.parametrize("old_path", ["/./ok", "/x/../ok", ":0{port}/ok", "/%6Fk", "/o%6b"])
def test_a_store_holding_an_older_spelling_keeps_one_copy(site, tmp_path, old_path):
    site.page("/ok", "<title>OK</title><p>the okapi page</p>")
    data = tmp_path / "data"
    assert run_cli("ingest", site.url("/ok"), data=data).returncode == 0
    port = site.base.rsplit(":", 1)[1]
    old = site.url(old_path) if old_path.startswith("/") else site.base.replace(f":{port}", old_path.format(port=port))
    respelled(data, site.url("/ok"), old)
    assert [place for _, place, _ in stored_texts(data)[1]] == [old]
    assert old in run_cli("sources", data=data).stdout
    assert len(re.findall(r"^  \d+\. ", run_cli("search", "okapi", data=data).stdout, re.MULTILINE)) == 1
    for spelling in (site.url("/ok"), old):  # today's spelling, and the old one again
        again = run_cli("ingest", spelling, data=data)
        assert again.returncode == 0, again.stderr
        manifest, rows = stored_texts(data)
        assert [(name, place) for name, place, _ in rows] == [("ok", site.url("/ok"))], again.stdout
        assert [source["path"] for source in json.loads(manifest).values()] == [site.url("/ok")]
        assert len(re.findall(r"^  \d+\. ", run_cli("search", "okapi", data=data).stdout, re.MULTILINE)) == 1


def listed_counts(data):
    return re.findall(r"^(\S+)  web  (.*)  http", run_cli("sources", data=data).stdout, re.MULTILINE)


@pytest.mark.parametrize("old_path", ["/./ok", "/%6Fk"])
def test_two_sources_holding_two_spellings_of_one_page_count_alike(site, tmp_path, old_path):
    """An older version stored http://H/ok and http://H/./ok as two sources of one copy each; once
    both spellings were one place, the source whose spelling had not changed still listed its one
    copy while the other listed both."""
    site.page("/ok", "<title>OK</title><p>the okapi page</p>")
    site.page("/other", "<title>OK</title><p>the okapi page</p>")
    data = tmp_path / "data"
    assert run_cli("ingest", site.url("/ok"), site.url("/other"), data=data).returncode == 0
    respelled(data, site.url("/other"), site.url(old_path))
    assert listed_counts(data) == [("ok", "1 chunk  1 file"), ("other", "1 chunk  1 file")]
    assert len(re.findall(r"^  \d+\. ", run_cli("search", "okapi", data=data).stdout, re.MULTILINE)) == 1
    assert run_cli("ingest", site.url(old_path), data=data).returncode == 0
    assert listed_counts(data) == [("ok", "1 chunk  1 file"), ("other", "1 chunk  1 file")]
    assert len(re.findall(r"^  \d+\. ", run_cli("search", "okapi", data=data).stdout, re.MULTILINE)) == 1


@pytest.mark.parametrize("page,old_spelling", [("/~user.html", "/%7Euser.html"), ("/a.html", "/%61.html")])
@pytest.mark.parametrize("newer", ["today's", "older"])
def test_an_older_store_holding_two_spellings_of_a_page_keeps_the_newest_copy(site, tmp_path, page, old_spelling,
                                                                               newer):
    """The previous release kept each spelling of a page as a place of its own; once they are one
    place, the copy written last stays, and each source holding the page counts it once."""
    site.page(page, "<p>okapi todaysword</p>")
    site.page("/other.html", "<p>okapi olderword</p>")
    data = tmp_path / "data"
    for path in (page, "/other.html") if newer == "older" else ("/other.html", page):  # the second is newer
        assert run_cli("ingest", site.url(path), data=data).returncode == 0
    respelled(data, site.url("/other.html"), site.url(old_spelling))
    assert [counts for _, counts in listed_counts(data)] == ["1 chunk  1 file"] * 2
    _, rows = stored_texts(data)
    assert [text for _, _, text in rows] == [f"okapi {newer}word".replace("today's", "todays")]
    assert len(re.findall(r"^  \d+\. ", run_cli("search", "okapi", data=data).stdout, re.MULTILINE)) == 1
    with sqlite3.connect(data / "corpus.db") as db:
        assert db.execute("SELECT COUNT(*) FROM file_places WHERE place LIKE '%user%' OR place LIKE '%61%'"
                          " OR place LIKE '%/a.html'").fetchone() == (1,)


def test_a_source_holds_the_page_its_address_gives_now(site, tmp_path):
    site.page("/pageA", "<p>aardvark page</p>")
    site.page("/pageB", "<p>bison page</p>")
    site.redirect("/start", "/pageA")
    data = tmp_path / "data"
    assert run_cli("ingest", site.url("/start"), data=data).returncode == 0
    site.redirect("/start", "/pageB")
    again = run_cli("ingest", site.url("/start"), data=data)
    assert "1 chunk added and 1 removed, now 1 chunk from 1 file" in again.stdout, again.stdout + again.stderr
    assert "no results" in run_cli("search", "aardvark", data=data).stdout
    assert site.url("/pageB") in run_cli("search", "bison", data=data).stdout
    # A page another source's address gives stays with that source.
    assert run_cli("ingest", site.url("/pageB"), data=data).returncode == 0
    site.redirect("/start", "/pageA")
    assert run_cli("ingest", site.url("/start"), data=data).returncode == 0
    assert site.url("/pageB") in run_cli("search", "bison", data=data).stdout


# Each shape: (address, an address of the same server that fails, what the server was sent as
# Authorization) for a page or a repository that needs a name and password.
def served_page(site, tmp_path, request, user, password):
    site.page("/page", "<p>secret garden</p>")
    return site.url("/page"), site.url("/missing#x"), lambda: [headers.get("Authorization") for _, headers in site.requests]


def served_repository(site, tmp_path, request, user="alice", password="s3cr@t"):
    (tmp_path / "served").mkdir()
    server = GitOverHttp(tmp_path / "served", user, password)
    request.addfinalizer(server.close)
    address = server.bare_repo("garden", {"notes.txt": "the secret garden"}, tmp_path)
    return address, address.replace("garden.git", "missing.git"), lambda: server.authorizations


def recording_git(folder):
    """A PATH on which git is the real one behind a script that writes down its command lines,
    which any user of the machine may read while git runs."""
    folder.mkdir()
    (folder / "git").write_text(f'#!/bin/sh\nprintf "%s\\n" "$*" >> "{folder}/lines"\nexec {shutil.which("git")} "$@"\n')
    (folder / "git").chmod(0o755)
    return dict(os.environ, PATH=f"{folder}{os.pathsep}{os.environ['PATH']}")


# (the user information written in the address, the name and password it gives, a text of it that
# must never be kept or shown): an escaped character inside the password, one at its very end, and
# a name alone, the usual way to pass an access token, which goes with an empty password.
CREDENTIALS = [("alice:s3cr%40t", "alice", "s3cr@t", "s3cr"), ("alice:s3cret%21", "alice", "s3cret!", "s3cret"),
               ("TOKEN", "TOKEN", "", "TOKEN")]


@pytest.mark.parametrize("written,user,password,secret", CREDENTIALS, ids=["escape inside", "escape at the end", "token"])
@pytest.mark.parametrize("serve", [served_page, served_repository], ids=["page", "repository"])
def test_a_password_in_an_address_is_used_and_never_kept_or_shown(site, tmp_path, serve, request, written, user,
                                                                  password, secret):
    place, missing, sent = serve(site, tmp_path, request, user, password)
    data, env = tmp_path / "data", recording_git(tmp_path / "bin")
    with_password = lambda address: address.replace("://", f"://{written}@")
    ingested = run_cli("ingest", with_password(place), data=data, env=env)
    assert ingested.returncode == 0, ingested.stderr
    assert "Basic " + base64.b64encode(f"{user}:{password}".encode()).decode() in sent()
    manifest, rows = stored_texts(data)
    outputs = [ingested, run_cli("sources", data=data), run_cli("search", "garden", data=data),
               run_cli("ingest", with_password(missing), data=data, env=env)]
    assert outputs[-1].returncode == 1 and "/missing" in outputs[-1].stderr
    kept = [path.read_bytes().decode("latin-1") for path in data.rglob("*") if path.is_file()]
    git_lines = (tmp_path / "bin" / "lines").read_text() if (tmp_path / "bin" / "lines").exists() else ""
    assert (serve is served_repository) == ("clone" in git_lines)
    for text in kept + [o.stdout + o.stderr for o in outputs] + [git_lines]:
        assert secret not in text and user not in text
    assert [source["path"] for source in json.loads(manifest).values()] == [place]
    assert place in outputs[1].stdout


def test_a_repository_that_refuses_the_password_given_says_so(site, tmp_path, request):
    address, _, _ = served_repository(site, tmp_path, request)
    refused = run_cli("ingest", address.replace("://", "://alice:wrong@"), data=tmp_path / "data")
    assert refused.returncode == 1
    assert refused.stderr.splitlines()[-1].startswith(f"vexo: Failed to ingest {address}: git clone failed: "), refused.stderr
    assert "the server refused the name and password given in the address" in refused.stderr
    assert "wrong" not in refused.stderr


# (the address that fails, the start of the line that says so): a page, and a repository.
FAILING = [
    ("/two", "vexo: 1 of 3 paths failed: Failed to fetch {two}: HTTP Error 404: Not Found"),
    ("/two.git", "vexo: 1 of 3 paths failed: git clone failed: fatal: repository '{two}/' not found"),
]


@pytest.mark.parametrize("two,said", FAILING, ids=["page", "repository"])
def test_several_addresses_are_each_tried_and_the_summary_says_what_failed(site, tmp_path, two, said):
    site.page("/one", "<p>first ferret</p>")
    site.page("/three", "<p>third tapir</p>")
    data = tmp_path / "data"
    done = run_cli("ingest", site.url("/one"), site.url(two), site.url("/three"), data=data)
    assert done.returncode == 1
    assert done.stdout.startswith(f"ingested {site.url('/one')}, {site.url('/three')}: 2 chunks from 2 files"), done.stderr
    assert done.stderr.splitlines()[-1].startswith(said.format(two=site.url(two))), done.stderr
    listed = run_cli("sources", data=data).stdout
    assert "one" in listed and "three" in listed and "two" not in listed
    nothing = run_cli("ingest", site.url(two), site.url("/four"), data=data)
    assert nothing.returncode == 1 and f"{site.url(two)}" in nothing.stderr and f"{site.url('/four')}" in nothing.stderr


# (address, the request the server holds): a page it drips, a repository it never answers.
HELD = [("/drip", "/drip"), ("/slow.git", "/slow.git/info/refs?service=git-upload-pack")]


@pytest.mark.parametrize("address,held", HELD, ids=["page", "repository"])
def test_ctrl_c_ends_a_fetch_that_a_server_holds(site, tmp_path, address, held):
    reached, release = site.held(held)
    env = dict(os.environ, VEXO_DATA_DIR=str(tmp_path / "data"))
    process = subprocess.Popen([sys.executable, "-m", "vexo_retrieval", "ingest", site.url(address)], env=env,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                               preexec_fn=with_default_sigint)
    out, err = interrupted_when(process, reached, release)
    assert process.returncode == 130
    assert err.splitlines()[-1] == "vexo: interrupted; nothing was stored" and "Traceback" not in err
