"""Incremental changes to the pipeline's index answer exactly as a fresh build over the same
documents: removals, additions and replacements in random batches, compared query by query
(ids, bit-identical scores, every explained signal) and attribute by attribute; the saved index
loads back to the same answers, and a damaged or foreign file is refused."""

import os
import random

import pytest

import vexo_retrieval._engine as engine

WORDS = [f"w{i}" for i in range(160)] + [
    "data", "base", "database", "net", "work", "network", "install", "guide", "report", "river", "bank",
]


def make_doc(rng, n_words):
    weights = [1.0 / (i + 1) for i in range(len(WORDS))]  # Zipf: ties of df and long postings
    words = rng.choices(WORDS, weights=weights, k=n_words)
    if rng.random() < 0.05:
        words += [rng.choice(WORDS)] * rng.randint(250, 300)  # a term frequency past one byte
    title = " ".join(rng.choices(WORDS[:40], k=rng.randint(0, 3)))
    if rng.random() < 0.2:
        title += ".md"
    return {"title": title, "text": " ".join(words)}


def make_queries(rng, docs):
    queries = ["data base", "database", "net work report", "river bank install guide", "zzz unknown",
               " ".join(WORDS[:15]), " ".join(WORDS[20:34]) + " data base"]
    texts = [d["text"].split() for d in docs.values()]
    for _ in range(40):
        words = rng.choice(texts)
        start = rng.randrange(max(1, len(words) - 3))
        queries.append(" ".join(words[start:start + rng.randint(1, 4)]))  # phrases from the texts
    for _ in range(20):
        queries.append(" ".join(rng.choices(WORDS, k=rng.randint(1, 5))))
    titles = [d["title"] for d in docs.values() if d["title"]]
    queries += rng.sample(titles, min(10, len(titles)))
    return queries


def answers(queries):
    out = []
    for q in queries:
        out.append(engine.retrieve(q, top_k=10, explain=True))
        out.append(engine.retrieve(q, top_k=3, explain=True, weights={"title": 0.5, "phrase": 0.3}))
        out.append(engine.keyword_search(q, limit=50))
    return out


def attributes():
    return {
        "N": engine._N,
        "ids": list(engine._doc_ids),
        "titles": list(engine._doc_titles),
        "idf": list(engine._idf.items()),
        "postings": [(s, list(engine._postings_idx[s]), list(engine._postings_tf[s])) for s in engine._idf],
    }


def random_batch(rng, live, next_id):
    removed, added = [], []
    ids = list(live)
    for doc_id in rng.sample(ids, min(len(ids), rng.randint(0, 6))):
        if rng.random() < 0.5:
            removed.append(doc_id)
        else:
            added.append(doc_id)  # replaced: same id, new text
    for _ in range(rng.randint(0, 6)):
        added.append(f"n{next_id[0]}")
        next_id[0] += 1
    docs = [(doc_id, make_doc(rng, rng.randint(0, 40))) for doc_id in added]
    return removed, docs


def apply_batch(live, removed, docs):
    for doc_id in removed:
        live.pop(doc_id, None)
    for doc_id, doc in docs:
        live.pop(doc_id, None)  # a replacement goes to the end, as a fresh build of the store lists it
        live[doc_id] = doc
    engine._apply_changes(removed, [(i, d["title"], d["text"]) for i, d in docs], "epoch", 1)


@pytest.fixture
def manual_upkeep():
    engine._auto_maintenance = False
    yield
    engine._join_maintenance()
    engine._auto_maintenance = True
    engine._stages.update({"spatial": False, "routing": False})
    engine._idf.clear()


def fresh_answers(live, queries):
    engine.index_corpus(dict(live))
    return answers(queries), attributes()


@pytest.mark.parametrize("seed", range(6))
def test_random_changes_answer_as_a_fresh_build(seed, manual_upkeep):
    rng = random.Random(seed)
    live = {f"d{i}": make_doc(rng, rng.randint(5, 60)) for i in range(300)}
    queries = make_queries(rng, live)
    engine.index_corpus(dict(live))
    next_id = [0]
    for _ in range(12):
        apply_batch(live, *random_batch(rng, live, next_id))
    # Out-of-date wave rows: candidates are fingerprinted at query time.
    stale, stale_attrs = answers(queries), attributes()
    engine._maintain()  # rows refreshed (or, past a quarter of rows removed, compacted)
    refreshed = answers(queries)
    expected, expected_attrs = fresh_answers(live, queries)
    assert stale_attrs == expected_attrs
    for got in (stale, refreshed):
        for i, (a, b) in enumerate(zip(got, expected)):
            assert a == b, (i, queries[i // 3])


def test_removing_most_documents_then_compacting(manual_upkeep):
    rng = random.Random(7)
    live = {f"d{i}": make_doc(rng, 30) for i in range(200)}
    queries = make_queries(rng, live)
    engine.index_corpus(dict(live))
    removed = list(live)[:150]
    apply_batch(live, removed, [])
    before = answers(queries)
    engine._maintain()  # 75% of rows removed: compacted
    assert answers(queries) == before
    expected, _ = fresh_answers(live, queries)
    assert before == expected


def test_every_document_removed_then_added_again(manual_upkeep):
    rng = random.Random(3)
    live = {f"d{i}": make_doc(rng, 20) for i in range(60)}
    queries = make_queries(rng, live)
    engine.index_corpus(dict(live))
    apply_batch(live, list(live), [])
    assert engine._N == 0 and not engine._indexed
    assert all(engine.retrieve(q) == [] for q in queries)
    docs = [(f"e{i}", make_doc(rng, 20)) for i in range(40)]
    apply_batch(live, [], docs)
    got = answers(queries)
    expected, _ = fresh_answers(live, queries)
    assert got == expected


@pytest.mark.parametrize("n_docs", [120, 2300])  # 2,300 documents: enough blocks for routing
def test_spatial_and_routing_answer_as_a_fresh_build(n_docs, manual_upkeep):
    rng = random.Random(n_docs)
    live = {f"d{i}": make_doc(rng, 20) for i in range(n_docs)}
    queries = make_queries(rng, live)[:40]
    engine.index_corpus(dict(live))
    next_id = [0]
    for _ in range(3):
        apply_batch(live, *random_batch(rng, live, next_id))
    engine._stages.update({"spatial": True, "routing": True})
    got = answers(queries)
    expected, _ = fresh_answers(live, queries)
    assert got == expected


def test_saved_index_loads_back_to_the_same_answers(tmp_path, manual_upkeep):
    rng = random.Random(11)
    live = {f"d{i}": make_doc(rng, 30) for i in range(150)}
    queries = make_queries(rng, live)
    engine.index_corpus(dict(live))
    assert engine._index_position() is None  # built from elsewhere: no position
    apply_batch(live, *random_batch(rng, live, [0]))
    engine._apply_changes(["d1"], [], "e-42", 17)
    live.pop("d1", None)
    assert engine._index_position() == ("e-42", 17)
    path = str(tmp_path / "index.bin")
    for upkeep_first in (False, True):  # saved with out-of-date wave rows, then with fresh ones
        if upkeep_first:
            engine._maintain()
        before, before_attrs = answers(queries), attributes()
        engine._save_index(path, "e-42", 17)
        engine.index_corpus({"x": {"title": "", "text": "something else"}})
        assert engine._index_position() is None
        assert engine._load_index(path) == ("e-42", 17)
        assert engine._index_position() == ("e-42", 17)
        assert engine._N == len(live) and engine._indexed
        assert answers(queries) == before and attributes() == before_attrs
    # Changes go on from a loaded index.
    apply_batch(live, ["d2"], [("d3", make_doc(rng, 10))])
    got = answers(queries)
    expected, _ = fresh_answers(live, queries)
    assert got == expected


def test_a_save_past_the_removal_share_writes_and_publishes_the_compacted_index(tmp_path, manual_upkeep):
    """A file carries its removed rows to every process that loads it, and commands run no upkeep:
    past the upkeep's share a save compacts first, and the stage modules show the compacted rows."""
    from vexo_retrieval import _wave

    rng = random.Random(3)
    live = {f"d{i}": make_doc(rng, 20) for i in range(100)}
    queries = make_queries(rng, live)
    engine.index_corpus(dict(live))
    removed = [f"d{i}" for i in range(30)]
    engine._apply_changes(removed, [], "e", 1)
    for doc_id in removed:
        live.pop(doc_id)
    before, before_attrs = answers(queries), attributes()
    assert _wave._power_spectra.shape[0] == 100  # the rows before the change, removed ones included
    path = str(tmp_path / "index.bin")
    engine._save_index(path, "e", 1)
    assert _wave._power_spectra.shape[0] == 70
    assert answers(queries) == before and attributes() == before_attrs
    engine.index_corpus({"x": {"title": "", "text": "something else"}})
    assert engine._load_index(path) == ("e", 1)
    assert _wave._power_spectra.shape[0] == 70
    assert answers(queries) == before and answers(queries) == fresh_answers(live, queries)[0]


def damaged_copies(data):
    yield "empty", b""
    yield "cut in the header", data[:20]
    yield "cut in the payload", data[: len(data) // 2]
    yield "last byte missing", data[:-1]
    # A byte of a chunk text too: the texts are checksummed apart from the rest, in parallel.
    for at in (9, len(data) // 3, data.index(b"beta delta") + 2, len(data) - 3):
        flipped = bytearray(data)
        flipped[at] ^= 0x40
        yield f"byte {at} flipped", bytes(flipped)
    other_format = bytearray(data)
    other_format[8] += 1  # the format number follows the 8-byte magic
    yield "another format", bytes(other_format)
    yield "another version", data.replace(b"0.1.0", b"9.9.9", 1)
    yield "not an index", b"hello world" * 100


def test_damaged_or_foreign_files_are_refused(tmp_path, manual_upkeep):
    engine.index_corpus({"a": {"title": "A", "text": "alpha beta gamma"}, "b": {"title": "", "text": "beta delta"}})
    path = str(tmp_path / "index.bin")
    engine._save_index(path, "ep", 5)
    data = open(path, "rb").read()
    engine.index_corpus({"z": {"title": "", "text": "zeta only"}})
    for name, content in damaged_copies(data):
        bad = tmp_path / "bad.bin"
        bad.write_bytes(content)
        assert engine._load_index(str(bad)) is None, name
        assert list(engine._doc_ids) == ["z"], name  # the index in use stays whole
    assert engine._load_index(str(tmp_path / "missing.bin")) is None
    assert engine._load_index(str(tmp_path)) is None  # a folder
    assert engine._load_index(path) == ("ep", 5)
    assert [h["doc_id"] for h in engine.retrieve("beta")] == ["b", "a"]


def test_save_failure_raises_and_leaves_the_old_file(tmp_path, manual_upkeep):
    engine.index_corpus({"a": {"title": "", "text": "alpha"}})
    path = tmp_path / "index.bin"
    engine._save_index(str(path), "ep", 1)
    old = path.read_bytes()
    with pytest.raises(OSError):
        engine._save_index(str(tmp_path / "no-such-dir" / "index.bin"), "ep", 2)
    assert path.read_bytes() == old
    assert [p.name for p in tmp_path.iterdir()] == ["index.bin"]  # no temporary file left


def test_direct_builds_forget_the_position(manual_upkeep):
    engine.index_corpus({"a": {"title": "", "text": "alpha"}})
    engine._apply_changes([], [("b", "", "beta")], "ep", 9)
    assert engine._index_position() == ("ep", 9)
    engine.add_to_index("c", "gamma")
    assert engine._index_position() is None
    engine._apply_changes([], [], "ep", 10)
    assert engine._index_position() == ("ep", 10)
    engine.index_corpus({"a": {"title": "", "text": "alpha"}})
    assert engine._index_position() is None


def test_queries_during_changes_see_one_whole_state(manual_upkeep):
    # A reader thread queries while changes and the upkeep run: every answer must be one a fresh
    # build of some state in the sequence gives, never a mix of two.
    import threading

    rng = random.Random(21)
    live = {f"d{i}": make_doc(rng, 25) for i in range(400)}
    queries = make_queries(rng, live)[:8]
    batches, states = [], [dict(live)]
    next_id = [0]
    for _ in range(6):
        removed, docs = random_batch(rng, live, next_id)
        for doc_id in removed:
            live.pop(doc_id, None)
        for doc_id, doc in docs:
            live.pop(doc_id, None)
            live[doc_id] = doc
        batches.append((removed, docs))
        states.append(dict(live))
    possible = [set() for _ in queries]
    for state in states:
        engine.index_corpus(state)
        for k, q in enumerate(queries):
            possible[k].add(repr(engine.retrieve(q, top_k=10, explain=True)))

    engine.index_corpus(states[0])
    engine._auto_maintenance = True
    done = threading.Event()
    seen = []

    def reader():
        while not done.is_set():
            for k, q in enumerate(queries):
                seen.append((k, repr(engine.retrieve(q, top_k=10, explain=True))))

    thread = threading.Thread(target=reader)
    thread.start()
    try:
        for removed, docs in batches:
            engine._apply_changes(removed, [(i, d["title"], d["text"]) for i, d in docs], "e", 1)
        engine._join_maintenance()
    finally:
        done.set()
        thread.join()
    assert seen and all(answer in possible[k] for k, answer in seen)
