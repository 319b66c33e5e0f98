#include "query/term_graph_first_counts.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <string_view>

namespace vexo::query::graph_state {

namespace {

// The pair's PMI as the build computes it; 0 without the logarithm when the ratio is at most 1,
// since the logarithm is positive exactly when the ratio is above 1 (most pairs of common terms
// are not).
double pmi_of(std::uint32_t n, std::int64_t ta, std::int64_t tb, double W) {
    double p_ab = n / W, p_a = static_cast<double>(ta) / W, p_b = static_cast<double>(tb) / W;
    double ratio = p_ab / (p_a * p_b);
    return ratio > 1.0 ? std::log(ratio) : 0.0;
}

// Ordinal of the pair (i, j), i < j, among the pairs of a window of n distinct terms, in the
// order the build visits them.
std::size_t pair_ordinal(std::size_t i, std::size_t j, std::size_t n) { return i * n - i * (i + 1) / 2 + (j - i - 1); }

bool is_kept(const PairRec& p, std::uint32_t a, const std::vector<TermInfo>& terms, double W) {
    return pmi_of(p.n, terms[a].windows, terms[p.b].windows, W) > 0;
}

}  // namespace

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

}  // namespace vexo::query::graph_state
