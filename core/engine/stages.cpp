/*
 * Builds the wave, routing and spatial stages over an Index and answers per-query requests to
 * them, keeping the results in index.stages. build_stages fingerprints every document with the
 * wave build, then hands its 64-column power rows and a 32-bit view of the postings to the routing
 * and spatial builds, and marks rows and stages current. update_wave_map publishes a wave state
 * with a frequency map rebuilt over the live terms but with the earlier rows kept. ask_stages
 * fingerprints the query and gathers routed and spatial candidates. spectral_similarity scores
 * candidates from stored rows when they are current, or by fingerprinting each candidate's tokens
 * when they are not.
 */
#include "engine/stages.hpp"

#include <memory>
#include <span>

#include "spatial/block_router.hpp"
#include "spatial/corpus.hpp"
#include "spatial/spatial_index.hpp"
#include "wave/wave_index.hpp"

namespace vexo::engine {

namespace {

// Postings and IDF of the index in the form the spatial and routing builds read; the term
// frequencies widened to 32 bits for the build's duration only.
struct TermsView {
    // Every term's frequencies in one array, term after term; the spans in postings point into it,
    // so it must not change once they are taken.
    std::vector<uint32_t> tf;
    std::vector<spatial::TermPostings> postings;
    std::vector<double> idf;
    spatial::CorpusTerms terms;

    explicit TermsView(const Index& index) {
        std::size_t total = 0;
        for (const Postings& p : index.postings) total += p.size();
        tf.reserve(total);
        for (const Postings& p : index.postings)
            for (std::size_t k = 0; k < p.size(); ++k) tf.push_back(p.tf(k));
        postings.reserve(index.postings.size());
        idf.reserve(index.postings.size());
        // Offset of term t's first frequency in tf: terms with 3 and 5 postings take tf[0..3) and
        // tf[3..8).
        std::size_t start = 0;
        for (uint32_t t = 0; t < index.postings.size(); ++t) {
            const Postings& p = index.postings[t];
            postings.push_back(spatial::TermPostings{p.docs, std::span<const uint32_t>(tf.data() + start, p.size()), {}});
            start += p.size();
            idf.push_back(index.idf(t));
        }
        terms.vocabulary = std::make_shared<spatial::Vocabulary>(index.terms);
        terms.postings = postings;
        terms.idf = idf;
    }
};


}  // namespace

void build_stages(Index& index) {
    TermsView view(index);
    const std::size_t n = index.size();
    StageStates built;
    // The wave is built first because routing and spatial both read its power rows.
    built.wave = wave::build_index(index.terms, view.idf, n,
                                   [&](std::size_t d, std::vector<int32_t>& out) { index.tokens.decode(static_cast<uint32_t>(d), out); });
    // With no power rows the view is a null pointer over zero rows, 64 columns each.
    spatial::PointsView<float> power{built.wave->power ? built.wave->power->data() : nullptr,
                                     built.wave->power ? built.wave->rows : 0, 64};
    built.routing = routing::build(view.terms, n, power);
    built.spatial = spatial::build(power, view.terms);
    // The flags are set only after the new stages are stored.
    index.stages = std::move(built);
    index.wave_rows_current = true;
    index.stages_current = true;
}

void update_wave_map(Index& index) {
    // With no wave state on the index, the process-wide current state supplies the rows and map to
    // keep.
    std::shared_ptr<const wave::State> previous = index.stages.wave ? index.stages.wave : wave::current();
    wave::State next;
    next.indexed = true;
    // One past the process-wide current state's generation, whichever state previous came from.
    next.build_generation = wave::current()->build_generation + 1;
    // Stored rows carry over unchanged; empty shared rows, and a row count of 0, stand in when
    // there is no power.
    next.power = previous->power ? previous->power : wave::shared_rows<float>({});
    next.phases = previous->phases ? previous->phases : wave::shared_rows<wave::Complex64>({});
    next.rows = previous->power ? previous->rows : 0;
    // Terms the new map does not cover keep row -1.
    auto rows = std::make_shared<std::vector<int32_t>>(index.terms.size(), -1);
    // With no live documents the previous map is kept, as a build over no documents would keep it.
    if (index.live_docs == 0) {
        next.freq_map = previous->freq_map;  // as a build over no documents keeps it
    } else {
        std::vector<std::string> stems;
        std::vector<double> idf;
        stems.reserve(index.term_order.size());
        idf.reserve(index.term_order.size());
        // The map's input i is term term_order[i], so stems and IDF are listed in that order.
        for (uint32_t t : index.term_order) {
            stems.push_back(index.terms[t]);
            idf.push_back(index.idf(t));
        }
        // The map's stem lookup in the order the index keeps, instead of a sort of the stems.
        std::vector<int32_t> input_of_term(index.terms.size(), -1), inputs_by_stem;
        // Inverts term_order: term_order {7, 2} gives input_of_term[7] = 0 and input_of_term[2] =
        // 1, every other term -1.
        for (std::size_t i = 0; i < index.term_order.size(); ++i) input_of_term[index.term_order[i]] = static_cast<int32_t>(i);
        inputs_by_stem.reserve(index.term_order.size());
        // Walking terms_by_stem and skipping terms outside term_order lists the map's inputs
        // already sorted by stem.
        for (uint32_t t : index.terms_by_stem)
            if (input_of_term[t] >= 0) inputs_by_stem.push_back(input_of_term[t]);
        std::shared_ptr<wave::FreqMap> map = wave::make_freq_map(stems, idf, &inputs_by_stem);
        // Each term id gets the map row of its input position.
        for (std::size_t i = 0; i < index.term_order.size(); ++i) (*rows)[index.term_order[i]] = map->row_of_input[i];
        next.freq_map = std::move(map);
    }
    next.vocab_rows = std::move(rows);
    index.stages.wave = wave::publish_state(std::move(next));
}

StageQuery ask_stages(const Index& index, const std::vector<int32_t>& query_tokens,
                      const std::vector<std::pair<uint32_t, double>>& distinct, const StageSwitches& on) {
    StageQuery out;
    const auto& wave_state = index.stages.wave;
    // Rows must match documents one to one (anything else was built for another index), unless
    // they are out of date after a change: then candidates are fingerprinted at query time.
    const bool wave_ready =
        wave_state && wave_state->indexed && (!index.wave_rows_current || wave_state->rows == index.size());
    // Spatial candidates need the fingerprint too, so it is made when either stage is on.
    if (wave_ready && (on.wave || on.spatial)) {
        wave::query_fingerprint_seeded(*wave_state, query_tokens, out.power, out.phases);
        out.has_fingerprint = true;
    }
    std::vector<spatial::QueryTerm> terms;
    for (auto [term, idf] : distinct) terms.push_back({static_cast<int32_t>(term), idf});
    // Routing is skipped when stages are out of date, leaving routed empty, which means every
    // document; the fingerprint is passed only when one was made.
    if (on.routing && index.stages_current) {
        const auto& router = index.stages.routing;
        if (router && router->indexed) {
            std::optional<std::span<const float>> power;
            if (out.has_fingerprint) power = std::span<const float>(out.power, 64);
            out.routed = routing::route(*router, terms, power, routing::kTopBlocks, index.size());
        }
    }
    // Spatial candidates need both the fingerprint and current stages.
    if (on.spatial && out.has_fingerprint && index.stages_current) {
        const auto& state = index.stages.spatial;
        if (state && state->indexed) out.neighbours = spatial::candidates(*state, std::span<const float>(out.power, 64), terms);
    }
    return out;
}

void spectral_similarity(const Index& index, const StageQuery& query, const std::vector<uint32_t>& docs,
                         std::vector<double>& out) {
    // Zeroing out first means every early return leaves zeros, one per candidate.
    out.assign(docs.size(), 0.0);
    if (!query.has_fingerprint || docs.empty()) return;
    const auto& state = index.stages.wave;
    if (!state || !state->indexed) return;
    if (index.wave_rows_current) {
        if (state->rows != index.size()) return;
        // Document ids are used directly as row numbers, since the build fingerprints document d
        // into row d.
        std::span<const int32_t> rows(reinterpret_cast<const int32_t*>(docs.data()), docs.size());
        wave::spectral_scores(*state, query.power, query.phases, rows, out);
        return;
    }
    // The stored rows predate the last change: fingerprint the candidates as a build would.
    std::vector<float> power(docs.size() * wave::kPowerBins);
    std::vector<wave::Complex64> phases(docs.size() * wave::kPhaseBands);
    std::vector<int32_t> tokens;
    for (std::size_t j = 0; j < docs.size(); ++j) {
        index.tokens.decode(docs[j], tokens);
        wave::document_fingerprint(*state->freq_map, *state->vocab_rows, tokens, &power[j * wave::kPowerBins],
                                   &phases[j * wave::kPhaseBands]);
    }
    wave::spectral_score_rows(query.power, query.phases, power.data(), phases.data(), nullptr, docs.size(), out.data());
}

}  // namespace vexo::engine
