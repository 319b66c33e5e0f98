#include "query/term_graph_state.hpp"
#include "store/read_limits.hpp"

#include <malloc.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "query/term_graph_choices.hpp"
#include "query/term_graph_codec.hpp"
#include "store/sql_values.hpp"

namespace vexo::query::graph_state {

namespace {

using store::int_of;
using store::positional;
using store::text_of;

constexpr std::uint32_t kStrong = TermGraphBuilder::kMinCooccur;
constexpr std::size_t kPairsPerWindow = 28;
constexpr std::size_t kRowBatch = 512;
constexpr Position kNoPosition = std::numeric_limits<Position>::max();
// The layout of the stored pair rows (to_blob); counts kept in another are counted again.
constexpr std::int64_t kPairFormat = 3;
// The layout before the strong pairs were kept from both sides: the same rows, one side only.
constexpr std::int64_t kOneSidedPairFormat = 2;
// An update may read every strong row once, far more than it keeps. The page cache keeps room for
// the pages the update dirties (the edges' rows) to stay until the commit rather than spill into
// the write-ahead log early.
constexpr std::int64_t kReadCacheKb = 8000;

std::uint64_t key_of(std::uint32_t a, std::uint32_t b) { return (std::uint64_t{a} << 32) | b; }

bool is_known(Position p) { return p >= 0; }
Position unknown_after(Position p) { return -p - 1; }  // the first count lies after p
Position bound_of(Position p) { return -p - 1; }

// Thrown when chunks changed past the stretch being applied while the update read them.
struct Moved {};

std::optional<std::int64_t> state_int(sql::Connection& db, const char* key) {
    auto row = db.execute("SELECT value FROM term_graph_state WHERE key = ?", positional({std::string(key)}))->fetchone();
    if (!row || !std::holds_alternative<std::int64_t>((*row)[0])) return std::nullopt;
    return std::get<std::int64_t>((*row)[0]);
}

std::string state_text(sql::Connection& db, const char* key) {
    auto row = db.execute("SELECT value FROM term_graph_state WHERE key = ?", positional({std::string(key)}))->fetchone();
    return row ? text_of((*row)[0]) : std::string();
}

void put_state(sql::Connection& db, const char* key, sql::Value value) {
    db.execute("INSERT OR REPLACE INTO term_graph_state (key, value) VALUES (?, ?)",
               positional({std::string(key), std::move(value)}));
}

// graph: the edges and hubs of these counts, when they have windows.
void write_state(sql::Connection& db, std::int64_t total_windows, std::optional<std::int64_t> seq,
                 const GraphResult* graph) {
    put_state(db, "total_windows", total_windows);
    if (graph) {
        put_state(db, "graph_terms", static_cast<std::int64_t>(graph->terms_with_neighbours));
        put_state(db, "graph_edges", static_cast<std::int64_t>(graph->edges.size()));
        put_state(db, "graph_hubs", static_cast<std::int64_t>(graph->hubs.size()));
    }
    if (seq) {
        put_state(db, "epoch", store::chunk_log::epoch(db));
        put_state(db, "seq", *seq);
        store::chunk_log::set_consumer_seq(db, kConsumer, *seq);
    } else {
        put_state(db, "epoch", std::string());
    }
}

void write_rows(sql::Connection& db, const std::string& sql, std::vector<sql::Params>& rows) {
    if (!rows.empty()) db.executemany(sql, rows);
    rows.clear();
}

// A row is stored packed, since every update reads every strong row: per pair, in partner order,
// LEB128 varints of the partner's distance from the previous partner, the count, and the first
// count's position as (rowid << 1 | not-known) and its ordinal in the chunk. About 7 bytes a
// pair instead of 16.
sql::Blob to_blob(const std::vector<PairRec>& row) {
    sql::Blob blob;
    blob.bytes.reserve(row.size() * 8);
    std::uint32_t previous = 0;
    for (const auto& p : row) {
        const bool known = is_known(p.first);
        const auto at = static_cast<std::uint64_t>(known ? p.first : bound_of(p.first));
        put_varint(blob.bytes, p.b - previous);
        put_varint(blob.bytes, p.n);
        put_varint(blob.bytes, (at >> 32) << 1 | (known ? 0 : 1));
        put_varint(blob.bytes, at & 0xFFFFFFFFull);
        previous = p.b;
    }
    return blob;
}

// Decodes into `row`, reusing its storage: an update decodes every strong row in turn, and a
// fresh vector each time would map and unmap the larger ones again and again.
void from_blob(const sql::Value& v, std::vector<PairRec>& row) {
    const std::string* bytes = nullptr;
    if (auto* b = std::get_if<sql::Blob>(&v)) bytes = &b->bytes;
    else if (auto* s = std::get_if<std::string>(&v)) bytes = s;
    if (!bytes) throw Inconsistent{};
    row.clear();
    row.reserve(bytes->size() / 6);
    std::uint64_t partner = 0;
    const auto* at = reinterpret_cast<const unsigned char*>(bytes->data());
    const auto* end = at + bytes->size();
    while (at < end) {
        std::uint64_t step, n, high, low;
        at = get_varint(at, end, step);
        at = get_varint(at, end, n);
        at = get_varint(at, end, high);
        at = get_varint(at, end, low);
        partner += step;
        if (partner > std::numeric_limits<std::uint32_t>::max() || n > std::numeric_limits<std::uint32_t>::max() ||
            (high >> 1) >= (std::uint64_t{1} << 31) || low > 0xFFFFFFFFull || (!row.empty() && partner <= row.back().b))
            throw Inconsistent{};
        auto position = static_cast<Position>((high >> 1) << 32 | low);
        row.push_back({static_cast<std::uint32_t>(partner), static_cast<std::uint32_t>(n),
                       (high & 1) ? unknown_after(position) : position});
    }
}

std::vector<PairRec> from_blob(const sql::Value& v) {
    std::vector<PairRec> row;
    from_blob(v, row);
    return row;
}

// Where a row holds partner b, or where it would go (a row's iterator, const with the row).
template <class Row>
auto find_in(Row& row, std::uint32_t b) {
    return std::lower_bound(row.begin(), row.end(), b, [](const PairRec& r, std::uint32_t k) { return r.b < k; });
}

// The pair's PMI as the build computes it; 0 without the logarithm when the ratio is at most 1,
// since the logarithm is positive exactly when the ratio is above 1 (most pairs of common terms
// are not).
double pmi_of(std::uint32_t n, std::int64_t ta, std::int64_t tb, double W) {
    double p_ab = n / W, p_a = static_cast<double>(ta) / W, p_b = static_cast<double>(tb) / W;
    double ratio = p_ab / (p_a * p_b);
    return ratio > 1.0 ? std::log(ratio) : 0.0;
}

}  // namespace

// ---- selection ----------------------------------------------------------------------------------

namespace {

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

// Takes one neighbour pair's first count into the term's keys: role 0 when the term sorts first
// in the pair, 1 when second.
void take_first_count(Term& t, Position first, int role) {
    if (is_known(first)) t.known = std::min(t.known, 2 * first + role);
    else t.bound = std::min(t.bound, 2 * (bound_of(first) + 1));
}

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
    for (std::uint32_t id = 0; id < graph.size(); ++id) {
        if (graph[id].degree == 0) continue;
        const auto& top = graph[id].top;
        for (std::size_t i = 0; i < std::min(top.size(), TermGraphBuilder::kEdgesPerTerm); ++i)
            out.edges.push_back({terms[id].term, terms[top[i].id].term, top[i].pmi});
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

}  // namespace

// ---- tables -------------------------------------------------------------------------------------

void create_tables(sql::Connection& db) {
    sql::Connection::Transaction txn(db);
    // The write lock first: a read snapshot that must later write fails at once, without waiting,
    // when another process commits in between.
    db.execute("BEGIN IMMEDIATE");
    db.execute("CREATE TABLE IF NOT EXISTS term_graph_terms (id INTEGER PRIMARY KEY, term TEXT NOT NULL UNIQUE, "
               "windows INTEGER NOT NULL)");
    db.execute("CREATE TABLE IF NOT EXISTS term_graph_strong (a INTEGER PRIMARY KEY, pairs BLOB NOT NULL)");
    db.execute("CREATE TABLE IF NOT EXISTS term_graph_weak (a INTEGER PRIMARY KEY, pairs BLOB NOT NULL)");
    db.execute("CREATE TABLE IF NOT EXISTS term_graph_before (a INTEGER PRIMARY KEY, pairs BLOB NOT NULL)");
    db.execute("CREATE TABLE IF NOT EXISTS term_graph_choices (a INTEGER PRIMARY KEY, choice BLOB NOT NULL)");
    db.execute("CREATE TABLE IF NOT EXISTS term_graph_state (key TEXT PRIMARY KEY, value NOT NULL)");
    txn.commit();
}

std::optional<Summary> stored_summary(sql::Connection& db) {
    auto windows = state_int(db, "total_windows");
    auto terms = state_int(db, "graph_terms"), edges = state_int(db, "graph_edges"), hubs = state_int(db, "graph_hubs");
    if (!windows || *windows <= 0 || !terms || !edges || !hubs) return std::nullopt;
    return Summary{*terms, *edges, *hubs};
}

std::optional<std::int64_t> usable_position(sql::Connection& db, const std::string& tokenizer_mark) {
    std::string mine = state_text(db, "epoch");
    if (mine.empty() || mine != store::chunk_log::epoch(db)) return std::nullopt;
    if (state_text(db, "tokenizer") != tokenizer_mark) return std::nullopt;
    if (state_int(db, "pair_format") != kPairFormat) return std::nullopt;
    auto windows = state_int(db, "total_windows");
    if (!windows) return std::nullopt;
    if (*windows > 0 && !stored_summary(db)) return std::nullopt;  // counted before summaries were kept
    auto seq = store::chunk_log::consumer_seq(db, kConsumer);
    if (!seq || seq != state_int(db, "seq")) return std::nullopt;
    return seq;
}

namespace {

// A pair as the collector keeps it on disk.
struct CollectedPair {
    std::uint32_t a, b, n;
    Position first;
};

}  // namespace

void Collector::add(const std::vector<CountedPair>& pairs) {
    if (!usable_) return;
    for (const auto& p : pairs) {
        if (p.first < 0) {  // a rowid or chunk too large to place: no state this time
            usable_ = false;
            strong_.reset();
            weak_.reset();
            return;
        }
        auto& file = p.n >= kStrong ? strong_ : weak_;
        if (!file) file = std::make_unique<SpillFile>(sizeof(CollectedPair));
        const CollectedPair rec{p.a, p.b, p.n, p.first};
        file->append(&rec, 1);
    }
}

void Collector::for_each_row(std::unique_ptr<SpillFile>& file, const RowVisit& visit) {
    if (!file) return;
    file->flush();
    SpillFile::Reader reader(*file, 0, file->records(), (std::size_t{1} << 16) / sizeof(CollectedPair));
    std::vector<PairRec> row;
    std::uint32_t a = 0;
    for (const void* p = reader.next();; p = reader.next()) {
        const auto* rec = static_cast<const CollectedPair*>(p);
        if (!row.empty() && (!rec || rec->a != a)) {
            visit(a, row);
            row.clear();
        }
        if (!rec) break;
        a = rec->a;
        row.push_back({rec->b, rec->n, rec->first});
    }
}

namespace {

// Writes every term's row, as the collector hands them out (each sorted by partner).
void write_all_rows(sql::Connection& db, const char* table, const std::function<void(const Collector::RowVisit&)>& each_row) {
    const std::string insert = std::string("INSERT INTO ") + table + " (a, pairs) VALUES (?, ?)";
    std::vector<sql::Params> batch;
    each_row([&](std::uint32_t a, const std::vector<PairRec>& row) {
        batch.push_back(positional({std::int64_t{a}, to_blob(row)}));
        if (batch.size() == kRowBatch) write_rows(db, insert, batch);
    });
    write_rows(db, insert, batch);
}

}  // namespace

// ---- kept choice ----------------------------------------------------------------------------

namespace {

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

std::optional<double> state_real(sql::Connection& db, const char* key) {
    auto row = db.execute("SELECT value FROM term_graph_state WHERE key = ?", positional({std::string(key)}))->fetchone();
    if (!row || !std::holds_alternative<double>((*row)[0])) return std::nullopt;
    return std::get<double>((*row)[0]);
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

// The stored rows again, by the term that sorts second: every strong pair is read from either
// term's side. Written in id ranges, so that a range's copies stay within a budget; each_row(visit)
// calls visit(a, row) for every strong row, once per range.
template <class EachRow>
void write_before_rows(sql::Connection& db, EachRow&& each_row) {
    constexpr std::size_t kPairsPerRange = std::size_t{1} << 22;
    std::vector<std::size_t> per_term;
    each_row([&](std::uint32_t, const std::vector<PairRec>& row) {
        for (const auto& p : row) {
            if (p.b >= per_term.size()) per_term.resize(std::size_t{p.b} + 1, 0);
            ++per_term[p.b];
        }
    });
    const std::string insert = "INSERT INTO term_graph_before (a, pairs) VALUES (?, ?)";
    for (std::size_t begin = 0, end = 0; begin < per_term.size(); begin = end) {
        std::size_t held = 0;
        while (end < per_term.size() && (end == begin || held + per_term[end] <= kPairsPerRange)) held += per_term[end++];
        std::vector<std::vector<PairRec>> before(end - begin);
        each_row([&](std::uint32_t a, const std::vector<PairRec>& row) {
            for (const auto& p : row)
                if (p.b >= begin && p.b < end) before[p.b - begin].push_back({a, p.n, p.first});
        });
        std::vector<sql::Params> batch;
        for (std::size_t i = 0; i < before.size(); ++i) {
            if (before[i].empty()) continue;
            std::sort(before[i].begin(), before[i].end(), [](const PairRec& x, const PairRec& y) { return x.b < y.b; });
            batch.push_back(positional({static_cast<std::int64_t>(begin + i), to_blob(before[i])}));
            if (batch.size() == kRowBatch) write_rows(db, insert, batch);
        }
        write_rows(db, insert, batch);
    }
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

}  // namespace

// No DROP or ALTER here: SQLite refuses those while any statement of the shared connection is
// still being read (another thread's cursor), so the counts are replaced row by row.
namespace {
void write_hints(sql::Connection& db, const std::vector<double>& hints);
}  // namespace

void install(sql::Connection& db, const std::vector<std::string>& terms, const std::vector<std::uint32_t>& windows,
             std::int64_t total_windows, Collector* pairs, const GraphResult* graph, std::optional<std::int64_t> seq,
             const std::string& tokenizer_mark, double choice_reach) {
    if (pairs && !pairs->usable()) seq.reset();
    sql::Connection::Transaction txn(db);
    // The write lock first: a read snapshot that must later write fails at once, without waiting,
    // when another process commits in between.
    db.execute("BEGIN IMMEDIATE");
    if (graph) write_graph_rows(db, *graph);
    db.execute("DELETE FROM term_graph_strong");
    db.execute("DELETE FROM term_graph_weak");
    db.execute("DELETE FROM term_graph_before");
    forget_choices(db);
    if (pairs && pairs->usable()) {
        if (graph && total_windows > 0)
            write_all_choices(db, count_choices(windows, total_windows, *graph, *pairs, choice_reach),
                              total_windows, choice_reach);
        write_before_rows(db, [&](auto&& visit) { pairs->for_each_strong_row(visit); });
        write_all_rows(db, "term_graph_strong", [&](auto&& visit) { pairs->for_each_strong_row(visit); });
        write_all_rows(db, "term_graph_weak", [&](auto&& visit) { pairs->for_each_weak_row(visit); });
    }
    db.execute("DELETE FROM term_graph_terms");
    std::vector<sql::Params> rows;
    const std::string insert = "INSERT INTO term_graph_terms (id, term, windows) VALUES (?, ?, ?)";
    for (std::size_t i = 0; i < terms.size(); ++i) {
        if (windows[i] == 0) continue;
        rows.push_back(positional({static_cast<std::int64_t>(i), terms[i], std::int64_t{windows[i]}}));
        if (rows.size() == 20000) write_rows(db, insert, rows);
    }
    write_rows(db, insert, rows);
    write_state(db, total_windows, seq, total_windows > 0 ? graph : nullptr);
    put_state(db, "tokenizer", tokenizer_mark);
    put_state(db, "pair_format", kPairFormat);
    // The ids are new: the old hints go, and the build's own take their place.
    if (graph && seq && graph->neighbour_hints.size() == terms.size() && !terms.empty())
        write_hints(db, graph->neighbour_hints);
    else
        db.execute("DELETE FROM term_graph_state WHERE key = 'neighbour_hints'");
    txn.commit();
    malloc_trim(0);  // the counts were large and are gone; give the pages back
}

void add_missing_side(sql::Connection& db) {
    if (state_int(db, "pair_format") != kOneSidedPairFormat) return;
    store::ReadLimits limits(db, kReadCacheKb);
    sql::Connection::Transaction txn(db);
    db.execute("BEGIN IMMEDIATE");  // the write lock first, as in install()
    if (state_int(db, "pair_format") != kOneSidedPairFormat) return;  // another process came first
    db.execute("DELETE FROM term_graph_before");
    forget_choices(db);
    write_before_rows(db, [&](auto&& visit) {
        auto cursor = db.execute("SELECT a, pairs FROM term_graph_strong");
        std::vector<PairRec> row;
        for (auto batch = cursor->fetchmany(64); !batch.empty(); batch = cursor->fetchmany(64))
            for (auto& r : batch) {
                std::int64_t a = int_of(r[0]);
                if (a < 0 || a >= std::numeric_limits<std::uint32_t>::max()) throw Inconsistent{};
                from_blob(r[1], row);
                visit(static_cast<std::uint32_t>(a), row);
            }
    });
    put_state(db, "pair_format", kPairFormat);
    txn.commit();
}

// ---- incremental update -------------------------------------------------------------------------

namespace {

struct PairChange {
    std::int64_t dn = 0;
    Position first_added = kNoPosition;
};

struct TouchedTerm {
    std::uint32_t id;
    std::int64_t windows;  // before the change
    std::int64_t dw = 0;
    bool is_new = false;
};

// The touched terms sorted by text, so that sorting local ranks sorts terms.
struct Vocabulary {
    std::vector<std::string> terms;
    std::unordered_map<std::string, std::uint32_t> rank;
    Vocabulary(const std::vector<TokenizedRow>& removed, const std::vector<TokenizedRow>& added) {
        for (const auto* rows : {&removed, &added})
            for (const auto& row : *rows) terms.insert(terms.end(), row.terms.begin(), row.terms.end());
        std::sort(terms.begin(), terms.end());
        terms.erase(std::unique(terms.begin(), terms.end()), terms.end());
        for (std::uint32_t r = 0; r < terms.size(); ++r) rank.emplace(terms[r], r);
    }
};

// Counts the windows of the changed rows: sign -1 for removed rows, +1 for added ones.
void count_rows(const std::vector<TokenizedRow>& rows, int sign, const Vocabulary& vocab,
                std::vector<TouchedTerm>& terms, std::unordered_map<std::uint64_t, PairChange>& pairs,
                std::int64_t& total) {
    std::vector<std::uint32_t> tokens;
    std::uint32_t w[TermGraphBuilder::kWindowSize];
    for (const auto& row : rows) {
        tokens.clear();
        for (const auto& t : row.terms) tokens.push_back(vocab.rank.at(t));
        for (std::size_t i = 0; i < tokens.size(); ++i) {
            std::size_t n = std::min(i + TermGraphBuilder::kWindowSize, tokens.size()) - i;
            std::copy_n(tokens.begin() + static_cast<std::ptrdiff_t>(i), n, w);
            std::sort(w, w + n);
            n = static_cast<std::size_t>(std::unique(w, w + n) - w);
            total += sign;
            for (std::size_t k = 0; k < n; ++k) terms[w[k]].dw += sign;
            std::uint64_t ordinal = i * kPairsPerWindow;
            for (std::size_t a = 0; a < n; ++a)
                for (std::size_t b = a + 1; b < n; ++b, ++ordinal) {
                    PairChange& c = pairs[key_of(w[a], w[b])];
                    c.dn += sign;
                    if (sign < 0) continue;
                    auto pos = encode_position(row.rowid, ordinal);
                    if (!pos) throw Inconsistent{};
                    c.first_added = std::min(c.first_added, *pos);
                }
        }
    }
}

std::vector<TouchedTerm> read_touched_terms(sql::Connection& db, const Vocabulary& vocab, std::uint32_t& next_id) {
    std::vector<TouchedTerm> rows(vocab.terms.size());
    for (std::size_t r = 0; r < vocab.terms.size(); ++r) {
        auto row = db.execute("SELECT id, windows FROM term_graph_terms WHERE term = ?", positional({vocab.terms[r]}))->fetchone();
        if (row) rows[r] = {static_cast<std::uint32_t>(int_of((*row)[0])), int_of((*row)[1])};
        else rows[r] = {next_id++, 0, 0, true};
    }
    return rows;
}

std::vector<TermInfo> read_all_terms(sql::Connection& db, std::uint32_t& next_id) {
    std::vector<TermInfo> terms;
    auto cursor = db.execute("SELECT id, term, windows FROM term_graph_terms");
    for (;;) {
        auto rows = cursor->fetchmany(4096);
        if (rows.empty()) break;
        for (auto& r : rows) {
            std::int64_t id = int_of(r[0]);
            if (id < 0 || id >= std::numeric_limits<std::uint32_t>::max()) throw Inconsistent{};
            if (static_cast<std::size_t>(id) >= terms.size()) terms.resize(static_cast<std::size_t>(id) + 1);
            terms[static_cast<std::size_t>(id)] = {text_of(r[1]), int_of(r[2])};
        }
    }
    next_id = static_cast<std::uint32_t>(terms.size());
    return terms;
}

std::vector<PairRec> read_pair_row(sql::Connection& db, const char* table, std::uint32_t a) {
    auto r = db.execute(std::string("SELECT pairs FROM ") + table + " WHERE a = ?", positional({std::int64_t{a}}))->fetchone();
    return r ? from_blob((*r)[0]) : std::vector<PairRec>();
}

// Rows of a pair table read for the terms a change touches, held to be changed.
class HeldRows {
public:
    HeldRows(sql::Connection& db, const char* table) : db_(db), table_(table) {}
    std::vector<PairRec>& row(std::uint32_t a) {
        auto [it, inserted] = rows_.try_emplace(a);
        if (inserted) it->second = read_pair_row(db_, table_, a);
        return it->second;
    }
    // One row as it stands, without holding it.
    std::vector<PairRec> read(std::uint32_t a) const {
        auto it = rows_.find(a);
        return it != rows_.end() ? it->second : read_pair_row(db_, table_, a);
    }
    // The row when it is held, else null.
    const std::vector<PairRec>* held(std::uint32_t a) const {
        auto it = rows_.find(a);
        return it != rows_.end() ? &it->second : nullptr;
    }
    const std::unordered_map<std::uint32_t, std::vector<PairRec>>& all_held() const { return rows_; }
    // Writes the changed rows (an empty row is deleted), a few rows' copies at a time.
    void write_changed(const std::unordered_set<std::uint32_t>& changed) {
        const std::string insert = std::string("INSERT OR REPLACE INTO ") + table_ + " (a, pairs) VALUES (?, ?)";
        std::vector<sql::Params> put, drop;
        for (auto a : changed) {
            const auto& row = rows_.at(a);
            if (row.empty()) drop.push_back(positional({std::int64_t{a}}));
            else put.push_back(positional({std::int64_t{a}, to_blob(row)}));
            if (put.size() == 64) write_rows(db_, insert, put);
        }
        write_rows(db_, std::string("DELETE FROM ") + table_ + " WHERE a = ?", drop);
        write_rows(db_, insert, put);
    }

private:
    sql::Connection& db_;
    const char* table_;
    std::unordered_map<std::uint32_t, std::vector<PairRec>> rows_;
};

// The rows of strong pairs, streamed from their table at each pass rather than held: the rows
// this update changes are kept in memory and stand in for the stored ones. Every row is checked
// against the terms as it goes by.
class StrongRows final : public StrongPairs {
public:
    StrongRows(sql::Connection& db, const std::vector<TermInfo>& terms)
        : db_(db), terms_(terms), held_(db, "term_graph_strong") {}

    // One row, read once and kept, to change it.
    std::vector<PairRec>& row(std::uint32_t a) { return held_.row(a); }
    // One row as it stands, without holding it.
    std::vector<PairRec> read(std::uint32_t a) const { return held_.read(a); }
    void write_changed(const std::unordered_set<std::uint32_t>& changed) { held_.write_changed(changed); }

    void for_each_row(const std::function<void(std::uint32_t, const std::vector<PairRec>&)>& visit) override {
        occurs_.assign(terms_.size(), 0);
        for (std::size_t id = 0; id < terms_.size(); ++id) occurs_[id] = terms_[id].windows > 0;
        auto cursor = db_.execute("SELECT a, pairs FROM term_graph_strong");
        std::vector<PairRec> row;
        for (;;) {
            auto batch = cursor->fetchmany(64);
            if (batch.empty()) break;
            for (auto& r : batch) {
                std::int64_t a = int_of(r[0]);
                if (a < 0 || static_cast<std::size_t>(a) >= terms_.size()) throw Inconsistent{};
                if (held_.held(static_cast<std::uint32_t>(a))) continue;
                from_blob(r[1], row);
                check(static_cast<std::uint32_t>(a), row);
                visit(static_cast<std::uint32_t>(a), row);
            }
        }
        for (const auto& [a, row] : held_.all_held()) {
            check(a, row);
            visit(a, row);
        }
    }

    std::vector<std::uint32_t> shared_windows(const std::vector<std::pair<std::uint32_t, std::uint32_t>>& pairs) override {
        std::unordered_map<std::uint32_t, std::vector<std::size_t>> by_row;
        for (std::size_t i = 0; i < pairs.size(); ++i) by_row[pairs[i].first].push_back(i);
        std::vector<std::uint32_t> out(pairs.size(), 0);
        for (const auto& [a, wanted] : by_row) {
            const std::vector<PairRec>* kept = held_.held(a);
            std::vector<PairRec> read;
            if (!kept) read = read_pair_row(db_, "term_graph_strong", a);
            const auto& row = kept ? *kept : read;
            for (auto i : wanted) {
                auto it = find_in(row, pairs[i].second);
                if (it != row.end() && it->b == pairs[i].second) out[i] = it->n;
            }
        }
        return out;
    }

private:
    // A pair of a term that does not occur: the counts disagree with the journal.
    void check(std::uint32_t a, const std::vector<PairRec>& row) const {
        if (row.empty()) return;
        if (!occurs_[a]) throw Inconsistent{};
        for (const auto& p : row)
            if (p.b >= occurs_.size() || !occurs_[p.b]) throw Inconsistent{};
    }

    // Whether each term occurs, compact enough to stay in cache while every pair is checked.
    std::vector<char> occurs_;

    sql::Connection& db_;
    const std::vector<TermInfo>& terms_;
    HeldRows held_;
};

// The pair's count and first count after the change.
PairRec changed_pair(std::uint32_t b, std::int64_t old_n, Position first, const PairChange& c,
                     const std::unordered_set<std::int64_t>& removed_rowids) {
    std::int64_t n = old_n + c.dn;
    if (n < 0 || n > std::numeric_limits<std::uint32_t>::max() || (old_n == 0 && n > 0 && c.first_added == kNoPosition))
        throw Inconsistent{};
    if (old_n == 0) return {b, static_cast<std::uint32_t>(n), c.first_added};
    // A removed chunk that held the first count leaves a lower bound: the pair's remaining
    // counts all come after it.
    if (is_known(first) && removed_rowids.count(first >> 32)) first = unknown_after(first);
    if (c.first_added != kNoPosition) {
        if (is_known(first)) first = std::min(first, c.first_added);
        else if (c.first_added <= bound_of(first)) first = c.first_added;
    }
    return {b, static_cast<std::uint32_t>(n), first};
}

void put_in(std::vector<PairRec>& row, const PairRec& rec) {
    auto it = find_in(row, rec.b);
    if (it != row.end() && it->b == rec.b) *it = rec;
    else row.insert(it, rec);
}

void take_out(std::vector<PairRec>& row, std::uint32_t b) {
    auto it = find_in(row, b);
    if (it != row.end() && it->b == b) row.erase(it);
}

bool is_kept(const PairRec& p, std::uint32_t a, const std::vector<TermInfo>& terms, double W) {
    return pmi_of(p.n, terms[a].windows, terms[p.b].windows, W) > 0;
}

// Ordinal of the pair (i, j), i < j, among the pairs of a window of n distinct terms, in the
// order the build visits them.
std::size_t pair_ordinal(std::size_t i, std::size_t j, std::size_t n) { return i * n - i * (i + 1) / 2 + (j - i - 1); }

// Finds where the kept pairs of the `uncertain` terms whose first count was removed are first
// counted now: reads the chunks in rowid order from the earliest removed first count up to the
// chunk of the latest known first neighbour among those terms (or to the end), which is usually
// a few chunks. Updates `strong`; adds the terms whose rows changed to `changed`.
bool resolve_first_counts(sql::Connection& db, const Tokenize& tokenize, StrongRows& strong,
                          const std::vector<TermInfo>& terms, double W, const std::vector<std::uint32_t>& uncertain,
                          const FirstCounts& firsts, std::int64_t to_seq, std::unordered_set<std::uint32_t>& changed,
                          std::unordered_map<std::uint64_t, Position>& placed) {
    std::unordered_set<std::uint32_t> wanted(uncertain.begin(), uncertain.end());
    // The same set by term id, for the test of every stored pair.
    std::vector<char> is_wanted(terms.size(), 0);
    for (auto t : uncertain)
        if (t < is_wanted.size()) is_wanted[t] = 1;
    std::unordered_map<std::uint32_t, std::int64_t> known_key;
    struct Involved {
        std::uint32_t a;
        PairRec rec;
    };
    std::vector<Involved> involved;  // the kept pairs of the wanted terms (with a known first count
                                     // only when the selection's account is not complete)
    if (firsts.complete && firsts.known.size() == terms.size()) {
        for (const auto& [a, p] : firsts.unknown)
            if (is_wanted[a] || is_wanted[p.b]) involved.push_back({a, p});
        for (auto t : wanted)
            if (firsts.known[t] != std::numeric_limits<std::int64_t>::max()) known_key.emplace(t, firsts.known[t]);
    } else {
        strong.for_each_row([&](std::uint32_t a, const std::vector<PairRec>& row) {
            for (const auto& p : row)
                if ((is_wanted[a] || is_wanted[p.b]) && is_kept(p, a, terms, W)) involved.push_back({a, p});
        });
        for (auto& [a, p] : involved) {
            if (!is_known(p.first)) continue;
            for (auto [t, role] : {std::pair{a, 0}, std::pair{p.b, 1}}) {
                if (!wanted.count(t)) continue;
                auto [it, inserted] = known_key.try_emplace(t, 2 * p.first + role);
                if (!inserted) it->second = std::min(it->second, 2 * p.first + role);
            }
        }
    }
    auto each_kept = [&](auto&& f) {
        for (auto& i : involved) f(i.a, i.rec);
    };
    bool to_end = false;
    Position until = 0;
    for (auto t : wanted) {
        auto k = known_key.find(t);
        if (k == known_key.end()) to_end = true;
        else until = std::max(until, k->second / 2);
    }
    struct Need {
        std::uint32_t a;
        PairRec* rec;
    };
    std::vector<Need> needed;
    Position from = kNoPosition;
    each_kept([&](std::uint32_t a, PairRec& p) {
        if (is_known(p.first)) return;
        for (auto t : {a, p.b}) {
            if (!wanted.count(t)) continue;
            auto k = known_key.find(t);
            if (k == known_key.end() || 2 * (bound_of(p.first) + 1) < k->second) {
                needed.push_back({a, &p});
                from = std::min(from, bound_of(p.first));
                return;
            }
        }
    });
    if (needed.empty()) return false;

    // The needed pairs by local term number (the terms' texts decide the window order).
    std::unordered_map<std::string, std::uint32_t> local;
    std::unordered_map<std::uint64_t, std::size_t> want_pair;
    auto local_of = [&](std::uint32_t id) {
        return local.try_emplace(terms[id].term, static_cast<std::uint32_t>(local.size())).first->second;
    };
    for (std::size_t i = 0; i < needed.size(); ++i)
        want_pair.emplace(key_of(local_of(needed[i].a), local_of(needed[i].rec->b)), i);
    std::unordered_map<std::size_t, Position> found;

    // The chunks read must be the ones the counts stand for: none may have changed since to_seq.
    if (store::chunk_log::last_seq(db) != to_seq) throw Moved{};
    const std::int64_t first_rowid = from >> 32;
    const std::int64_t last_rowid = to_end ? std::numeric_limits<std::int64_t>::max() : (until >> 32);
    auto cursor = db.execute("SELECT rowid, text FROM chunks WHERE rowid >= ? AND rowid <= ? ORDER BY rowid",
                             positional({first_rowid, last_rowid}));
    std::vector<std::string_view> window;
    std::vector<std::pair<std::size_t, std::uint32_t>> marked;  // (place in window, local term)
    while (found.size() < needed.size()) {
        auto rows = cursor->fetchmany(64);
        if (rows.empty()) break;
        std::vector<std::string> texts;
        for (const auto& r : rows) texts.push_back(text_of(r[1]));
        auto tokens_of = tokenize(texts);
        for (std::size_t r = 0; r < rows.size() && found.size() < needed.size(); ++r) {
            const std::int64_t rowid = int_of(rows[r][0]);
            const auto& tokens = tokens_of.at(r);
            for (std::size_t i = 0; i < tokens.size(); ++i) {
                std::size_t end = std::min(i + TermGraphBuilder::kWindowSize, tokens.size());
                window.assign(tokens.begin() + static_cast<std::ptrdiff_t>(i), tokens.begin() + static_cast<std::ptrdiff_t>(end));
                std::sort(window.begin(), window.end());
                window.erase(std::unique(window.begin(), window.end()), window.end());
                marked.clear();
                for (std::size_t k = 0; k < window.size(); ++k) {
                    auto it = local.find(std::string(window[k]));
                    if (it != local.end()) marked.emplace_back(k, it->second);
                }
                for (std::size_t x = 0; x < marked.size(); ++x)
                    for (std::size_t y = x + 1; y < marked.size(); ++y) {
                        auto want = want_pair.find(key_of(marked[x].second, marked[y].second));
                        if (want == want_pair.end() || found.count(want->second)) continue;
                        auto pos = encode_position(
                            rowid, i * kPairsPerWindow + pair_ordinal(marked[x].first, marked[y].first, window.size()));
                        if (!pos || *pos <= bound_of(needed[want->second].rec->first)) continue;
                        found.emplace(want->second, *pos);
                    }
            }
        }
    }
    cursor.reset();
    if (store::chunk_log::last_seq(db) != to_seq) throw Moved{};
    bool moved = false;
    for (std::size_t i = 0; i < needed.size(); ++i) {
        PairRec& rec = *needed[i].rec;
        auto f = found.find(i);
        if (f != found.end()) {
            rec.first = f->second;
        } else {
            if (to_end) throw Inconsistent{};  // counted, yet found in no chunk
            // Read through the whole chunk of `until`: the first count lies beyond it.
            Position covered = (last_rowid << 32) | 0xFFFFFFFFll;
            if (covered <= bound_of(rec.first)) continue;
            rec.first = unknown_after(covered);
        }
        auto& row = strong.row(needed[i].a);
        auto stored = find_in(row, rec.b);
        if (stored == row.end() || stored->b != rec.b) throw Inconsistent{};
        stored->first = rec.first;
        placed[key_of(needed[i].a, rec.b)] = rec.first;
        changed.insert(needed[i].a);
        moved = true;
    }
    return moved;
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

// Brings the selection's first-count keys up to the placed first counts: a term's least known
// key can only fall, its least unknown bound is taken again over its pairs still unknown. False
// when a placed pair is not among those the selection holds (it must then count again).
bool take_placed(Selection& sel, FirstCounts& firsts, const std::unordered_map<std::uint64_t, Position>& placed) {
    if (!firsts.complete) return false;
    std::vector<char> affected(sel.graph.size(), 0);
    std::size_t found = 0;
    for (auto& [a, p] : firsts.unknown) {
        auto it = placed.find(key_of(a, p.b));
        if (it == placed.end()) continue;
        p.first = it->second;
        affected[a] = affected[p.b] = 1;
        ++found;
    }
    if (found != placed.size()) return false;
    for (std::size_t t = 0; t < affected.size(); ++t)
        if (affected[t]) sel.graph[t].bound = std::numeric_limits<std::int64_t>::max();
    for (const auto& [a, p] : firsts.unknown)
        for (auto [t, role] : {std::pair{a, 0}, std::pair{p.b, 1}}) {
            if (!affected[t]) continue;
            take_first_count(sel.graph[t], p.first, role);
        }
    for (std::size_t t = 0; t < affected.size(); ++t)
        if (affected[t]) firsts.known[t] = sel.graph[t].known;
    return true;
}

// ---- choosing from the kept choice --------------------------------------------------------------

// A term's stored pairs from both sides: those in its own row (partners sorting after it) and
// those in its partners' rows.
struct SidedPair {
    PairRec rec;  // rec.b: the partner
    bool in_own_row;
};

std::vector<SidedPair> pairs_of(std::uint32_t x, const StrongRows& strong, const HeldRows& before) {
    std::vector<SidedPair> out;
    for (const auto& rec : strong.read(x)) out.push_back({rec, true});
    for (const auto& rec : before.read(x)) out.push_back({rec, false});
    return out;
}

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
    using FirstCountPlacer = std::function<bool(const std::vector<std::uint32_t>&, const FirstCounts&)>;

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
        for (auto id : touched) choose_again(id);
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
        for (std::uint32_t id = 0; id < terms_.size(); ++id)
            if (sel.graph[id].degree > 0 && !best_of(id, sel) && (rechoose_candidates(id), !best_of(id, sel)))
                throw Inconsistent{};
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

// The stored pair rows an update reads and changes, held until they are written: the strong
// rows from both sides, the weak ones.
struct PairTables {
    StrongRows strong;
    HeldRows weak, before;
    std::unordered_set<std::uint32_t> strong_changed, weak_changed, before_changed;

    PairTables(sql::Connection& db, const std::vector<TermInfo>& terms)
        : strong(db, terms), weak(db, "term_graph_weak"), before(db, "term_graph_before") {}

    // One pair's count and first count moved by the change (a: the term sorting first).
    void change(std::uint32_t a, std::uint32_t b, const PairChange& change, const std::unordered_set<std::int64_t>& removed_rowids) {
        auto& srow = strong.row(a);
        auto s = find_in(srow, b);
        const bool was_strong = s != srow.end() && s->b == b;
        std::int64_t old_n = 0;
        Position first = kNoPosition;
        if (was_strong) {
            old_n = s->n, first = s->first;
        } else {
            auto& wrow = weak.row(a);
            auto w = find_in(wrow, b);
            if (w != wrow.end() && w->b == b) old_n = w->n, first = w->first;
        }
        PairRec now = changed_pair(b, old_n, first, change, removed_rowids);
        const bool strong_now = now.n >= kStrong;
        if (was_strong || strong_now) strong_changed.insert(a), before_changed.insert(b);
        if (was_strong && !strong_now) take_out(before.row(b), a);
        if (strong_now) put_in(before.row(b), {a, now.n, now.first});
        if (!was_strong && old_n > 0) take_out(weak.row(a), b), weak_changed.insert(a);
        if (was_strong && !strong_now) take_out(srow, b);
        if (now.n == 0) return;
        if (strong_now) put_in(srow, now);
        else put_in(weak.row(a), now), weak_changed.insert(a);
    }

    // Places removed first counts again (resolve_first_counts), in the rows of both sides.
    bool find_first_counts(sql::Connection& db, const Tokenize& tokenize, const std::vector<TermInfo>& terms,
                           std::int64_t windows, std::int64_t to_seq, const std::vector<std::uint32_t>& uncertain,
                           const FirstCounts& firsts, std::unordered_map<std::uint64_t, Position>& placed) {
        if (!resolve_first_counts(db, tokenize, strong, terms, static_cast<double>(windows), uncertain, firsts, to_seq,
                                  strong_changed, placed))
            return false;
        for (const auto& [key, first] : placed) {
            const auto a = static_cast<std::uint32_t>(key >> 32), b = static_cast<std::uint32_t>(key);
            auto& row = before.row(b);
            auto it = find_in(row, a);
            if (it == row.end() || it->b != a) throw Inconsistent{};
            it->first = first;
            before_changed.insert(b);
        }
        return true;
    }

    void write(sql::Connection& db) {
        strong.write_changed(strong_changed);
        weak.write_changed(weak_changed);
        before.write_changed(before_changed);
    }
};

// Places removed first counts again in the stored rows for the named terms (placed: where);
// false when none could be.
using FindFirstCounts = std::function<bool(const std::vector<std::uint32_t>& uncertain, const FirstCounts& firsts,
                                           std::unordered_map<std::uint64_t, Position>& placed)>;

// The graph after the change, and the choice to keep for the next update (nullopt: none).
struct Chosen {
    GraphResult graph;
    std::vector<double> hints;
    std::optional<KeptChoices> kept;
    bool from_kept = false;
};

// The graph from the kept choice, when there is one that can give it.
std::optional<Chosen> choose_from_kept(
    sql::Connection& db, const std::vector<TermInfo>& terms, const std::vector<std::int64_t>& windows_before,
    PairTables& pairs, std::int64_t windows, const std::vector<std::uint32_t>& touched,
    const FindFirstCounts& find_first_counts) {
    try {
        auto kept = read_choices(db, terms.size());
        if (!kept) return std::nullopt;
        Selection sel;
        auto graph = ChoiceUpdate(terms, windows_before, pairs.strong, pairs.before, *kept, windows,
                                  [&](const std::vector<std::uint32_t>& uncertain, const FirstCounts& firsts) {
                                      std::unordered_map<std::uint64_t, Position> placed;
                                      return find_first_counts(uncertain, firsts, placed);
                                  })
                         .select(touched, sel);
        if (!graph) return std::nullopt;
        return Chosen{std::move(*graph), std::move(sel.hints), std::move(kept), true};
    } catch (const Inconsistent&) {
        // A kept choice that disagrees with the pairs only costs the pass over every pair, which
        // counts it anew; the pairs themselves are checked there.
        return std::nullopt;
    }
}

// Every pair weighed again: the choice counted anew against this total, in one more pass over
// the stored rows, with each term's floor from the neighbours the selection kept.
KeptChoices count_kept_choices(const std::vector<TermInfo>& terms, StrongPairs& strong, std::int64_t total_windows,
                               const Selection& sel, double reach) {
    std::vector<std::int64_t> counts(terms.size());
    std::vector<double> kth(terms.size(), 0.0);
    for (std::size_t id = 0; id < terms.size(); ++id) {
        counts[id] = terms[id].windows;
        const auto& top = sel.graph.at(id).top;
        if (top.size() == TermGraphBuilder::kKeptNeighbours)
            kth[id] = std::min_element(top.begin(), top.end(), [](const Near& x, const Near& y) {
                          return x.ratio < y.ratio;
                      })->ratio;
    }
    ChoiceCount count(std::move(counts), total_windows, reach, kth);
    strong.for_each_row([&](std::uint32_t a, const std::vector<PairRec>& row) { count.add(a, row); });
    KeptChoices kept;
    kept.reference = total_windows;
    kept.reach = reach;
    kept.by_term = count.take();
    return kept;
}

// Weighs every strong pair (select_in), placing removed first counts again when the hub order
// needs them, and counts the choice anew. nullopt when those first counts cannot be placed.
std::optional<Chosen> weigh_every_pair(const std::vector<TermInfo>& terms, PairTables& pairs, std::int64_t windows,
                                       std::size_t unknown_first_limit, double choice_reach,
                                       const FindFirstCounts& find_first_counts,
                                       std::vector<double> hints) {
    Selection sel;
    sel.hints = std::move(hints);
    FirstCounts firsts;
    Chosen out;
    for (int round = 0;; ++round) {
        std::vector<std::uint32_t> uncertain;
        auto graph = select_in(terms, pairs.strong, windows, &uncertain, &firsts, unknown_first_limit, sel);
        if (graph) {
            out.graph = std::move(*graph);
            break;
        }
        std::unordered_map<std::uint64_t, Position> placed;
        if (round == 4 || !find_first_counts(uncertain, firsts, placed)) return std::nullopt;
        // Only the first counts moved: the hub order is chosen again from what the selection
        // holds, unless it no longer holds every pair placed.
        if (!take_placed(sel, firsts, placed)) {
            Selection again;
            again.hints = std::move(sel.hints);
            sel = std::move(again);
        }
    }
    out.kept = count_kept_choices(terms, pairs.strong, windows, sel, choice_reach);
    out.hints = std::move(sel.hints);
    return out;
}

void write_terms(sql::Connection& db, const std::vector<TouchedTerm>& touched, const std::vector<TermInfo>& terms) {
    std::vector<sql::Params> put, drop;
    for (const auto& t : touched) {
        if (t.dw == 0) continue;
        std::int64_t now = t.windows + t.dw;
        if (now == 0) drop.push_back(positional({std::int64_t{t.id}}));
        else put.push_back(positional({std::int64_t{t.id}, terms[t.id].term, now}));
    }
    write_rows(db, "DELETE FROM term_graph_terms WHERE id = ?", drop);
    write_rows(db, "INSERT OR REPLACE INTO term_graph_terms (id, term, windows) VALUES (?, ?, ?)", put);
}

}  // namespace

Applied apply_changes(sql::Connection& db, std::int64_t from_seq, std::int64_t to_seq,
                      const std::vector<TokenizedRow>& removed, const std::vector<TokenizedRow>& added,
                      const Tokenize& tokenize, std::size_t unknown_first_limit, double choice_reach) {
    Applied out;
    store::ReadLimits limits(db, kReadCacheKb);
    try {
        auto total = state_int(db, "total_windows");
        if (!total) throw Inconsistent{};
        std::int64_t windows = *total;

        std::uint32_t next_id = 0;
        std::vector<TermInfo> terms = read_all_terms(db, next_id);
        Vocabulary vocab(removed, added);
        std::vector<TouchedTerm> touched = read_touched_terms(db, vocab, next_id);
        std::unordered_map<std::uint64_t, PairChange> changes;
        count_rows(removed, -1, vocab, touched, changes, windows);
        count_rows(added, +1, vocab, touched, changes, windows);
        if (windows < 0) throw Inconsistent{};
        terms.resize(next_id);
        std::vector<std::int64_t> windows_before(terms.size(), 0);
        for (std::size_t id = 0; id < terms.size(); ++id) windows_before[id] = terms[id].windows;
        std::vector<std::uint32_t> touched_ids;
        for (std::size_t r = 0; r < touched.size(); ++r) {
            std::int64_t now = touched[r].windows + touched[r].dw;
            if (now < 0 || (touched[r].is_new && touched[r].dw < 0)) throw Inconsistent{};
            windows_before[touched[r].id] = touched[r].windows;
            terms[touched[r].id] = {vocab.terms[r], now};
            touched_ids.push_back(touched[r].id);
        }

        PairTables pairs(db, terms);
        std::unordered_set<std::int64_t> removed_rowids;
        for (const auto& row : removed) removed_rowids.insert(row.rowid);
        for (const auto& [key, change] : changes)
            if (change.dn != 0 || change.first_added != kNoPosition)
                pairs.change(touched[key >> 32].id, touched[static_cast<std::uint32_t>(key)].id, change, removed_rowids);
        if (windows == 0) pairs.strong.for_each_row([](std::uint32_t, const std::vector<PairRec>&) {});  // the check alone

        std::optional<Chosen> chosen;
        if (windows > 0) {
            auto find_first_counts = [&](const std::vector<std::uint32_t>& uncertain, const FirstCounts& firsts,
                                         std::unordered_map<std::uint64_t, Position>& placed) {
                return pairs.find_first_counts(db, tokenize, terms, windows, to_seq, uncertain, firsts, placed);
            };
            chosen = choose_from_kept(db, terms, windows_before, pairs, windows, touched_ids, find_first_counts);
            if (!chosen) chosen = weigh_every_pair(terms, pairs, windows, unknown_first_limit, choice_reach,
                                                   find_first_counts, read_hints(db));
            if (!chosen) {
                out.rebuild = true;
                return out;
            }
            out.graph = std::move(chosen->graph);
            out.chose_from_kept = chosen->from_kept;
            out.wrote_graph = true;
        }

        sql::Connection::Transaction txn(db);
        db.execute("BEGIN IMMEDIATE");  // the write lock first, as in install()
        if (store::chunk_log::consumer_seq(db, kConsumer) != from_seq) throw Moved{};  // another process caught up first
        pairs.write(db);
        write_terms(db, touched, terms);
        if (out.wrote_graph) write_graph_rows(db, out.graph, true);
        write_state(db, windows, to_seq, out.wrote_graph ? &out.graph : nullptr);
        if (out.wrote_graph) write_hints(db, chosen->hints);
        if (!chosen || !chosen->kept) forget_choices(db);
        else if (chosen->from_kept) write_changed_choices(db, *chosen->kept);
        else write_all_choices(db, chosen->kept->by_term, chosen->kept->reference, chosen->kept->reach);
        txn.commit();
    } catch (const Inconsistent&) {
        out = Applied{};
        out.rebuild = true;
    } catch (const Moved&) {
        out = Applied{};
        out.moved = true;
    }
    malloc_trim(0);  // the counts read for the update are gone; give the pages back
    return out;
}

}  // namespace vexo::query::graph_state
