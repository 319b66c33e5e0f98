// What the store learns from use, in corpus.db: remembered queries (`remembered`), stored answers
// (`knowledge_artifacts`, at most 500, least recently used evicted first) and bibliographic
// metadata per source file (`file_citations`). Every value is a bound parameter.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "store/sqlite.hpp"

namespace vexo::store {

inline constexpr std::int64_t kMaxArtifacts = 500;
// Lookups by many keys are split into statements of this many variables (SQLite's default cap
// is 999 in older builds).
inline constexpr std::size_t kVariablesPerStatement = 500;

// The first 16 hex digits of the SHA-256 of the distinct tokens in code-point order joined by " ".
std::string query_hash(const std::vector<std::string>& tokens);

struct ManifestFacts {
    std::string name;
    std::string chunks;  // as the manifest writes them
    std::string ingested_at;
};
// 16 hex digits that change whenever a source is added, removed or refreshed.
std::string corpus_version(std::vector<ManifestFacts> sources, std::int64_t total_chunks);

struct Remembered {
    std::string top_doc_ids_json;
    std::int64_t hit_count = 0;
};

struct Artifact {
    std::string query_hash;
    sql::Value query_text, answer_text, sources_cited, corpus_version, chunks_processed, batches, hit_count,
        created_at, query_tokens;
};

struct SimilarHit {
    std::size_t index;  // into the candidates
    double score;
};

// The candidate whose token set has the largest IDF-weighted Jaccard score with the query's
// (strictly larger wins, so ties go to the first); nullopt when none shares a term or the best
// score is under the threshold.
std::optional<SimilarHit> most_similar(const std::set<std::string>& query_tokens,
                                       const std::vector<std::set<std::string>>& candidates,
                                       const std::function<double(const std::string&)>& weight, double threshold);

struct CitationRow {
    std::string source_file;
    // author, author_short, year, title, doi, arxiv_id, journal, pages, bibtex_key, raw_bibtex
    std::vector<sql::Value> columns;
};

class LearnedStateDb {
public:
    explicit LearnedStateDb(std::shared_ptr<sql::Connection> conn) : conn_(std::move(conn)) {}

    // One upsert: concurrent calls for the same new query each count, and none fails on the key.
    void remember(const std::string& hash, const sql::Value& query, const std::string& ids_json,
                  const sql::Value& confidence, const std::string& now);
    std::optional<Remembered> recall(const std::string& hash);

    // Replaces the row of the hash and evicts past the cap, in one transaction.
    void store_artifact(const Artifact& row);
    void evict_artifacts();
    std::optional<Artifact> artifact(const std::string& hash);
    // Every artifact with a term set, in the table's order.
    std::vector<Artifact> artifacts_with_tokens();
    void count_artifact_hit(const std::string& hash, const std::string& now);

    // All rows or none.
    void store_citations(const std::vector<CitationRow>& rows);
    std::optional<CitationRow> citation(const std::string& source_file);
    std::vector<CitationRow> citations(const std::vector<std::string>& source_files);

private:
    void evict_locked();
    std::shared_ptr<sql::Connection> conn_;
};

}  // namespace vexo::store
