// The process-wide wave index: one immutable State published through an atomic pointer.
// Writers (build, add, frequency-map replacement) are serialised by a mutex; readers only load
// the pointer, so a query never sees half of a build.
#include <atomic>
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

// Each document: synthesise its signal straight from the cached waves, transform it and keep only
// the 288-byte fingerprint, so no N x 256 signal matrix is ever held.
void fingerprint_documents(const FreqMap& map, const std::vector<int32_t>& vocab_rows,
                           const std::vector<DocTokens>& docs, float* powers, Complex64* phases) {
    parallel_ranges(docs.size(), 512, [&](std::size_t begin, std::size_t end) {
        std::vector<int32_t> rows;
        double signal[kSignalLength];
        for (std::size_t i = begin; i < end; ++i) {
            map_positions(vocab_rows, docs[i], rows);
            synthesize(map, rows, signal);
            fingerprint(signal, powers + i * kPowerBins, phases + i * kPhaseBands);
        }
    });
}

}  // namespace

std::shared_ptr<const State> current() { return state_slot().load(); }

std::uint64_t current_generation() { return g_generation.load(std::memory_order_acquire); }

std::shared_ptr<const State> build_index(const std::vector<std::string>& vocab_stems,
                                         const std::vector<double>& vocab_idf, std::size_t n_docs,
                                         const std::function<DocTokens(std::size_t)>& docs) {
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
        next->power = std::make_shared<std::vector<float>>();
        next->phases = std::make_shared<std::vector<Complex64>>();
        return publish(std::move(next));
    }
    auto map = make_freq_map(vocab_stems, vocab_idf);
    next->vocab_rows = std::make_shared<std::vector<int32_t>>(map->row_of_input);
    std::vector<DocTokens> doc_tokens(n_docs);
    for (std::size_t i = 0; i < n_docs; ++i) doc_tokens[i] = docs(i);
    auto power = std::make_shared<std::vector<float>>(n_docs * kPowerBins);
    auto phases = std::make_shared<std::vector<Complex64>>(n_docs * kPhaseBands);
    fingerprint_documents(*map, *next->vocab_rows, doc_tokens, power->data(), phases->data());
    next->freq_map = std::move(map);
    next->power = std::move(power);
    next->phases = std::move(phases);
    return publish(std::move(next));
}

void append_fingerprint(const float* power64, const Complex64* phases4) {
    std::lock_guard lock(g_writer);
    auto prev = current();
    if (!prev->indexed || !prev->power) return;
    auto next = std::make_shared<State>(*prev);
    auto power = std::make_shared<std::vector<float>>();
    power->reserve(prev->power->size() + kPowerBins);
    power->insert(power->end(), prev->power->begin(), prev->power->end());
    power->insert(power->end(), power64, power64 + kPowerBins);
    auto phases = std::make_shared<std::vector<Complex64>>();
    phases->reserve(prev->phases->size() + kPhaseBands);
    phases->insert(phases->end(), prev->phases->begin(), prev->phases->end());
    phases->insert(phases->end(), phases4, phases4 + kPhaseBands);
    next->power = std::move(power);
    next->phases = std::move(phases);
    next->rows = prev->rows + 1;
    publish(std::move(next));
}

void add_document(DocTokens tokens) {
    auto state = current();
    if (!state->indexed || !state->power) return;
    float power[kPowerBins];
    Complex64 phases[kPhaseBands];
    query_fingerprint(*state, tokens, power, phases);
    append_fingerprint(power, phases);
}

void replace_freq_map(const std::vector<std::string>& vocab_stems, const std::vector<double>& vocab_idf) {
    if (vocab_stems.size() != vocab_idf.size()) throw std::invalid_argument("vocabulary and IDF sizes differ");
    auto map = make_freq_map(vocab_stems, vocab_idf);
    std::lock_guard lock(g_writer);
    auto next = std::make_shared<State>(*current());
    next->vocab_rows = std::make_shared<std::vector<int32_t>>(map->row_of_input);
    next->freq_map = std::move(map);
    publish(std::move(next));
}

void query_fingerprint(const State& state, DocTokens tokens, float* power64, Complex64* phases4) {
    std::vector<int32_t> rows;
    map_positions(*state.vocab_rows, tokens, rows);
    double signal[kSignalLength];
    synthesize(*state.freq_map, rows, signal);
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
