"""HTML and CSV reading speed through the text decoding decision, against Python's own.

    .venv/bin/python bench/bench_text_decoding.py [--compare NAME=/path/to/python] [--csv-mb 200]

The HTML files under /usr/share/doc (read_file: decoding by what the file declares, then its
words) and a generated CSV of --csv-mb MB saved as UTF-8 and as windows-1252 (read_file: the
decoding and the whole table parsed), the best of --runs rounds, in MB/s. Beside them what a user
would otherwise write: the bytes decoded with codecs (UTF-8, else windows-1252) and given to
html.parser or the csv module. Each build runs in its own process (`--compare` adds another build,
e.g. the main branch's .venv, to see what the decoding costs against before).
"""

import argparse
import csv
import glob
import io
import json
import os
import subprocess
import sys
import tempfile
import time
from html.parser import HTMLParser

WORDS = ("Zürich naïve “quoted” œuvre €5 crème brûlée retrieval index chunk table heading paragraph "
         "memory agent query answer citation source corpus").split()


def html_files():
    return sorted(p for p in glob.glob("/usr/share/doc/**/*.htm*", recursive=True) if os.path.isfile(p))


def write_csv(folder, megabytes):
    paths = {}
    row_count = 0
    rows = []
    for k in range(2000):
        rows.append(",".join(WORDS[(k * 7 + i * 3) % len(WORDS)] for i in range(8)) + f",{k}\r\n")
    block = "".join(rows)
    repeats = max(1, megabytes * 1_000_000 // len(block.encode()))
    for name, codec in (("utf-8", "utf-8"), ("windows-1252", "cp1252")):
        path = os.path.join(folder, f"table-{name}.csv")
        data = block.encode(codec)
        with open(path, "wb") as f:
            f.write(b"name,a,b,c,d,e,f,g,k\r\n")
            for _ in range(repeats):
                f.write(data)
        paths[name] = path
        row_count = repeats * len(rows)
    return paths, row_count


def best_of(runs, work):
    best = float("inf")
    for _ in range(runs):
        start = time.perf_counter()
        work()
        best = min(best, time.perf_counter() - start)
    return best


def python_text(data):
    try:
        return data.decode("utf-8")
    except UnicodeDecodeError:
        return data.decode("cp1252", errors="replace")


class Words(HTMLParser):
    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.words = []

    def handle_data(self, data):
        if not self.cdata_elem:
            self.words.append(data)


def python_html(path):
    with open(path, "rb") as f:
        parser = Words()
        parser.feed(python_text(f.read()))
        parser.close()
        return " ".join(" ".join(parser.words).split())


def python_csv(path):
    with open(path, "rb") as f:
        text = python_text(f.read())
    for _ in csv.reader(io.StringIO(text, newline="")):
        pass


def measure(kind, paths, runs):
    """MB/s of one build (kind "vexo") or of the Python reference (kind "python")."""
    if kind == "vexo":
        from vexo_retrieval import readers

        read = readers.read_file
        read_csv = readers.read_file
    else:
        read, read_csv = python_html, python_csv
    results = {}
    html = paths["html"]
    html_mb = sum(os.path.getsize(p) for p in html) / 1e6
    results["html"] = html_mb / best_of(runs, lambda: [read(p) for p in html])
    for name in ("utf-8", "windows-1252"):
        path = paths["csv"][name]
        results[f"csv {name}"] = os.path.getsize(path) / 1e6 / best_of(runs, lambda: read_csv(path))
    return results


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--compare", action="append", default=[], metavar="NAME=PYTHON")
    parser.add_argument("--csv-mb", type=int, default=200)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--worker", nargs=2, metavar=("KIND", "PATHS"), help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.worker:
        kind, paths_file = args.worker
        with open(paths_file) as f:
            paths = json.load(f)
        print(json.dumps(measure(kind, paths, args.runs)))
        return
    with tempfile.TemporaryDirectory() as folder:
        csv_paths, rows = write_csv(folder, args.csv_mb)
        paths = {"html": html_files(), "csv": csv_paths}
        paths_file = os.path.join(folder, "paths.json")
        with open(paths_file, "w") as f:
            json.dump(paths, f)
        html_mb = sum(os.path.getsize(p) for p in paths["html"]) / 1e6
        print(f"{len(paths['html'])} HTML files under /usr/share/doc ({html_mb:.1f} MB); "
              f"CSV of {rows:,} rows ({os.path.getsize(csv_paths['utf-8']) / 1e6:.0f} MB); best of {args.runs}, MB/s")
        columns = [("this build", "vexo", sys.executable)]
        columns += [(spec.split("=", 1)[0], "vexo", spec.split("=", 1)[1]) for spec in args.compare]
        columns.append(("codecs + html.parser / csv", "python", sys.executable))
        # The builds take turns, one read each per round, so that a busy spell of the machine
        # costs them alike; each keeps its best.
        figures = [{} for _ in columns]
        for _ in range(args.runs):
            for figure, (_, kind, python) in zip(figures, columns):
                done = subprocess.run([python, __file__, "--runs", "1", "--worker", kind, paths_file],
                                      capture_output=True, text=True, check=True)
                for row, value in json.loads(done.stdout).items():
                    figure[row] = max(figure.get(row, 0.0), value)
        width = max(len(name) for name, _, _ in columns) + 2
        print(f"{'':<22}" + "".join(f"{name:>{width}}" for name, _, _ in columns))
        for row in figures[0]:
            print(f"{row:<22}" + "".join(f"{figure[row]:>{width}.1f}" for figure in figures))


if __name__ == "__main__":
    main()
