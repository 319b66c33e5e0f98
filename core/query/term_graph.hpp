// The term co-occurrence graph: PMI edges between terms that share windows of 8 tokens, and the
// hub terms that link otherwise separate groups, stored in corpus.db beside the chunks.
//
// Counting pairs is the memory-heavy part (up to 28 pair counts per token). The builder keeps
// the corpus as 4-byte term ranks and counts pairs on the caller's thread (the graph starts no
// thread) in a table held under a byte budget in proportion to the tokens; past it the count goes
// to disk in sorted runs and is merged back (term_graph_spill.hpp). Each pair remembers where it
// was first counted, so the result is the same however many runs were written. A build can also
// hand every pair count out (PairSink) for the state that later updates the graph
// (term_graph_state.hpp).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "query/term_graph_spill.hpp"
#include "store/sqlite.hpp"

namespace vexo::query {

// One edge by term ids, which the graph's `name` spells: an edge of texts took 72 bytes, and a
// file of many distinct terms has about 8 edges a term.
struct Edge {
    std::uint32_t term;
    std::uint32_t neighbour;
    double pmi;
};

struct Hub {
    std::string term;
    std::int64_t degree;
    double diversity;
};

struct GraphResult {
    std::int64_t total_windows = 0;
    std::size_t terms_with_neighbours = 0;
    std::vector<Edge> edges;  // in write order
    // The text of a term id; it reads the terms of whatever chose the graph (the builder, the
    // update), so it serves only while they live: until the graph is written.
    std::function<const std::string&(std::uint32_t)> name;
    std::vector<Hub> hubs;    // in write order
    std::size_t pair_runs = 0;  // sorted runs the pair count wrote to disk (0: it stayed in memory)
    // A full build's start for the next update's selection, by term rank: for each term with a
    // full list of kHubNeighbours, its worst kept neighbour's ratio times its windows over the
    // total (0 for the others); see graph_state::install.
    std::vector<double> neighbour_hints;
};

// A term's neighbour hint from the ratio of its kKeptNeighbours-th pair: the part of that ratio
// (n / the partner's windows) that neither the term's own windows nor the total scale, so that
// the next update can place the term's line however those counts move.
inline double neighbour_hint(double ratio, std::int64_t windows, std::int64_t total_windows) {
    return ratio * static_cast<double>(windows) / static_cast<double>(total_windows);
}

// Where a pair was first counted, ordered like a scan of the chunks in rowid order: the chunk's
// rowid in the high 32 bits, the pair's ordinal inside the chunk (window * 28 + pair) in the low
// 32. nullopt when the numbers do not fit.
inline std::optional<std::int64_t> encode_position(std::int64_t rowid, std::uint64_t local_ordinal) {
    if (rowid < 0 || rowid >= (std::int64_t{1} << 31) || local_ordinal >= (std::uint64_t{1} << 32)) return std::nullopt;
    return (rowid << 32) | static_cast<std::int64_t>(local_ordinal);
}

// One pair's count as the build found it (a before b in code-point order, by rank).
struct CountedPair {
    std::uint32_t a, b, n;
    std::int64_t first;  // encode_position of its first count; -1 when it cannot be encoded
};

// Receives every pair count of a build once, in batches, in pair order (a, then b).
struct PairSink {
    std::function<void(const std::vector<CountedPair>&)> add;
};

class TermGraphBuilder {
public:
    static constexpr std::size_t kWindowSize = 8;
    static constexpr std::uint32_t kMinCooccur = 3;
    static constexpr std::size_t kEdgesPerTerm = 8;
    static constexpr std::size_t kHubCandidates = 200;
    static constexpr std::size_t kHubMinDegree = 5;
    static constexpr std::size_t kHubNeighbours = 20;
    static constexpr double kHubMinDiversity = 0.3;
    static constexpr std::size_t kMaxHubs = 50;
    // The neighbours kept per term while choosing: enough for its edges and for the hub test.
    static constexpr std::size_t kKeptNeighbours = std::max(kHubNeighbours, kEdgesPerTerm);

    explicit TermGraphBuilder(std::size_t pair_memory_bytes = std::size_t{1} << 30)
        : pair_memory_bytes_(pair_memory_bytes) {}

    // One text's terms in text order, repeats kept.
    void add_text(const std::vector<std::string_view>& terms, std::int64_t rowid = -1);
    // sink: also hand out every pair count (for the incremental state); may be null.
    GraphResult build(const PairSink* sink = nullptr);

    std::size_t term_count() const { return terms_.size(); }
    // After build: the terms by rank and the windows holding each.
    const std::vector<std::string>& ranked_terms() const { return terms_; }
    const std::vector<std::uint32_t>& term_windows() const { return term_windows_; }

private:
    struct Kept;
    void rank_terms();
    void count_windows(GraphResult& out);
    template <class Visit>
    void for_each_window_pair(Visit&& visit) const;
    PairCounter count_pairs() const;
    std::int64_t position_of(std::uint64_t ordinal) const;
    std::vector<Kept> kept_pairs(const PairCounter& pairs, const PairSink* sink) const;
    std::vector<Hub> choose_hubs(const std::vector<std::uint32_t>& graph_order,
                                 const std::vector<std::vector<std::pair<double, std::uint32_t>>>& lists,
                                 const PairCounter& pairs) const;

    std::size_t pair_memory_bytes_;
    std::unordered_map<std::string, std::uint32_t> ids_;
    std::vector<std::string> terms_;          // by rank once ranked
    std::vector<std::uint32_t> tokens_;       // term ids, then ranks
    std::vector<std::size_t> text_ends_;      // end offset of each text in tokens_
    std::vector<std::int64_t> rowids_;        // each text's chunk rowid (-1: not known)
    std::vector<std::uint32_t> term_windows_; // windows holding each term (by rank)
    std::int64_t total_windows_ = 0;
};

// The two tables and their index; commits.
void create_graph_tables(sql::Connection& db);
bool graph_has_data(sql::Connection& db);
// Merges the edges, replaces the hubs and commits, as one transaction; rolls back on failure.
void write_graph(sql::Connection& db, const GraphResult& graph);
// The same writes inside the caller's transaction. in_place: update stored edges' weights by one
// scan of the table (the same table contents; only SQLite's hidden rowids differ).
void write_graph_rows(sql::Connection& db, const GraphResult& graph, bool in_place = false);

}  // namespace vexo::query
