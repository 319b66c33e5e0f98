"""A data directory of the last version kept a name that is not UTF-8 as the system's bytes in TEXT
columns (and a backslash as itself), so Python's sqlite3 failed on every query touching the row.
Opening it rewrites every name as its text, once, in one transaction; a backup archive of that
version comes back as text too. The last version's form is made here from a store of this one:
each name's text turned back into its bytes, as that version wrote them."""

import json
import os
import sqlite3

import pytest

from names_as_text import name_bytes
from test_source_identity import cli, summary
from vexo_retrieval.corpus_store import CorpusStore

# Columns that hold a name, as the last version wrote them: bytes.
NAME_COLUMNS = {
    "chunks": ["doc_id", "title", "source_name", "source_file"],
    "source_places": ["name", "place", "path"],
    "file_places": ["source_file", "place", "root"],
    "file_stamps": ["path"],
    "file_citations": ["source_file"],
    "source_authority": ["source_file"],
}


def as_last_version(data):
    """Rewrites a data directory of this version as the last version kept it."""
    db = sqlite3.connect(data / "corpus.db")
    for table, columns in NAME_COLUMNS.items():
        for column in columns:
            for rowid, value in db.execute(f"SELECT rowid, {column} FROM {table}").fetchall():
                if isinstance(value, str) and "\\" in value:
                    db.execute(f"UPDATE {table} SET {column} = CAST(? AS TEXT) WHERE rowid = ?", (name_bytes(value), rowid))
    manifest = {}
    for rowid, name, path, entry in db.execute("SELECT rowid, name, path, entry FROM source_manifest").fetchall():
        entry = json.loads(entry)
        entry["path"] = os.fsdecode(name_bytes(path))  # Python's json.dumps escaped its surrogates
        manifest[os.fsdecode(name_bytes(name))] = entry
        db.execute("UPDATE source_manifest SET name = CAST(? AS TEXT), path = CAST(? AS TEXT), entry = ? WHERE rowid = ?",
                   (name_bytes(name), name_bytes(path), json.dumps(entry), rowid))
    for rowid, ids in db.execute("SELECT rowid, top_doc_ids FROM remembered").fetchall():
        old = [os.fsdecode(name_bytes(i)) for i in json.loads(ids)]
        db.execute("UPDATE remembered SET top_doc_ids = ? WHERE rowid = ?", (json.dumps(old), rowid))
    db.execute("PRAGMA user_version = 0")
    db.commit()
    db.close()
    (data / "sources.json").write_text(json.dumps(manifest, indent=2))


def names_held(data):
    """Every name column of corpus.db, read as UTF-8 (Python's sqlite3 refuses a row that is not),
    and the manifest file."""
    with sqlite3.connect(data / "corpus.db") as db:
        held = {table: sorted(db.execute(f"SELECT {', '.join(columns)} FROM {table}").fetchall())
                for table, columns in {**NAME_COLUMNS, "source_manifest": ["name", "path", "entry"],
                                       "remembered": ["top_doc_ids"]}.items()}
        held["version"] = db.execute("PRAGMA user_version").fetchone()[0]
    held["sources.json"] = json.loads((data / "sources.json").read_text())
    for entry in held["sources.json"].values():
        entry.pop("ingested_at")
    for name, _, entry in held["source_manifest"]:
        assert json.loads(entry)["path"] == held["sources.json"][name]["path"]
    held["source_manifest"] = [(n, p) for n, p, _ in held["source_manifest"]]
    return held


@pytest.fixture
def odd_store(tmp_path):
    """A store of this version holding odd names: a Latin-1 file and a file with a backslash in a
    folder that holds both, the backslashed file's folder under its own (backslashed) name, a
    Latin-1 folder under its own name, a remembered query and an authority weight on the Latin-1
    file."""
    docs = os.path.join(os.fsencode(tmp_path), b"docs")
    sub = os.path.join(docs, b"sub\\dir")
    street = os.path.join(docs, b"Stra\xdfe")
    os.makedirs(sub)
    os.makedirs(street)
    for path, text in [(os.path.join(docs, b"f\xe4hre.txt"), "Flamingos stand on one leg."),
                       (os.path.join(sub, b"back\\x41slash.txt"), "Herons wade in the shallows."),
                       (os.path.join(street, b"tram.txt"), "Trams ring their bells."),
                       (os.path.join(docs, b"plain.txt"), "Pelicans scoop fish.")]:
        with open(path, "w") as f:
            f.write(text)
        os.utime(path, (1_700_000_000, 1_700_000_000))
    data = tmp_path / "data"
    cli("ingest", os.fsdecode(docs), data=data)
    cli("ingest", os.fsdecode(sub), data=data)
    cli("ingest", os.fsdecode(street), data=data)
    store = CorpusStore(str(data))
    hits = sorted(store.get_chunks_batch([d for (d,) in sqlite3.connect(data / "corpus.db").execute(
        "SELECT doc_id FROM chunks")]))
    store.remember("wading birds", hits, "HIGH")
    store.set_authority(f"{tmp_path}/docs/f\\xe4hre.txt", 2.0, "primary")
    del store
    return data, os.fsdecode(docs), os.fsdecode(sub)


def test_a_store_of_the_last_version_is_read_and_rewritten_once(odd_store):
    data, docs, sub = odd_store
    expected = names_held(data)
    assert expected["version"] == 1
    assert ("sub\\\\dir", sub.replace("\\", "\\\\")) in expected["source_manifest"]
    assert ("Stra\\xdfe", f"{docs}/Stra\\xdfe") in expected["source_manifest"]
    as_last_version(data)
    with pytest.raises(sqlite3.OperationalError, match="UTF-8"):
        names_held(data)  # the fault: a reader that decodes UTF-8 fails on the rows
    listed = cli("sources", data=data).stdout  # opening it, a read, rewrites it
    assert names_held(data) == expected
    assert "sub\\\\dir  directory  1 chunk  1 file" in listed
    found = cli("search", "flamingos", data=data).stdout
    assert "  f\\xe4hre.txt  (" in found
    for path in (docs, sub):  # the same files, the same rows: nothing is read again
        assert summary(cli("ingest", path, data=data)).startswith("nothing changed")
    CorpusStore(str(data))  # a second open changes nothing: a backslash is never doubled twice
    assert names_held(data) == expected


def test_an_interrupted_rewrite_leaves_the_last_versions_store_to_open_again(odd_store):
    data, docs, _sub = odd_store
    expected = names_held(data)
    as_last_version(data)
    with sqlite3.connect(data / "corpus.db") as db:
        db.execute("CREATE TRIGGER stop_here BEFORE UPDATE ON file_stamps BEGIN SELECT RAISE(ABORT, 'cut off'); END")
    with pytest.raises(sqlite3.DatabaseError, match="cut off"):
        CorpusStore(str(data))
    with sqlite3.connect(data / "corpus.db") as db:
        assert db.execute("PRAGMA user_version").fetchone()[0] == 0
        db.text_factory = bytes
        assert (os.fsencode(docs) + b"/f\xe4hre.txt",) in db.execute("SELECT source_file FROM chunks").fetchall()
        db.execute("DROP TRIGGER stop_here")
    cli("sources", data=data)
    assert names_held(data) == expected


def restored_elsewhere(data, tmp_path):
    """Backs the data directory up and restores the archive into a new server's; the restore's answer."""
    from vexo_retrieval.enterprise import EnterpriseDB

    enterprise = EnterpriseDB(str(data))
    enterprise.bootstrap("an administrator's password")
    archive = tmp_path / "backup.zip"
    enterprise._write_backup(str(archive))
    elsewhere = tmp_path / "elsewhere"
    CorpusStore(str(elsewhere))
    target = EnterpriseDB(str(elsewhere))
    target.bootstrap("another password")
    answer = target.restore_backup(archive.read_bytes())
    CorpusStore(str(elsewhere))  # the store set up again, as the web server does after a restore
    return elsewhere, answer


def test_a_backup_of_the_last_version_is_restored_as_text(odd_store, tmp_path, monkeypatch):
    monkeypatch.setenv("VEXO_INGEST_ROOTS", str(tmp_path))  # a restore takes back sources in allowed folders
    data, docs, _sub = odd_store
    expected = names_held(data)
    as_last_version(data)
    elsewhere, answer = restored_elsewhere(data, tmp_path)
    assert "kept_unwalked" not in answer
    assert names_held(elsewhere) == expected
    assert summary(cli("ingest", docs, data=elsewhere)).startswith("nothing changed")


@pytest.mark.parametrize("last_version", [True, False], ids=["last-version", "this-version"])
def test_a_backup_restored_where_it_may_not_be_walked_names_each_source_once(odd_store, tmp_path, monkeypatch,
                                                                             last_version):
    """The archive's sources.json names the sources in the form of the version that wrote it; the
    restore names and marks them as the restored store holds them, once each, whichever version."""
    allowed = tmp_path / "allowed"
    allowed.mkdir()
    monkeypatch.setenv("VEXO_INGEST_ROOTS", str(allowed))
    data, docs, sub = odd_store
    if last_version:
        as_last_version(data)
    elsewhere, answer = restored_elsewhere(data, tmp_path)
    kept = "kept as restored; not read again until ingested from the command line"
    places = {"Stra\\xdfe": f"{docs}/Stra\\xdfe", "docs": docs, "sub\\\\dir": sub.replace("\\", "\\\\")}
    assert answer["kept_unwalked"] == [f'source "{name}": {place} {kept}' for name, place in sorted(places.items())]

    def marked():
        with sqlite3.connect(elsewhere / "corpus.db") as db:
            return sorted(place for (place,) in db.execute("SELECT place FROM unwalked_places"))

    assert marked() == sorted(places.values())
    assert summary(cli("ingest", sub, data=elsewhere)).startswith("nothing changed")
    assert marked() == sorted([places["docs"], places["Stra\\xdfe"]])
    assert "sub\\\\dir  directory  1 chunk  1 file" in cli("sources", data=elsewhere).stdout
