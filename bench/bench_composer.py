"""Comprehensive answers: sections on the section pool against writing them one after another.

    .venv/bin/python bench/bench_composer.py [--sections 8] [--latency 0.2]

A fake backend takes `--latency` seconds per call (the network round trip of a hosted model).
Phase one is a single pass and the outline one call, so a run makes 2 + sections calls. With
four pool workers, eight sections take about two rounds instead of eight.
"""

import argparse
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests"))

from fake_llm import FakeBackend  # noqa: E402

from vexo_retrieval import answer_composer as ac  # noqa: E402


def backend(sections, latency, thread_safe):
    outline = "\n".join(f"{i}. Section topic {i}" for i in range(1, sections + 1))
    notes = " ".join(["finding"] * 320) + " [1] [2] [3]"
    fake = FakeBackend(rules=[("organizing research notes", outline), ("You are writing section", "Body [1].")],
                       default=notes, delay=latency)
    fake.thread_safe = thread_safe
    return fake


def timed(run):
    start = time.perf_counter()
    result = run()
    return time.perf_counter() - start, result


def composer_run(fake, streamed):
    c = ac.AnswerComposer()
    c.llm = fake
    results = [{"source": f"doc{i}.md", "text": "text", "score": 1.0} for i in range(5)]
    on_token = (lambda *a: None) if streamed else None
    return lambda: c.generate_comprehensive("question", results, on_token=on_token)


def hand_loop(fake, sections):
    """What a caller would write without the composer: one generate per step, in order."""
    def run():
        notes = fake.generate("question").text
        fake.generate("organizing research notes " + notes)
        return [fake.generate(f"You are writing section {i}").text for i in range(sections)]
    return run


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--sections", type=int, default=8)
    parser.add_argument("--latency", type=float, default=0.2)
    args = parser.parse_args()
    calls = 2 + args.sections

    rows = [
        ("composer, pooled sections (thread-safe backend)", composer_run(backend(args.sections, args.latency, True), False)),
        ("composer, pooled sections (serialised backend)", composer_run(backend(args.sections, args.latency, False), False)),
        ("composer, streamed sections", composer_run(backend(args.sections, args.latency, True), True)),
        ("plain loop of generate calls", hand_loop(backend(args.sections, args.latency, True), args.sections)),
    ]
    measured = [(name, timed(run)[0]) for name, run in rows]
    baseline = measured[-1][1]
    print(f"comprehensive answer: {args.sections} sections, {calls} backend calls of {args.latency * 1000:.0f} ms")
    print(f"{'way':<52}{'seconds':>9}{'rounds':>8}{'vs loop':>9}")
    for name, seconds in measured:
        print(f"{name:<52}{seconds:>9.2f}{seconds / args.latency:>8.1f}{baseline / seconds:>8.2f}x")

if __name__ == "__main__":
    main()
