"""The built-in model's backend against the llama.cpp runtime driven directly.

    .venv/bin/python bench/bench_builtin_llm.py [--tokens 64] [--runs 3]

Uses a tiny random model written on the spot, and the real built-in model too when its file is
present (nothing is downloaded). Prints load time and tokens/s of generate and stream, both ways.
"""

import argparse
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests"))

from llama_cpp import Llama  # noqa: E402

from vexo_retrieval import builtin_llm  # noqa: E402

PROMPT = "Explain what a token validation function does, in detail."


def timed(fn):
    started = time.perf_counter()
    value = fn()
    return value, time.perf_counter() - started


def direct(path, threads, tokens, stream):
    llm = Llama(model_path=path, n_ctx=2048, n_threads=threads, n_threads_batch=threads, n_gpu_layers=0, verbose=False)
    messages = builtin_llm._chat_messages(PROMPT, None, None)

    def run():
        if stream:
            chunks = llm.create_chat_completion(messages=messages, temperature=0.0, max_tokens=tokens, stream=True)
            return sum(1 for c in chunks if (c["choices"][0].get("delta") or {}).get("content"))
        return llm.create_chat_completion(messages=messages, temperature=0.0, max_tokens=tokens)["usage"]["completion_tokens"]
    return run


def ours(backend, tokens, stream):
    def run():
        if stream:
            return sum(1 for _ in backend.stream(PROMPT, temperature=0.0, max_tokens=tokens))
        result = backend.generate(PROMPT, temperature=0.0, max_tokens=tokens)
        return result["tokens_used"]  # prompt + answer; the rate below uses the answer's pieces
    return run


def rate(run, runs):
    best = 0.0
    for _ in range(runs):
        produced, seconds = timed(run)
        best = max(best, produced / seconds)
    return best


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tokens", type=int, default=64)
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args()
    import tempfile
    from tiny_gguf import write_tiny_model

    models = [("tiny (random, 32 wide)", str(write_tiny_model(os.path.join(tempfile.mkdtemp(), "tiny.gguf"))))]
    if builtin_llm.model_exists():
        models.append(("built-in Qwen2.5-1.5B Q4_K_M", str(builtin_llm.get_model_path())))
    threads = builtin_llm._default_threads()
    print(f"threads {threads}, {args.tokens} tokens per answer, best of {args.runs}")
    print("| model | road | load s | generate calls/s | stream pieces/s |")
    print("|---|---|---|---|---|")
    for label, path in models:
        _, load_direct = timed(lambda: Llama(model_path=path, n_ctx=2048, n_threads=threads, n_threads_batch=threads,
                                             n_gpu_layers=0, verbose=False))
        backend, load_ours = timed(lambda: builtin_llm.LocalBackend(path, 2048, threads))
        # Rates over the same work: one answer of at most --tokens tokens per call.
        run_direct_gen = direct(path, threads, args.tokens, False)
        run_direct_stream = direct(path, threads, args.tokens, True)
        d_gen = rate(lambda: (run_direct_gen(), 1)[1], args.runs)
        d_stream = rate(run_direct_stream, args.runs)
        o_gen = rate(lambda: (ours(backend, args.tokens, False)(), 1)[1], args.runs)
        o_stream = rate(ours(backend, args.tokens, True), args.runs)
        print(f"| {label} | runtime directly | {load_direct:.2f} | {d_gen:.1f} | {d_stream:.0f} |")
        print(f"| {label} | LocalBackend | {load_ours:.2f} | {o_gen:.1f} | {o_stream:.0f} |")


if __name__ == "__main__":
    main()
