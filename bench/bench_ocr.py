"""OCR speed and recall against pytesseract, the usual choice (one tesseract process per call).

    .venv/bin/python -m pip install -r bench/requirements.txt   # pytesseract (needs the tesseract program)
    .venv/bin/python bench/bench_ocr.py [--pages 20] [--drawings 8]

Upright pages: pages per second of the OCR cascade (`_raw_ocr`, Tesseract in process) on 1 and 4
threads, beside pytesseract's `image_to_string`. Angled-label drawings: labels recovered and
seconds per image of one plain Tesseract pass (pytesseract, and `_raw_ocr`) beside the two-pass
`_ocr_image` (plain pass, then the region pass with its rotation sweep). Same generated images.
"""

import argparse
import os
import random
import sys
import time
from concurrent.futures import ThreadPoolExecutor

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))

from ocr_fixtures import drawing, text_page  # noqa: E402
from vexo_retrieval import readers  # noqa: E402

WORDS = ("FLANGE VALVE GASKET PUMP BOLT NOZZLE SHAFT BEARING HOUSING COVER SEAL INLET OUTLET DRAIN VENT "
         "ELBOW REDUCER BRACKET").split()


def pages(count):
    rng = random.Random(7)
    return [text_page(lines=[" ".join(rng.choice(WORDS).title() for _ in range(5)) + f" {rng.randint(10, 999)}"
                             for _ in range(10)], size=(1000, 800)) for _ in range(count)]


def drawings(count):
    rng = random.Random(11)
    out = []
    for _ in range(count):
        labels, slots = [], [(80, 80), (600, 100), (550, 500), (250, 450), (900, 300), (100, 650)]
        for position in slots:
            angle = rng.choice([-1, 1]) * rng.randint(15, 25) if rng.random() < 0.7 else rng.randint(60, 72)
            labels.append((rng.choice(WORDS), angle, position))
        out.append((drawing(labels, size=(1300, 950)), [w for w, _, _ in labels]))
    return out


def timed(function, items, threads=1):
    start = time.perf_counter()
    if threads == 1:
        results = [function(item) for item in items]
    else:
        with ThreadPoolExecutor(threads) as pool:
            results = list(pool.map(function, items))
    return time.perf_counter() - start, results


def recovered(text, labels):
    tokens = {token.strip(".,:;|[]()") for token in text.split()}
    return sum(label in tokens for label in labels)


def row(name, *cells):
    print(f"{name:<42}" + "".join(f"{cell:>16}" for cell in cells))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--pages", type=int, default=20)
    parser.add_argument("--drawings", type=int, default=8)
    args = parser.parse_args()
    if not readers.HAS_TESSERACT:
        sys.exit("this build has no Tesseract")
    try:
        import pytesseract
    except ImportError:
        pytesseract = None
        print("pytesseract not installed: its rows are left out")

    text_pages = pages(args.pages)
    readers._raw_ocr(text_pages[0])  # the thread's engine loads its language data once
    print(f"\nUpright pages ({args.pages} of 1000x800, 10 lines each)")
    row("", "pages/s", "x pytesseract")
    baseline = None
    if pytesseract:
        seconds, _ = timed(pytesseract.image_to_string, text_pages)
        baseline = args.pages / seconds
        row("pytesseract image_to_string", f"{baseline:.1f}", "1.0")
    for threads in (1, 4):
        seconds, _ = timed(readers._raw_ocr, text_pages, threads)
        rate = args.pages / seconds
        row(f"vexo _raw_ocr, {threads} thread(s)", f"{rate:.1f}", f"{rate / baseline:.1f}" if baseline else "-")

    plans = drawings(args.drawings)
    total = sum(len(labels) for _, labels in plans)
    print(f"\nAngled-label drawings ({args.drawings} of 1300x950, {total} labels at 15-25 and 60-72 degrees)")
    row("", "labels found", "s/image")
    passes = [("vexo _raw_ocr (one plain pass)", lambda p: readers._raw_ocr(p)[0]),
              ("vexo _ocr_image (two passes)", lambda p: readers._ocr_image(p)[0])]
    if pytesseract:
        passes.insert(0, ("pytesseract image_to_string (one pass)", pytesseract.image_to_string))
    for name, function in passes:
        seconds, texts = timed(function, [p for p, _ in plans])
        found = sum(recovered(text, labels) for text, (_, labels) in zip(texts, plans))
        row(name, f"{found}/{total}", f"{seconds / len(plans):.2f}")


if __name__ == "__main__":
    main()
