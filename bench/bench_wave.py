"""Wave fingerprints: vexo_retrieval._wave against the same formulas written with NumPy.

    .venv/bin/python bench/bench_wave.py [--docs 100000] [--tokens 300] [--vocab 50000]

Prints the median time of `wave_rescore` over 500 candidates of the index (with the query's
fingerprint cached, and with a new query every call) and the time of a full index build, each
beside a straightforward NumPy implementation of the same computation.
"""

import argparse
import math
import statistics
import time

import numpy as np

from vexo_retrieval import _wave

SIGNAL = 256
TWO_PI = 2.0 * math.pi


# ---- The NumPy form ----------------------------------------------------------------------------

class NumpyWave:
    def __init__(self):
        self.cos_waves = {}
        self.sin_waves = {}
        self.power = None
        self.phases = None
        self.cache_key = None
        self.cache = None

    def build_freq_map(self, idf):
        stems = sorted(idf, key=idf.get)
        n = len(stems)
        t = np.arange(SIGNAL, dtype=np.float64) / SIGNAL
        self.cos_waves, self.sin_waves = {}, {}
        for rank, stem in enumerate(stems):
            freq = 2.0 + (rank / max(n - 1, 1)) * 126.0
            angle = (TWO_PI * freq) * t
            self.cos_waves[stem] = idf[stem] * np.cos(angle)
            self.sin_waves[stem] = idf[stem] * np.sin(angle)

    def build(self, docs, idf):
        self.build_freq_map(idf)
        stems = list(self.cos_waves)
        stem_to_idx = {s: i for i, s in enumerate(stems)}
        c = np.array([self.cos_waves[s] for s in stems])
        s_ = np.array([self.sin_waves[s] for s in stems])
        signals = np.zeros((len(docs), SIGNAL))
        max_k = max((len(d) for d in docs), default=0)
        si_buf = np.empty(max_k, np.int32)
        ph_buf = np.empty(max_k, np.float64)
        for i, tokens in enumerate(docs):
            n = len(tokens)
            if not n:
                continue
            inv_len = 1.0 / n
            k = 0
            for pos, tok in enumerate(tokens):
                j = stem_to_idx.get(tok)
                if j is not None:
                    si_buf[k] = j
                    ph_buf[k] = (TWO_PI * pos) * inv_len
                    k += 1
            if k:
                si, ph = si_buf[:k], ph_buf[:k]
                signals[i] = np.cos(ph) @ c[si] - np.sin(ph) @ s_[si]
        self.power, self.phases = fingerprint_batch(signals)
        self.cache_key = None

    def signal(self, tokens):
        out = np.zeros(SIGNAL)
        n = len(tokens)
        for pos, tok in enumerate(tokens):
            c = self.cos_waves.get(tok)
            if c is None:
                continue
            phase = (TWO_PI * pos) / n
            out += c * math.cos(phase) - self.sin_waves[tok] * math.sin(phase)
        return out

    def rescore(self, query_tokens, candidate_indices, candidate_scores):
        indices = np.asarray(candidate_indices, dtype=np.int32)
        scores = np.array(candidate_scores, dtype=np.float64)
        key = tuple(query_tokens)
        if key != self.cache_key:
            power, phases = fingerprint_batch(self.signal(query_tokens)[None, :])
            self.cache_key, self.cache = key, (power[0], phases[0])
        q_power, q_phases = self.cache
        return scores + 2.0 * score_batch(q_power, q_phases, self.power[indices], self.phases[indices])


def fingerprint_batch(signals):
    spectrum = np.fft.rfft(signals, axis=1)
    mag = np.real(spectrum * np.conj(spectrum))
    n = len(signals)
    power = mag[:, :128].reshape(n, 64, 2).max(axis=2).astype(np.float32)
    phases = spectrum[:, :128].reshape(n, 4, 32).mean(axis=2).astype(np.complex64)
    return power, phases


def score_batch(power_a, phases_a, power_batch, phases_batch):
    cross = np.sqrt(power_a * power_batch).sum(axis=1)
    denom = np.sqrt(power_a.sum() * power_batch.sum(axis=1))
    csd = np.zeros(len(power_batch))
    ok = denom > 1e-12
    csd[ok] = cross[ok] / denom[ok]
    dot = (phases_a * np.conj(phases_batch)).sum(axis=1)
    mag_a = np.sqrt(float(np.real(phases_a * np.conj(phases_a)).sum()))
    mag_b = np.sqrt(np.real(phases_batch * np.conj(phases_batch)).sum(axis=1))
    phase_denom = mag_a * mag_b
    coherence = np.zeros(len(power_batch))
    ok = phase_denom > 1e-12
    coherence[ok] = np.abs(dot[ok]) / phase_denom[ok]
    return csd * (0.3 + 0.7 * coherence)


# ---- Workload -------------------------------------------------------------------------------

def make_corpus(n_docs, tokens, vocab, seed=0):
    """Zipf-distributed stems (rank r drawn with weight 1/r), document lengths around `tokens`."""
    rng = np.random.default_rng(seed)
    stems = [f"stem{r}" for r in range(vocab)]
    rank_idf = np.log((vocab + 1) / np.arange(1, vocab + 1))  # rare stems have high IDF
    idf = {stems[r]: float(rank_idf[r]) for r in rng.permutation(vocab)}  # table order unrelated to rank
    lengths = rng.integers(tokens // 2, tokens * 3 // 2 + 1, n_docs)
    weights = 1.0 / np.arange(1, vocab + 1)
    draws = rng.choice(vocab, size=int(lengths.sum()), p=weights / weights.sum())
    docs, start = [], 0
    for n in lengths.tolist():
        docs.append([stems[r] for r in draws[start:start + n].tolist()])
        start += n
    return docs, idf, stems


def median_us(fn, repeats):
    fn()
    times = []
    for _ in range(repeats):
        t0 = time.perf_counter_ns()
        fn()
        times.append(time.perf_counter_ns() - t0)
    return statistics.median(times) / 1000.0


def timed(fn):
    t0 = time.perf_counter()
    fn()
    return time.perf_counter() - t0


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--docs", type=int, default=100_000)
    parser.add_argument("--tokens", type=int, default=300, help="mean tokens per document")
    parser.add_argument("--vocab", type=int, default=50_000)
    parser.add_argument("--candidates", type=int, default=500)
    parser.add_argument("--repeats", type=int, default=2000)
    args = parser.parse_args()

    print(f"corpus: {args.docs:,} documents of ~{args.tokens} tokens over {args.vocab:,} stems ...", flush=True)
    docs, idf, stems = make_corpus(args.docs, args.tokens, args.vocab)

    vexo_build = timed(lambda: _wave.build_wave_index(docs, idf, None))
    reference = NumpyWave()
    numpy_build = timed(lambda: reference.build(docs, idf))
    agree = np.allclose(_wave._power_spectra, reference.power, rtol=1e-4, atol=1e-6 * float(reference.power.max()))

    rng = np.random.default_rng(1)
    candidates = rng.choice(args.docs, args.candidates, replace=False).astype(np.int64)
    scores = rng.random(args.candidates) * 10.0
    query = [stems[r] for r in (3, 40, 512, 7000)]
    queries = [[stems[r] for r in rng.integers(0, args.vocab, 4)] for _ in range(args.repeats + 1)]
    fresh = iter(queries * 4)

    rows = [
        ("wave_rescore, cached query (us)",
         median_us(lambda: _wave.wave_rescore(query, candidates, scores, idf), args.repeats),
         median_us(lambda: reference.rescore(query, candidates, scores), args.repeats)),
        ("wave_rescore, new query (us)",
         median_us(lambda: _wave.wave_rescore(next(fresh), candidates, scores, idf), args.repeats),
         median_us(lambda: reference.rescore(next(fresh), candidates, scores), args.repeats)),
        (f"build of {args.docs:,} documents (s)", vexo_build, numpy_build),
    ]

    print(f"\n{'':40} {'vexo _wave':>12} {'NumPy':>12} {'speed-up':>9}")
    for label, ours, theirs in rows:
        print(f"{label:40} {ours:12.2f} {theirs:12.2f} {theirs / ours:8.1f}x")
    print(f"\nfingerprints agree with the NumPy build: {agree}")


if __name__ == "__main__":
    main()
