// What lets an update choose the term graph again without weighing every stored pair: for each
// term, the partners that can be among its best neighbours, and how many of its pairs lie
// clearly on either side of the line a neighbour must cross (a ratio above 1, a PMI above 0),
// all measured at a reference window total. A change of a few chunks moves the total a little
// and the counts of a few terms; the pairs of the other terms keep their place against the
// reference, so an update looks again only at the touched terms' pairs. Once the total strays
// out of reach of the reference, every pair is weighed again and the choice counted anew.
#pragma once

#include <cmath>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "query/term_graph_state.hpp"
#include "store/sqlite.hpp"

namespace vexo::query::graph_state {

struct Partner {
    std::uint32_t id;
    std::uint32_t n;  // windows shared
};
using Partners = std::vector<Partner>;  // sorted by id

// A pair's ratio (the PMI's argument) had the window total been the reference: its place against
// the line, which only its own counts move.
inline double reference_ratio(std::uint32_t n, std::int64_t ta, std::int64_t tb, std::int64_t reference) {
    return static_cast<double>(n) * static_cast<double>(reference) / (static_cast<double>(ta) * static_cast<double>(tb));
}

enum class Side : std::uint8_t { Below, Near, Above };
// reach > 1: Above from a reference ratio of reach up, Below from 1 / reach down.
inline Side side_of(double ratio, double reach) {
    if (ratio >= reach) return Side::Above;
    if (ratio * reach <= 1.0) return Side::Below;
    return Side::Near;
}
// While the total stays within the square root of reach of the reference (with room for
// rounding), an Above pair is a neighbour and a Below pair is not, whatever the total.
inline bool within_reach(std::int64_t total, std::int64_t reference, double reach) {
    if (total <= 0 || reference <= 0 || !(reach > 1.0)) return false;
    const double drift = static_cast<double>(total) / static_cast<double>(reference);
    const double room = std::sqrt(reach) * (1.0 - 1e-9);
    return drift < room && drift * room > 1.0;
}

struct Choice {
    std::uint32_t above = 0;  // partners Above
    // Every partner whose reference ratio reaches the floor is a candidate; the others cannot be
    // among the term's best while the choice holds.
    double floor = 0;
    Partners candidates;
    Partners near;  // Near partners that sort after the term: each Near pair is kept once
    bool empty() const { return above == 0 && candidates.empty() && near.empty(); }
};

// Share of the kept-th best ratio at which a term's candidates end: room for some of them to fall
// (their partners' counts grow) before the term's pairs must be read again.
inline constexpr double kCandidateShare = 0.9;

// The floor of a term: below its kept-th best reference ratio, or, with fewer neighbours than it
// keeps (kth_ratio 0), at the Below side, so that every pair that can cross the line is a candidate.
inline double floor_for(double kth_ratio, double reach) {
    return kth_ratio > 0 ? kCandidateShare * kth_ratio : 1.0 / reach;
}

sql::Blob encode_choice(const Choice& choice);
Choice decode_choice(const sql::Value& value);
// Counts every term's choice from its pairs, one stored row (a term and the partners that sort
// after it) at a time. kth_ratios: by term id, each term's kept-th best ratio at the reference
// total, 0 for a term with fewer neighbours (see floor_for).
class ChoiceCount {
public:
    ChoiceCount(std::vector<std::int64_t> windows, std::int64_t reference, double reach, const std::vector<double>& kth_ratios);
    void add(std::uint32_t a, const std::vector<PairRec>& row);
    std::vector<Choice> take();  // candidates sorted

private:
    void offer(std::uint32_t to, std::uint32_t partner, std::uint32_t n, double ratio);
    std::vector<std::int64_t> windows_;
    std::int64_t reference_;
    double reach_;
    std::vector<Choice> choices_;
};

// Every term's choice (term_graph_choices.hpp) as an update reads and changes it.
struct KeptChoices {
    std::int64_t reference = 0;
    double reach = 0;
    std::vector<Choice> by_term;
    std::vector<char> changed;
    std::vector<std::pair<std::uint32_t, Choice>> to_write;  // see keep_changed

    // Once chosen, only the changed choices are still needed: the others go before the graph's
    // edges are built, so that the two never take memory at once.
    void keep_changed() {
        for (std::uint32_t id = 0; id < by_term.size(); ++id)
            if (changed[id]) to_write.emplace_back(id, std::move(by_term[id]));
        std::vector<Choice>().swap(by_term);
        std::vector<char>().swap(changed);
    }
};

void forget_choices(sql::Connection& db);
void write_all_choices(sql::Connection& db, const std::vector<Choice>& choices, std::int64_t reference, double reach);
void write_changed_choices(sql::Connection& db, const KeptChoices& kept);
// nullopt when no choice is kept for these counts.
std::optional<KeptChoices> read_choices(sql::Connection& db, std::size_t terms);
// The choice of a full build, its floors from the build's hints (each term's kept-th ratio).
std::vector<Choice> count_choices(const std::vector<std::uint32_t>& windows, std::int64_t total_windows,
                                  const GraphResult& graph, Collector& pairs, double reach);

class StrongRows;
class HeldRows;
struct Selection;
// Places again, in the stored rows, the removed first counts of the named terms' pairs
// (resolve_first_counts); false when none could be.
using FirstCountPlacer = std::function<bool(const std::vector<std::uint32_t>&, const FirstCounts&)>;
// The graph after a change, chosen from the kept choice (see ChoiceUpdate in the source): the
// touched terms' pairs are read again, every other term keeps its choice. nullopt when the choice
// cannot give the graph; throws Inconsistent when it disagrees with the pairs.
std::optional<GraphResult> choose_from_choices(const std::vector<TermInfo>& terms,
                                               const std::vector<std::int64_t>& windows_before, StrongRows& strong,
                                               const HeldRows& before, KeptChoices& kept, std::int64_t total_windows,
                                               FirstCountPlacer find_first_counts,
                                               const std::vector<std::uint32_t>& touched, Selection& sel);

}  // namespace vexo::query::graph_state
