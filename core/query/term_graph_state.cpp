#include "query/term_graph_state.hpp"

#include <malloc.h>

#include "query/term_graph_choices.hpp"
#include "query/term_graph_pair_tables.hpp"
#include "query/term_graph_selection.hpp"
#include "store/read_limits.hpp"

namespace vexo::query::graph_state {

namespace {

// The layout of the stored pair rows (to_blob); counts kept in another are counted again.
constexpr std::int64_t kPairFormat = 3;
// The layout before the strong pairs were kept from both sides: the same rows, one side only.
constexpr std::int64_t kOneSidedPairFormat = 2;

}  // namespace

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

std::optional<std::int64_t> stored_windows(sql::Connection& db) { return state_int(db, "total_windows"); }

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

}  // namespace vexo::query::graph_state
