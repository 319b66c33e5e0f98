// The term graph's kept pair counts as rows of corpus.db (what term_graph_state.hpp keeps): one
// blob row per term in each of three tables, `term_graph_strong` (pairs of at least 3 windows,
// by the term that sorts first), `term_graph_before` (the same pairs by the term that sorts
// second) and `term_graph_weak` (the rest, by the first term), packed by to_blob; and the keys of
// `term_graph_state`. What an update reads of them and holds until it writes them back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/interruption.hpp"
#include "query/term_graph_codec.hpp"
#include "query/term_graph_state.hpp"
#include "store/sql_values.hpp"

namespace vexo::query::graph_state {

using store::int_of;
using store::positional;
using store::text_of;

inline constexpr std::uint32_t kStrong = TermGraphBuilder::kMinCooccur;
inline constexpr std::size_t kPairsPerWindow = 28;
inline constexpr std::size_t kRowBatch = 512;
inline constexpr Position kNoPosition = std::numeric_limits<Position>::max();
// An update may read every strong row once, far more than it keeps. The page cache keeps room for
// the pages the update dirties (the edges' rows) to stay until the commit rather than spill into
// the write-ahead log early.
inline constexpr std::int64_t kReadCacheKb = 8000;

// ---- the state table's keys

std::optional<std::int64_t> state_int(sql::Connection& db, const char* key);
std::optional<double> state_real(sql::Connection& db, const char* key);
std::string state_text(sql::Connection& db, const char* key);
void put_state(sql::Connection& db, const char* key, sql::Value value);
// graph: the edges and hubs of these counts, when they have windows.
void write_state(sql::Connection& db, std::int64_t total_windows, std::optional<std::int64_t> seq,
                 const GraphResult* graph);
void write_rows(sql::Connection& db, const std::string& sql, std::vector<sql::Params>& rows);

// ---- pairs and positions

inline std::uint64_t key_of(std::uint32_t a, std::uint32_t b) { return (std::uint64_t{a} << 32) | b; }

inline bool is_known(Position p) { return p >= 0; }
inline Position unknown_after(Position p) { return -p - 1; }  // the first count lies after p
inline Position bound_of(Position p) { return -p - 1; }

// Thrown when chunks changed past the stretch being applied while the update read them.
struct Moved {};

// Where a row holds partner b, or where it would go (a row's iterator, const with the row).
template <class Row>
auto find_in(Row& row, std::uint32_t b) {
    return std::lower_bound(row.begin(), row.end(), b, [](const PairRec& r, std::uint32_t k) { return r.b < k; });
}

// ---- rows

sql::Blob to_blob(const std::vector<PairRec>& row);
void from_blob(const sql::Value& v, std::vector<PairRec>& row);
std::vector<PairRec> from_blob(const sql::Value& v);
void put_in(std::vector<PairRec>& row, const PairRec& rec);
void take_out(std::vector<PairRec>& row, std::uint32_t b);
std::vector<PairRec> read_pair_row(sql::Connection& db, const char* table, std::uint32_t a);
// Writes every term's row, as the collector hands them out (each sorted by partner).
void write_all_rows(sql::Connection& db, const char* table, const std::function<void(const Collector::RowVisit&)>& each_row);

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
            interruption_point();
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

// A term's stored pairs from both sides: those in its own row (partners sorting after it) and
// those in its partners' rows.
struct SidedPair {
    PairRec rec;  // rec.b: the partner
    bool in_own_row;
};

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

struct PairChange {
    std::int64_t dn = 0;
    Position first_added = kNoPosition;
};

// ---- what a change does to a pair

// The pair's count and first count after the change.
PairRec changed_pair(std::uint32_t b, std::int64_t old_n, Position first, const PairChange& c,
                     const std::unordered_set<std::int64_t>& removed_rowids);
std::vector<SidedPair> pairs_of(std::uint32_t x, const StrongRows& strong, const HeldRows& before);

}  // namespace vexo::query::graph_state
