#include "query/term_graph_selection.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "query/term_graph_pair_tables.hpp"

namespace vexo::query::graph_state {

// Takes one neighbour pair's first count into the term's keys: role 0 when the term sorts first
// in the pair, 1 when second.
void take_first_count(Term& t, Position first, int role) {
    if (is_known(first)) t.known = std::min(t.known, 2 * first + role);
    else t.bound = std::min(t.bound, 2 * (bound_of(first) + 1));
}

// Ties of weight are common (rare terms share their counts), so they are settled by a rank
// computed once rather than by comparing the terms' texts: each term's place in code-point order.
std::vector<std::uint32_t> ranks_of(const std::vector<TermInfo>& terms) {
    std::vector<std::uint32_t> by_text(terms.size());
    for (std::uint32_t id = 0; id < by_text.size(); ++id) by_text[id] = id;
    std::sort(by_text.begin(), by_text.end(), [&](auto x, auto y) { return terms[x].term < terms[y].term; });
    std::vector<std::uint32_t> rank(terms.size(), 0);
    for (std::uint32_t r = 0; r < by_text.size(); ++r) rank[by_text[r]] = r;
    return rank;
}

// The order of neighbours: by weight, equal weights by the partner's place in code-point order.
bool better_near(const Near& x, const Near& y) { return x.pmi != y.pmi ? x.pmi > y.pmi : x.rank > y.rank; }

namespace {

// An offer to a term far below its worst kept neighbour of the last update is turned away
// unread: here, at half that neighbour's ratio as the counts stand now. The selection checks
// afterwards that the term's list still ends above that line, and reads every pair again
// without it when one does not.
constexpr double kHintShare = 0.5;

// The windows each pair shares, for the hub test: asked of the stored rows once per selection,
// however often the hub order is chosen again.
std::vector<std::uint32_t> shared_windows(Selection& sel, StrongPairs& strong,
                                          const std::vector<std::pair<std::uint32_t, std::uint32_t>>& pairs) {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> missing;
    for (const auto& [x, y] : pairs)
        if (!sel.shared.count(key_of(x, y))) missing.emplace_back(x, y);
    std::vector<std::uint32_t> found = strong.shared_windows(missing);
    for (std::size_t i = 0; i < missing.size(); ++i) sel.shared[key_of(missing[i].first, missing[i].second)] = found.at(i);
    std::vector<std::uint32_t> out;
    out.reserve(pairs.size());
    for (const auto& [x, y] : pairs) out.push_back(sel.shared.at(key_of(x, y)));
    return out;
}

}  // namespace

// The edges and hubs from what the selection chose for every term: its kept neighbours, its
// degree and, where the hub order needs them, its first-count keys (a key not known leaves the
// term uncertain). nullopt as select_in.
std::optional<GraphResult> finish_selection(const std::vector<TermInfo>& terms, Selection& sel, StrongPairs& strong,
                                            std::int64_t total_windows, std::vector<std::uint32_t>* uncertain) {
    GraphResult out;
    out.total_windows = total_windows;
    std::vector<Term>& graph = sel.graph;
    const std::vector<std::uint32_t>& rank = sel.rank;
    std::vector<std::uint32_t> order;  // terms with neighbours
    for (std::uint32_t id = 0; id < graph.size(); ++id) {
        if (graph[id].degree == 0) continue;
        order.push_back(id);
        if (!sel.sorted) std::sort(graph[id].top.begin(), graph[id].top.end(), better_near);
    }
    sel.sorted = true;
    out.terms_with_neighbours = order.size();
    auto certain = [&](std::uint32_t id) { return graph[id].bound > graph[id].known; };

    // Hub candidates: by degree, equal degrees in the order the terms got their first neighbour.
    std::sort(order.begin(), order.end(), [&](auto x, auto y) {
        if (graph[x].degree != graph[y].degree) return graph[x].degree > graph[y].degree;
        return graph[x].known < graph[y].known;
    });
    const std::size_t cut = TermGraphBuilder::kHubCandidates;
    if (order.size() > cut && graph[order[cut - 1]].degree == graph[order[cut]].degree &&
        graph[order[cut]].degree >= TermGraphBuilder::kHubMinDegree) {
        // Which of the equally connected terms make the cut depends on that order.
        std::size_t degree = graph[order[cut]].degree;
        bool known = true;
        for (auto id : order)
            if (graph[id].degree == degree && !certain(id)) {
                known = false;
                if (uncertain) uncertain->push_back(id);
            }
        if (!known) return std::nullopt;
    }
    if (order.size() > cut) order.resize(cut);

    struct Found {
        std::uint32_t id;
        Hub hub;
    };
    // The neighbour pairs the hub test looks at, every candidate's in turn, looked up at once.
    auto each_checked_pair = [&](std::uint32_t id, auto&& f) {
        const auto& top = graph[id].top;
        std::size_t m = std::min(top.size(), TermGraphBuilder::kHubNeighbours);
        for (std::size_t i = 0; i < m; ++i)
            for (std::size_t j = i + 1; j < m; ++j) {
                std::uint32_t x = top[i].id, y = top[j].id;
                if (rank[x] > rank[y]) std::swap(x, y);
                f(x, y);
            }
    };
    std::vector<std::pair<std::uint32_t, std::uint32_t>> checked_pairs;
    for (auto id : order)
        if (graph[id].degree >= TermGraphBuilder::kHubMinDegree)
            each_checked_pair(id, [&](std::uint32_t x, std::uint32_t y) { checked_pairs.emplace_back(x, y); });
    std::vector<std::uint32_t> shared = shared_windows(sel, strong, checked_pairs);
    std::size_t next_shared = 0;
    std::vector<Found> hubs;
    for (auto id : order) {
        if (graph[id].degree < TermGraphBuilder::kHubMinDegree) continue;
        std::int64_t checked = 0, disconnected = 0;
        each_checked_pair(id, [&](std::uint32_t, std::uint32_t) {
            ++checked;
            if (shared.at(next_shared++) < kStrong) ++disconnected;
        });
        double diversity = static_cast<double>(disconnected) / static_cast<double>(checked);
        if (diversity > TermGraphBuilder::kHubMinDiversity)
            hubs.push_back({id, {terms[id].term, static_cast<std::int64_t>(graph[id].degree), diversity}});
    }
    // Hubs of equal degree and diversity keep candidate order, which rests on the first counts.
    std::vector<bool> tied(hubs.size(), false);
    for (std::size_t i = 0; i < hubs.size(); ++i)
        for (std::size_t j = i + 1; j < hubs.size(); ++j)
            if (hubs[i].hub.degree == hubs[j].hub.degree && hubs[i].hub.diversity == hubs[j].hub.diversity &&
                (!certain(hubs[i].id) || !certain(hubs[j].id)))
                tied[i] = tied[j] = true;
    if (std::find(tied.begin(), tied.end(), true) != tied.end()) {
        if (uncertain)
            for (std::size_t i = 0; i < hubs.size(); ++i)
                if (tied[i] && !certain(hubs[i].id)) uncertain->push_back(hubs[i].id);
        return std::nullopt;
    }
    std::stable_sort(hubs.begin(), hubs.end(), [](const Found& x, const Found& y) {
        return static_cast<double>(x.hub.degree) * x.hub.diversity > static_cast<double>(y.hub.degree) * y.hub.diversity;
    });
    if (hubs.size() > TermGraphBuilder::kMaxHubs) hubs.resize(TermGraphBuilder::kMaxHubs);
    for (auto& h : hubs) out.hubs.push_back(std::move(h.hub));
    out.edges.reserve(out.terms_with_neighbours * TermGraphBuilder::kEdgesPerTerm);
    out.name = [&terms](std::uint32_t id) -> const std::string& { return terms[id].term; };
    for (std::uint32_t id = 0; id < graph.size(); ++id) {
        if (graph[id].degree == 0) continue;
        const auto& top = graph[id].top;
        for (std::size_t i = 0; i < std::min(top.size(), TermGraphBuilder::kEdgesPerTerm); ++i)
            out.edges.push_back({id, top[i].id, top[i].pmi});
    }
    return out;
}

// The edges and hubs of the current counts, computed as the full build does. nullopt when the
// hub choice hangs on the order in which terms got their first neighbour and that order is not
// known (a removed chunk held a first count); `uncertain` then names those terms' ids. `sel`
// carries what the selection learnt from one round of an update to the next.
std::optional<GraphResult> select_in(const std::vector<TermInfo>& terms, StrongPairs& strong, std::int64_t total_windows,
                                     std::vector<std::uint32_t>* uncertain, FirstCounts* firsts,
                                     std::size_t unknown_first_limit, Selection& sel) {
    const double W = static_cast<double>(total_windows);
    std::vector<std::uint32_t>& rank = sel.rank;
    std::vector<Term>& graph = sel.graph;
    if (!sel.streamed) {
        rank = ranks_of(terms);
        graph.assign(terms.size(), Term{});
        if (firsts) *firsts = FirstCounts{};
    }

    const auto& better = better_near;
    const std::size_t keep = TermGraphBuilder::kKeptNeighbours;
    auto count = [&](Term& t, Position first, int role) {
        ++t.degree;
        take_first_count(t, first, role);
    };
    // Whether a pair of this ratio can take a place in t's list. A ratio below the worst kept
    // one by more than the logarithm's rounding can move has the lower weight for certain; near
    // it, only the weights themselves decide.
    constexpr double kClearlyBelow = 1.0 - 1e-12;
    // Below line[t] an offer to t is turned away (0: every offer is weighed).
    std::vector<double> line(terms.size(), 0.0);
    if (!sel.streamed)
        for (std::size_t id = 0; id < std::min(terms.size(), sel.hints.size()); ++id)
            if (sel.hints[id] > 0 && terms[id].windows > 0)
                line[id] = kHintShare * sel.hints[id] * W / static_cast<double>(terms[id].windows);
    auto start_terms = [&] {
        for (std::size_t id = 0; id < graph.size(); ++id) {
            graph[id].share = static_cast<double>(terms[id].windows) / W;
            graph[id].gate = line[id];
        }
    };
    if (!sel.streamed) start_terms();
    // Below its line, or clearly below its worst kept neighbour once its list is full, a pair
    // cannot take a place in t's list: its ratio is lower by more than the logarithm's rounding
    // can move, so its weight is lower for certain; near it, only the weights themselves decide.
    auto wanted_by = [&](const Term& t, double ratio) { return !(ratio < t.gate * kClearlyBelow); };
    auto raise_gate = [&](Term& t) {
        t.gate = std::max(line[static_cast<std::size_t>(&t - graph.data())], t.top.front().ratio);
    };
    auto offer = [&](Term& t, Near n) {
        if (t.top.size() < keep) {
            t.top.push_back(n);
            std::push_heap(t.top.begin(), t.top.end(), better);
            if (t.top.size() == keep) raise_gate(t);
            return;
        }
        const Near& worst = t.top.front();
        if (n.pmi > worst.pmi || (n.pmi == worst.pmi && n.rank > worst.rank)) {
            std::pop_heap(t.top.begin(), t.top.end(), better);
            t.top.back() = n;
            std::push_heap(t.top.begin(), t.top.end(), better);
            raise_gate(t);
        }
    };
    // The row's own term takes its offers after the row: only those within reach of the row's
    // `keep` best ratios, since a pair whose ratio is clearly below that many others of the row
    // has the lower weight against each of them and can never be among the term's best.
    struct Candidate {
        double ratio;
        std::uint32_t b;
    };
    std::vector<Candidate> own;
    auto keep_unknown = [&](std::uint32_t a, const PairRec& rec) {
        if (!firsts->complete) return;
        if (firsts->unknown.size() >= unknown_first_limit) {
            firsts->complete = false;
            decltype(firsts->unknown)().swap(firsts->unknown);
            return;
        }
        firsts->unknown.emplace_back(a, rec);
    };
    while (!sel.streamed) {
        strong.for_each_row([&](std::uint32_t a, const std::vector<PairRec>& row) {
            Term& ta = graph[a];
            const double p_a = ta.share;
            own.clear();
            for (const auto& rec : row) {
                // The weight's own operations in its own order, so that the values are the build's.
                const double p_ab = rec.n / W;
                Term& tb = graph[rec.b];
                const double ratio = p_ab / (p_a * tb.share);
                if (!(ratio > 1.0)) continue;  // a weight of 0 or below: no neighbour
                count(ta, rec.first, 0);
                count(tb, rec.first, 1);
                if (firsts && !is_known(rec.first)) keep_unknown(a, rec);
                if (wanted_by(ta, ratio)) own.push_back({ratio, rec.b});
                if (wanted_by(tb, ratio)) offer(tb, {std::log(ratio), ratio, a, rank[a]});
            }
            if (own.size() > keep) {
                auto by_ratio = [](const Candidate& x, const Candidate& y) { return x.ratio > y.ratio; };
                std::nth_element(own.begin(), own.begin() + static_cast<std::ptrdiff_t>(keep - 1), own.end(), by_ratio);
                const double reach = own[keep - 1].ratio * kClearlyBelow;
                own.erase(std::remove_if(own.begin() + static_cast<std::ptrdiff_t>(keep), own.end(),
                                         [&](const Candidate& c) { return c.ratio < reach; }),
                          own.end());
            }
            for (const auto& c : own)
                if (wanted_by(ta, c.ratio)) offer(ta, {std::log(c.ratio), c.ratio, c.b, rank[c.b]});
        });
        // Every term whose offers met a line must have kept a full list ending at or above it,
        // else an offer turned away might have belonged: read again, weighing every offer.
        bool held = true;
        for (std::size_t id = 0; id < graph.size() && held; ++id)
            if (line[id] > 0 && graph[id].degree > 0 && (graph[id].top.size() < keep || graph[id].top.front().ratio < line[id]))
                held = false;
        if (!held) {
            std::fill(line.begin(), line.end(), 0.0);
            graph.assign(terms.size(), Term{});
            start_terms();
            if (firsts) *firsts = FirstCounts{};
            continue;
        }

        if (firsts) {
            firsts->known.resize(graph.size());
            for (std::size_t id = 0; id < graph.size(); ++id) firsts->known[id] = graph[id].known;
        }
        sel.hints.assign(graph.size(), 0.0);
        for (std::size_t id = 0; id < graph.size(); ++id)
            if (graph[id].top.size() == keep)
                sel.hints[id] = neighbour_hint(graph[id].top.front().ratio, terms[id].windows, total_windows);
        sel.streamed = true;
    }

    return finish_selection(terms, sel, strong, total_windows, uncertain);
}

// The selection's hints (Selection::hints) as kept in the state: doubles by term id. Only a
// shortcut: the selection checks what it took from them, so hints that belong to other terms
// (ids given anew by a full build, which drops them) cost time, never the result.
std::vector<double> read_hints(sql::Connection& db) {
    auto row = db.execute("SELECT value FROM term_graph_state WHERE key = 'neighbour_hints'")->fetchone();
    std::vector<double> hints;
    if (!row) return hints;
    const auto* blob = std::get_if<sql::Blob>(&(*row)[0]);
    if (!blob || blob->bytes.size() % sizeof(double) != 0) return hints;
    hints.resize(blob->bytes.size() / sizeof(double));
    std::memcpy(hints.data(), blob->bytes.data(), blob->bytes.size());
    for (auto& h : hints)
        if (!std::isfinite(h) || h < 0) h = 0;
    return hints;
}

void write_hints(sql::Connection& db, const std::vector<double>& hints) {
    sql::Blob blob;
    blob.bytes.resize(hints.size() * sizeof(double));
    if (!hints.empty()) std::memcpy(blob.bytes.data(), hints.data(), blob.bytes.size());
    put_state(db, "neighbour_hints", std::move(blob));
}

}  // namespace vexo::query::graph_state
