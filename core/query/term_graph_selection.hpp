// The selection: every term's best neighbours, its degree and its first-count keys, chosen from
// the stored strong pairs exactly as the full build chooses them (the same double expressions,
// the same order of ties), and from them the edges and the hubs.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <unordered_map>
#include <vector>

#include "query/term_graph_state.hpp"
#include "store/sqlite.hpp"

namespace vexo::query::graph_state {

struct Near {
    double pmi;
    double ratio;  // the pair's ratio, whose logarithm pmi is
    std::uint32_t id;
    std::uint32_t rank;  // the neighbour's place in code-point order, for ties of weight
};

// One cache line per term: every stored pair reads its partner's, in no useful order.
struct alignas(64) Term {
    std::vector<Near> top;  // the best neighbours, a heap with the worst first until sorted
    // When the term got its first neighbour in the full build: 2 * position of that pair's
    // first count, plus 1 when the term is the pair's second. The least known key, and the
    // least a not-known key can be.
    std::int64_t known = std::numeric_limits<std::int64_t>::max();
    std::int64_t bound = std::numeric_limits<std::int64_t>::max();
    // The term's share of the windows, as the weight's formula computes it, and the least ratio
    // an offer must come near to be weighed: the term's line, and once `top` is full the ratio of
    // its worst kept neighbour, whichever is higher (most offers fall clearly below it and are
    // turned away without a logarithm). Beside the counts, so that weighing a pair reads one
    // cache line of its partner's: the partners lie anywhere in the vocabulary.
    double share = 0;
    double gate = 0;
    std::uint32_t degree = 0;
};
static_assert(sizeof(Term) == 64);

// What one update's selection learnt of every term, kept between its rounds: after first counts
// are placed again only the hub order can change, and it is chosen again from this.
struct Selection {
    std::vector<Term> graph;
    std::vector<std::uint32_t> rank;  // each term's place in code-point order
    bool streamed = false;
    bool sorted = false;  // every term's kept neighbours sorted, best first
    std::unordered_map<std::uint64_t, std::uint32_t> shared;  // the hub test's pairs looked up
    // In: each term's worst kept neighbour at the last update, as n / t of its pair (the part of
    // the ratio that the term's own count and the window total do not scale); 0 where not known.
    // Out: the same from this selection.
    std::vector<double> hints;
};


// Takes one neighbour pair's first count into the term's keys: role 0 when the term sorts first
// in the pair, 1 when second.
void take_first_count(Term& t, Position first, int role);
std::vector<std::uint32_t> ranks_of(const std::vector<TermInfo>& terms);
// The order of neighbours: by weight, equal weights by the partner's place in code-point order.
bool better_near(const Near& x, const Near& y);
// The edges and hubs from what the selection chose; nullopt (naming the terms in `uncertain`)
// when the hub order hangs on first counts that are not known.
std::optional<GraphResult> finish_selection(const std::vector<TermInfo>& terms, Selection& sel, StrongPairs& strong,
                                            std::int64_t total_windows, std::vector<std::uint32_t>* uncertain);
// Every strong pair weighed as the full build weighs it, then finish_selection; `sel` carries
// what was learnt from one round to the next, `firsts` what was seen of the first counts.
std::optional<GraphResult> select_in(const std::vector<TermInfo>& terms, StrongPairs& strong, std::int64_t total_windows,
                                     std::vector<std::uint32_t>* uncertain, FirstCounts* firsts,
                                     std::size_t unknown_first_limit, Selection& sel);
// Each term's neighbour hint as kept in the state (doubles by term id; only a shortcut).
std::vector<double> read_hints(sql::Connection& db);
void write_hints(sql::Connection& db, const std::vector<double>& hints);

}  // namespace vexo::query::graph_state
