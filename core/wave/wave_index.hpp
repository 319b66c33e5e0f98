// Wave fingerprints: the process-wide wave index that the retrieval pipeline drives and that
// the _wave module publishes to Python.
//
// Stems reach this index as positions in a vocabulary (the IDF table's keys in table order);
// the index maps them to rows of its frequency map. A position of -1, or one that the last
// full build did not know, is a token without a wave: it still takes a position in the signal.
#pragma once

#include <atomic>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/mapped_file.hpp"

namespace vexo::wave {

inline constexpr int kSignalLength = 256;
inline constexpr int kPowerBins = 64;
inline constexpr int kPhaseBands = 4;
inline constexpr double kWaveWeight = 2.0;
inline constexpr double kPhaseMix = 0.7;
inline constexpr double kFreqLo = 2.0;
inline constexpr double kFreqHi = 128.0;
inline constexpr int kFftLen = kSignalLength / 2 + 1;
inline constexpr int kPowerBinSize = kFftLen / kPowerBins;      // 2
inline constexpr int kPhaseBandSize = kFftLen / kPhaseBands;    // 32
inline constexpr int kSeedLanes = 16;
inline constexpr int kSeedStride = 2 * kSeedLanes + 2;

using Complex64 = std::complex<float>;

// Heterogeneous lookup, so that a stem given as a string_view needs no copy.
struct StemHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

// Frequency map of one full build: rows in ascending IDF order (stable). A stem's wave follows
// from its frequency and amplitude, so waves are computed when asked for rather than stored
// (4 KB per stem was most of a large index); the few that queries keep asking for are cached.
class FreqMap {
public:
    FreqMap() = default;
    FreqMap(const FreqMap&) = delete;
    FreqMap& operator=(const FreqMap&) = delete;
    ~FreqMap();

    std::vector<std::string> stems;      // row -> stem
    std::vector<double> frequency;       // row -> cycles per signal
    std::vector<double> amplitude;       // row -> the stem's IDF
    // Rows ordered by stem (a stem given twice: its rows in row order), for find(): 4 bytes a
    // stem where a hash map of stems took some 70. The pipeline itself speaks in positions.
    std::vector<int32_t> rows_by_stem;
    std::vector<int32_t> row_of_input;   // position in the table it was built from -> row

    std::size_t size() const { return stems.size(); }
    // The row of a stem (the last one when the table gave it twice), -1 when it has none.
    int32_t find(std::string_view stem) const;
    // Orders rows_by_stem; called once the stems are in place.
    void index_stems();
    // The row's waves, idf * cos(2 pi f t) and idf * sin(2 pi f t), 256 samples each.
    void wave(std::size_t row, double* cos256, double* sin256) const;
    // The same waves (cosine then sine, 512 samples) from the cache, filled on first use; null
    // once the cache holds kCachedWaves rows, and then the caller computes them with wave().
    const double* cached_wave(std::size_t row) const;
    // The row's first kSeedLanes samples as complex values and the rotation by kSeedLanes samples
    // (kSeedStride values), from which add_seeded_wave regenerates the whole wave.
    void seed(std::size_t row, double* seed) const;
    // The same seed from a cache filled on first use (null before prepare_cache): documents
    // fingerprinted at query time share the seeds of their common stems.
    const double* cached_seed(std::size_t row) const;
    // Sizes the wave cache's slots to the rows; called once the rows are in place.
    void prepare_cache();

    static constexpr std::size_t kCachedWaves = 4096;  // 16 MB of cached waves at most

private:
    mutable std::unique_ptr<std::atomic<double*>[]> cache_;
    mutable std::unique_ptr<std::atomic<double*>[]> seed_cache_;
    mutable std::atomic<std::size_t> cached_{0};
};

// One published state of the index. Never changed after publication; a build or an add
// publishes a new State.
// Fingerprint rows: computed in memory, or read where a loaded index file is mapped.
template <class T>
using Rows = common::MappedArray<T>;
template <class T>
std::shared_ptr<const Rows<T>> shared_rows(std::vector<T> values) {
    return std::make_shared<const Rows<T>>(std::move(values));
}

struct State {
    std::shared_ptr<const FreqMap> freq_map;          // never null (empty map before a build)
    std::shared_ptr<const Rows<float>> power;          // rows x 64, null before a build
    std::shared_ptr<const Rows<Complex64>> phases;     // rows x 4, null before a build
    std::size_t rows = 0;
    bool indexed = false;
    // Vocabulary position -> freq-map row (-1: no wave), for callers that speak in positions.
    std::shared_ptr<const std::vector<int32_t>> vocab_rows;
    std::uint64_t generation = 0;
    // Counts full builds: a query fingerprint made before the last one is stale.
    std::uint64_t build_generation = 0;
};

// The current state (cheap: one atomic shared_ptr load).
std::shared_ptr<const State> current();
// The generation of the current state, cheaper still: for "has anything changed?" checks.
std::uint64_t current_generation();

// Full build. vocab_stems/vocab_idf: the IDF table in its order. docs(i, out) puts document i's
// tokens as vocabulary positions into out; it is called once per document, from any of the
// build's threads at once, so callers can keep their token lists packed.
// With n_docs == 0 the previous frequency map is kept. Publishes and returns the new state.
using DocTokens = std::span<const int32_t>;
using DocTokensInto = std::function<void(std::size_t, std::vector<int32_t>&)>;
std::shared_ptr<const State> build_index(const std::vector<std::string>& vocab_stems,
                                         const std::vector<double>& vocab_idf,
                                         std::size_t n_docs, const DocTokensInto& docs);

// Appends one document (tokens as vocabulary positions of the last build's vocabulary;
// positions past it have no wave). No effect before a build. Publishes the new state.
void add_document(DocTokens tokens);

// Appends one fingerprint row computed by the caller. No effect before a build.
void append_fingerprint(const float* power64, const Complex64* phases4);

// Replaces the frequency map and wave cache alone (the fingerprints stay) with one built
// from the given table; vocabulary positions keep naming the same stems. Publishes the new state.
void replace_freq_map(const std::vector<std::string>& vocab_stems, const std::vector<double>& vocab_idf);

// Publishes a state its caller made whole (a pipeline that keeps its own frequency map and rows);
// the generation is assigned here. Returns the published state.
std::shared_ptr<const State> publish_state(State next);

// Document fingerprints under one map, as a build makes them, in as many runs as the caller
// likes (a refresh that yields to changes between runs); holds every stem's seed meanwhile.
class RowFingerprints {
public:
    RowFingerprints(const FreqMap& map, const std::vector<int32_t>& vocab_rows);
    // Rows first..end-1 (documents by index) into powers and phases, on several threads.
    void run(std::size_t first, std::size_t end, const DocTokensInto& docs, float* powers, Complex64* phases) const;

private:
    const FreqMap& map_;
    const std::vector<int32_t>& vocab_rows_;
    std::vector<double> seeds_;
};
// One document's fingerprint, bit for bit the row a build would store, with each seed computed
// when asked for: for the few documents a query reranks while the stored rows are out of date.
void document_fingerprint(const FreqMap& map, const std::vector<int32_t>& vocab_rows, DocTokens tokens,
                          float* power64, Complex64* phases4);

// Query power and phases from vocabulary positions.
void query_fingerprint(const State& state, DocTokens tokens, float* power64, Complex64* phases4);
// The same with each wave regenerated from its seed, as the documents' fingerprints are made:
// equal up to a few units in the last place, and it never computes a stem's 512 samples, which
// a query of new words would otherwise pay for each of them.
void query_fingerprint_seeded(const State& state, DocTokens tokens, float* power64, Complex64* phases4);

// out[j] = spectral score (0..1) of the query against document row rows[j]; zeros before a build.
// Throws std::out_of_range for a row outside 0..rows-1.
void spectral_scores(const State& state, const float* query_power64, const Complex64* query_phases4,
                     std::span<const int32_t> rows, std::span<double> out);

// ---- The signal, fingerprint and score primitives the index is made of. ----

// Sorts the stems by IDF (ascending, stable), gives them frequencies 2..128 and caches their waves.
// inputs_by_stem: the input positions ordered by stem, from a caller that keeps them (the stems are
// distinct), which spares sorting the stems again.
std::shared_ptr<FreqMap> make_freq_map(const std::vector<std::string>& stems, const std::vector<double>& idf,
                                       const std::vector<int32_t>* inputs_by_stem = nullptr);

// signal (256) += cos(phase) * c - sin(phase) * s, with c and s one stem's cached waves.
void add_wave(double* signal, const double* c, const double* s, double cos_phase, double sin_phase);
// The same sum with the wave regenerated from its seed (FreqMap::seeds) by rotation: equal up to a
// few units in the last place, and far cheaper than reading 4 KB of cached samples from memory.
void add_seeded_wave(double* signal, const double* seed, double cos_phase, double sin_phase);
// The phase of the token at position pos of a list of n tokens: 2 pi pos / n.
double token_phase(std::size_t pos, std::size_t n);
// The signal of a token list given as freq-map rows (-1: no wave); every entry takes a position.
void synthesize(const FreqMap& map, std::span<const int32_t> rows, double* signal256);

// The real FFT of one 256-sample signal folded into 64 power bins and 4 phase bands.
void fingerprint(const double* signal256, float* power64, Complex64* phases4);
// The same for n signals stored row after row; large batches are split over threads.
void fingerprint_batch(const double* signals, std::size_t n, float* powers, Complex64* phases);

// Spectral interference of two fingerprints, 0..1 (the guard: a denominator below 1e-12 gives 0).
double spectral_score(const float* power_a, const Complex64* phases_a, const float* power_b,
                      const Complex64* phases_b);
// The score of one fingerprint against rows of a matrix of fingerprints (rows == nullptr: the
// first n_out rows in order). A denominator must lie above 1e-12 to be scored.
void spectral_score_rows(const float* power_a, const Complex64* phases_a, const float* powers,
                         const Complex64* phases, const int32_t* rows, std::size_t n_out, double* out);

}  // namespace vexo::wave
