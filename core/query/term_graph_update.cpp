/*
 * Applies a stretch of the chunk journal to the kept term-graph counts, at the cost of the changed
 * rows rather than the whole corpus. apply_changes reads the window total and every stored term,
 * gives each term of the removed and added rows a local rank, counts their windows and pairs with
 * sign -1 and +1, and moves each changed pair between the strong, weak and before rows held in
 * PairTables. When windows remain it tries the kept choice first and otherwise weighs every strong
 * pair; both place removed first counts again through the same callback. Under the write lock it
 * checks that the journal position is still from_seq, then writes rows, terms, graph, state, hints
 * and choice in one transaction; Inconsistent becomes rebuild and Moved becomes moved.
 */
#include "query/term_graph_state.hpp"

#include <malloc.h>

#include <algorithm>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "query/term_graph_choices.hpp"
#include "query/term_graph_first_counts.hpp"
#include "query/term_graph_pair_tables.hpp"
#include "query/term_graph_selection.hpp"
#include "store/read_limits.hpp"

namespace vexo::query::graph_state {

namespace {

// One touched term, indexed by its local rank: id is its stored id, or a fresh one when is_new.
struct TouchedTerm {
    std::uint32_t id;
    std::int64_t windows;  // before the change
    // Net windows gained: -1 for each removed window holding the term, +1 for each added one.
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
        // Sorting before std::unique leaves each text once, so a rank is the term's place in text
        // order.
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
    // One window's ranks; at most kWindowSize of them.
    std::uint32_t w[TermGraphBuilder::kWindowSize];
    for (const auto& row : rows) {
        interruption_point();
        tokens.clear();
        for (const auto& t : row.terms) tokens.push_back(vocab.rank.at(t));
        for (std::size_t i = 0; i < tokens.size(); ++i) {
            // The window starting at token i runs to kWindowSize tokens or to the row's end: with
            // 10 tokens and i = 8, n = min(8 + kWindowSize, 10) - 8 = 2 when kWindowSize is at
            // least 2.
            std::size_t n = std::min(i + TermGraphBuilder::kWindowSize, tokens.size()) - i;
            std::copy_n(tokens.begin() + static_cast<std::ptrdiff_t>(i), n, w);
            // Sorting and dropping duplicates counts a repeated term once per window and puts each
            // pair's lower rank first, as key_of receives it.
            std::sort(w, w + n);
            n = static_cast<std::size_t>(std::unique(w, w + n) - w);
            // Each token position starts one window, so a row adds or removes as many windows as
            // it has tokens.
            total += sign;
            for (std::size_t k = 0; k < n; ++k) terms[w[k]].dw += sign;
            // Pairs of the window at i are numbered from i * kPairsPerWindow in (a, b) order, so
            // ordinals grow with the window's start.
            std::uint64_t ordinal = i * kPairsPerWindow;
            for (std::size_t a = 0; a < n; ++a)
                for (std::size_t b = a + 1; b < n; ++b, ++ordinal) {
                    PairChange& c = pairs[key_of(w[a], w[b])];
                    c.dn += sign;
                    // Removed rows only lower counts; a removed first count is handled later
                    // through removed_rowids.
                    if (sign < 0) continue;
                    auto pos = encode_position(row.rowid, ordinal);
                    // A position that cannot be encoded makes apply_changes give up and ask for a
                    // rebuild.
                    if (!pos) throw Inconsistent{};
                    // Keeps the least position over every added window that holds the pair.
                    c.first_added = std::min(c.first_added, *pos);
                }
        }
    }
}

// Must run after read_all_terms: a term not stored takes next_id, which then continues past the
// largest stored id.
std::vector<TouchedTerm> read_touched_terms(sql::Connection& db, const Vocabulary& vocab, std::uint32_t& next_id) {
    std::vector<TouchedTerm> rows(vocab.terms.size());
    for (std::size_t r = 0; r < vocab.terms.size(); ++r) {
        auto row = db.execute("SELECT id, windows FROM term_graph_terms WHERE term = ?", positional({vocab.terms[r]}))->fetchone();
        if (row) rows[r] = {static_cast<std::uint32_t>(int_of((*row)[0])), int_of((*row)[1])};
        else rows[r] = {next_id++, 0, 0, true};
    }
    return rows;
}

// A vector indexed by id; ids with no row stay as TermInfo with windows 0, a term that does not
// occur.
std::vector<TermInfo> read_all_terms(sql::Connection& db, std::uint32_t& next_id) {
    std::vector<TermInfo> terms;
    auto cursor = db.execute("SELECT id, term, windows FROM term_graph_terms");
    for (;;) {
        interruption_point();
        auto rows = cursor->fetchmany(4096);
        if (rows.empty()) break;
        for (auto& r : rows) {
            std::int64_t id = int_of(r[0]);
            // A negative id or one outside uint32 is a row that does not read back, so the state
            // is rebuilt.
            if (id < 0 || id >= std::numeric_limits<std::uint32_t>::max()) throw Inconsistent{};
            if (static_cast<std::size_t>(id) >= terms.size()) terms.resize(static_cast<std::size_t>(id) + 1);
            terms[static_cast<std::size_t>(id)] = {text_of(r[1]), int_of(r[2])};
        }
    }
    // One past the largest stored id, not the number of rows.
    next_id = static_cast<std::uint32_t>(terms.size());
    return terms;
}

// The stored pair rows an update reads and changes, held until they are written: the strong
// rows from both sides, the weak ones.
struct PairTables {
    StrongRows strong;
    HeldRows weak, before;
    // The row terms whose rows changed; write() writes only these.
    std::unordered_set<std::uint32_t> strong_changed, weak_changed, before_changed;

    PairTables(sql::Connection& db, const std::vector<TermInfo>& terms)
        : strong(db, terms), weak(db, "term_graph_weak"), before(db, "term_graph_before") {}

    // One pair's count and first count moved by the change (a: the term sorting first).
    void change(std::uint32_t a, std::uint32_t b, const PairChange& change, const std::unordered_set<std::int64_t>& removed_rowids) {
        // Looks the pair up in a's strong row, then in a's weak row; a pair in neither starts at
        // count 0 with kNoPosition.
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
        // Crossing kStrong moves a pair between weak and strong; b's before row mirrors every
        // strong pair of a.
        const bool strong_now = now.n >= kStrong;
        if (was_strong || strong_now) strong_changed.insert(a), before_changed.insert(b);
        if (was_strong && !strong_now) take_out(before.row(b), a);
        if (strong_now) put_in(before.row(b), {a, now.n, now.first});
        // A weak pair is always taken out here and put back below if it keeps a count.
        if (!was_strong && old_n > 0) take_out(weak.row(a), b), weak_changed.insert(a);
        if (was_strong && !strong_now) take_out(srow, b);
        // A pair whose last window was removed is left in no table.
        if (now.n == 0) return;
        if (strong_now) put_in(srow, now);
        else put_in(weak.row(a), now), weak_changed.insert(a);
    }

    // Places removed first counts again (resolve_first_counts), in the rows of both sides.
    bool find_first_counts(sql::Connection& db, const Tokenize& tokenize, const std::vector<TermInfo>& terms,
                           std::int64_t windows, std::int64_t to_seq, const std::vector<std::uint32_t>& uncertain,
                           const FirstCounts& firsts, std::unordered_map<std::uint64_t, Position>& placed) {
        // Places the first counts in the strong rows; the loop below copies each into b's before
        // row so both sides agree.
        if (!resolve_first_counts(db, tokenize, strong, terms, static_cast<double>(windows), uncertain, firsts, to_seq,
                                  strong_changed, placed))
            return false;
        for (const auto& [key, first] : placed) {
            // A key holds a in its upper 32 bits and b in its lower 32.
            const auto a = static_cast<std::uint32_t>(key >> 32), b = static_cast<std::uint32_t>(key);
            auto& row = before.row(b);
            auto it = find_in(row, a);
            // A placed pair missing from b's before row means the two sides disagree.
            if (it == row.end() || it->b != a) throw Inconsistent{};
            it->first = first;
            before_changed.insert(b);
        }
        return true;
    }

    // Called only inside apply_changes' transaction, after the journal position was checked.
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
    // Decides what is written: only the changed choices when true, the whole choice anew when
    // false.
    bool from_kept = false;
};

// The graph from the kept choice, when there is one that can give it.
std::optional<Chosen> choose_from_kept(
    sql::Connection& db, const std::vector<TermInfo>& terms, const std::vector<std::int64_t>& windows_before,
    PairTables& pairs, std::int64_t windows, const std::vector<std::uint32_t>& touched,
    const FindFirstCounts& find_first_counts) {
    try {
        // nullopt when no choice is kept, as after forget_choices.
        auto kept = read_choices(db, terms.size());
        if (!kept) return std::nullopt;
        Selection sel;
        auto graph = choose_from_choices(terms, windows_before, pairs.strong, pairs.before, *kept, windows,
                                         [&](const std::vector<std::uint32_t>& uncertain, const FirstCounts& firsts) {
                                             // The placement lands in the held rows through
                                             // PairTables; the map itself is not needed here.
                                             std::unordered_map<std::uint64_t, Position> placed;
                                             return find_first_counts(uncertain, firsts, placed);
                                         },
                                         touched, sel);
        // The kept choice cannot give this graph; the caller weighs every pair instead.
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
    // The lowest ratio among a term's kept neighbours when it has the full kKeptNeighbours;
    // otherwise 0.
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
    // One more pass over every strong row.
    strong.for_each_row([&](std::uint32_t a, const std::vector<PairRec>& row) { count.add(a, row); });
    KeptChoices kept;
    // The total the choice is measured at; later updates compare the window total against it and
    // reach.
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
    // select_in fails while the hub order rests on unknown first counts; each round places them
    // and selects again, at most 5 selects and 4 placements before giving up.
    for (int round = 0;; ++round) {
        std::vector<std::uint32_t> uncertain;
        auto graph = select_in(terms, pairs.strong, windows, &uncertain, &firsts, unknown_first_limit, sel);
        if (graph) {
            out.graph = std::move(*graph);
            break;
        }
        std::unordered_map<std::uint64_t, Position> placed;
        // Giving up here leads the caller to a rebuild.
        if (round == 4 || !find_first_counts(uncertain, firsts, placed)) return std::nullopt;
        // Only the first counts moved: the hub order is chosen again from what the selection
        // holds, unless it no longer holds every pair placed.
        if (!take_placed(sel, firsts, placed)) {
            // A fresh selection that keeps only the hints.
            Selection again;
            again.hints = std::move(sel.hints);
            sel = std::move(again);
        }
    }
    out.kept = count_kept_choices(terms, pairs.strong, windows, sel, choice_reach);
    out.hints = std::move(sel.hints);
    return out;
}

// Terms whose count did not move are not written; a count that reaches 0 deletes the term's row.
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
        // No total means no counts are kept to update.
        if (!total) throw Inconsistent{};
        std::int64_t windows = *total;

        std::uint32_t next_id = 0;
        std::vector<TermInfo> terms = read_all_terms(db, next_id);
        Vocabulary vocab(removed, added);
        std::vector<TouchedTerm> touched = read_touched_terms(db, vocab, next_id);
        std::unordered_map<std::uint64_t, PairChange> changes;
        // Removed rows first, then added; both move the window total.
        count_rows(removed, -1, vocab, touched, changes, windows);
        count_rows(added, +1, vocab, touched, changes, windows);
        // A negative total means the removed rows held windows the counts never had.
        if (windows < 0) throw Inconsistent{};
        // Makes room for the ids given to new terms.
        terms.resize(next_id);
        std::vector<std::int64_t> windows_before(terms.size(), 0);
        for (std::size_t id = 0; id < terms.size(); ++id) windows_before[id] = terms[id].windows;
        std::vector<std::uint32_t> touched_ids;
        for (std::size_t r = 0; r < touched.size(); ++r) {
            std::int64_t now = touched[r].windows + touched[r].dw;
            // A new term cannot lose windows, and no count can fall below zero.
            if (now < 0 || (touched[r].is_new && touched[r].dw < 0)) throw Inconsistent{};
            windows_before[touched[r].id] = touched[r].windows;
            // terms now holds each touched term's count after the change; windows_before keeps the
            // stored one.
            terms[touched[r].id] = {vocab.terms[r], now};
            touched_ids.push_back(touched[r].id);
        }

        PairTables pairs(db, terms);
        std::unordered_set<std::int64_t> removed_rowids;
        // Lets the pair update tell a first count whose chunk was removed.
        for (const auto& row : removed) removed_rowids.insert(row.rowid);
        for (const auto& [key, change] : changes) {
            interruption_point();
            // A pair removed and added equally often has dn 0 but may still gain an earlier first
            // count.
            if (change.dn != 0 || change.first_added != kNoPosition)
                pairs.change(touched[key >> 32].id, touched[static_cast<std::uint32_t>(key)].id, change, removed_rowids);
        }
        // With no windows no graph is chosen, so only this pass reads every strong row and turns a
        // bad one into a rebuild.
        if (windows == 0) pairs.strong.for_each_row([](std::uint32_t, const std::vector<PairRec>&) {});  // the check alone

        std::optional<Chosen> chosen;
        if (windows > 0) {
            auto find_first_counts = [&](const std::vector<std::uint32_t>& uncertain, const FirstCounts& firsts,
                                         std::unordered_map<std::uint64_t, Position>& placed) {
                return pairs.find_first_counts(db, tokenize, terms, windows, to_seq, uncertain, firsts, placed);
            };
            // The kept choice first; weighing every pair starts from the stored hints.
            chosen = choose_from_kept(db, terms, windows_before, pairs, windows, touched_ids, find_first_counts);
            if (!chosen) chosen = weigh_every_pair(terms, pairs, windows, unknown_first_limit, choice_reach,
                                                   find_first_counts, read_hints(db));
            // Neither could place the first counts the hub order needs; nothing was written.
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
        // The journal was advanced by another process after the counts were read: nothing is
        // written and the caller tries again.
        if (store::chunk_log::consumer_seq(db, kConsumer) != from_seq) throw Moved{};  // another process caught up first
        pairs.write(db);
        write_terms(db, touched, terms);
        if (out.wrote_graph) write_graph_rows(db, out.graph, true);
        write_state(db, windows, to_seq, out.wrote_graph ? &out.graph : nullptr);
        if (out.wrote_graph) write_hints(db, chosen->hints);
        // No choice is forgotten; a choice from the kept one writes its changes, a counted one is
        // written whole.
        if (!chosen || !chosen->kept) forget_choices(db);
        else if (chosen->from_kept) write_changed_choices(db, *chosen->kept);
        else write_all_choices(db, chosen->kept->by_term, chosen->kept->reference, chosen->kept->reach);
        txn.commit();
        out.graph.name = nullptr;  // it reads this update's terms, which go with it
    } catch (const Inconsistent&) {
        // Resets the result so no partly chosen graph is returned with rebuild.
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
