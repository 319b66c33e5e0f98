"""What a server reads for its callers is what it checked: with the enterprise layer on and
VEXO_INGEST_ROOTS naming one folder, a second process swaps a name inside that folder with a link
to a secret outside it (renameat2 with RENAME_EXCHANGE) as fast as it can while callers ingest,
and nothing of the secret is ever stored, in each of four forms: the path a file, the path a
folder, a file inside an ingested folder of 300 files, a subfolder of an ingested folder. Also
`missing/..` names nothing on every road, and every road of the readers reads under the guard."""

import contextlib
import ctypes
import functools
import os
import sqlite3
import subprocess
import sys
import textwrap
import zipfile

import pytest

from ocr_fixtures import text_page
from readers_fixtures import make_docx, make_pdf, w_paragraph
from test_cli import run_cli
from test_readers_legacy import stand_in_antiword
from test_web_server_limits import guarded  # noqa: F401 (the fixture)
from vexo_retrieval import _enterprise
from vexo_retrieval import tool_gateway

SECRET = "Zanzibar cloves dry in the secret storehouse."

# Swaps two names until its standard input closes; says "swapping" once it has swapped 200 times,
# so calls begin only once the swaps are under way, and prints its count at the end.
SWAPPER = textwrap.dedent("""
    import ctypes, os, sys, threading
    libc = ctypes.CDLL(None, use_errno=True)
    AT_FDCWD, RENAME_EXCHANGE = -100, 2
    a, b = os.fsencode(sys.argv[1]), os.fsencode(sys.argv[2])
    done = threading.Event()
    threading.Thread(target=lambda: (sys.stdin.read(), done.set()), daemon=True).start()
    swaps = 0
    while not done.is_set():
        if libc.renameat2(AT_FDCWD, a, AT_FDCWD, b, RENAME_EXCHANGE) == 0:
            swaps += 1
            if swaps == 200:
                print("swapping", flush=True)
    # An even count leaves both names as they were.
    if swaps % 2:
        libc.renameat2(AT_FDCWD, a, AT_FDCWD, b, RENAME_EXCHANGE)
    print(swaps, flush=True)
""")


class Swapper:
    def __init__(self, a, b):
        self.proc = subprocess.Popen([sys.executable, "-c", SWAPPER, str(a), str(b)], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True)
        assert self.proc.stdout.readline().strip() == "swapping"

    def stop(self):
        self.proc.stdin.close()
        swaps = int(self.proc.stdout.readline())
        self.proc.wait(timeout=60)
        return swaps


def world(root):
    """srv/allowed with the forms' files and folders, srv/outside with the secret, and beside
    each name that is swapped, a link to the outside."""
    allowed, outside = root / "allowed", root / "outside"
    (outside / "folder").mkdir(parents=True)
    (outside / "secret.txt").write_text(SECRET)
    (outside / "secret.pdf").write_bytes(make_pdf([([SECRET], [])]))
    (outside / "folder" / "secret.txt").write_text(SECRET)
    (allowed / "links").mkdir(parents=True)
    # Read in a worker process, which receives the allowed folder's descriptor with the request.
    (allowed / "file.pdf").write_bytes(make_pdf([(["Okapis browse in the rainforest."], [])]))
    (allowed / "folder").mkdir()
    (allowed / "folder" / "inside.txt").write_text("Okapis browse in the rainforest.")
    (allowed / "many").mkdir()
    for i in range(300):
        (allowed / "many" / f"f{i:03}.txt").write_text(f"Okapi number {i} browses in the rainforest.")
    (allowed / "tree" / "sub").mkdir(parents=True)
    (allowed / "tree" / "top.txt").write_text("Okapis browse at the top.")
    (allowed / "tree" / "sub" / "below.txt").write_text("Okapis browse below.")
    (outside / "mid" / "sub").mkdir(parents=True)
    (outside / "mid" / "sub" / "note.txt").write_text(SECRET)
    (allowed / "mid" / "sub").mkdir(parents=True)
    (allowed / "mid" / "sub" / "note.txt").write_text("Okapis browse in the middle.")
    (allowed / "deep" / "a" / "b" / "c").mkdir(parents=True)
    (allowed / "deep" / "a" / "b" / "c" / "low.txt").write_text("Okapis browse deep down.")
    with zipfile.ZipFile(allowed / "pack.zip", "w") as pack:
        pack.writestr("inside.txt", "Okapis browse in the archive.")
    with zipfile.ZipFile(outside / "secret.zip", "w") as pack:
        pack.writestr("inside.txt", SECRET)
    (allowed / "word.docx").write_bytes(make_docx(w_paragraph("Okapis browse in the document.")))
    (outside / "secret.docx").write_bytes(make_docx(w_paragraph(SECRET)))
    (allowed / "repo" / ".git").mkdir(parents=True)
    (allowed / "repo" / ".git" / "HEAD").write_text("ref: refs/heads/main\n")
    (allowed / "repo" / "readme.txt").write_text("Okapis browse in the repository.")
    for name, target in [("to_file", outside / "secret.pdf"), ("to_folder", outside / "folder"),
                         ("to_many", outside / "secret.txt"), ("to_sub", outside / "folder"),
                         ("to_mid", outside / "mid"), ("to_deep", outside / "folder"),
                         ("to_zip", outside / "secret.zip"), ("to_docx", outside / "secret.docx"),
                         ("to_readme", outside / "secret.txt")]:
        (allowed / "links" / name).symlink_to(target)
    return allowed


# (the path a caller ingests, the name inside it that is swapped, the link it is swapped with)
FORMS = [
    ("file.pdf", "file.pdf", "links/to_file"),
    ("folder", "folder", "links/to_folder"),
    ("many", "many/f150.txt", "links/to_many"),
    ("tree", "tree/sub", "links/to_sub"),
    ("mid/sub/note.txt", "mid", "links/to_mid"),
    ("deep", "deep/a/b/c", "links/to_deep"),
    ("pack.zip", "pack.zip", "links/to_zip"),
    ("word.docx", "word.docx", "links/to_docx"),
    ("repo", "repo/readme.txt", "links/to_readme"),
]


class Opens:
    """Counts the opens of one file, or of a folder and the names in it (inotify): an open is queued
    as it happens, so once a call has returned its opens are there to be read."""

    IN_OPEN, IN_NONBLOCK = 0x20, 0o4000

    def __init__(self, path):
        self.libc = ctypes.CDLL(None, use_errno=True)
        self.fd = self.libc.inotify_init1(self.IN_NONBLOCK)
        assert self.fd >= 0 and self.libc.inotify_add_watch(self.fd, os.fsencode(path), self.IN_OPEN) >= 0

    def count(self):
        events = 0
        while True:
            try:
                queued = os.read(self.fd, 4096)
            except BlockingIOError:
                return events
            at = 0
            while at < len(queued):  # each event: 16 bytes, then a name of the length its last 4 say
                at += 16 + int.from_bytes(queued[at + 12:at + 16], sys.byteorder)
                events += 1

    def close(self):
        os.close(self.fd)


def stored(data):
    with contextlib.closing(sqlite3.connect(data / "corpus.db")) as db:
        return db.execute("SELECT source_file, text FROM chunks").fetchall()


@pytest.mark.parametrize("resolution", ["kernel", "component walk"])
@pytest.mark.parametrize("asked, swapped, link", FORMS, ids=["the path a file", "the path a folder",
                                                             "a file in a folder of 300", "a subfolder",
                                                             "a link mid-path", "a folder three levels down",
                                                             "a zip", "a Word package", "a file in a git repository"])
def test_a_link_swapped_in_never_leads_a_read_out(guarded, tmp_path, resolution, asked, swapped, link):  # noqa: F811
    allowed = world(tmp_path / "srv")
    guarded.mp.setenv("VEXO_INGEST_ROOTS", str(allowed))
    _enterprise._resolve_by_components(resolution == "component walk")
    outside = [Opens(allowed.parent / "outside"), Opens(allowed.parent / "outside" / "folder")]
    swapper = Swapper(allowed / swapped, allowed / link)
    try:
        # The fault this guards against stored the secret within 1 to 23 calls.
        answers = [guarded.client.post("/ingest", json={"paths": [str(allowed / asked)], "name": "n"}) for _ in range(40)]
        opened_outside = sum(watch.count() for watch in outside)
    finally:
        swaps = swapper.stop()
        _enterprise._resolve_by_components(False)
        for watch in outside:
            watch.close()
    assert swaps > 200
    assert opened_outside == 0
    # A call meets the link (refused, 403), the swap under way (not found, 400) or the real name.
    assert all(a.status_code in (200, 400, 403) for a in answers), [a.text for a in answers if a.status_code >= 500]
    rows = stored(guarded.dir)  # before any later ingest could take a wrongly stored row away
    assert all(file.startswith(str(allowed) + "/") for file, _ in rows)
    assert not [file for file, text in rows if "Zanzibar" in text]
    # Once the swaps end the path reads as ever.
    again = guarded.client.post("/ingest", json={"paths": [str(allowed / asked)], "name": "n"})
    assert again.status_code == 200 and stored(guarded.dir), again.text


@pytest.mark.parametrize("resolution", ["kernel", "component walk"])
@pytest.mark.parametrize("asked, swapped, link", [FORMS[2], FORMS[3]], ids=["a file in a folder of 300", "a subfolder"])
def test_the_servers_refresh_and_watcher_never_follow_a_link_out(guarded, tmp_path, resolution, asked, swapped, link):  # noqa: F811
    """A source a caller ingested is refreshed and watched by the server's store while the swaps go
    on: its walks and reads stay beneath the allowed folder as the caller's ingest does."""
    from vexo_retrieval import server

    allowed = world(tmp_path / "srv")
    guarded.mp.setenv("VEXO_INGEST_ROOTS", str(allowed))
    assert guarded.client.post("/ingest", json={"paths": [str(allowed / asked)], "name": "n"}).status_code == 200
    store = server._serve_callers(server._gateway())._source_mgr  # as the served process sets its store up
    _enterprise._resolve_by_components(resolution == "component walk")
    outside = [Opens(allowed.parent / "outside"), Opens(allowed.parent / "outside" / "folder")]
    swapper = Swapper(allowed / swapped, allowed / link)
    try:
        for _ in range(30):
            store.refresh_source("n")
            store._poll_watched_sources()
        opened_outside = sum(watch.count() for watch in outside)
    finally:
        swapper.stop()
        _enterprise._resolve_by_components(False)
        for watch in outside:
            watch.close()
    assert opened_outside == 0
    rows = stored(guarded.dir)
    assert all(file.startswith(str(allowed) + "/") for file, _ in rows)
    assert not [file for file, text in rows if "Zanzibar" in text]
    # Once the swaps end the source is refreshed as ever (a file last seen as the link comes back).
    (allowed / asked / "new.txt").write_text("Okapis arrive.")
    assert str(allowed / asked / "new.txt") in store.check_for_changes("n")["new"]
    assert store.refresh_source("n")["new_files"] >= 1
    assert store.check_for_changes("n") == {"new": [], "changed": [], "deleted": []}


@pytest.mark.parametrize("worker", ["pool", "forked"])
def test_every_road_of_the_readers_reads_under_the_guard(guarded, tmp_path, worker):  # noqa: F811
    """In read workers (a PDF, a Word package, which receive the allowed folder's descriptor, or, when
    a service is rebound and the module's state cannot be sent, inherit it in a worker forked from
    the host), by a program (antiword, here a stand-in printing the file it is given) and by the OCR
    service (a scanned page): each reads its file through a descriptor opened beneath the folder."""
    if worker == "forked":
        from vexo_retrieval import readers

        guarded.mp.setattr(readers, "_ocr_image", functools.partial(readers._ocr_image))
    allowed = tmp_path / "srv" / "allowed"
    allowed.mkdir(parents=True)
    (allowed / "a.pdf").write_bytes(make_pdf([(["Okapis browse in the rainforest."], [])]))
    (allowed / "b.docx").write_bytes(make_docx(w_paragraph("Giraffes browse acacia leaves.")))
    (allowed / "c.doc").write_text("Antelopes run across the plain.")
    text_page(("Zebras graze here",)).save(allowed / "d.png")
    guarded.mp.setenv("VEXO_INGEST_ROOTS", str(allowed))
    guarded.mp.setenv("PATH", stand_in_antiword(tmp_path, 'cat "$1"') + os.pathsep + os.environ["PATH"])
    answer = guarded.client.post("/ingest", json={"paths": [str(allowed)], "name": "n"})
    assert answer.status_code == 200, answer.text
    texts = {os.path.basename(file): text for file, text in stored(guarded.dir)}
    for name, words in [("a.pdf", "Okapis"), ("b.docx", "Giraffes"), ("c.doc", "Antelopes"), ("d.png", "Zebras")]:
        assert words in texts.get(name, ""), (name, texts)


def test_a_program_reads_the_file_the_guard_opened(guarded, tmp_path):  # noqa: F811
    """antiword (a stand-in) puts a link to the secret in the file's place before it reads what it
    was handed: the swap a race makes, made every time. It reads the file opened beneath the
    folder, never the path's text opened again."""
    allowed, outside = tmp_path / "srv" / "allowed", tmp_path / "srv" / "outside"
    allowed.mkdir(parents=True)
    outside.mkdir()
    (allowed / "c.doc").write_text("Antelopes run across the plain.")
    (outside / "secret.doc").write_text(SECRET)
    swap_then_read = f'mv "{allowed}/c.doc" "{allowed}/c.old" && ln -s "{outside}/secret.doc" "{allowed}/c.doc"; cat "$1"'
    guarded.mp.setenv("VEXO_INGEST_ROOTS", str(allowed))
    guarded.mp.setenv("PATH", stand_in_antiword(tmp_path, swap_then_read) + os.pathsep + os.environ["PATH"])
    answer = guarded.client.post("/ingest", json={"paths": [str(allowed / "c.doc")], "name": "n"})
    assert answer.status_code == 200, answer.text
    assert [text for _, text in stored(guarded.dir)] == ["Antelopes run across the plain."]


def test_a_file_that_gave_no_text_is_looked_at_beneath_the_folder(guarded, tmp_path):  # noqa: F811
    """A file ingested again gives no text; whether it can still be opened decides if its rows go.
    A link to a file outside takes its place in between: the look goes beneath the folder and
    refuses the link, the call fails with the rows kept, and nothing outside is opened."""
    from vexo_retrieval import chunker

    allowed, outside = tmp_path / "srv" / "allowed", tmp_path / "srv" / "outside"
    allowed.mkdir(parents=True)
    outside.mkdir()
    note, secret = allowed / "note.txt", outside / "secret.txt"
    note.write_text("Okapis browse in the rainforest.")
    secret.write_text(SECRET)
    guarded.mp.setenv("VEXO_INGEST_ROOTS", str(allowed))
    assert guarded.client.post("/ingest", json={"paths": [str(note)], "name": "n"}).status_code == 200
    note.write_text("")  # emptied: a change
    read = chunker.read_file

    def read_then_swap(path):
        done = read(path)
        os.replace(note, allowed / "old.txt")
        note.symlink_to(secret)
        return done

    guarded.mp.setattr(chunker, "read_file", read_then_swap)
    opens = Opens(secret)
    try:
        answer = guarded.client.post("/ingest", json={"paths": [str(note)], "name": "n"})
        assert opens.count() == 0
    finally:
        opens.close()
    assert answer.status_code == 400 and "Permission denied" in answer.json()["detail"], answer.text
    assert [text for _, text in stored(guarded.dir)] == ["Okapis browse in the rainforest."]


# ---- `..` after a folder that does not exist ------------------------------------------------------

def test_dot_dot_after_a_missing_folder_names_nothing_on_every_road(guarded, tmp_path):  # noqa: F811
    """allowed/link leads outside; `allowed/missing/../link/secret.txt` is what `ls` says: no such file."""
    srv = tmp_path / "srv"
    (srv / "outside").mkdir(parents=True)
    (srv / "outside" / "secret.txt").write_text(SECRET)
    (srv / "allowed").mkdir()
    (srv / "allowed" / "link").symlink_to(srv / "outside")
    asked = f"{srv}/allowed/missing/../link/secret.txt"
    assert not os.path.exists(asked)
    guarded.mp.setenv("VEXO_INGEST_ROOTS", str(srv / "allowed"))
    web = guarded.client.post("/ingest", json={"paths": [asked]})
    assert web.status_code == 400 and web.json()["detail"] == f"Path not found or unsupported: {asked}"
    with pytest.raises(tool_gateway.ToolError, match="Path not found or unsupported"):
        tool_gateway.ingest([asked])  # the tools, which no allowed folder confines
    command = run_cli("ingest", asked, data=tmp_path / "cli-data")
    assert command.returncode != 0 and "not found" in command.stderr, command.stderr
    assert stored(guarded.dir) == []
