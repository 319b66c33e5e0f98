"""A reproducible corpus of English-like chunks for speed benchmarks.

Words and their frequencies come from the text of the Python standard library's sources on this
machine (docstrings and comments: real English with a natural Zipf curve); chunks draw about
300 words each from that distribution with a fixed seed.
"""

import collections
import os
import pickle
import random
import re
import sysconfig
from pathlib import Path

_WORD = re.compile(r"[A-Za-z]{2,}")


def vocabulary(max_files=3000):
    root = Path(sysconfig.get_paths()["stdlib"])
    counts = collections.Counter()
    for i, path in enumerate(sorted(root.rglob("*.py"))):
        if i >= max_files:
            break
        try:
            text = path.read_text(encoding="utf-8", errors="ignore")
        except OSError:
            continue
        counts.update(w.lower() for w in _WORD.findall(text))
    return counts.most_common()


def make_corpus(n_docs=100_000, words_per_doc=300, seed=7):
    vocab = vocabulary()
    words = [w for w, _ in vocab]
    weights = [c for _, c in vocab]
    rng = random.Random(seed)
    corpus = {}
    for i in range(n_docs):
        n = rng.randint(words_per_doc * 3 // 4, words_per_doc * 5 // 4)
        body = " ".join(rng.choices(words, weights, k=n))
        corpus[f"{i:08x}:chunk{i}.txt:0"] = {"title": f"chunk{i}.txt", "text": body}
    return corpus, words


def make_queries(words, n_queries=1000, seed=11):
    """2 to 4 words from the middle of the frequency ranking, as people type them."""
    rng = random.Random(seed)
    pool = words[200:8000]
    return [" ".join(rng.sample(pool, rng.randint(2, 4))) for _ in range(n_queries)]


def cached_corpus_and_queries(n_docs, n_queries):
    """make_corpus and make_queries, kept in a cache file since making 100,000 chunks takes minutes."""
    cache = os.path.join(os.path.expanduser("~/.cache/vexo-bench"), f"corpus-{n_docs}-{n_queries}.pkl")
    if os.path.exists(cache):
        with open(cache, "rb") as f:
            return pickle.load(f)
    corpus, words = make_corpus(n_docs)
    result = corpus, make_queries(words, n_queries)
    os.makedirs(os.path.dirname(cache), exist_ok=True)
    with open(cache + ".tmp", "wb") as f:
        pickle.dump(result, f)
    os.replace(cache + ".tmp", cache)
    return result
