// The read side of the term graph: query terms that the corpus holds in at most two documents
// get their strongest co-occurring terms appended, or, when none of them has a usable neighbour,
// terms reached in two hops through the hub terms that list them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_set>
#include <vector>

#include "store/sqlite.hpp"

namespace vexo::query {

constexpr std::size_t kLowCoverageMaxDocs = 2;
constexpr std::size_t kNeighboursPerTerm = 3;
constexpr std::size_t kHubsPerTerm = 3;
constexpr std::size_t kNeighboursPerHub = 3;
constexpr double kHubHopFactor = 0.5;
constexpr std::size_t kBridgeTerms = 3;
constexpr std::size_t kDefaultHubListing = 20;

struct NeighbourRow {
    std::string term1;
    std::string term2;
    double pmi;
};

// The stored neighbours of the terms, ordered by term1 (byte order) and falling PMI. Repeated
// terms are looked up once. Terms are bound as parameters; a list longer than one statement may
// bind is split over several statements, whose results follow one another in the same order.
std::vector<NeighbourRow> fetch_neighbours(sql::Connection& db, const std::vector<std::string>& terms);

// Walks the rows: at most three accepted neighbours per term1; a neighbour that `skip` refuses
// (a stop word or a query term) is passed over without counting.
std::vector<std::string> direct_expansions(const std::vector<NeighbourRow>& rows,
                                           const std::function<bool(const std::string&)>& skip);

// At most three terms reached from `token` through the strongest hubs that list it, best first;
// terms in `exclude` are left out.
std::vector<std::string> hub_bridge(sql::Connection& db, const std::string& token,
                                    const std::unordered_set<std::string>& exclude);

struct HubRow {
    std::string term;
    sql::Value degree;  // as stored
    double diversity;   // rounded to 3 places
};
// The strongest hubs first; `limit` is bound as the statement's LIMIT (negative: all).
std::vector<HubRow> hub_terms(sql::Connection& db, const sql::Value& limit);

}  // namespace vexo::query
