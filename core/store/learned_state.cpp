/*
 * Keeps three kinds of learned state behind one shared SQLite connection: remembered query
 * results, stored answers with a cap on their number, and citation metadata per source file. It
 * also provides pure helpers that build the keys those tables use: a query hash over a token set,
 * a corpus version over manifest facts, and a weighted similarity search over token sets. Every
 * write runs in its own transaction. store_artifact and evict_artifacts both rely on evict_locked,
 * which expects its caller to hold that transaction. Reads convert rows to structs by column
 * position, so the column lists and the converters must stay in step.
 */
#include "store/learned_state.hpp"
#include "store/sql_values.hpp"

#include <algorithm>

#include "common/text.hpp"

namespace vexo::store {

namespace {

constexpr const char* kArtifactColumns =
    "query_hash, query_text, answer_text, sources_cited, corpus_version, chunks_processed, batches, hit_count, "
    "created_at, query_tokens";

// Consumes the row by moving out of it, and relies on the order of kArtifactColumns. A non-text
// hash becomes an empty string, and the other nine columns keep whatever type SQLite returned.
Artifact artifact_of(sql::Row& row) {
    Artifact a;
    a.query_hash = std::holds_alternative<std::string>(row[0]) ? std::get<std::string>(row[0]) : std::string();
    sql::Value* fields[] = {&a.query_text, &a.answer_text, &a.sources_cited, &a.corpus_version, &a.chunks_processed,
                            &a.batches,    &a.hit_count,   &a.created_at,    &a.query_tokens};
    // Column i+1 fills fields[i], so inserting a column into kArtifactColumns means inserting its
    // field at the same position here.
    for (std::size_t i = 0; i < 9; ++i) *fields[i] = std::move(row[i + 1]);
    return a;
}

constexpr const char* kCitationColumns =
    "source_file, author, author_short, year, title, doi, arxiv_id, journal, pages, bibtex_key";

// Column 0 is the key, and every later column moves into columns in select order.
CitationRow citation_of(sql::Row& row) {
    CitationRow c;
    c.source_file = std::holds_alternative<std::string>(row[0]) ? std::get<std::string>(row[0]) : std::string();
    c.columns.assign(std::make_move_iterator(row.begin() + 1), std::make_move_iterator(row.end()));
    return c;
}

}  // namespace

// The std::set both drops repeats and orders the tokens, so the hash ignores order and duplicates.
// For example, {"b","a","b"} joins to "a b", the same text as for {"a","b"}.
std::string query_hash(const std::vector<std::string>& tokens) {
    std::set<std::string> distinct(tokens.begin(), tokens.end());  // byte order of UTF-8 is code-point order
    std::string joined;
    bool first = true;
    for (const auto& t : distinct) {
        if (!first) joined += ' ';
        joined += t;
        first = false;
    }
    return text::sha256_hex(joined).substr(0, 16);
}

std::string corpus_version(std::vector<ManifestFacts> sources, std::int64_t total_chunks) {
    // Works on a by-value copy, so the caller's order is untouched and input order cannot change
    // the hash.
    std::sort(sources.begin(), sources.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    // With total 7 and sources b(3,t2) and a(4,t1), the hashed text is "7|a:4:t1|b:3:t2". Changing
    // any count or timestamp, or adding or removing a source, changes it.
    std::string text = std::to_string(total_chunks) + "|";
    for (std::size_t i = 0; i < sources.size(); ++i) {
        if (i) text += '|';
        text += sources[i].name + ":" + sources[i].chunks + ":" + sources[i].ingested_at;
    }
    return text::sha256_hex(text).substr(0, 16);
}

// Weighted Jaccard: the weights of shared terms divided by the weights of the union of both sets.
// For example, a query {a,b} with weights a=2 and b=1 against a stored set {b,c} with c=3 gives
// 1/(2+1+3) ≈ 0.167.
std::optional<SimilarHit> most_similar(const std::set<std::string>& query_tokens,
                                       const std::vector<std::set<std::string>>& candidates,
                                       const std::function<double(const std::string&)>& weight, double threshold) {
    std::optional<SimilarHit> best;
    double best_score = 0.0;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        const auto& stored = candidates[i];
        // Empty stored sets are skipped, so they can never become the best hit.
        if (stored.empty()) continue;
        double shared = 0.0, union_weight = 0.0;
        bool any_shared = false;
        for (const auto& t : query_tokens) {
            double w = weight(t);
            // Every query term counts toward the union, whether or not it is shared.
            union_weight += w;
            if (stored.count(t)) {
                shared += w;
                any_shared = true;
            }
        }
        // Candidates with no shared term are dropped before their own terms are weighed.
        if (!any_shared) continue;
        for (const auto& t : stored)
            if (!query_tokens.count(t)) union_weight += weight(t);
        // Skips candidates whose weights sum to zero or less, which also avoids dividing by zero.
        if (union_weight <= 0) continue;
        double score = shared / union_weight;
        // The comparison is strict and best_score starts at 0, so a zero score never wins and
        // equal scores keep the earlier index.
        if (score > best_score) {
            best_score = score;
            best = SimilarHit{i, score};
        }
    }
    // The threshold is checked only once, against the best score. If the best falls short, the
    // result is empty even when other candidates exist.
    if (!best || best_score < threshold) return std::nullopt;
    return best;
}

// The first call inserts with hit_count 1. Later calls add one and replace the document ids, the
// confidence and last_used, but query_text keeps its first value.
void LearnedStateDb::remember(const std::string& hash, const sql::Value& query, const std::string& ids_json,
                              const sql::Value& confidence, const std::string& now) {
    sql::Connection::Transaction txn(*conn_);
    conn_->execute(
        "INSERT INTO remembered (query_hash, query_text, top_doc_ids, confidence, hit_count, last_used) "
        "VALUES (?, ?, ?, ?, 1, ?) ON CONFLICT(query_hash) DO UPDATE SET hit_count = hit_count + 1, "
        "last_used = excluded.last_used, top_doc_ids = excluded.top_doc_ids, confidence = excluded.confidence",
        positional({hash, query, ids_json, confidence, now}));
    txn.commit();
}

std::optional<Remembered> LearnedStateDb::recall(const std::string& hash) {
    auto row = conn_->execute("SELECT top_doc_ids, hit_count FROM remembered WHERE query_hash = ?", positional({hash}))
                   ->fetchone();
    if (!row) return std::nullopt;
    Remembered r;
    // A non-text top_doc_ids column leaves the JSON field empty instead of failing.
    if (const auto* s = std::get_if<std::string>(&(*row)[0])) r.top_doc_ids_json = *s;
    r.hit_count = int_of((*row)[1]);
    return r;
}

// INSERT OR REPLACE drops the old row, so a re-stored hash restarts with hit_count 0 and with
// last_used set to its created_at.
void LearnedStateDb::store_artifact(const Artifact& a) {
    sql::Connection::Transaction txn(*conn_);
    conn_->execute(
        "INSERT OR REPLACE INTO knowledge_artifacts (query_hash, query_text, answer_text, sources_cited, "
        "corpus_version, chunks_processed, batches, hit_count, created_at, last_used, query_tokens) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, 0, ?, ?, ?)",
        positional({a.query_hash, a.query_text, a.answer_text, a.sources_cited, a.corpus_version, a.chunks_processed,
                    a.batches, a.created_at, a.created_at, a.query_tokens}));
    // Evicting inside the same transaction means the table never stays above kMaxArtifacts after a
    // commit.
    evict_locked();
    txn.commit();
}

void LearnedStateDb::evict_artifacts() {
    sql::Connection::Transaction txn(*conn_);
    evict_locked();
    txn.commit();
}

// Needs a transaction already open on conn_. Both public callers open one first.
void LearnedStateDb::evict_locked() {
    auto row = conn_->execute("SELECT COUNT(*) FROM knowledge_artifacts")->fetchone();
    std::int64_t count = row ? int_of((*row)[0]) : 0;
    if (count <= kMaxArtifacts) return;
    // Removes exactly the overflow, the least recently used first and then the fewest hits. For
    // example, 503 rows deletes 3.
    conn_->execute(
        "DELETE FROM knowledge_artifacts WHERE query_hash IN (SELECT query_hash FROM knowledge_artifacts "
        "ORDER BY last_used ASC, hit_count ASC LIMIT ?)",
        positional({count - kMaxArtifacts}));
}

std::optional<Artifact> LearnedStateDb::artifact(const std::string& hash) {
    auto row = conn_->execute(std::string("SELECT ") + kArtifactColumns + " FROM knowledge_artifacts WHERE query_hash = ?",
                              positional({hash}))
                   ->fetchone();
    if (!row) return std::nullopt;
    return artifact_of(*row);
}

std::vector<Artifact> LearnedStateDb::artifacts_with_tokens() {
    auto rows = conn_->execute(std::string("SELECT ") + kArtifactColumns +
                               " FROM knowledge_artifacts WHERE query_tokens != ''")
                    ->fetchall();
    std::vector<Artifact> out;
    out.reserve(rows.size());
    for (auto& row : rows) out.push_back(artifact_of(row));
    return out;
}

// An unknown hash matches no row and changes nothing.
void LearnedStateDb::count_artifact_hit(const std::string& hash, const std::string& now) {
    sql::Connection::Transaction txn(*conn_);
    conn_->execute("UPDATE knowledge_artifacts SET hit_count = hit_count + 1, last_used = ? WHERE query_hash = ?",
                   positional({now, hash}));
    txn.commit();
}

void LearnedStateDb::store_citations(const std::vector<CitationRow>& rows) {
    std::vector<sql::Params> sets;
    sets.reserve(rows.size());
    for (const auto& r : rows) {
        sql::Params p;
        // Eleven slots match the eleven placeholders: the key followed by the row's columns. Each
        // CitationRow must therefore carry exactly ten columns.
        p.positional.reserve(11);
        p.positional.emplace_back(r.source_file);
        p.positional.insert(p.positional.end(), r.columns.begin(), r.columns.end());
        sets.push_back(std::move(p));
    }
    sql::Connection::Transaction txn(*conn_);  // a row that fails rolls the whole batch back
    conn_->executemany(
        "INSERT OR REPLACE INTO file_citations (source_file, author, author_short, year, title, doi, arxiv_id, "
        "journal, pages, bibtex_key, raw_bibtex) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        sets);
    txn.commit();
}

std::optional<CitationRow> LearnedStateDb::citation(const std::string& source_file) {
    auto row = conn_->execute(std::string("SELECT ") + kCitationColumns + " FROM file_citations WHERE source_file = ?",
                              positional({source_file}))
                   ->fetchone();
    if (!row) return std::nullopt;
    return citation_of(*row);
}

std::vector<CitationRow> LearnedStateDb::citations(const std::vector<std::string>& source_files) {
    std::vector<CitationRow> out;
    // Splits the lookup into statements of at most kVariablesPerStatement keys. For example, 1200
    // files need three queries (500, 500, 200). An empty list runs no query at all.
    for (std::size_t start = 0; start < source_files.size(); start += kVariablesPerStatement) {
        std::size_t end = std::min(source_files.size(), start + kVariablesPerStatement);
        std::string sql = std::string("SELECT ") + kCitationColumns + " FROM file_citations WHERE source_file IN (";
        sql::Params p;
        for (std::size_t i = start; i < end; ++i) {
            sql += i == start ? "?" : ",?";
            p.positional.emplace_back(source_files[i]);
        }
        sql += ")";
        // Files with no row simply produce nothing. The output follows the order the database
        // returns, batch by batch, not the input order.
        for (auto& row : conn_->execute(sql, p)->fetchall()) out.push_back(citation_of(row));
    }
    return out;
}

}  // namespace vexo::store
