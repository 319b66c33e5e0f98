import json
import sqlite3
import threading

import pytest

from vexo_retrieval.corpus_store import CorpusStore


@pytest.fixture
def data_dir(tmp_path):
    return str(tmp_path / "data")


@pytest.fixture
def store(engine, data_dir):
    return CorpusStore(data_dir)


def config_rows(store):
    return store._db.execute("SELECT key, value FROM project_config ORDER BY key").fetchall()


def test_fresh_database_gives_the_fallbacks(store):
    assert store.get_project_instructions() == ""
    assert store.get_llm_config() is None
    assert store.get_project_config("anything") is None
    assert store.get_project_config("anything", "fallback") == "fallback"
    assert store.get_project_config(key="anything", default=7) == 7
    assert config_rows(store) == []


def test_entries_outlast_the_process_and_are_read_afresh(store, data_dir):
    store.set_project_instructions("Cite the design notes first.")
    store.set_llm_config({"provider": "ollama", "model": "m"})
    store.set_project_config("wm:default:goal", "ship it")
    again = CorpusStore(data_dir)
    assert again.get_project_instructions() == "Cite the design notes first."
    assert again.get_llm_config() == {"provider": "ollama", "model": "m"}
    assert again.get_project_config("wm:default:goal") == "ship it"
    # Nothing is cached: a write through one store is seen by the other at once.
    again.set_project_config("wm:default:goal", "later")
    assert store.get_project_config("wm:default:goal") == "later"


def test_llm_config_is_written_as_default_json_text(store):
    config = {"provider": "openai", "model": None, "base_url": "http://h/", "temperature": 0.2,
              "max_tokens": 512, "label": "Zürich 😀"}
    store.set_llm_config(config)
    text = store.get_project_config("llm_config")
    assert text == json.dumps(config)
    assert text.startswith('{"provider": "openai", "model": null,') and "\\u00fc" in text and "\\ud83d" in text
    assert list(store.get_llm_config().items()) == list(config.items())


def test_llm_config_never_stores_a_provider_key(store, data_dir):
    given = {"provider": "openai", "api_key": "sk-secret-provider-key", "model": "m"}
    store.set_llm_config(given)
    assert given["api_key"] == "sk-secret-provider-key"  # the caller's map is left alone
    assert store.get_llm_config() == {"provider": "openai", "model": "m"}
    store._db.commit()
    for name in ("corpus.db", "corpus.db-wal"):
        path = f"{data_dir}/{name}"
        with open(path, "rb") as f:
            assert b"sk-secret-provider-key" not in f.read()


@pytest.mark.parametrize("write, read, expected", [
    (lambda s: s.set_project_instructions(""), lambda s: s.get_project_instructions(), ""),
    (lambda s: s.set_llm_config(None), lambda s: (s.get_llm_config(), s.get_project_config("llm_config")),
     (None, "null")),
    (lambda s: s.set_llm_config([1, "two"]), lambda s: s.get_llm_config(), [1, "two"]),
    (lambda s: s.set_project_config("n", 5), lambda s: s.get_project_config("n"), "5"),
    (lambda s: s.set_project_config("f", 2.5), lambda s: s.get_project_config("f"), "2.5"),
    (lambda s: s.set_project_config("instructions", "via the shared name space"),
     lambda s: s.get_project_instructions(), "via the shared name space"),
    (lambda s: s.set_project_config("llm_config", "{not json"), lambda s: s.get_llm_config(), None),
    (lambda s: s.set_project_config("Key", "upper"), lambda s: (s.get_project_config("key"),
                                                                s.get_project_config("Key")), (None, "upper")),
])
def test_values_come_back_as_stored(store, write, read, expected):
    write(store)
    assert read(store) == expected


def test_writing_a_key_twice_leaves_one_row_with_the_later_value(store):
    store.set_project_config("k", "first")
    store.set_project_config(key="k", value="second")
    store.set_project_instructions(text="one")
    store.set_project_instructions("two")
    assert config_rows(store) == [("instructions", "two"), ("k", "second")]


@pytest.mark.parametrize("write, error", [
    (lambda s: s.set_project_config("k", None), sqlite3.IntegrityError),
    (lambda s: s.set_project_instructions(None), sqlite3.IntegrityError),
    (lambda s: s.set_project_config("k", {"a": 1}), sqlite3.ProgrammingError),
    (lambda s: s.set_project_config("k", [1]), sqlite3.ProgrammingError),
    (lambda s: s.set_llm_config({"provider": {1, 2}}), TypeError),
    (lambda s: s.set_llm_config({"o": object()}), TypeError),
])
def test_a_failed_write_keeps_the_earlier_value_and_frees_the_lock(store, write, error):
    store.set_project_config("k", "kept")
    store.set_project_instructions("kept")
    store.set_llm_config({"provider": "kept"})
    before = config_rows(store)
    with pytest.raises(error):
        write(store)
    assert config_rows(store) == before
    assert not store._db_lock.locked() and not store._db.in_transaction
    store.set_project_config("k", "after")  # the lock is usable again
    assert store.get_project_config("k") == "after"


def test_writers_wait_for_the_database_lock(store):
    done = threading.Event()
    with store._db_lock:
        writer = threading.Thread(target=lambda: (store.set_project_config("k", "v"), done.set()))
        writer.start()
        assert not done.wait(0.2)
        assert store.get_project_config("k") is None  # readers take no lock
    writer.join(60)
    assert done.is_set() and store.get_project_config("k") == "v"


def test_removing_all_sources_leaves_the_configuration(store):
    store.add_chunks("s", "file", "/f", [{"doc_id": "d1", "title": "t", "text": "some text"}])
    store.set_project_config("k", "v")
    store.remove_all()
    assert store.get_project_config("k") == "v"
