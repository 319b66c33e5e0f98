// The corpus store's core (core/store): what a data directory keeps and the code that keeps it.
// This header is its entrance; where the rest lives:
//
// Storage
// - sqlite.hpp: the one SQLite connection every store of the process shares (the transaction
//   rule of Python's sqlite3, one gate per connection, a reader that never waits for a writer).
// - sql_values.hpp: conversions between C++ values and SQLite's. read_limits.hpp: reads that pass
//   over many pages without keeping them resident.
// - data_directory.hpp: how every walk knows a data directory (its marker, or corpus.db beside
//   sources.json), so none is ever read as documents.
// - stored_names.hpp: names kept as their text (common/name_text.hpp) in every column that holds
//   one; a data directory or archive of the last version, which kept bytes, rewritten once.
// - write_turn.hpp: one process at a time writes rows and brings the term graph up to them.
// Rows and whose they are
// - corpus_db.hpp (this one): the schema of corpus.db and the chunk operations: adds, lookups,
//   counts, the manifest table, stored answers' stale marks.
// - file_rows.hpp: which rows a source holds (the identity model, on one page) and the writes of
//   an ingested path, a refresh and a removal, each one transaction.
// - source_identity.hpp: the one decision every walk asks (ingest, change check, listing): what
//   goes of the files held, which roots keep their rows on a guess.
// - place.hpp: what a path names (the path rule); an address's place is common/address_place.hpp.
// - file_stamps.hpp: size, time and hash per file, so an unchanged file is not read again.
// - directory_sources.hpp: the change check of directory sources, which the refresh and the
//   watcher act on.
// - source_workflows.hpp: adding, refreshing and removing as workflows: the rows first, then the
//   manifest, the count, the index, the stored answers and sources.json, in a fixed order.
// The index, and other processes
// - chunk_log.hpp: the journal of row changes, written by triggers, that whatever is built from
//   the rows replays.
// - index_sync.hpp: an index's position in the journal, and the index file that carries it.
// - index_catch_up.hpp: replay, else load the file, else build from every row; the file written
//   when it lags.
// - foreign_commits.hpp: what this process knows of other processes' commits, and the lock order.
// What use teaches
// - learned_state.hpp: remembered queries, stored answers, file citations.
// - authority.hpp: source authority weights. project_config.hpp: project settings.
//   memories.hpp: agent memories.
//
// Each writing operation of this header is one transaction of its own on the shared connection.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "store/file_stamps.hpp"
#include "store/sqlite.hpp"

namespace vexo::store {

// One row of `chunks` as an add writes it.
// Values are kept as given, as Python's sqlite3 would bind them.
struct ChunkRow {
    sql::Value doc_id;
    sql::Value title;
    sql::Value text;
    sql::Value source_file;
    sql::Value line;        // NULL when the record has none
    sql::Value file_mtime;  // NULL when the record has none
};

struct ChunkInfo {
    std::string doc_id;
    std::string title;
    std::string text;
    std::string source_name;
    std::string source_file;
    sql::Value line;
    double authority_weight = 1.0;  // filled only by lookups with authority
};

struct ChunkMeta {
    std::string source_name;
    std::string source_file;
    sql::Value line;
};

// One source of the manifest as corpus.db keeps it: the entry is the JSON text of the source's
// manifest entry, `path` the path or address it was ingested from.
struct ManifestRow {
    std::string name;
    std::string path;
    std::string entry_json;
};

// Chunk rows under a source name that the manifest does not list (left by an older version
// that kept the manifest only in sources.json).
struct UnlistedSource {
    std::string name;
    std::int64_t chunks = 0;
    std::int64_t files = 0;
    std::string first_file;
    std::string last_file;
};

// What changes when another process adds or removes sources or memories.
struct ContentStamp {
    std::int64_t chunks = 0;
    std::int64_t memories = 0;
    std::string memories_updated;
    std::string manifest;
    bool operator==(const ContentStamp&) const = default;
};

// How long a store's connection waits for another process's write lock, and after how long it
// says so.
inline constexpr double kWriterWaitSeconds = 120.0;
inline constexpr double kWriterNoticeSeconds = 2.0;

// The source name of agent memories' chunk rows; no ingested source may take it.
inline constexpr const char* MEMORY_SOURCE = "agent_memory";

// Throws std::invalid_argument for a blank source name or the memory namespace.
void check_source_name(const std::string& name);

// Creates the data directory with its missing parents; the directory and the files in it are
// kept private to their owner (0700 and 0600), existing ones tightened. It is marked as a data
// directory (data_directory.hpp), so no walk reads it as documents.
void create_data_dir(const std::string& path);

// The number of agent memories through a connection that runs one statement and gives the first
// value of its first row (none: no row): the store's own, or one a caller put in its place.
// Anything but a number counts as 0.
std::int64_t count_memories_through(const std::function<std::optional<sql::Value>(const std::string& sql)>& first_value);

// A manifest entry's JSON text with its chunks and files replaced, every other member as it was.
std::string entry_with_counts(const std::string& entry_json, std::int64_t chunks, std::int64_t files);
// The same with one text member replaced.
std::string entry_with_text(const std::string& entry_json, const std::string& key, const std::string& value);
// Inserts or replaces one manifest entry (a new name goes last), in the caller's transaction.
void upsert_manifest_entry(sql::Connection& db, const ManifestRow& row);

class CorpusDb {
public:
    // Opens corpus.db in data_dir and applies the settings, schema and migrations.
    static std::shared_ptr<sql::Connection> open(const std::string& data_dir);
    // The tables, indexes, migrations, chunk journal and file stamps that open() gives a database
    // (not the manifest, which ensure_manifest_table adds); commits. A restore builds with it too.
    static void create_schema(sql::Connection& conn);
    // The manifest table alone, in the caller's transaction.
    static void create_manifest_table(sql::Connection& conn);
    explicit CorpusDb(std::shared_ptr<sql::Connection> conn) : conn_(std::move(conn)) {}

    // The counts, the manifest and the lookups by id read the last commit through the
    // connection's reader (unless the calling thread is inside the connection), so they never
    // wait for another thread's write.
    std::int64_t count_chunks();
    // Memories, superseded ones included.
    std::int64_t count_memories();
    // Deletes every chunk, every stored answer and the manifest in one transaction.
    void delete_all_chunks_and_artifacts();

    // The manifest lives in corpus.db, written in the same transaction as the rows it counts,
    // so a crash can never leave sources listed without their rows or rows without a source.
    // Creates the manifest table when missing; true when it had to (a data directory made by
    // an older version, whose sources.json is then imported).
    bool ensure_manifest_table();
    std::vector<ManifestRow> manifest();
    std::vector<UnlistedSource> unlisted_sources();
    // Upserts and deletes manifest entries in one transaction; new names go last, in order.
    void merge_manifest(const std::vector<ManifestRow>& upserts, const std::vector<std::string>& deletes);
    // Deletes a source's rows (never memory rows) and its manifest entry in one transaction;
    // returns the number of rows deleted.
    std::int64_t remove_source(const std::string& name);
    // SQLite's data_version: it moves when another connection commits a change.
    std::int64_t data_version();
    // The same when no other thread of the process is inside the connection; nullopt, without
    // waiting, while one is (a write of this process is under way).
    std::optional<std::int64_t> data_version_unless_busy();
    ContentStamp content_stamp();
    void mark_artifacts_stale();
    void clear_artifacts();

    std::string chunk_text(const std::string& doc_id);
    std::optional<ChunkMeta> chunk_meta(const std::string& doc_id);
    std::vector<ChunkInfo> chunks_batch(const std::vector<std::string>& doc_ids, bool with_authority);
    bool table_exists(const std::string& name);
    // Every row of `chunks` as (doc_id, title, text), in the database's order.
    std::unique_ptr<sql::Cursor> corpus_rows();

private:
    void run_in_transaction(const char* sql, const sql::Params& params = {});
    std::shared_ptr<sql::Connection> conn_;
};

}  // namespace vexo::store
