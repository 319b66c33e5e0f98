"""The built-in model: its file, the download over a real HTTP server on 127.0.0.1, deletion, and
LocalBackend over the real llama.cpp runtime with a tiny model the tests write."""

import hashlib
import http.server
import sys
import threading
import types
from pathlib import Path

import pytest

from vexo_retrieval import builtin_llm

MODEL_BYTES = 100_000_001  # one byte over the presence threshold
BLOCK = 1_048_576


def test_constants():
    assert builtin_llm.MODEL_FILE == "qwen2.5-1.5b-instruct-q4_k_m.gguf"
    assert builtin_llm.MODEL_REPO == "Qwen/Qwen2.5-1.5B-Instruct-GGUF"
    assert builtin_llm.MODEL_SIZE_GB == 1.12
    assert builtin_llm.MODEL_DIR == Path.home() / ".vexo" / "models"
    assert builtin_llm.DOWNLOAD_URL.endswith("/Qwen/Qwen2.5-1.5B-Instruct-GGUF/resolve/main/qwen2.5-1.5b-instruct-q4_k_m.gguf")
    assert builtin_llm.get_model_path() == builtin_llm.MODEL_DIR / builtin_llm.MODEL_FILE


@pytest.mark.parametrize("size,present", [(None, False), (0, False), (100_000_000, False), (100_000_001, True)])
def test_model_exists_only_above_the_threshold(model_dir, size, present):
    if size is not None:
        model_dir.mkdir(parents=True)
        with open(model_dir / builtin_llm.MODEL_FILE, "wb") as f:
            f.truncate(size)  # sparse: no disk space used
    assert builtin_llm.model_exists() is present


@pytest.mark.parametrize("received,total,expected", [
    (500 * BLOCK, 1000 * BLOCK, "\r  [" + "█" * 25 + "░" * 25 + "] 50.0% (500/1000 MB)"),
    (1, 3, "\r  [" + "█" * 16 + "░" * 34 + "] 33.3% (0/0 MB)"),
    (3 * BLOCK, 2 * BLOCK, "\r  [" + "█" * 75 + "] 150.0% (3/2 MB)"),
])
def test_progress_line(received, total, expected):
    assert builtin_llm._progress_text(received, total) == expected


def test_default_threads_is_half_the_processors_at_least_two():
    import os
    half = os.cpu_count() // 2
    assert builtin_llm._default_threads() == (half if half > 2 else 2)


# --- download -------------------------------------------------------------------------------------

@pytest.fixture
def model_dir(tmp_path, monkeypatch):
    folder = tmp_path / "home" / ".vexo" / "models"
    monkeypatch.setattr(builtin_llm, "MODEL_DIR", folder)
    monkeypatch.setattr(builtin_llm, "MODEL_SHA256", None)
    # The hub client is never used by these tests: its absence sends downloads down the HTTP road.
    monkeypatch.setitem(sys.modules, "huggingface_hub", None)
    return folder


def _body(size):
    pattern = bytes(range(256)) * 4096
    sent = 0
    while sent < size:
        piece = pattern[:min(len(pattern), size - sent)]
        sent += len(piece)
        yield piece


def _digest(size):
    h = hashlib.sha256()
    for piece in _body(size):
        h.update(piece)
    return h.hexdigest()


class _Server:
    """Serves one response shape at /model.gguf on 127.0.0.1; records the requests' headers."""

    def __init__(self):
        self.size, self.declared, self.status, self.headers, self.seen = MODEL_BYTES, MODEL_BYTES, 200, {}, []
        owner = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                owner.seen.append(dict(self.headers))
                self.send_response(owner.status)
                if owner.declared is not None:
                    self.send_header("Content-Length", str(owner.declared))
                for name, value in owner.headers.items():
                    self.send_header(name, value)
                self.end_headers()
                try:
                    for piece in _body(owner.size):
                        self.wfile.write(piece)
                except OSError:
                    pass
                self.close_connection = True

            def log_message(self, *args):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.httpd.server_address[1]}/model.gguf"
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


@pytest.fixture
def server(monkeypatch):
    s = _Server()
    monkeypatch.setattr(builtin_llm, "DOWNLOAD_URL", s.url)
    yield s
    s.close()


def test_http_download_installs_the_file_and_draws_progress(model_dir, server, capsys):
    path = builtin_llm.ensure_model()
    out = capsys.readouterr().out
    assert path == model_dir / builtin_llm.MODEL_FILE
    assert path.stat().st_size == MODEL_BYTES and not path.with_suffix(".tmp").exists()
    assert server.seen[0]["User-Agent"] == "VEXO-Retrieval/0.2.2"
    banner = ("\n" + "=" * 60 + "\n  VEXO — Downloading built-in AI model (one-time)\n"
              "  Model: Qwen2.5-1.5B-Instruct (1.12 GB)\n  Saving to: " + str(model_dir) + "\n" + "=" * 60 + "\n\n")
    assert out.startswith(banner + f"Downloading from {server.url}\nThis may take a few minutes on a typical connection...\n\n")
    assert out.count("\r  [") == 96  # one redraw per MiB block, the last block short
    assert out.endswith("] 100.0% (95/95 MB)\n\n" + f"Model saved to: {path}\n")
    # Present now: a second call writes nothing and does not ask the server.
    assert builtin_llm.ensure_model() == path and capsys.readouterr().out == "" and len(server.seen) == 1


@pytest.mark.parametrize("declared", [MODEL_BYTES, None])
def test_a_callback_gets_every_block_and_no_bar_is_drawn(model_dir, server, capsys, declared):
    server.declared = declared
    calls = []
    builtin_llm.ensure_model(lambda done, total: calls.append((done, total)))
    total = declared or 0
    assert calls[0] == (BLOCK, total) and calls[-1] == (MODEL_BYTES, total) and len(calls) == 96
    assert "\r  [" not in capsys.readouterr().out


def test_without_a_length_no_bar_is_drawn_and_the_blank_line_stays(model_dir, server, capsys):
    server.declared = None
    builtin_llm.ensure_model()
    out = capsys.readouterr().out
    assert "\r" not in out and "typical connection...\n\n\n\nModel saved to: " in out


def _failure_lines(error_text, url, path):
    return (f"Failed to download model: {error_text}\nYou can manually download it from:\n  {url}\n"
            f"And place it at:\n  {path}")


@pytest.mark.parametrize("case,error", [
    ("short body", "transfer closed"),
    ("advertised digest differs", "checksum mismatch"),
    ("pinned digest differs", "checksum mismatch"),
    ("an error page with status 200", "too small to be the model"),
    ("status 404", "HTTP Error 404"),
    ("callback raises", "stop here"),
])
def test_a_failed_download_installs_nothing_and_keeps_the_old_file(model_dir, server, monkeypatch, case, error):
    model_dir.mkdir(parents=True)
    old = model_dir / builtin_llm.MODEL_FILE
    old.write_bytes(b"an older, partial file")  # below the threshold: counts as absent
    callback = None
    if case == "short body":
        server.size = MODEL_BYTES - 5
    elif case == "advertised digest differs":
        server.headers = {"X-Linked-Etag": '"' + "0" * 64 + '"', "ETag": '"' + _digest(MODEL_BYTES) + '"'}
    elif case == "pinned digest differs":
        monkeypatch.setattr(builtin_llm, "MODEL_SHA256", "1" * 64)
    elif case == "an error page with status 200":
        server.size = server.declared = 120
    elif case == "status 404":
        server.status, server.size, server.declared = 404, 9, 9
    elif case == "callback raises":
        def callback(done, total):
            raise ValueError("stop here")
    with pytest.raises(RuntimeError) as raised:
        builtin_llm.ensure_model(callback)
    message = str(raised.value)
    assert error in message and raised.value.__cause__ is not None
    first, rest = message.split("\n", 1)
    assert first.startswith("Failed to download model: ")
    assert rest == _failure_lines("", server.url, old).split("\n", 1)[1]
    assert old.read_bytes() == b"an older, partial file"
    assert not old.with_suffix(".tmp").exists()
    if case == "callback raises":
        assert isinstance(raised.value.__cause__, ValueError)


def test_the_advertised_digest_is_accepted_when_it_matches(model_dir, server):
    server.headers = {"X-Linked-Etag": '"' + _digest(MODEL_BYTES) + '"', "ETag": '"d41d8cd98f00b204e9800998ecf8427e"'}
    assert builtin_llm.ensure_model().stat().st_size == MODEL_BYTES


def test_a_server_that_never_answers_fails_within_the_stall_limit(model_dir, monkeypatch):
    import socket
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    monkeypatch.setattr(builtin_llm, "DOWNLOAD_URL", f"http://127.0.0.1:{listener.getsockname()[1]}/m.gguf")
    monkeypatch.setattr(builtin_llm, "DOWNLOAD_STALL_SECONDS", 1)
    with pytest.raises(RuntimeError, match="Failed to download model"):
        builtin_llm.ensure_model()
    listener.close()


@pytest.mark.parametrize("url", ["file:///etc/passwd", "ftp://127.0.0.1/x"])
def test_only_web_addresses_are_fetched(model_dir, monkeypatch, url):
    monkeypatch.setattr(builtin_llm, "DOWNLOAD_URL", url)
    with pytest.raises(RuntimeError, match="Failed to download model"):
        builtin_llm.ensure_model()
    assert not (model_dir / builtin_llm.MODEL_FILE).exists()


def test_the_hub_road_never_calls_back_and_a_failure_does_not_fall_back(model_dir, server, monkeypatch, capsys):
    calls, hub = [], types.ModuleType("huggingface_hub")

    def hf_hub_download(repo_id, filename, local_dir, local_dir_use_symlinks):
        calls.append((repo_id, filename, local_dir, local_dir_use_symlinks))
        target = Path(local_dir) / filename
        target.write_bytes(b"x")
        return str(target)

    hub.hf_hub_download = hf_hub_download
    monkeypatch.setitem(sys.modules, "huggingface_hub", hub)
    progress = []
    path = builtin_llm.ensure_model(lambda *a: progress.append(a))
    assert calls == [(builtin_llm.MODEL_REPO, builtin_llm.MODEL_FILE, str(model_dir), False)]
    assert progress == [] and server.seen == [] and Path(path) == model_dir / builtin_llm.MODEL_FILE
    assert capsys.readouterr().out.endswith("Downloading via Hugging Face Hub...\n\nDownload complete: " + str(path) + "\n")

    def failing(**kwargs):
        raise ConnectionError("hub unreachable")

    hub.hf_hub_download = failing
    (model_dir / builtin_llm.MODEL_FILE).unlink()
    leftover = model_dir / "qwen2.5-1.5b-instruct-q4_k_m.tmp"
    leftover.write_bytes(b"old partial")
    with pytest.raises(RuntimeError, match="Failed to download model: hub unreachable") as raised:
        builtin_llm.ensure_model()
    assert isinstance(raised.value.__cause__, ConnectionError)
    assert server.seen == [] and not leftover.exists()


def test_delete_model_twice(model_dir, capsys):
    model_dir.mkdir(parents=True)
    path = model_dir / builtin_llm.MODEL_FILE
    path.write_bytes(b"small")
    builtin_llm.delete_model()
    builtin_llm.delete_model()
    assert capsys.readouterr().out == f"Deleted: {path}\nNo model found to delete.\n"
    assert model_dir.exists()


# --- the local backend over the real runtime -------------------------------------------------------

llama_cpp = pytest.importorskip("llama_cpp")


@pytest.fixture(scope="module")
def tiny_model(tmp_path_factory):
    from tiny_gguf import write_tiny_model
    return str(write_tiny_model(tmp_path_factory.mktemp("model") / "tiny.gguf"))


@pytest.fixture(scope="module")
def backend(tiny_model):
    return builtin_llm.LocalBackend(tiny_model, 512, 2)


def _direct(tiny_model, messages, **kw):
    llm = llama_cpp.Llama(model_path=tiny_model, n_ctx=512, n_threads=2, n_threads_batch=2, n_gpu_layers=0, verbose=False)
    return llm.create_chat_completion(messages=messages, temperature=0.0, max_tokens=12, **kw)


def test_generate_and_stream_match_the_runtime_driven_directly(backend, tiny_model):
    before = backend.get_stats()
    messages = [{"role": "system", "content": builtin_llm.DEFAULT_SYSTEM_PROMPT},
                {"role": "system", "content": "Context (retrieved from user's files):\n\nthe token"},
                {"role": "user", "content": "what is the token"}]
    expected = _direct(tiny_model, messages)
    result = backend.generate("what is the token", system="", context="the token", temperature=0.0, max_tokens=12)
    assert list(result) == ["text", "model", "backend", "tokens_used", "latency_ms", "finish_reason"]
    assert result["text"] == expected["choices"][0]["message"]["content"] and result["text"]
    assert result["tokens_used"] == expected["usage"]["total_tokens"]
    assert (result["model"], result["backend"], result["finish_reason"]) == (
        "qwen2.5-1.5b-instruct (built-in)", "local", expected["choices"][0]["finish_reason"])
    assert isinstance(result["latency_ms"], float) and result["latency_ms"] > 0
    pieces = list(backend.stream("what is the token", context="the token", temperature=0.0, max_tokens=12))
    assert "".join(pieces) == result["text"] and all(pieces)
    after = backend.get_stats()
    assert after == {"backend": "local", "model": "qwen2.5-1.5b-instruct-q4_k_m",
                     "total_tokens": before["total_tokens"] + result["tokens_used"],
                     "total_requests": before["total_requests"] + 2}


def test_an_unstarted_stream_asks_nothing(backend):
    before = backend.get_stats()
    backend.stream("never read")
    assert backend.get_stats() == before


@pytest.mark.parametrize("system,context,roles", [
    (None, None, ["system", "user"]),
    ("", "", ["system", "user"]),
    ("be brief", "ctx", ["system", "system", "user"]),
])
def test_message_list(system, context, roles):
    messages = builtin_llm._chat_messages("q", system, context)
    assert [m["role"] for m in messages] == roles
    assert messages[0]["content"] == (system or builtin_llm.DEFAULT_SYSTEM_PROMPT)
    assert all(list(m) == ["role", "content"] for m in messages)


@pytest.mark.parametrize("response,text,tokens,finish", [
    ({"choices": [{"message": {"content": " kept "}}]}, " kept ", 0, "stop"),
    ({"choices": [{"message": {"content": "x"}, "finish_reason": "length"}], "usage": {}}, "x", 0, "length"),
    ({"choices": []}, "Error: list index out of range", 0, "error"),
])
def test_result_forms(backend, monkeypatch, response, text, tokens, finish):
    monkeypatch.setattr(backend, "llm", types.SimpleNamespace(create_chat_completion=lambda **kw: response))
    before = backend.get_stats()
    result = backend.generate("q")
    assert (result["text"], result["tokens_used"], result["finish_reason"]) == (text, tokens, finish)
    assert backend.get_stats()["total_requests"] == before["total_requests"] + 1
    assert backend.get_stats()["total_tokens"] == before["total_tokens"]


def test_a_failing_stream_ends_with_one_error_piece(backend, monkeypatch):
    def chunks(**kw):
        yield {"choices": [{"delta": {"content": "a"}}]}
        yield {"choices": [{}]}
        yield {"choices": [{"delta": {"content": None}}]}
        raise OSError("runtime gone")

    monkeypatch.setattr(backend, "llm", types.SimpleNamespace(create_chat_completion=chunks))
    assert list(backend.stream("q")) == ["a", "Error: runtime gone"]


def test_construction_failures_download_nothing(model_dir, monkeypatch, tmp_path):
    with pytest.raises(FileNotFoundError, match="Model not found: /no/such.gguf"):
        builtin_llm.LocalBackend("/no/such.gguf")
    assert not model_dir.exists()
    monkeypatch.setitem(sys.modules, "llama_cpp", None)
    with pytest.raises(ImportError, match="llama-cpp-python is required for the built-in model.") as raised:
        builtin_llm.LocalBackend()
    assert str(raised.value).splitlines()[-1] == "Or use Ollama/OpenAI instead."
    assert not model_dir.exists()


def _install_tiny_model(model_dir, tiny_model):
    model_dir.mkdir(parents=True, exist_ok=True)
    target = model_dir / builtin_llm.MODEL_FILE
    target.write_bytes(Path(tiny_model).read_bytes())
    with open(target, "ab") as f:
        f.truncate(MODEL_BYTES)  # past the presence threshold; the runtime ignores the sparse tail
    return target


def test_the_provider_layer_and_the_query_tool_answer_with_the_built_in_model(model_dir, tiny_model, tmp_path, monkeypatch, capsys):
    from vexo_retrieval import _engine, _llm, tool_gateway as gw

    if not gw._HAS_MCP:
        pytest.skip("needs the MCP library")
    _install_tiny_model(model_dir, tiny_model)
    llm = _llm.get_llm("local")
    assert isinstance(llm._backend, builtin_llm.LocalBackend) and llm.generate("hello").text

    docs = tmp_path / "docs"
    docs.mkdir()
    (docs / "token.md").write_text("# Tokens\n\nThe validate token function checks the user table.\n")
    monkeypatch.setenv("VEXO_DATA_DIR", str(tmp_path / "data"))
    monkeypatch.setattr(_llm, "LLAMA_CPP_AVAILABLE", True)
    for name, value in [("_source_mgr", None), ("_expander", None), ("_answer_composer", None), ("_initialized", False)]:
        monkeypatch.setattr(gw, name, value)
    try:
        gw._ensure_init()
        assert gw._answer_composer.provider == "local"
        gw._native.ingest([str(docs)], None)
        answer = gw._native.query("validate token", 5)
        assert answer["answer"], answer
    finally:
        _engine._doc_ids.clear()
        _engine._indexed = False
        _engine._N = 0


# --- the module's script entry and the answer's prompt within the model's window -------------------

def _closed_port():
    import socket

    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def test_script_help_prints_usage_and_downloads_nothing(tmp_path):
    import os
    import subprocess

    closed = f"http://127.0.0.1:{_closed_port()}"  # were anything fetched, it could go nowhere
    env = dict(os.environ, HOME=str(tmp_path), http_proxy=closed, https_proxy=closed, HTTPS_PROXY=closed,
               ALL_PROXY=closed, no_proxy="", NO_PROXY="")
    done = subprocess.run([sys.executable, "-m", "vexo_retrieval.builtin_llm", "--help"], capture_output=True,
                          text=True, timeout=60, env=env)
    assert done.returncode == 0 and done.stdout.startswith("usage: python -m vexo_retrieval.builtin_llm")
    assert "Downloading" not in done.stdout + done.stderr and not (tmp_path / ".vexo").exists()


def test_script_failed_download_prints_the_five_lines_and_no_traceback(model_dir, monkeypatch, capsys):
    url = f"http://127.0.0.1:{_closed_port()}/model.gguf"
    monkeypatch.setattr(builtin_llm, "DOWNLOAD_URL", url)
    assert builtin_llm.main([]) == 1
    err = capsys.readouterr().err.splitlines()
    assert err[0].startswith("Failed to download model: ") and err[1:] == [
        "You can manually download it from:", f"  {url}", "And place it at:",
        f"  {model_dir / builtin_llm.MODEL_FILE}"]
    assert not list(model_dir.iterdir())  # no file, no leftover temporary file


def test_the_query_prompt_is_cut_to_the_models_window(model_dir, tiny_model, tmp_path, monkeypatch):
    """Hits that would overflow a small window are cut so the model answers, and the result says so."""
    from vexo_retrieval import _engine, _llm, tool_gateway as gw

    docs = tmp_path / "docs"
    docs.mkdir()
    for name in ("one", "two", "three"):
        (docs / f"{name}.md").write_text(f"The token of {name} " + "quartz zebra flux. " * 100)
    monkeypatch.setenv("VEXO_DATA_DIR", str(tmp_path / "data"))
    monkeypatch.setattr(_llm, "LLAMA_CPP_AVAILABLE", False)
    for name, value in [("_source_mgr", None), ("_expander", None), ("_answer_composer", None), ("_initialized", False)]:
        monkeypatch.setattr(gw, name, value)
    try:
        gw._ensure_init()
        gw._answer_composer.configure(provider="local", model_path=tiny_model, n_ctx=512, n_threads=2, max_tokens=8)
        llm = gw._answer_composer.llm
        prompts = []
        generate = llm.generate
        monkeypatch.setattr(llm, "generate", lambda prompt, system=None: prompts.append(prompt) or generate(prompt, system))
        gw._native.ingest([str(docs)], None)
        answer = gw._native.query("the token", 3)
        assert answer["answer"] is not None, answer.get("no_answer_reason")
        cut = answer["context_cut"]
        assert cut["hits_given"] == 3 and cut["hits_used"] < 3 and cut["chars_left_out"] > 0
        assert cut["context_window"] == 512
        assert llm.count_tokens(prompts[0]) <= llm.prompt_token_budget(gw_system())
        assert len(answer["results"]) == 3 and all(len(hit["text"]) > 1000 - 1 for hit in answer["results"])
    finally:
        _engine._doc_ids.clear()
        _engine._indexed = False
        _engine._N = 0


def gw_system():
    return "You are a research assistant. Answer based on the provided context only."
