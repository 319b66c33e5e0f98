/*
 * Opens and shapes the corpus database in a data directory: it creates the file with owner-only
 * rights, applies connection settings, creates or migrates every table and index, then wires in
 * the chunk journal and file-stamp tables. CorpusDb then serves the store's reads, most of them
 * through the connection's reader so they see the last commit without waiting for a writer, and
 * its writes, each in a transaction on the main connection. The source manifest keeps one ordered
 * row per named source, and the manifest, chunk and memory counts together make up the content
 * stamp used to tell whether anything has changed.
 */
#include "store/corpus_db.hpp"
#include "store/sql_values.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <unordered_set>

#include "common/files.hpp"
#include "common/json.hpp"
#include "common/json_writer.hpp"
#include "common/text.hpp"
#include "store/chunk_log.hpp"
#include "store/data_directory.hpp"
#include "store/file_rows.hpp"
#include "store/read_limits.hpp"
#include "store/stored_names.hpp"

namespace vexo::store {

namespace {

// WAL lets reads proceed while one writer writes; the negative cache_size is in KiB (about 64 MB),
// and mmap_size allows 256 MiB of memory mapping.
constexpr const char* kSettings[] = {
    "PRAGMA journal_mode=WAL",
    "PRAGMA synchronous=NORMAL",
    "PRAGMA cache_size=-64000",
    "PRAGMA temp_store=MEMORY",
    "PRAGMA mmap_size=268435456",
};

// A search's reads are a few rows by key: the reader keeps SQLite's default page cache.
constexpr const char* kReaderSettings[] = {
    "PRAGMA temp_store=MEMORY",
    "PRAGMA mmap_size=268435456",
};

// `chunks` is keyed by doc_id; its file_mtime column comes only from the migration below, so new
// and old databases end up alike.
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

// Memory lookups by tag, session, newest first and expiry each have an index.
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

// Created after the migrations, alongside the chunk lookups by source name and file and the
// artifact eviction order by oldest use and fewest hits.
constexpr const char* kChunkIndexes[] = {
    "CREATE INDEX IF NOT EXISTS idx_chunks_source_name ON chunks (source_name)",
    "CREATE INDEX IF NOT EXISTS idx_chunks_source_name_file ON chunks (source_name, source_file)",
    "CREATE INDEX IF NOT EXISTS idx_artifacts_lru ON knowledge_artifacts (last_used ASC, hit_count ASC)",
    "CREATE INDEX IF NOT EXISTS idx_chunks_source_file ON chunks (source_file)",
};

// Gives 0 for no row, an empty row or a non-integer first value such as NULL.
std::int64_t first_integer(sql::Cursor& cursor) {
    auto row = cursor.fetchone();
    if (!row || row->empty()) return 0;
    if (auto* n = std::get_if<std::int64_t>(&(*row)[0])) return *n;
    return 0;
}

}  // namespace

// A name of only whitespace and the reserved memory source name are both rejected before anything
// is stored under them.
void check_source_name(const std::string& name) {
    if (text::strip(name).empty()) throw std::invalid_argument("a source name cannot be blank");
    if (name == MEMORY_SOURCE)
        throw std::invalid_argument(std::string("the source name '") + MEMORY_SOURCE +
                                    "' is reserved for agent memories");
}

void create_data_dir(const std::string& path) {
    files::make_private_dir(path);
    mark_data_directory(path);
}

namespace {

// A new corpus.db is made 0600 before SQLite opens it: its -wal and -shm files take its rights.
void create_private_file(const std::string& path) {
    // O_EXCL leaves an existing database untouched; if the open fails for any reason, SQLite
    // creates or opens the file itself below.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
}

}  // namespace

// Steps run in order: private file, open, writer wait, settings, schema, the one-time name
// conversion, and last the reader with its lighter settings.
std::shared_ptr<sql::Connection> CorpusDb::open(const std::string& data_dir) {
    std::string path = (std::filesystem::path(data_dir) / "corpus.db").string();
    create_private_file(path);
    auto conn = sql::Connection::open(path);
    // Another process's write (an ingest of a large folder) may hold the lock for long: a command
    // waits for it rather than failing, and says what it waits for once the wait is noticeable.
    conn->wait_for_writers(kWriterWaitSeconds, kWriterNoticeSeconds,
                           "  waiting for another process to finish writing " + path + " ...");
    for (auto stmt : kSettings) conn->execute(stmt);
    create_schema(*conn);
    store_names_as_text(*conn);  // a data directory of the last version: once
    conn->keep_reader({std::begin(kReaderSettings), std::end(kReaderSettings)});
    return conn;
}

// Any migration failure other than an Operational one (the expected duplicate column) is rethrown.
void CorpusDb::create_schema(sql::Connection& conn) {
    for (auto stmt : kTables) conn.execute(stmt);
    for (auto stmt : kMemoryIndexes) conn.execute(stmt);
    for (auto stmt : kMigrations) {
        try {
            conn.execute(stmt);
        } catch (const sql::Error& e) {
            if (e.kind != sql::ErrorKind::Operational) throw;
        }
    }
    for (auto stmt : kChunkIndexes) conn.execute(stmt);
    // Tables and indexes are committed before chunk_log::create, which opens its own transaction.
    conn.commit();
    chunk_log::create(conn);
    FileStampDb::create(conn);
    FileRows::create(conn);
}

std::int64_t CorpusDb::count_chunks() {
    // Counted on the reader, so the count is as of the last commit.
    return conn_->reading([](sql::Connection& reads) {
        ReadLimits unmapped(reads);
        return first_integer(*reads.execute("SELECT COUNT(*) FROM chunks"));
    });
}

// A missing value counts as 0; the query goes through the given function, so the same count can
// run against any connection.
std::int64_t count_memories_through(const std::function<std::optional<sql::Value>(const std::string& sql)>& first_value) {
    std::optional<sql::Value> count = first_value("SELECT COUNT(*) FROM memories");
    return count ? int_of(*count) : 0;
}

std::int64_t CorpusDb::count_memories() {
    // Each call reads one row from the reader connection; an empty row gives no value.
    return count_memories_through([this](const std::string& sql) -> std::optional<sql::Value> {
        auto row = conn_->reading([&](sql::Connection& reads) { return reads.execute(sql)->fetchone(); });
        if (!row || row->empty()) return std::nullopt;
        return (*row)[0];
    });
}

namespace {

// A row whose doc_id is also a memory id survives, even under the named source.
constexpr const char* kDeleteSourceRows =
    "DELETE FROM chunks WHERE source_name = ? AND doc_id NOT IN (SELECT memory_id FROM memories)";

}  // namespace

// True only when this call created the table.
bool CorpusDb::ensure_manifest_table() {
    if (table_exists("source_manifest")) return false;
    create_manifest_table(*conn_);
    return true;
}

void CorpusDb::create_manifest_table(sql::Connection& conn) {
    conn.execute(
        "CREATE TABLE IF NOT EXISTS source_manifest (name TEXT PRIMARY KEY, position INTEGER NOT NULL, "
        "path TEXT NOT NULL, entry TEXT NOT NULL)");
}

// Rows come in position order, the order in which names were first added.
std::vector<ManifestRow> CorpusDb::manifest() {
    std::vector<ManifestRow> out;
    auto rows = conn_->reading([](sql::Connection& reads) {
        return reads.execute("SELECT name, path, entry FROM source_manifest ORDER BY position")->fetchall();
    });
    for (auto& row : rows)
        out.push_back({text_of(row[0]), text_of(row[1]), text_of(row[2])});
    return out;
}

// Read on the main connection. Lists sources that have chunks but no manifest row, leaving out the
// memory source, with the first listed being the one whose oldest chunk has the lowest rowid. A
// count that is not an integer stays at its default.
std::vector<UnlistedSource> CorpusDb::unlisted_sources() {
    std::vector<UnlistedSource> out;
    auto rows = conn_->execute(
                         "SELECT source_name, COUNT(*), COUNT(DISTINCT source_file), MIN(source_file), "
                         "MAX(source_file) FROM chunks WHERE source_name != ? AND source_name NOT IN "
                         "(SELECT name FROM source_manifest) GROUP BY source_name ORDER BY MIN(rowid)",
                         positional({std::string(MEMORY_SOURCE)}))
                    ->fetchall();
    for (auto& row : rows) {
        UnlistedSource u;
        u.name = text_of(row[0]);
        if (auto* n = std::get_if<std::int64_t>(&row[1])) u.chunks = *n;
        if (auto* n = std::get_if<std::int64_t>(&row[2])) u.files = *n;
        u.first_file = text_of(row[3]);
        u.last_file = text_of(row[4]);
        out.push_back(std::move(u));
    }
    return out;
}

// A new name goes to the end: with positions 1, 2 and 5 it gets 6, and on an empty table 1. An
// existing name keeps its position, and only its path and entry change.
void upsert_manifest_entry(sql::Connection& db, const ManifestRow& row) {
    db.execute(
        "INSERT INTO source_manifest (name, position, path, entry) VALUES "
        "(?, (SELECT COALESCE(MAX(position), 0) + 1 FROM source_manifest), ?, ?) "
        "ON CONFLICT(name) DO UPDATE SET path = excluded.path, entry = excluded.entry",
        positional({row.name, row.path, row.entry_json}));
}

// BEGIN IMMEDIATE takes the write lock before any read. Deletes run first, so a name that is both
// deleted and upserted is re-added at the end; with nothing to do, no transaction opens.
void CorpusDb::merge_manifest(const std::vector<ManifestRow>& upserts, const std::vector<std::string>& deletes) {
    if (upserts.empty() && deletes.empty()) return;
    sql::Connection::Transaction txn(*conn_);
    conn_->execute("BEGIN IMMEDIATE");
    for (const auto& name : deletes) conn_->execute("DELETE FROM source_manifest WHERE name = ?", positional({name}));
    for (const auto& row : upserts) upsert_manifest_entry(*conn_, row);
    txn.commit();
}

// Text that does not parse, or is not a JSON object, comes back unchanged. Only "chunks" and
// "files" members already present are replaced; absent ones are not added.
std::string entry_with_counts(const std::string& entry_json, std::int64_t chunks, std::int64_t files) {
    std::optional<json::Value> entry = json::parse(entry_json);
    if (!entry || !entry->object()) return entry_json;
    auto members = std::make_shared<json::Object>(*entry->object());
    for (auto& [key, value] : *members) {
        if (key == "chunks") value = json::Value{json::Value::Number{std::to_string(chunks), true}};
        if (key == "files") value = json::Value{json::Value::Number{std::to_string(files), true}};
    }
    return json_writer::dumps(json::Value{members});
}

// Only a member already named key is replaced, and its new value is a JSON string; other input
// comes back unchanged.
std::string entry_with_text(const std::string& entry_json, const std::string& key, const std::string& value) {
    std::optional<json::Value> entry = json::parse(entry_json);
    if (!entry || !entry->object()) return entry_json;
    auto members = std::make_shared<json::Object>(*entry->object());
    for (auto& [name, member] : *members)
        if (name == key) member = json::Value{value};
    return json_writer::dumps(json::Value{members});
}

// Returns the number of chunk rows deleted. The manifest row goes even when no chunk was removed,
// and both deletes commit together under the write lock.
std::int64_t CorpusDb::remove_source(const std::string& name) {
    sql::Connection::Transaction txn(*conn_);
    conn_->execute("BEGIN IMMEDIATE");
    std::int64_t removed = conn_->execute(kDeleteSourceRows, positional({name}))->rowcount();
    conn_->execute("DELETE FROM source_manifest WHERE name = ?", positional({name}));
    txn.commit();
    return removed;
}

// SQLite's data_version changes when another connection commits to the file, so comparing two
// readings tells whether the rows may have changed.
std::int64_t CorpusDb::data_version() {
    auto cursor = conn_->execute("PRAGMA data_version");
    return first_integer(*cursor);
}

// No value when the database is busy or the result is not an integer.
std::optional<std::int64_t> CorpusDb::data_version_unless_busy() {
    auto row = conn_->first_row_unless_busy("PRAGMA data_version");
    if (!row) return std::nullopt;
    const auto* version = std::get_if<std::int64_t>(&(*row)[0]);
    return version ? std::optional<std::int64_t>(*version) : std::nullopt;
}

// Any change to the chunk count, the memory count, the newest memory update or any manifest name
// or entry changes the stamp. The three parts are read one after another, not in one snapshot.
ContentStamp CorpusDb::content_stamp() {
    ContentStamp stamp;
    stamp.chunks = count_chunks();
    auto row = conn_->reading([](sql::Connection& reads) {
        return reads.execute("SELECT COUNT(*), COALESCE(MAX(updated_at), '') FROM memories")->fetchone();
    });
    if (row) {
        if (auto* n = std::get_if<std::int64_t>(&(*row)[0])) stamp.memories = *n;
        stamp.memories_updated = text_of((*row)[1]);
    }
    for (auto& entry : manifest()) stamp.manifest += entry.name + '\n' + entry.entry_json + '\n';
    return stamp;
}

// One statement, committed on its own.
void CorpusDb::run_in_transaction(const char* sql, const sql::Params& params) {
    sql::Connection::Transaction txn(*conn_);
    conn_->execute(sql, params);
    txn.commit();
}

// Memories, remembered queries, citations, authority weights and project settings are kept. Tables
// that may not exist yet are checked first, so an older database does not fail here.
void CorpusDb::delete_all_chunks_and_artifacts() {
    sql::Connection::Transaction txn(*conn_);
    conn_->execute("DELETE FROM chunks");
    conn_->execute("DELETE FROM knowledge_artifacts");
    if (table_exists("source_manifest")) conn_->execute("DELETE FROM source_manifest");
    // With every row gone, no place is held and no stamp vouches for anything.
    for (const char* table : {"source_places", "file_places", "file_stamps"})
        if (table_exists(table)) conn_->execute(std::string("DELETE FROM ") + table);
    txn.commit();
}

// Artifacts stay but no longer carry a corpus version that can match.
void CorpusDb::mark_artifacts_stale() { run_in_transaction("UPDATE knowledge_artifacts SET corpus_version = 'stale'"); }

void CorpusDb::clear_artifacts() { run_in_transaction("DELETE FROM knowledge_artifacts"); }

// A missing chunk and one with empty text both give "".
std::string CorpusDb::chunk_text(const std::string& doc_id) {
    auto row = conn_->reading([&](sql::Connection& reads) {
        return reads.execute("SELECT text FROM chunks WHERE doc_id = ?", positional({doc_id}))->fetchone();
    });
    return row ? text_of((*row)[0]) : std::string{};
}

// The line is kept as the raw column value, which may be NULL.
std::optional<ChunkMeta> CorpusDb::chunk_meta(const std::string& doc_id) {
    auto row = conn_->reading([&](sql::Connection& reads) {
        return reads.execute("SELECT source_name, source_file, line FROM chunks WHERE doc_id = ?", positional({doc_id}))
            ->fetchone();
    });
    if (!row) return std::nullopt;
    return ChunkMeta{text_of((*row)[0]), text_of((*row)[1]), (*row)[2]};
}

// No ids means no query. Ids with no chunk are skipped, and rows come in SQLite's order, not input
// order.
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
    auto rows = conn_->reading([&](sql::Connection& reads) {
        return reads.execute(query, positional(std::move(values)))->fetchall();
    });
    for (auto& row : rows) {
        ChunkInfo info{text_of(row[0]), text_of(row[1]), text_of(row[2]), text_of(row[3]), text_of(row[4]), row[5]};
        // The COALESCE gives 1.0 when a file has no authority entry; a weight stored as an integer
        // is widened to double.
        if (with_authority) {
            if (auto* d = std::get_if<double>(&row[6])) info.authority_weight = *d;
            if (auto* n = std::get_if<std::int64_t>(&row[6])) info.authority_weight = static_cast<double>(*n);
        }
        out.push_back(std::move(info));
    }
    return out;
}

bool CorpusDb::table_exists(const std::string& name) {
    // Checked on the main connection against sqlite_master.
    auto cursor = conn_->execute("SELECT name FROM sqlite_master WHERE type='table' AND name=?", positional({name}));
    return cursor->fetchone().has_value();
}

// The caller steps the cursor over every chunk on the main connection.
std::unique_ptr<sql::Cursor> CorpusDb::corpus_rows() { return conn_->execute("SELECT doc_id, title, text FROM chunks"); }

}  // namespace vexo::store
