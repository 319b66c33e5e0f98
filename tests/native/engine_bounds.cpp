// What a comparison with a fresh build cannot see, pinned by value: every term's pruning bound is
// the exact largest live tf weight after a removal that takes the term's best posting (and after
// additions that move the average length), and the upkeep compacts exactly when removed rows pass
// a quarter of all rows.
#include "check.hpp"

#include <string>
#include <vector>

#include "engine/engine.hpp"

using namespace vexo::engine;

namespace {

struct Doc {
    std::string id, title, text;
};

std::vector<DocumentInput> inputs(const std::vector<Doc>& docs) {
    std::vector<DocumentInput> out;
    for (const Doc& d : docs) out.push_back({d.id, d.title, d.text});
    return out;
}

std::string repeat(const std::string& word, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += word + " ";
    return out;
}

// The bound a pass over every live posting finds, term by term.
float brute_force_bound(const Index& index, const Postings& p) {
    float best = 0.0f;
    for (std::size_t k = 0; k < p.size(); ++k)
        if (!index.deleted[p.docs[k]]) best = std::max(best, index.weight(p, k));
    return best;
}

// "" when every live term's bound is exact, else the first term whose bound is not.
std::string inexact_bound(const Index& index) {
    for (std::size_t t = 0; t < index.postings.size(); ++t)
        if (index.live_df[t] > 0 && index.postings[t].max_weight != brute_force_bound(index, index.postings[t]))
            return index.terms[t];
    return {};
}

float bound_of(const Engine& engine, const std::string& stem) {
    ReadView view = engine.read();
    const uint32_t* t = view.index->find_term(stem);
    return t ? view.index->postings[*t].max_weight : -1.0f;
}

void bounds_after_removing_a_terms_best_posting() {
    std::vector<Doc> docs;
    // The best posting of "zebra": a short document that says it five times.
    docs.push_back({"best", "", repeat("zebra", 5)});
    // Short documents with other words keep the average length low while they stand.
    for (int i = 0; i < 20; ++i) docs.push_back({"short" + std::to_string(i), "", "okapi " + repeat("filler", 1)});
    for (int i = 0; i < 30; ++i)
        docs.push_back({"long" + std::to_string(i), "", "zebra " + repeat("meadow", 40 + i) + (i % 3 ? "zebra" : "")});
    Engine engine;
    engine.rebuild(inputs(docs));
    check(inexact_bound(*engine.read().index).empty(), "a fresh build's bounds are exact");
    const float before = bound_of(engine, "zebra");

    engine.apply({"best"}, {});
    {
        ReadView view = engine.read();
        const Index& index = *view.index;
        const Postings& p = index.postings[*index.find_term("zebra")];
        check(!p.on_frontier(5, 5), "the removed best posting leaves the term's frontier");
        check(p.max_weight < before, "the bound falls once the best posting is gone");
        const std::string wrong = inexact_bound(index);
        check(wrong.empty(), "after the removal every bound is the live maximum (not: " + wrong + ")");
    }

    // Removing the short documents raises the average length, which raises every long
    // document's weight: a bound kept from before would now be too low and prune real hits.
    std::vector<std::string> short_ids;
    for (int i = 0; i < 20; ++i) short_ids.push_back("short" + std::to_string(i));
    std::vector<std::string_view> removed(short_ids.begin(), short_ids.end());
    const float after_best = bound_of(engine, "zebra");
    engine.apply(removed, {});
    check(bound_of(engine, "zebra") > after_best, "a longer average length raises the bound");
    check(inexact_bound(*engine.read().index).empty(), "after the average moved every bound is exact");

    // Additions move the average the other way, and a new best posting joins the frontier.
    engine.apply({}, inputs({{"new-best", "", repeat("zebra", 7)}, {"tiny", "", "okapi"}}));
    check(inexact_bound(*engine.read().index).empty(), "after additions every bound is exact");
    QueryOptions options;
    options.top_k = 3;
    options.use_signals = false;
    auto hits = engine.search("zebra", options);
    check(!hits.empty() && hits[0].id == "new-best", "the new best posting ranks first");
}

// Removed rows beyond a quarter of all rows make the upkeep compact: at exactly a quarter it
// does not.
void compaction_at_exactly_a_quarter() {
    for (int removed_count : {24, 25, 26}) {
        std::vector<Doc> docs;
        for (int i = 0; i < 100; ++i) docs.push_back({"d" + std::to_string(i), "", "word" + std::to_string(i % 9) + " common"});
        Engine engine;
        engine.rebuild(inputs(docs));
        std::vector<std::string> ids;
        for (int i = 0; i < removed_count; ++i) ids.push_back("d" + std::to_string(i * 3));
        std::vector<std::string_view> removed(ids.begin(), ids.end());
        engine.apply(removed, {});
        engine.run_maintenance();
        ReadView view = engine.read();
        const bool compacted = view.index->size() == static_cast<std::size_t>(100 - removed_count);
        check(compacted == (removed_count > 25),
              std::to_string(removed_count) + " of 100 rows removed: " + (compacted ? "compacted" : "kept"));
        check(view.index->deleted_rows == (compacted ? 0u : static_cast<std::size_t>(removed_count)),
              "the removed rows are counted until a compaction drops them");
        check(view.index->live_docs == static_cast<std::size_t>(100 - removed_count), "live documents");
    }
}

}  // namespace

int main() {
    bounds_after_removing_a_terms_best_posting();
    compaction_at_exactly_a_quarter();
    return native_test::finish("engine bounds");
}
