"""The bindings' share of the product's code lines, and how many `.attr(` calls the bindings make.

    .venv/bin/python bench/binding_share.py [--commit REV]

The rule:
- Files: those git tracks (without --commit also new files git does not ignore, read from the
  working tree; with --commit, the files of that commit).
- Product code: `core/` (C++ sources, headers and the .inc tables it compiles in), `bindings/`
  (.cpp, .hpp) and `src/` (.py). Tests, benchmarks, scripts, docs and build files are not counted.
- Lines: non-blank lines (a line holding only white space is blank); comments count as lines.
  All lines, blank ones included, are printed beside for reference.
- Share: lines of `bindings/` divided by lines of all product code.
- `.attr(` calls: occurrences of the text `.attr(` in `bindings/` (several on a line each count).
"""

import argparse
import os
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PARTS = {"core": ("core/", (".cpp", ".hpp", ".inc")),
         "bindings": ("bindings/", (".cpp", ".hpp")),
         "python": ("src/", (".py",))}


def git(*args):
    return subprocess.run(["git", "-C", ROOT, *args], capture_output=True, text=True, check=True).stdout


def part_of(path):
    for part, (folder, endings) in PARTS.items():
        if path.startswith(folder) and path.endswith(endings):
            return part
    return None


def files(commit):
    if commit:
        names = git("ls-tree", "-r", "--name-only", commit).splitlines()
        read = lambda path: git("show", f"{commit}:{path}")
    else:
        names = git("ls-files", "--cached", "--others", "--exclude-standard").splitlines()

        def read(path):
            with open(os.path.join(ROOT, path), encoding="utf-8", errors="replace") as f:
                return f.read()
    for path in names:
        part = part_of(path)
        if part and (commit or os.path.isfile(os.path.join(ROOT, path))):
            yield part, read(path)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--commit", help="count the files of this commit instead of the working tree")
    args = parser.parse_args()
    nonblank = dict.fromkeys(PARTS, 0)
    every = dict.fromkeys(PARTS, 0)
    attr_calls = 0
    for part, text in files(args.commit):
        lines = text.splitlines()
        every[part] += len(lines)
        nonblank[part] += sum(1 for line in lines if line.strip())
        if part == "bindings":
            attr_calls += text.count(".attr(")
    where = args.commit or "working tree"
    print(f"{where}: product code lines, non-blank (all lines)")
    for part in PARTS:
        print(f"  {part:<9} {nonblank[part]:>7,} ({every[part]:,})")
    share = 100 * nonblank["bindings"] / sum(nonblank.values())
    share_all = 100 * every["bindings"] / sum(every.values())
    print(f"bindings' share: {share:.1f}% of non-blank lines ({share_all:.1f}% of all lines)")
    print(f".attr( calls in bindings/: {attr_calls}")


if __name__ == "__main__":
    sys.exit(main())
