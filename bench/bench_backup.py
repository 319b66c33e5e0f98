"""Backup and restore of a data directory: seconds and peak memory, beside what a user would
otherwise write with Python's standard library.

    .venv/bin/python bench/bench_backup.py [--mb 100] [--only restore]

The data directory holds a corpus.db of about --mb megabytes of chunk text in WAL mode, an
enterprise.db with its first administrator, and sources.json. Each run is a process of its own,
so its peak resident memory is its own.

- backup, vexo (file): what POST /admin/backup does: VACUUM INTO per database, deflate into a
  file beside the data, nothing held in memory.
- backup, vexo (bytes): `create_backup()`, which returns the archive as one byte string.
- backup, Python: sqlite3's backup API into a temporary file per database, then zipfile (deflate).
- restore, vexo: `_restore_backup_file`: caps, unpack beside, each image rebuilt into a fresh
  database with the server's own schema (rows copied one by one and checked, while the image
  is still unpacking), then SQLite's backup API into the live corpus.db and the organisations,
  users and keys into the live enterprise.db (its audit log kept).
- restore, Python: zipfile extracts the members to temporary files, then sqlite3's backup API
  into the live databases, with no checks.
"""

import argparse
import os
import random
import resource
import shutil
import sqlite3
import sys
import tempfile
import time
import zipfile
from concurrent.futures import ProcessPoolExecutor

WORDS = [f"w{i}" for i in range(20000)]


def make_data_dir(path, mb):
    from vexo_retrieval import enterprise
    from vexo_retrieval.corpus_store import CorpusStore

    os.makedirs(path, exist_ok=True)
    rng = random.Random(7)
    # The store's own schema (a restore takes only this system's tables), then rows written fast.
    CorpusStore(path)
    conn = sqlite3.connect(os.path.join(path, "corpus.db"))
    target, written, i = mb << 20, 0, 0
    while written < target:
        rows = []
        for _ in range(1000):
            text = " ".join(rng.choices(WORDS, k=300))
            rows.append((f"doc{i}", f"Title {i}", text, "bench", f"/bench/file{i // 10}.txt", i % 10))
            written += len(text)
            i += 1
        conn.executemany(
            "INSERT INTO chunks (doc_id, title, text, source_name, source_file, line) VALUES (?, ?, ?, ?, ?, ?)", rows
        )
        conn.commit()
    conn.close()
    db = enterprise.EnterpriseDB(path)
    db.bootstrap("bench-password")
    with open(os.path.join(path, "sources.json"), "w") as f:
        f.write('{"bench": {"type": "directory", "chunks": %d}}' % i)


def python_backup(data_dir, out):
    with tempfile.TemporaryDirectory(dir=data_dir) as tmp, zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
        for name in ("corpus.db", "enterprise.db"):
            image = os.path.join(tmp, name)
            src, dst = sqlite3.connect(os.path.join(data_dir, name)), sqlite3.connect(image)
            src.backup(dst)
            src.close()
            dst.close()
            z.write(image, name)
        z.write(os.path.join(data_dir, "sources.json"), "sources.json")


def python_restore(data_dir, archive):
    with tempfile.TemporaryDirectory(dir=data_dir) as tmp, zipfile.ZipFile(archive) as z:
        for name in z.namelist():
            z.extract(name, tmp)
            if name.endswith(".db"):
                src, dst = sqlite3.connect(os.path.join(tmp, name)), sqlite3.connect(os.path.join(data_dir, name))
                src.backup(dst)
                src.close()
                dst.close()
            else:
                shutil.copyfile(os.path.join(tmp, name), os.path.join(data_dir, name))


def run(task, data_dir, archive):
    from vexo_retrieval import enterprise

    db = enterprise.EnterpriseDB(data_dir)
    base = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    started = time.perf_counter()
    if task == "backup, vexo (file)":
        db._write_backup(archive)
    elif task == "backup, vexo (bytes)":
        with open(archive, "wb") as f:
            f.write(db.create_backup())
    elif task == "backup, Python":
        python_backup(data_dir, archive)
    elif task == "restore, vexo":
        db._restore_backup_file(archive)
    elif task == "restore, Python":
        python_restore(data_dir, archive)
    seconds = time.perf_counter() - started
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    return seconds, (peak - base) / 1024, os.path.getsize(archive)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--mb", type=int, default=100, help="chunk text in corpus.db, in MB")
    parser.add_argument("--only", default="", help="run only the operations whose name holds this text")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        data_dir = os.path.join(tmp, "data")
        with ProcessPoolExecutor(1) as pool:
            pool.submit(make_data_dir, data_dir, args.mb).result()
        size = sum(os.path.getsize(os.path.join(data_dir, n)) for n in os.listdir(data_dir)) / 2**20
        print(f"data directory: {size:.0f} MB (corpus.db with WAL, enterprise.db, sources.json)\n")
        print(f"| {'operation':<22} | {'seconds':>8} | {'peak memory added (MB)':>23} | {'archive (MB)':>12} |")
        print(f"|{'-' * 24}|{'-' * 10}|{'-' * 25}|{'-' * 14}|")
        archive = os.path.join(tmp, "archive.zip")
        tasks = ("backup, Python", "backup, vexo (bytes)", "backup, vexo (file)", "restore, Python", "restore, vexo")
        # A restore needs an archive: the file backup always runs first.
        chosen = [t for t in tasks if args.only in t or t == "backup, vexo (file)"]
        for task in chosen:
            # Each in a fresh process: its peak memory is its own.
            with ProcessPoolExecutor(1) as pool:
                seconds, mb, archive_size = pool.submit(run, task, data_dir, archive).result()
            print(f"| {task:<22} | {seconds:>8.2f} | {mb:>23.1f} | {archive_size / 2**20:>12.1f} |")
            sys.stdout.flush()


if __name__ == "__main__":
    main()
