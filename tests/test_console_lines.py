"""Console lines arrive whole: each is one write, so that another thread's line (the store's
start-up thread prints while the command or the host goes on) never lands inside it."""

import sys
import time

from vexo_retrieval import cli
from vexo_retrieval.corpus_store import CorpusStore


class Writes:
    """A console that keeps every write apart."""

    def __init__(self):
        self.writes = []

    def write(self, text):
        self.writes.append(text)
        return len(text)

    def flush(self):
        pass


def test_a_result_line_is_one_write(monkeypatch):
    console = Writes()
    monkeypatch.setattr(sys, "stdout", console)
    cli.say("  1.", 2.5, "notes.md")
    cli.say()
    assert console.writes == ["  1. 2.5 notes.md\n", "\n"]


def test_the_start_up_threads_lines_are_one_write_each(engine, tmp_path, monkeypatch):
    data_dir = str(tmp_path / "data")
    first = CorpusStore(data_dir)
    first.add_chunks("s", "file", "/f", [{"doc_id": "a", "title": "A", "text": "alpha"},
                                         {"doc_id": "b", "title": "B", "text": "beta"}])
    first._join_background()
    del first
    console = Writes()
    monkeypatch.setattr(sys, "stdout", console)
    store = CorpusStore(data_dir)
    deadline = time.monotonic() + 120  # generous: the machine may be busy
    while store.indexing:
        assert time.monotonic() < deadline, "start-up indexing did not end"
        time.sleep(0.01)
    assert console.writes[0] == "  Background indexing 2 chunks...\n"
    assert console.writes[1].startswith("  Background indexing complete: 2 chunks in ")
    assert console.writes[1].endswith("s\n") and console.writes[1].count("\n") == 1
