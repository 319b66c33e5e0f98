// The ranking stages the pipeline draws on around BM25: wave fingerprints (rescoring), spatial
// candidates (extra candidates near the query in spectrum space) and block routing (which
// documents BM25 visits). Each keeps process-wide state of its own; the pipeline builds them
// right after its index, in document-index order, and asks them per query.
#pragma once

#include <complex>
#include <cstdint>
#include <vector>

#include "engine/index.hpp"

namespace vexo::engine {

struct StageSwitches {
    bool wave = true;
    bool spatial = true;
    bool routing = true;
};

// Rebuilds every stage over index (whose documents are in final order) and keeps the results
// in index.stages.
void build_stages(Index& index);
// After a change: the wave's frequency map rebuilt over the live terms as a full build would make
// it (published; the stored rows stay as they were, out of date, until refresh_wave_rows).
void update_wave_map(Index& index);


// What the stages give one query.
struct StageQuery {
    bool has_fingerprint = false;
    float power[64] = {};
    std::complex<float> phases[4] = {};
    std::vector<int32_t> routed;     // documents BM25 may visit; empty: every document
    std::vector<int32_t> neighbours; // spatial candidates
};

// query_terms: the query's tokens in order as term ids (-1: unknown), for the fingerprint;
// distinct: the distinct known term ids with their IDF, for routing and spatial candidates.
StageQuery ask_stages(const Index& index, const std::vector<int32_t>& query_tokens,
                      const std::vector<std::pair<uint32_t, double>>& distinct, const StageSwitches& on);

// Spectral similarity (0..1) of each candidate to the query; zeros when there is no fingerprint.
void spectral_similarity(const Index& index, const StageQuery& query, const std::vector<uint32_t>& docs,
                         std::vector<double>& out);

}  // namespace vexo::engine
