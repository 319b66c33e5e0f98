// Query side of the pipeline: BM25 candidates, fine-score signals, wave rescoring.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/index.hpp"

namespace vexo::engine {

// Fine-score signal names, in the order they are reported.
inline const std::vector<std::string>& signal_names() {
    static const std::vector<std::string> names = {
        "density", "compound", "phrase", "title", "filename_exact", "filename_sub", "all_present", "absence_penalty"};
    return names;
}

struct Weights {
    double density = 0.0, compound = 0.0, phrase = 0.0, title = 0.0, filename_exact = 0.0,
           filename_sub = 0.0, all_present = 0.0, absence_penalty = 0.0;
    static Weights defaults();
    double* find(std::string_view name);
    std::vector<std::pair<std::string, double>> items() const;
};

struct Hit {
    uint32_t doc = 0;
    double score = 0.0;
    // the score's parts: base BM25 score, each signal's contribution, the wave's contribution
    double base = 0.0;
    double contributions[8] = {};
    double wave = 0.0;
};

struct QueryOptions {
    std::size_t top_k = 10;
    const Weights* weights = nullptr;  // null: defaults
    bool use_signals = true;
    bool use_wave = true;
    // Off unless asked for: spatial candidates never changed a top 10 yet cost 2.5x the query
    // time; routing added almost nothing on judged queries, slowed queries down and replaced most
    // of the top 10 where documents form no topical blocks (bench/bench_stages.py).
    bool use_spatial = false;
    bool use_routing = false;
};

std::vector<Hit> retrieve(const Index& index, std::string_view query, const QueryOptions& options);

// Documents holding query stems, scored by the IDF share of the query's distinct stems they hold.
std::vector<Hit> keyword_search(const Index& index, std::string_view query, std::size_t limit);

}  // namespace vexo::engine
