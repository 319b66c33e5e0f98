// The pipeline's road through the spatial index and the block router, in C++ alone: term ids,
// uint32 postings and counts, query terms with IDF.
#include "check.hpp"
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <random>
#include <set>
#include <vector>

#include "common/legacy_random.hpp"
#include "spatial/block_router.hpp"
#include "spatial/spatial_index.hpp"

using namespace vexo;

namespace {


// n documents with random power; term t is held by every (t + 2)-th document, twice each.
struct Corpus {
    // bins is the number of power values per document, and power holds n rows of 64 values each.
    // docs and tf hold one list per term, kept in step entry by entry.
    std::size_t n, bins = 64;
    std::vector<float> power;
    std::vector<std::vector<uint32_t>> docs, tf;
    std::vector<spatial::TermPostings> postings;
    std::vector<double> idf;
    std::shared_ptr<const spatial::Vocabulary> vocabulary;

    // power is filled from mt19937 with seed 7, so every run sees the same corpus and the
    // brute-force comparison below is repeatable.
    Corpus(std::size_t n_docs, std::size_t n_terms) : n(n_docs), power(n_docs * 64) {
        std::mt19937 rng(7);
        std::uniform_real_distribution<float> unit(0.0f, 1.0f);
        for (float& v : power) v = unit(rng);
        std::vector<std::string> stems;
        for (std::size_t t = 0; t < n_terms; ++t) {
            stems.push_back("t" + std::to_string(t));
            docs.emplace_back();
            tf.emplace_back();
            // Term t holds documents 0, t+2, 2(t+2) and so on. With n = 300, term 0 holds 150
            // documents and term 11 holds 23.
            for (std::size_t d = 0; d < n; d += t + 2) {
                docs.back().push_back(static_cast<uint32_t>(d));
                tf.back().push_back(2);
            }
            // Here IDF grows by 0.25 per term: t0 = 0, t1 = 0.25, t2 = 0.5.
            idf.push_back(0.25 * static_cast<double>(t));  // t0, t1 below the centroid floor
        }
        // The third member of each posting is left empty.
        for (std::size_t t = 0; t < n_terms; ++t) postings.push_back({docs[t], tf[t], {}});
        vocabulary = std::make_shared<const spatial::Vocabulary>(std::move(stems));
    }
    // The view is row-major: document i's bins start at power[i * bins].
    spatial::PointsView<float> view() const { return {power.data(), n, bins}; }
    spatial::CorpusTerms terms() const { return {vocabulary, postings, idf}; }
};

// This pins LegacyRandomState to numpy's exact bit stream. The normal draws are compared to within
// 1e-15, so any change in how the words become doubles shows here.
void legacy_random_matches_numpy() {
    // numpy.random.RandomState(42): randint's raw words and the first two normal draws.
    random::LegacyRandomState rng(42);
    check(rng.next_uint32() == 1608637542U, "first MT19937 word of seed 42");
    random::LegacyRandomState normal(42);
    check(std::fabs(normal.standard_normal() - 0.4967141530112327) < 1e-15, "first normal draw of seed 42");
    check(std::fabs(normal.standard_normal() - (-0.13826430117118466)) < 1e-15, "second normal draw of seed 42");
}

void spatial_road() {
    Corpus corpus(300, 12);
    // spatial::build also publishes its result, and later checks rely on spatial::current()
    // holding the last build that did not throw.
    auto state = spatial::build(corpus.view(), corpus.terms());
    check(state->indexed && state->n_docs == 300, "spatial build is ready");
    check(spatial::current() == state, "build publishes its state");
    const auto& c = *state->index->centroids;
    // A negative row_of means the term has no centroid row. Term 1 (IDF 0.25) has none and term 2
    // (IDF 0.5) has one, so the floor lies above 0.25 and at most 0.5.
    check(c.row_of(0) < 0 && c.row_of(1) < 0 && c.row_of(2) >= 0, "centroids only at or above the IDF floor");

    // The query is the power row of document 17 (floats 17*64 up to 18*64), so it lies among the
    // indexed points.
    std::vector<float> query(corpus.power.begin() + 64 * 17, corpus.power.begin() + 64 * 18);
    // Term 5 appears twice with the same weight, and the list also holds id -1 and term 0 with
    // weight 0. candidates must still return ten documents from such a list.
    std::vector<spatial::QueryTerm> terms{{5, 1.25}, {5, 1.25}, {-1, 9.0}, {0, 0.0}};
    auto near = spatial::candidates(*state, query, terms, 10);
    check(near.size() == 10, "ten candidates");

    // Brute force from the same query point.
    std::vector<float> direct = spatial::project(spatial::PointsView<float>{query.data(), 1, 64},
                                                 *state->index->projection, 8);
    auto centroid = spatial::token_centroid(c, terms, spatial::kIdfFloor);
    check(centroid.has_value(), "term 5 gives a centroid");
    std::vector<float> point = spatial::query_point(direct, centroid, spatial::kCentroidMix);
    std::vector<std::pair<double, int32_t>> all;
    // Each stored position is 8 values at positions[i * 8 .. i * 8 + 7], and d is the squared
    // Euclidean distance to the mixed point.
    for (std::size_t i = 0; i < 300; ++i) {
        double d = 0;
        for (std::size_t k = 0; k < 8; ++k) {
            double diff = (*state->index->positions)[i * 8 + k] - point[k];
            d += diff * diff;
        }
        all.emplace_back(d, static_cast<int32_t>(i));
    }
    // Pairs sort by distance and then by document id, so equal distances put the lower id first.
    std::sort(all.begin(), all.end());
    bool same = true;
    for (std::size_t j = 0; j < 10; ++j) same = same && all[j].second == near[j];
    check(same, "KD-tree candidates equal brute force, nearest first");

    spatial::Config grid_config;
    grid_config.backend = spatial::Backend::hashgrid;
    auto grid_state = spatial::build(corpus.view(), corpus.terms(), grid_config);
    auto stats = spatial::stats(*grid_state);
    // The hash-grid backend counts 32 bytes per document: 300 * 32 = 9600.
    check(stats.backend == "hashgrid" && stats.hashgrid_cells.has_value() && stats.total_bytes == 300 * 32,
          "hash-grid statistics");

    Corpus small(49, 3);
    auto not_ready = spatial::build(small.view(), small.terms());
    // Forty-nine documents are too few to index. The index kept is the hash-grid one built just
    // before, not the first.
    check(!not_ready->indexed && not_ready->n_docs == 49 && not_ready->index == grid_state->index,
          "a small build keeps the last index but is not ready");
    check(spatial::candidates(*not_ready, query, terms).empty(), "no candidates when not ready");

    Corpus bad(60, 3);
    // The corpus has rows 0..59, so document 60 lies one past the last row. The counts for this
    // term are left empty.
    bad.docs[2].push_back(60);
    bad.postings[2] = {bad.docs[2], {}, {}};
    bool threw = false;
    try {
        spatial::build(bad.view(), bad.terms());
    } catch (const std::out_of_range&) {
        threw = true;
    }
    // A build that throws leaves current() at the unready state from the small build, so an
    // unready build is still published when it returns.
    check(threw && spatial::current() == not_ready, "a posting past the rows throws and publishes nothing");
}

void routing_road() {
    // Block numbers come from d / 256 below, so 3000 documents need 12 blocks (11 * 256 = 2816 <
    // 3000 <= 3072).
    Corpus corpus(3000, 40);  // 12 blocks
    auto state = routing::build(corpus.terms(), corpus.n, corpus.view());
    check(state->indexed && state->n_blocks == 12 && state->power_bins == 64, "router built");
    check(state->router && state->router->blocks_of_term.size() >= 2 && !state->router->block_terms.empty(),
          "the router holds the terms and the blocks");
    // This returns early so that r is not taken from a null router or indexed past its end when
    // the checks above have already failed.
    if (!state->router || state->router->blocks_of_term.size() < 2 || state->router->block_terms.empty()) return;
    const auto& r = *state->router;
    // t0 has IDF 0: in no block. Every block holds t1 with sum 2 * 0.25 per posting.
    check(r.blocks_of_term[0].empty() && r.blocks_of_term[1].size() == 12, "term fingerprints");
    double sum_t1_block0 = 0;
    for (const auto& [term, value] : r.block_terms[0]) {
        if (term == 1) sum_t1_block0 = value;
    }
    // Term 1 holds every third document, so block 0 (documents 0..255) holds 0, 3, ..., 255: 86
    // documents, each adding 2 * 0.25, for a sum of 43.
    const double held = 86;  // documents 0, 3, ..., 255
    check(std::fabs(sum_t1_block0 - held * 2 * 0.25) < 1e-9, "uint32 counts times IDF");

    std::vector<spatial::QueryTerm> terms{{39, 5.0}};
    // Asking for two blocks gives every document of both: 2 * 256 = 512, in ascending order.
    auto docs = routing::route(*state, terms, std::nullopt, 2);
    std::set<int32_t> blocks;
    for (int32_t d : docs) blocks.insert(d / 256);
    check(docs.size() == 512 && blocks.size() == 2, "two blocks routed");
    check(std::is_sorted(docs.begin(), docs.end()), "routed documents ascending");
    // A k of 16 is above the 12 blocks, so all 3000 documents come back.
    check(routing::route(*state, terms, std::nullopt, 16).size() == 3000, "k at the block count: everything");
    auto grown = routing::route(*state, terms, std::nullopt, 2, 3005);
    // Passing 3005 documents adds ids 3000..3004 to the two routed blocks: 512 + 5 = 517, ending
    // at 3004.
    check(grown.size() == 517 && grown.back() == 3004, "documents appended after the build are routed too");
    check(routing::route(*state, terms, std::nullopt, 0, 3005).empty(), "an empty route stays empty");

    auto stats = routing::stats(*state);
    // The size estimate is 80 bytes per stored term plus 12 blocks * 64 bins * 4 bytes = 3072.
    check(stats.n_blocks == 12 && stats.estimated_bytes == 80 * stats.total_terms_stored + 12 * 64 * 4,
          "router statistics");

    // With no documents and an empty view, the router stays unbuilt but still reports 64 bins.
    auto empty = routing::build(corpus.terms(), 0, {});
    check(!empty->indexed && empty->n_blocks == 0 && empty->power_bins == 64, "empty corpus: unbuilt router");
    check(routing::route(*empty, terms, std::nullopt, 2).empty(), "unbuilt router routes nothing");
}

}  // namespace

int main() {
    legacy_random_matches_numpy();
    spatial_road();
    routing_road();
    return native_test::finish("spatial_core");
}
