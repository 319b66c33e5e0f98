// The first counts: where each pair was first counted decides the graph order, which settles
// ties among hub candidates. A removed chunk that held a pair's first count leaves only a bound
// (the pair is first counted somewhere after it); when the hub order hangs on such a pair, the
// chunks from that bound on are read again to place it.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "query/term_graph_pair_tables.hpp"
#include "query/term_graph_selection.hpp"

namespace vexo::query::graph_state {

// Finds where the kept pairs of the `uncertain` terms whose first count was removed are first
// counted now, reading the chunks from the earliest such bound (placed: where); false when none
// could be placed.
bool resolve_first_counts(sql::Connection& db, const Tokenize& tokenize, StrongRows& strong,
                          const std::vector<TermInfo>& terms, double W, const std::vector<std::uint32_t>& uncertain,
                          const FirstCounts& firsts, std::int64_t to_seq, std::unordered_set<std::uint32_t>& changed,
                          std::unordered_map<std::uint64_t, Position>& placed);
// Brings the selection's first-count keys up to the placed first counts; false when a placed
// pair is not among those the selection holds (it must then count again).
bool take_placed(Selection& sel, FirstCounts& firsts, const std::unordered_map<std::uint64_t, Position>& placed);

}  // namespace vexo::query::graph_state
