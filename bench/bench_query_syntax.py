"""Parsing speed of the query syntax and negation on long queries: the compiled scanners against
the same rules written with Python's re (tests/reference_query_syntax.py), on a 100,000-word
query mixing every element and on inputs that make a backtracking engine work hard; then the
search road's whole reading (exclusions, then the syntax) on inputs that would make a scan for
each excluded element rescan the rest of the text.

    .venv/bin/python bench/bench_query_syntax.py
"""

import random
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests"))

import reference_query_syntax as reference  # noqa: E402
from vexo_retrieval._negation import parse_negation  # noqa: E402
from vexo_retrieval._search_syntax import parse_query  # noqa: E402
from vexo_retrieval._tool_gateway import no_hits_reason  # noqa: E402  (reads the query as the road does)


def mixed_query(words, seed=3):
    rng = random.Random(seed)
    pieces = ["alpha", "beta", "NOT gamma", "-delta", '"exact phrase"', "title:intro", "(x OR y OR z)", "!eps",
              'type:"a b"', "well-known", "-5", "(single)"]
    out, count = [], 0
    while count < words:
        piece = rng.choice(pieces)
        out.append(piece)
        count += len(piece.split())
    return " ".join(out)


def timed(fn, text):
    start = time.perf_counter()
    fn(text)
    return time.perf_counter() - start


def row(name, text, reference_text=None):
    reference_text = reference_text or text
    ours_q = timed(parse_query, text)
    ours_n = timed(parse_negation, text)
    ref_q = timed(reference.parse_query, reference_text)
    ref_n = timed(reference.parse_negation, reference_text)
    size = f"{len(text.split()):,} words / {len(text):,} chars"
    ref_size = "" if reference_text is text else f" (re on {len(reference_text):,} chars)"
    print(f"{name:34} {size:>30} {ours_q * 1e3:10.1f} {ref_q * 1e3:10.1f} {ours_n * 1e3:10.1f} {ref_n * 1e3:10.1f}"
          f"{ref_size}")


def main():
    print(f"{'input':34} {'size':>30} {'parse ms':>10} {'re ms':>10} {'negate ms':>10} {'re ms':>10}")
    row("mixed syntax", mixed_query(100_000))
    row("plain words", " ".join(["retrieval"] * 100_000))
    # Unclosed groups: a backtracking \(([^)]+)\) rescans the rest of the text from every "(".
    row("100,000 unclosed '('", "(w " * 100_000, "(w " * 10_000)
    # One group whose long blank runs a backtracking \s+OR\s+ split rescans from every blank.
    row("blank runs inside a group", "(a" + " " * 200_000 + "b)", "(a" + " " * 10_000 + "b)")

    print(f"\n{'the search road reads':34} {'size':>30} {'ms':>10}")
    for name, text in [("mixed syntax", mixed_query(100_000)),
                       ("100,000 '-(' never closed", " -(" * 100_000),
                       ("100,000 'NOT (' never closed", " NOT (" * 100_000),
                       ("100,000 'NOT(' never closed", " NOT(" * 100_000),
                       ("100,000 '-\"' never closed", ' -"a' * 100_000),
                       ("100,000 'not \"' closed", ' not "a"' * 100_000),
                       ("100,000 '-title:'", " -title:" * 100_000),
                       ("100,000 excluded groups", " -(a OR b)" * 33_333)]:
        size = f"{len(text.split()):,} words / {len(text):,} chars"
        print(f"{name:34} {size:>30} {timed(no_hits_reason, text) * 1e3:10.1f}")


if __name__ == "__main__":
    main()
