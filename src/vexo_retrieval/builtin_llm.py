"""The built-in local model: its file (compiled: presence, download, deletion) and ``LocalBackend``.

``LocalBackend`` is the adapter to the Python runtime llama-cpp-python: every call it makes goes to
that library's objects, so it stays here beside them. Rebinding ``MODEL_DIR``, ``DOWNLOAD_URL`` or
``MODEL_SHA256`` on this module is obeyed by the compiled functions.
"""

import argparse
import os
import sys
import threading
import time
from pathlib import Path

from vexo_retrieval import _builtin_llm_native

globals().update({name: value for name, value in vars(_builtin_llm_native).items() if not name.startswith("__")})
del _builtin_llm_native

DEFAULT_SYSTEM_PROMPT = (
    "You are a helpful assistant. Answer questions based on the provided context. If the context "
    "doesn't contain enough information to answer, say so clearly. Be concise.")
_RESULT_MODEL = "qwen2.5-1.5b-instruct (built-in)"
_STATS_MODEL = "qwen2.5-1.5b-instruct-q4_k_m"


def _chat_messages(prompt, system, context):
    messages = [{"role": "system", "content": system or DEFAULT_SYSTEM_PROMPT}]
    if context:
        messages.append({"role": "system", "content": "Context (retrieved from user's files):\n\n" + context})
    messages.append({"role": "user", "content": prompt})
    return messages


class LocalBackend:
    """Runs the built-in model file (or ``model_path``) on the CPU through llama.cpp.

    One runtime object serves every call; calls from several threads take turns on it, since the
    runtime keeps per-model state that concurrent calls would corrupt.
    """

    def __init__(self, model_path=None, n_ctx=4096, n_threads=None):
        try:
            from llama_cpp import Llama
        except Exception as error:
            raise ImportError(
                "llama-cpp-python is required for the built-in model.\n"
                "Install it with: pip install llama-cpp-python\n"
                "Or use Ollama/OpenAI instead.") from error
        if model_path is None:
            model_path = str(ensure_model())
        if not os.path.exists(model_path):
            raise FileNotFoundError(f"Model not found: {model_path}")
        print(f"Loading model: {Path(model_path).name}...")
        started = time.perf_counter()
        threads = n_threads if n_threads else self._default_threads()
        # Prompt processing would otherwise take every logical CPU of a shared machine.
        self.llm = Llama(model_path=model_path, n_ctx=n_ctx, n_threads=threads, n_threads_batch=threads,
                         n_gpu_layers=0, verbose=False)
        print(f"Model loaded in {time.perf_counter() - started:.1f}s")
        self.total_tokens = 0
        self.total_requests = 0
        self._turn = threading.Lock()

    _default_threads = staticmethod(_default_threads)  # noqa: F821 (compiled, bound above)

    def generate(self, prompt, system=None, context=None, temperature=0.3, max_tokens=512):
        started = time.perf_counter()
        self.total_requests += 1
        messages = _chat_messages(prompt, system, context)
        try:
            with self._turn:
                response = self.llm.create_chat_completion(messages=messages, temperature=temperature,
                                                           max_tokens=max_tokens)
            choice = response["choices"][0]
            text = choice["message"]["content"]
            tokens = (response.get("usage") or {}).get("total_tokens") or 0
            self.total_tokens += tokens
            return {"text": text, "model": _RESULT_MODEL, "backend": "local", "tokens_used": tokens,
                    "latency_ms": (time.perf_counter() - started) * 1000,
                    "finish_reason": choice.get("finish_reason") or "stop"}
        except Exception as error:
            return {"text": f"Error: {error}", "model": _RESULT_MODEL, "backend": "local", "tokens_used": 0,
                    "latency_ms": (time.perf_counter() - started) * 1000, "finish_reason": "error"}

    def stream(self, prompt, system=None, context=None, temperature=0.3, max_tokens=512):
        self.total_requests += 1
        messages = _chat_messages(prompt, system, context)
        try:
            with self._turn:
                for chunk in self.llm.create_chat_completion(messages=messages, temperature=temperature,
                                                             max_tokens=max_tokens, stream=True):
                    delta = chunk["choices"][0].get("delta") or {}
                    content = delta.get("content")
                    if content:
                        yield content
        except Exception as error:
            yield f"Error: {error}"

    def get_stats(self):
        return {"backend": "local", "model": _STATS_MODEL, "total_tokens": self.total_tokens,
                "total_requests": self.total_requests}


_SAMPLE_CONTEXT = '''def validate_token(token: str, users: dict) -> bool:
    """Check an authentication token against the user table."""
    if not token or "." not in token:
        return False
    user_id, signature = token.split(".", 1)
    user = users.get(user_id)
    if user is None or not user.get("active"):
        return False
    expected = user["secret"][:8]
    return signature == expected'''


def _section(title, blank_before=True):
    if blank_before:
        print()
    print("=" * 60)
    print(title)
    print("=" * 60)


def _parser():
    return argparse.ArgumentParser(
        prog="python -m vexo_retrieval.builtin_llm",
        description=f"Downloads the built-in model ({MODEL_FILE}, {MODEL_SIZE_GB} GB) once into {MODEL_DIR} "  # noqa: F821
                    "when it is not there yet, loads it and answers three sample questions on the CPU.")


def main(argv=None):
    """The module's script entry: a failed download or load is its message and status 1, an
    interrupt one line and status 130; neither is a traceback."""
    _parser().parse_args(argv)
    try:
        _main()
    except KeyboardInterrupt:
        print("\ninterrupted", file=sys.stderr)
        return 130
    except (RuntimeError, ImportError, OSError) as error:
        print(error, file=sys.stderr)
        return 1
    return 0


def _main():
    print("Testing VEXO built-in LLM...\n")
    backend = LocalBackend(str(ensure_model()))
    _section("Test: RAG-style question answering")
    result = backend.generate("What does the validate_token function do?", context=_SAMPLE_CONTEXT)
    print(f"\nAnswer: {result['text']}")
    print(f"Tokens: {result['tokens_used']}")
    print(f"Latency: {result['latency_ms']:.0f}ms")
    _section("Test: Streaming")
    print("\nAnswer: ", end="", flush=True)
    for piece in backend.stream("Explain validate_token in one sentence.", context=_SAMPLE_CONTEXT):
        print(piece, end="", flush=True)
    print("\n")
    _section("Test: No relevant context", blank_before=False)
    result = backend.generate("What is our database migration strategy?",
                              context="def calculate_tax(amount): return amount * 0.2")
    print(f"\nAnswer: {result['text']}")
    print(f"\nStats: {backend.get_stats()}")


if __name__ == "__main__":
    sys.exit(main())
