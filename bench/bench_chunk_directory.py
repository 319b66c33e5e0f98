"""chunk_directory over a real tree: files per second and peak memory of the compiled walk and
chunker against a plain Python pipeline (os.walk, the same read_file, the plain Python chunker,
the same record layout). Each variant runs in a fresh process so its peak memory is its own.

    .venv/bin/python bench/bench_chunk_directory.py [TREE]   (default: the Python standard library)
"""

import hashlib
import json
import os
import resource
import subprocess
import sys
import sysconfig
import time

from _chunker_setup import chunker, reference_chunker


def plain_python_directory(dir_path, source_name):
    docs = []
    for root, dirs, files in os.walk(dir_path):
        dirs[:] = [d for d in dirs if d not in chunker.SKIP_DIRS and not d.startswith(".")]
        for name in sorted(files):
            dot = name.rfind(".")
            ext = name[dot:].lower() if 0 < dot < len(name) - 1 else ""
            if ext not in chunker.TEXT_EXTENSIONS:
                continue
            path = os.path.join(root, name)
            try:
                text = chunker.read_file(path)[0]
                if not text.strip():
                    continue
                prefix = hashlib.md5(path.encode("utf-8")).hexdigest()[:8]
                for i, c in enumerate(reference_chunker.chunk_text(text)):
                    docs.append({"doc_id": f"{prefix}:{name}:{i}", "title": name, "text": c["text"],
                                 "source_file": path, "source_name": source_name, "line": c["line_start"]})
            except (OSError, ValueError):
                continue
    return docs


def run_variant(variant, tree):
    start = time.perf_counter()
    if variant == "chunker":
        docs = chunker.chunk_directory(tree, "bench")[0]
    else:
        docs = plain_python_directory(tree, "bench")
    seconds = time.perf_counter() - start
    files = len({d["source_file"] for d in docs})
    peak_mb = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    print(json.dumps({"seconds": seconds, "files": files, "chunks": len(docs), "peak_mb": peak_mb}))


def measure(variant, tree):
    out = subprocess.run([sys.executable, __file__, "--variant", variant, tree], capture_output=True, text=True,
                         check=True)
    return json.loads(out.stdout.strip().splitlines()[-1])


def main():
    if "--variant" in sys.argv:
        i = sys.argv.index("--variant")
        run_variant(sys.argv[i + 1], sys.argv[i + 2])
        return
    tree = sys.argv[1] if len(sys.argv) > 1 else sysconfig.get_paths()["stdlib"]
    tree = os.path.realpath(tree)
    print(f"tree: {tree}")
    print(f"{'variant':<22}{'files':>7}{'chunks':>9}{'seconds':>9}{'files/s':>9}{'peak MB':>9}")
    for variant, label in [("python", "plain Python"), ("chunker", "chunk_directory")]:
        r = measure(variant, tree)
        print(f"{label:<22}{r['files']:>7}{r['chunks']:>9}{r['seconds']:>9.2f}{r['files'] / r['seconds']:>9.0f}"
              f"{r['peak_mb']:>9.0f}")


if __name__ == "__main__":
    main()
