// Wave fingerprints: the process-wide wave index that the retrieval pipeline drives and that
// the _wave module publishes to Python.
//
// Stems reach this index as positions in a vocabulary (the IDF table's keys in table order);
// the index maps them to rows of its frequency map. A position of -1, or one that the last
// full build did not know, is a token without a wave: it still takes a position in the signal.
#pragma once

#include <complex>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

namespace vexo::wave {

inline constexpr int kSignalLength = 256;
inline constexpr int kPowerBins = 64;
inline constexpr int kPhaseBands = 4;
inline constexpr double kWaveWeight = 2.0;
inline constexpr double kPhaseMix = 0.7;
inline constexpr double kFreqLo = 2.0;
inline constexpr double kFreqHi = 128.0;
inline constexpr int kFftLen = kSignalLength / 2 + 1;

using Complex64 = std::complex<float>;

// Frequency map and wave cache of one full build: rows in ascending IDF order (stable).
struct FreqMap {
    std::vector<std::string> stems;      // row -> stem
    std::vector<double> frequency;       // row -> cycles per signal
    std::vector<double> cos_waves;       // rows x 256, idf * cos(2 pi f t)
    std::vector<double> sin_waves;       // rows x 256, idf * sin(2 pi f t)
    std::unordered_map<std::string, int32_t> row_of;  // stem -> row
};

// One published state of the index. Never changed after publication; a build or an add
// publishes a new State.
struct State {
    std::shared_ptr<const FreqMap> freq_map;          // never null (empty map before a build)
    std::shared_ptr<const std::vector<float>> power;  // rows x 64, null before a build
    std::shared_ptr<const std::vector<Complex64>> phases;  // rows x 4, null before a build
    std::size_t rows = 0;
    bool indexed = false;
    // Vocabulary position -> freq-map row (-1: no wave), for callers that speak in positions.
    std::shared_ptr<const std::vector<int32_t>> vocab_rows;
    std::uint64_t generation = 0;
};

// The current state (cheap: one atomic shared_ptr load).
std::shared_ptr<const State> current();

// Full build. vocab_stems/vocab_idf: the IDF table in its order. docs(i) gives document i's
// tokens as vocabulary positions. With n_docs == 0 the previous frequency map is kept.
// Publishes and returns the new state.
using DocTokens = std::span<const int32_t>;
std::shared_ptr<const State> build_index(const std::vector<std::string>& vocab_stems,
                                         const std::vector<double>& vocab_idf,
                                         std::size_t n_docs,
                                         const std::function<DocTokens(std::size_t)>& docs);

// Appends one document (tokens as vocabulary positions of the last build's vocabulary;
// positions past it have no wave). No effect before a build. Publishes the new state.
void add_document(DocTokens tokens);

// Query power and phases from vocabulary positions.
void query_fingerprint(const State& state, DocTokens tokens, float* power64, Complex64* phases4);

// out[j] = spectral score (0..1) of the query against document row rows[j]; zeros before a build.
void spectral_scores(const State& state, const float* query_power64, const Complex64* query_phases4,
                     std::span<const int32_t> rows, std::span<double> out);

}  // namespace vexo::wave
