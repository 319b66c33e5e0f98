// The process-wide wave index: one immutable State published through an atomic pointer.
// Writers (build, add, frequency-map replacement) are serialised by a mutex; readers only load
// the pointer, so a query never sees half of a build.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <stdexcept>
#include <string>

#include "wave/parallel.hpp"
#include "wave/wave_index.hpp"

namespace vexo::wave {
namespace {

std::shared_ptr<const State> initial_state() {
    auto s = std::make_shared<State>();
    s->freq_map = std::make_shared<FreqMap>();
    s->vocab_rows = std::make_shared<std::vector<int32_t>>();
    return s;
}

std::atomic<std::shared_ptr<const State>>& state_slot() {
    static std::atomic<std::shared_ptr<const State>> slot{initial_state()};
    return slot;
}

std::atomic<std::uint64_t> g_generation{0};
std::mutex g_writer;

// Called with g_writer held.
std::shared_ptr<const State> publish(std::shared_ptr<State> next) {
    next->generation = g_generation.load() + 1;
    std::shared_ptr<const State> published = std::move(next);
    state_slot().store(published);
    g_generation.store(published->generation);
    return published;
}

std::vector<int32_t> rows_for_vocab(const FreqMap& map, const std::vector<std::string>& vocab_stems) {
    std::vector<int32_t> rows(vocab_stems.size());
    for (std::size_t p = 0; p < vocab_stems.size(); ++p) rows[p] = map.find(vocab_stems[p]);
    return rows;
}

// Vocabulary positions -> freq-map rows, into out (resized).
void map_positions(const std::vector<int32_t>& vocab_rows, DocTokens tokens, std::vector<int32_t>& out) {
    out.resize(tokens.size());
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        const int32_t p = tokens[i];
        out[i] = (p >= 0 && static_cast<std::size_t>(p) < vocab_rows.size()) ? vocab_rows[p] : -1;
    }
}

struct PhaseFactor {
    double cos, sin;
};

// cos and sin of the phases 2 pi pos / n for pos = 0, 1, 2, ... in turn. Between exact values at
// every 32nd position it rotates by the step angle: two scalar trig calls per token were a third
// of the build's time, and 31 rotations stay within a few units in the last place.
class PhaseWalk {
public:
    explicit PhaseWalk(std::size_t n) : n_(n) {
        const double step = n ? token_phase(1, n) : 0.0;
        step_ = {std::cos(step), std::sin(step)};
    }
    // Positions must be asked for in increasing order.
    PhaseFactor at(std::size_t pos) {
        while (next_ <= pos) advance();
        return current_;
    }

private:
    void advance() {
        if (next_ % kAnchorEvery == 0) {
            const double phase = token_phase(next_, n_);
            current_ = {std::cos(phase), std::sin(phase)};
        } else {
            current_ = {current_.cos * step_.cos - current_.sin * step_.sin,
                        current_.sin * step_.cos + current_.cos * step_.sin};
        }
        ++next_;
    }
    static constexpr std::size_t kAnchorEvery = 32;
    std::size_t n_, next_ = 0;
    PhaseFactor step_{}, current_{};
};

// Sums the waves of a document's tokens. A stem that occurs several times is gathered once, with
// its occurrences' phase factors summed: the same signal up to rounding, at a fraction of the
// memory traffic, since each gather reads 4 KB of cached waves. seed_of(row) gives the row's seed
// (a table made for a build, or one computed on demand): both give the same bits.
class DocumentSynth {
public:
    explicit DocumentSynth(const FreqMap& map) : slot_of_row_(map.size(), -1) {}

    template <class SeedOf>
    void signal(const std::vector<int32_t>& vocab_rows, DocTokens tokens, double* signal256, SeedOf&& seed_of) {
        std::fill(signal256, signal256 + kSignalLength, 0.0);
        const std::size_t n = tokens.size();
        PhaseWalk phases(n);
        for (std::size_t pos = 0; pos < n; ++pos) {
            const int32_t p = tokens[pos];
            if (p < 0 || static_cast<std::size_t>(p) >= vocab_rows.size()) continue;
            const int32_t row = vocab_rows[p];
            if (row < 0) continue;
            int32_t& slot = slot_of_row_[row];
            if (slot < 0) {
                slot = static_cast<int32_t>(rows_.size());
                rows_.push_back(row);
                cos_sum_.push_back(0.0);
                sin_sum_.push_back(0.0);
            }
            const PhaseFactor f = phases.at(pos);
            cos_sum_[slot] += f.cos;
            sin_sum_[slot] += f.sin;
        }
        for (std::size_t u = 0; u < rows_.size(); ++u) {
            add_seeded_wave(signal256, seed_of(static_cast<std::size_t>(rows_[u])), cos_sum_[u], sin_sum_[u]);
            slot_of_row_[rows_[u]] = -1;
        }
        rows_.clear();
        cos_sum_.clear();
        sin_sum_.clear();
    }

private:
    std::vector<int32_t> slot_of_row_;  // freq-map row -> slot in rows_ (-1: not in this document)
    std::vector<int32_t> rows_;
    std::vector<double> cos_sum_, sin_sum_;
};

// Each document: synthesise its signal straight from the cached waves, transform it and keep only
// the 288-byte fingerprint, so no N x 256 signal matrix is ever held.
void fingerprint_documents(const FreqMap& map, const std::vector<int32_t>& vocab_rows, std::size_t n_docs,
                           const DocTokensInto& docs, float* powers, Complex64* phases) {
    RowFingerprints(map, vocab_rows).run(0, n_docs, docs, powers, phases);
}

}  // namespace

std::shared_ptr<const State> current() { return state_slot().load(); }

std::uint64_t current_generation() { return g_generation.load(std::memory_order_acquire); }

std::shared_ptr<const State> build_index(const std::vector<std::string>& vocab_stems,
                                         const std::vector<double>& vocab_idf, std::size_t n_docs,
                                         const DocTokensInto& docs) {
    if (vocab_stems.size() != vocab_idf.size()) throw std::invalid_argument("vocabulary and IDF sizes differ");
    std::lock_guard lock(g_writer);
    auto prev = current();
    auto next = std::make_shared<State>();
    next->indexed = true;
    next->build_generation = prev->build_generation + 1;
    next->rows = n_docs;
    if (n_docs == 0) {
        next->freq_map = prev->freq_map;
        next->vocab_rows = std::make_shared<std::vector<int32_t>>(rows_for_vocab(*prev->freq_map, vocab_stems));
        next->power = shared_rows<float>({});
        next->phases = shared_rows<Complex64>({});
        return publish(std::move(next));
    }
    auto map = make_freq_map(vocab_stems, vocab_idf);
    next->vocab_rows = std::make_shared<std::vector<int32_t>>(map->row_of_input);
    std::vector<float> power(n_docs * kPowerBins);
    std::vector<Complex64> phases(n_docs * kPhaseBands);
    fingerprint_documents(*map, *next->vocab_rows, n_docs, docs, power.data(), phases.data());
    next->freq_map = std::move(map);
    next->power = shared_rows(std::move(power));
    next->phases = shared_rows(std::move(phases));
    return publish(std::move(next));
}

namespace {

// Called with g_writer held.
void append_locked(const float* power64, const Complex64* phases4) {
    auto prev = current();
    if (!prev->indexed || !prev->power) return;
    auto next = std::make_shared<State>(*prev);
    std::vector<float> power;
    power.reserve(prev->power->size() + kPowerBins);
    power.insert(power.end(), prev->power->begin(), prev->power->end());
    power.insert(power.end(), power64, power64 + kPowerBins);
    std::vector<Complex64> phases;
    phases.reserve(prev->phases->size() + kPhaseBands);
    phases.insert(phases.end(), prev->phases->begin(), prev->phases->end());
    phases.insert(phases.end(), phases4, phases4 + kPhaseBands);
    next->power = shared_rows(std::move(power));
    next->phases = shared_rows(std::move(phases));
    next->rows = prev->rows + 1;
    publish(std::move(next));
}

}  // namespace

void append_fingerprint(const float* power64, const Complex64* phases4) {
    std::lock_guard lock(g_writer);
    append_locked(power64, phases4);
}

void add_document(DocTokens tokens) {
    // Under the writer lock, so that the fingerprint is made with the map of the state it joins.
    std::lock_guard lock(g_writer);
    auto state = current();
    if (!state->indexed || !state->power) return;
    float power[kPowerBins];
    Complex64 phases[kPhaseBands];
    query_fingerprint(*state, tokens, power, phases);
    append_locked(power, phases);
}

void replace_freq_map(const std::vector<std::string>& vocab_stems, const std::vector<double>& vocab_idf) {
    if (vocab_stems.size() != vocab_idf.size()) throw std::invalid_argument("vocabulary and IDF sizes differ");
    std::shared_ptr<const FreqMap> map = make_freq_map(vocab_stems, vocab_idf);
    std::lock_guard lock(g_writer);
    auto next = std::make_shared<State>(*current());
    // Callers that speak in positions keep their vocabulary: re-find each of its stems.
    const FreqMap& old_map = *next->freq_map;
    auto rows = std::make_shared<std::vector<int32_t>>(*next->vocab_rows);
    for (int32_t& row : *rows)
        if (row >= 0) row = map->find(old_map.stems[row]);
    next->vocab_rows = std::move(rows);
    next->freq_map = std::move(map);
    publish(std::move(next));
}

std::shared_ptr<const State> publish_state(State next) {
    std::lock_guard lock(g_writer);
    return publish(std::make_shared<State>(std::move(next)));
}

RowFingerprints::RowFingerprints(const FreqMap& map, const std::vector<int32_t>& vocab_rows)
    : map_(map), vocab_rows_(vocab_rows), seeds_(map.size() * kSeedStride) {
    // Seeds live as long as this object: 272 bytes a stem, against 4 KB for the stored waves.
    parallel_ranges(map.size(), 4096, [&](std::size_t begin, std::size_t end) {
        for (std::size_t r = begin; r < end; ++r) map.seed(r, &seeds_[r * kSeedStride]);
    });
}

void RowFingerprints::run(std::size_t first, std::size_t end, const DocTokensInto& docs, float* powers,
                          Complex64* phases) const {
    parallel_ranges(end - first, 512, [&](std::size_t begin, std::size_t stop) {
        DocumentSynth synth(map_);
        double signal[kSignalLength];
        std::vector<int32_t> tokens;
        for (std::size_t i = first + begin; i < first + stop; ++i) {
            docs(i, tokens);
            synth.signal(vocab_rows_, tokens, signal, [&](std::size_t row) { return &seeds_[row * kSeedStride]; });
            fingerprint(signal, powers + i * kPowerBins, phases + i * kPhaseBands);
        }
    });
}

void document_fingerprint(const FreqMap& map, const std::vector<int32_t>& vocab_rows, DocTokens tokens,
                          float* power64, Complex64* phases4) {
    // Per thread, so that the slot table (one entry a stem) is made once, not per document.
    // The table only needs a slot for every row; a larger one left by another map does as well.
    thread_local std::unique_ptr<DocumentSynth> synth;
    thread_local std::size_t synth_size = 0;
    if (!synth || synth_size < map.size()) {
        synth = std::make_unique<DocumentSynth>(map);
        synth_size = map.size();
    }
    double seed[kSeedStride];
    double signal[kSignalLength];
    synth->signal(vocab_rows, tokens, signal, [&](std::size_t row) {
        if (const double* cached = map.cached_seed(row)) return cached;
        map.seed(row, seed);
        return static_cast<const double*>(seed);
    });
    fingerprint(signal, power64, phases4);
}

void query_fingerprint(const State& state, DocTokens tokens, float* power64, Complex64* phases4) {
    std::vector<int32_t> rows;
    map_positions(*state.vocab_rows, tokens, rows);
    double signal[kSignalLength];
    synthesize(*state.freq_map, rows, signal);
    fingerprint(signal, power64, phases4);
}

void query_fingerprint_seeded(const State& state, DocTokens tokens, float* power64, Complex64* phases4) {
    std::vector<int32_t> rows;
    map_positions(*state.vocab_rows, tokens, rows);
    double signal[kSignalLength] = {};
    double seed[kSeedStride];
    for (std::size_t pos = 0; pos < rows.size(); ++pos) {
        if (rows[pos] < 0) continue;
        state.freq_map->seed(static_cast<std::size_t>(rows[pos]), seed);
        const double phase = token_phase(pos, rows.size());
        add_seeded_wave(signal, seed, std::cos(phase), std::sin(phase));
    }
    fingerprint(signal, power64, phases4);
}

void spectral_scores(const State& state, const float* query_power64, const Complex64* query_phases4,
                     std::span<const int32_t> rows, std::span<double> out) {
    if (out.size() < rows.size()) throw std::invalid_argument("score buffer shorter than the row list");
    if (!state.indexed || !state.power) {
        std::fill(out.begin(), out.begin() + rows.size(), 0.0);
        return;
    }
    for (int32_t row : rows)
        if (row < 0 || static_cast<std::size_t>(row) >= state.rows)
            throw std::out_of_range("row " + std::to_string(row) + " is not in a wave index of " +
                                    std::to_string(state.rows) + " rows");
    spectral_score_rows(query_power64, query_phases4, state.power->data(), state.phases->data(), rows.data(),
                        rows.size(), out.data());
}

}  // namespace vexo::wave
