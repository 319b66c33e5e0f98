// The term graph's pair count past its memory budget: sorted runs on disk, merged back, give the
// count an unbounded table gives, and a build that spilled leaves the tables and the kept counts
// of one that did not.
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "check.hpp"
#include "journal_fixture.hpp"
#include "query/term_graph.hpp"
#include "query/term_graph_spill.hpp"
#include "query/term_graph_upkeep.hpp"

namespace {

using vexo::query::PairCount;
using vexo::query::PairCounter;
using Rows = std::vector<std::vector<std::string>>;

struct Random {
    std::uint64_t state;
    std::uint64_t next() { return state = state * 6364136223846793005ull + 1442695040888963407ull, state >> 33; }
};

std::vector<PairCount> read_all(const PairCounter& pairs) {
    std::vector<PairCount> out;
    pairs.for_each([&](const PairCount* p, std::size_t n) { out.insert(out.end(), p, p + n); });
    return out;
}

// budget 0: the smallest table (about 700 pairs), so that 200,000 counts of 20,000 pairs make
// hundreds of runs, merged a group at a time before the last merge.
void spilled_runs_merge_to_the_whole_count(std::size_t budget, bool spills) {
    PairCounter pairs(budget);
    std::map<std::uint64_t, std::pair<std::uint32_t, std::uint64_t>> expected;  // key: (n, first)
    Random random{42};
    for (std::uint64_t ordinal = 0; ordinal < 200000; ++ordinal) {
        const auto a = static_cast<std::uint32_t>(random.next() % 200), b = 200 + static_cast<std::uint32_t>(random.next() % 100);
        const std::uint64_t key = vexo::query::pair_key(a, b);
        auto [it, added] = expected.try_emplace(key, 0, ordinal);
        ++it->second.first;
        pairs.add(key, ordinal);
    }
    pairs.finish();
    const std::string what = spills ? "spilled: " : "in memory: ";
    check(spills ? pairs.runs() > 64 : pairs.runs() == 0, what + "runs written as the budget asks");
    for (int pass = 0; pass < 2; ++pass) {
        auto got = read_all(pairs);
        bool same = got.size() == expected.size();
        auto it = expected.begin();
        for (std::size_t i = 0; same && i < got.size(); ++i, ++it)
            same = got[i].key == it->first && got[i].n == it->second.first && got[i].first == it->second.second;
        check(same, what + "every pair once, in key order, with its whole count and first ordinal (pass " +
                        std::to_string(pass + 1) + ")");
    }
    if (!spills) check(pairs.count(vexo::query::pair_key(0, 200)) == expected[vexo::query::pair_key(0, 200)].first &&
                           pairs.count(vexo::query::pair_key(0, 199)) == 0,
                       "in memory: a pair's count looked up");
}

// Each value spelled out, its kind first (blobs compared byte for byte, reals to the last bit).
std::string spelled(const vexo::sql::Value& v) {
    if (auto* i = std::get_if<std::int64_t>(&v)) return "i" + std::to_string(*i);
    if (auto* d = std::get_if<double>(&v)) {
        char bits[32];
        std::snprintf(bits, sizeof bits, "%a", *d);
        return std::string("r") + bits;
    }
    if (auto* t = std::get_if<std::string>(&v)) return "t" + *t;
    if (auto* b = std::get_if<vexo::sql::Blob>(&v)) return "b" + b->bytes;
    return "null";
}

Rows rows_of(vexo::sql::Connection& db, const std::string& sql) {
    Rows out;
    for (const auto& row : db.execute(sql)->fetchall()) {
        out.emplace_back();
        for (const auto& v : row) out.back().push_back(spelled(v));
    }
    return out;
}

// Everything a build leaves: the graph's tables and the counts kept for the next update.
std::vector<Rows> everything(vexo::sql::Connection& db) {
    std::vector<Rows> out;
    for (const char* sql : {"SELECT term1, term2, pmi FROM cooccurrence ORDER BY term1, term2",
                            "SELECT term, degree, diversity FROM hub_terms ORDER BY rowid",
                            "SELECT id, term, windows FROM term_graph_terms ORDER BY id",
                            "SELECT a, pairs FROM term_graph_strong ORDER BY a", "SELECT a, pairs FROM term_graph_weak ORDER BY a",
                            "SELECT a, pairs FROM term_graph_before ORDER BY a",
                            "SELECT a, choice FROM term_graph_choices ORDER BY a",
                            "SELECT key, value FROM term_graph_state WHERE key != 'epoch' ORDER BY key"})
        out.push_back(rows_of(db, sql));
    return out;
}

std::vector<std::vector<std::string>> split(const std::vector<std::string>& texts) {
    std::vector<std::vector<std::string>> out;
    for (const auto& text : texts) {
        std::vector<std::string> terms;
        std::size_t at = 0;
        while (at < text.size()) {
            std::size_t end = text.find(' ', at);
            if (end == std::string::npos) end = text.size();
            if (end > at) terms.push_back(text.substr(at, end - at));
            at = end + 1;
        }
        out.push_back(std::move(terms));
    }
    return out;
}

// Texts of a few clusters of words (edges and hubs) beside runs of words met once (many weak
// pairs), so that the spilled count holds pairs of both kinds.
std::shared_ptr<vexo::sql::Connection> corpus() {
    auto db = journal_fixture::fresh_db();
    vexo::query::create_graph_tables(*db);
    Random random{7};
    for (int i = 0; i < 60; ++i) {
        std::string text;
        const std::uint64_t cluster = random.next() % 4;
        for (int k = 0; k < 40; ++k) {
            const std::uint64_t word = random.next() % 9;
            text += (word == 8 ? "hub" : "c" + std::to_string(cluster) + "w" + std::to_string(word)) + " ";
        }
        for (int k = 0; k < 30; ++k) text += "once" + std::to_string(i) + "x" + std::to_string(k) + " ";
        journal_fixture::put(*db, "d" + std::to_string(i), text);
    }
    return db;
}

void a_spilled_build_leaves_what_an_unspilled_one_leaves() {
    std::vector<std::vector<Rows>> results;
    for (std::size_t budget : {std::size_t{1} << 30, std::size_t{0}}) {
        auto db = corpus();
        vexo::query::UpkeepHooks hooks;
        hooks.tokenize = split;
        vexo::query::UpkeepSettings settings;
        settings.pair_memory_bytes = budget;
        auto result = vexo::query::bring_graph_up_to_date(*db, hooks, "split", settings);
        check(result.counted && result.road == vexo::query::UpkeepRoad::Build, "the first count is a build");
        check(budget == 0 ? result.pair_runs > 1 : result.pair_runs == 0, "the small budget spills, the large does not");
        results.push_back(everything(*db));
    }
    check(!results[0][0].empty() && !results[0][1].empty() && !results[0][4].empty(),
          "the corpus has edges, hubs and weak pairs");
    for (std::size_t t = 0; t < results[0].size(); ++t)
        check(results[0][t] == results[1][t], "table " + std::to_string(t) + " the same whether the count spilled or not");
}

}  // namespace

int main() {
    spilled_runs_merge_to_the_whole_count(0, true);
    spilled_runs_merge_to_the_whole_count(std::size_t{1} << 24, false);
    a_spilled_build_leaves_what_an_unspilled_one_leaves();
    return native_test::finish("term_graph_spill");
}
