#include "query/term_graph_state.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_set>

#include "store/sql_values.hpp"

namespace vexo::query::graph_state {

namespace {

using store::int_of;
using store::positional;
using store::text_of;

constexpr std::uint32_t kStrong = TermGraphBuilder::kMinCooccur;
constexpr std::size_t kPairsPerWindow = 28;
constexpr std::size_t kWriteBatch = 20000;
constexpr Position kNoPosition = std::numeric_limits<Position>::max();

constexpr const char* kPairColumns = "(a INTEGER NOT NULL, b INTEGER NOT NULL, n INTEGER NOT NULL, "
                                     "first INTEGER NOT NULL, PRIMARY KEY (a, b)) WITHOUT ROWID";

std::uint64_t key_of(std::uint32_t a, std::uint32_t b) { return (std::uint64_t{a} << 32) | b; }

bool is_known(Position p) { return p >= 0; }
Position unknown_after(Position p) { return -p - 1; }  // the first count lies after p
Position bound_of(Position p) { return -p - 1; }

std::string state_value(sql::Connection& db, const char* key) {
    auto row = db.execute("SELECT value FROM term_graph_state WHERE key = ?", positional({std::string(key)}))->fetchone();
    return row ? text_of((*row)[0]) : std::string();
}

std::optional<std::int64_t> state_int(sql::Connection& db, const char* key) {
    auto row = db.execute("SELECT value FROM term_graph_state WHERE key = ?", positional({std::string(key)}))->fetchone();
    if (!row || !std::holds_alternative<std::int64_t>((*row)[0])) return std::nullopt;
    return std::get<std::int64_t>((*row)[0]);
}

void put_state(sql::Connection& db, const char* key, sql::Value value) {
    db.execute("INSERT OR REPLACE INTO term_graph_state (key, value) VALUES (?, ?)",
               positional({std::string(key), std::move(value)}));
}

void write_rows(sql::Connection& db, const std::string& sql, std::vector<sql::Params>& rows) {
    if (!rows.empty()) db.executemany(sql, rows);
    rows.clear();
}

}  // namespace

// ---- selection ----------------------------------------------------------------------------------

std::optional<GraphResult> select_graph(const std::unordered_map<std::uint32_t, TermInfo>& terms,
                                        std::vector<StoredPair> strong, std::int64_t total_windows,
                                        std::vector<std::uint32_t>* uncertain) {
    GraphResult out;
    out.total_windows = total_windows;
    const double W = static_cast<double>(total_windows);

    // Dense slots for the terms that appear in strong pairs.
    std::unordered_map<std::uint32_t, std::uint32_t> slot_of;
    std::vector<const TermInfo*> info;
    std::vector<std::uint32_t> slot_ids;
    auto slot = [&](std::uint32_t id) {
        auto [it, inserted] = slot_of.try_emplace(id, static_cast<std::uint32_t>(info.size()));
        if (inserted) info.push_back(&terms.at(id)), slot_ids.push_back(id);
        return it->second;
    };
    struct Term {
        std::vector<std::pair<double, std::uint32_t>> list;
        // When the term got its first neighbour in the full build: 2 * position of that pair's
        // first count, plus 1 when the term is the pair's second. Known keys and the lowest
        // bound any not-known key can have.
        std::int64_t known = std::numeric_limits<std::int64_t>::max();
        std::int64_t bound = std::numeric_limits<std::int64_t>::max();
    };
    std::vector<Term> graph;
    auto note = [&](Term& t, Position first, int role) {
        if (is_known(first)) t.known = std::min(t.known, 2 * first + role);
        else t.bound = std::min(t.bound, 2 * (bound_of(first) + 1));
    };
    for (const auto& p : strong) {
        std::uint32_t sa = slot(p.a), sb = slot(p.b);
        if (graph.size() < info.size()) graph.resize(info.size());
        double p_ab = p.n / W, p_a = info[sa]->windows / W, p_b = info[sb]->windows / W;
        double pmi = std::log(p_ab / (p_a * p_b));
        if (!(pmi > 0)) continue;
        graph[sa].list.emplace_back(pmi, sb);
        graph[sb].list.emplace_back(pmi, sa);
        note(graph[sa], p.first, 0);
        note(graph[sb], p.first, 1);
    }
    graph.resize(info.size());

    std::vector<std::uint32_t> order;  // slots with neighbours
    for (std::uint32_t s = 0; s < graph.size(); ++s) {
        auto& list = graph[s].list;
        if (list.empty()) continue;
        order.push_back(s);
        std::sort(list.begin(), list.end(), [&](const auto& x, const auto& y) {
            return x.first != y.first ? x.first > y.first : info[x.second]->term > info[y.second]->term;
        });
        for (std::size_t i = 0; i < std::min(list.size(), TermGraphBuilder::kEdgesPerTerm); ++i)
            out.edges.push_back({info[s]->term, info[list[i].second]->term, list[i].first});
    }
    out.terms_with_neighbours = order.size();
    auto certain = [&](std::uint32_t s) { return graph[s].bound > graph[s].known; };

    // Hub candidates: by degree, equal degrees in the order the terms got their first neighbour.
    std::sort(order.begin(), order.end(), [&](auto x, auto y) {
        if (graph[x].list.size() != graph[y].list.size()) return graph[x].list.size() > graph[y].list.size();
        return graph[x].known < graph[y].known;
    });
    const std::size_t cut = TermGraphBuilder::kHubCandidates;
    if (order.size() > cut && graph[order[cut - 1]].list.size() == graph[order[cut]].list.size() &&
        graph[order[cut]].list.size() >= TermGraphBuilder::kHubMinDegree) {
        // Which of the equally connected terms make the cut depends on that order.
        std::size_t degree = graph[order[cut]].list.size();
        bool known = true;
        for (auto s : order)
            if (graph[s].list.size() == degree && !certain(s)) {
                known = false;
                if (uncertain) uncertain->push_back(slot_ids[s]);
            }
        if (!known) return std::nullopt;
    }
    if (order.size() > cut) order.resize(cut);

    std::sort(strong.begin(), strong.end(), [](const auto& x, const auto& y) { return key_of(x.a, x.b) < key_of(y.a, y.b); });
    const auto& id_of = slot_ids;
    // Windows shared by two terms (given by slot); pairs below the strong count read as 0.
    auto shared_windows = [&](std::uint32_t x, std::uint32_t y) -> std::uint32_t {
        if (info[x]->term > info[y]->term) std::swap(x, y);
        std::uint64_t key = key_of(id_of[x], id_of[y]);
        auto it = std::lower_bound(strong.begin(), strong.end(), key,
                                   [](const StoredPair& p, std::uint64_t k) { return key_of(p.a, p.b) < k; });
        return it != strong.end() && key_of(it->a, it->b) == key ? it->n : 0;
    };

    struct Found {
        std::uint32_t slot;
        Hub hub;
    };
    std::vector<Found> hubs;
    for (auto s : order) {
        const auto& list = graph[s].list;
        if (list.size() < TermGraphBuilder::kHubMinDegree) continue;
        std::size_t m = std::min(list.size(), TermGraphBuilder::kHubNeighbours);
        std::int64_t checked = 0, disconnected = 0;
        for (std::size_t i = 0; i < m; ++i)
            for (std::size_t j = i + 1; j < m; ++j) {
                ++checked;
                if (shared_windows(list[i].second, list[j].second) < kStrong) ++disconnected;
            }
        double diversity = static_cast<double>(disconnected) / static_cast<double>(checked);
        if (diversity > TermGraphBuilder::kHubMinDiversity)
            hubs.push_back({s, {info[s]->term, static_cast<std::int64_t>(list.size()), diversity}});
    }
    // Hubs of equal degree and diversity keep candidate order, which rests on the first counts.
    std::vector<bool> tied(hubs.size(), false);
    for (std::size_t i = 0; i < hubs.size(); ++i)
        for (std::size_t j = i + 1; j < hubs.size(); ++j)
            if (hubs[i].hub.degree == hubs[j].hub.degree && hubs[i].hub.diversity == hubs[j].hub.diversity &&
                (!certain(hubs[i].slot) || !certain(hubs[j].slot)))
                tied[i] = tied[j] = true;
    if (std::find(tied.begin(), tied.end(), true) != tied.end()) {
        if (uncertain)
            for (std::size_t i = 0; i < hubs.size(); ++i)
                if (tied[i] && !certain(hubs[i].slot)) uncertain->push_back(slot_ids[hubs[i].slot]);
        return std::nullopt;
    }
    std::stable_sort(hubs.begin(), hubs.end(), [](const Found& x, const Found& y) {
        return static_cast<double>(x.hub.degree) * x.hub.diversity > static_cast<double>(y.hub.degree) * y.hub.diversity;
    });
    if (hubs.size() > TermGraphBuilder::kMaxHubs) hubs.resize(TermGraphBuilder::kMaxHubs);
    for (auto& h : hubs) out.hubs.push_back(std::move(h.hub));
    return out;
}

// ---- tables -------------------------------------------------------------------------------------

void create_tables(sql::Connection& db) {
    sql::Connection::Transaction txn(db);
    db.execute("BEGIN");
    db.execute("CREATE TABLE IF NOT EXISTS term_graph_terms (id INTEGER PRIMARY KEY, term TEXT NOT NULL UNIQUE, "
               "windows INTEGER NOT NULL)");
    db.execute(std::string("CREATE TABLE IF NOT EXISTS term_graph_strong ") + kPairColumns);
    db.execute(std::string("CREATE TABLE IF NOT EXISTS term_graph_weak ") + kPairColumns);
    db.execute("CREATE TABLE IF NOT EXISTS term_graph_state (key TEXT PRIMARY KEY, value NOT NULL)");
    txn.commit();
}

std::optional<std::int64_t> usable_position(sql::Connection& db) {
    std::string mine = state_value(db, "epoch");
    if (mine.empty() || mine != store::chunk_log::epoch(db)) return std::nullopt;
    if (!state_int(db, "total_windows")) return std::nullopt;
    auto seq = store::chunk_log::consumer_seq(db, kConsumer);
    if (!seq || *seq != state_int(db, "seq")) return std::nullopt;
    return seq;
}

Stager::Stager(sql::Connection& db) : db_(db) { restart(); }

void Stager::restart() {
    sql::Connection::Transaction txn(db_);
    db_.execute("BEGIN");
    db_.execute("DROP TABLE IF EXISTS term_graph_strong_next");
    db_.execute("DROP TABLE IF EXISTS term_graph_weak_next");
    db_.execute(std::string("CREATE TABLE term_graph_strong_next ") + kPairColumns);
    db_.execute(std::string("CREATE TABLE term_graph_weak_next ") + kPairColumns);
    txn.commit();
}

void Stager::flush(std::vector<sql::Params>& rows, const char* table) {
    if (rows.empty()) return;
    sql::Connection::Transaction txn(db_);
    db_.executemany(std::string("INSERT INTO ") + table + " (a, b, n, first) VALUES (?, ?, ?, ?)", rows);
    txn.commit();
    rows.clear();
}

void Stager::add(const std::vector<CountedPair>& pairs) {
    if (!usable_) return;
    std::vector<CountedPair> sorted(pairs);
    std::sort(sorted.begin(), sorted.end(), [](const auto& x, const auto& y) { return key_of(x.a, x.b) < key_of(y.a, y.b); });
    std::vector<sql::Params> strong, weak;
    for (const auto& p : sorted) {
        if (p.first < 0) {
            usable_ = false;
            return;
        }
        auto& rows = p.n >= kStrong ? strong : weak;
        rows.push_back(positional({std::int64_t{p.a}, std::int64_t{p.b}, std::int64_t{p.n}, p.first}));
        if (rows.size() == kWriteBatch) flush(rows, &rows == &strong ? "term_graph_strong_next" : "term_graph_weak_next");
    }
    flush(strong, "term_graph_strong_next");
    flush(weak, "term_graph_weak_next");
}

namespace {

void write_state(sql::Connection& db, std::int64_t total_windows, std::optional<std::int64_t> seq) {
    put_state(db, "total_windows", total_windows);
    if (seq) {
        put_state(db, "epoch", store::chunk_log::epoch(db));
        put_state(db, "seq", *seq);
        store::chunk_log::set_consumer_seq(db, kConsumer, *seq);
    } else {
        put_state(db, "epoch", std::string());
    }
}

}  // namespace

void install(sql::Connection& db, const std::vector<std::string>& terms, const std::vector<std::uint32_t>& windows,
             std::int64_t total_windows, const GraphResult* graph, std::optional<std::int64_t> seq) {
    sql::Connection::Transaction txn(db);
    db.execute("BEGIN");
    if (graph) write_graph_rows(db, *graph);
    db.execute("DROP TABLE term_graph_strong");
    db.execute("DROP TABLE term_graph_weak");
    db.execute("ALTER TABLE term_graph_strong_next RENAME TO term_graph_strong");
    db.execute("ALTER TABLE term_graph_weak_next RENAME TO term_graph_weak");
    db.execute("DELETE FROM term_graph_terms");
    std::vector<sql::Params> rows;
    const std::string insert = "INSERT INTO term_graph_terms (id, term, windows) VALUES (?, ?, ?)";
    for (std::size_t i = 0; i < terms.size(); ++i) {
        if (windows[i] == 0) continue;
        rows.push_back(positional({static_cast<std::int64_t>(i), terms[i], std::int64_t{windows[i]}}));
        if (rows.size() == kWriteBatch) write_rows(db, insert, rows);
    }
    write_rows(db, insert, rows);
    write_state(db, total_windows, seq);
    txn.commit();
}

void discard(sql::Connection& db) {
    sql::Connection::Transaction txn(db);
    db.execute("BEGIN");
    put_state(db, "epoch", std::string());
    db.execute("DROP TABLE IF EXISTS term_graph_strong_next");
    db.execute("DROP TABLE IF EXISTS term_graph_weak_next");
    txn.commit();
}

// ---- incremental update -------------------------------------------------------------------------

namespace {

// Thrown when the stored counts cannot hold the change (they disagree with the journal).
struct Inconsistent {};

struct PairChange {
    std::int64_t dn = 0;
    Position first_added = kNoPosition;
};

struct TermRow {
    std::uint32_t id;
    std::int64_t windows;  // before the change
    std::int64_t dw = 0;
    bool is_new = false;
};

struct PairRow {
    std::uint32_t a, b;
    std::int64_t old_n;  // 0 when the pair was not stored
    bool was_strong;
    std::int64_t n;
    Position first;
};

// The touched terms sorted by text, so that sorting local ranks sorts terms.
struct Vocabulary {
    std::vector<std::string> terms;
    std::unordered_map<std::string, std::uint32_t> rank;
    explicit Vocabulary(const std::vector<TokenizedRow>& removed, const std::vector<TokenizedRow>& added) {
        for (const auto* rows : {&removed, &added})
            for (const auto& row : *rows) terms.insert(terms.end(), row.terms.begin(), row.terms.end());
        std::sort(terms.begin(), terms.end());
        terms.erase(std::unique(terms.begin(), terms.end()), terms.end());
        for (std::uint32_t r = 0; r < terms.size(); ++r) rank.emplace(terms[r], r);
    }
};

// Counts the windows of the changed rows: sign -1 for removed rows, +1 for added ones.
void count_rows(const std::vector<TokenizedRow>& rows, int sign, const Vocabulary& vocab, std::vector<TermRow>& terms,
                std::unordered_map<std::uint64_t, PairChange>& pairs, std::int64_t& total) {
    std::vector<std::uint32_t> tokens;
    std::uint32_t w[TermGraphBuilder::kWindowSize];
    for (const auto& row : rows) {
        tokens.clear();
        for (const auto& t : row.terms) tokens.push_back(vocab.rank.at(t));
        const std::size_t n_tokens = tokens.size();
        for (std::size_t i = 0; i < n_tokens; ++i) {
            std::size_t n = std::min(i + TermGraphBuilder::kWindowSize, n_tokens) - i;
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
                    if (sign > 0) {
                        auto pos = encode_position(row.rowid, ordinal);
                        if (!pos) throw Inconsistent{};
                        c.first_added = std::min(c.first_added, *pos);
                    }
                }
        }
    }
}

std::vector<TermRow> read_terms(sql::Connection& db, const Vocabulary& vocab) {
    std::vector<TermRow> rows(vocab.terms.size());
    auto next = db.execute("SELECT COALESCE(MAX(id), -1) + 1 FROM term_graph_terms")->fetchone();
    auto next_id = static_cast<std::uint32_t>(int_of((*next)[0]));
    for (std::size_t r = 0; r < vocab.terms.size(); ++r) {
        auto row = db.execute("SELECT id, windows FROM term_graph_terms WHERE term = ?", positional({vocab.terms[r]}))->fetchone();
        if (row) rows[r] = {static_cast<std::uint32_t>(int_of((*row)[0])), int_of((*row)[1])};
        else rows[r] = {next_id++, 0, 0, true};
    }
    return rows;
}

std::optional<std::pair<std::int64_t, Position>> read_pair(sql::Connection& db, const char* table, std::uint32_t a,
                                                          std::uint32_t b) {
    auto row = db.execute(std::string("SELECT n, first FROM ") + table + " WHERE a = ? AND b = ?",
                          positional({std::int64_t{a}, std::int64_t{b}}))->fetchone();
    if (!row) return std::nullopt;
    return std::make_pair(int_of((*row)[0]), int_of((*row)[1]));
}

// The pair's count and first position after the change.
PairRow change_pair(sql::Connection& db, std::uint32_t a, std::uint32_t b, const PairChange& c,
                    const std::unordered_set<std::int64_t>& removed_rowids) {
    PairRow row{a, b, 0, false, 0, kNoPosition};
    if (auto s = read_pair(db, "term_graph_strong", a, b)) {
        row.old_n = s->first, row.first = s->second, row.was_strong = true;
    } else if (auto w = read_pair(db, "term_graph_weak", a, b)) {
        row.old_n = w->first, row.first = w->second;
    }
    row.n = row.old_n + c.dn;
    if (row.n < 0 || (row.old_n == 0 && c.first_added == kNoPosition && row.n > 0)) throw Inconsistent{};
    if (row.n == 0) return row;
    if (row.old_n == 0) {
        row.first = c.first_added;
        return row;
    }
    // A removed chunk that held the first count leaves only a lower bound: the pair's remaining
    // counts all come after it.
    if (is_known(row.first) && removed_rowids.count(row.first >> 32)) row.first = unknown_after(row.first);
    if (c.first_added != kNoPosition) {
        if (is_known(row.first)) row.first = std::min(row.first, c.first_added);
        else if (c.first_added <= bound_of(row.first)) row.first = c.first_added;
    }
    return row;
}

std::vector<StoredPair> read_strong(sql::Connection& db, const std::unordered_map<std::uint64_t, const PairRow*>& changed) {
    std::vector<StoredPair> strong;
    auto cursor = db.execute("SELECT a, b, n, first FROM term_graph_strong");
    for (;;) {
        auto rows = cursor->fetchmany(4096);
        if (rows.empty()) break;
        for (const auto& r : rows) {
            auto a = static_cast<std::uint32_t>(int_of(r[0])), b = static_cast<std::uint32_t>(int_of(r[1]));
            if (changed.count(key_of(a, b))) continue;
            strong.push_back({a, b, static_cast<std::uint32_t>(int_of(r[2])), int_of(r[3])});
        }
    }
    for (const auto& [key, row] : changed)
        if (row->n >= kStrong) strong.push_back({row->a, row->b, static_cast<std::uint32_t>(row->n), row->first});
    return strong;
}

std::unordered_map<std::uint32_t, TermInfo> read_term_infos(sql::Connection& db, const std::vector<StoredPair>& strong,
                                                           const Vocabulary& vocab, const std::vector<TermRow>& touched) {
    std::unordered_set<std::uint32_t> wanted;
    for (const auto& p : strong) wanted.insert(p.a), wanted.insert(p.b);
    std::unordered_map<std::uint32_t, TermInfo> infos;
    auto cursor = db.execute("SELECT id, term, windows FROM term_graph_terms");
    for (;;) {
        auto rows = cursor->fetchmany(4096);
        if (rows.empty()) break;
        for (auto& r : rows) {
            auto id = static_cast<std::uint32_t>(int_of(r[0]));
            if (wanted.count(id)) infos.emplace(id, TermInfo{text_of(r[1]), int_of(r[2])});
        }
    }
    for (std::size_t r = 0; r < touched.size(); ++r)
        if (wanted.count(touched[r].id)) infos[touched[r].id] = {vocab.terms[r], touched[r].windows + touched[r].dw};
    for (auto id : wanted)
        if (!infos.count(id) || infos[id].windows <= 0) throw Inconsistent{};
    return infos;
}

bool is_kept(const StoredPair& p, const std::unordered_map<std::uint32_t, TermInfo>& infos, double W) {
    double p_ab = p.n / W, p_a = infos.at(p.a).windows / W, p_b = infos.at(p.b).windows / W;
    return std::log(p_ab / (p_a * p_b)) > 0;
}

// Ordinal of the pair (i, j), i < j, among the pairs of a window of n distinct terms, in the
// order the build visits them.
std::size_t pair_ordinal(std::size_t i, std::size_t j, std::size_t n) { return i * n - i * (i + 1) / 2 + (j - i - 1); }

// Finds where the kept pairs of the `uncertain` terms whose first count was removed are first
// counted now: reads the chunks in rowid order from the earliest removed first count up to the
// chunk of the latest known first neighbour among those terms (or to the end), which is usually
// a few chunks. Updates `strong`; returns the indexes of the pairs it changed.
std::vector<std::size_t> resolve_first_counts(sql::Connection& db, const Tokenize& tokenize,
                                              std::vector<StoredPair>& strong,
                                              const std::unordered_map<std::uint32_t, TermInfo>& infos, double W,
                                              const std::vector<std::uint32_t>& uncertain) {
    std::unordered_set<std::uint32_t> wanted(uncertain.begin(), uncertain.end());
    std::vector<bool> kept(strong.size());
    std::unordered_map<std::uint32_t, std::int64_t> known_key;
    for (std::size_t i = 0; i < strong.size(); ++i) {
        const auto& p = strong[i];
        if (!(wanted.count(p.a) || wanted.count(p.b)) || !(kept[i] = is_kept(p, infos, W)) || !is_known(p.first)) continue;
        for (auto [t, role] : {std::pair{p.a, 0}, std::pair{p.b, 1}}) {
            if (!wanted.count(t)) continue;
            auto [it, inserted] = known_key.try_emplace(t, 2 * p.first + role);
            if (!inserted) it->second = std::min(it->second, 2 * p.first + role);
        }
    }
    bool to_end = false;
    Position until = 0;
    for (auto t : wanted) {
        auto k = known_key.find(t);
        if (k == known_key.end()) to_end = true;
        else until = std::max(until, k->second / 2);
    }
    std::vector<std::size_t> needed;
    Position from = kNoPosition;
    for (std::size_t i = 0; i < strong.size(); ++i) {
        const auto& p = strong[i];
        if (!kept[i] || is_known(p.first)) continue;
        for (auto t : {p.a, p.b}) {
            if (!wanted.count(t)) continue;
            auto k = known_key.find(t);
            if (k == known_key.end() || 2 * (bound_of(p.first) + 1) < k->second) {
                needed.push_back(i);
                from = std::min(from, bound_of(p.first));
                break;
            }
        }
    }
    if (needed.empty()) return {};

    // The needed pairs by local term number (the terms' texts decide the window order).
    std::unordered_map<std::string, std::uint32_t> local;
    std::unordered_map<std::uint64_t, std::size_t> want_pair;
    auto local_of = [&](std::uint32_t id) {
        return local.try_emplace(infos.at(id).term, static_cast<std::uint32_t>(local.size())).first->second;
    };
    for (auto i : needed) want_pair.emplace(key_of(local_of(strong[i].a), local_of(strong[i].b)), i);
    std::unordered_map<std::size_t, Position> found;

    const std::int64_t first_rowid = from >> 32;
    const std::int64_t last_rowid = to_end ? std::numeric_limits<std::int64_t>::max() : (until >> 32);
    auto cursor = db.execute("SELECT rowid, text FROM chunks WHERE rowid >= ? AND rowid <= ? ORDER BY rowid",
                             positional({first_rowid, last_rowid}));
    std::vector<std::string_view> window;
    std::vector<std::pair<std::size_t, std::uint32_t>> marked;  // (index in window, local term)
    while (found.size() < needed.size()) {
        auto rows = cursor->fetchmany(256);
        if (rows.empty()) break;
        std::vector<std::string> texts;
        for (const auto& r : rows) texts.push_back(text_of(r[1]));
        auto tokens_of = tokenize(texts);
        for (std::size_t r = 0; r < rows.size() && found.size() < needed.size(); ++r) {
            const std::int64_t rowid = int_of(rows[r][0]);
            const auto& tokens = tokens_of[r];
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
                        auto pos = encode_position(rowid, i * kPairsPerWindow + pair_ordinal(marked[x].first, marked[y].first, window.size()));
                        if (!pos || *pos <= bound_of(strong[want->second].first)) continue;
                        found.emplace(want->second, *pos);
                    }
            }
        }
    }
    cursor.reset();
    std::vector<std::size_t> changed;
    for (auto i : needed) {
        auto f = found.find(i);
        if (f != found.end()) {
            strong[i].first = f->second;
        } else {
            if (to_end) throw Inconsistent{};  // counted, yet found in no chunk
            // Read through the whole chunk of `until`: the first count lies beyond it.
            Position covered = (last_rowid << 32) | 0xFFFFFFFFll;
            if (covered <= bound_of(strong[i].first)) continue;
            strong[i].first = unknown_after(covered);
        }
        changed.push_back(i);
    }
    return changed;
}

void write_pairs(sql::Connection& db, const std::vector<PairRow>& pairs) {
    std::vector<sql::Params> put_strong, put_weak, del_strong, del_weak;
    for (const auto& p : pairs) {
        sql::Params key = positional({std::int64_t{p.a}, std::int64_t{p.b}});
        bool strong = p.n >= kStrong;
        if (p.was_strong && !strong) del_strong.push_back(key);
        if (!p.was_strong && p.old_n > 0 && (strong || p.n == 0)) del_weak.push_back(key);
        if (p.n == 0) continue;
        (strong ? put_strong : put_weak)
            .push_back(positional({std::int64_t{p.a}, std::int64_t{p.b}, p.n, p.first}));
    }
    write_rows(db, "DELETE FROM term_graph_strong WHERE a = ? AND b = ?", del_strong);
    write_rows(db, "DELETE FROM term_graph_weak WHERE a = ? AND b = ?", del_weak);
    write_rows(db, "INSERT OR REPLACE INTO term_graph_strong (a, b, n, first) VALUES (?, ?, ?, ?)", put_strong);
    write_rows(db, "INSERT OR REPLACE INTO term_graph_weak (a, b, n, first) VALUES (?, ?, ?, ?)", put_weak);
}

void write_terms(sql::Connection& db, const Vocabulary& vocab, const std::vector<TermRow>& terms) {
    std::vector<sql::Params> put, del;
    for (std::size_t r = 0; r < terms.size(); ++r) {
        std::int64_t windows = terms[r].windows + terms[r].dw;
        if (terms[r].dw == 0) continue;
        if (windows == 0) del.push_back(positional({std::int64_t{terms[r].id}}));
        else put.push_back(positional({std::int64_t{terms[r].id}, vocab.terms[r], windows}));
    }
    write_rows(db, "DELETE FROM term_graph_terms WHERE id = ?", del);
    write_rows(db, "INSERT OR REPLACE INTO term_graph_terms (id, term, windows) VALUES (?, ?, ?)", put);
}

}  // namespace

Applied apply_changes(sql::Connection& db, std::int64_t from_seq, std::int64_t to_seq,
                      const std::vector<TokenizedRow>& removed, const std::vector<TokenizedRow>& added,
                      const Tokenize& tokenize) {
    Applied out;
    try {
        auto total = state_int(db, "total_windows");
        if (!total) throw Inconsistent{};
        std::int64_t windows = *total;

        Vocabulary vocab(removed, added);
        std::vector<TermRow> terms = read_terms(db, vocab);
        std::unordered_map<std::uint64_t, PairChange> changes;
        count_rows(removed, -1, vocab, terms, changes, windows);
        count_rows(added, +1, vocab, terms, changes, windows);
        for (std::size_t r = 0; r < terms.size(); ++r) {
            std::int64_t now = terms[r].windows + terms[r].dw;
            if (now < 0 || (terms[r].is_new && terms[r].dw < 0)) throw Inconsistent{};
        }
        if (windows < 0) throw Inconsistent{};

        std::unordered_set<std::int64_t> removed_rowids;
        for (const auto& row : removed) removed_rowids.insert(row.rowid);
        std::vector<PairRow> pairs;
        pairs.reserve(changes.size());
        for (const auto& [key, change] : changes) {
            if (change.dn == 0 && change.first_added == kNoPosition) continue;
            std::uint32_t a = terms[key >> 32].id, b = terms[static_cast<std::uint32_t>(key)].id;
            pairs.push_back(change_pair(db, a, b, change, removed_rowids));
        }
        // A pair whose first count sat in a removed chunk is always among the touched pairs,
        // since that chunk's windows are counted off.

        std::vector<StoredPair> resolved;  // first counts found again by reading chunks
        if (windows > 0) {
            std::unordered_map<std::uint64_t, const PairRow*> changed;
            for (const auto& p : pairs) changed.emplace(key_of(p.a, p.b), &p);
            std::vector<StoredPair> strong = read_strong(db, changed);
            auto infos = read_term_infos(db, strong, vocab, terms);
            std::unordered_set<std::size_t> resolved_at;
            for (int round = 0;; ++round) {
                std::vector<std::uint32_t> uncertain;
                auto graph = select_graph(infos, strong, windows, &uncertain);
                if (graph) {
                    out.graph = std::move(*graph);
                    break;
                }
                auto found = round < 4 ? resolve_first_counts(db, tokenize, strong, infos, static_cast<double>(windows), uncertain)
                                       : std::vector<std::size_t>{};
                if (found.empty()) {
                    out.rebuild = true;
                    return out;
                }
                resolved_at.insert(found.begin(), found.end());
            }
            for (auto i : resolved_at) resolved.push_back(strong[i]);
            out.wrote_graph = true;
        }

        sql::Connection::Transaction txn(db);
        db.execute("BEGIN");
        if (store::chunk_log::consumer_seq(db, kConsumer) != from_seq) throw Inconsistent{};  // another writer moved it
        write_pairs(db, pairs);
        std::vector<sql::Params> firsts;
        for (const auto& p : resolved) firsts.push_back(positional({p.first, std::int64_t{p.a}, std::int64_t{p.b}}));
        write_rows(db, "UPDATE term_graph_strong SET first = ? WHERE a = ? AND b = ?", firsts);
        write_terms(db, vocab, terms);
        if (out.wrote_graph) write_graph_rows(db, out.graph);
        write_state(db, windows, to_seq);
        txn.commit();
    } catch (const Inconsistent&) {
        out = Applied{};
        out.rebuild = true;
    }
    return out;
}

}  // namespace vexo::query::graph_state
