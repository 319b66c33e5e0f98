import hashlib
import json
import sqlite3
import threading
import time
from datetime import datetime, timezone

import pytest

from vexo_retrieval.corpus_store import CorpusStore

RECALLED_KEYS = ["memory_id", "text", "tags", "session_id", "source", "created_at", "updated_at", "expires_at",
                 "supersedes", "superseded_by", "recall_count", "score"]
LISTED_KEYS = ["memory_id", "text", "tags", "session_id", "source", "created_at", "superseded_by", "recall_count"]
MEMORY_KEYS = ["memory_id", "text", "tags", "session_id", "source", "created_at", "updated_at", "expires_at",
               "supersedes", "superseded_by", "recall_count", "last_recalled"]


@pytest.fixture
def data_dir(tmp_path):
    return str(tmp_path / "data")


@pytest.fixture
def store(engine, data_dir):
    return CorpusStore(data_dir)


def words(prefix, n):
    return [f"{prefix}{i}" for i in range(n)]


def sentence(*groups):
    return " ".join(w for g in groups for w in g)


def memory_row(store, memory_id):
    cur = store._db.execute("SELECT * FROM memories WHERE memory_id = ?", (memory_id,))
    row = cur.fetchone()
    return None if row is None else dict(zip([c[1] for c in store._db.execute("PRAGMA table_info(memories)")], row))


def chunk_row(store, doc_id):
    return store._db.execute("SELECT title, text, source_name, source_file, line, file_mtime FROM chunks "
                             "WHERE doc_id = ?", (doc_id,)).fetchone()


def scripted(engine, hits):
    """Makes the pipeline answer every query with the given (doc_id, score) pairs."""
    asked = []

    def retrieve(query, top_k=10):
        asked.append((query, top_k))
        return [{"doc_id": d, "score": s} for d, s in hits]

    engine.retrieve = retrieve
    return asked


# ---- storing ---------------------------------------------------------------------------------------

def test_store_writes_the_row_and_the_chunk(store, engine):
    text = "Deploys run on Kubernetes; the Zürich cluster is primary"
    memory_id = store.store_memory(text, ["ops", "Zürich", "ops", "😀"], "s1", "tool", "2099-01-01")
    normalised = " ".join(text.lower().split())
    assert memory_id == hashlib.sha256(normalised.encode()).hexdigest()[:16]
    row = memory_row(store, memory_id)
    assert row["text"] == text and row["session_id"] == "s1" and row["source"] == "tool"
    assert row["tags"] == '["ops", "Z\\u00fcrich", "ops", "\\ud83d\\ude00"]'
    assert row["expires_at"] == "2099-01-01" and row["created_at"] == row["updated_at"]
    assert datetime.fromisoformat(row["created_at"]).tzinfo == timezone.utc
    assert row["supersedes"] is None and row["superseded_by"] is None
    assert row["recall_count"] == 0 and row["last_recalled"] is None
    assert row["query_tokens"] == "cluster|deploys|is|kubernetes|on|primary|run|zürich"
    assert chunk_row(store, memory_id) == ("Memory: " + text, text, "agent_memory", "memory", None, None)
    assert store.total_chunks == 1
    assert memory_id in engine._doc_ids and engine._doc_titles[-1] == "Memory: " + text


@pytest.mark.parametrize("text, title", [
    ("x" * 100, "Memory: " + "x" * 60),
    ("ten chars!", "Memory: ten chars!"),
    ("é" * 61, "Memory: " + "é" * 60),
    ("", "Memory: "),
])
def test_title_is_the_first_sixty_characters(store, text, title):
    memory_id = store.store_memory(text)
    assert chunk_row(store, memory_id)[0] == title
    if not text:
        assert memory_id == hashlib.sha256(b"").hexdigest()[:16]


@pytest.mark.parametrize("tags", [None, []])
def test_no_tags_are_stored_as_an_empty_list(store, tags):
    memory_id = store.store_memory("plain fact", tags=tags)
    assert memory_row(store, memory_id)["tags"] == "[]"
    assert store.get_memory(memory_id)["tags"] == []


def test_storing_the_same_text_again_replaces_the_row_and_chunk(store):
    first = store.store_memory("The build uses CMake", session_id="a", source="x", expires_at="2099")
    store._db.execute("UPDATE memories SET recall_count = 5, last_recalled = 'then' WHERE memory_id = ?", (first,))
    store._db.commit()
    created = memory_row(store, first)["created_at"]
    second = store.store_memory("  the BUILD\tuses   cmake \n")
    assert second == first
    row = memory_row(store, first)
    assert row["text"] == "  the BUILD\tuses   cmake \n" and row["session_id"] is None and row["source"] == "agent"
    assert row["expires_at"] is None and row["recall_count"] == 0 and row["last_recalled"] is None
    assert row["created_at"] >= created
    assert chunk_row(store, first)[:2] == ("Memory: " + "  the BUILD\tuses   cmake \n",
                                           "  the BUILD\tuses   cmake \n")
    assert store._db.execute("SELECT COUNT(*) FROM memories").fetchone() == (1,)
    assert store.total_chunks == 1


def test_the_same_text_from_two_sessions_is_one_memory_of_the_later_session(store):
    # The id depends on the text alone, so the later store takes the row over.
    a = store.store_memory("Shared observation about caching", session_id="alpha")
    b = store.store_memory("Shared observation about caching", session_id="beta")
    assert a == b
    assert [m["session_id"] for m in store.list_memories()] == ["beta"]
    assert store.list_memories(session_id="alpha") == []


def test_tags_without_a_json_form_fail_before_anything_is_written(store):
    with pytest.raises(TypeError):
        store.store_memory("text", tags={"a", "b"})
    with pytest.raises(TypeError):
        store.store_memory("text", tags=[object()])
    assert store._db.execute("SELECT COUNT(*) FROM memories").fetchone() == (0,)
    assert not store._db_lock.locked()


def test_store_without_an_index_still_reaches_the_pipeline(store, engine):
    assert engine._indexed is False
    memory_id = store.store_memory("fact without any index")
    assert engine._doc_ids == [memory_id]


def test_store_failing_in_the_pipeline_keeps_the_committed_rows(store, engine):
    def broken(doc_id, text, title=""):
        raise RuntimeError("index down")

    engine.add_to_index = broken
    with pytest.raises(RuntimeError):
        store.store_memory("stored anyway")
    assert store._db.execute("SELECT COUNT(*) FROM memories").fetchone() == (1,)
    assert store.total_chunks == 1 and not store._db.in_transaction


def test_a_store_failing_part_way_leaves_nothing_behind(store):
    old = store.store_memory("alpha beta gamma delta", tags=["t"])
    store._db.execute("CREATE TRIGGER refuse BEFORE INSERT ON chunks WHEN NEW.doc_id != ? "
                      "BEGIN SELECT RAISE(ABORT, 'refused'); END".replace("?", f"'{old}'"))
    store._db.commit()
    with pytest.raises(sqlite3.IntegrityError):
        store.store_memory("alpha beta gamma epsilon", tags=["t"])
    # Neither the new row nor the supersede mark survives, and nothing waits for a later commit.
    assert not store._db.in_transaction and not store._db_lock.locked()
    store.set_project_config("k", "v")
    assert store._db.execute("SELECT memory_id, superseded_by FROM memories").fetchall() == [(old, None)]


# ---- supersede -----------------------------------------------------------------------------------

@pytest.mark.parametrize("shared, new_only, old_only, superseded", [
    (7, 6, 7, True),    # 7 of 20: 0.35
    (6, 7, 7, False),   # 6 of 20: 0.30
    (10, 0, 0, True),   # identical token sets
])
def test_a_similar_current_memory_with_a_shared_tag_is_superseded(store, shared, new_only, old_only, superseded):
    common = words("shared", shared)
    old = store.store_memory(sentence(common, words("old", old_only)), tags=["infra", "extra"])
    new = store.store_memory(sentence(common, words("new", new_only), ["again"] if not new_only else []),
                             tags=["infra"])
    assert (store.get_memory(new)["supersedes"] == old) is superseded
    assert (store.get_memory(old)["superseded_by"] == new) is superseded


def test_supersession_links_and_times(store):
    old = store.store_memory("alpha beta gamma delta", tags=["t"])
    new = store.store_memory("alpha beta gamma epsilon", tags=["t"])
    old_m, new_m = store.get_memory(old), store.get_memory(new)
    assert list(old_m) == MEMORY_KEYS
    assert new_m["supersedes"] == old and new_m["superseded_by"] is None
    assert old_m["superseded_by"] == new and old_m["updated_at"] == new_m["created_at"]
    assert old_m["created_at"] < old_m["updated_at"]


@pytest.mark.parametrize("old_tags, new_tags", [
    (["infra"], None),
    (["infra"], []),
    (["Infra"], ["infra"]),
    (["infra"], ["ops"]),
])
def test_no_supersede_without_a_shared_tag(store, old_tags, new_tags):
    old = store.store_memory("alpha beta gamma delta", tags=old_tags)
    new = store.store_memory("alpha beta gamma epsilon", tags=new_tags)
    assert store.get_memory(new)["supersedes"] is None
    assert store.get_memory(old)["superseded_by"] is None


@pytest.mark.parametrize("tag", ["Zürich", "😀", 'quote"d', "back\\slash", ""])
def test_tags_written_with_escapes_are_shared(store, tag):
    old = store.store_memory("alpha beta gamma delta", tags=["other", tag])
    new = store.store_memory("alpha beta gamma epsilon", tags=[tag])
    assert store.get_memory(new)["supersedes"] == old
    assert [m["memory_id"] for m in store.list_memories(tags=[tag])] == [new, old]


def test_a_tie_goes_to_the_candidate_read_first(store):
    first = store.store_memory("alpha beta gamma one", tags=["t"])
    second = store.store_memory("alpha beta gamma two", tags=["u", "t"])
    # second superseded first (0.6); make first current again to set up the tie
    store._db.execute("UPDATE memories SET superseded_by = NULL")
    store._db.commit()
    new = store.store_memory("alpha beta gamma three", tags=["t"])
    assert store.get_memory(new)["supersedes"] == first
    assert store.get_memory(second)["superseded_by"] is None


def test_stop_words_only_never_supersede_nor_are_superseded(store):
    empty = store.store_memory("the a of x y", tags=["t"])
    assert memory_row(store, empty)["query_tokens"] == ""
    new = store.store_memory("the a of z", tags=["t"])
    assert store.get_memory(new)["supersedes"] is None and store.get_memory(empty)["superseded_by"] is None


def test_a_memory_stored_again_never_supersedes_itself(store):
    memory_id = store.store_memory("Retries use exponential backoff", tags=["net"])
    again = store.store_memory("retries use EXPONENTIAL backoff", tags=["net", "x"])
    m = store.get_memory(again)
    assert again == memory_id and m["supersedes"] is None and m["superseded_by"] is None
    assert [r["memory_id"] for r in store.recall_memories("exponential backoff")] == [memory_id]


def test_a_memory_stored_again_supersedes_another_similar_one(store):
    other = store.store_memory("Retries use exponential backoff always", tags=["net"])
    memory_id = store.store_memory("Retries use exponential backoff", tags=["x"])
    again = store.store_memory("Retries use exponential backoff", tags=["net"])
    assert store.get_memory(again)["supersedes"] == other and again == memory_id
    assert store.get_memory(other)["superseded_by"] == memory_id


def test_candidates_with_unreadable_tags_are_skipped(store):
    old = store.store_memory("alpha beta gamma delta", tags=["t"])
    store._db.execute("UPDATE memories SET tags = '[\"t\"' WHERE memory_id = ?", (old,))
    store._db.commit()
    new = store.store_memory("alpha beta gamma delta", tags=["t", "u"])
    assert new == old  # same text: re-stored, own row not a candidate
    other = store.store_memory("alpha beta gamma delta epsilon", tags=["t"])
    assert store.get_memory(other)["supersedes"] == old  # the re-store wrote readable tags


@pytest.mark.parametrize("stored_tags, shares", [
    ('"t"', True),             # a text is a set of its characters
    ('{"t": 1}', True),        # a map is a set of its keys
    ('[1, "t"]', True),
    ('["1"]', False),
    ('null', False),
    ('5', False),
    ('[["t"]]', False),        # unhashable members: no set at all
])
def test_find_superseded_reads_stored_tags_as_a_set(store, stored_tags, shares):
    old = store.store_memory("alpha beta gamma delta", tags=["t"])
    store._db.execute("UPDATE memories SET tags = ? WHERE memory_id = ?", (stored_tags, old))
    store._db.commit()
    token_text = store._encode_tokens(store._query_token_set("alpha beta gamma delta"))
    assert (store._find_superseded_memory(["t", 1], token_text) == old) is shares


def test_token_helpers(store):
    assert CorpusStore._query_token_set("The cat of a x Dog") == {"cat", "dog"}
    assert store._encode_tokens({"é", "b", "a"}) == "a|b|é"
    assert store._encode_tokens(set()) == ""
    assert store._decode_tokens("") == set() and store._decode_tokens(None) == set()
    assert CorpusStore._decode_tokens("a|b|b") == {"a", "b"}


# ---- fetching and deleting -----------------------------------------------------------------------

def test_get_memory_of_an_unknown_id_is_none(store):
    assert store.get_memory("0" * 16) is None


def test_delete_removes_both_rows_but_not_the_indexed_document(store, engine):
    memory_id = store.store_memory("to be forgotten")
    store.add_chunks("s", "file", "/f", [{"doc_id": "d:1", "title": "t", "text": "document"}])
    assert store._is_memory_chunk(memory_id) and not store._is_memory_chunk("d:1")
    assert store.delete_memory(memory_id) is True
    assert store.delete_memory(memory_id=memory_id) is False
    assert store.get_memory(memory_id) is None and chunk_row(store, memory_id) is None
    assert not store._is_memory_chunk(memory_id)
    assert store.total_chunks == 1 and memory_id in engine._doc_ids


def test_a_document_chunk_with_a_memory_id_is_not_a_memory_chunk(store):
    store.add_chunks("s", "file", "/f", [{"doc_id": "abcdef0123456789", "title": "t", "text": "x"}])
    assert not store._is_memory_chunk("abcdef0123456789")
    assert store.delete_memory("abcdef0123456789") is False
    assert chunk_row(store, "abcdef0123456789") is not None


# ---- recall --------------------------------------------------------------------------------------

def test_recall_returns_records_best_first_and_counts_each(store, engine):
    a = store.store_memory("rust borrow checker rules", tags=["lang"], session_id="s")
    b = store.store_memory("python borrow semantics differ", tags=["lang"])
    store.add_chunks("s", "file", "/f", [{"doc_id": "d:1", "title": "t", "text": "borrow checker document"}])
    asked = scripted(engine, [("d:1", 9.0), (a, 3.123456), (b, 1.0), (a, 2.000049)])
    first = store.recall_memories("borrow checker", limit=5)
    assert asked == [("borrow checker", 15)]
    assert [m["memory_id"] for m in first] == [a, b]
    assert list(first[0]) == RECALLED_KEYS
    assert first[0]["score"] == 2.0 and first[1]["score"] == 1.0  # later duplicate wins, 4 places
    assert first[0]["tags"] == ["lang"] and first[0]["session_id"] == "s"
    assert first[0]["recall_count"] == 1
    stamp = memory_row(store, a)["last_recalled"]
    second = store.recall_memories("borrow checker", limit=5)
    assert second[0]["recall_count"] == 2 and memory_row(store, a)["recall_count"] == 2
    assert memory_row(store, a)["last_recalled"] >= stamp
    assert memory_row(store, a)["last_recalled"] == memory_row(store, b)["last_recalled"]


@pytest.mark.parametrize("hits", [[], None, [("d:1", 1.0)]])
def test_recall_without_memory_hits_is_empty(store, engine, hits):
    store.add_chunks("s", "file", "/f", [{"doc_id": "d:1", "title": "t", "text": "x"}])
    engine.retrieve = lambda query, top_k=10: None if hits is None else [{"doc_id": d, "score": s} for d, s in hits]
    assert store.recall_memories("x") == []


def test_limit_zero_is_empty_and_changes_nothing(store, engine):
    a = store.store_memory("something to recall")
    asked = scripted(engine, [(a, 1.0)])
    assert store.recall_memories("something", limit=0) == []
    assert asked == [("something", 0)] and memory_row(store, a)["recall_count"] == 0


def test_only_the_first_twice_limit_memory_hits_are_examined(store, engine):
    ids = [store.store_memory(f"fact number {w}", tags=["t"]) for w in ["one", "two", "three", "four", "five"]]
    store._db.execute("UPDATE memories SET superseded_by = 'later' WHERE memory_id IN (?, ?, ?, ?)", ids[:4])
    store._db.commit()
    asked = scripted(engine, [(i, 1.0) for i in ids])
    assert store.recall_memories("fact", limit=2) == []
    assert asked[0][1] == 6
    assert [m["memory_id"] for m in store.recall_memories("fact", limit=3)] == [ids[4]]


def test_a_memory_chunk_without_its_row_is_skipped(store, engine):
    a = store.store_memory("orphaned chunk")
    b = store.store_memory("whole memory")
    store._db.execute("DELETE FROM memories WHERE memory_id = ?", (a,))
    store._db.commit()
    scripted(engine, [(a, 2.0), (b, 1.0)])
    assert [m["memory_id"] for m in store.recall_memories("x")] == [b]


def test_superseded_memories_only_on_request(store, engine):
    old = store.store_memory("alpha beta gamma delta", tags=["t"])
    new = store.store_memory("alpha beta gamma epsilon", tags=["t"])
    scripted(engine, [(old, 2.0), (new, 1.0)])
    assert [m["memory_id"] for m in store.recall_memories("alpha")] == [new]
    both = store.recall_memories("alpha", include_superseded=True)
    assert [(m["memory_id"], m["superseded_by"]) for m in both] == [(old, new), (new, None)]


@pytest.mark.parametrize("tags, session_id, expected", [
    (["lang", "missing"], None, ["a", "b"]),
    (["LANG"], None, []),
    ([], None, ["a", "b", "c"]),
    (None, "", ["a", "b", "c"]),
    (None, "s1", ["a"]),
    (["db"], "s1", []),
    (["db"], None, ["c"]),
])
def test_recall_filters_by_tags_and_session(store, engine, tags, session_id, expected):
    ids = {"a": store.store_memory("first alpha", tags=["lang", "x"], session_id="s1"),
           "b": store.store_memory("second bravo", tags=["lang"], session_id="s2"),
           "c": store.store_memory("third charlie", tags=["db"])}
    scripted(engine, [(ids[k], 1.0) for k in "abc"])
    names = {v: k for k, v in ids.items()}
    found = store.recall_memories("q", tags=tags, session_id=session_id)
    assert [names[m["memory_id"]] for m in found] == expected
    counted = {k for k in "abc" if memory_row(store, ids[k])["recall_count"]}
    assert counted == set(expected)


def test_recall_reports_unreadable_tags_as_none(store, engine):
    a = store.store_memory("broken tags memory", tags=["t"])
    store._db.execute("UPDATE memories SET tags = 'nope' WHERE memory_id = ?", (a,))
    store._db.commit()
    scripted(engine, [(a, 1.0)])
    assert store.recall_memories("x")[0]["tags"] == []
    assert store.recall_memories("x", tags=["t"]) == []


def test_hits_without_a_doc_id_or_score_fail_the_recall(store, engine):
    a = store.store_memory("memory")
    engine.retrieve = lambda query, top_k=10: [{"score": 1.0}]
    with pytest.raises(KeyError):
        store.recall_memories("x")
    engine.retrieve = lambda query, top_k=10: [{"doc_id": a}]
    with pytest.raises(KeyError):
        store.recall_memories("x")


def test_concurrent_recalls_each_count_once(store, engine):
    a = store.store_memory("shared memory")
    scripted(engine, [(a, 1.0)])
    threads = [threading.Thread(target=lambda: [store.recall_memories("x") for _ in range(20)]) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert memory_row(store, a)["recall_count"] == 80


def test_concurrent_stores_keep_every_memory_and_the_count(store):
    failures = []

    def worker(n):
        try:
            for i in range(25):
                store.store_memory(f"worker {n} fact {i}", tags=["shared"])
        except Exception as error:  # a thread's error would otherwise only be printed
            failures.append(error)

    threads = [threading.Thread(target=worker, args=(n,)) for n in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert failures == []
    assert store._db.execute("SELECT COUNT(*) FROM memories").fetchone() == (100,)
    assert store.total_chunks == 100 and not store._db.in_transaction


def test_a_recount_is_published_before_another_store_can_write(store):
    """The lost update behind a short count: one store's recount, published late, overwrote the
    newer count of a store that wrote in between. The first store is held inside its recount;
    the second either finishes (the fault) or waits for the database lock (sound): both are
    events, so nothing here is timed."""
    recount = store._count_chunks_db
    lock = store._db_lock
    first_recounting, release_first, second_moved = threading.Event(), threading.Event(), threading.Event()
    threads = {}

    def held_recount():
        count = recount()
        if threading.current_thread() is threads["first"] and not first_recounting.is_set():
            first_recounting.set()
            release_first.wait(60)
        return count

    class WatchedLock:
        def acquire(self, *args, **kwargs):
            if threading.current_thread() is threads.get("second") and lock.locked():
                second_moved.set()  # waits for the first store to publish its count
            return lock.acquire(*args, **kwargs)

        def release(self):
            lock.release()

        def locked(self):
            return lock.locked()

        __enter__ = acquire

        def __exit__(self, *exc):
            lock.release()

    store._count_chunks_db = held_recount
    store._db_lock = WatchedLock()

    def second():
        store.store_memory("second fact")
        second_moved.set()  # it wrote and published while the first was still counting

    threads["first"] = threading.Thread(target=store.store_memory, args=("first fact",))
    threads["second"] = threading.Thread(target=second)
    threads["first"].start()
    assert first_recounting.wait(60)
    threads["second"].start()
    assert second_moved.wait(60)
    release_first.set()
    for t in threads.values():
        t.join(60)
    assert store.total_chunks == 2 == store._db.execute("SELECT COUNT(*) FROM chunks").fetchone()[0]


# ---- listing -------------------------------------------------------------------------------------

def test_list_is_newest_first_with_session_and_tag_filters(store):
    a = store.store_memory("oldest", tags=["x"], session_id="s1")
    b = store.store_memory("middle", session_id="s2")
    c = store.store_memory("newest", tags=["y"], session_id="s1")
    listed = store.list_memories()
    assert [m["memory_id"] for m in listed] == [c, b, a] and list(listed[0]) == LISTED_KEYS
    assert [m["memory_id"] for m in store.list_memories(session_id="s1")] == [c, a]
    assert [m["memory_id"] for m in store.list_memories(tags=["x", "z"])] == [a]
    assert [m["memory_id"] for m in store.list_memories(session_id="", tags=[])] == [c, b, a]
    # the row limit comes before the tag filter
    assert store.list_memories(limit=2, tags=["x"]) == []
    assert memory_row(store, a)["recall_count"] == 0


def test_list_shows_superseded_and_expired_memories(store):
    old = store.store_memory("alpha beta gamma delta", tags=["t"], expires_at="2000-01-01")
    new = store.store_memory("alpha beta gamma epsilon", tags=["t"])
    listed = {m["memory_id"]: m for m in store.list_memories()}
    assert listed[old]["superseded_by"] == new and listed[new]["superseded_by"] is None


# ---- expiry --------------------------------------------------------------------------------------

def test_expiry_compares_times_as_text(store, engine):
    today = datetime.now(timezone.utc).date().isoformat()
    ids = {name: store.store_memory(f"memory {name}", expires_at=when) for name, when in [
        ("past", "2000-01-01T00:00:00+00:00"), ("today", today), ("never", None),
        ("future", "2999-01-01T00:00:00+00:00")]}
    scripted(engine, [(i, 1.0) for i in ids.values()])
    assert len(store.recall_memories("memory")) == 4  # expired memories are recalled until a pass
    assert store.cleanup_expired_memories() == 2
    left = {m["memory_id"] for m in store.list_memories()}
    assert left == {ids["never"], ids["future"]}
    assert {m["memory_id"] for m in store.recall_memories("memory")} == left
    assert chunk_row(store, ids["past"]) is None and store.total_chunks == 2
    assert ids["past"] in engine._doc_ids


def test_expiry_with_nothing_expired_leaves_the_count(store):
    store.store_memory("lasting", expires_at="2999")
    store._chunk_count = 12345
    assert store.cleanup_expired_memories() == 0
    assert store._chunk_count == 12345


def test_expiry_keeps_links_to_removed_memories(store):
    old = store.store_memory("alpha beta gamma delta", tags=["t"])
    new = store.store_memory("alpha beta gamma epsilon", tags=["t"], expires_at="2000")
    assert store.cleanup_expired_memories() == 1
    assert store.get_memory(old)["superseded_by"] == new
    assert store.recall_memories("alpha", include_superseded=False) == []


def test_expiry_of_more_memories_than_one_statement_may_bind(store):
    n = 40000  # above SQLite's default limit of 32766 bound parameters
    ids = [f"{i:016x}" for i in range(n)]
    store._db.executemany("INSERT INTO memories (memory_id, text, created_at, updated_at, expires_at) "
                          "VALUES (?, 'x', 't', 't', '2000')", [(i,) for i in ids])
    store._db.executemany("INSERT INTO chunks (doc_id, title, text, source_name, source_file) "
                          "VALUES (?, 't', 'x', 'agent_memory', 'memory')", [(i,) for i in ids])
    store._db.commit()
    kept = store.store_memory("kept memory")
    assert store.cleanup_expired_memories() == n
    assert store._db.execute("SELECT memory_id FROM memories").fetchall() == [(kept,)]
    assert store.total_chunks == 1 and not store._db_lock.locked()


def test_expiry_waits_for_the_database_lock(store):
    store.store_memory("expired", expires_at="2000")
    result = []
    with store._db_lock:
        t = threading.Thread(target=lambda: result.append(store.cleanup_expired_memories()))
        t.start()
        time.sleep(0.2)
        assert result == []
    t.join(60)
    assert result == [1]


# ---- through the real pipeline -------------------------------------------------------------------

def test_memories_are_found_by_recall_and_search_and_after_a_restart(real_pipeline, data_dir):
    store = CorpusStore(data_dir)
    store.add_chunks("docs", "file", "/docs/a.txt", [
        {"doc_id": f"aaaa:a.txt:{i}", "title": "a.txt", "text": f"general notes about topic {i} and more"}
        for i in range(20)])
    memory_id = store.store_memory("The staging database password rotates every Tuesday", tags=["ops"])
    assert real_pipeline.retrieve("staging database rotates", top_k=3)[0]["doc_id"] == memory_id
    found = store.recall_memories("when does the staging password rotate", limit=3)
    assert [m["memory_id"] for m in found] == [memory_id] and found[0]["score"] > 0

    restarted = CorpusStore(data_dir)
    deadline = time.monotonic() + 120  # generous: the machine may be busy
    while restarted.indexing:
        assert time.monotonic() < deadline, "start-up indexing did not end"
        time.sleep(0.01)
    again = restarted.recall_memories("staging password", limit=3)
    assert [m["memory_id"] for m in again] == [memory_id] and again[0]["recall_count"] == 2
    assert restarted.get_memory(memory_id)["tags"] == ["ops"]
    assert json.loads(restarted._db.execute("SELECT tags FROM memories").fetchone()[0]) == ["ops"]
