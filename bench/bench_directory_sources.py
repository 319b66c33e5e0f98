"""Change check and refresh of a directory source of 20,000 files, beside os.walk + os.stat.

    .venv/bin/python bench/bench_directory_sources.py [--files 20000]

The comparison does what a plain Python check would: walk with os.walk (pruning the same folders),
stat each selected file, read the stored times with sqlite3 and compare. The check is timed on rows
stored by the public add (their times only) and on rows the folder ingest stamped: with trusted
times, and with racy ones (files changed just before they were stamped), whose hashes vouch for them
at every check.
"""

import argparse
import os
import sqlite3
import statistics
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests"))

import conftest  # noqa: E402
from vexo_retrieval import chunker, corpus_store  # noqa: E402


def make_tree(root, files):
    for i in range(files):
        folder = os.path.join(root, f"d{i % 100}", f"s{i % 7}")
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, f"f{i}.md"), "w") as f:
            f.write(f"Note {i}: the quick brown fox number {i} jumps.\n")


def python_check(db_path, name, root):
    extensions, skip = chunker.TEXT_EXTENSIONS, chunker.SKIP_DIRS
    stored = dict(sqlite3.connect(db_path).execute(
        "SELECT DISTINCT source_file, file_mtime FROM chunks WHERE source_name = ?", (name,)).fetchall())
    current = {}
    for folder, dirs, files in os.walk(root):
        dirs[:] = [d for d in dirs if d not in skip and not d.startswith(".")]
        for f in files:
            dot = f.rfind(".")
            if dot <= 0 or dot == len(f) - 1 or f[dot:].lower() not in extensions:
                continue
            path = os.path.join(folder, f)
            try:
                current[path] = os.stat(path).st_mtime
            except OSError:
                pass
    new = [p for p in current if p not in stored]
    changed = [p for p, t in current.items() if p in stored and stored[p] is not None and abs(t - stored[p]) > 0.5]
    deleted = [p for p in stored if p not in current]
    return {"new": new, "changed": changed, "deleted": deleted}


def stamped_store(base, label, root, docs, mtime_ns):
    """A store whose rows the folder ingest stamped, every file's time set to `mtime_ns` first (None:
    now, so that the files stamped within two seconds keep a racy stamp)."""
    for doc in {d["source_file"] for d in docs}:
        if mtime_ns:
            os.utime(doc, ns=(mtime_ns, mtime_ns))
        else:
            os.utime(doc)
    store = corpus_store.CorpusStore(os.path.join(base, "data-" + label))
    read, kept, stamps, unlisted = chunker._chunk_directory_changes(root, "tree", [], None, None)
    store.add_chunks("tree", "directory", root, read, _kept_files=kept, _file_stamps=stamps)
    return store


def median_ms(fn, runs=5):
    times = []
    for _ in range(runs):
        t = time.perf_counter()
        fn()
        times.append((time.perf_counter() - t) * 1000)
    return statistics.median(times)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--files", type=int, default=20000)
    args = parser.parse_args()
    corpus_store._orb = conftest.make_fake_engine()
    base = tempfile.mkdtemp()
    root = os.path.join(base, "tree")
    make_tree(root, args.files)
    store = corpus_store.CorpusStore(os.path.join(base, "data"))
    docs, _ = chunker.chunk_directory(root, "tree")
    store.add_chunks("tree", "directory", root, docs)
    db_path = os.path.join(base, "data", "corpus.db")
    assert store.check_for_changes("tree") == python_check(db_path, "tree", root)

    ours = median_ms(lambda: store.check_for_changes("tree"))
    theirs = median_ms(lambda: python_check(db_path, "tree", root))
    print(f"{args.files:,} files, unchanged; median of 5 (ms)")
    print("| operation | vexo | os.walk + os.stat |")
    print("|---|---|---|")
    print(f"| check_for_changes (rows of the public add) | {ours:.0f} | {theirs:.0f} |")
    changed = sorted(p for p in (d["source_file"] for d in docs))[:: 100]
    for path in changed:
        st = os.stat(path)
        os.utime(path, (st.st_atime, st.st_mtime + 5))
    import contextlib
    import io
    started = time.perf_counter()
    with contextlib.redirect_stdout(io.StringIO()):
        result = store.refresh_source("tree")
    refresh_ms = (time.perf_counter() - started) * 1000
    print(f"| refresh_source, 1% changed ({result['changed_files']} files; index rebuild is the fake one) | {refresh_ms:.0f} | - |")
    if hasattr(chunker, "_chunk_directory_changes"):
        for label, mtime_ns in [("trusted", 1_700_000_000 * 10**9), ("racy", None)]:
            stamped = stamped_store(base, label, root, docs, mtime_ns)
            assert stamped.check_for_changes("tree") == {"new": [], "changed": [], "deleted": []}
            took = median_ms(lambda: stamped.check_for_changes("tree"))
            print(f"| check_for_changes (stamped by the folder ingest, {label} times) | {took:.0f} | - |")


if __name__ == "__main__":
    main()
