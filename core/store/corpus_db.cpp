#include "store/corpus_db.hpp"

#include <filesystem>

namespace vexo::store {

namespace {

constexpr const char* kSettings[] = {
    "PRAGMA journal_mode=WAL",
    "PRAGMA synchronous=NORMAL",
    "PRAGMA cache_size=-64000",
    "PRAGMA temp_store=MEMORY",
    "PRAGMA mmap_size=268435456",
};

constexpr const char* kTables[] = {
    "CREATE TABLE IF NOT EXISTS chunks (doc_id TEXT PRIMARY KEY, title TEXT NOT NULL, text TEXT NOT NULL, "
    "source_name TEXT NOT NULL, source_file TEXT NOT NULL, line INTEGER)",
    "CREATE TABLE IF NOT EXISTS remembered (query_hash TEXT PRIMARY KEY, query_text TEXT NOT NULL, "
    "top_doc_ids TEXT NOT NULL, confidence TEXT NOT NULL, hit_count INTEGER DEFAULT 1, last_used TEXT NOT NULL)",
    "CREATE TABLE IF NOT EXISTS knowledge_artifacts (query_hash TEXT PRIMARY KEY, query_text TEXT NOT NULL, "
    "answer_text TEXT NOT NULL, sources_cited TEXT NOT NULL, corpus_version TEXT NOT NULL, "
    "chunks_processed INTEGER NOT NULL, batches INTEGER NOT NULL, hit_count INTEGER DEFAULT 0, "
    "created_at TEXT NOT NULL, last_used TEXT NOT NULL, query_tokens TEXT NOT NULL DEFAULT '')",
    "CREATE TABLE IF NOT EXISTS file_citations (source_file TEXT PRIMARY KEY, author TEXT, author_short TEXT, "
    "year TEXT, title TEXT, doi TEXT, arxiv_id TEXT, journal TEXT, pages TEXT, bibtex_key TEXT, raw_bibtex TEXT)",
    "CREATE TABLE IF NOT EXISTS source_authority (source_file TEXT PRIMARY KEY, weight REAL NOT NULL DEFAULT 1.0, "
    "category TEXT NOT NULL DEFAULT 'general')",
    "CREATE TABLE IF NOT EXISTS project_config (key TEXT PRIMARY KEY, value TEXT NOT NULL)",
    "CREATE TABLE IF NOT EXISTS memories (memory_id TEXT PRIMARY KEY, text TEXT NOT NULL, "
    "tags TEXT NOT NULL DEFAULT '[]', session_id TEXT, source TEXT DEFAULT 'agent', created_at TEXT NOT NULL, "
    "updated_at TEXT NOT NULL, expires_at TEXT, supersedes TEXT, superseded_by TEXT, "
    "query_tokens TEXT NOT NULL DEFAULT '', recall_count INTEGER DEFAULT 0, last_recalled TEXT)",
};

constexpr const char* kMemoryIndexes[] = {
    "CREATE INDEX IF NOT EXISTS idx_memories_tags ON memories (tags)",
    "CREATE INDEX IF NOT EXISTS idx_memories_session ON memories (session_id)",
    "CREATE INDEX IF NOT EXISTS idx_memories_created ON memories (created_at DESC)",
    "CREATE INDEX IF NOT EXISTS idx_memories_expires ON memories (expires_at)",
};

// Column additions for databases made before the column existed; on a current database each
// fails with a duplicate-column error, which is expected.
constexpr const char* kMigrations[] = {
    "ALTER TABLE knowledge_artifacts ADD COLUMN query_tokens TEXT NOT NULL DEFAULT ''",
    "ALTER TABLE chunks ADD COLUMN file_mtime REAL",
};

constexpr const char* kChunkIndexes[] = {
    "CREATE INDEX IF NOT EXISTS idx_chunks_source_name ON chunks (source_name)",
    "CREATE INDEX IF NOT EXISTS idx_chunks_source_name_file ON chunks (source_name, source_file)",
    "CREATE INDEX IF NOT EXISTS idx_artifacts_lru ON knowledge_artifacts (last_used ASC, hit_count ASC)",
    "CREATE INDEX IF NOT EXISTS idx_chunks_source_file ON chunks (source_file)",
};

sql::Params positional(std::vector<sql::Value> values) {
    sql::Params p;
    p.positional = std::move(values);
    return p;
}

std::int64_t first_integer(sql::Cursor& cursor) {
    auto row = cursor.fetchone();
    if (!row || row->empty()) return 0;
    if (auto* n = std::get_if<std::int64_t>(&(*row)[0])) return *n;
    return 0;
}

std::string text_of(const sql::Value& v) {
    if (auto* s = std::get_if<std::string>(&v)) return *s;
    return {};
}

}  // namespace

void create_data_dir(const std::string& path) { std::filesystem::create_directories(path); }

std::shared_ptr<sql::Connection> CorpusDb::open(const std::string& data_dir) {
    auto conn = sql::Connection::open((std::filesystem::path(data_dir) / "corpus.db").string());
    for (auto stmt : kSettings) conn->execute(stmt);
    for (auto stmt : kTables) conn->execute(stmt);
    for (auto stmt : kMemoryIndexes) conn->execute(stmt);
    for (auto stmt : kMigrations) {
        try {
            conn->execute(stmt);
        } catch (const sql::Error& e) {
            if (e.kind != sql::ErrorKind::Operational) throw;
        }
    }
    for (auto stmt : kChunkIndexes) conn->execute(stmt);
    conn->commit();
    return conn;
}

std::int64_t CorpusDb::count_chunks() {
    auto cursor = conn_->execute("SELECT COUNT(*) FROM chunks");
    return first_integer(*cursor);
}

std::int64_t CorpusDb::count_source_chunks(const std::string& source_name) {
    auto cursor = conn_->execute("SELECT COUNT(*) FROM chunks WHERE source_name = ?", positional({source_name}));
    return first_integer(*cursor);
}

void CorpusDb::write_chunks(const std::string& source_name, std::vector<ChunkRow> rows) {
    std::vector<sql::Params> params;
    params.reserve(rows.size());
    for (auto& r : rows) {
        // Moved, not copied: a large batch's texts are held once.
        sql::Params& p = params.emplace_back();
        p.positional.reserve(7);
        for (sql::Value* v : {&r.doc_id, &r.title, &r.text}) p.positional.push_back(std::move(*v));
        p.positional.emplace_back(source_name);
        for (sql::Value* v : {&r.source_file, &r.line, &r.file_mtime}) p.positional.push_back(std::move(*v));
    }
    rows.clear();
    sql::Connection::Transaction txn(*conn_);
    conn_->executemany(
        "INSERT OR REPLACE INTO chunks (doc_id, title, text, source_name, source_file, line, file_mtime) "
        "VALUES (?, ?, ?, ?, ?, ?, ?)",
        params);
    txn.commit();
}

void CorpusDb::run_in_transaction(const char* sql, const sql::Params& params) {
    sql::Connection::Transaction txn(*conn_);
    conn_->execute(sql, params);
    txn.commit();
}

void CorpusDb::delete_source_chunks(const std::string& source_name) {
    run_in_transaction("DELETE FROM chunks WHERE source_name = ?", positional({source_name}));
}

void CorpusDb::delete_all_chunks_and_artifacts() {
    sql::Connection::Transaction txn(*conn_);
    conn_->execute("DELETE FROM chunks");
    conn_->execute("DELETE FROM knowledge_artifacts");
    txn.commit();
}

void CorpusDb::mark_artifacts_stale() { run_in_transaction("UPDATE knowledge_artifacts SET corpus_version = 'stale'"); }

void CorpusDb::clear_artifacts() { run_in_transaction("DELETE FROM knowledge_artifacts"); }

std::string CorpusDb::chunk_text(const std::string& doc_id) {
    auto row = conn_->execute("SELECT text FROM chunks WHERE doc_id = ?", positional({doc_id}))->fetchone();
    return row ? text_of((*row)[0]) : std::string{};
}

std::optional<ChunkMeta> CorpusDb::chunk_meta(const std::string& doc_id) {
    auto row = conn_->execute("SELECT source_name, source_file, line FROM chunks WHERE doc_id = ?",
                              positional({doc_id}))
                   ->fetchone();
    if (!row) return std::nullopt;
    return ChunkMeta{text_of((*row)[0]), text_of((*row)[1]), (*row)[2]};
}

std::vector<ChunkInfo> CorpusDb::chunks_batch(const std::vector<std::string>& doc_ids, bool with_authority) {
    if (doc_ids.empty()) return {};
    std::string placeholders;
    std::vector<sql::Value> values;
    for (const auto& id : doc_ids) {
        placeholders += placeholders.empty() ? "?" : ",?";
        values.emplace_back(id);
    }
    std::string query =
        with_authority
            ? "SELECT c.doc_id, c.title, c.text, c.source_name, c.source_file, c.line, COALESCE(a.weight, 1.0) "
              "FROM chunks c LEFT OUTER JOIN source_authority a ON a.source_file = c.source_file "
              "WHERE c.doc_id IN (" + placeholders + ")"
            : "SELECT doc_id, title, text, source_name, source_file, line FROM chunks WHERE doc_id IN (" +
                  placeholders + ")";
    std::vector<ChunkInfo> out;
    for (auto& row : conn_->execute(query, positional(std::move(values)))->fetchall()) {
        ChunkInfo info{text_of(row[0]), text_of(row[1]), text_of(row[2]), text_of(row[3]), text_of(row[4]), row[5]};
        if (with_authority) {
            if (auto* d = std::get_if<double>(&row[6])) info.authority_weight = *d;
            if (auto* n = std::get_if<std::int64_t>(&row[6])) info.authority_weight = static_cast<double>(*n);
        }
        out.push_back(std::move(info));
    }
    return out;
}

bool CorpusDb::table_exists(const std::string& name) {
    auto cursor = conn_->execute("SELECT name FROM sqlite_master WHERE type='table' AND name=?", positional({name}));
    return cursor->fetchone().has_value();
}

std::unique_ptr<sql::Cursor> CorpusDb::corpus_rows() { return conn_->execute("SELECT doc_id, title, text FROM chunks"); }

}  // namespace vexo::store
