// The fusion core without Python: grades and stages of the confidence guard, the anchor search's
// fast and plain paths against each other, its bounds check, and the document selection.
#include "check.hpp"

#include <cmath>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "fusion/anchor_index.hpp"
#include "fusion/confidence.hpp"
#include "fusion/fused_ranking.hpp"

using namespace vexo::fusion;

namespace {

// Runs the fusion core's plain functions through check(). It covers confidence grades on worked
// score lists, expansion stages and the staged guard run, and document selection. It also compares
// the anchor index's fast accumulate with the plain scan over the same random data, and checks
// min-max normalisation. Each group builds its own inputs; main runs them in order and returns
// native_test::finish's result.
void grades() {
    // Each case pairs a score list with the level and reason compute_confidence must give under
    // default Thresholds.
    struct Case {
        std::vector<double> scores;
        const char* level;
        const char* reason;
    } cases[] = {
        {{}, "LOW", "insufficient_candidates"},
        {{6.0, 1.0}, "HIGH", "ok"},
        {{2.0, 1.5, 1.0}, "LOW", "top_score=2.00<2.0; gap=0.50<0.5; norm_entropy=0.93>0.8; std=0.41<1.0"},
        {{7.0, 6.0, 5.5, 5.0, 4.0, 3.0}, "MEDIUM", "top5_spread=3.00<3.5"},
        {{0.0, -3.0}, "MEDIUM", "top_score=0.00<2.0"},
        {{3.0, 2.0, 1.0, 0.0}, "MEDIUM", "ok"},
    };
    // The reason joins each failed test with "; ", showing values to two places. A top score of
    // exactly 2.0 is listed against 2.0, so equalling that threshold fails it.
    for (const auto& c : cases) {
        Confidence r = compute_confidence(c.scores, Thresholds{});
        check(r.level == c.level && r.reason == c.reason, "grade of a worked example: " + r.level + " " + r.reason);
    }
}

void stages() {
    const std::vector<long long> configured{200, 500, 1000};
    // The result is the configured stages up to the limit, plus the limit when it falls past or
    // between them; 150, below the first stage, gives just [150].
    check(expansion_stages(configured, 1000) == std::vector<long long>{200, 500, 1000}, "stages 1000");
    check(expansion_stages(configured, 300) == std::vector<long long>{200, 300}, "stages 300");
    check(expansion_stages(configured, 150) == std::vector<long long>{150}, "stages 150");
    check(expansion_stages(configured, 2000) == std::vector<long long>{200, 500, 1000, 2000}, "stages 2000");

    // Every stage LOW: all three run; an empty stage ends the run with the earlier result.
    int fetches = 0;
    // Every fetch returns 3 hits except the second, which returns none; every score is 0.0.
    GuardCalls calls{[&](long long) -> std::size_t { return ++fetches == 2 ? 0 : 3; },
                     [](std::size_t n) { return std::vector<double>(n, 0.0); }};
    GuardOutcome out = run_stages({200, 500, 1000}, calls, Thresholds{});
    // The empty second stage stops the run. Only two fetches happen, and the result is the first
    // stage's, with a pool of 200.
    check(out.reranked && out.expanded && out.stages_tried == 1 && out.candidate_pool == 200 && fetches == 2,
          "a LOW stage followed by an empty one keeps the first");
}

void anchor_paths_agree() {
    // The fixed seed makes the random stems and documents the same on every run.
    std::mt19937 rng(3);
    std::uniform_real_distribution<double> idf(0.5, 6.0);
    std::vector<QualifiedStem> stems;
    for (int i = 0; i < 300; ++i) stems.push_back({"stem" + std::to_string(i), idf(rng)});
    AnchorSelector selector(stems, 5);
    std::vector<std::vector<uint32_t>> selected(200);
    std::vector<uint8_t> seen(stems.size(), 0);
    std::uniform_int_distribution<uint32_t> pick(0, 299);
    for (auto& doc : selected) {
        std::vector<uint32_t> text;
        // Each document is 12 random stem ids out of the 300.
        for (int k = 0; k < 12; ++k) text.push_back(pick(rng));
        std::vector<uint32_t> out;
        selector.select(text, seen, out);
        doc = out;
    }
    AnchorIndex index = selector.assemble(selected, 200);
    std::vector<QueryPoint> query;
    // Two of the query names are built stems and "other" is not one of them.
    for (const char* s : {"stem3", "stem77", "other"}) query.push_back({stem_position(s, 2.5), idf_weight(2.5)});
    std::vector<double> fast = accumulate(index, query, 200, 5.0f);
    // Viewing the same index as raw arrays selects the plain scan overload.
    AnchorArrays arrays{index.positions.data(), index.doc_idx.data(), index.weights.data(), index.size()};
    std::vector<double> plain = accumulate(arrays, query, 200, 5.0f);
    double worst = 0.0;
    for (std::size_t d = 0; d < fast.size(); ++d)
        if (plain[d] != 0.0) worst = std::max(worst, std::abs(fast[d] - plain[d]) / plain[d]);
    check(worst < 1e-6, "the per-stem search equals the per-anchor scan (worst relative " + std::to_string(worst) + ")");

    bool refused = false;
    try {
        accumulate(index, query, 100, 5.0f);  // a smaller document count than the build's
    } catch (const std::out_of_range&) {
        refused = true;
    }
    check(refused, "anchors beyond the document count are refused");
}

void selection() {
    std::vector<double> scores{0.0, 3.0, -1.0, 3.0, 2.0, NAN};
    auto all = select_documents(scores, 6);
    // Five of six scores pass, NaN included, and only doc 0's 0.0 is dropped; the order is by
    // document, so doc 2's -1.0 comes second.
    check(all.size() == 5 && all[0].first == 1 && all[1].first == 2, "every nonzero score, in document order");
    auto top = select_documents(scores, 2);
    // Docs 1 and 3 tie at 3.0, and the lower index comes first.
    check(top.size() == 2 && top[0].first == 1 && top[1].first == 3, "the best two, ties by document order");
    check(select_documents(scores, 0).empty() && select_documents(scores, -3).empty(), "top_k below 1 keeps none");
}

void normalisation() {
    auto n = normalize({1.0, 3.0, 2.0});
    // With min 1 and max 3, the value 2 maps to (2 - 1) / (3 - 1) = 0.5.
    check(n == std::vector<double>{0.0, 1.0, 0.5}, "min-max");
    check(normalize({2.0, 2.0}) == std::vector<double>{1.0, 1.0}, "a flat signal is all 1.0");
    auto odd = normalize({INFINITY, 1.0, NAN, 3.0});
    // Infinity maps to 1.0 and NaN to 0.0, while 1.0 and 3.0 span 0 to 1 as if they stood alone.
    check(odd == std::vector<double>{1.0, 0.0, 0.0, 1.0}, "non-finite values stay finite");
}

}  // namespace

int main() {
    grades();
    stages();
    anchor_paths_agree();
    selection();
    normalisation();
    return native_test::finish("fusion_core");
}
