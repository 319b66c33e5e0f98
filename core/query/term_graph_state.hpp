// The term graph's kept state: what lets a change of the chunks update the graph at the cost of
// the change instead of a count of the whole corpus.
//
// What it keeps, in tables of corpus.db beside the graph:
// - term_graph_terms: every term that occurs, with a stable id and the windows holding it;
//   term_graph_state: the window total, the graph's summary (terms, edges, hubs), the chunk
//   journal's epoch and the position the counts stand at, the tokenizer's mark, the row layout,
//   each term's neighbour hint and the reference total of the kept choice.
// - Every pair that ever shared a window, with its count and its first count: the chunk rowid
//   and the pair's ordinal inside the chunk where a scan of the chunks in rowid order first
//   meets it (term_graph_pair_tables.hpp). Pairs of at least 3 windows (the only ones that can
//   become edges) are stored twice, in term_graph_strong by the term that sorts first and in
//   term_graph_before by the one that sorts second, so that all of one term's pairs are two
//   row reads; the far more numerous weaker ones once, in term_graph_weak.
// - The kept choice (term_graph_choices.hpp): per term, the partners that can be among its best
//   neighbours and how many of its pairs lie clearly on either side of the line, measured at a
//   reference total.
//
// Invariants, and why:
// - The tables an update leaves are, bit for bit, the tables a full build over every chunk
//   leaves: the selection (term_graph_selection.hpp) computes each weight with the build's own
//   double expressions in the build's order and breaks ties as the build does.
// - A pair's first count is exact, or, when the chunk that held it was removed, a lower bound
//   (Position below 0); the graph order (which term got its first neighbour first) rests on
//   these and decides ties among hub candidates, so a bound the hub order needs is placed again
//   by reading the chunks from it on (term_graph_first_counts.hpp).
// - The counts, the choice, the edges, the hubs and the journal position are written in one
//   transaction: after a crash they never disagree, and counts that do not match the journal
//   (another epoch, another tokenizer, another layout) are never used: the graph is counted
//   again from the rows.
// - A stored row that does not read back (Inconsistent) costs a full build, never a wrong graph.
// - Memory follows the input, not the pairs: a full build hands its pairs over in pair order and
//   they wait in temporary files until written (term_graph_spill.hpp); an update streams the
//   strong rows a row at a time and holds only the rows its change touches.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "query/term_graph.hpp"
#include "store/chunk_log.hpp"
#include "store/sqlite.hpp"

namespace vexo::query::graph_state {

// The graph's name among the chunk journal's consumers.
inline constexpr const char* kConsumer = "term_graph";

// Where a pair was first counted (encode_position). A negative value -(L + 1) means the chunk of
// the first count was removed: the pair is first counted somewhere after L, not known where.
using Position = std::int64_t;

// One pair in a term's row: the partner (a term id sorting after the row's term), the windows
// they share and the first count (stored packed, about 7 bytes).
struct PairRec {
    std::uint32_t b;
    std::uint32_t n;
    Position first;
};

struct TermInfo {
    std::string term;
    std::int64_t windows = 0;  // 0: the term does not occur
};

// The pairs that shared at least 3 windows, as the graph's choice reads them: every row once,
// and the count of a few named pairs.
class StrongPairs {
public:
    virtual ~StrongPairs() = default;
    // Visits each term's row (its pairs with the terms that sort after it), in any order.
    virtual void for_each_row(const std::function<void(std::uint32_t a, const std::vector<PairRec>& row)>& visit) = 0;
    // The windows each pair (a, b), a's term sorting first, shares: 0 when it is not strong.
    virtual std::vector<std::uint32_t> shared_windows(const std::vector<std::pair<std::uint32_t, std::uint32_t>>& pairs) = 0;
};

// What the selection saw of the first counts, so that placing the unknown ones again needs no
// second pass over every pair: each term's least known key (2 * position + role, as the hub
// order compares them; the largest value when it has none) and every kept pair whose first count
// is not known. `complete` is false when those pairs were too many to hold.
struct FirstCounts {
    bool complete = true;
    std::vector<std::int64_t> known;
    std::vector<std::pair<std::uint32_t, PairRec>> unknown;  // (a, pair)
};

// How far the kept choice reaches (term_graph_choices.hpp): pairs within 2% of the line are
// weighed by every update, and every pair is weighed again once the window total has moved 1%
// from the total the choice was counted at.
inline constexpr double kChoiceReach = 1.02;

// The state tables; idempotent.
void create_tables(sql::Connection& db);

// Counts kept before the strong pairs were stored from both sides gain the second side, written
// from the first (a pass over the strong rows per 4 million pairs) rather than counted again from
// the chunks; the next update then weighs every pair and keeps a choice. Counts in any other
// layout are left as they are. Throws Inconsistent when a stored row does not read back.
void add_missing_side(sql::Connection& db);

// The size of the graph the stored counts give: terms with neighbours, edges, hubs.
struct Summary {
    std::int64_t terms = 0, edges = 0, hubs = 0;
};
// nullopt when the counts hold no windows (the graph's tables then keep what they held).
std::optional<Summary> stored_summary(sql::Connection& db);
// The window total the stored counts hold, when they hold one.
std::optional<std::int64_t> stored_windows(sql::Connection& db);

// The graph's journal position when the stored state belongs to this database's journal (same
// epoch, same position in the state and the journal) and was counted by a tokenizer that splits
// a probe text the same way (tokenizer_mark); nullopt when only a build from the rows can bring
// the graph up to date.
std::optional<std::int64_t> usable_position(sql::Connection& db, const std::string& tokenizer_mark);

// A full build's pair counts as the build hands them out, in pair order, kept in temporary files
// (the strong pairs apart from the weak) until they are written as rows: a file of many distinct
// terms has far more pairs than bytes.
class Collector {
public:
    void add(const std::vector<CountedPair>& pairs);
    bool usable() const { return usable_; }
    // Calls visit(a, row) for each term's row (its pairs with the terms that sort after it, by
    // partner), in term order; any number of times.
    using RowVisit = std::function<void(std::uint32_t a, const std::vector<PairRec>& row)>;
    void for_each_strong_row(const RowVisit& visit) { for_each_row(strong_, visit); }
    void for_each_weak_row(const RowVisit& visit) { for_each_row(weak_, visit); }

private:
    void for_each_row(std::unique_ptr<SpillFile>& file, const RowVisit& visit);
    std::unique_ptr<SpillFile> strong_, weak_;
    bool usable_ = true;  // false once a pair's position could not be encoded
};

// Writes the graph (when given) and replaces the state with the collected counts, the terms and
// the position, in one transaction. seq: the journal position of the counted rows, or nullopt
// when the rows moved during the count (the state is then marked unusable).
void install(sql::Connection& db, const std::vector<std::string>& terms, const std::vector<std::uint32_t>& windows,
             std::int64_t total_windows, Collector* pairs, const GraphResult* graph, std::optional<std::int64_t> seq,
             const std::string& tokenizer_mark, double choice_reach = kChoiceReach);

struct TokenizedRow {
    std::int64_t rowid;
    std::vector<std::string> terms;
};

// The terms of texts, in text order (the pipeline's tokenizer).
using Tokenize = std::function<std::vector<std::vector<std::string>>(const std::vector<std::string>& texts)>;

struct Applied {
    bool rebuild = false;      // the state cannot take this change: build from the rows
    bool moved = false;        // chunks changed again while it read them: nothing written, try again
    bool wrote_graph = false;  // the edges and hubs were written (the corpus has windows)
    bool chose_from_kept = false;  // chosen from the kept choice, not by weighing every pair
    GraphResult graph;
};

// Applies the journal stretch (from_seq, to_seq], given as the removed rows' old terms and the
// added rows' terms, and writes counts, graph and position in one transaction. tokenize: reads
// chunks again when the first count of a pair whose chunk was removed decides the hub order (a
// scan from that chunk on, usually a few chunks).
// unknown_first_limit: how many kept pairs with an unknown first count the selection holds
// for placing them again; past it the placing reads every pair once more.
Applied apply_changes(sql::Connection& db, std::int64_t from_seq, std::int64_t to_seq,
                      const std::vector<TokenizedRow>& removed, const std::vector<TokenizedRow>& added,
                      const Tokenize& tokenize, std::size_t unknown_first_limit = std::size_t{1} << 18,
                      double choice_reach = kChoiceReach);

}  // namespace vexo::query::graph_state
