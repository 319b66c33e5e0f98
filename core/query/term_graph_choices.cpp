#include "query/term_graph_choices.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include "query/term_graph_codec.hpp"
#include "query/term_graph_first_counts.hpp"
#include "query/term_graph_pair_tables.hpp"
#include "query/term_graph_selection.hpp"

namespace vexo::query::graph_state {

namespace {

void put_partners(std::string& out, const Partners& partners) {
    put_varint(out, partners.size());
    std::uint32_t previous = 0;
    for (const auto& p : partners) {
        put_varint(out, p.id - previous);
        put_varint(out, p.n);
        previous = p.id;
    }
}

const unsigned char* get_partners(const unsigned char* at, const unsigned char* end, Partners& out) {
    std::uint64_t count;
    at = get_varint(at, end, count);
    if (count > static_cast<std::uint64_t>(end - at)) throw Inconsistent{};
    out.clear();
    out.reserve(count);
    std::uint64_t id = 0;
    for (std::uint64_t i = 0; i < count; ++i) {
        std::uint64_t step, n;
        at = get_varint(at, end, step);
        at = get_varint(at, end, n);
        id += step;
        if (id > std::numeric_limits<std::uint32_t>::max() || n > std::numeric_limits<std::uint32_t>::max() ||
            (i > 0 && step == 0))
            throw Inconsistent{};
        out.push_back({static_cast<std::uint32_t>(id), static_cast<std::uint32_t>(n)});
    }
    return at;
}

const std::string& bytes_of(const sql::Value& value) {
    if (auto* b = std::get_if<sql::Blob>(&value)) return b->bytes;
    throw Inconsistent{};
}

}  // namespace

sql::Blob encode_choice(const Choice& choice) {
    sql::Blob blob;
    put_varint(blob.bytes, choice.above);
    char floor[sizeof(double)];
    std::memcpy(floor, &choice.floor, sizeof floor);
    blob.bytes.append(floor, sizeof floor);
    put_partners(blob.bytes, choice.candidates);
    put_partners(blob.bytes, choice.near);
    return blob;
}

Choice decode_choice(const sql::Value& value) {
    const std::string& bytes = bytes_of(value);
    const auto* at = reinterpret_cast<const unsigned char*>(bytes.data());
    const auto* end = at + bytes.size();
    Choice out;
    std::uint64_t above;
    at = get_varint(at, end, above);
    if (above > std::numeric_limits<std::uint32_t>::max() || end - at < static_cast<std::ptrdiff_t>(sizeof(double)))
        throw Inconsistent{};
    out.above = static_cast<std::uint32_t>(above);
    std::memcpy(&out.floor, at, sizeof(double));
    at += sizeof(double);
    if (!std::isfinite(out.floor) || out.floor < 0) throw Inconsistent{};
    at = get_partners(at, end, out.candidates);
    at = get_partners(at, end, out.near);
    if (at != end) throw Inconsistent{};
    return out;
}

ChoiceCount::ChoiceCount(std::vector<std::int64_t> windows, std::int64_t reference, double reach,
                         const std::vector<double>& kth_ratios)
    : windows_(std::move(windows)), reference_(reference), reach_(reach), choices_(windows_.size()) {
    for (std::size_t id = 0; id < choices_.size(); ++id)
        choices_[id].floor = floor_for(id < kth_ratios.size() ? kth_ratios[id] : 0, reach);
}

void ChoiceCount::offer(std::uint32_t to, std::uint32_t partner, std::uint32_t n, double ratio) {
    Choice& c = choices_[to];
    if (ratio >= c.floor) c.candidates.push_back({partner, n});
}

void ChoiceCount::add(std::uint32_t a, const std::vector<PairRec>& row) {
    for (const auto& p : row) {
        const double ratio = reference_ratio(p.n, windows_[a], windows_[p.b], reference_);
        switch (side_of(ratio, reach_)) {
            case Side::Above:
                ++choices_[a].above;
                ++choices_[p.b].above;
                break;
            case Side::Near:
                choices_[a].near.push_back({p.b, p.n});
                break;
            case Side::Below:
                break;
        }
        offer(a, p.b, p.n, ratio);
        offer(p.b, a, p.n, ratio);
    }
}

std::vector<Choice> ChoiceCount::take() {
    auto by_id = [](const Partner& x, const Partner& y) { return x.id < y.id; };
    for (auto& c : choices_) {
        std::sort(c.candidates.begin(), c.candidates.end(), by_id);
        std::sort(c.near.begin(), c.near.end(), by_id);
    }
    return std::move(choices_);
}

void forget_choices(sql::Connection& db) {
    db.execute("DELETE FROM term_graph_choices");
    db.execute("DELETE FROM term_graph_state WHERE key IN ('choice_windows', 'choice_reach', 'choice_rows')");
}

// each(put): calls put(id, choice) for every choice to write; an empty choice is deleted.
template <class Each>
void put_choice_rows(sql::Connection& db, Each&& each) {
    const std::string insert = "INSERT OR REPLACE INTO term_graph_choices (a, choice) VALUES (?, ?)";
    std::vector<sql::Params> put, drop;
    each([&](std::size_t a, const Choice& choice) {
        if (choice.empty()) drop.push_back(positional({static_cast<std::int64_t>(a)}));
        else put.push_back(positional({static_cast<std::int64_t>(a), encode_choice(choice)}));
        if (put.size() == kRowBatch) write_rows(db, insert, put);
    });
    write_rows(db, insert, put);
    write_rows(db, "DELETE FROM term_graph_choices WHERE a = ?", drop);
}

// The number of choice rows, kept in the state so that rows gone missing are noticed.
void count_choice_rows(sql::Connection& db) {
    put_state(db, "choice_rows", int_of(db.execute("SELECT count(*) FROM term_graph_choices")->fetchone()->at(0)));
}

void write_all_choices(sql::Connection& db, const std::vector<Choice>& choices, std::int64_t reference, double reach) {
    db.execute("DELETE FROM term_graph_choices");
    put_choice_rows(db, [&](auto&& put) {
        for (std::size_t a = 0; a < choices.size(); ++a) put(a, choices[a]);
    });
    count_choice_rows(db);
    put_state(db, "choice_windows", reference);
    put_state(db, "choice_reach", reach);
}

void write_changed_choices(sql::Connection& db, const KeptChoices& kept) {
    put_choice_rows(db, [&](auto&& put) {
        for (const auto& [a, choice] : kept.to_write) put(a, choice);
    });
    count_choice_rows(db);
}

// nullopt when no choice is kept for these counts.
std::optional<KeptChoices> read_choices(sql::Connection& db, std::size_t terms) {
    auto reference = state_int(db, "choice_windows");
    auto reach = state_real(db, "choice_reach");
    auto rows = state_int(db, "choice_rows");
    if (!reference || !reach || !(*reach > 1.0) || !rows) return std::nullopt;
    KeptChoices kept;
    kept.reference = *reference;
    kept.reach = *reach;
    kept.by_term.resize(terms);
    kept.changed.assign(terms, 0);
    auto cursor = db.execute("SELECT a, choice FROM term_graph_choices");
    std::int64_t read = 0;
    for (;;) {
        interruption_point();
        auto rows = cursor->fetchmany(256);
        if (rows.empty()) break;
        for (auto& r : rows) {
            std::int64_t a = int_of(r[0]);
            if (a < 0 || static_cast<std::size_t>(a) >= terms) throw Inconsistent{};
            kept.by_term[static_cast<std::size_t>(a)] = decode_choice(r[1]);
            ++read;
        }
    }
    if (read != *rows) throw Inconsistent{};
    return kept;
}

// Where a kept partner list holds id, or where it would go.
Partners::iterator find_partner(Partners& list, std::uint32_t id) {
    return std::lower_bound(list.begin(), list.end(), id, [](const Partner& p, std::uint32_t k) { return p.id < k; });
}

// The choice of a full build, its floors from the build's hints (each term's kept-th ratio).
std::vector<Choice> count_choices(const std::vector<std::uint32_t>& windows, std::int64_t total_windows,
                                  const GraphResult& graph, Collector& pairs, double reach) {
    std::vector<double> kth(windows.size(), 0.0);
    for (std::size_t id = 0; id < std::min(windows.size(), graph.neighbour_hints.size()); ++id)
        if (graph.neighbour_hints[id] > 0 && windows[id] > 0)
            kth[id] = graph.neighbour_hints[id] * static_cast<double>(total_windows) / windows[id];
    ChoiceCount count(std::vector<std::int64_t>(windows.begin(), windows.end()), total_windows, reach, kth);
    pairs.for_each_strong_row([&](std::uint32_t a, const std::vector<PairRec>& row) { count.add(a, row); });
    return count.take();
}

// No DROP or ALTER here: SQLite refuses those while any statement of the shared connection is
// still being read (another thread's cursor), so the counts are replaced row by row.

namespace {

// The graph after a change, chosen from the kept choice: the touched terms' pairs are read and
// their partners' choices brought along; every other term keeps its candidates, its count of
// pairs clearly above the line and its pairs near it. nullopt when the choice cannot give the
// graph (the total moved out of reach, or first counts that removed chunks took could not be
// found again): then every pair is weighed. Throws Inconsistent when the choice disagrees with
// the pairs.
class ChoiceUpdate {
public:
    // find_first_counts: places again, in the stored rows, the removed first counts of the
    // named terms' pairs (resolve_first_counts); false when none could be.

    ChoiceUpdate(const std::vector<TermInfo>& terms, const std::vector<std::int64_t>& windows_before,
                 StrongRows& strong, const HeldRows& before, KeptChoices& kept, std::int64_t total_windows,
                 FirstCountPlacer find_first_counts)
        : terms_(terms), windows_before_(windows_before), strong_(strong), before_(before), kept_(kept),
          total_(total_windows), W_(static_cast<double>(total_windows)), share_(terms.size()),
          find_first_counts_(std::move(find_first_counts)) {
        for (std::size_t id = 0; id < terms.size(); ++id) share_[id] = static_cast<double>(terms[id].windows) / W_;
    }

    std::optional<GraphResult> select(const std::vector<std::uint32_t>& touched, Selection& sel) {
        if (!within_reach(total_, kept_.reference, kept_.reach)) return std::nullopt;
        kept_.by_term.resize(terms_.size());
        kept_.changed.resize(terms_.size(), 0);
        is_touched_.assign(terms_.size(), 0);
        for (auto id : touched) is_touched_.at(id) = 1;
        for (auto id : touched) {
            interruption_point();
            choose_again(id);
        }
        choose_neighbours(sel);
        kept_.keep_changed();
        auto graph = choose_hubs(sel);
        if (!graph) return std::nullopt;
        sel.hints.assign(terms_.size(), 0.0);
        for (std::size_t id = 0; id < terms_.size(); ++id)
            if (sel.graph[id].top.size() == TermGraphBuilder::kKeptNeighbours)
                sel.hints[id] = neighbour_hint(sel.graph[id].top.back().ratio, terms_[id].windows, total_);
        sel.streamed = true;
        return graph;
    }

private:
    // Every term's degree and best neighbours, as the pass over every pair would leave them.
    void choose_neighbours(Selection& sel) {
        sel.rank = ranks_of(terms_);
        sel.graph.assign(terms_.size(), Term{});
        count_degrees(sel.graph);
        for (std::uint32_t id = 0; id < terms_.size(); ++id) {
            interruption_point();
            if (sel.graph[id].degree > 0 && !best_of(id, sel) && (rechoose_candidates(id), !best_of(id, sel)))
                throw Inconsistent{};
        }
    }

    // The hub order may need the first-count keys of terms tied at the cut, then of hubs tied in
    // the final order: each round places those it names, until none is left unknown.
    std::optional<GraphResult> choose_hubs(Selection& sel) {
        std::vector<char> placed(terms_.size(), 0);
        for (int found_again = 0;;) {
            std::vector<std::uint32_t> uncertain;
            auto graph = finish_selection(terms_, sel, strong_, total_, &uncertain);
            if (graph) return graph;
            bool placed_any = false;
            for (auto id : uncertain)
                if (!placed[id]) place_first_counts(id, sel.graph[id]), placed[id] = 1, placed_any = true;
            if (placed_any) continue;
            // First counts removed with their chunks decide: found again in the chunks, as the
            // pass over every pair would.
            if (++found_again > 4 || !find_first_counts_(uncertain, unknown_first_counts(uncertain, sel)))
                return std::nullopt;
            for (std::uint32_t id = 0; id < terms_.size(); ++id)
                if (placed[id]) place_first_counts(id, sel.graph[id]);
        }
    }

    // The pair's ratio as the weight's formula computes it, so that the values are the build's.
    double ratio(std::uint32_t x, std::uint32_t b, std::uint32_t n) const { return (n / W_) / (share_[x] * share_[b]); }
    double reference(std::uint32_t n, std::int64_t tx, std::int64_t tb) const {
        return reference_ratio(n, tx, tb, kept_.reference);
    }

    // A touched term's choice counted again from its pairs, and its partners' choices told how
    // the pair moved (only the term's count moved it: a pair whose count changed has both its
    // terms touched).
    void choose_again(std::uint32_t x) {
        auto pairs = pairs_of(x, strong_, before_);
        Choice fresh;
        for (const auto& [rec, in_own_row] : pairs) {
            const std::uint32_t b = rec.b;
            if (b >= terms_.size() || terms_[b].windows <= 0 || terms_[x].windows <= 0) throw Inconsistent{};
            const double now = reference(rec.n, terms_[x].windows, terms_[b].windows);
            const Side side = side_of(now, kept_.reach);
            if (side == Side::Above) ++fresh.above;
            if (side == Side::Near && in_own_row) fresh.near.push_back({b, rec.n});
            if (is_touched_[b]) continue;
            if (windows_before_[x] <= 0) throw Inconsistent{};
            const Side was = side_of(reference(rec.n, windows_before_[x], terms_[b].windows), kept_.reach);
            if (tell_partner(b, x, rec.n, was, side, now, !in_own_row)) kept_.changed[b] = 1;
        }
        choose_candidates(x, pairs, fresh);
        kept_.by_term[x] = std::move(fresh);
        kept_.changed[x] = 1;
    }

    // keeps_near: the pair is in the partner's row, so the partner's choice keeps its Near mark.
    bool tell_partner(std::uint32_t b, std::uint32_t x, std::uint32_t n, Side was, Side side, double now, bool keeps_near) {
        Choice& c = kept_.by_term[b];
        bool changed = false;
        if (was != side) {
            if (was == Side::Above) {
                if (c.above == 0) throw Inconsistent{};
                --c.above;
            }
            if (side == Side::Above) ++c.above;
            changed = true;
        }
        if (keeps_near && (was == Side::Near) != (side == Side::Near)) {
            auto it = find_partner(c.near, x);
            const bool held = it != c.near.end() && it->id == x;
            if (side == Side::Near) {
                if (held) throw Inconsistent{};
                c.near.insert(it, {x, n});
            } else {
                if (!held) throw Inconsistent{};
                c.near.erase(it);
            }
            changed = true;
        }
        auto it = find_partner(c.candidates, x);
        const bool held = it != c.candidates.end() && it->id == x;
        if (now >= c.floor) {
            if (!held) c.candidates.insert(it, {x, n}), changed = true;
            else if (it->n != n) it->n = n, changed = true;
        } else if (held) {
            c.candidates.erase(it);
            changed = true;
        }
        return changed;
    }

    // The term's floor below its kept-th best pair as the counts stand, and every partner at or
    // above it as a candidate.
    void choose_candidates(std::uint32_t x, const std::vector<SidedPair>& pairs, Choice& c) const {
        std::vector<double> positive;
        for (const auto& p : pairs) {
            double r = ratio(x, p.rec.b, p.rec.n);
            if (r > 1.0) positive.push_back(r);
        }
        const std::size_t keep = TermGraphBuilder::kKeptNeighbours;
        double kth = 0;
        if (positive.size() >= keep) {
            std::nth_element(positive.begin(), positive.begin() + static_cast<std::ptrdiff_t>(keep - 1), positive.end(),
                             std::greater<>());
            kth = positive[keep - 1] * static_cast<double>(kept_.reference) / W_;
        }
        c.floor = floor_for(kth, kept_.reach);
        c.candidates.clear();
        for (const auto& p : pairs)
            if (reference(p.rec.n, terms_[x].windows, terms_[p.rec.b].windows) >= c.floor)
                c.candidates.push_back({p.rec.b, p.rec.n});
        std::sort(c.candidates.begin(), c.candidates.end(), [](const Partner& u, const Partner& v) { return u.id < v.id; });
    }

    void rechoose_candidates(std::uint32_t x) {
        choose_candidates(x, pairs_of(x, strong_, before_), kept_.by_term[x]);
        kept_.changed[x] = 1;
    }

    // Pairs Above are neighbours and pairs Below are not, while the total is within reach; the
    // pairs near the line are weighed.
    void count_degrees(std::vector<Term>& graph) const {
        for (std::uint32_t a = 0; a < terms_.size(); ++a) {
            const Choice& c = kept_.by_term[a];
            graph[a].degree += c.above;
            for (const auto& p : c.near) {
                if (p.id >= terms_.size()) throw Inconsistent{};
                if (ratio(a, p.id, p.n) > 1.0) ++graph[a].degree, ++graph[p.id].degree;
            }
        }
    }

    // The term's best neighbours from its candidates; false when they may not hold them all (a
    // partner not among them could now rank in).
    bool best_of(std::uint32_t x, Selection& sel) {
        const Choice& c = kept_.by_term[x];
        // Weighed in a scratch list: every term keeps only its best, at their exact size.
        scratch_.clear();
        for (const auto& p : c.candidates) {
            if (p.id >= terms_.size()) throw Inconsistent{};
            double r = ratio(x, p.id, p.n);
            if (r > 1.0) scratch_.push_back({std::log(r), r, p.id, sel.rank[p.id]});
        }
        const std::size_t keep = TermGraphBuilder::kKeptNeighbours;
        const bool every_positive = c.floor * kept_.reach <= 1.0;  // the others are Below
        if (scratch_.size() > keep) {
            std::nth_element(scratch_.begin(), scratch_.begin() + static_cast<std::ptrdiff_t>(keep - 1), scratch_.end(),
                             better_near);
            scratch_.resize(keep);
        }
        sel.graph[x].top.assign(scratch_.begin(), scratch_.end());
        if (scratch_.size() < keep) return every_positive && scratch_.size() == sel.graph[x].degree;
        double worst = scratch_.front().ratio;
        for (const auto& n : scratch_) worst = std::min(worst, n.ratio);
        // Any other partner's ratio stays below the floor scaled to the total.
        return every_positive || worst > c.floor * (W_ / static_cast<double>(kept_.reference)) * (1.0 + 1e-9);
    }

    // The term's first-count keys (what the hub order compares), from its pairs on both sides.
    void place_first_counts(std::uint32_t x, Term& t) const {
        t.known = t.bound = std::numeric_limits<std::int64_t>::max();
        for (const auto& [rec, in_own_row] : pairs_of(x, strong_, before_)) {
            if (!(ratio(x, rec.b, rec.n) > 1.0)) continue;
            take_first_count(t, rec.first, in_own_row ? 0 : 1);
        }
    }

    // What the placing of removed first counts needs to know of the named terms: their least known
    // keys and their neighbour pairs whose first count is not known (each pair once, as stored).
    FirstCounts unknown_first_counts(const std::vector<std::uint32_t>& named, const Selection& sel) const {
        FirstCounts out;
        out.known.assign(terms_.size(), std::numeric_limits<std::int64_t>::max());
        std::vector<char> is_named(terms_.size(), 0);
        for (auto id : named) is_named[id] = 1;
        for (auto t : named) {
            out.known[t] = sel.graph[t].known;
            for (const auto& [rec, in_own_row] : pairs_of(t, strong_, before_)) {
                if (is_known(rec.first) || !(ratio(t, rec.b, rec.n) > 1.0)) continue;
                if (in_own_row) out.unknown.emplace_back(t, rec);
                else if (!is_named[rec.b]) out.unknown.emplace_back(rec.b, PairRec{t, rec.n, rec.first});
            }
        }
        return out;
    }

    const std::vector<TermInfo>& terms_;
    const std::vector<std::int64_t>& windows_before_;
    StrongRows& strong_;
    const HeldRows& before_;
    KeptChoices& kept_;
    std::int64_t total_;
    double W_;
    std::vector<double> share_;
    std::vector<char> is_touched_;
    std::vector<Near> scratch_;
    FirstCountPlacer find_first_counts_;
};

}  // namespace

std::optional<GraphResult> choose_from_choices(const std::vector<TermInfo>& terms,
                                               const std::vector<std::int64_t>& windows_before, StrongRows& strong,
                                               const HeldRows& before, KeptChoices& kept, std::int64_t total_windows,
                                               FirstCountPlacer find_first_counts,
                                               const std::vector<std::uint32_t>& touched, Selection& sel) {
    return ChoiceUpdate(terms, windows_before, strong, before, kept, total_windows, std::move(find_first_counts))
        .select(touched, sel);
}

}  // namespace vexo::query::graph_state
