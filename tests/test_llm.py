"""The provider layer against a fake provider server on loopback."""

import json
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import pytest

from vexo_retrieval import _llm
from vexo_retrieval import answer_composer as ac

SECRET = "sk-test-secret-0123456789"


class FakeProvider:
    """Answers the OpenAI, Anthropic and Ollama chat routes; records every request."""

    def __init__(self):
        self.requests = []
        self.status = 200
        self.reply_text = "Answer citing [1] and [2]."
        self.pieces = ["Hel", "lo"]
        self.fail_stream_after = None
        outer = self

        class Handler(BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_POST(self):
                body = json.loads(self.rfile.read(int(self.headers["Content-Length"])))
                outer.requests.append((self.path, dict(self.headers), body))
                if outer.status != 200:
                    self._send(outer.status, {"error": {"message": f"Incorrect API key provided: {SECRET}"}})
                elif body.get("stream"):
                    self._stream(body)
                else:
                    self._send(200, outer.reply(self.path))

            def _send(self, status, payload):
                data = json.dumps(payload).encode()
                self.send_response(status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def _stream(self, body):
                self.send_response(200)
                self.send_header("Content-Type", "text/event-stream")
                self.end_headers()
                for i, piece in enumerate(outer.pieces):
                    if outer.fail_stream_after == i:
                        self.wfile.write(outer.stream_error(self.path))
                        return
                    self.wfile.write(outer.stream_piece(self.path, piece))
                    self.wfile.flush()
                self.wfile.write(outer.stream_end(self.path))

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}"

    def reply(self, path):
        if path == "/chat/completions":
            return {"choices": [{"message": {"content": self.reply_text}}]}
        if path == "/v1/messages":
            return {"content": [{"type": "text", "text": self.reply_text}]}
        return {"message": {"content": self.reply_text}, "done": True}

    def stream_piece(self, path, piece):
        if path == "/chat/completions":
            return b"data: " + json.dumps({"choices": [{"delta": {"content": piece}}]}).encode() + b"\n\n"
        if path == "/v1/messages":
            return b"data: " + json.dumps({"type": "content_block_delta", "delta": {"text": piece}}).encode() + b"\n\n"
        return json.dumps({"message": {"content": piece}, "done": False}).encode() + b"\n"

    def stream_end(self, path):
        if path == "/chat/completions":
            return b"data: [DONE]\n\n"
        if path == "/v1/messages":
            return b'data: {"type": "message_stop"}\n\n'
        return b'{"done": true}\n'

    def stream_error(self, path):
        if path == "/api/chat":
            return b'{"error": "model crashed"}\n'
        payload = {"type": "error", "error": {"message": "overloaded"}} if path == "/v1/messages" else \
            {"error": {"message": "overloaded"}}
        return b"data: " + json.dumps(payload).encode() + b"\n\n"

    def close(self):
        self.server.shutdown()
        self.server.server_close()


@pytest.fixture
def provider():
    server = FakeProvider()
    yield server
    server.close()


def backend_for(name, server, **kw):
    return _llm.get_llm(backend=name, model="m1", api_key=SECRET, base_url=server.url, **kw)


HTTP_PROVIDERS = ["openai", "groq", "anthropic", "ollama"]


@pytest.mark.parametrize("name", HTTP_PROVIDERS)
def test_generate_and_stream_over_loopback(provider, name):
    llm = backend_for(name, provider, temperature=0.1, max_tokens=64, some_future_setting=True)
    assert isinstance(llm, _llm.LLMBackend) and llm.model == "m1" and llm.thread_safe
    response = llm.generate("What?", system="Be exact.")
    assert isinstance(response, _llm.LLMResponse) and response.text == "Answer citing [1] and [2]."
    assert list(llm.stream("What?", system="Be exact.")) == ["Hel", "lo"]
    path, headers, body = provider.requests[0]
    assert body["model"] == "m1"
    if name == "anthropic":
        assert (headers["x-api-key"], body["system"], body["max_tokens"]) == (SECRET, "Be exact.", 64)
    elif name == "ollama":
        assert body["options"] == {"temperature": 0.1, "num_predict": 64}
        assert body["messages"][0] == {"role": "system", "content": "Be exact."}
    else:
        assert headers["Authorization"] == f"Bearer {SECRET}"
        assert body["messages"] == [{"role": "system", "content": "Be exact."}, {"role": "user", "content": "What?"}]


@pytest.mark.parametrize("name", HTTP_PROVIDERS)
def test_provider_errors_raise_without_the_key(provider, name):
    provider.status = 401
    llm = backend_for(name, provider)
    with pytest.raises(_llm.LLMError) as caught:
        llm.generate("q")
    assert "401" in str(caught.value) and SECRET not in str(caught.value)
    # The provider's own message, from its JSON error body, on the one line with the status.
    assert str(caught.value).endswith(": Incorrect API key provided: ***") and "\n" not in str(caught.value)
    with pytest.raises(_llm.LLMError) as caught:
        list(llm.stream("q"))
    assert SECRET not in str(caught.value) and SECRET not in repr(llm)


@pytest.mark.parametrize("name", HTTP_PROVIDERS)
def test_a_stream_failing_midway_raises(provider, name):
    provider.pieces = ["one", "two", "three"]
    provider.fail_stream_after = 2
    got = []
    with pytest.raises(_llm.LLMError):
        for piece in backend_for(name, provider).stream("q"):
            got.append(piece)
    assert got == ["one", "two"]


def test_unreachable_provider_is_an_error():
    llm = _llm.get_llm(backend="ollama", model="m", base_url="http://127.0.0.1:9", timeout=2)
    with pytest.raises(_llm.LLMError, match="ollama request failed"):
        llm.generate("q")


def test_unknown_provider_and_defaults(monkeypatch):
    with pytest.raises(ValueError, match="unknown LLM provider 'nope'"):
        _llm.get_llm(backend="nope")
    monkeypatch.setenv("GROQ_API_KEY", SECRET)
    groq = _llm.get_llm(backend="groq", model=None, api_key=None, base_url=None)
    assert groq.model and groq.base_url.startswith("https://") and SECRET not in repr(groq)


def test_local_without_the_builtin_module_names_what_is_missing(monkeypatch):
    monkeypatch.setitem(sys.modules, "vexo_retrieval.builtin_llm", None)
    with pytest.raises(ImportError, match="vexo_retrieval.builtin_llm"):
        _llm.get_llm(backend="local", model=None, api_key=None, base_url=None)
    assert isinstance(_llm.LLAMA_CPP_AVAILABLE, bool)


class _BuiltinStandIn:
    """The built-in backend's contract: generate returns a map, failures come back as text."""

    def __init__(self, pieces, result):
        self.pieces, self.result = pieces, result

    def __call__(self, model_path, n_ctx, n_threads):
        return self

    def generate(self, prompt, system=None, **kw):
        return self.result

    def stream(self, prompt, system=None, **kw):
        yield from self.pieces


@pytest.mark.parametrize("result, pieces, text, streamed", [
    ({"text": "fine", "finish_reason": "stop"}, ["a", "b"], "fine", ["a", "b"]),
    ({"text": "Error: runtime gone", "finish_reason": "error"}, ["a", "Error: runtime gone"], None, None),
])
def test_local_backend_presents_the_builtin_model(monkeypatch, result, pieces, text, streamed):
    module = type(sys)("vexo_retrieval.builtin_llm")
    module.LocalBackend = _BuiltinStandIn(pieces, result)
    monkeypatch.setitem(sys.modules, "vexo_retrieval.builtin_llm", module)
    llm = _llm.get_llm(backend="local", model=None, api_key=None, base_url=None)
    assert llm.model == "qwen2.5-1.5b-instruct (built-in)"
    if text is None:
        with pytest.raises(_llm.LLMError, match="runtime gone"):
            llm.generate("q")
        with pytest.raises(_llm.LLMError, match="runtime gone"):
            list(llm.stream("q"))
    else:
        assert llm.generate("q").text == text and list(llm.stream("q")) == streamed


def test_composer_answers_with_markers_through_get_llm(provider):
    composer = ac.AnswerComposer()
    composer.configure("openai", model="m1", api_key=SECRET, base_url=provider.url)
    results = [{"source": "a.md", "text": "alpha"}, {"source": "b.md", "text": "beta", "line": 3}]
    answer, labels = composer.generate_answer("What?", results, "HIGH")
    assert answer == "Answer citing [1] and [2]." and labels == ["a.md", "b.md:3"]
    assert composer.provider == "openai" and composer.model == "m1"


def test_composer_reports_a_provider_error_as_an_error(provider):
    provider.status = 500
    composer = ac.AnswerComposer()
    composer.configure("anthropic", api_key=SECRET, base_url=provider.url)
    with pytest.raises(_llm.LLMError) as caught:
        composer.generate_exhaustive("q", [{"source": "a.md"}] * 3)
    assert SECRET not in str(caught.value)


class _Trickle(BaseHTTPRequestHandler):
    """A provider that answers with headers and then one byte every 0.2 s, forever; or, with
    `silent`, takes the request and never answers at all."""

    silent = False

    def do_POST(self):
        self.rfile.read(int(self.headers["Content-Length"]))
        if self.silent:
            self.server.stop.wait(30)
            return
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.end_headers()
        try:
            while not self.server.stop.wait(0.2):
                self.wfile.write(b" ")
                self.wfile.flush()
        except OSError:
            pass

    def log_message(self, *args):
        pass


@pytest.mark.parametrize("silent", [False, True])
def test_a_provider_that_never_finishes_fails_within_the_timeout(silent):
    import time

    handler = type("Handler", (_Trickle,), {"silent": silent})
    server = ThreadingHTTPServer(("127.0.0.1", 0), handler)
    server.stop = threading.Event()
    threading.Thread(target=server.serve_forever, daemon=True).start()
    try:
        llm = _llm.get_llm(backend="ollama", model="m", base_url=f"http://127.0.0.1:{server.server_address[1]}",
                           timeout=1)
        started = time.monotonic()
        with pytest.raises(_llm.LLMError, match="ollama request failed"):
            llm.generate("q")
        # The server would go on for 30 s (or forever): ending long before shows the bound held.
        assert time.monotonic() - started < 15
    finally:
        server.stop.set()
        server.shutdown()
