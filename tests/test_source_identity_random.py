"""Random sequences of adds, edits, deletions, re-ingests and refreshes over overlapping folders,
several names and both spellings of a path. After every step each file that is there has its
current content's rows once, every source counts the rows it claims (those under its paths and
those it read last), and every summary equals the rows' change."""

import collections
import os
import random

import pytest

from vexo_retrieval import chunker

OLD = 1_700_000_000
STEPS = 45


@pytest.fixture
def gateway(fresh_gateway, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)  # relative spellings name folders under tmp_path
    return fresh_gateway


class World:
    """The files on disk and what a fresh ingest would hold: each file's place, the name that read
    it last, the path it was read under, and the chunk texts it gave then."""

    FOLDERS = ["t", "t/a", "u"]

    def __init__(self, root, rng):
        self.root, self.rng, self.clock = root, rng, OLD
        self.owned = {}  # place -> (name, root place, [chunk texts])
        self.roots = collections.defaultdict(list)  # name -> [(kind, place)] in the order first given
        self.kind = {}  # name -> type of its last ingest
        for folder in self.FOLDERS:
            (root / folder).mkdir(parents=True, exist_ok=True)

    def files(self):
        return sorted(os.path.realpath(p) for p in self.root.glob("[tu]/**/*.txt"))

    def write(self, path):
        words = self.rng.randint(5, 700)  # one chunk, or two for the long ones
        text = " ".join(f"w{self.rng.randint(0, 50)}" for _ in range(words))
        if words > 400:
            text = text[: len(text) // 2] + "\n\n" + text[len(text) // 2:]
        with open(path, "w") as f:
            f.write(text)
        self.clock += 10
        os.utime(path, (self.clock, self.clock))

    def spelling(self, folder):
        """The folder as a user might type it: relative, with a slash, or absolute."""
        return self.rng.choice([folder, folder + "/", "./" + folder, str(self.root / folder)])

    @staticmethod
    def under(place, root):
        return place == root or place.startswith(root.rstrip("/") + "/")

    def read(self, name, root, kind, stored=True):
        """An ingest of `root` under `name`: every file there holds its content as it is now;
        files under a folder that are gone leave, whoever read them. `stored`: the store was
        handed the path (a path that gives no chunks and that the name did not hold is not)."""
        if not stored:
            return
        if kind == "directory":
            for place in [p for p in self.owned if self.under(p, root) and not os.path.exists(p)]:
                del self.owned[place]
        paths = [root] if kind == "file" else [p for p in self.files() if self.under(p, root)]
        for path in paths:
            texts = [r["text"] for r in chunker.chunk_file(path, name)]
            self.owned[os.path.realpath(path)] = (name, root, texts)
        if (kind, root) not in self.roots[name]:
            self.roots[name].append((kind, root))
        self.kind[name] = kind

    def check_rows(self, got):
        """Each file there holds its current rows once; a deleted file that no walk has passed
        since keeps its last rows or none (a name that moves on lets go of a file path that is gone)."""
        expected = sorted((place, text) for place, (_, _, texts) in self.owned.items()
                          if os.path.exists(place) for text in texts)
        present = sorted((place, text) for place, text in got if os.path.exists(place))
        assert present == expected
        for place in {p for p, _ in got if not os.path.exists(p)}:
            assert sorted(t for p, t in got if p == place) == sorted(self.owned.get(place, ("", "", []))[2])


def stored(store):
    return collections.Counter(store._db.execute(
        "SELECT doc_id, title, text, source_name, source_file, line FROM chunks").fetchall())


def without_reader(rows):
    """The rows as a summary counts them: which source read a row last is no change of it."""
    return collections.Counter({(i, t, x, f, line): n for (i, t, x, _, f, line), n in rows.items()})


def rows_by_place(store):
    return sorted((os.path.realpath(file), text) for _, _, text, _, file, _ in stored(store).elements())


def check_counts(store, world):
    """A source counts the rows under the paths it was given and the rows it read last."""
    rows = [(name, os.path.realpath(file)) for _, _, _, name, file, _ in stored(store).elements()]
    for source in store.get_sources():
        roots = [root for _, root in world.roots[source.name]]
        claimed = [f for n, f in rows if n == source.name or any(World.under(f, r) for r in roots)]
        assert (source.chunks, source.files) == (len(claimed), len(set(claimed))), source.name


@pytest.mark.parametrize("seed", [1, 2, 3, 4])
def test_random_changes_keep_rows_counts_and_summaries_true(gateway, tmp_path, seed):
    rng = random.Random(seed)
    world = World(tmp_path, rng)
    for folder in World.FOLDERS:
        for i in range(2):
            world.write(tmp_path / folder / f"f{i}.txt")
    gateway.ingest([str(tmp_path / "t")], name="n1")
    world.read("n1", str(tmp_path / "t"), "directory")
    store = gateway._source_mgr
    names = ["n1", "n2", "n3"]
    for step in range(STEPS):
        action = rng.choice(["edit", "add", "delete", "ingest", "ingest", "ingest", "refresh"])
        files = world.files()
        if action == "edit" and files:
            world.write(rng.choice(files))
        elif action == "add":
            world.write(tmp_path / rng.choice(World.FOLDERS) / f"g{step}.txt")
        elif action == "delete" and files:
            os.remove(rng.choice(files))
        elif action == "ingest":
            name = rng.choice(names)
            single = files and rng.random() < 0.2
            if single:
                path = rng.choice(files)
                kind, spelled = "file", rng.choice([os.path.relpath(path, tmp_path), path])
            else:
                folder = rng.choice(World.FOLDERS)
                kind, spelled = "directory", world.spelling(folder)
            before = without_reader(stored(store))
            result = gateway._native.ingest([spelled], name, with_changes=True)
            after = without_reader(stored(store))
            assert result["chunks_added"] == sum((after - before).values()), (step, spelled)
            assert result["chunks_removed"] == sum((before - after).values()), (step, spelled)
            world.read(name, os.path.realpath(spelled), kind, stored=bool(result["source_names"]))
            if result["source_names"]:
                entry = store.sources[name]
                assert (result["held_chunks"], result["held_files"]) == (entry["chunks"], entry["files"])
        elif action == "refresh":
            name = rng.choice([n for n in names if n in store.sources])
            store.refresh_source(name)
            if world.kind.get(name) == "directory":
                for kind, root in world.roots[name]:
                    if kind == "directory":
                        world.read(name, root, kind)
        world.check_rows(rows_by_place(store))
        check_counts(store, world)
