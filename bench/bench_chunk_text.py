"""chunk_text throughput: the compiled chunker against a plain Python chunker written from the
same rules (str.find searches to the end of the text, re for paragraphs, sentences and names).

    .venv/bin/python bench/bench_chunk_text.py [--mb 4]
"""

import argparse
import random
import time

from _chunker_setup import chunker, reference_chunker

NAMES = ["Kestrel Bay", "Tolland", "Marguerite", "Harbour Office", "Oswin", "Lake Varra", "Bexley"]
WORDS = ("the a of to and in ledger boats grain harbour tide fee paid north river lamp road mill stone "
         "weather winter keeps sends leaves arrives quietly slowly every morning").split()


def prose(rng, size):
    """Paragraphs of 20-200 words in sentences, with names, separated by blank lines."""
    parts, total = [], 0
    while total < size:
        sentences = []
        for _ in range(rng.randint(2, 12)):
            words = [rng.choice(WORDS) for _ in range(rng.randint(4, 18))]
            if rng.random() < 0.5:
                words[rng.randrange(len(words))] = rng.choice(NAMES)
            sentences.append(" ".join(words).capitalize() + rng.choice(".!?"))
        para = " ".join(sentences)
        parts.append(para)
        total += len(para) + 2
    return "\n\n".join(parts)


def wrapped(text):
    """The same prose hard-wrapped at 70 columns: the overlap rebuilt from words never occurs
    literally, so every search for it misses."""
    out = []
    for para in text.split("\n\n"):
        line, lines = [], []
        for w in para.split():
            if sum(len(x) + 1 for x in line) + len(w) > 70:
                lines.append(" ".join(line))
                line = []
            line.append(w)
        lines.append(" ".join(line))
        out.append("\n".join(lines))
    return "\n\n".join(out)


def one_paragraph(text):
    """The prose as a single paragraph: cut by sentences into pieces, each located in the text."""
    return " ".join(text.split("\n\n"))


def best_seconds(fn, text, repeat):
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        fn(text)
        best = min(best, time.perf_counter() - start)
    return best


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--mb", type=float, default=4.0, help="size of the largest input")
    args = parser.parse_args()
    rng = random.Random(7)
    base = prose(rng, int(args.mb * 1_000_000))
    small = base[: len(base) // 4]
    inputs = [
        ("prose", small), ("prose", base), ("wrapped prose", wrapped(small)), ("wrapped prose", wrapped(base)),
        ("one paragraph", one_paragraph(small)), ("one paragraph", one_paragraph(base)),
    ]
    print(f"{'input':<15}{'MB':>6}{'chunks':>8}{'plain Python s':>16}{'MB/s':>8}{'chunker s':>11}{'MB/s':>8}"
          f"{'speed-up':>10}")
    for label, text in inputs:
        mb = len(text.encode("utf-8")) / 1e6
        chunks = chunker.chunk_text(text)
        repeat = 1 if mb > 2 else 3
        py = best_seconds(reference_chunker.chunk_text, text, repeat)
        native = best_seconds(chunker.chunk_text, text, 3)
        print(f"{label:<15}{mb:>6.1f}{len(chunks):>8}{py:>16.2f}{mb / py:>8.1f}{native:>11.3f}{mb / native:>8.1f}"
              f"{py / native:>9.1f}x")


if __name__ == "__main__":
    main()
