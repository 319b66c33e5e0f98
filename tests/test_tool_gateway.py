"""The tool gateway's tools called directly: registration, argument checks, result shapes,
start-up, ingestion, weights, memories and resources. Stand-ins for the pipeline and the store
show the gateway's own rules; the real store and chunker run the ingestion paths."""

import os
import re
import inspect
import sqlite3
import subprocess
import sys
import json
import math
import threading
import time
from types import SimpleNamespace

import pytest

from git_server import git_http_server  # noqa: F401
from vexo_retrieval import _engine, corpus_store, tool_gateway as gw

pytestmark = pytest.mark.skipif(not gw._HAS_MCP, reason="needs the MCP library")

TOOLS = [
    ("search", {"query": None, "top_k": 20},
     "Search your indexed documents. Returns ranked results with title, text snippet, score, and source."),
    ("query", {"query": None, "top_k": 20}, "Search documents and optionally generate an LLM answer with citations."),
    ("ingest", {"paths": None, "name": None}, "Add files, directories, git repos, or URLs to the knowledge base."),
    ("list_sources", {}, "List all indexed sources with chunk counts."),
    ("delete_source", {"name": None}, "Remove a source and all its chunks from the knowledge base."),
    ("get_stats", {}, "Server statistics: chunks, sources, index health, pipeline info."),
    ("store_memory", {"text": None, "tags": None, "session_id": None}, "Store a fact or observation as a searchable memory."),
    ("recall_memory", {"query": None, "limit": 5, "tags": None}, "Recall stored memories by similarity."),
    ("search_explain", {"query": None, "top_k": 20}, "Search with per-result score breakdown."),
    ("set_weights", {"weights": None}, "Set fine-score signal weights for tuning retrieval quality."),
    ("get_weights", {}, "Get current fine-score signal weights."),
    ("set_source_authority", {"source_file": None, "weight": 1.0, "category": "custom"},
     "Set authority weight for a source file."),
    ("get_authority_summary", {}, "Get source authority summary: categories, weights, file counts."),
    ("set_working_memory", {"key": None, "value": None, "session_id": None},
     "Store a key-value pair in working memory (session scratchpad)."),
    ("get_working_memory", {"key": None, "session_id": None}, "Retrieve a value from working memory."),
]
REQUIRED = inspect.Parameter.empty


# ---- stand-ins ----------------------------------------------------------------------------------

class FakeStore:
    """The corpus store operations the tools call, over plain dicts."""

    def __init__(self, chunks=None):
        self.chunks = chunks or {}
        self.config = {}
        self.memories = {}
        self.batches = []
        self.recalls = []
        self.authority = []
        self.total_sources = 0
        self._db = None

    def get_chunks_batch(self, doc_ids):
        self.batches.append(list(doc_ids))
        return {d: self.chunks[d] for d in doc_ids if d in self.chunks}

    def get_project_config(self, key, default=None):
        return self.config.get(key, default)

    def set_project_config(self, key, value):
        self.config[key] = value

    def store_memory(self, text, tags=None, session_id=None):
        memory_id = f"m{len(self.memories)}"
        self.memories[memory_id] = {"memory_id": memory_id, "supersedes": "older" if tags else None}
        return memory_id

    def get_memory(self, memory_id):
        return self.memories.get(memory_id)

    def recall_memories(self, query, limit=10, tags=None):
        self.recalls.append((query, limit, tags))
        return [{"memory_id": "m0", "score": 1.0}]

    def set_authority(self, source_file, weight, category):
        self.authority.append((source_file, weight, category))


@pytest.fixture
def fresh_gateway(tmp_path, monkeypatch):
    """The gateway before its start-up, on a data directory of its own."""
    monkeypatch.setenv("VEXO_DATA_DIR", str(tmp_path / "data"))
    for name, value in [("_source_mgr", None), ("_expander", None), ("_answer_composer", None), ("_initialized", False)]:
        monkeypatch.setattr(gw, name, value)
    empty_pipeline()
    yield gw
    empty_pipeline()


def empty_pipeline():
    _engine._doc_ids.clear()
    _engine._indexed = False
    _engine._N = 0


@pytest.fixture
def started(fresh_gateway):
    gw._ensure_init()
    return gw


@pytest.fixture
def fake_store(monkeypatch):
    store = FakeStore()
    monkeypatch.setattr(gw, "_source_mgr", store)
    monkeypatch.setattr(gw, "_initialized", True)
    return store


@pytest.fixture
def fake_pipeline(monkeypatch, fake_store):
    """A pipeline whose hits the test sets; every retrieve call is recorded."""
    pipeline = SimpleNamespace(hits=[], calls=[], titles={})

    def retrieve(query, top_k=10, explain=False, weights=None):
        pipeline.calls.append({"query": query, "top_k": top_k, "explain": explain, "weights": weights})
        return list(pipeline.hits)

    monkeypatch.setattr(_engine, "_indexed", True)
    monkeypatch.setattr(_engine, "retrieve", retrieve)
    monkeypatch.setattr(_engine, "get_doc_title", lambda doc_id: pipeline.titles.get(doc_id, f"T-{doc_id}"))
    return pipeline


class FakeBackend:
    def __init__(self, reply="An answer [1].", error=None):
        self.reply, self.error, self.calls = reply, error, []

    def generate(self, prompt, system=None):
        self.calls.append((prompt, system))
        if self.error:
            raise self.error
        return SimpleNamespace(text=self.reply)


def with_backend(monkeypatch, backend, configured=True):
    composer = SimpleNamespace(configured=configured, llm=backend)
    monkeypatch.setattr(gw, "_answer_composer", composer)
    return backend


# ---- registration -------------------------------------------------------------------------------

def test_server_name_instructions_and_tools_in_order():
    assert gw.mcp.name == "VEXO"
    assert gw._mcp_kwargs == {"instructions": "The memory layer for AI agents. Search documents, store facts, recall knowledge."}
    assert gw.mcp.instructions == gw._mcp_kwargs["instructions"]
    tools = gw.mcp._tool_manager.list_tools()
    assert [t.name for t in tools] == [name for name, _, _ in TOOLS]
    for tool, (name, params, first_line) in zip(tools, TOOLS):
        signature = inspect.signature(getattr(gw, name))
        defaults = {p: (None if v.default is REQUIRED else v.default) for p, v in signature.parameters.items()}
        required = [p for p, v in signature.parameters.items() if v.default is REQUIRED]
        assert defaults == params
        assert sorted(tool.parameters.get("required", [])) == sorted(required)
        assert tool.description.splitlines()[0] == first_line


def test_descriptions_continue_after_a_blank_line_with_examples_indented():
    lines = gw.ingest.__doc__.splitlines()
    assert lines[1].strip() == "" and lines[2].strip() == "Examples:"
    text_indent = len(lines[2]) - len(lines[2].lstrip())
    for example in lines[3:6]:
        assert len(example) - len(example.lstrip()) == text_indent + 2
    assert "name=\"my-repo\"" in lines[4] and lines[4].strip().startswith('ingest(paths=["https://')
    assert "# boost phrase matching" in gw.set_weights.__doc__
    assert "Returns the stored value or null if not found." in gw.get_working_memory.__doc__


def test_resources_are_registered_with_their_descriptions():
    resources = {str(r.uri): r for r in gw.mcp._resource_manager.list_resources()}
    assert list(resources) == ["vexo://stats", "vexo://sources"]
    assert resources["vexo://stats"].description == "Server statistics as structured data."
    assert resources["vexo://sources"].description == "Source list with chunk counts."


def test_tool_error_is_the_gateways_own_class():
    assert gw.ToolError.__bases__ == (Exception,)
    assert gw.ToolError.__doc__ == "Raised when a tool encounters an error."


# ---- argument checks ----------------------------------------------------------------------------

BLANK_CASES = [
    (lambda: gw.search("   "), "Query cannot be empty"),
    (lambda: gw.query(""), "Query cannot be empty"),
    (lambda: gw.search_explain("\t\n"), "Query cannot be empty"),
    (lambda: gw.recall_memory(" "), "Query cannot be empty"),
    (lambda: gw.search(None), "Query cannot be empty"),
    (lambda: gw.store_memory("  "), "Memory text cannot be empty"),
    (lambda: gw.set_working_memory("   ", "v"), "Key cannot be empty"),
    (lambda: gw.get_working_memory(""), "Key cannot be empty"),
    (lambda: gw.set_source_authority(""), "source_file is required"),
    (lambda: gw.set_source_authority(None), "source_file is required"),
]


@pytest.mark.parametrize("call,message", BLANK_CASES)
def test_blank_arguments_fail_after_the_start_up(fresh_gateway, call, message):
    with pytest.raises(gw.ToolError, match=f"^{message}$"):
        call()
    assert gw._initialized and isinstance(gw._source_mgr, corpus_store.CorpusStore)


LONE = "\ud800"  # an unpaired surrogate: no UTF-8 form, yet a lenient JSON reader lets it through

INVALID_TEXT_CASES = [
    (lambda: gw.search("zebra " + LONE), "Query"),
    (lambda: gw.query(LONE), "Query"),
    (lambda: gw.search_explain(LONE + "x"), "Query"),
    (lambda: gw.recall_memory(LONE), "Query"),
    (lambda: gw.recall_memory("budget", tags=["ok", LONE]), "Tag"),
    (lambda: gw.store_memory("a fact " + LONE), "Memory text"),
    (lambda: gw.store_memory("a fact", session_id=LONE), "Session id"),
    (lambda: gw.set_working_memory("k", LONE), "Value"),
    (lambda: gw.get_working_memory(LONE), "Key"),
    (lambda: gw.set_source_authority(LONE), "source_file"),
    (lambda: gw.set_source_authority("a.pdf", 1.0, LONE), "Category"),
    (lambda: gw.ingest(["/tmp/" + LONE]), "Path"),
    (lambda: gw.ingest(["/tmp"], name=LONE), "Source name"),
    (lambda: gw.delete_source(LONE), "Source name"),
]


@pytest.mark.parametrize("call,what", INVALID_TEXT_CASES)
def test_text_without_a_utf8_form_is_refused_by_name(fresh_gateway, call, what):
    with pytest.raises(gw.ToolError, match=f"^{what} is not valid text: it holds an unpaired surrogate$"):
        call()
    assert gw.list_sources() == [] and gw._source_mgr.get_authority_summary() == {}


def test_a_blank_source_file_passes_and_a_failure_leaves_no_state(fake_store):
    with pytest.raises(gw.ToolError):
        gw.set_source_authority("")
    assert gw.set_source_authority(" ") == {"source_file": " ", "weight": 1.0, "category": "custom"}
    assert fake_store.authority == [(" ", 1.0, "custom")]


# ---- start-up -----------------------------------------------------------------------------------

def test_start_up_builds_the_services_once(fresh_gateway, tmp_path, monkeypatch):
    monkeypatch.setattr(corpus_store.CorpusStore, "get_llm_config", lambda self: None, raising=False)
    gw._ensure_init()
    store, graph = gw._source_mgr, gw._expander
    assert (tmp_path / "data" / "corpus.db").exists()
    assert store._expander is graph
    assert gw._answer_composer is not None and not gw._answer_composer.configured
    gw._ensure_init()
    assert gw._source_mgr is store


def test_an_empty_data_dir_fails_and_the_next_call_tries_again(fresh_gateway, monkeypatch, tmp_path):
    monkeypatch.setenv("VEXO_DATA_DIR", "")
    with pytest.raises(FileNotFoundError):
        gw.search("anything")
    assert not gw._initialized
    monkeypatch.setenv("VEXO_DATA_DIR", str(tmp_path / "later"))
    assert gw.search("anything") == []
    assert gw._initialized


def test_concurrent_first_calls_run_one_start_up(fresh_gateway, monkeypatch):
    built = []
    real = corpus_store.CorpusStore

    def slow_store(**kwargs):
        built.append(kwargs)
        time.sleep(0.2)
        return real(**kwargs)

    monkeypatch.setattr(corpus_store, "CorpusStore", slow_store)
    threads = [threading.Thread(target=gw.list_sources) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len(built) == 1 and gw._initialized


def test_start_up_waits_for_the_stores_first_indexing(fresh_gateway, monkeypatch):
    flags = iter([True, True, True, True, False])

    real = corpus_store.CorpusStore

    class Store:
        def __init__(self, data_dir):
            self._db = real(data_dir=data_dir)._db
            self._expander = None

        @property
        def _indexing(self):
            return next(flags)

        def get_llm_config(self):
            return None

    monkeypatch.setattr(corpus_store, "CorpusStore", Store)
    start = time.monotonic()
    gw._ensure_init()
    assert 0.15 < time.monotonic() - start < 30


@pytest.mark.parametrize("settings,expect", [
    ({"provider": "ollama", "model": None, "base_url": "http://127.0.0.1:9"}, "configured"),
    ({"provider": ""}, "unconfigured"),
    ({"model": "x"}, "unconfigured"),
    (["not", "a", "map"], "none"),
    ({"provider": "no-such-provider"}, "unconfigured"),
])
def test_saved_llm_settings_decide_the_composer(fresh_gateway, monkeypatch, settings, expect):
    monkeypatch.setattr(corpus_store.CorpusStore, "get_llm_config", lambda self: settings, raising=False)
    gw._ensure_init()
    composer = gw._answer_composer
    state = "none" if composer is None else ("configured" if composer.configured else "unconfigured")
    assert state == expect
    if expect == "configured":
        assert composer.provider == "ollama" and composer.llm.base_url == "http://127.0.0.1:9"


@pytest.mark.parametrize("local_works", [True, False])
def test_the_built_in_model_comes_before_saved_settings(fresh_gateway, monkeypatch, local_works):
    from vexo_retrieval import _llm, answer_composer, builtin_llm

    read = []
    monkeypatch.setattr(_llm, "LLAMA_CPP_AVAILABLE", True)
    monkeypatch.setattr(builtin_llm, "model_exists", lambda: True)
    real_get_llm = _llm.get_llm

    def get_llm(backend="local", **settings):
        if backend == "local":
            if not local_works:
                raise RuntimeError("no runtime")
            return SimpleNamespace(model="builtin", generate=None)
        return real_get_llm(backend, **settings)

    monkeypatch.setattr(answer_composer, "get_llm", get_llm)  # the composer's own binding of the layer

    def saved(self):
        read.append(True)
        return {"provider": "ollama", "base_url": "http://127.0.0.1:9"}

    monkeypatch.setattr(corpus_store.CorpusStore, "get_llm_config", saved)
    gw._ensure_init()
    assert gw._answer_composer.provider == ("local" if local_works else "ollama")
    assert read == ([] if local_works else [True])


def test_a_data_dir_starting_with_a_tilde_is_not_expanded(fresh_gateway, monkeypatch, tmp_path, capsys):
    """The data goes where the text says, and the start-up says in one line where that is: not the
    home folder a "~" seems to name."""
    monkeypatch.chdir(tmp_path)
    monkeypatch.setenv("VEXO_DATA_DIR", "~/vexo-data")
    gw._ensure_init()
    assert (tmp_path / "~" / "vexo-data" / "corpus.db").exists()
    noted = [line for line in capsys.readouterr().err.splitlines() if "VEXO_DATA_DIR" in line]
    assert noted == [f'VEXO_DATA_DIR begins with "~", which is not expanded: the data goes to {tmp_path}/~/vexo-data']


def test_a_data_dir_without_a_tilde_is_not_remarked_on(fresh_gateway, monkeypatch, tmp_path, capsys):
    monkeypatch.setenv("VEXO_DATA_DIR", str(tmp_path / "data~"))
    gw._ensure_init()
    assert "VEXO_DATA_DIR" not in capsys.readouterr().err


# ---- search and query ---------------------------------------------------------------------------

def hit(doc_id, score):
    return {"doc_id": doc_id, "score": score}


def test_search_shapes_hits_in_pipeline_order(fake_pipeline, fake_store):
    fake_store.chunks = {"a": {"text": "é" * 2500, "source_file": "/docs/a.md"}, "b": {"text": "short", "source_file": "b.txt"}}
    fake_pipeline.hits = [hit("a", 3.14159265), hit("missing", 2.0), hit("b", 1.00005)]
    results = gw.search("wave", top_k=7)
    assert results[0] == {"title": "T-a", "text": "é" * 1000, "score": 3.1416, "source": "/docs/a.md"}
    assert list(results[0]) == ["title", "text", "score", "source"]
    assert results[1] == {"title": "T-missing", "text": "", "score": 2.0, "source": ""}
    assert results[2]["score"] == round(1.00005, 4)
    assert fake_pipeline.calls[0]["top_k"] == 7 and fake_store.batches == [["a", "missing", "b"]]


def test_search_and_query_without_an_index_do_not_ask_the_pipeline(fake_pipeline, monkeypatch):
    monkeypatch.setattr(_engine, "_indexed", False)
    assert gw.search("x") == []
    assert gw.query("x") == {"results": [], "answer": None, "confidence": "NONE",
                             "no_answer_reason": "nothing is indexed yet: ingest first"}
    assert fake_pipeline.calls == []


@pytest.mark.parametrize("top_k,sent", [(20, 20), (10**6, 1000), (10**30, 1000), (0, 0), (-3, -3)])
def test_top_k_is_bounded(fake_pipeline, top_k, sent):
    fake_pipeline.hits = [hit("a", 1.0)]
    gw.search("x", top_k)
    gw.search_explain("x", top_k)
    assert [c["top_k"] for c in fake_pipeline.calls] == [sent, sent]


@pytest.mark.parametrize("scores,label", [
    ([9.0, 1.0], "MEDIUM"),
    ([5.0, 1.0, 1.0], "MEDIUM"),
    ([5.00004, 1.0, 1.0], "HIGH"),
])
def test_query_confidence_uses_the_unrounded_best_score(fake_pipeline, scores, label):
    fake_pipeline.hits = [hit(f"d{i}", s) for i, s in enumerate(scores)]
    result = gw.query("x")
    assert result["confidence"] == label and result["answer"] is None
    if label == "HIGH":
        assert result["results"][0]["score"] == 5.0


def test_query_prompt_numbers_ten_blocks_and_labels_by_title_or_source(fake_pipeline, fake_store, monkeypatch):
    backend = with_backend(monkeypatch, FakeBackend())
    fake_pipeline.hits = [hit(f"d{i}", 10.0 - i / 10) for i in range(15)]
    fake_pipeline.titles = {"d1": "", "d2": ""}
    fake_store.chunks = {f"d{i}": {"text": f"text {i}", "source_file": f"/s/{i}.md"} for i in range(15)}
    fake_store.chunks["d2"]["source_file"] = ""
    result = gw.query("what is  it?")
    prompt, system = backend.calls[0]
    assert system == "You are a research assistant. Answer based on the provided context only."
    assert prompt.startswith("Question: what is  it?\n\nContext:\n[1] T-d0:\ntext 0\n\n[2] /s/1.md:\ntext 1\n\n[3] :\ntext 2")
    assert "[10] T-d9:\ntext 9\n\nAnswer the question using ONLY the context above. Cite sources with [N] markers." in prompt
    assert "[11]" not in prompt
    assert len(result["results"]) == 15 and result["answer"] == "An answer [1]." and result["confidence"] == "HIGH"


EMPTY_REPLIES = {"empty reply": "", "blank reply": " \n\t "}


@pytest.mark.parametrize("composer,reason", [
    ("failing", "the language model failed: RuntimeError: down"),
    ("unconfigured", "no language model is configured (download the built-in model or save a provider's settings)"),
    ("none", "the answer composer could not be set up"),
    ("empty reply", "the language model returned no text"),
    ("blank reply", "the language model returned no text"),
])
def test_query_answer_is_null_when_the_backend_is_missing_or_fails(fake_pipeline, monkeypatch, composer, reason):
    asked = composer in ("failing", *EMPTY_REPLIES)
    backend = FakeBackend(reply=EMPTY_REPLIES.get(composer), error=None if composer in EMPTY_REPLIES else RuntimeError("down"))
    if composer == "none":
        monkeypatch.setattr(gw, "_answer_composer", None)
    else:
        with_backend(monkeypatch, backend, configured=asked)
    fake_pipeline.hits = [hit("a", 1.0)]
    result = gw.query("x")
    assert result["answer"] is None and len(result["results"]) == 1 and result["confidence"] == "MEDIUM"
    assert list(result) == ["results", "answer", "confidence", "no_answer_reason"]
    assert result["no_answer_reason"] == reason  # the agent learns why there is no answer
    assert len(backend.calls) == (1 if asked else 0)


# ---- explanation and weights --------------------------------------------------------------------

DEFAULTS = _engine.get_default_weights()


def test_search_explain_uses_saved_weights_and_cuts_text(fake_pipeline, fake_store):
    fake_store.chunks = {"a": {"text": "x" * 800, "source_file": "a.md"}}
    fake_pipeline.hits = [dict(hit("a", 2.5), signals={"phrase": 0.1}), hit("b", 1.0)]
    saved = dict(DEFAULTS, phrase=0.8)
    fake_store.config["fine_score_weights"] = json.dumps(saved)
    result = gw.search_explain("q ")
    assert result["query"] == "q " and result["weights"] == saved
    assert fake_pipeline.calls[0] == {"query": "q ", "top_k": 20, "explain": True, "weights": saved}
    first, second = result["results"]
    assert list(first) == ["title", "text", "source", "score", "signals"]
    assert first["text"] == "x" * 500 and first["signals"] == {"phrase": 0.1} and second["signals"] == {}


@pytest.mark.parametrize("saved", [None, "", "{not json", "{}"])
def test_search_explain_reports_defaults_without_usable_saved_weights(fake_pipeline, fake_store, saved):
    if saved is not None:
        fake_store.config["fine_score_weights"] = saved
    assert gw.search_explain("q")["weights"] == DEFAULTS


def test_set_weights_merges_onto_the_defaults_and_saves_json(fake_store):
    result = gw.set_weights({"phrase": 0.8})
    assert result == {"weights": dict(DEFAULTS, phrase=0.8), "status": "ok"}
    assert fake_store.config["fine_score_weights"] == json.dumps(dict(DEFAULTS, phrase=0.8))
    assert gw.get_weights() == {"weights": dict(DEFAULTS, phrase=0.8), "is_default": False}
    second = gw.set_weights({"title": 2})
    assert second["weights"]["phrase"] == DEFAULTS["phrase"] and second["weights"]["title"] == 2.0
    assert '"title": 2.0' in fake_store.config["fine_score_weights"]
    # what the parameter tells an agent is what the call just did
    described = gw.mcp._tool_manager.get_tool("set_weights").parameters["properties"]["weights"]["description"]
    assert described == ("Signal name to weight (a float >= 0); signals not given go back to their default weight, "
                         "not to one saved earlier.")


@pytest.mark.parametrize("weights,value", [
    ({"phrase": "0.5"}, 0.5), ({"phrase": " 1e-1 "}, 0.1), ({"phrase": 0}, 0.0), ({"phrase": True}, 1.0),
])
def test_set_weights_accepts_numbers_in_any_form(fake_store, weights, value):
    assert gw.set_weights(weights)["weights"]["phrase"] == value


@pytest.mark.parametrize("weights", [True, None, [("phrase", 1.0)], 0.5, "phrase"])
def test_set_weights_refuses_anything_but_a_map(fake_store, weights):
    with pytest.raises(gw.ToolError, match="^Weights must be a map of signal name to number$"):
        gw.set_weights(weights)
    assert "fine_score_weights" not in fake_store.config


SORTED_NAMES = "[" + ", ".join(f"'{n}'" for n in sorted(DEFAULTS)) + "]"


@pytest.mark.parametrize("weights,message", [
    ({"bogus": 1.0}, f"Unknown weight: bogus. Valid: {SORTED_NAMES}"),
    ({"phrase": "abc"}, "Weight 'phrase' must be a number"),
    ({"phrase": None}, "Weight 'phrase' must be a number"),
    ({"phrase": [1]}, "Weight 'phrase' must be a number"),
    ({"phrase": float("nan")}, "Weight 'phrase' must be a number"),
    ({"phrase": math.inf}, "Weight 'phrase' must be a number"),
    ({"phrase": "inf"}, "Weight 'phrase' must be a number"),
    ({"phrase": "1e999"}, "Weight 'phrase' must be a number"),
    ({"phrase": -0.1}, "Weight 'phrase' must be >= 0"),
    ({"phrase": -1, "bogus": 1}, "Weight 'phrase' must be >= 0"),
])
def test_set_weights_refuses_bad_entries_and_saves_nothing(fake_store, weights, message):
    with pytest.raises(gw.ToolError) as failure:
        gw.set_weights(weights)
    assert str(failure.value) == message
    assert "fine_score_weights" not in fake_store.config


@pytest.mark.parametrize("saved", [None, "", "[broken"])
def test_get_weights_falls_back_to_the_defaults(fake_store, saved):
    if saved is not None:
        fake_store.config["fine_score_weights"] = saved
    assert gw.get_weights() == {"weights": DEFAULTS, "is_default": True}


# ---- memories -----------------------------------------------------------------------------------

def test_store_memory_reports_a_cut_preview_and_what_it_superseded(fake_store):
    result = gw.store_memory("m" * 250, tags=["a"])
    assert result == {"memory_id": "m0", "stored": "m" * 100, "supersedes": "older"}
    assert gw.store_memory("plain")["supersedes"] is None


@pytest.mark.parametrize("limit,sent", [(5, 5), (10**9, 1000)])
def test_recall_memory_passes_the_query_and_a_bounded_limit(fake_store, limit, sent):
    assert gw.recall_memory(" budget", limit, ["x"]) == [{"memory_id": "m0", "score": 1.0}]
    assert fake_store.recalls == [(" budget", sent, ["x"])]


@pytest.mark.parametrize("session,key,composed,part", [
    (None, "task", "wm:default:task", "default"),
    ("", "task", "wm:default:task", "default"),
    ("default", "task", "wm:default:task", "default"),
    ("s1", " k ", "wm:s1: k ", "s1"),
    ("a:b", "c", "wm:a:b:c", "a:b"),
    ("a", "b:c", "wm:a:b:c", "a"),
])
def test_working_memory_keys(fake_store, session, key, composed, part):
    value = "v" * 300
    assert gw.set_working_memory(key, value, session) == {"key": key, "stored": "v" * 100, "session_id": part}
    assert fake_store.config == {composed: value}
    assert gw.get_working_memory(key, session) == {"key": key, "value": value, "session_id": part}


def test_working_memory_of_an_unknown_key_is_null(fake_store):
    assert gw.get_working_memory("never") == {"key": "never", "value": None, "session_id": "default"}


# ---- ingestion and sources (real store and chunker) ---------------------------------------------

@pytest.fixture
def corpus_dir(tmp_path):
    root = tmp_path / "corpus"
    root.mkdir()
    (root / "alpha.md").write_text("Zebras graze on the savanna near the river.\n")
    (root / "beta.txt").write_text("Lions hunt at dusk across the plains.\n")
    (root / "empty.txt").write_text("   \n")
    return root


def test_ingest_search_list_and_delete(started, corpus_dir):
    added = gw.ingest([str(corpus_dir) + "/"])
    assert list(added) == ["sources_added", "chunks", "files", "index_time_ms", "source_names", "files_without_text"]
    assert added["source_names"] == ["corpus"] and added["sources_added"] == 1 and added["chunks"] == 2 and added["files"] == 2
    assert added["files_without_text"] == [{"path": str(corpus_dir / "empty.txt"), "reason": "no text (read as txt)"}]
    assert isinstance(added["index_time_ms"], float)
    sources = gw.list_sources()
    # The path is stored as the place it names, absolute and normalised (the trailing slash goes).
    assert [(s["name"], s["type"], s["path"]) for s in sources] == [("corpus", "directory", str(corpus_dir))]
    assert list(sources[0]) == ["name", "type", "path", "chunks", "files", "ingested_at"]
    hits = gw.search("zebras savanna")
    assert hits[0]["source"].endswith("alpha.md") and hits[0]["title"] == "alpha.md"
    assert gw.delete_source("corpus") == {"removed": 1, "chunks_removed": 2}
    assert gw.list_sources() == []
    with pytest.raises(gw.ToolError, match="^Source not found: corpus$"):
        gw.delete_source("corpus")


class HeldWrite:
    """Another thread of the process holds the store's connection in an open write, as an ingest
    does while it writes its rows and term graph (seconds on a large corpus), until released."""

    def __init__(self, db):
        self._db, self._holding, self._release = db, threading.Event(), threading.Event()
        self._thread = threading.Thread(target=self._hold)

    def _hold(self):
        self._db.execute("INSERT INTO project_config (key, value) VALUES ('held', 'by a writer')")
        self._holding.set()
        self._release.wait(120)
        self._db.rollback()

    def __enter__(self):
        self._thread.start()
        assert self._holding.wait(60)
        return self

    def __exit__(self, *exc):
        self._release.set()
        self._thread.join(60)


def test_searches_and_lookups_are_answered_while_the_process_writes(started, corpus_dir):
    """They read through the connection the write held, and waited for it to end (here, with the
    write left open between calls, they failed with "database is locked")."""
    gw.ingest([str(corpus_dir)])
    gw.set_weights({"title": 2.0})
    gw.store_memory("The build server restarts every night.")
    gw.set_source_authority(str(corpus_dir / "alpha.md"), 2.0, "docs")
    with HeldWrite(gw._source_mgr._db):
        hits = gw.search("zebras savanna")
        explained = gw.search_explain("zebras savanna")
        stats = gw.get_stats()
        listed = gw.list_sources()
        authority = gw.get_authority_summary()
    assert hits[0]["source"].endswith("alpha.md")
    assert explained["results"][0]["source"].endswith("alpha.md") and explained["weights"]["title"] == 2.0
    assert stats["total_memories"] == 1 and stats["total_sources"] == 1 and [s["name"] for s in listed] == ["corpus"]
    assert authority == {"docs": {"count": 1, "weight": 2.0, "examples": ["alpha.md"]}}


def test_another_processes_rows_wait_for_the_index_this_process_holds(started, corpus_dir, tmp_path):
    """A search catches up with another process's commit when the index is free; while this
    process holds it (an ingest indexing), the search goes on with the index as it stands and
    the commit is taken by a later search."""
    gw.ingest([str(corpus_dir)])
    notes = tmp_path / "notes.md"
    notes.write_text("Okapis browse in the Ituri forest.\n")
    subprocess.run([sys.executable, "-m", "vexo_retrieval", "ingest", str(notes)], check=True, capture_output=True,
                   env=dict(os.environ, VEXO_DATA_DIR=str(gw._source_mgr._data_dir)), timeout=300)
    searched, holding = threading.Event(), threading.Event()

    def indexing():  # holds the index until the search is back (or for a minute)
        with gw._source_mgr._index_lock:
            holding.set()
            searched.wait(60)

    holder = threading.Thread(target=indexing)
    holder.start()
    holding.wait(60)
    try:
        during = gw.search("okapis ituri")
    finally:
        searched.set()
        holder.join(60)
    assert during == []
    assert gw.search("okapis ituri")[0]["title"] == "notes.md"


# Another process that committed its rows and then holds corpus.db's write lock, as an ingest does
# while it builds its term graph; on a line on standard input it lets go, builds the graph as that
# ingest would, and ends.
WRITER_HOLDING_THE_LOCK = """
import sqlite3, sys
from vexo_retrieval.corpus_store import CorpusStore
from vexo_retrieval.term_graph import TermGraph
data_dir = sys.argv[1]
store = CorpusStore(data_dir)
store.add_chunks("okapis", "file", "/notes/okapis.md", [
    {"doc_id": "okapis:0", "title": "okapis.md", "text": "Okapis browse in the Ituri forest at dawn."}])
hold = sqlite3.connect(data_dir + "/corpus.db", isolation_level=None)
hold.execute("BEGIN IMMEDIATE")
print("holding", flush=True)
sys.stdin.readline()
hold.execute("ROLLBACK")
TermGraph(store._db).build_from_corpus(store._db)
print("built", flush=True)
"""


def said(process, line):
    """Whether the process says `line` before it ends (its console lines come first)."""
    return any(got == line for got in iter(process.stdout.readline, ""))


def graph_tables(db_path):
    conn = sqlite3.connect(db_path)
    try:
        edges = sorted(conn.execute("SELECT term1, term2, pmi FROM cooccurrence"))
        hubs = list(conn.execute("SELECT term, degree, diversity FROM hub_terms ORDER BY rowid"))
        return edges, hubs
    finally:
        conn.close()


def full_graph_build(db_path, tmp_path):
    """The graph a build counting every row leaves, over a copy of the database as it stands."""
    from vexo_retrieval import _sqlite
    from vexo_retrieval.term_graph import TermGraph

    copy = str(tmp_path / "full-build.db")
    with sqlite3.connect(db_path) as source, sqlite3.connect(copy) as target:
        source.backup(target)  # the last commit, with what the write-ahead log holds
    source.close()
    target.close()
    conn, rows = _sqlite.connect(copy), _sqlite.connect(copy)
    graph = TermGraph(conn)
    graph.build_from_corpus(rows)  # through another connection: every row counted
    rows.close()
    conn.close()
    return graph_tables(copy)


def search_this_server(data_dir):
    return [hit["title"] for hit in gw.search("okapis ituri")]


# The command line's search, with the index file due after any change: the command writes it once
# its catch-up is done, and ends without waiting for the other process to note it in the journal.
SEARCH_WRITING_THE_INDEX_FILE = """
import sys
from vexo_retrieval import cli, corpus_store
from vexo_retrieval.__main__ import main
corpus_store._INDEX_FILE_MIN_GAP = 0
sys.exit(cli.to_the_end(lambda: main(["search", "okapis", "ituri"])))
"""


def search_from_the_command_line(data_dir, command=("-m", "vexo_retrieval", "search", "okapis", "ituri")):
    done = subprocess.run([sys.executable, *command], capture_output=True, text=True,
                          env=dict(os.environ, VEXO_DATA_DIR=data_dir), timeout=600)
    assert done.returncode == 0, done.stderr
    assert "waiting for another process" not in done.stderr
    return ["okapis.md"] if "okapis.md" in done.stdout else [done.stdout]


def search_from_the_command_line_writing_the_index_file(data_dir):
    before = os.stat(os.path.join(data_dir, "index.bin")).st_mtime_ns
    found = search_from_the_command_line(data_dir, ("-c", SEARCH_WRITING_THE_INDEX_FILE))
    assert os.stat(os.path.join(data_dir, "index.bin")).st_mtime_ns != before
    return found


@pytest.mark.parametrize("search", [search_this_server, search_from_the_command_line,
                                    search_from_the_command_line_writing_the_index_file])
def test_another_processes_rows_are_searched_while_it_holds_the_write_lock(started, corpus_dir, tmp_path, search):
    """Picking up another process's commit is a read: the search answers with its rows while that
    process still holds the write lock (the search would otherwise wait for it, here until the
    busy time-out), and the term graph its writer then builds equals a full build."""
    gw.ingest([str(corpus_dir)])
    gw._source_mgr._join_background()  # its index file
    data_dir = str(gw._source_mgr._data_dir)
    writer = subprocess.Popen([sys.executable, "-c", WRITER_HOLDING_THE_LOCK, data_dir], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True)
    try:
        assert said(writer, "holding\n")
        found = search(data_dir)
    finally:
        writer.stdin.write("go\n")
        writer.stdin.close()
    assert said(writer, "built\n") and writer.wait(300) == 0
    assert found[:1] == ["okapis.md"]
    db_path = os.path.join(data_dir, "corpus.db")
    assert graph_tables(db_path) == full_graph_build(db_path, tmp_path)


@pytest.mark.parametrize("query", ["zebras savanna", '"zebras graze" -lions'])
@pytest.mark.parametrize("replaced_on", ["instance", "class"])
def test_a_replaced_store_lookup_is_obeyed_and_asked_once_per_search(started, corpus_dir, monkeypatch, query, replaced_on):
    gw.ingest([str(corpus_dir)])
    store = gw._source_mgr
    own = type(store).get_chunks_batch
    calls = []

    def counted(self_or_ids, ids=None):
        calls.append(ids if ids is not None else self_or_ids)
        found = own(store, calls[-1])
        return {doc_id: dict(chunk, source_file="replaced:" + chunk["source_file"]) for doc_id, chunk in found.items()}

    if replaced_on == "instance":
        monkeypatch.setattr(store, "get_chunks_batch", counted)
    else:
        monkeypatch.setattr(type(store), "get_chunks_batch", counted)
    hits = gw.search(query)
    assert hits and all(h["source"].startswith("replaced:") for h in hits)
    assert len(calls) == 1


def test_replaced_pipeline_functions_are_obeyed_on_a_real_store(started, corpus_dir, monkeypatch):
    gw.ingest([str(corpus_dir)])
    real, real_title = _engine.retrieve, _engine.get_doc_title
    asked = []

    def retrieve(query, top_k=10, explain=False, weights=None):
        asked.append(query)
        return real(query, top_k=top_k, explain=explain, weights=weights)

    monkeypatch.setattr(_engine, "retrieve", retrieve)
    monkeypatch.setattr(_engine, "get_doc_title", lambda doc_id: "T:" + doc_id[:4])
    hits = gw.search("zebras savanna")
    assert asked == ["zebras savanna"] and hits[0]["title"].startswith("T:")
    monkeypatch.setattr(_engine, "retrieve", real)
    monkeypatch.setattr(_engine, "get_doc_title", real_title)
    assert gw.search("zebras savanna")[0]["title"] == "alpha.md"


def test_ingest_names_paths_and_skips_empty_files(started, corpus_dir):
    result = gw.ingest([str(corpus_dir / "alpha.md"), str(corpus_dir / "empty.txt")])
    # Every path counts as added, also the one that gave no chunks; only the other is named and listed.
    assert result["sources_added"] == 2 and result["chunks"] == 1 and result["source_names"] == ["alpha.md"]
    assert [(s["name"], s["type"]) for s in gw.list_sources()] == [("alpha.md", "file")]


@pytest.mark.parametrize("order", ["missing last", "missing first", "two missing"])
def test_ingest_with_a_missing_path_stores_nothing_and_names_every_missing_path(started, corpus_dir, tmp_path, order):
    alpha, nope, gone = str(corpus_dir / "alpha.md"), str(tmp_path / "nope"), str(tmp_path / "gone")
    paths, named = {"missing last": ([alpha, nope], nope), "missing first": ([nope, alpha], nope),
                    "two missing": ([nope, alpha, gone], f"{nope}, {gone}")}[order]
    with pytest.raises(gw.ToolError, match=f"^Path not found or unsupported: {re.escape(named)}$"):
        gw.ingest(paths, name="given")
    assert gw.list_sources() == [] and gw.search("zebras") == []


def test_a_path_through_a_missing_folder_names_nothing(started, corpus_dir):
    # "missing/.." would lead back to the corpus folder if the path were tidied first: it is not.
    through_missing = str(corpus_dir / "missing" / ".." / "alpha.md")
    with pytest.raises(gw.ToolError, match="^Path not found or unsupported: .*/missing/../alpha.md$"):
        gw.ingest([through_missing])
    assert gw.list_sources() == []


def test_an_empty_name_counts_as_none(started, corpus_dir):
    assert gw.ingest([str(corpus_dir / "alpha.md")], name="")["source_names"] == ["alpha.md"]
    assert [s["name"] for s in gw.list_sources()] == ["alpha.md"]


def test_ingest_of_nothing(started):
    assert gw.ingest([]) == {"sources_added": 0, "chunks": 0, "files": 0, "index_time_ms": 0.0, "source_names": []}


@pytest.fixture
def remote_chunker(monkeypatch):
    """Clones and web pages without the network: the chunker's two remote operations recorded."""
    from vexo_retrieval import chunker

    calls = []

    def record(kind, path, name):
        calls.append((kind, path, name))
        return [{"doc_id": f"{kind}:{path}", "text": f"remote text of {name}", "source_file": path}]

    def clone(path, name, clone_dir):
        calls.append(("clone_dir", clone_dir))
        return clone_dir, record("git", path, name), {}

    monkeypatch.setattr(chunker, "clone_and_chunk", clone)
    monkeypatch.setattr(chunker, "chunk_web", lambda p, n: record("web", p, n), raising=False)
    return calls


@pytest.mark.parametrize("path,kind,name", [
    ("https://example.org/team/tool.git", "git", "tool.git"),
    ("http://example.org/team/tool.git", "git", "tool.git"),
    ("https://github.com/team/tool", "git", "tool"),
    ("https://example.org/docs/page/", "web", "page"),
    ("https://example.org", "web", "example.org"),
])
def test_ingest_classifies_addresses(started, remote_chunker, path, kind, name):
    gw.ingest([path])
    if kind == "git":  # clones go under the data directory, one folder per URL
        from vexo_retrieval import chunker

        clone_dir = os.path.join(gw._source_mgr._data_dir, "_repos", chunker._clone_folder_name(path))
        assert remote_chunker.pop(0) == ("clone_dir", clone_dir)
    assert remote_chunker == [(kind, path, name)]
    assert gw.list_sources()[0]["type"] == kind


def test_a_repository_past_the_clone_bounds_is_refused_and_leaves_nothing(started, git_http_server, monkeypatch):
    """The shipped road: ingest clones over HTTP into the data directory's `_repos`; past the files
    bound it says why and keeps nothing, at the bound it ingests."""
    from git_server import make_repo
    from vexo_retrieval import chunker

    make_repo(git_http_server.root / "tool.git", {"a.txt": "one", "b.txt": "two", "c.txt": "three"})
    url = git_http_server.url("tool.git")
    repos = os.path.join(gw._source_mgr._data_dir, "_repos")
    monkeypatch.setattr(chunker, "GIT_MAX_FILES", 2)
    with pytest.raises(gw.ToolError) as refused:
        gw.ingest([url])
    assert str(refused.value) == (f"Failed to ingest {url}: git clone refused: the repository holds more than 2 files "
                                  "(chunker.GIT_MAX_FILES)")
    assert os.listdir(repos) == [] and gw.list_sources() == []
    monkeypatch.setattr(chunker, "GIT_MAX_FILES", 3)
    gw.ingest([url])
    assert os.listdir(repos) == [chunker._clone_folder_name(url)] and gw.list_sources()[0]["type"] == "git"


@pytest.mark.parametrize("path", ["HTTPS://example.org/x.git", "relative/missing", "bad\0path"])
def test_ingest_refuses_what_it_cannot_classify(started, remote_chunker, path):
    with pytest.raises(gw.ToolError, match="^Path not found or unsupported: "):
        gw.ingest([path])
    assert remote_chunker == []


def test_a_local_directory_ending_in_git_is_a_directory(started, tmp_path, monkeypatch):
    folder = tmp_path / "project.git"
    folder.mkdir()
    (folder / "notes.md").write_text("Directory named like a repository.\n")
    monkeypatch.chdir(tmp_path)
    gw.ingest(["project.git"])
    assert gw.list_sources()[0]["type"] == "directory"
    assert gw.list_sources()[0]["path"] == str(tmp_path / "project.git")  # the place the relative path names


def test_ingest_turns_chunker_errors_into_tool_errors(started, monkeypatch):
    from vexo_retrieval import chunker

    def fail(path, name):
        raise ValueError("no route to host")

    monkeypatch.setattr(chunker, "chunk_web", fail, raising=False)
    with pytest.raises(gw.ToolError, match="^Failed to ingest https://example.org/a: no route to host$"):
        gw.ingest(["https://example.org/a"])


# ---- statistics and resources -------------------------------------------------------------------

def test_stats_count_memories_through_a_connection_of_the_callers_own(fake_store):
    import sqlite3

    fake_store._db = sqlite3.connect(":memory:")
    fake_store._db.execute("CREATE TABLE memories (memory_id TEXT)")
    fake_store._db.executemany("INSERT INTO memories VALUES (?)", [("a",), ("b",), ("c",)])
    assert gw.get_stats()["total_memories"] == 3
    fake_store._db = None  # no connection at all: the count is left at 0
    assert gw.get_stats()["total_memories"] == 0


def test_stats_before_and_after_ingesting(started, corpus_dir):
    stats = gw.get_stats()
    assert list(stats) == ["total_chunks", "total_sources", "total_memories", "indexed", "pipeline"]
    assert stats["total_chunks"] == 0 and stats["total_sources"] == 0 and stats["total_memories"] == 0
    gw.ingest([str(corpus_dir)])
    stats = gw.get_stats()
    assert stats["total_chunks"] == 2 and stats["indexed"] is True and stats["total_sources"] == 1
    assert list(stats["pipeline"]) == ["wave", "spatial", "shuntway"]


def test_a_failing_diagnostics_call_is_left_out(started, monkeypatch):
    from vexo_retrieval import _spatial

    def broken():
        raise RuntimeError("broken")

    monkeypatch.setattr(_spatial, "spatial_stats", broken)
    assert list(gw.get_stats()["pipeline"]) == ["wave", "shuntway"]


def test_resource_texts_are_json_dumps_with_indent_two(started, corpus_dir):
    assert gw.resource_sources() == "[]"
    gw.ingest([str(corpus_dir)], name="Zoë 🦓")
    text = gw.resource_sources()
    assert text == json.dumps(gw.list_sources(), indent=2)
    assert "Zo\\u00eb \\ud83e\\udd93" in text and text.isascii()
    stats_text = gw.resource_stats()
    assert stats_text.startswith('{\n  "total_chunks": ') and json.loads(stats_text)["total_sources"] == 1


VALUES = [0.0, 1.0, -0.5, 0.0001, 0.00001, 1e16, 9999999999999998.0, 1.5e-7, 123456.789, 2.5e300, 10**20,
          True, None, "tab\tquote\"back\\slash\x7f\x01", [], {}, [(1, 2), (3, 4)], {"nested": {"empty": []}}]


def test_resource_json_matches_json_dumps_for_every_kind_of_value(fake_store, monkeypatch):
    monkeypatch.setattr(gw, "list_sources", lambda: VALUES)
    assert gw.resource_sources() == json.dumps(VALUES, indent=2)
    assert json.loads(gw.resource_sources()) == json.loads(json.dumps(VALUES))


# ---- memories, weights and working memory on the real store -------------------------------------

needs_memories = pytest.mark.skipif(not hasattr(corpus_store.CorpusStore, "store_memory"),
                                    reason="needs the corpus store's agent memories")


@needs_memories
def test_memories_through_the_real_store(started):
    first = gw.store_memory("The client's budget is $50K", tags=["budget", "client"])
    assert first["supersedes"] is None and len(first["memory_id"]) == 16
    again = gw.store_memory("  THE client's   budget is $50K ", tags=["budget", "client"])
    assert again["memory_id"] == first["memory_id"]
    newer = gw.store_memory("The client's budget is now $60K", tags=["budget"])
    assert newer["supersedes"] == first["memory_id"]
    gw.store_memory("Meeting scheduled for March 15", tags=["calendar"], session_id="s2")
    for i in range(6):
        gw.store_memory(f"Calendar note number {i} about the meeting", session_id=f"s{i}")
    recalled = gw.recall_memory("meeting")
    assert 0 < len(recalled) <= 5
    assert all(m["memory_id"] != first["memory_id"] for m in gw.recall_memory("budget", 10))
    tagged = gw.recall_memory("meeting", 10, ["calendar"])
    assert [m["text"] for m in tagged] == ["Meeting scheduled for March 15"]
    stats = gw.get_stats()
    assert stats["total_memories"] == 9 and stats["total_sources"] == 0


@needs_memories
@pytest.mark.parametrize("tags,session_id,stored", [
    ("a", None, ('"a"', None)),         # a text, not a list: the store writes it as JSON
    ([1], 7, ("[1]", "7")),             # a number among the tags, a number as the session (a TEXT column)
    (("x", "y"), "s", ('["x", "y"]', "s")),
])
def test_memory_tags_and_session_reach_the_store_unchanged(started, tags, session_id, stored):
    memory_id = gw.store_memory("Orchards need pruning in winter", tags=tags, session_id=session_id)["memory_id"]
    db = gw._source_mgr._db
    assert db.execute("SELECT tags, session_id FROM memories WHERE memory_id = ?", (memory_id,)).fetchone() == stored
    # Recall hands its tags on as well: the store's own filter decides.
    direct = [m["memory_id"] for m in gw._source_mgr.recall_memories("orchards pruning", limit=5, tags=tags)]
    assert [m["memory_id"] for m in gw.recall_memory("orchards pruning", 5, tags)] == direct == [memory_id]


@needs_memories
def test_weights_and_working_memory_survive_a_restart(started, monkeypatch, tmp_path):
    gw.set_weights({"phrase": 0.8})
    gw.set_working_memory("task", "step 2 of 5", "s1")
    gw.set_working_memory("task", "", "s2")
    monkeypatch.setattr(gw, "_initialized", False)  # a new process on the same data directory
    gw._ensure_init()
    assert gw.get_weights() == {"weights": dict(DEFAULTS, phrase=0.8), "is_default": False}
    assert gw.get_working_memory("task", "s1")["value"] == "step 2 of 5"
    assert gw.get_working_memory("task", "s2")["value"] == ""
    assert gw._source_mgr.get_project_config("wm:s1:task") == "step 2 of 5"


@needs_memories
def test_search_explain_hands_saved_weights_to_the_pipeline(started, corpus_dir):
    gw.ingest([str(corpus_dir)])
    before = gw.search_explain("zebras savanna")
    assert before["weights"] == DEFAULTS and "base_score" in before["results"][0]["signals"]
    gw.set_weights({"title": 0.0, "phrase": 0.0})
    after = gw.search_explain("zebras savanna")
    assert after["weights"] == dict(DEFAULTS, title=0.0, phrase=0.0)


# ---- source names, the memory namespace and refused inputs --------------------------------------

def test_two_folders_with_one_base_name_stay_two_sources(started, tmp_path):
    for parent, word in (("x1", "aardvark"), ("x2", "platypus")):
        (tmp_path / parent / "notes").mkdir(parents=True)
        (tmp_path / parent / "notes" / "n.md").write_text(f"The {word} keeps notes.\n")
    first = gw.ingest([str(tmp_path / "x1" / "notes")])
    second = gw.ingest([str(tmp_path / "x2" / "notes")])
    assert first["source_names"] == ["notes"] and second["source_names"] == ["notes-2"]
    assert [(s["name"], s["chunks"]) for s in gw.list_sources()] == [("notes", 1), ("notes-2", 1)]
    # Ingesting the first folder again goes back to its own name instead of taking a third.
    assert gw.ingest([str(tmp_path / "x1" / "notes") + "/"])["source_names"] == ["notes"]
    assert gw.delete_source("notes") == {"removed": 1, "chunks_removed": 1}
    assert [s["name"] for s in gw.list_sources()] == ["notes-2"] and gw.search("platypus")
    assert gw.search("aardvark") == []


def test_reingesting_a_folder_forgets_its_deleted_files(started, corpus_dir):
    gw.ingest([str(corpus_dir)])
    (corpus_dir / "alpha.md").unlink()
    assert gw.ingest([str(corpus_dir) + "/"])["chunks"] == 1  # the same folder, written another way
    assert gw.search("zebras savanna") == [] and gw.list_sources()[0]["chunks"] == 1


@pytest.mark.parametrize("name, message", [
    ("   ", "^Source name cannot be blank$"),
    ("agent_memory", "^Source name 'agent_memory' is reserved for agent memories$"),
    ("ab\x00cd", r"^Source name must not hold control characters \(it holds U\+0000\)$"),
    ("notes\n", r"^Source name must not hold control characters \(it holds U\+000A\)$"),
    ("ab\x7f", r"^Source name must not hold control characters \(it holds U\+007F\)$"),
])
def test_unusable_source_names_are_refused(started, corpus_dir, name, message):
    with pytest.raises(gw.ToolError, match=message):
        gw.ingest([str(corpus_dir)], name=name)
    assert gw.list_sources() == []


def test_memories_survive_a_folder_named_like_their_namespace(started, tmp_path):
    folder = tmp_path / "agent_memory"
    folder.mkdir()
    (folder / "a.md").write_text("Folder text about walruses.\n")
    memory = gw.store_memory("The walrus budget is fifty thousand")["memory_id"]
    assert gw.ingest([str(folder)])["source_names"] == ["agent_memory-2"]
    gw.delete_source("agent_memory-2")
    with pytest.raises(gw.ToolError, match="^Source not found: agent_memory$"):
        gw.delete_source("agent_memory")
    assert [m["memory_id"] for m in gw.recall_memory("walrus budget")] == [memory]


@pytest.mark.parametrize("weight, message", [
    (-1, "^Weight must be >= 0$"), (-0.5, "^Weight must be >= 0$"),
    (float("nan"), "^Weight must be a finite number$"), (float("inf"), "^Weight must be a finite number$"),
    ("nan", "^Weight must be a finite number$"), (True, "^Weight must be a finite number$"),
    ("1.5", "^Weight must be a finite number$"),
])
def test_authority_weights_that_are_no_weight_are_refused(fake_store, weight, message):
    with pytest.raises(gw.ToolError, match=message):
        gw.set_source_authority("a.pdf", weight)


@pytest.mark.parametrize("weight", [0, 0.0, 2, 1.25])
def test_authority_weights_at_or_above_zero_pass(fake_store, weight):
    assert gw.set_source_authority("a.pdf", weight)["weight"] == weight


def test_sources_and_memories_of_another_process_become_searchable(started, tmp_path):
    import subprocess
    import sys

    script = ("import sys; from vexo_retrieval.corpus_store import CorpusStore; s = CorpusStore(sys.argv[1]);"
              "s.add_chunks('elsewhere', 'file', '/e', [{'doc_id': 'e1', 'title': 'e.md', "
              "'text': 'Narwhals sing beneath the arctic ice.'}]); s.store_memory('The okapi budget doubled')")
    subprocess.run([sys.executable, "-c", script, os.environ["VEXO_DATA_DIR"]], check=True, capture_output=True)
    assert [s["name"] for s in gw.list_sources()] == ["elsewhere"]
    assert gw.search("narwhals arctic")[0]["title"] == "e.md"
    assert gw.recall_memory("okapi budget")[0]["text"] == "The okapi budget doubled"
