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
    built.wave = wave::build_index(index.terms, view.idf, n,
                                   [&](std::size_t d, std::vector<int32_t>& out) { index.tokens.decode(static_cast<uint32_t>(d), out); });
    spatial::PointsView<float> power{built.wave->power ? built.wave->power->data() : nullptr,
                                     built.wave->power ? built.wave->rows : 0, 64};
    built.routing = routing::build(view.terms, n, power);
    built.spatial = spatial::build(power, view.terms);
    index.stages = std::move(built);
}

void add_last_document_to_stages(Index& index) {
    if (!index.stages.wave || !index.stages.wave->indexed) return;
    std::vector<int32_t> tokens;
    index.tokens.decode(static_cast<uint32_t>(index.size() - 1), tokens);
    wave::add_document(tokens);
    index.stages.wave = wave::current();
}

StageQuery ask_stages(const Index& index, const std::vector<int32_t>& query_tokens,
                      const std::vector<std::pair<uint32_t, double>>& distinct, const StageSwitches& on) {
    StageQuery out;
    const auto& wave_state = index.stages.wave;
    // Rows must match documents one to one; anything else was built for another index.
    const bool wave_ready = wave_state && wave_state->indexed && wave_state->rows == index.size();
    if (wave_ready && (on.wave || on.spatial)) {
        wave::query_fingerprint_seeded(*wave_state, query_tokens, out.power, out.phases);
        out.has_fingerprint = true;
    }
    std::vector<spatial::QueryTerm> terms;
    for (auto [term, idf] : distinct) terms.push_back({static_cast<int32_t>(term), idf});
    if (on.routing) {
        const auto& router = index.stages.routing;
        if (router && router->indexed) {
            std::optional<std::span<const float>> power;
            if (out.has_fingerprint) power = std::span<const float>(out.power, 64);
            out.routed = routing::route(*router, terms, power, routing::kTopBlocks, index.size());
        }
    }
    if (on.spatial && out.has_fingerprint) {
        const auto& state = index.stages.spatial;
        if (state && state->indexed) out.neighbours = spatial::candidates(*state, std::span<const float>(out.power, 64), terms);
    }
    return out;
}

void spectral_similarity(const Index& index, const StageQuery& query, const std::vector<uint32_t>& docs,
                         std::vector<double>& out) {
    out.assign(docs.size(), 0.0);
    if (!query.has_fingerprint || docs.empty()) return;
    const auto& state = index.stages.wave;
    if (!state || !state->indexed || state->rows != index.size()) return;
    std::span<const int32_t> rows(reinterpret_cast<const int32_t*>(docs.data()), docs.size());
    wave::spectral_scores(*state, query.power, query.phases, rows, out);
}

}  // namespace vexo::engine
