"""Language-model provider layer: turns a provider name and connection settings into a backend.

A backend has ``model`` (the model name), ``generate(prompt, system=None)`` returning an
``LLMResponse`` and ``stream(prompt, system=None)`` yielding text pieces. A provider that fails
raises ``LLMError``; its message never carries the API key. HTTP backends set ``thread_safe``:
one client serves concurrent calls, so the answer composer may call them from several threads.
"""

from __future__ import annotations

import importlib
import json
import os
import time
from dataclasses import dataclass
from typing import Any, Iterator, Optional

try:  # the built-in model's runtime; probed once, loaded for real only by the local backend
    import llama_cpp as _llama_cpp  # noqa: F401

    LLAMA_CPP_AVAILABLE = True
except Exception:  # a broken install (missing shared library) counts as absent
    LLAMA_CPP_AVAILABLE = False

PROVIDERS = ("local", "ollama", "openai", "anthropic", "groq")
DEFAULT_TIMEOUT = 120.0  # seconds a whole request may take, however the provider trickles its reply
CONNECT_TIMEOUT = 10.0  # seconds to reach the provider
DEFAULT_MAX_TOKENS = 2048


class LLMError(RuntimeError):
    """A provider refused or failed a request."""


@dataclass
class LLMResponse:
    text: str
    model: str = ""


class LLMBackend:
    """Base of every backend. Calls are serialised by callers unless ``thread_safe`` is true."""

    provider = ""
    thread_safe = False

    def __init__(self, model: str):
        self.model = model

    def generate(self, prompt: str, system: Optional[str] = None) -> LLMResponse:
        raise NotImplementedError

    def stream(self, prompt: str, system: Optional[str] = None) -> Iterator[str]:
        raise NotImplementedError

    def __repr__(self) -> str:
        return f"<{type(self).__name__} model={self.model!r}>"


def _httpx():
    import httpx

    return httpx


def _address_rules():
    """The compiled enterprise module, whose address rules guard the web server's calls for its
    callers; None where it is not built."""
    try:
        from vexo_retrieval import _enterprise
    except ImportError:
        return None
    return _enterprise


def _guarded_client(timeout):
    """An HTTP client whose every connection goes through the address rules of its thread."""
    import httpcore

    httpx = _httpx()

    class CheckedBackend(httpcore.SyncBackend):
        def connect_tcp(self, host, port, timeout=None, local_address=None, socket_options=None):
            try:
                address = _address_rules()._guarded_address(host, port)
            except (RuntimeError, ValueError) as refusal:
                raise httpcore.ConnectError(str(refusal)) from None
            if address is not None:
                host = address.strip("[]")  # TLS still names the original host
            return super().connect_tcp(host, port, timeout, local_address, socket_options)

    transport = httpx.HTTPTransport()
    transport._pool._network_backend = CheckedBackend()
    return httpx.Client(transport=transport, timeout=timeout, trust_env=False)


class _HTTPBackend(LLMBackend):
    """Shared HTTP plumbing: one client, error reports with the key masked."""

    thread_safe = True
    default_model = ""
    default_base_url = ""
    key_variable = ""

    def __init__(self, model=None, api_key=None, base_url=None, temperature=None, max_tokens=None,
                 timeout=None, **_ignored):
        super().__init__(model or self.default_model)
        self._api_key = api_key or (os.environ.get(self.key_variable) if self.key_variable else None)
        self.base_url = (base_url or self.default_base_url).rstrip("/")
        self.temperature = temperature
        self.max_tokens = max_tokens
        self.timeout = float(timeout or DEFAULT_TIMEOUT)
        httpx = _httpx()
        self._client = httpx.Client(timeout=httpx.Timeout(self.timeout, connect=min(CONNECT_TIMEOUT, self.timeout)))
        self._guarded_client = None

    def _client_now(self):
        """The client for this call. While the web server's address rules guard the thread (a
        caller of a shared server asked), connections go only where the rules allow, to the very
        address that was checked, and never through a proxy, which would connect on our behalf
        unchecked: the prompt carries the retrieved chunks."""
        rules = _address_rules()
        if rules is None or not rules._address_rules_active():
            return self._client
        if self._guarded_client is None:
            self._guarded_client = _guarded_client(self._client.timeout)
        return self._guarded_client

    def _masked(self, text: str) -> str:
        return text.replace(self._api_key, "***") if self._api_key else text

    def _failure(self, what: str) -> LLMError:
        return LLMError(self._masked(f"{self.provider} request failed: {what}"))

    def _check(self, response) -> None:
        if response.status_code < 400:
            return
        try:
            body = response.read()
        except Exception:
            body = b""
        raise self._http_failure(response, body)

    def _http_failure(self, response, body: bytes) -> LLMError:
        """One line: the status, the address asked and the provider's own error message when it
        sent one as JSON. A web server's error page (HTML) says nothing more than its status."""
        status = f"HTTP {response.status_code}"
        if getattr(response, "reason_phrase", ""):
            status += f" {response.reason_phrase}"
        return self._failure(f"{status} from {response.request.url}" + _error_message(body))

    def _require_key(self) -> None:
        """A hosted provider refuses every request without its key: say which variable to set
        before asking, rather than report whatever the network says. An address of the user's
        own (a compatible server) may need no key."""
        if self.key_variable and not self._api_key and self.base_url == self.default_base_url.rstrip("/"):
            raise LLMError(f"{self.key_variable} is not set: the {self.provider} API needs a key "
                           f"(export {self.key_variable}=...; it is read at each start, never saved)")

    def _post(self, path: str, body: dict) -> dict:
        """One request whose whole reply must arrive within `timeout` seconds: httpx's own limit
        is per read, so a provider that trickles bytes could otherwise hold the caller forever."""
        self._require_key()
        httpx = _httpx()
        deadline = time.monotonic() + self.timeout
        data = bytearray()
        try:
            with self._client_now().stream("POST", self.base_url + path, json=body,
                                           headers=self._headers()) as response:
                for piece in response.iter_bytes():
                    data += piece
                    if time.monotonic() > deadline:
                        raise self._failure(f"no complete reply from {self.base_url} within {self.timeout:g} s")
        except httpx.HTTPError as error:
            raise self._failure(f"{type(error).__name__}: {error}") from None
        if response.status_code >= 400:
            raise self._http_failure(response, bytes(data))
        try:
            return json.loads(bytes(data))
        except ValueError:
            raise self._failure("the reply is not JSON") from None

    def _stream_lines(self, path: str, body: dict) -> Iterator[str]:
        self._require_key()
        httpx = _httpx()
        try:
            with self._client_now().stream("POST", self.base_url + path, json=body,
                                           headers=self._headers()) as response:
                self._check(response)
                yield from response.iter_lines()
        except httpx.HTTPError as error:
            raise self._failure(f"{type(error).__name__}: {error}") from None

    def _headers(self) -> dict:
        return {}

    def _reply_text(self, reply: dict, *path) -> str:
        node: Any = reply
        try:
            for step in path:
                node = node[step]
        except (KeyError, IndexError, TypeError):
            raise self._failure(f"unexpected reply: {str(reply)[:300]}") from None
        if not isinstance(node, str):
            raise self._failure(f"unexpected reply: {str(reply)[:300]}")
        return node

    def close(self) -> None:
        self._client.close()
        if self._guarded_client is not None:
            self._guarded_client.close()


def _error_message(body: bytes) -> str:
    """": message" from a provider's JSON error body ({"error": {"message": ...}}, {"error": ...},
    {"message": ...}), on one line and at most 300 characters; the empty text for anything else."""
    try:
        reply = json.loads(body)
    except ValueError:
        return ""
    message = reply.get("error", reply.get("message")) if isinstance(reply, dict) else None
    if isinstance(message, dict):
        message = message.get("message")
    if not isinstance(message, str) or not message.strip():
        return ""
    return ": " + " ".join(message.split())[:300]


def _sse_events(lines: Iterator[str]) -> Iterator[dict]:
    """JSON payloads of a server-sent event stream; ends at "[DONE]"."""
    for line in lines:
        if not line.startswith("data:"):
            continue
        data = line[5:].strip()
        if data == "[DONE]":
            return
        if data:
            yield json.loads(data)


def _messages(prompt: str, system: Optional[str]) -> list:
    messages = [{"role": "system", "content": system}] if system else []
    messages.append({"role": "user", "content": prompt})
    return messages


class OpenAIBackend(_HTTPBackend):
    provider = "openai"
    default_model = "gpt-4o-mini"
    default_base_url = "https://api.openai.com/v1"
    key_variable = "OPENAI_API_KEY"

    def _headers(self) -> dict:
        return {"Authorization": f"Bearer {self._api_key}"} if self._api_key else {}

    def _body(self, prompt, system, stream) -> dict:
        body = {"model": self.model, "messages": _messages(prompt, system), "stream": stream}
        if self.temperature is not None:
            body["temperature"] = self.temperature
        if self.max_tokens is not None:
            body["max_tokens"] = self.max_tokens
        return body

    def generate(self, prompt, system=None) -> LLMResponse:
        reply = self._post("/chat/completions", self._body(prompt, system, False))
        return LLMResponse(self._reply_text(reply, "choices", 0, "message", "content"), self.model)

    def stream(self, prompt, system=None) -> Iterator[str]:
        for event in _sse_events(self._stream_lines("/chat/completions", self._body(prompt, system, True))):
            if "error" in event:
                raise self._failure(str(event["error"])[:300])
            choices = event.get("choices") or [{}]
            piece = (choices[0].get("delta") or {}).get("content")
            if piece:
                yield piece


class GroqBackend(OpenAIBackend):
    provider = "groq"
    default_model = "llama-3.3-70b-versatile"
    default_base_url = "https://api.groq.com/openai/v1"
    key_variable = "GROQ_API_KEY"


class AnthropicBackend(_HTTPBackend):
    provider = "anthropic"
    default_model = "claude-3-5-haiku-latest"
    default_base_url = "https://api.anthropic.com"
    key_variable = "ANTHROPIC_API_KEY"

    def _headers(self) -> dict:
        headers = {"anthropic-version": "2023-06-01"}
        if self._api_key:
            headers["x-api-key"] = self._api_key
        return headers

    def _body(self, prompt, system, stream) -> dict:
        body = {"model": self.model, "max_tokens": self.max_tokens or DEFAULT_MAX_TOKENS,
                "messages": [{"role": "user", "content": prompt}], "stream": stream}
        if system:
            body["system"] = system
        if self.temperature is not None:
            body["temperature"] = self.temperature
        return body

    def generate(self, prompt, system=None) -> LLMResponse:
        reply = self._post("/v1/messages", self._body(prompt, system, False))
        blocks = reply.get("content") if isinstance(reply, dict) else None
        if not isinstance(blocks, list):
            raise self._failure(f"unexpected reply: {str(reply)[:300]}")
        text = "".join(b.get("text", "") for b in blocks if isinstance(b, dict) and b.get("type") == "text")
        return LLMResponse(text, self.model)

    def stream(self, prompt, system=None) -> Iterator[str]:
        for event in _sse_events(self._stream_lines("/v1/messages", self._body(prompt, system, True))):
            kind = event.get("type")
            if kind == "error":
                raise self._failure(str(event.get("error"))[:300])
            if kind == "content_block_delta":
                piece = (event.get("delta") or {}).get("text")
                if piece:
                    yield piece
            elif kind == "message_stop":
                return


class OllamaBackend(_HTTPBackend):
    provider = "ollama"
    default_model = "llama3.2"
    default_base_url = "http://localhost:11434"

    def _body(self, prompt, system, stream) -> dict:
        body = {"model": self.model, "messages": _messages(prompt, system), "stream": stream}
        options = {}
        if self.temperature is not None:
            options["temperature"] = self.temperature
        if self.max_tokens is not None:
            options["num_predict"] = self.max_tokens
        if options:
            body["options"] = options
        return body

    def generate(self, prompt, system=None) -> LLMResponse:
        reply = self._post("/api/chat", self._body(prompt, system, False))
        if isinstance(reply, dict) and reply.get("error"):
            raise self._failure(str(reply["error"])[:300])
        return LLMResponse(self._reply_text(reply, "message", "content"), self.model)

    def stream(self, prompt, system=None) -> Iterator[str]:
        for line in self._stream_lines("/api/chat", self._body(prompt, system, True)):
            if not line.strip():
                continue
            event = json.loads(line)
            if event.get("error"):
                raise self._failure(str(event["error"])[:300])
            piece = (event.get("message") or {}).get("content")
            if piece:
                yield piece
            if event.get("done"):
                return


class LocalLLMBackend(LLMBackend):
    """The built-in CPU model behind the backend contract.

    The built-in backend reports a failure as text ("Error: ..."); here it becomes an LLMError so
    that no caller takes a failure for an answer.
    """

    provider = "local"
    _ERROR_PREFIX = "Error: "

    def __init__(self, model=None, model_path=None, n_ctx=4096, n_threads=None, temperature=None,
                 max_tokens=None, **_ignored):
        builtin = _builtin_llm()
        self._backend = builtin.LocalBackend(model_path, n_ctx, n_threads)
        super().__init__(model or "qwen2.5-1.5b-instruct (built-in)")
        self._sampling = {}
        if temperature is not None:
            self._sampling["temperature"] = temperature
        if max_tokens is not None:
            self._sampling["max_tokens"] = max_tokens

    # Tokens the chat template adds around the messages (role markers, line ends), with room to spare.
    _TEMPLATE_TOKENS = 64
    _ANSWER_TOKENS = 512  # the built-in backend's default answer length

    @property
    def context_window(self) -> int:
        """The model's context window in tokens: prompt and answer together."""
        return int(self._backend.llm.n_ctx())

    def count_tokens(self, text: str) -> int:
        return len(self._backend.llm.tokenize(text.encode("utf-8"), add_bos=False, special=False))

    def prompt_token_budget(self, system: Optional[str] = None) -> int:
        """Tokens a prompt may hold so that it, the system prompt, the template and the answer fit
        the window: the runtime refuses a prompt past the window instead of answering."""
        window = self.context_window
        answer = min(int(self._sampling.get("max_tokens") or self._ANSWER_TOKENS), window // 4)
        return window - answer - self._TEMPLATE_TOKENS - self.count_tokens(system or "")

    def generate(self, prompt, system=None) -> LLMResponse:
        result = self._backend.generate(prompt, system=system, **self._sampling)
        text = result.get("text", "")
        if result.get("finish_reason") == "error":
            raise LLMError("local model failed: " + text[len(self._ERROR_PREFIX):])
        return LLMResponse(text, self.model)

    def stream(self, prompt, system=None) -> Iterator[str]:
        # The built-in stream ends with one "Error: ..." piece when the runtime fails; holding
        # back one piece tells that last piece apart from the answer's text.
        held = None
        for piece in self._backend.stream(prompt, system=system, **self._sampling):
            if held is not None:
                yield held
            held = piece
        if held is None:
            return
        if held.startswith(self._ERROR_PREFIX):
            raise LLMError("local model failed: " + held[len(self._ERROR_PREFIX):])
        yield held


def _builtin_llm():
    try:
        return importlib.import_module("vexo_retrieval.builtin_llm")
    except ImportError as error:
        raise ImportError(
            "the provider 'local' needs the built-in model module vexo_retrieval.builtin_llm, "
            f"which could not be imported ({error})") from error


_BACKENDS = {
    "ollama": OllamaBackend,
    "openai": OpenAIBackend,
    "anthropic": AnthropicBackend,
    "groq": GroqBackend,
    "local": LocalLLMBackend,
}


def get_llm(backend: str = "local", model: Optional[str] = None, api_key: Optional[str] = None,
            base_url: Optional[str] = None, **settings) -> LLMBackend:
    """A backend for the provider name; unknown settings are accepted and ignored."""
    kind = _BACKENDS.get(backend)
    if kind is None:
        raise ValueError(f"unknown LLM provider {backend!r}; expected one of {', '.join(PROVIDERS)}")
    if kind is LocalLLMBackend:
        return kind(model=model, **settings)
    return kind(model=model, api_key=api_key, base_url=base_url, **settings)
