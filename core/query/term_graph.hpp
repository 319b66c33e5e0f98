// The term co-occurrence graph: PMI edges between terms that share windows of 8 tokens, and the
// hub terms that link otherwise separate groups, stored in corpus.db beside the chunks.
//
// Counting pairs is the memory-heavy part (up to 28 pair counts per token). The builder keeps
// the corpus as 4-byte term ranks and counts pairs in hash shards, a round of shards at a time on
// several threads, each shard's table held under its part of a byte budget. When a table outgrows
// its part, the count restarts with more shards. Each pair remembers where it was first counted,
// so the result is the same for any number of shards.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "store/sqlite.hpp"

namespace vexo::query {

struct Edge {
    std::string term;
    std::string neighbour;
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
    std::vector<Hub> hubs;    // in write order
    std::size_t shards = 1;   // how many hash shards the pair count needed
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
    // Shards counted at once, each on its own thread with an equal part of the budget.
    static constexpr std::size_t kMaxWorkers = 4;

    explicit TermGraphBuilder(std::size_t pair_memory_bytes = std::size_t{1} << 30)
        : pair_memory_bytes_(pair_memory_bytes) {}

    // One text's terms in text order, repeats kept.
    void add_text(const std::vector<std::string_view>& terms);
    GraphResult build();

private:
    struct Kept;
    class PairTable;
    void rank_terms();
    void count_windows(GraphResult& out);
    template <class Visit>
    void for_each_window_pair(Visit&& visit) const;
    bool count_shard(std::size_t shard, std::size_t shards, PairTable& table, double& done_fraction) const;
    std::vector<Kept> kept_pairs(const PairTable& table) const;
    std::vector<Kept> score_pairs(std::size_t& shards, std::vector<PairTable>& tables);
    // all_pairs: the tables of every shard when they all stayed in memory, else empty.
    std::vector<Hub> choose_hubs(const std::vector<std::uint32_t>& graph_order,
                                 const std::vector<std::vector<std::pair<double, std::uint32_t>>>& lists,
                                 const std::vector<PairTable>& all_pairs, std::size_t shards) const;

    std::size_t pair_memory_bytes_;
    std::unordered_map<std::string, std::uint32_t> ids_;
    std::vector<std::string> terms_;          // by rank once ranked
    std::vector<std::uint32_t> tokens_;       // term ids, then ranks
    std::vector<std::size_t> text_ends_;      // end offset of each text in tokens_
    std::vector<std::uint32_t> term_windows_; // windows holding each term (by rank)
    std::int64_t total_windows_ = 0;
};

// The two tables and their index; commits.
void create_graph_tables(sql::Connection& db);
bool graph_has_data(sql::Connection& db);
// Merges the edges, replaces the hubs and commits, as one transaction; rolls back on failure.
void write_graph(sql::Connection& db, const GraphResult& graph);

}  // namespace vexo::query
