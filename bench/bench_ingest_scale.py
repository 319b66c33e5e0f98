"""Ingestion into a grown store, beside a plain tantivy pipeline on the same files.

Builds a store of about --chunks chunks from generated text files (words drawn from the Python
standard library's vocabulary, ten paragraphs a file, which the chunker cuts into about five
chunks), then measures, each step in a process of its own so that memory is that step's own:

- cold ingest of the generated folder (files/s, chunks);
- a new process's first search answer on the store, against the same on an empty store;
- one small file added from the command line (the whole process: wall time, peak memory);
- a search command after that change, and after ingesting a folder of a twentieth more chunks,
  against the same command before any change;
- one small file added to the loaded store, as a running MCP server does (wall time, peak memory
  above the loaded process);
- ingesting the unchanged folder again, against its first ingest;
- cold ingest of a real text tree (--tree, /usr/share/doc by default; pictures aside) in files/s;
- what a cold ingest costs per MB of text (the whole command: seconds, and its peak memory above a
  command that ingests one small file), for ordinary prose and for text of many distinct words
  (every word a new one), at each size of --cold-mb, beside the tantivy pipeline's time on the same
  files; `--cold-only` measures just this.

The tantivy pipeline reads the same files as UTF-8 text, cuts them into ~1,000-character chunks at
blanks, keeps its index on disk, and re-reads everything when a folder is ingested again (what a
plain pipeline does).

    .venv/bin/python bench/bench_ingest_scale.py [--chunks 100000] [--tree /usr/share/doc]
        [--cold-mb 10 40] [--cold-kinds prose "distinct words"] [--cold-only]
"""

import argparse
import json
import os
import random
import shutil
import subprocess
import sys
import tempfile
import textwrap
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

PARAGRAPHS_PER_FILE = 10
CHUNKS_PER_FILE = 5  # what the chunker makes of ten paragraphs of 140-180 words
SMALL_FILE = "A short note on invoice approval: the finance lead signs off each quarterly zephyrine batch.\n" * 14

# ---- the measuring processes ----------------------------------------------------------------------
# Each runs as `python -c <script> <args>` and prints one JSON line.

MEMORY = """
import resource
def reset_peak():
    try:
        open('/proc/self/clear_refs', 'w').write('5')
    except OSError:
        pass
def status(field):
    for line in open('/proc/self/status'):
        if line.startswith(field + ':'):
            return int(line.split()[1]) / 1024
    return 0.0
"""

VEXO_START = MEMORY + """
import os, sys, time, json
t0 = time.perf_counter()
os.environ['VEXO_DATA_DIR'] = sys.argv[1]
from vexo_retrieval import tool_gateway as gw
hits = gw.search(sys.argv[2])
print(json.dumps({'first_answer_s': time.perf_counter() - t0, 'hits': len(hits), 'rss_mb': status('VmRSS')}))
"""

VEXO_INGEST = MEMORY + """
import os, sys, time, json
os.environ['VEXO_DATA_DIR'] = sys.argv[1]
from vexo_retrieval import tool_gateway as gw
gw.search('warm up')                       # the store is loaded and indexed, as in a running server
before = status('VmRSS')
reset_peak()
t = time.perf_counter()
result = gw.ingest([sys.argv[2]])
wall = time.perf_counter() - t
peak = status('VmHWM') - before
found = gw.search(sys.argv[3]) if len(sys.argv) > 3 else []
print(json.dumps({'wall_s': wall, 'peak_mb': peak, 'chunks': result['chunks'], 'files': result['files'],
                  'found': any(sys.argv[2] in (h.get('source') or '') for h in found)}))
"""

TANTIVY = MEMORY + r"""
import os, sys, time, json
import tantivy

def chunks_of(text, size=1000):
    out, start = [], 0
    while start < len(text):
        end = min(len(text), start + size)
        if end < len(text):
            blank = text.rfind(' ', start, end)
            if blank > start:
                end = blank
        out.append(text[start:end])
        start = end
    return out

def files_of(root, extensions):
    for folder, dirs, names in os.walk(root):
        dirs.sort()
        for name in sorted(names):
            if os.path.splitext(name)[1].lower() in extensions:
                yield os.path.join(folder, name)

def schema():
    b = tantivy.SchemaBuilder()
    b.add_text_field('id', stored=True, tokenizer_name='raw')
    b.add_text_field('path', stored=True, tokenizer_name='raw')
    b.add_text_field('body', stored=True, tokenizer_name='en_stem')
    return b.build()

def add_file(writer, path):
    text = open(path, encoding='utf-8', errors='replace').read()
    pieces = chunks_of(text)
    for i, piece in enumerate(pieces):
        writer.add_document(tantivy.Document(id=f'{path}:{i}', path=path, body=piece))
    return len(pieces)

mode, index_dir = sys.argv[1], sys.argv[2]
extensions = set(json.loads(sys.argv[4])) if len(sys.argv) > 4 else {'.txt'}
t0 = time.perf_counter()
if mode == 'build':
    os.makedirs(index_dir, exist_ok=True)
    index = tantivy.Index(schema(), path=index_dir)
    writer = index.writer()
    files = chunks = 0
    for path in files_of(sys.argv[3], extensions):
        chunks += add_file(writer, path)
        files += 1
    writer.commit()
    writer.wait_merging_threads()
    print(json.dumps({'wall_s': time.perf_counter() - t0, 'files': files, 'chunks': chunks}))
elif mode == 'reingest':
    index = tantivy.Index(schema(), path=index_dir)
    writer = index.writer()
    writer.delete_all_documents()
    files = 0
    for path in files_of(sys.argv[3], extensions):
        add_file(writer, path)
        files += 1
    writer.commit()
    writer.wait_merging_threads()
    print(json.dumps({'wall_s': time.perf_counter() - t0, 'files': files}))
elif mode == 'start':
    index = tantivy.Index.open(index_dir)
    index.reload()
    searcher = index.searcher()
    hits = searcher.search(index.parse_query(sys.argv[3], ['body']), 10).hits
    print(json.dumps({'first_answer_s': time.perf_counter() - t0, 'hits': len(hits), 'rss_mb': status('VmRSS')}))
elif mode == 'add':
    index = tantivy.Index.open(index_dir)
    index.reload()
    index.searcher().search(index.parse_query('warm up', ['body']), 10)
    before = status('VmRSS')
    reset_peak()
    t = time.perf_counter()
    writer = index.writer()
    chunks = add_file(writer, sys.argv[3])
    writer.commit()
    writer.wait_merging_threads()
    index.reload()
    hits = index.searcher().search(index.parse_query('zephyrine', ['body']), 10).hits
    print(json.dumps({'wall_s': time.perf_counter() - t, 'peak_mb': status('VmHWM') - before, 'chunks': chunks,
                      'found': len(hits) > 0}))
"""


def run(script, *args, env=None):
    """The measuring process's JSON line, with `process_s`: its whole wall time, interpreter start and
    imports included, so both pipelines are timed alike."""
    t = time.perf_counter()
    out = subprocess.run([sys.executable, "-c", script, *map(str, args)], capture_output=True, text=True,
                         env=env, check=False)
    wall = time.perf_counter() - t
    if out.returncode != 0:
        raise RuntimeError(f"measuring process failed ({out.returncode}):\n{out.stderr[-3000:]}")
    result = json.loads(out.stdout.strip().splitlines()[-1])
    result["process_s"] = wall
    return result


def timed(cmd):
    return timed_with_memory(cmd)[0]


def timed_with_memory(cmd):
    """The command's wall time and its process's peak resident memory in MB."""
    t = time.perf_counter()
    child = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    err = child.stderr.read()
    _, status, usage = os.wait4(child.pid, 0)
    child.returncode = os.waitstatus_to_exitcode(status)
    wall = time.perf_counter() - t
    if child.returncode != 0:
        raise RuntimeError(f"{' '.join(map(str, cmd))} failed:\n{err[-3000:]}")
    return wall, usage.ru_maxrss / 1024


# ---- the corpus -----------------------------------------------------------------------------------

def generate_folder(root, n_chunks, seed=5):
    from synthetic_corpus import vocabulary

    vocab = vocabulary()
    words = [w for w, _ in vocab]
    weights = [c for _, c in vocab]
    rng = random.Random(seed)
    n_files = max(1, n_chunks // CHUNKS_PER_FILE)
    for i in range(n_files):
        folder = root / f"part{i // 500:03d}"
        folder.mkdir(parents=True, exist_ok=True)
        paragraphs = []
        for _ in range(PARAGRAPHS_PER_FILE):
            body = " ".join(rng.choices(words, weights, k=rng.randint(140, 180)))
            paragraphs.append(textwrap.fill(body.capitalize() + ".", 80))
        (folder / f"f{i:06d}.txt").write_text("\n\n".join(paragraphs) + "\n")
    return n_files, words


def generate_text(root, mb, words, weights=None, seed=3):
    """Files of about 100 KB of paragraphs drawn from `words` (by weight, when given) until the
    folder holds `mb` MB; returns the MB written."""
    rng = random.Random(seed)
    root.mkdir(parents=True)
    written, i = 0, 0
    while written < mb * 1_000_000:
        paragraphs = []
        while sum(map(len, paragraphs)) < 100_000:
            body = " ".join(rng.choices(words, weights, k=rng.randint(140, 180)) if weights
                            else (next(words) for _ in range(rng.randint(140, 180))))
            paragraphs.append(textwrap.fill(body.capitalize() + ".", 80))
        text = "\n\n".join(paragraphs) + "\n"
        (root / f"f{i:05d}.txt").write_text(text)
        written += len(text)
        i += 1
    return written / 1_000_000


def distinct_words(seed=9):
    """Made-up words of 7 to 9 letters, each one new."""
    rng, seen = random.Random(seed), set()
    while True:
        word = "".join(rng.choices("abcdefghijklmnopqrstuvwxyz", k=rng.randint(7, 9)))
        if word not in seen:
            seen.add(word)
            yield word


def cold_ingest_costs(work, sizes, kinds=("prose", "distinct words")):
    """Seconds and peak memory per MB of a cold ingest command, prose and distinct words, beside
    tantivy's seconds on the same files."""
    from synthetic_corpus import vocabulary

    vocab = vocabulary()
    vexo_cli = [sys.executable, "-m", "vexo_retrieval"]
    small = work / "cold-small"
    small.mkdir()
    (small / "note.txt").write_text(SMALL_FILE)
    _, base_mb = timed_with_memory(vexo_cli + ["ingest", str(small), "--data-dir", str(work / "cold-small-data")])
    print(f"\ncold ingest per MB of text (peak memory above a one-file ingest command's {base_mb:,.0f} MB)\n")
    print("| text | MB | VEXO seconds | VEXO s/MB | VEXO peak | VEXO MB/MB | tantivy s/MB |")
    print("|---|---|---|---|---|---|---|")
    for mb in sizes:
        for kind in kinds:
            folder = work / f"cold-{kind.replace(' ', '-')}-{mb:g}"
            if kind == "prose":
                real_mb = generate_text(folder, mb, [w for w, _ in vocab], [c for _, c in vocab])
            else:
                real_mb = generate_text(folder, mb, distinct_words())
            seconds, peak = timed_with_memory(vexo_cli + ["ingest", str(folder), "--data-dir", str(folder) + "-data"])
            t = run(TANTIVY, "build", str(folder) + "-tantivy", folder)
            added = max(0.0, peak - base_mb)
            print(f"| {kind} | {real_mb:.1f} | {seconds:.1f} | {seconds / real_mb:.2f} | {peak:,.0f} MB | "
                  f"{added / real_mb:,.0f} | {t['process_s'] / real_mb:.2f} |")
            shutil.rmtree(folder)
            shutil.rmtree(str(folder) + "-data", ignore_errors=True)
            shutil.rmtree(str(folder) + "-tantivy", ignore_errors=True)


def text_tree_copy(source, dest):
    """The files of a real tree that VEXO reads as text (pictures aside), copied so both pipelines
    read the same files."""
    from vexo_retrieval import chunker, readers

    pictures = {".png", ".jpg", ".jpeg", ".gif", ".bmp", ".tiff", ".tif", ".webp", ".svg"}
    wanted = {e for e in chunker.TEXT_EXTENSIONS if e not in pictures}
    n = 0
    for folder, dirs, names in os.walk(source):
        for name in names:
            src = Path(folder) / name
            if src.suffix.lower() not in wanted or src.is_symlink() or not src.is_file():
                continue
            target = dest / src.relative_to(source)
            target.parent.mkdir(parents=True, exist_ok=True)
            shutil.copyfile(src, target)
            n += 1
    return n, sorted(wanted)


# ---- the table ------------------------------------------------------------------------------------

def row(name, vexo, tantivy, note=""):
    print(f"| {name} | {vexo} | {tantivy} | {note} |")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--chunks", type=int, default=100_000)
    ap.add_argument("--tree", default="/usr/share/doc")
    ap.add_argument("--keep", action="store_true", help="keep the work folder")
    ap.add_argument("--cold-mb", type=float, nargs="+", default=[10, 40],
                    help="MB of text for the cold-ingest-per-MB measures")
    ap.add_argument("--cold-only", action="store_true", help="only the cold-ingest-per-MB measures")
    ap.add_argument("--cold-kinds", nargs="+", choices=["prose", "distinct words"], default=["prose", "distinct words"],
                    help="which texts the cold-ingest-per-MB measures read")
    args = ap.parse_args()

    work = Path(tempfile.mkdtemp(prefix="vexo-scale-"))
    if args.cold_only:
        try:
            cold_ingest_costs(work, args.cold_mb, args.cold_kinds)
        finally:
            shutil.rmtree(work, ignore_errors=True)
        return
    try:
        gen = work / "generated"
        n_files, words = generate_folder(gen, args.chunks)
        small = work / "note.txt"
        small.write_text(SMALL_FILE)
        small.with_name("note2.txt").write_text(SMALL_FILE)
        query = " ".join(words[300:302])
        vexo_cli = [sys.executable, "-m", "vexo_retrieval"]
        data, empty = work / "vexo-data", work / "vexo-empty"
        tantivy_dir = work / "tantivy-index"

        first_s = timed(vexo_cli + ["ingest", str(gen), "--data-dir", str(data)])
        t_build = run(TANTIVY, "build", tantivy_dir, gen)
        held = run(VEXO_START, data, query)
        import sqlite3

        with sqlite3.connect(data / "corpus.db") as db:
            n_chunks = db.execute("SELECT COUNT(*) FROM chunks").fetchone()[0]
        print(f"\n{n_files:,} generated files; the store holds {n_chunks:,} chunks\n")
        print("| measure | VEXO | tantivy pipeline | note |")
        print("|---|---|---|---|")
        row("cold ingest of the generated folder (whole process)", f"{first_s:.1f} s ({n_files / first_s:,.0f} files/s)",
            f"{t_build['process_s']:.1f} s ({n_files / t_build['process_s']:,.0f} files/s, {t_build['chunks']:,} chunks)")

        empty_start = run(VEXO_START, empty, query)
        tantivy_start = run(TANTIVY, "start", tantivy_dir, query)
        row("new process to first answer (whole process)", f"{held['process_s']:.2f} s ({held['rss_mb']:,.0f} MB)",
            f"{tantivy_start['process_s']:.2f} s ({tantivy_start['rss_mb']:,.0f} MB)",
            f"empty store: {empty_start['process_s']:.2f} s, so +{held['process_s'] - empty_start['process_s']:.2f} s")

        tantivy_cli_add = run(TANTIVY, "add", tantivy_dir, small)
        search_cmd = vexo_cli + ["search", query, "--data-dir", str(data)]
        before_s = min(timed(search_cmd) for _ in range(3))
        cli_add_s, cli_add_mb = timed_with_memory(vexo_cli + ["ingest", str(small), "--data-dir", str(data)])
        row("add one 1.3 KB file from the command line (whole process)", f"{cli_add_s:.2f} s, {cli_add_mb:,.0f} MB peak",
            f"{tantivy_cli_add['process_s']:.2f} s")
        after_s = min(timed(search_cmd) for _ in range(3))
        row("search command after that change (whole process, best of 3)", f"{after_s:.2f} s",
            "", f"before the change: {before_s:.2f} s")

        more = work / "more"
        generate_folder(more, max(CHUNKS_PER_FILE, args.chunks // 20), seed=7)  # a twentieth more chunks
        more_s = timed(vexo_cli + ["ingest", str(more), "--data-dir", str(data)])
        after_more_s = min(timed(search_cmd) for _ in range(3))
        row("search command after ingesting a folder of a twentieth more chunks (best of 3)", f"{after_more_s:.2f} s",
            "", f"the ingest took {more_s:.2f} s; before any change: {before_s:.2f} s")

        add = run(VEXO_INGEST, data, small.with_name("note2.txt"), "zephyrine invoice")
        t_add = run(TANTIVY, "add", tantivy_dir, small)
        ratio = add["wall_s"] / t_add["wall_s"] if t_add["wall_s"] else float("inf")
        row("add one 1.3 KB file to the loaded store", f"{add['wall_s']:.3f} s, +{add['peak_mb']:,.0f} MB peak",
            f"{t_add['wall_s']:.3f} s, +{t_add['peak_mb']:,.0f} MB peak",
            f"{ratio:.1f}x tantivy's time; found after: {add['found']}")

        again = run(VEXO_INGEST, data, gen)
        t_again = run(TANTIVY, "reingest", tantivy_dir, gen)
        row("ingest the unchanged folder again", f"{again['wall_s']:.2f} s ({100 * again['wall_s'] / first_s:.1f}% of the first)",
            f"{t_again['wall_s']:.2f} s ({100 * t_again['wall_s'] / t_build['wall_s']:.0f}% of the first, in process)")

        if Path(args.tree).is_dir():
            tree = work / "tree"
            n_tree, extensions = text_tree_copy(Path(args.tree), tree)
            tree_s = timed(vexo_cli + ["ingest", str(tree), "--data-dir", str(work / "vexo-tree")])
            t_tree = run(TANTIVY, "build", work / "tantivy-tree", tree, json.dumps(extensions))
            row(f"cold ingest of {args.tree} ({n_tree:,} text files, whole process)",
                f"{n_tree / tree_s:,.0f} files/s ({tree_s:.1f} s)",
                f"{n_tree / t_tree['process_s']:,.0f} files/s ({t_tree['process_s']:.1f} s)")
        cold_ingest_costs(work, args.cold_mb, args.cold_kinds)
    finally:
        if args.keep:
            print(f"\nkept {work}")
        else:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
