"""Wave fingerprints (vexo_retrieval._wave) against a NumPy reference of the same formulas.

The module state is process-wide: tests that need "not built" or a caller's own arrays rebind the
module attributes through monkeypatch (the module reads them at every call), and the state a fresh
import starts in is checked in a subprocess.
"""

import math
import subprocess
import sys
import textwrap
from collections.abc import Mapping

import numpy as np
import pytest

from vexo_retrieval import _wave as wave

# ---------------------------------------------------------------------------------------------
# NumPy reference, written from the formulas
# ---------------------------------------------------------------------------------------------

T_AXIS = np.arange(256, dtype=np.float64) / 256


def ref_freq_map(idf):
    stems = sorted(idf, key=lambda s: idf[s])  # sorted() is stable
    n = len(stems)
    freq = {s: 2.0 + (r / max(n - 1, 1)) * (128.0 - 2.0) for r, s in enumerate(stems)}
    cos = {s: idf[s] * np.cos((2.0 * math.pi * freq[s]) * T_AXIS) for s in stems}
    sin = {s: idf[s] * np.sin((2.0 * math.pi * freq[s]) * T_AXIS) for s in stems}
    return freq, cos, sin


def ref_signal(tokens, cos, sin):
    signal = np.zeros(256)
    n = len(tokens)
    for pos, tok in enumerate(tokens):
        if tok not in cos:
            continue
        phase = (2.0 * math.pi * pos) * (1.0 / n)
        signal += cos[tok] * math.cos(phase) - sin[tok] * math.sin(phase)
    return signal


def ref_fingerprint_batch(signals):
    spectrum = np.fft.rfft(np.asarray(signals, dtype=np.float64), axis=1)
    mag = np.real(spectrum * np.conj(spectrum))
    n = spectrum.shape[0]
    power = mag[:, :128].reshape(n, 64, 2).max(axis=2).astype(np.float32)
    phases = spectrum[:, :128].reshape(n, 4, 32).mean(axis=2).astype(np.complex64)
    return power, phases


def ref_fingerprint(signal):
    power, phases = ref_fingerprint_batch(np.asarray(signal)[None, :])
    return power[0], phases[0]


def ref_score_batch(power_a, phases_a, power_batch, phases_batch):
    power_a = np.asarray(power_a, np.float32)
    phases_a = np.asarray(phases_a, np.complex64)
    power_batch = np.asarray(power_batch, np.float32)
    phases_batch = np.asarray(phases_batch, np.complex64)
    k = power_batch.shape[0]
    denom = np.sqrt(power_a.sum() * power_batch.sum(axis=1))
    cross = np.sqrt(power_a * power_batch).sum(axis=1)
    csd = np.zeros(k)
    ok = denom > 1e-12
    csd[ok] = cross[ok] / denom[ok]
    dot = (phases_a * np.conj(phases_batch)).sum(axis=1)
    mag_a = np.sqrt(float(np.real(phases_a * np.conj(phases_a)).sum()))
    mag_b = np.sqrt(np.real(phases_batch * np.conj(phases_batch)).sum(axis=1))
    phase_denom = mag_a * mag_b
    coherence = np.zeros(k)
    ok = phase_denom > 1e-12
    coherence[ok] = np.abs(dot[ok]) / phase_denom[ok]
    return csd * ((1.0 - 0.7) + 0.7 * coherence)


def ref_build(docs, idf):
    """The index build in its matrix form: k gathered wave rows per document, two products."""
    _, cos, sin = ref_freq_map(idf)
    stems = list(cos)
    stem_to_idx = {s: i for i, s in enumerate(stems)}
    c = np.array([cos[s] for s in stems]).reshape(len(stems), 256)
    s_ = np.array([sin[s] for s in stems]).reshape(len(stems), 256)
    signals = np.zeros((len(docs), 256))
    for i, tokens in enumerate(docs):
        if not tokens:
            continue
        si = [stem_to_idx[t] for t in tokens if t in stem_to_idx]
        ph = [(2.0 * math.pi * pos) * (1.0 / len(tokens)) for pos, t in enumerate(tokens) if t in stem_to_idx]
        if si:
            signals[i] = np.cos(ph) @ c[si] - np.sin(ph) @ s_[si]
    return ref_fingerprint_batch(signals)


def assert_fingerprints_close(power, phases, ref_power, ref_phases):
    scale = max(float(np.max(ref_power, initial=0.0)), 1e-30)
    np.testing.assert_allclose(power, ref_power, rtol=1e-5, atol=1e-9 * scale)
    np.testing.assert_allclose(phases, ref_phases, rtol=1e-5, atol=1e-6 * math.sqrt(scale))


# ---------------------------------------------------------------------------------------------
# Fixtures
# ---------------------------------------------------------------------------------------------

IDF = {"alpha": 1.2, "beta": 0.4, "gamma": 2.5, "delta": 3.1, "eps": 0.9, "zeta": 1.2, "eta": 4.0, "theta": 0.1}


def make_corpus(seed, n_docs, vocab, unknown=("xx", "yy")):
    rng = np.random.default_rng(seed)
    words = list(vocab) + list(unknown)
    return [[words[j] for j in rng.integers(0, len(words), rng.integers(0, 30))] for _ in range(n_docs)]


@pytest.fixture
def built():
    """A fresh index over a small random corpus, with two empty and one all-unknown document."""
    docs = make_corpus(7, 40, IDF)
    docs[3] = []
    docs[11] = ["xx", "yy"]
    wave.build_wave_index(docs, IDF, str.lower)
    return docs


def random_fingerprints(seed, k):
    rng = np.random.default_rng(seed)
    power = (rng.random((k, 64)) * 10.0).astype(np.float32)
    phases = (rng.normal(size=(k, 4)) + 1j * rng.normal(size=(k, 4))).astype(np.complex64)
    return power, phases


# ---------------------------------------------------------------------------------------------
# Module surface and the state a fresh import starts in
# ---------------------------------------------------------------------------------------------

@pytest.mark.parametrize(
    "name, value",
    [
        ("SIGNAL_LENGTH", 256), ("POWER_BINS", 64), ("PHASE_BANDS", 4), ("WAVE_WEIGHT", 2.0),
        ("PHASE_MIX", 0.7), ("_FREQ_LO", 2.0), ("_FREQ_HI", 128.0), ("_FFT_LEN", 129),
        ("_POWER_BIN_SIZE", 2), ("_POWER_USABLE", 128), ("_PHASE_BAND_SIZE", 32), ("_PHASE_USABLE", 128),
    ],
)
def test_constants(name, value):
    got = getattr(wave, name)
    assert got == value and type(got) is type(value)


def test_time_axis():
    assert wave._t_axis.dtype == np.float64
    np.testing.assert_array_equal(wave._t_axis, T_AXIS)


def test_fresh_import_is_not_built_then_an_empty_build_is():
    code = textwrap.dedent(
        """
        import numpy as np
        from vexo_retrieval import _wave as w
        assert len(w._freq_map) == len(w._cos_waves) == len(w._sin_waves) == 0
        for name in ("_power_spectra", "_phase_bands_arr", "_stem_fn",
                     "_query_cache_key", "_query_cache_power", "_query_cache_phases"):
            assert getattr(w, name) is None, name
        assert w._wave_indexed is False and w.wave_indexed() is False
        assert w.wave_stats() == {"indexed": False}
        scores = np.array([1.0, 2.0])
        assert w.wave_rescore(["a"], [0, 1], scores, {}) is scores
        listed = w.wave_rescore(["a"], [0, 1], [1, 2], {})
        assert listed.dtype == np.float64 and listed.tolist() == [1.0, 2.0]
        assert w.query_fingerprint(["a"], {}) is None and w._query_cache_key is None
        assert w.add_doc_to_wave_index(["a"], {}, None) is None and w._power_spectra is None
        assert w._build_signal(["a", "b"], {}).tolist() == [0.0] * 256
        # A first build over no documents: built, with nothing in it and no frequencies.
        w.build_wave_index([], {"a": 1.0}, None)
        assert w.wave_indexed() is True and len(w._freq_map) == 0
        assert w._power_spectra.shape == (0, 64) and w._phase_bands_arr.shape == (0, 4)
        stats = w.wave_stats()
        assert (stats["n_docs"], stats["n_frequencies"], stats["total_bytes"]) == (0, 0, 0)
        try:
            w.wave_rescore(["a"], [0], [1.0], {})
        except IndexError:
            pass
        else:
            raise AssertionError("no document index is valid after an empty build")
        print("ok")
        """
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "ok"


@pytest.mark.parametrize(
    "call",
    [
        lambda: wave.build_wave_index([[]], {}),
        lambda: wave.wave_rescore(["a"], [0], [1.0]),
        lambda: wave.query_fingerprint(query_tokens=["a"]),
        lambda: wave._spectral_score(np.zeros(64), np.zeros(4), np.zeros(64)),
    ],
)
def test_missing_arguments_raise_type_error(call):
    with pytest.raises(TypeError):
        call()


def test_arguments_by_name():
    wave.build_wave_index(doc_tokens_list=[["alpha"]], idf=IDF, stem_fn=None)
    out = wave.wave_rescore(query_tokens=["alpha"], candidate_indices=[0], candidate_scores=[0.0], idf=None)
    assert out.shape == (1,)


# ---------------------------------------------------------------------------------------------
# Frequency map and wave cache
# ---------------------------------------------------------------------------------------------

@pytest.mark.parametrize(
    "idf, expected",
    [
        ({"a": 1.0, "b": 2.0, "c": 3.0}, {"a": 2.0, "b": 65.0, "c": 128.0}),
        ({"b": 5.0, "a": 1.0}, {"a": 2.0, "b": 128.0}),
        ({"solo": 7.0}, {"solo": 2.0}),
        ({"first": 1.0, "second": 1.0, "low": 0.5}, {"low": 2.0, "first": 65.0, "second": 128.0}),
        ({}, {}),
    ],
    ids=["three", "two", "lone", "equal-idf-keeps-table-order", "empty"],
)
def test_freq_map(idf, expected):
    wave._build_freq_map(idf)
    assert list(wave._freq_map.items()) == list(expected.items())
    ref_freq, ref_cos, ref_sin = ref_freq_map(idf)
    assert list(wave._cos_waves) == list(wave._sin_waves) == list(ref_freq)
    for stem in idf:
        np.testing.assert_allclose(wave._cos_waves[stem], ref_cos[stem], rtol=1e-12, atol=1e-12)
        np.testing.assert_allclose(wave._sin_waves[stem], ref_sin[stem], rtol=1e-12, atol=1e-12)


def test_idf_values_enter_unclipped():
    wave._build_freq_map({"silent": 0.0, "inverted": -1.5, "loud": 2.0})
    assert not wave._cos_waves["silent"].any()
    assert wave._cos_waves["inverted"][0] == -1.5  # cos(0) scaled by a negative amplitude
    assert wave._freq_map["inverted"] == 2.0  # the lowest IDF gets the lowest frequency


def test_maps_read_like_dicts():
    wave._build_freq_map(IDF)
    freq, cos, sin = wave._freq_map, wave._cos_waves, wave._sin_waves
    assert isinstance(freq, Mapping) and isinstance(cos, Mapping)
    assert len(freq) == len(IDF) and "alpha" in freq and "nope" not in freq and 3 not in freq
    assert freq.get("nope") is None and freq.get("nope", -1) == -1
    assert dict(freq) == dict(zip(freq.keys(), freq.values()))
    assert freq == ref_freq_map(IDF)[0]
    assert list(freq) == [s for s, _ in sorted(IDF.items(), key=lambda kv: kv[1])]
    with pytest.raises(KeyError):
        cos["nope"]
    with pytest.raises(TypeError):
        cos[["unhashable"]]
    wave_a, wave_b = cos["alpha"], cos["alpha"]
    assert wave_a.dtype == np.float64 and wave_a.shape == (256,)
    # Computed on access (nothing is stored per stem), the same samples every time, and read-only
    # so that no caller mistakes a copy for the cache.
    np.testing.assert_array_equal(wave_a, wave_b)
    assert not wave_a.flags.writeable
    items = dict(sin.items())
    np.testing.assert_array_equal(items["eta"], sin["eta"])


def test_freq_map_view_outlives_rebuild():
    wave._build_freq_map({"keep": 2.0, "me": 1.0})
    kept = wave._cos_waves["keep"].copy()
    held = wave._cos_waves["keep"]
    wave._build_freq_map({"other": 1.0})
    np.testing.assert_array_equal(held, kept)
    assert "keep" not in wave._cos_waves


# ---------------------------------------------------------------------------------------------
# Signal synthesis
# ---------------------------------------------------------------------------------------------

@pytest.mark.parametrize(
    "tokens",
    [
        [],
        ["xx", "yy"],
        ["alpha"],
        ["alpha", "xx", "gamma"],
        ["beta", "beta", "eta", "beta"],
        ["eta"] * 5 + ["theta", "zeta"],
        ("gamma", "alpha"),
    ],
    ids=["empty", "no-wave", "one", "middle-missing", "repeats", "mixed", "tuple"],
)
def test_signal_matches_reference(tokens):
    wave._build_freq_map(IDF)
    _, cos, sin = ref_freq_map(IDF)
    signal = wave._build_signal(tokens, IDF)
    assert signal.dtype == np.float64 and signal.shape == (256,)
    np.testing.assert_allclose(signal, ref_signal(list(tokens), cos, sin), rtol=1e-10, atol=1e-10)


def test_missing_stem_keeps_positions():
    wave._build_freq_map({"a": 1.0, "b": 2.0})
    _, cos, sin = ref_freq_map({"a": 1.0, "b": 2.0})
    expected = cos["a"] + cos["b"] * math.cos(4 * math.pi / 3) - sin["b"] * math.sin(4 * math.pi / 3)
    np.testing.assert_allclose(wave._build_signal(["a", "x", "b"], None), expected, atol=1e-12)


def test_signal_from_plain_dicts_bound_by_a_caller(monkeypatch):
    rng = np.random.default_rng(3)
    cos = {"p": rng.normal(size=256), "q": rng.normal(size=256).astype(np.float32)}
    sin = {"p": rng.normal(size=256), "q": rng.normal(size=256)}
    monkeypatch.setattr(wave, "_cos_waves", cos)
    monkeypatch.setattr(wave, "_sin_waves", sin)
    tokens = ["q", "zz", "p", "q"]
    np.testing.assert_allclose(wave._build_signal(tokens, None), ref_signal(tokens, cos, sin), rtol=1e-6)


# ---------------------------------------------------------------------------------------------
# Fingerprints
# ---------------------------------------------------------------------------------------------

def test_fingerprint_matches_numpy_rfft():
    rng = np.random.default_rng(11)
    signals = np.vstack([rng.normal(size=(6, 256)) * 50, np.zeros((1, 256)), np.ones((1, 256))])
    ref_power, ref_phases = ref_fingerprint_batch(signals)
    for i, signal in enumerate(signals):
        power, phases = wave._fingerprint(signal)
        assert power.dtype == np.float32 and power.shape == (64,)
        assert phases.dtype == np.complex64 and phases.shape == (4,)
        assert_fingerprints_close(power, phases, ref_power[i], ref_phases[i])
    powers, phases = wave._fingerprint_batch(signals)
    assert powers.shape == (8, 64) and phases.shape == (8, 4)
    assert_fingerprints_close(powers, phases, ref_power, ref_phases)


def test_fingerprint_batch_of_many_rows_and_of_none():
    signals = np.random.default_rng(5).normal(size=(9000, 256))  # large enough to be split over threads
    powers, phases = wave._fingerprint_batch(signals)
    assert_fingerprints_close(powers, phases, *ref_fingerprint_batch(signals))
    powers, phases = wave._fingerprint_batch(np.zeros((0, 256)))
    assert powers.shape == (0, 64) and powers.dtype == np.float32
    assert phases.shape == (0, 4) and phases.dtype == np.complex64


@pytest.mark.parametrize("bad", [np.zeros(255), np.zeros((2, 256)), np.zeros(10)])
def test_fingerprint_rejects_other_shapes(bad):
    with pytest.raises(ValueError):
        wave._fingerprint(bad)


def test_nyquist_stem_alone_has_an_empty_fingerprint():
    wave._build_freq_map({"low": 1.0, "top": 9.0})
    power, phases = wave._fingerprint(wave._build_signal(["top"], None))
    assert float(power.max()) < 1e-12 and float(np.abs(phases).max()) < 1e-6


# ---------------------------------------------------------------------------------------------
# Spectral scores
# ---------------------------------------------------------------------------------------------

def test_scores_match_reference():
    power, phases = random_fingerprints(1, 50)
    power[7] = 0.0  # no power: scores 0
    phases[9] = 0.0  # no phases: csd * 0.3
    expected = ref_score_batch(power[0], phases[0], power, phases)
    batch = wave._spectral_score_batch(power[0], phases[0], power, phases)
    assert batch.dtype == np.float64 and batch.shape == (50,)
    np.testing.assert_allclose(batch, expected, rtol=1e-6, atol=1e-7)
    for j in (0, 7, 9, 31):
        one = wave._spectral_score(power[0], phases[0], power[j], phases[j])
        assert isinstance(one, float)
        assert one == pytest.approx(expected[j], rel=1e-6, abs=1e-7)


def _score_both(pa, pha, pb, phb):
    one = wave._spectral_score(pa, pha, pb, phb)
    batch = wave._spectral_score_batch(pa, pha, pb[None, :], phb[None, :])[0]
    return one, batch


def _fp(power_bins=(), phases=(1 + 0j,)):
    power = np.zeros(64, np.float32)
    for i, v in power_bins:
        power[i] = v
    bands = np.zeros(4, np.complex64)
    bands[: len(phases)] = phases
    return power, bands


GUARD = float(np.float32(1e-12))


@pytest.mark.parametrize(
    "a, b, one, batch",
    [
        (_fp(), _fp([(0, 1.0)]), 0.0, 0.0),
        (_fp([(3, 2.0), (5, 1.0)]), _fp([(3, 2.0), (5, 1.0)]), 1.0, 1.0),
        (_fp([(3, 2.0)], ()), _fp([(3, 2.0)], ()), 0.3, 0.3),
        (_fp([(3, 2.0)]), _fp([(4, 2.0)]), 0.0, 0.0),
        (_fp([(0, GUARD)]), _fp([(0, GUARD)]), 1.0, 0.0),
    ],
    ids=["zeros", "self", "self-without-phases", "no-common-bin", "guard-exactly-1e-12"],
)
def test_score_edges(a, b, one, batch):
    got_one, got_batch = _score_both(*a, *b)
    assert got_one == pytest.approx(one, abs=1e-6)
    assert got_batch == pytest.approx(batch, abs=1e-6)


def test_score_symmetry_and_invariances():
    power, phases = random_fingerprints(2, 2)
    pa, pb, pha, phb = power[0], power[1], phases[0], phases[1]
    base = wave._spectral_score(pa, pha, pb, phb)
    assert 0.0 <= base <= 1.0
    assert wave._spectral_score(pb, phb, pa, pha) == pytest.approx(base, rel=1e-6)
    assert wave._spectral_score(pa * np.float32(7.5), pha, pb, phb) == pytest.approx(base, rel=1e-5)
    rotated = (phb * np.complex64(0.3 - 2j)).astype(np.complex64)
    assert wave._spectral_score(pa, pha, pb, rotated) == pytest.approx(base, rel=1e-5)


def test_batch_score_of_no_candidates():
    power, phases = random_fingerprints(3, 1)
    out = wave._spectral_score_batch(power[0], phases[0], np.zeros((0, 64), np.float32), np.zeros((0, 4)))
    assert out.dtype == np.float64 and out.shape == (0,)


# ---------------------------------------------------------------------------------------------
# Index build
# ---------------------------------------------------------------------------------------------

def test_build_rows_match_matrix_reference(built):
    ref_power, ref_phases = ref_build(built, IDF)
    assert wave._power_spectra.dtype == np.float32 and wave._power_spectra.shape == (40, 64)
    assert wave._phase_bands_arr.dtype == np.complex64 and wave._phase_bands_arr.shape == (40, 4)
    assert_fingerprints_close(wave._power_spectra, wave._phase_bands_arr, ref_power, ref_phases)
    for i in (3, 11):  # empty and all-unknown documents
        assert not wave._power_spectra[i].any() and not wave._phase_bands_arr[i].any()
    assert wave._stem_fn is str.lower
    assert wave._wave_indexed is True and wave.wave_indexed() is True


def test_build_rows_equal_signal_fingerprints(built):
    """The batch build and the one-document path (query, add) give the same fingerprint."""
    for i in (0, 5, 17):
        power, phases = wave._fingerprint(wave._build_signal(built[i], IDF))
        assert_fingerprints_close(wave._power_spectra[i], wave._phase_bands_arr[i], power, phases)


def test_build_of_long_documents_over_many_stems():
    """Large enough to spread over threads; long documents with many repeats of a stem."""
    rng = np.random.default_rng(21)
    idf = {f"s{i}": float(v) for i, v in enumerate(rng.uniform(0.1, 8.0, 300))}
    stems = list(idf)
    docs = [[stems[j] for j in (rng.zipf(1.5, rng.integers(1, 400)) % 300)] for _ in range(1200)]
    wave.build_wave_index(docs, idf, None)
    ref_power, ref_phases = ref_build(docs, idf)
    assert_fingerprints_close(wave._power_spectra, wave._phase_bands_arr, ref_power, ref_phases)


class FreshTokens:
    """A sized sequence that makes new string objects on every read, as a lazy tokenizer might."""

    def __init__(self, tokens):
        self.tokens = tokens

    def __len__(self):
        return len(self.tokens)

    def __getitem__(self, i):
        return "".join(list(self.tokens[i]))


def test_build_from_sequences_of_fresh_token_objects():
    docs = make_corpus(12, 300, IDF)
    wave.build_wave_index([FreshTokens(d) for d in docs], IDF, None)
    assert_fingerprints_close(wave._power_spectra, wave._phase_bands_arr, *ref_build(docs, IDF))


def test_order_of_stems_changes_phases_not_power_overlap():
    wave.build_wave_index([["alpha", "gamma", "eta"], ["eta", "gamma", "alpha"]], IDF, None)
    assert not np.allclose(wave._phase_bands_arr[0], wave._phase_bands_arr[1])


def test_build_publishes_new_objects_and_stats(built):
    old_power = wave._power_spectra
    wave.build_wave_index(built[:5], IDF, None)
    assert wave._power_spectra is not old_power and old_power.shape == (40, 64)
    stats = wave.wave_stats()
    assert list(stats.items()) == [
        ("indexed", True), ("n_docs", 5), ("n_frequencies", len(IDF)), ("bytes_per_doc", 288),
        ("total_bytes", 5 * 288), ("signal_length", 256), ("power_bins", 64), ("phase_bands", 4),
    ]
    assert all(type(v) is int for v in list(stats.values())[1:])


def test_empty_build_keeps_frequency_map(built):
    freq = dict(wave._freq_map)
    wave.build_wave_index([], {"other": 1.0}, None)
    assert wave._power_spectra.shape == (0, 64) and wave._power_spectra.dtype == np.float32
    assert wave._phase_bands_arr.shape == (0, 4) and wave._phase_bands_arr.dtype == np.complex64
    assert dict(wave._freq_map) == freq
    stats = wave.wave_stats()
    assert (stats["n_docs"], stats["total_bytes"], stats["n_frequencies"]) == (0, 0, len(IDF))
    with pytest.raises(IndexError):
        wave.wave_rescore(["alpha"], [0], [1.0], IDF)


@pytest.mark.parametrize(
    "docs, error",
    [([["a"], 5], TypeError), ([(t for t in ["a"])], TypeError), ([[["unhashable"]]], TypeError)],
    ids=["not-a-sequence", "generator-document", "unhashable-token"],
)
def test_build_errors_reach_the_caller(docs, error):
    with pytest.raises(error):
        wave.build_wave_index(docs, {"a": 1.0}, None)


def test_sync_republishes_only_after_a_change(built, monkeypatch):
    before = (wave._power_spectra, wave._phase_bands_arr, wave._freq_map)
    wave._sync()
    assert (wave._power_spectra, wave._phase_bands_arr, wave._freq_map) == before
    own = np.zeros((40, 64), np.float32)
    monkeypatch.setattr(wave, "_power_spectra", own)
    wave._sync()
    assert wave._power_spectra is own  # a caller's binding stands while the index is unchanged
    wave.build_wave_index(built, IDF, None)
    assert wave._power_spectra is not own and wave._power_spectra.any()


# ---------------------------------------------------------------------------------------------
# Rescoring and the query cache
# ---------------------------------------------------------------------------------------------

def expected_rescore(query, indices, scores):
    _, cos, sin = ref_freq_map(IDF)
    q_power, q_phases = ref_fingerprint(ref_signal(query, cos, sin))
    rows = np.asarray(indices)
    wave_scores = ref_score_batch(q_power, q_phases, wave._power_spectra[rows], wave._phase_bands_arr[rows])
    return np.asarray(scores, dtype=np.float64) + 2.0 * wave_scores


@pytest.mark.parametrize(
    "indices, scores",
    [
        ([4, 0, 3, 11, 39], [0.5, 1.0, 2.0, 3.0, 4.0]),
        (np.array([7, 7, 1], np.int64), np.array([1.0, 1.0, 1.0])),
        (np.array([2, 9], np.int32), np.array([0.0, -1.0], np.float32)),
        ([-1, 0], [0.0, 0.0]),
        ([np.int64(4), 0, True], [1, np.float64(2.5), 0.5]),
        ((5, 6), (1.0, 2.0)),
    ],
    ids=["lists", "int64-repeat", "int32-float32", "negative-from-end", "mixed-list-items", "tuples"],
)
def test_rescore_matches_reference(built, indices, scores):
    query = ["gamma", "alpha", "xx", "eta"]
    out = wave.wave_rescore(query, indices, scores, IDF)
    assert out.dtype == np.float64 and out.shape == (len(indices),)
    np.testing.assert_allclose(out, expected_rescore(query, np.asarray(indices) % 40, scores), rtol=1e-6, atol=1e-6)


def test_rescore_leaves_caller_scores_and_zero_rows_alone(built):
    scores = np.array([1.0, 2.0, 3.0])
    kept = scores.copy()
    out = wave.wave_rescore(["alpha"], [3, 11, 0], scores, IDF)
    assert out is not scores
    np.testing.assert_array_equal(scores, kept)
    assert out[0] == 1.0 and out[1] == 2.0  # empty and all-unknown documents gain nothing
    assert out[2] > 3.0


@pytest.mark.parametrize(
    "indices, scores, error",
    [([40], [1.0], IndexError), ([-41], [1.0], IndexError), ([0, 1], [1.0], ValueError)],
    ids=["past-end", "before-start", "length-mismatch"],
)
def test_rescore_errors(built, indices, scores, error):
    with pytest.raises(error):
        wave.wave_rescore(["alpha"], indices, scores, IDF)


@pytest.mark.parametrize(
    "rebind",
    [{"_wave_indexed": False}, {"_power_spectra": None}],
    ids=["flag-false", "no-fingerprints"],
)
def test_rescore_before_build_returns_scores(built, monkeypatch, rebind):
    for name, value in rebind.items():
        monkeypatch.setattr(wave, name, value)
    monkeypatch.setattr(wave, "_query_cache_key", None)
    scores = np.array([5.0])
    assert wave.wave_rescore(["alpha"], [0], scores, IDF) is scores
    assert wave._query_cache_key is None


def test_rescore_of_no_candidates(built):
    scores = np.zeros(0)
    assert wave.wave_rescore(["alpha"], [], scores, IDF) is scores
    assert wave.wave_rescore(["alpha"], np.array([], np.int32), [], IDF).dtype == np.float64


def test_query_fingerprint_fills_cache_and_rescore_reuses_it(built, monkeypatch):
    query = ["eta", "beta"]
    power = wave.query_fingerprint(query, IDF)
    _, cos, sin = ref_freq_map(IDF)
    ref_power, ref_phases = ref_fingerprint(ref_signal(query, cos, sin))
    assert power.dtype == np.float32 and power.shape == (64,)
    assert_fingerprints_close(power, wave._query_cache_phases, ref_power, ref_phases)
    assert wave._query_cache_key == ("eta", "beta") and wave._query_cache_power is power
    # A hit takes the cached fingerprint as it stands: prove it by planting a different one.
    planted_power, planted_phases = (a[0] for a in random_fingerprints(9, 1))
    monkeypatch.setattr(wave, "_query_cache_power", planted_power)
    monkeypatch.setattr(wave, "_query_cache_phases", planted_phases)
    out = wave.wave_rescore(["eta", "beta"], [0, 1], [0.0, 0.0], IDF)
    planted = ref_score_batch(planted_power, planted_phases, wave._power_spectra[:2], wave._phase_bands_arr[:2])
    np.testing.assert_allclose(out, 2.0 * planted, rtol=1e-6)
    assert wave._query_cache_power is planted_power


def test_rescore_miss_replaces_cache_entry(built):
    wave.query_fingerprint(["eta"], IDF)
    wave.wave_rescore(["gamma", "delta"], [0], [0.0], IDF)
    assert wave._query_cache_key == ("gamma", "delta")
    cached = wave._query_cache_power
    wave.wave_rescore(["gamma", "delta"], [1], [0.0], IDF)
    assert wave._query_cache_power is cached  # the second call hit


def test_query_fingerprint_before_build_keeps_cache(built, monkeypatch):
    monkeypatch.setattr(wave, "_wave_indexed", False)
    monkeypatch.setattr(wave, "_query_cache_key", ("kept",))
    assert wave.query_fingerprint(["alpha"], IDF) is None
    assert wave._query_cache_key == ("kept",)


def test_full_build_clears_stale_query_cache(built):
    """A fingerprint made under the previous frequency map must not survive a rebuild."""
    query = ["alpha", "eta"]
    wave.query_fingerprint(query, IDF)
    new_idf = {s: 10.0 - v for s, v in IDF.items()}  # reversed ranks: every stem moves
    docs = make_corpus(8, 10, new_idf)
    wave.build_wave_index(docs, new_idf, None)
    assert wave._query_cache_key is None and wave._query_cache_power is None
    out = wave.wave_rescore(query, [0, 1, 2], [0.0, 0.0, 0.0], new_idf)
    _, cos, sin = ref_freq_map(new_idf)
    q_power, q_phases = ref_fingerprint(ref_signal(query, cos, sin))
    ref_power, ref_phases = ref_build(docs, new_idf)
    np.testing.assert_allclose(out, 2.0 * ref_score_batch(q_power, q_phases, ref_power[:3], ref_phases[:3]), rtol=1e-5)


def test_caller_bound_fingerprints_are_obeyed(built, monkeypatch):
    power, phases = random_fingerprints(4, 3)
    monkeypatch.setattr(wave, "_power_spectra", power)
    monkeypatch.setattr(wave, "_phase_bands_arr", phases.astype(np.complex128))
    out = wave.wave_rescore(["alpha"], [2, 0], [0.0, 0.0], IDF)
    q_power = wave._query_cache_power
    np.testing.assert_allclose(out, 2.0 * ref_score_batch(q_power, wave._query_cache_phases, power[[2, 0]], phases[[2, 0]]), rtol=1e-6)
    with pytest.raises(IndexError):
        wave.wave_rescore(["alpha"], [3], [0.0], IDF)


# ---------------------------------------------------------------------------------------------
# Incremental add
# ---------------------------------------------------------------------------------------------

def test_add_appends_one_row(built):
    before = wave._power_spectra
    tokens = ["delta", "alpha", "newstem", "delta"]
    assert wave.add_doc_to_wave_index(tokens, IDF, None) is None
    assert wave._power_spectra.shape == (41, 64) and wave._phase_bands_arr.shape == (41, 4)
    assert before.shape == (40, 64)  # the earlier array is left as it was
    np.testing.assert_array_equal(wave._power_spectra[:40], before)
    _, cos, sin = ref_freq_map(IDF)
    assert_fingerprints_close(wave._power_spectra[40], wave._phase_bands_arr[40], *ref_fingerprint(ref_signal(tokens, cos, sin)))
    stats = wave.wave_stats()
    assert stats["n_docs"] == 41 and stats["n_frequencies"] == len(IDF)
    out = wave.wave_rescore(["delta"], [40], [0.0], IDF)
    assert out[0] > 0.0


def test_add_uses_the_last_build_vocabulary(built):
    wave.add_doc_to_wave_index(["brand", "new"], {"brand": 1.0, "new": 2.0}, None)
    assert not wave._power_spectra[-1].any()


def test_add_before_build_does_nothing(built, monkeypatch):
    monkeypatch.setattr(wave, "_wave_indexed", False)
    before = wave._power_spectra
    wave.add_doc_to_wave_index(["alpha"], IDF, None)
    assert wave._power_spectra is before


def test_add_grows_caller_bound_arrays(built, monkeypatch):
    power, phases = random_fingerprints(6, 2)
    monkeypatch.setattr(wave, "_power_spectra", power)
    monkeypatch.setattr(wave, "_phase_bands_arr", phases)
    wave.add_doc_to_wave_index(["alpha"], IDF, None)
    assert wave._power_spectra.shape == (3, 64) and wave._power_spectra.dtype == np.float32
    assert wave._phase_bands_arr.shape == (3, 4) and wave._phase_bands_arr.dtype == np.complex64
    np.testing.assert_array_equal(wave._power_spectra[:2], power)
