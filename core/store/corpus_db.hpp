// The corpus database: the schema of corpus.db and the statements of the corpus store's chunk
// operations. Each writing operation is one transaction of its own on the shared connection.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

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

// Creates the data directory with its missing parents (an existing one is kept).
void create_data_dir(const std::string& path);

class CorpusDb {
public:
    // Opens corpus.db in data_dir and applies the settings, schema and migrations.
    static std::shared_ptr<sql::Connection> open(const std::string& data_dir);
    explicit CorpusDb(std::shared_ptr<sql::Connection> conn) : conn_(std::move(conn)) {}

    std::int64_t count_chunks();
    std::int64_t count_source_chunks(const std::string& source_name);
    // Insert-or-replace of every row in one statement execution and one commit; rolled back
    // whole when a row fails.
    void write_chunks(const std::string& source_name, std::vector<ChunkRow> rows);
    void delete_source_chunks(const std::string& source_name);
    // Deletes every chunk and every stored answer in one transaction.
    void delete_all_chunks_and_artifacts();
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
