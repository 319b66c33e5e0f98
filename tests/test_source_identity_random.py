"""The store against a small model of what a user expects of sources, run through the same seeded
sequences of file changes and commands.

The model, written here and sharing nothing with the store: a place is an absolute, resolved path;
a source is a set of roots (places) and claims the files under them; a file place has one copy
(its content as last read, and the stamp it had then), whichever source read it; a listing counts
the rows of the files a source claims; removing a source, or releasing a root, deletes the rows of
the files no other root claims; a root that is missing, or holds no entries at all while files
under it are stored, keeps its rows, whichever name's walk meets them, and says so; every summary
is the change of the rows.

The files change as a user changes them: emptied (a file with no text is a change: its rows go),
a folder left holding only a file no reader takes or a dangling link (no guess: what is gone from
it is gone), a folder root giving way to a file and back, a file to a link out of the tree or to
another file of it (a link is the file it names, so nothing is left at its own place, whoever
claims it). Links to folders and link loops are never entered; names need not be UTF-8 (they are
the system's bytes). Data directories are never documents: half the seeds keep the store's own
inside the first root, other stores' are made inside the folders, every walk passes them by and
says so, and naming one as the path is refused. An ingest that has nothing to store and nothing
to remove fails and changes nothing.

The commands go through the roads a user takes: the tools in this process (relative paths from
two working folders, some through a link and `..`, which the system resolves: the model asks it with
os.path.realpath), the Python API's chunker (each file named by its place, from any working
folder), the command line by subprocess, the store's refresh and removal, the
watcher's poll, backup and restore through the enterprise layer, and commands killed with SIGKILL
at a random moment (the model then takes either the state before or after that command, and the
next command must leave the store consistent with it). After every step: the rows, each listed
source's counts, the search hits of the tokens written so far and every summary equal the model's.

CI runs a few seeds; VEXO_IDENTITY_SEEDS="1-200" (or "7,9") runs others locally."""

import collections
import contextlib
import os
import random
import shutil
import signal
import sqlite3
import subprocess
import sys
import tempfile
import time

import pytest

from names_as_text import name_bytes, name_text
from vexo_retrieval import chunker

OLD = 1_700_000_000  # modification times far from now, moved on by each write
STEPS = 60
CI_SEEDS = list(range(1, 9))


def seeds():
    spec = os.environ.get("VEXO_IDENTITY_SEEDS")
    if not spec:
        return CI_SEEDS
    out = []
    for part in spec.split(","):
        low, _, high = part.partition("-")
        out += list(range(int(low), int(high or low) + 1))
    return out


# ---- the model ----------------------------------------------------------------------------------

def under(place, root):
    return place == root or place.startswith(root.rstrip("/") + "/")


def gone_from(place):
    """Whether no file is at a place: nothing, a folder or a link is there."""
    return not os.path.lexists(place) or os.path.isdir(place) or os.path.islink(place)


def is_data_directory(folder):
    """A store's data directory, known by its own files as every walk knows it."""
    def has(name):
        return os.path.lexists(os.path.join(folder, name))

    return has(".vexo-data-directory") or (has("corpus.db") and has("sources.json"))


def taken_by_a_file(root):
    """A folder root where a file now stands: nothing under it is there, and nothing keeps it."""
    return os.path.lexists(root) and not os.path.isdir(root)


_texts = {}


def chunk_texts(content):
    """The chunk texts of a file holding `content`: the chunker is the store's reader, not its
    identity, so it serves as the model's reader too."""
    if content not in _texts:
        with tempfile.TemporaryDirectory() as scratch:
            path = os.path.join(scratch, "f.txt")
            with open(path, "w") as f:
                f.write(content)
            _texts[content] = tuple(r["text"] for r in chunker.chunk_file(path, "x"))
    return _texts[content]


class Model:
    """What the store should hold: claims (name -> {root place: kind}, in the order first held)
    and one copy per file place (content, stamp)."""

    def __init__(self):
        self.claims = {}
        self.copy = {}

    def clone(self):
        other = Model()
        other.claims = {name: dict(roots) for name, roots in self.claims.items()}
        other.copy = dict(self.copy)
        return other

    def rows(self):
        return collections.Counter((place, text) for place, (content, _) in self.copy.items()
                                   for text in chunk_texts(content))

    def claimants(self, place):
        return [name for name, roots in self.claims.items()
                if any(under(place, root) if kind == "directory" else place == root for root, kind in roots.items())]

    def counts(self, name):
        files = [p for p in self.copy if name in self.claimants(p) and self.has_rows(p)]
        return sum(len(chunk_texts(self.copy[p][0])) for p in files), len(files)

    def release_unclaimed(self):
        for place in [p for p in self.copy if not self.claimants(p)]:
            del self.copy[place]

    def found(self, disk, root, kind):
        """What a look at a root finds: "missing", "empty" (no entries at all while rows under it
        are stored: kept on a guess, as an unmounted drive's mount point), or None (walk it)."""
        if kind == "file":  # a link where the file was is no absence, unless what it names is missing
            return None if root in disk or os.path.exists(root) else "missing"
        if not os.path.lexists(root):
            return "missing"
        if taken_by_a_file(root):
            return None
        if not os.listdir(root) and self.rows_under(root):
            return "empty"
        return None

    def rows_under(self, root):
        return any(under(p, root) and self.has_rows(p) for p in self.copy)

    def textless_under(self, root):
        """The files under a root that gave no text: only their stamps are kept, and no root keeps
        them on a guess."""
        return {p for p in self.copy if under(p, root) and not self.has_rows(p)}

    def has_rows(self, place):
        return bool(chunk_texts(self.copy[place][0])) if place in self.copy else False

    def gives_nothing(self, disk, name, root, kind):
        """Whether an ingest of the root fails: the name does not hold it yet, no rows are stored at
        or below it, and no file there gives text (with no rows to vouch for, a stamp is no reason
        to leave a file unread)."""
        if root in self.claims.get(name, {}):
            return False
        inside = (lambda p: p == root) if kind == "file" else (lambda p: under(p, root))
        if any(self.has_rows(p) for p in self.copy if inside(p)):
            return False
        return not any(chunk_texts(disk[p][0]) for p in disk if inside(p))

    def kept_roots(self, disk, name, kinds=("directory",)):
        """(name, root, what) of the name's roots kept on a guess."""
        return [(name, root, self.found(disk, root, kind)) for root, kind in self.claims.get(name, {}).items()
                if kind in kinds and self.found(disk, root, kind)]

    def read_root(self, disk, root, kind, kept=(), silent=()):
        """One root read whole: its files as they are now; files under it that are gone (a link
        at a file's place included) lose their rows, whoever read them, except those under a root
        kept on a guess. Returns the kept roots that kept a file, as (name, root, what); the
        `silent` kept roots (a refresh's own) keep theirs unsaid."""
        if self.found(disk, root, kind):
            return []
        if kind == "file":
            self.copy[root] = disk[root]
            return []
        said = []
        present = {p: v for p, v in disk.items() if under(p, root)}
        for place in [p for p in self.copy if under(p, root) and p not in present]:
            if not self.has_rows(place):  # nothing to keep on a guess
                del self.copy[place]
                continue
            if any(under(place, k[1]) for k in silent):
                continue
            keepers = [k for k in kept if under(place, k[1])]
            said += [k for k in keepers if k not in said]
            if not keepers:
                del self.copy[place]
        self.copy.update(present)
        return said

    def ingest(self, disk, name, root, kind):
        """Returns the roots the name let go of, and the roots kept on a guess that kept files."""
        roots = self.claims.setdefault(name, {})
        released, keeping = [], []
        if root not in roots:  # a name ingested at a new place lets go of its roots that are gone
            # (a link left at a root's place is what it names, not the root)
            released = [r for r in roots if not os.path.lexists(r) or os.path.islink(r)]
            for old in released:
                del roots[old]
            # Their files are gone with them: rows go unless another source claims the place and,
            # where the file is absent, keeps it on a guess.
            for place in [p for p in self.copy if any(under(p, r) for r in released)]:
                keepers = [k for n in self.claims for k in self.kept_roots(disk, n, ("directory", "file"))
                           if under(place, k[1])]
                if not [n for n in self.claimants(place) if n != name]:
                    del self.copy[place]
                elif gone_from(place):
                    if self.has_rows(place) and keepers:
                        keeping += [k for k in keepers if k not in keeping]
                    else:
                        del self.copy[place]
        roots[root] = kind
        # The kept-root rule belongs to the place: every name's roots kept on a guess keep their files.
        kept = [k for n in self.claims for k in self.kept_roots(disk, n, ("directory", "file")) if k[1] != root]
        said = self.read_root(disk, root, kind, kept)
        self.release_unclaimed()
        return released, said + [k for k in keeping if k not in said]

    def refresh(self, disk, name):
        """Reads the name's folders; returns the roots kept on a guess that it says, as (name, root,
        what): the name's own that hold rows, and other names' that kept a file it found gone."""
        kept = self.kept_roots(disk, name)
        others = [k for n in self.claims if n != name for k in self.kept_roots(disk, n, ("directory", "file"))]
        said = []
        for root, kind in self.claims.get(name, {}).items():
            if kind == "directory" and not taken_by_a_file(root):  # a file where a folder was: no walk
                said += [k for k in self.read_root(disk, root, kind, others, silent=kept) if k not in said]
                if self.found(disk, root, kind):  # kept on a guess: what gave no text under it is gone
                    for place in self.textless_under(root) - set(disk):
                        del self.copy[place]
        return [k for k in kept if self.rows_under(k[1])] + said

    def changes(self, disk, name):
        """(new, changed, deleted) files a change check of `name` finds."""
        kept = self.kept_roots(disk, name)
        kept += [k for n in self.claims if n != name for k in self.kept_roots(disk, n, ("directory", "file"))]
        new, changed, deleted = set(), set(), set()
        for root, kind in self.claims.get(name, {}).items():
            if kind != "directory" or taken_by_a_file(root):
                continue
            if self.found(disk, root, kind):
                deleted |= self.textless_under(root) - set(disk)
                continue
            present = {p: v for p, v in disk.items() if under(p, root)}
            new |= {p for p in present if p not in self.copy}
            changed |= {p for p in present if p in self.copy and self.copy[p][1] != present[p][1]}
            deleted |= {p for p in self.copy if under(p, root) and p not in present
                        and (not self.has_rows(p) or not any(under(p, k) for _, k, _ in kept))}
        return new, changed, deleted

    def remove(self, name):
        self.claims.pop(name, None)
        self.release_unclaimed()


def shown(path):
    """A name as every road shows it: its text."""
    return name_text(path)


def kept_line(name, root, what):
    return (f'  source "{name}": {shown(root)} is {what}; its rows are kept (remove the source with the tools\' delete_source or the web server\'s DELETE /sources, '
        'or ingest the folder '
            f'where it now lives with --name {name})')


def let_go_line(name, root):
    return f'  source "{name}" let go of {shown(root)}: it no longer exists there'


def said_lines(name, released, kept):
    """The lines an ingest says of roots, sorted: those its name let go of, and those kept on a guess."""
    return sorted([let_go_line(name, root) for root in released] + [kept_line(*k) for k in kept])


def said_passed_over(lines):
    """Of an ingest's passed-over line ("N file(s) passed over, no reader for: ..." and "M passed
    over: PATH (REASON), ...", joined by "; "): the files no reader takes, the entries named with
    their reasons, how many there were, and whether only the first were named."""
    unread, named, count, cut = 0, set(), 0, False
    assert len(lines) <= 1, lines
    for part in lines[0].split("; ") if lines else []:
        number, rest = part.split(" ", 1)
        if rest.startswith(("file passed over", "files passed over")):
            unread = int(number.replace(",", ""))
            assert rest.endswith(f"no reader for: (no extension) {number}"), part
        else:
            entries = rest.removeprefix("passed over: ").split(", ")
            cut = entries[-1] == "..."
            named, count = set(entries) - {"..."}, int(number.replace(",", ""))
    return unread, named, count, cut


def row_change(before, after):
    return sum((after - before).values()), sum((before - after).values())


# ---- the files on disk --------------------------------------------------------------------------

class Disk:
    """The folders the sequences work in, under one root: two working folders each with its own
    `docs`, a folder t with a nested t/a, and t's neighbour tb whose name t is a prefix of."""

    FOLDERS = ["t", "t/a", "tb", "w1/docs", "w2/docs", "u"]
    OUTSIDE = "outside"  # no root holds it: the targets of links out of the tree

    def __init__(self, root, rng):
        self.root, self.rng, self.clock, self.serial = root, rng, OLD, 0
        self.tokens = []  # every token written, with the place it was written to
        for folder in self.FOLDERS:
            (root / folder).mkdir(parents=True, exist_ok=True)

    def place(self, relative):
        return os.path.realpath(self.root / relative)

    def walk(self, top=None):
        """os.walk of the tree (or a folder of it), past the data directories and the outside folder."""
        for folder, dirs, names in os.walk(top or self.root):
            dirs[:] = [d for d in dirs if d != self.OUTSIDE and not is_data_directory(os.path.join(folder, d))]
            if not is_data_directory(folder):
                yield folder, dirs, names

    def files(self):
        """place -> (content, stamp) of every text file under the root (the data directories aside)."""
        out = {}
        for folder, dirs, names in self.walk():
            for n in names:
                if n.endswith(".txt") and not os.path.islink(os.path.join(folder, n)):
                    path = os.path.join(folder, n)
                    with open(path) as f:
                        content = f.read()
                    st = os.stat(path)
                    out[os.path.realpath(path)] = (content, (st.st_mtime_ns, st.st_size))
        return out

    def token(self):
        self.serial += 1
        n, letters = self.serial, ""
        while n:
            n, r = divmod(n, 26)
            letters += chr(ord("a") + r)
        return "zq" + letters + "x"

    def write(self, path):
        token = self.token()
        if self.rng.random() < 0.25:  # two paragraphs long enough to be two chunks
            text = "\n\n".join(" ".join([token] + [f"w{self.rng.randint(0, 40)}" for _ in range(320)]) for _ in range(2))
        else:
            text = " ".join([token] + [f"w{self.rng.randint(0, 40)}" for _ in range(self.rng.randint(3, 30))])
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
        self.tick(path)
        self.tokens.append(token)

    def tick(self, path):
        self.clock += 10
        os.utime(path, (self.clock, self.clock))

    def folders(self):
        return [f for f in self.FOLDERS + [f + "_moved" for f in self.FOLDERS] if (self.root / f).is_dir()]


# ---- the store, read as a user reads it ---------------------------------------------------------

def stored_rows(data):
    with contextlib.closing(sqlite3.connect(f"file:{data / 'corpus.db'}?mode=ro", uri=True)) as db:
        # Names are stored as their text, UTF-8 throughout: read back as the model holds them.
        db.text_factory = lambda raw: os.fsdecode(name_bytes(raw.decode("utf-8")))
        rows = db.execute("SELECT source_name, source_file, text FROM chunks").fetchall()
    return rows


def stored_stamps(data):
    """place -> (time, size) of the files stamped."""
    with contextlib.closing(sqlite3.connect(f"file:{data / 'corpus.db'}?mode=ro", uri=True)) as db:
        db.text_factory = lambda raw: os.fsdecode(name_bytes(raw.decode("utf-8")))
        return {path: (mtime, size) for path, mtime, size in db.execute("SELECT path, mtime_ns, size FROM file_stamps")}


def compare(world, model, where):
    """The store against the model: rows, each row's name a claimant, listed counts, search hits."""
    gw, data = world.gw, world.data
    rows = stored_rows(data)
    assert collections.Counter((f, t) for _, f, t in rows) == model.rows(), where
    for name, file, _ in rows:
        assert name in model.claimants(file), (where, name, file)
    listed = {s["name"]: (s["chunks"], s["files"]) for s in gw.list_sources()}
    assert listed == {name: model.counts(name) for name in model.claims}, where
    for token in world.rng.sample(world.disk.tokens, min(3, len(world.disk.tokens))):
        hits = {os.fsdecode(name_bytes(h["source"])) for h in gw.search(token, top_k=20)}
        holding = {p for p, (content, _) in model.copy.items() if token in content.split()}
        assert hits == holding, (where, token)


# ---- the steps ----------------------------------------------------------------------------------

def cli_command(args, data):
    return [sys.executable, "-m", "vexo_retrieval", *args, "--data-dir", str(data)]


def expected_summary(added, removed, chunks, files):
    def counted(n, word):
        return f"{n:,} {word}" + ("" if n == 1 else "s")

    totals = f"{counted(chunks, 'chunk')} from {counted(files, 'file')}"
    if added == 0 and removed == 0:
        return f"nothing changed, still {totals}"
    if removed == 0 and added == chunks:
        return totals
    return f"{counted(added, 'chunk')} added and {removed:,} removed, now {totals}"


OPEN_STORE = """
import sys
from vexo_retrieval.corpus_store import CorpusStore
CorpusStore(sys.argv[1])
"""

KILLED_STEP = """
import sys
from vexo_retrieval.corpus_store import CorpusStore
store = CorpusStore(sys.argv[1])
getattr(store, sys.argv[2])(sys.argv[3])
"""


class World:
    NAMES = ["P", "C", "N"]  # directory sources
    FILE_NAMES = ["F"]  # single-file sources

    def __init__(self, tmp_path, gw, rng, capsys):
        self.tmp, self.gw, self.rng, self.capsys = tmp_path, gw, rng, capsys
        self.data = tmp_path / "data"
        self.disk = Disk(tmp_path, rng)
        self.model = Model()
        self.backup = None  # (archive bytes, the model then)
        self.log = []
        self.command_seconds = 1.0  # the longest command seen: kills land anywhere within one
        self.links = []  # the links to files made so far, some left dangling by later steps
        self.through = []  # the links a path of the command goes through, taken away after it
        self.stores = []  # other stores' data directories made inside the folders

    # -- disk changes (the store is not told) --

    def some_file(self):
        files = sorted(self.disk.files())
        return self.rng.choice(files) if files else None

    def step_disk(self, action):
        """Changes the files as a user might; returns what it did, for the failure's story."""
        rng, root = self.rng, self.tmp
        if action == "add":
            path = root / rng.choice(self.disk.folders() or ["t"]) / f"f{self.disk.serial}.txt"
            self.disk.write(path)
            return action, str(path.relative_to(root))
        if action in ("edit", "touch", "delete", "truncate"):
            place = self.some_file()
            if place is None:
                return None
            if action == "edit":
                self.disk.write(type(root)(place))
            elif action == "touch":
                self.disk.tick(place)
            elif action == "truncate":  # no text now: a change, its rows go
                with open(place, "w"):
                    pass
                self.disk.tick(place)
            else:
                os.remove(place)
            return action, os.path.relpath(place, root)
        if action == "leave no text":
            return self.leave_no_text()
        if action == "another store":
            return self.another_store()
        if action == "move":
            folder = rng.choice(["t/a", "tb", "u", "w1/docs"])
            src, dst = root / folder, root / (folder + "_moved")
            if src.is_dir() and not dst.exists():
                src.rename(dst)
                return "mv", folder, folder + "_moved"
            if dst.is_dir() and not src.exists():
                dst.rename(src)
                return "mv", folder + "_moved", folder
            return None
        if action == "rmdir":
            folder = rng.choice(["t/a", "u", "tb_moved", "u_moved"])
            if (root / folder).is_dir():
                shutil.rmtree(root / folder)
            elif (root / folder).exists():
                (root / folder).unlink()  # a file where the folder was
            else:
                return None
            return "rm -r", folder
        if action == "link out":
            place = self.some_file()
            if place is None:
                return None
            target = root / Disk.OUTSIDE / f"o{self.disk.serial}.txt"
            self.disk.write(target)
            os.remove(place)
            os.symlink(target, place)
            return "link out", os.path.relpath(place, root)
        if action in LINK_ACTIONS:
            return LINK_ACTIONS[action](self)
        if action == "odd name":
            return self.odd_name()
        if action == "folder to file":
            folder = rng.choice(["t/a", "u"])
            if (root / folder).is_dir():
                shutil.rmtree(root / folder)
                (root / folder).write_text("no reader takes a name without an extension\n")
                return "folder to file", folder
            if (root / folder).is_file():
                (root / folder).unlink()
                self.disk.write(root / folder / f"f{self.disk.serial}.txt")
                return "file to folder", folder
            return None
        folder = rng.choice(["t/a", "u", "w2/docs"])
        if not (root / folder).is_dir():
            return None
        for f in (root / folder).glob("*.txt"):
            f.unlink()
        return "empty", folder

    def leave_no_text(self):
        """A folder's text files go, and what is left is a file no reader takes or a dangling link:
        the folder holds entries, so no walk keeps its rows on a guess."""
        folder = self.rng.choice(self.disk.folders() or ["t"])
        for f in (self.tmp / folder).glob("*.txt"):
            f.unlink()
        self.disk.serial += 1
        if self.rng.random() < 0.5:
            left = self.tmp / folder / f"left{self.disk.serial}"
            left.write_text("no reader takes a name without an extension\n")
        else:
            left = self.tmp / folder / f"dangling{self.disk.serial}.txt"
            left.symlink_to(self.tmp / Disk.OUTSIDE / f"never{self.disk.serial}.txt")
        return "leave no text", folder, left.name

    def another_store(self):
        """Another store's data directory inside a folder, a text file of its own among its files:
        passed by on every walk. (Made in a process of its own: the retrieval index is one per process.)"""
        self.disk.serial += 1
        store = self.tmp / self.rng.choice(self.disk.folders() or ["t"]) / f"store{self.disk.serial}"
        subprocess.run([sys.executable, "-c", OPEN_STORE, str(store)], check=True, timeout=300, env=self.env())
        self.disk.write(store / "notes.txt")
        self.stores.append(store)
        return "another store", os.path.relpath(store, self.tmp)

    def odd_name(self):
        """A file whose name is not UTF-8 (Latin-1, or bytes no encoding takes), or holds a backslash
        that looks like an escape: read by its bytes, stored and shown as its text."""
        folder = self.rng.choice(self.disk.folders() or ["t"])
        raw = self.rng.choice([b"f\xe4hre", b"bad\xff\xfe", b"\xc3(", b"a\\xe4"]) + b"%d.txt" % self.disk.serial
        path = self.tmp / folder / os.fsdecode(raw)
        self.disk.write(path)
        return "odd name", os.path.relpath(path, self.tmp)

    def fresh_link(self, folder, prefix):
        self.disk.serial += 1
        return self.tmp / folder / f"{prefix}{self.disk.serial}"

    def link_to_file(self):
        """A link beside the files to a file of the tree, by a relative or an absolute target: a walk
        that holds both meets the file once; one that holds only the link passes it over."""
        target, folders = self.some_file(), self.disk.folders()
        if target is None or not folders:
            return None
        link = self.fresh_link(self.rng.choice(folders), "ln") .with_suffix(".txt")
        os.symlink(self.rng.choice([target, os.path.relpath(target, link.parent)]), link)
        self.links.append(link)
        return "ln -s", os.path.relpath(target, self.tmp), os.path.relpath(link, self.tmp)

    def file_to_link(self):
        """A file replaced by a link to another file of the tree: its name is no longer a file."""
        files = sorted(self.disk.files())
        if len(files) < 2:
            return None
        place, target = self.rng.sample(files, 2)
        os.remove(place)
        os.symlink(self.rng.choice([target, os.path.relpath(target, os.path.dirname(place))]), place)
        self.links.append(type(self.tmp)(place))
        return "file to link", os.path.relpath(place, self.tmp), os.path.relpath(target, self.tmp)

    def link_to_folder(self):
        """A link to a folder, its own parent among them (a loop): never entered."""
        folders = self.disk.folders()
        if not folders:
            return None
        where = self.rng.choice(folders)
        target = self.rng.choice([os.path.dirname(self.tmp / where), str(self.tmp / self.rng.choice(folders)),
                                  str(self.tmp / where)])
        link = self.fresh_link(where, "dir")
        os.symlink(target, link)
        return "ln -s", os.path.relpath(target, self.tmp), os.path.relpath(link, self.tmp)

    def link_loop(self):
        """Two links naming each other, one with a reader's extension: nothing to open."""
        folders = self.disk.folders()
        if not folders:
            return None
        first = self.fresh_link(self.rng.choice(folders), "loop").with_suffix(".txt")
        second = self.fresh_link(self.rng.choice(folders), "loop").with_suffix(".txt")
        os.symlink(second, first)
        os.symlink(first, second)
        return "link loop", os.path.relpath(first, self.tmp), os.path.relpath(second, self.tmp)

    # -- commands --

    def pick_root(self, name):
        """A folder with files to ingest, and how a user would spell it from where: (cwd, text)."""
        folders = [f for f in self.disk.folders() if any(under(p, self.disk.place(f)) for p in self.disk.files())]
        if name in self.FILE_NAMES:
            files = sorted(self.disk.files())
            if not files:
                return None
            place = self.rng.choice(files)
            linked = [link for link in self.links if os.path.realpath(link) == place]
            if linked and self.rng.random() < 0.5:  # a file by a link to it: the file
                return self.tmp, os.path.relpath(self.rng.choice(linked), self.tmp), "file"
            return self.tmp, os.path.relpath(place, self.tmp), "file"
        if not folders:
            return None
        folder = self.rng.choice(folders)
        if folder.startswith(("w1/", "w2/")) and self.rng.random() < 0.7:
            return self.tmp / folder.split("/")[0], folder.split("/", 1)[1], "directory"  # "docs" from w1 or w2
        cwd = self.rng.choice([self.tmp, self.tmp / "w1"])
        if self.rng.random() < 0.2:
            return cwd, self.through_a_link(cwd, folder), "directory"
        spelled = self.rng.choice([os.path.relpath(self.tmp / folder, cwd), os.path.relpath(self.tmp / folder, cwd) + "/",
                                   str(self.tmp / folder)])
        return cwd, spelled, "directory"

    def through_a_link(self, cwd, folder):
        """`folder` spelled as `link/../name` from cwd, the link naming the folder itself (left
        in place only for the command): `..` after a link is the parent of the link's target."""
        link = self.fresh_link(cwd, "via")
        os.symlink(self.tmp / folder, link)
        self.through.append(link)
        return os.path.join(link.name, "..", os.path.basename(folder))

    def ingest_in_process(self, name, cwd, spelled, kind):
        model, disk = self.model, self.disk.files()
        before = model.rows()
        os.chdir(cwd)
        self.capsys.readouterr()
        root = os.path.realpath(os.path.join(cwd, spelled))
        if model.gives_nothing(disk, name, root, kind):
            with pytest.raises(self.gw.ToolError, match="^nothing ingested: "):
                self.gw._native.ingest([spelled], name, with_changes=True)
            return
        result = self.gw._native.ingest([spelled], name, with_changes=True)
        released, kept = model.ingest(disk, name, root, kind)
        said = [line for line in self.capsys.readouterr().err.splitlines() if line.startswith("  source ")]
        assert sorted(said) == said_lines(name, released, kept)
        where = ("ingest", name, str(cwd), spelled)
        assert (result["chunks_added"], result["chunks_removed"]) == row_change(before, model.rows()), where
        assert (result["held_chunks"], result["held_files"]) == model.counts(name), where

    def ingest_by_command(self, name, cwd, spelled, kind, kill=False):
        model, disk = self.model, self.disk.files()
        before_model = model.clone()
        after = model.clone()
        root = os.path.realpath(os.path.join(cwd, spelled))
        fails = model.gives_nothing(disk, name, root, kind)
        released, kept = ([], []) if fails else after.ingest(disk, name, root, kind)
        proc = subprocess.Popen(cli_command(["ingest", spelled, "--name", name], self.data), cwd=cwd,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=self.env())
        if kill:
            return self.killed(proc, before_model, after, ("ingest killed", name, spelled), None if fails else root)
        started = time.monotonic()
        out, err = proc.communicate(timeout=300)
        self.command_seconds = max(self.command_seconds, time.monotonic() - started)
        if fails:
            assert proc.returncode == 1 and err.splitlines()[-1].startswith("vexo: nothing ingested: "), err
            return
        assert proc.returncode == 0, err
        added, removed = row_change(model.rows(), after.rows())
        line = out.splitlines()[0]
        assert line.split(": ", 1)[1].split(" (index ")[0] == expected_summary(added, removed, *after.counts(name)), err
        said = [line for line in err.splitlines() if line.startswith("  source ")]
        assert sorted(said) == said_lines(name, released, kept)
        passed = [line for line in err.splitlines() if " passed over" in line]
        unread, named, count, cut = said_passed_over(passed)
        want_unread, want = self.passed_over(root, kind)
        assert (unread, count) == (want_unread, len(want)) and (named <= want if cut else named == want), err
        self.model = after

    def passed_over(self, root, kind):
        """What an ingest of a folder says it passed over: how many files no reader takes (here:
        names without an extension), and with their reasons the data directories and the links to
        files outside the folder, found by a walk that enters no link nor data directory."""
        unread, reasons = 0, set()
        if kind != "directory":
            return unread, reasons
        for folder, dirs, names in os.walk(root):
            stores = [d for d in dirs if is_data_directory(os.path.join(folder, d))]
            reasons |= {f"{shown(os.path.join(folder, d))} (a data directory)" for d in stores}
            dirs[:] = [d for d in dirs if d not in stores]
            for n in names:
                path = os.path.join(folder, n)
                if not os.path.islink(path):
                    unread += not n.endswith(".txt")
                elif os.path.isfile(path) and not under(os.path.realpath(path), root):
                    reasons.add(f"{shown(path)} (a link to a file outside the folder)")
        return unread, reasons

    def killed(self, proc, before, after, where, ingested=None):
        """A command killed at a random moment: its step happened whole or not at all, and the next
        command (a listing, in another process) finds the store in step with the state it kept.
        `ingested`: the root an ingest read, after which every file of it on disk holds a stamp."""
        try:
            proc.wait(timeout=self.rng.uniform(0.0, self.command_seconds))
        except subprocess.TimeoutExpired:
            proc.send_signal(signal.SIGKILL)
        proc.communicate(timeout=60)
        rows = collections.Counter((f, t) for _, f, t in stored_rows(self.data))
        done = subprocess.run(cli_command(["sources"], self.data), capture_output=True, text=True, timeout=300,
                              env=self.env())
        assert done.returncode == 0, done.stderr
        listed, roots = {}, {}
        for line in done.stdout.splitlines():
            if line.startswith("    also "):
                roots[name].add(line[len("    also "):])
            elif not line.startswith(" "):
                name, _type, chunks, _c, files, _f, path = line.split(None, 6)
                listed[name] = (int(chunks.replace(",", "")), int(files.replace(",", "")))
                roots[name] = {path}
        kept = [state for state in (after, before) if rows == state.rows()
                and listed == {name: state.counts(name) for name in state.claims}
                and roots == {name: {shown(r) for r in held} for name, held in state.claims.items()}]
        assert kept, (where, done.stdout)
        # A touched file changes no row, and a file without text has none: only its stamp tells
        # whether the command got that far.
        stamped = stored_stamps(self.data)
        by_stamps = [state for state in kept if all(stamped.get(p, stamp if state.has_rows(p) else None) == stamp
                                                    for p, (_, stamp) in state.copy.items())]
        # A refresh drops the stamp of a file it read again; an ingest that got through stamps it.
        if ingested is not None:
            unstamped = [p for p in after.copy if under(p, ingested) and p not in stamped
                         and os.path.isfile(p) and not os.path.islink(p)]
            by_stamps = [state for state in by_stamps if not (state is after and unstamped)]
        self.model = (by_stamps or kept)[0]

    def story(self):
        """What the model holds and what the store lists, for a failure's message."""
        claims = {name: sorted(os.path.relpath(r, self.tmp) for r in roots) for name, roots in self.model.claims.items()}
        copies = sorted(os.path.relpath(p, self.tmp) for p in self.model.copy)
        listed = subprocess.run(cli_command(["sources"], self.data), capture_output=True, text=True, timeout=300,
                                env=self.env()).stdout.replace(str(self.tmp) + "/", "")
        return f"model claims {claims}\nmodel files {copies}\nstore lists:\n{listed}"

    def env(self):
        env = dict(os.environ)
        env.pop("VEXO_DATA_DIR", None)
        return env

    def store(self):
        self.gw._ensure_init()  # set up again after a restore, as the next tool call would
        return self.gw._source_mgr

    def failed_ingest(self, name, road):
        """An ingest that has nothing to store and nothing to remove (a file without a reader where a
        folder was, a folder with nothing readable; not a path the name holds: that is ingested again
        unchanged), one of a folder with no entries left while it holds rows (kept on a guess), and
        one of a data directory: it fails saying why, and the store and the model stay as they were."""
        root, disk, model = self.tmp, self.disk.files(), self.model
        files = [f for f in ("t/a", "u") if (root / f).is_file() and not model.rows_under(self.disk.place(f))
                 and self.disk.place(f) not in model.claims.get(name, {})]
        emptied = [f for f in self.disk.folders() if model.found(disk, self.disk.place(f), "directory") == "empty"
                   and any(self.disk.place(f) in roots for roots in model.claims.values())]
        stores = [self.data] + [store for store in self.stores if store.is_dir()]
        choice = self.rng.choice(["unread"] + files + emptied + ["a data directory"])
        if choice == "unread":
            (root / "unread").mkdir(exist_ok=True)
            (root / "unread" / "README").write_text("no reader takes a name without an extension\n")
            path = root / "unread"
            why = f"nothing ingested: no readable files in {path} (1 file passed over, no reader for: (no extension) 1)"
        elif choice in files:
            path = root / choice
            why = f"nothing ingested: every file failed: {path}"
        elif choice in emptied:  # rows held: kept on a guess
            path = root / choice
            why = f"Failed to ingest {path}: {path} is empty; its rows are kept"
        else:
            path = self.rng.choice(stores)
            why = f"{os.path.realpath(path)} is a data directory; its files are never read as documents"
        if road == "api":
            with pytest.raises(self.gw.ToolError) as failed:
                self.gw._native.ingest([str(path)], name, with_changes=True)
            said = str(failed.value)
        else:
            done = subprocess.run(cli_command(["ingest", str(path), "--name", name], self.data), capture_output=True,
                                  text=True, timeout=300, env=self.env())
            assert done.returncode == 1, done.stderr
            said = done.stderr.splitlines()[-1].removeprefix("vexo: ")
        assert said.startswith(why), (said, why)
        return choice

    def chunk_by_api(self, name, cwd, spelled, kind):
        """The Python API's chunker, from a working folder: each file of the folder named by its
        place, once (a link to a file inside it is that file), never a file of the data directory,
        and no doc id shared with a file of another place. The store is not written."""
        os.chdir(cwd)
        root, disk = os.path.realpath(os.path.join(cwd, spelled)), self.disk.files()
        docs = chunker.chunk_file(spelled, name) if kind == "file" else chunker.chunk_directory(spelled, name)[0]
        expected = collections.Counter()
        for place, (content, _) in disk.items():
            if place == root or (kind == "directory" and under(place, root)):
                expected.update((name_text(place), text) for text in chunk_texts(content))  # records name files by text
        assert collections.Counter((d["source_file"], d["text"]) for d in docs) == expected, ("api chunk", spelled)
        ids = collections.defaultdict(set)
        for d in docs:
            ids[d["doc_id"]].add(d["source_file"])
        assert all(len(files) == 1 for files in ids.values()), ("api chunk ids", spelled)

    def refresh(self, name):
        before, disk = self.model.rows(), self.disk.files()
        found = [len(files) for files in self.model.changes(disk, name)]
        kept = self.model.refresh(disk, name)
        self.capsys.readouterr()
        result = self.store().refresh_source(name)
        said = [line for line in self.capsys.readouterr().out.splitlines() if line.startswith("  source ")]
        # A name's kept roots may be said in any order, as the poll's.
        assert sorted(said) == sorted(kept_line(*k) for k in kept)
        assert (result["chunks_added"], result["chunks_removed"]) == row_change(before, self.model.rows())
        assert [result["new_files"], result["changed_files"], result["deleted_files"]] == found

    def refresh_killed(self, name, action):
        before, after = self.model.clone(), self.model.clone()
        if action == "refresh_source":
            after.refresh(self.disk.files(), name)
        else:
            after.remove(name)
        proc = subprocess.Popen([sys.executable, "-c", KILLED_STEP, str(self.data), action, name],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=self.env())
        self.killed(proc, before, after, (action + " killed", name))

    def poll(self):
        """The watcher's poll: for each watched name, in the listing's order, a line for each root
        kept on a guess, then, when it has changes, its line of files found and its line of rows
        changed (a touched file is changed and reads +0 -0)."""
        store = self.store()
        disk = self.disk.files()
        self.capsys.readouterr()
        store._poll_watched_sources()
        printed = [line for line in self.capsys.readouterr().out.splitlines()
                   if line.startswith(("  Auto-refresh [", "    Refreshed:", "    Refresh failed", "  source "))]
        expected = []
        for source in store.get_sources():
            name = source.name
            if name not in self.model.claims or not source.watch:
                continue
            new, changed, deleted = self.model.changes(disk, name)
            before = self.model.rows()
            kept = self.model.refresh(disk, name)
            expected += [kept_line(*k) for k in kept]
            added, removed = row_change(before, self.model.rows())
            if new or changed or deleted:
                expected += [f"  Auto-refresh [{name}]: {len(new)} new, {len(changed)} changed, {len(deleted)} deleted",
                             f"    Refreshed: +{added} -{removed} chunks"]
        # A name's kept roots may be said in any order; the rest of the lines in the model's.
        story = "\n".join(["printed:"] + printed + ["expected:"] + expected)
        assert sorted(printed) == sorted(expected), story
        assert [line for line in printed if not line.startswith("  source ")] == \
            [line for line in expected if not line.startswith("  source ")], story

    def remove(self, name):
        before = self.model.rows()
        self.model.remove(name)
        result = self.store().remove_source(name)
        assert result["chunks_removed"] == row_change(before, self.model.rows())[1], ("remove", name)

    def take_backup(self):
        from vexo_retrieval.enterprise import EnterpriseDB

        archive = self.tmp / "backup.zip"
        enterprise = EnterpriseDB(str(self.data))
        enterprise.bootstrap("an administrator's password")  # a restore keeps someone able to sign in
        enterprise._write_backup(str(archive))
        self.backup = (archive.read_bytes(), self.model.clone())

    def restore(self):
        from vexo_retrieval import cli
        from vexo_retrieval.enterprise import EnterpriseDB

        archive, model = self.backup
        EnterpriseDB(str(self.data)).restore_backup(archive)
        cli.forget_services(self.gw)  # as the web server sets its store up again from the restored files
        self.model = model.clone()


DISK_ACTIONS = ["add", "add", "edit", "edit", "touch", "delete", "truncate", "move", "rmdir", "empty",
                "leave no text", "folder to file", "link out", "link to a file", "link to a folder", "link loop",
                "odd name", "file to link", "another store"]
LINK_ACTIONS = {"link to a file": World.link_to_file, "link to a folder": World.link_to_folder,
                "link loop": World.link_loop, "file to link": World.file_to_link}
COMMANDS = ["api", "api", "chunk", "cli", "refresh", "refresh", "poll", "remove", "backup", "restore", "kill", "fail"]


@pytest.mark.parametrize("seed", seeds())
def test_the_store_follows_the_model_of_claims(fresh_gateway, tmp_path, monkeypatch, capsys, seed):
    monkeypatch.chdir(tmp_path)
    # A restore takes back only sources in folders the operator allows.
    monkeypatch.setenv("VEXO_INGEST_ROOTS", str(tmp_path))
    rng = random.Random(seed)
    data_inside = rng.random() < 0.5  # the data directory inside the root first ingested: never a document
    if data_inside:
        monkeypatch.setenv("VEXO_DATA_DIR", str(tmp_path / "t" / "data"))
    world = World(tmp_path, fresh_gateway, rng, capsys)
    if data_inside:
        world.data = tmp_path / "t" / "data"
    for folder in ["t", "t/a", "tb", "w1/docs", "w2/docs"]:
        world.disk.write(tmp_path / folder / "first.txt")
    world.ingest_in_process("P", tmp_path, "t", "directory")
    compare(world, world.model, "start")
    try:
        for step in range(STEPS):
            take_step(world, rng, step)
    except AssertionError as failed:
        steps = "\n  ".join(map(str, world.log))
        raise AssertionError(f"seed {seed}, after the steps:\n  {steps}\n{failed}\n{world.story()}") from None


def take_step(world, rng, step):
    try:
        command_or_disk_step(world, rng, step)
    finally:
        for link in world.through:
            link.unlink()  # a stored place is never resolved again: the link the path went through may go
        world.through.clear()


def command_or_disk_step(world, rng, step):
    if rng.random() < 0.45:
        done = world.step_disk(rng.choice(DISK_ACTIONS))
        if done:
            world.log.append(done)
        return
    action = rng.choice(COMMANDS)
    held = list(world.model.claims)
    directories = [n for n in held if n in World.NAMES]
    if action in ("api", "chunk", "cli", "kill"):
        name = rng.choice(World.NAMES + World.FILE_NAMES)
        picked = world.pick_root(name)
        if picked is None:
            return
        cwd = os.path.relpath(picked[0], world.tmp)
        if action == "kill" and directories and rng.random() < 0.5:
            name, what = rng.choice(directories), rng.choice(["refresh_source", "remove_source"])
            world.log.append(("killed", what, name))
            world.refresh_killed(name, what)
        elif action == "chunk":
            world.log.append(("python api chunk", name, "from", cwd, picked[1]))
            world.chunk_by_api(name, *picked)
            return
        elif action == "api":
            world.log.append(("tools ingest", name, "from", cwd, picked[1]))
            world.ingest_in_process(name, *picked)
        else:
            world.log.append(("command ingest" + (" killed" if action == "kill" else ""), name, "from", cwd, picked[1]))
            world.ingest_by_command(name, *picked, kill=action == "kill")
    elif action == "fail":
        name, road = rng.choice(World.NAMES), rng.choice(["api", "cli"])
        world.log.append(("failed " + road + " ingest", name, world.failed_ingest(name, road)))
    elif action == "refresh" and directories:
        name = rng.choice(directories)
        world.log.append((action, name))
        world.refresh(name)
    elif action == "poll":
        world.log.append(action)
        world.poll()
    elif action == "remove" and held:
        name = rng.choice(held)
        world.log.append((action, name))
        world.remove(name)
    elif action == "backup":
        world.log.append(action)
        world.take_backup()
    elif action == "restore" and world.backup:
        world.log.append(action)
        world.restore()
    else:
        return
    compare(world, world.model, step)
