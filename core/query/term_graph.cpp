#include "query/term_graph.hpp"

#include <algorithm>
#include <cmath>

#include "common/interruption.hpp"

namespace vexo::query {

namespace {

constexpr std::size_t kMaxPairsPerWindow = 28;
// The pair table's budget: in proportion to the tokens (a typical text has a few distinct pairs
// a token, a file of distinct terms up to 28), never below the floor, never above the caller's cap.
constexpr std::size_t kPairBytesPerToken = 128;
constexpr std::size_t kPairMemoryFloor = std::size_t{16} << 20;

sql::Params positional(std::vector<sql::Value> values) {
    sql::Params p;
    p.positional = std::move(values);
    return p;
}

}  // namespace

struct TermGraphBuilder::Kept {
    std::uint64_t first;
    std::uint32_t a;
    std::uint32_t b;
    double pmi;
};

void TermGraphBuilder::add_text(const std::vector<std::string_view>& terms, std::int64_t rowid) {
    for (auto term : terms) {
        auto [it, inserted] = ids_.try_emplace(std::string(term), static_cast<std::uint32_t>(terms_.size()));
        if (inserted) terms_.emplace_back(term);
        tokens_.push_back(it->second);
    }
    text_ends_.push_back(tokens_.size());
    rowids_.push_back(rowid);
}

// Replaces term ids by their rank in code-point order (UTF-8 byte order), so that sorting ranks
// sorts terms.
void TermGraphBuilder::rank_terms() {
    std::vector<std::uint32_t> by_rank(terms_.size());
    for (std::uint32_t i = 0; i < by_rank.size(); ++i) by_rank[i] = i;
    std::sort(by_rank.begin(), by_rank.end(), [&](auto x, auto y) { return terms_[x] < terms_[y]; });
    std::vector<std::uint32_t> rank_of(terms_.size());
    std::vector<std::string> ranked(terms_.size());
    for (std::uint32_t r = 0; r < by_rank.size(); ++r) {
        rank_of[by_rank[r]] = r;
        ranked[r] = std::move(terms_[by_rank[r]]);
    }
    for (auto& t : tokens_) t = rank_of[t];
    terms_ = std::move(ranked);
    ids_.clear();
}

// Calls visit(distinct sorted ranks, count, window index) for every window.
template <class Visit>
static bool for_each_window(const std::vector<std::uint32_t>& tokens, const std::vector<std::size_t>& ends,
                            Visit&& visit) {
    std::uint64_t window = 0;
    std::size_t begin = 0;
    std::uint32_t w[TermGraphBuilder::kWindowSize];
    for (std::size_t end : ends) {
        interruption_point();
        for (std::size_t i = begin; i < end; ++i, ++window) {
            std::size_t n = std::min(i + TermGraphBuilder::kWindowSize, end) - i;
            std::copy_n(tokens.begin() + i, n, w);
            std::sort(w, w + n);
            n = std::unique(w, w + n) - w;
            if (!visit(w, n, window)) return false;
        }
        begin = end;
    }
    return true;
}

template <class Visit>
void TermGraphBuilder::for_each_window_pair(Visit&& visit) const {
    for_each_window(tokens_, text_ends_, [&](const std::uint32_t* w, std::size_t n, std::uint64_t window) {
        std::uint64_t ordinal = window * kMaxPairsPerWindow;
        for (std::size_t a = 0; a < n; ++a)
            for (std::size_t b = a + 1; b < n; ++b)
                if (!visit(pair_key(w[a], w[b]), ordinal++, window)) return false;
        return true;
    });
}

void TermGraphBuilder::count_windows(GraphResult& out) {
    term_windows_.assign(terms_.size(), 0);
    total_windows_ = 0;
    for_each_window(tokens_, text_ends_, [&](const std::uint32_t* w, std::size_t n, std::uint64_t) {
        ++total_windows_;
        for (std::size_t k = 0; k < n; ++k) ++term_windows_[w[k]];
        return true;
    });
    out.total_windows = total_windows_;
}

PairCounter TermGraphBuilder::count_pairs() const {
    const std::size_t wanted = std::max(kPairMemoryFloor, tokens_.size() * kPairBytesPerToken);
    PairCounter pairs(std::min(pair_memory_bytes_, wanted));
    for_each_window_pair([&](std::uint64_t key, std::uint64_t ordinal, std::uint64_t) {
        pairs.add(key, ordinal);
        return true;
    });
    pairs.finish();
    return pairs;
}

// Where a pair was first counted, as a chunk position (-1 when it cannot be encoded).
std::int64_t TermGraphBuilder::position_of(std::uint64_t ordinal) const {
    std::uint64_t window = ordinal / kMaxPairsPerWindow;
    std::size_t text = static_cast<std::size_t>(
        std::upper_bound(text_ends_.begin(), text_ends_.end(), static_cast<std::size_t>(window)) - text_ends_.begin());
    std::size_t start = text == 0 ? 0 : text_ends_[text - 1];
    auto position = encode_position(rowids_[text], ordinal - start * kMaxPairsPerWindow);
    return position ? *position : -1;
}

// The pairs that become neighbours, in the order of their first counts, from one pass over the
// count; the sink, when given, receives every pair on the way.
std::vector<TermGraphBuilder::Kept> TermGraphBuilder::kept_pairs(const PairCounter& pairs, const PairSink* sink) const {
    const double W = static_cast<double>(total_windows_);
    std::vector<Kept> kept;
    std::vector<CountedPair> handed;
    pairs.for_each([&](const PairCount* batch, std::size_t n) {
        if (sink) handed.clear();
        for (std::size_t i = 0; i < n; ++i) {
            const PairCount& s = batch[i];
            auto a = static_cast<std::uint32_t>(s.key >> 32), b = static_cast<std::uint32_t>(s.key);
            if (sink) handed.push_back({a, b, s.n, position_of(s.first)});
            if (s.n < kMinCooccur) continue;
            double p_ab = s.n / W, p_a = term_windows_[a] / W, p_b = term_windows_[b] / W;
            double pmi = std::log(p_ab / (p_a * p_b));
            if (pmi > 0) kept.push_back({s.first, a, b, pmi});
        }
        if (sink) sink->add(handed);
    });
    std::sort(kept.begin(), kept.end(), [](const Kept& x, const Kept& y) { return x.first < y.first; });
    return kept;
}

std::vector<Hub> TermGraphBuilder::choose_hubs(const std::vector<std::uint32_t>& graph_order,
                                               const std::vector<std::vector<std::pair<double, std::uint32_t>>>& lists,
                                               const PairCounter& pairs) const {
    std::vector<std::size_t> candidates(graph_order.size());
    for (std::size_t i = 0; i < candidates.size(); ++i) candidates[i] = i;
    std::stable_sort(candidates.begin(), candidates.end(),
                     [&](auto x, auto y) { return lists[x].size() > lists[y].size(); });
    if (candidates.size() > kHubCandidates) candidates.resize(kHubCandidates);

    auto lookup_pairs = [&](std::size_t slot, auto&& f) {
        const auto& list = lists[slot];
        std::size_t m = std::min(list.size(), kHubNeighbours);
        for (std::size_t i = 0; i < m; ++i)
            for (std::size_t j = i + 1; j < m; ++j) {
                auto x = list[i].second, y = list[j].second;
                f(x < y ? pair_key(x, y) : pair_key(y, x));
            }
    };

    // When the count went to disk, only the pairs the hub test reads are counted again, in one
    // more pass.
    const bool in_memory = pairs.runs() == 0;
    PairTable lookups(0);
    auto pair_count = [&](std::uint64_t key) { return in_memory ? pairs.count(key) : lookups.count(key); };
    if (!in_memory) {
        for (auto slot : candidates)
            if (lists[slot].size() >= kHubMinDegree) lookup_pairs(slot, [&](auto key) { lookups.reserve_key(key); });
        for_each_window_pair([&](std::uint64_t key, std::uint64_t, std::uint64_t) {
            lookups.count_if_present(key);
            return true;
        });
    }

    std::vector<Hub> hubs;
    for (auto slot : candidates) {
        std::int64_t degree = static_cast<std::int64_t>(lists[slot].size());
        if (lists[slot].size() < kHubMinDegree) continue;
        std::int64_t checked = 0, disconnected = 0;
        lookup_pairs(slot, [&](auto key) {
            ++checked;
            if (pair_count(key) < kMinCooccur) ++disconnected;
        });
        double diversity = static_cast<double>(disconnected) / static_cast<double>(checked);
        if (diversity > kHubMinDiversity) hubs.push_back({terms_[graph_order[slot]], degree, diversity});
    }
    std::stable_sort(hubs.begin(), hubs.end(), [](const Hub& x, const Hub& y) {
        return static_cast<double>(x.degree) * x.diversity > static_cast<double>(y.degree) * y.diversity;
    });
    if (hubs.size() > kMaxHubs) hubs.resize(kMaxHubs);
    return hubs;
}

GraphResult TermGraphBuilder::build(const PairSink* sink) {
    GraphResult out;
    rank_terms();
    count_windows(out);
    if (total_windows_ == 0) return out;

    PairCounter pairs = count_pairs();
    out.pair_runs = pairs.runs();
    std::vector<Kept> kept = kept_pairs(pairs, sink);

    // Neighbour lists in the order in which terms got their first neighbour.
    std::vector<std::int32_t> slot_of(terms_.size(), -1);
    std::vector<std::uint32_t> graph_order;
    std::vector<std::vector<std::pair<double, std::uint32_t>>> lists;
    auto append = [&](std::uint32_t term, double pmi, std::uint32_t neighbour) {
        if (slot_of[term] < 0) {
            slot_of[term] = static_cast<std::int32_t>(graph_order.size());
            graph_order.push_back(term);
            lists.emplace_back();
        }
        lists[slot_of[term]].emplace_back(pmi, neighbour);
    };
    for (const auto& k : kept) {
        append(k.a, k.pmi, k.b);
        append(k.b, k.pmi, k.a);
    }
    kept.clear();
    kept.shrink_to_fit();

    for (std::size_t slot = 0; slot < lists.size(); ++slot) {
        interruption_point();
        auto& list = lists[slot];
        std::sort(list.begin(), list.end(), [](const auto& x, const auto& y) {
            return x.first != y.first ? x.first > y.first : x.second > y.second;
        });
        for (std::size_t i = 0; i < std::min(list.size(), kEdgesPerTerm); ++i)
            out.edges.push_back({graph_order[slot], list[i].second, list[i].first});
    }
    // The ratio comes back from its logarithm only to within rounding; the update places its
    // line well below it and checks what the line turned away, so that costs nothing.
    out.neighbour_hints.assign(terms_.size(), 0.0);
    for (std::size_t slot = 0; slot < lists.size(); ++slot) {
        if (lists[slot].size() < kKeptNeighbours) continue;
        const std::uint32_t term = graph_order[slot];
        out.neighbour_hints[term] =
            neighbour_hint(std::exp(lists[slot][kKeptNeighbours - 1].first), term_windows_[term], total_windows_);
    }
    out.terms_with_neighbours = graph_order.size();
    out.name = [this](std::uint32_t id) -> const std::string& { return terms_[id]; };
    out.hubs = choose_hubs(graph_order, lists, pairs);
    return out;
}

void create_graph_tables(sql::Connection& db) {
    db.execute("CREATE TABLE IF NOT EXISTS cooccurrence (term1 TEXT NOT NULL, term2 TEXT NOT NULL, "
               "pmi REAL NOT NULL, PRIMARY KEY (term1, term2))");
    db.execute("CREATE INDEX IF NOT EXISTS idx_cooccurrence_term1 ON cooccurrence (term1)");
    db.execute("CREATE TABLE IF NOT EXISTS hub_terms (term TEXT PRIMARY KEY, degree INTEGER NOT NULL, "
               "diversity REAL NOT NULL)");
    db.commit();
}

bool graph_has_data(sql::Connection& db) {
    auto row = db.execute("SELECT EXISTS (SELECT 1 FROM cooccurrence)")->fetchone();
    if (!row || row->empty()) return false;
    auto* n = std::get_if<std::int64_t>(&(*row)[0]);
    return n && *n > 0;
}

namespace {

// Writes the edges that `wanted` lets through with the keyed statement, in slices, so that the
// bound copies of the edges never all exist at once. They go in key order, which leaves the same
// rows as batch order (a repeated key keeps its last edge: the sort is stable) but walks the
// table's b-trees in order instead of at random (several times faster for a million edges).
template <class Wanted>
void write_keyed(sql::Connection& db, const GraphResult& graph, Wanted&& wanted) {
    const std::vector<Edge>& edges = graph.edges;
    constexpr std::size_t kSlice = 4096;
    const char* keyed = "INSERT OR REPLACE INTO cooccurrence (term1, term2, pmi) VALUES (?, ?, ?)";
    std::vector<std::uint32_t> order;
    for (std::size_t i = 0; i < edges.size(); ++i)
        if (wanted(i)) order.push_back(static_cast<std::uint32_t>(i));
    std::stable_sort(order.begin(), order.end(), [&](std::uint32_t x, std::uint32_t y) {
        const Edge& ex = edges[x];
        const Edge& ey = edges[y];
        if (int c = graph.name(ex.term).compare(graph.name(ey.term))) return c < 0;
        return graph.name(ex.neighbour) < graph.name(ey.neighbour);
    });
    std::vector<sql::Params> rows;
    for (std::uint32_t i : order) {
        rows.push_back(positional({graph.name(edges[i].term), graph.name(edges[i].neighbour), edges[i].pmi}));
        if (rows.size() == kSlice) {
            interruption_point();
            db.executemany(keyed, rows);
            rows.clear();
        }
    }
    if (!rows.empty()) db.executemany(keyed, rows);
}

// The batch's edges by key: an open-addressed table of edge numbers with each key's hash beside
// it, so that the scan below mostly settles a row without touching the edge itself.
class EdgeIndex {
public:
    explicit EdgeIndex(const GraphResult& graph) : edges_(graph.edges), name_(graph.name) {
        const std::vector<Edge>& edges = graph.edges;
        std::size_t size = 16;
        while (size < edges.size() * 2) size *= 2;
        slots_.assign(size, Slot{});
        mask_ = size - 1;
        superseded_.assign(edges.size(), 0);
        for (std::size_t i = 0; i < edges.size(); ++i) {
            const std::string& term = name_(edges[i].term);
            const std::string& neighbour = name_(edges[i].neighbour);
            std::uint64_t h = hash(term, neighbour);
            Slot* slot = probe(h, term, neighbour);
            if (slot->edge != 0) superseded_[slot->edge - 1] = 1;  // a repeated key: the later edge wins
            *slot = {static_cast<std::uint32_t>(h >> 32), static_cast<std::uint32_t>(i + 1)};
        }
    }
    // The edge number of the key (its last edge when repeated, as the keyed writes leave it), or -1.
    std::ptrdiff_t find(std::string_view term, std::string_view neighbour) {
        const Slot* slot = probe(hash(term, neighbour), term, neighbour);
        return static_cast<std::ptrdiff_t>(slot->edge) - 1;
    }
    // Edges that a later edge of the same key replaces.
    const std::vector<char>& superseded() const { return superseded_; }

private:
    struct Slot {
        std::uint32_t high = 0;  // the key hash's high half
        std::uint32_t edge = 0;  // edge number + 1; 0: empty
    };
    // The key's slot, or the empty slot where it would go.
    Slot* probe(std::uint64_t h, std::string_view term, std::string_view neighbour) {
        for (std::size_t at = h & mask_;; at = (at + 1) & mask_) {
            Slot& s = slots_[at];
            if (s.edge == 0) return &s;
            if (s.high != static_cast<std::uint32_t>(h >> 32)) continue;
            const Edge& e = edges_[s.edge - 1];
            if (name_(e.term) == term && name_(e.neighbour) == neighbour) return &s;
        }
    }
    static std::uint64_t hash(std::string_view a, std::string_view b) {
        std::uint64_t h = 0xcbf29ce484222325ull;  // FNV-1a over both texts, a separator between
        for (unsigned char c : a) h = (h ^ c) * 0x100000001b3ull;
        h = (h ^ 0xFFu) * 0x100000001b3ull;
        for (unsigned char c : b) h = (h ^ c) * 0x100000001b3ull;
        return h ^ (h >> 29);
    }
    const std::vector<Edge>& edges_;
    const std::function<const std::string&(std::uint32_t)>& name_;
    std::vector<Slot> slots_;
    std::size_t mask_ = 0;
    std::vector<char> superseded_;
};

// The batch's weights taken into the stored rows by one UPDATE that scans the table (a statement
// per edge costs several times more, and an update rewrites every edge since each weight moves
// with the window total); the edges with no stored row are inserted after it. The table ends as
// the keyed writes leave it: only rows whose key is the edge's, text for text, take its weight.
void merge_edges_in_place(sql::Connection& db, const GraphResult& graph) {
    const std::vector<Edge>& edges = graph.edges;
    EdgeIndex index(graph);
    std::vector<char> stored = index.superseded();  // written, or not to be written
    {
        auto weight_of = [&](const sql::Connection::FunctionArgs& args) -> std::optional<double> {
            if (interruption_requested()) throw Interrupted();  // fails the statement
            auto term = args.text(0), neighbour = args.text(1);
            if (!term || !neighbour) return std::nullopt;
            std::ptrdiff_t i = index.find(*term, *neighbour);
            if (i < 0) return std::nullopt;
            stored[static_cast<std::size_t>(i)] = 1;
            return edges[static_cast<std::size_t>(i)].pmi;
        };
        sql::Connection::RealFunction weight(db, "vexo_graph_edge_weight", 2, weight_of);
        try {
            db.execute("UPDATE cooccurrence SET pmi = COALESCE(vexo_graph_edge_weight(term1, term2), pmi)");
        } catch (const sql::Error&) {
            interruption_point();  // the statement failed because the weight function was told to stop
            throw;
        }
    }
    write_keyed(db, graph, [&](std::size_t i) { return !stored[i]; });
}

}  // namespace

void write_graph_rows(sql::Connection& db, const GraphResult& graph, bool in_place) {
    if (in_place) merge_edges_in_place(db, graph);
    else write_keyed(db, graph, [](std::size_t) { return true; });
    std::vector<sql::Params> hubs;
    for (const auto& h : graph.hubs) hubs.push_back(positional({h.term, h.degree, h.diversity}));
    db.execute("DELETE FROM hub_terms");
    if (!hubs.empty())
        db.executemany("INSERT OR REPLACE INTO hub_terms (term, degree, diversity) VALUES (?, ?, ?)", hubs);
}

void write_graph(sql::Connection& db, const GraphResult& graph) {
    sql::Connection::Transaction txn(db);
    write_graph_rows(db, graph);
    txn.commit();
}

}  // namespace vexo::query
