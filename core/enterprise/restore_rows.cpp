#include "enterprise/restore_rows.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <future>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "common/hex.hpp"
#include "common/text.hpp"
#include "common/timestamp.hpp"
#include "common/utf8.hpp"
#include "enterprise/audit.hpp"
#include "store/stored_names.hpp"
#include "enterprise/backup.hpp"
#include "enterprise/credentials.hpp"
#include "enterprise/raw_db.hpp"
#include "enterprise/store.hpp"
#include "query/term_graph.hpp"
#include "store/corpus_db.hpp"
#include "store/file_rows.hpp"
#include "store/file_stamps.hpp"
#include "store/sqlite.hpp"

namespace vexo::enterprise::backup {

namespace {

// ---- what a column may hold ---------------------------------------------------------------------

enum class Kind { Text, Integer, Number };  // Number: an integer or a real

// A check of a value's form beyond its type, and the words that say a value misses it.
struct Form {
    bool (*fits)(sqlite3_value*);
    const char* what;
};

struct Column {
    const char* name;
    Kind kind;
    bool nullable = false;
    bool added_later = false;  // by a migration: archives from before it lack the column
    const Form* form = nullptr;
    std::size_t max_chars = 0;  // 0: any length
    bool any_bytes = false;     // a file's name or what is made of it: the system's bytes, UTF-8 or not
    bool is_name = false;       // a name a caller gives: no control characters, as every route takes them

    Column null() const { return with([](Column& c) { c.nullable = true; }); }
    Column later() const { return with([](Column& c) { c.added_later = true; }); }
    Column shaped(const Form& f) const { return with([&](Column& c) { c.form = &f; }); }
    // No longer than the store's own operations take.
    Column at_most(std::size_t chars) const { return with([&](Column& c) { c.max_chars = chars; }); }
    Column of_names() const { return with([](Column& c) { c.any_bytes = true; }); }
    Column a_name() const { return with([](Column& c) { c.is_name = true; }); }

private:
    template <class F>
    Column with(F change) const {
        Column c = *this;
        change(c);
        return c;
    }
};

Column text(const char* name) { return {name, Kind::Text}; }
Column integer(const char* name) { return {name, Kind::Integer}; }
Column number(const char* name) { return {name, Kind::Number}; }

std::string_view text_value(sqlite3_value* v) {
    const auto* bytes = sqlite3_value_text(v);
    return {reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(sqlite3_value_bytes(v))};
}

// Password hashes, salts and key hashes: 32 bytes in lowercase hex, as the store writes them.
bool is_hex_32_bytes(sqlite3_value* v) {
    auto s = text_value(v);
    return s.size() == 64 && std::all_of(s.begin(), s.end(), text::is_lower_hex_digit);
}
bool is_a_role(sqlite3_value* v) { return is_role(std::string(text_value(v))); }
bool is_an_audit_role(sqlite3_value* v) {
    auto s = text_value(v);
    return s.empty() || s == "unknown" || is_role(std::string(s));
}
bool is_a_timestamp(sqlite3_value* v) { return timestamp::is_iso_utc(text_value(v)); }
bool is_a_flag(sqlite3_value* v) {
    auto n = sqlite3_value_int64(v);
    return n == 0 || n == 1;
}

const Form kSecretHash{is_hex_32_bytes, "is not a hash in the form this server writes (64 lowercase hex digits)"};
const Form kRole{is_a_role, "is not a role (viewer, editor or admin)"};
const Form kAuditRole{is_an_audit_role, "is not a role, unknown or empty"};
const Form kTimestamp{is_a_timestamp, "is not a timestamp in the form this server writes"};
const Form kFlag{is_a_flag, "is not 0 or 1"};

// ---- the tables a restore copies ----------------------------------------------------------------

struct Table {
    const char* name;
    bool required;
    std::vector<Column> columns;
};

// corpus.db: the store's tables, the manifest, file stamps and places, and the term graph's stored graph.
// The chunk journal and the term graph's working tables are not copied: they describe rows of
// another database, and the fresh file's new journal epoch makes all of it rebuild.
const std::vector<Table>& corpus_tables() {
    static const std::vector<Table> tables = {
        {"chunks", true,
         {text("doc_id").of_names(), text("title").of_names(), text("text"), text("source_name").of_names().a_name(),
          text("source_file").of_names(),
          integer("line").null(), number("file_mtime").null().later()}},
        {"remembered", true,
         {text("query_hash"), text("query_text"), text("top_doc_ids"), text("confidence"),
          number("hit_count").null(), text("last_used")}},
        {"knowledge_artifacts", true,
         {text("query_hash"), text("query_text"), text("answer_text"), text("sources_cited"), text("corpus_version"),
          number("chunks_processed"), number("batches"), number("hit_count").null(), text("created_at"),
          text("last_used"), text("query_tokens").later()}},
        {"file_citations", true,
         {text("source_file").of_names(), text("author").null(), text("author_short").null(), text("year").null(),
          text("title").null(), text("doi").null(), text("arxiv_id").null(), text("journal").null(),
          text("pages").null(), text("bibtex_key").null(), text("raw_bibtex").null()}},
        {"source_authority", true, {text("source_file").of_names(), number("weight"), text("category")}},
        {"project_config", true, {text("key"), text("value")}},
        {"memories", true,
         {text("memory_id"), text("text"), text("tags"), text("session_id").null(), text("source").null(),
          text("created_at"), text("updated_at"), text("expires_at").null(), text("supersedes").null(),
          text("superseded_by").null(), text("query_tokens").later(), number("recall_count").null().later(),
          text("last_recalled").null().later()}},
        {"source_manifest", false, {text("name").of_names().a_name(), number("position"), text("path").of_names(), text("entry")}},
        {"file_stamps", false,
         {text("source_name").of_names().a_name(), text("path").of_names(), integer("size"), integer("mtime_ns"), text("content_hash"),
          integer("stamped_ns"), integer("row_count").null().later(), integer("inode").null().later(),
          integer("ctime_ns").null().later(), integer("generation").null().later()}},
        // What a path means: a source's places and each file's, so the restored store's change
        // checks walk the same folders and find the same files.
        {"source_places", false, {text("name").of_names().a_name(), text("place").of_names(), text("path").of_names()}},
        {"file_places", false, {text("source_file").of_names(), text("place").of_names(), text("root").of_names()}},
        {"cooccurrence", false, {text("term1"), text("term2"), number("pmi")}},
        {"hub_terms", false, {text("term"), number("degree"), number("diversity")}},
    };
    return tables;
}

Column name_text(const char* name) { return text(name).at_most(kMaxNameChars).a_name(); }

// enterprise.db: every column, with the form and the length the store writes where a wrong one
// would lock administrators out or let a value through that no route could have written.
const std::vector<Table>& enterprise_tables() {
    static const std::vector<Table> tables = {
        {"organizations", true, {name_text("org_id"), name_text("name"), text("created_at").shaped(kTimestamp)}},
        {"users", true,
         {name_text("user_id"), name_text("org_id"), name_text("username"), text("password_hash").shaped(kSecretHash),
          text("salt").shaped(kSecretHash), text("role").shaped(kRole), text("created_at").shaped(kTimestamp),
          text("last_login").null().shaped(kTimestamp)}},
        {"api_keys", true,
         {text("key_hash").shaped(kSecretHash), text("key_prefix").at_most(kKeyPrefixChars), name_text("org_id"),
          name_text("user_id"), name_text("name"), text("permissions").null().at_most(kMaxPermissionsChars),
          text("created_at").shaped(kTimestamp), text("last_used").null().shaped(kTimestamp),
          integer("revoked").null().shaped(kFlag)}},
        // Merged with the live audit log when it is put in place (backup.hpp).
        {"audit_log", true,
         {integer("id"), text("timestamp").shaped(kTimestamp), text("org_id").null(), text("user_id").null(),
          text("username").null(), text("action"), text("resource").null(), text("detail").null(),
          text("ip").null(), text("role").null().later().shaped(kAuditRole)}},
    };
    return tables;
}

// ---- reading the image ----------------------------------------------------------------------------

struct Statement {
    Statement(sqlite3* db, const std::string& sql) {
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK)
            throw std::runtime_error(sqlite3_errmsg(db));
    }
    ~Statement() { sqlite3_finalize(stmt); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    sqlite3_stmt* stmt = nullptr;
};

std::string quoted(const char* identifier) { return std::string("\"") + identifier + "\""; }

// The image is a database SQLite accepts; this decides whether it is one of ours. Only real
// tables count: a view or a virtual table of a known name is not this system's.
bool has_table(Db& image, const std::string& member, const Table& table) {
    auto kinds = image.column("SELECT type FROM pragma_table_list WHERE schema = 'main' AND name = ? COLLATE NOCASE",
                              table.name);
    if (kinds.empty()) {
        if (table.required) throw ArchiveRefused(member + " is not a VEXO database: it has no table " + table.name);
        return false;
    }
    if (kinds[0] != "table")
        throw ArchiveRefused(member + " is not a VEXO database: " + table.name + " is a " + kinds[0] +
                             ", not a table");
    return true;
}

// The table's columns that the image holds, in the order of the table's list.
std::vector<const Column*> columns_present(Db& image, const std::string& member, const Table& table) {
    auto present = image.column("SELECT name FROM pragma_table_info(?)", table.name);
    std::vector<const Column*> out;
    for (const auto& column : table.columns) {
        bool found = std::any_of(present.begin(), present.end(),
                                 [&](const std::string& p) { return sqlite3_stricmp(p.c_str(), column.name) == 0; });
        if (found)
            out.push_back(&column);
        else if (!column.added_later)
            throw ArchiveRefused(member + " is not a VEXO database: table " + table.name + " has no column " +
                                 column.name);
    }
    return out;
}

// Why a value does not fit its column's type and form, or null when it does.
const char* form_misfit(const Column& column, sqlite3_value* v) {
    int type = sqlite3_value_type(v);
    if (type == SQLITE_NULL) return column.nullable ? nullptr : "is empty (NULL)";
    switch (column.kind) {
        case Kind::Text:
            if (type != SQLITE_TEXT) return "is not text";
            if (!column.any_bytes && !utf8::is_valid(text_value(v))) return "is not UTF-8 text";
            if (column.max_chars && text_value(v).size() > column.max_chars &&
                vexo::text::code_point_count(text_value(v)) > column.max_chars)
                return "is longer than this server's routes take";
            break;
        case Kind::Integer:
            if (type != SQLITE_INTEGER) return "is not an integer";
            break;
        case Kind::Number:
            if (type != SQLITE_INTEGER && type != SQLITE_FLOAT) return "is not a number";
            break;
    }
    if (column.form && !column.form->fits(v)) return column.form->what;
    return nullptr;
}

// "<column> <why>" when a value does not fit its column, or none. A name is held to the rule of
// the routes that take names, so an archive brings no name that no route would have taken.
std::optional<std::string> misfit(const Column& column, sqlite3_value* v) {
    if (const char* why = form_misfit(column, v)) return std::string(column.name) + " " + why;
    if (column.is_name && sqlite3_value_type(v) == SQLITE_TEXT)
        return vexo::text::control_character_problem(column.name, text_value(v));
    return std::nullopt;
}

// Copies the rows of one table, checking every value; the fresh table's own constraints (keys,
// NOT NULL, UNIQUE) refuse what they refuse.
void copy_table(Db& image, Db& fresh, const std::string& member, const Table& table) {
    auto columns = columns_present(image, member, table);
    std::string names, slots;
    for (const Column* c : columns) {
        names += (names.empty() ? "" : ", ") + quoted(c->name);
        slots += slots.empty() ? "?" : ", ?";
    }
    Statement read(image.get(), "SELECT " + names + " FROM main." + quoted(table.name));
    Statement write(fresh.get(), "INSERT INTO main." + quoted(table.name) + " (" + names + ") VALUES (" + slots + ")");
    std::int64_t row = 0;
    int rc;
    while ((rc = sqlite3_step(read.stmt)) == SQLITE_ROW) {
        ++row;
        for (std::size_t i = 0; i < columns.size(); ++i) {
            sqlite3_value* value = sqlite3_column_value(read.stmt, static_cast<int>(i));
            if (auto why = misfit(*columns[i], value))
                throw ArchiveRefused(member + ": table " + table.name + ", row " + std::to_string(row) + ": " + *why);
            sqlite3_bind_value(write.stmt, static_cast<int>(i) + 1, value);
        }
        if (sqlite3_step(write.stmt) != SQLITE_DONE)
            throw ArchiveRefused(member + ": table " + table.name + ", row " + std::to_string(row) +
                                 " does not fit this server's schema: " + sqlite3_errmsg(fresh.get()));
        sqlite3_reset(write.stmt);
    }
    if (rc != SQLITE_DONE) throw ArchiveRefused(member + " cannot be read: " + sqlite3_errmsg(image.get()));
}

// ---- building the fresh database ------------------------------------------------------------------

// The image as the restore reads it: nothing of its schema runs (no function a view or trigger
// names, no writes), and damaged pages are errors rather than guesses.
std::unique_ptr<Db> open_image(const std::string& image_path, const char* vfs) {
    auto image = std::make_unique<Db>(image_path, SQLITE_OPEN_READONLY, vfs);
    sqlite3_db_config(image->get(), SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    sqlite3_db_config(image->get(), SQLITE_DBCONFIG_ENABLE_TRIGGER, 0, nullptr);
    sqlite3_db_config(image->get(), SQLITE_DBCONFIG_ENABLE_VIEW, 0, nullptr);
    image->exec("PRAGMA trusted_schema=OFF");
    image->exec("PRAGMA cell_size_check=ON");
    return image;
}

using Present = std::vector<const Table*>;

bool holds(const Present& present, std::string_view table) {
    return std::any_of(present.begin(), present.end(), [&](const Table* t) { return table == t->name; });
}

// The fresh file with the schema the stores give a new database, made by their own code.
void create_schema(const std::string& name, const Present& present, const std::string& fresh_path, int page_size) {
    auto conn = sql::Connection::open(fresh_path);
    // Nobody sees the file before it is copied into the live database, which syncs what it takes.
    conn->execute("PRAGMA synchronous=OFF");
    conn->execute("PRAGMA journal_mode=MEMORY");
    if (page_size > 0) conn->execute("PRAGMA page_size=" + std::to_string(page_size));
    if (name == "enterprise.db") {
        Store(conn).create_tables();
    } else {
        store::CorpusDb::create_schema(*conn);
        // Tables the stores add on first use, made here only when the archive has them.
        if (holds(present, "source_manifest")) {
            sql::Connection::Transaction txn(*conn);
            store::CorpusDb::create_manifest_table(*conn);
            store::FileStampDb::forget_with_manifest(*conn);
            store::FileRows::forget_with_manifest(*conn);
            txn.commit();
        }
        if (holds(present, "cooccurrence") || holds(present, "hub_terms")) query::create_graph_tables(*conn);
    }
    conn->close();
}

// Copying fills a file nobody else sees yet: no journal, no syncs, no triggers (the chunk
// journal starts empty, with the new epoch the schema code drew).
std::unique_ptr<Db> open_fresh(const std::string& fresh_path) {
    auto fresh = std::make_unique<Db>(fresh_path, SQLITE_OPEN_READWRITE);
    sqlite3_db_config(fresh->get(), SQLITE_DBCONFIG_ENABLE_TRIGGER, 0, nullptr);
    fresh->exec("PRAGMA journal_mode=OFF");
    fresh->exec("PRAGMA synchronous=OFF");
    fresh->exec("PRAGMA foreign_keys=OFF");  // checked as a whole once every table is in
    fresh->exec("PRAGMA locking_mode=EXCLUSIVE");
    fresh->exec("PRAGMA cache_size=-8192");      // index pages stay in memory while rows stream in
    return fresh;
}

// SQLite's structural check of the image (every page used once, every b-tree whole): a damaged
// tree could hide rows from the copy's scan without an error. "ok" or the first problem.
std::string structure_verdict(const std::string& image_path, const char* vfs) {
    auto image = open_image(image_path, vfs);
    auto verdict = image->column("PRAGMA quick_check");
    return verdict.empty() ? "no verdict" : verdict[0];
}

void check_header_values(Db& image, const std::string& member) {
    if (image.pragma_number("application_id") != 0) throw ArchiveRefused(member + " is another application's database");
    if (member == "enterprise.db" && (image.pragma_number("user_version") & ~kBootstrappedMark))
        throw ArchiveRefused(member + " carries a version mark this server does not write");
}

void check_enterprise_rows(Db& fresh, const std::string& member) {
    if (!fresh.column("PRAGMA foreign_key_check").empty())
        throw ArchiveRefused(member + " has rows that point at users or organisations it does not hold");
    // Every hash is in the form the store writes, so an admin row is one that can sign in.
    // Restoring a store nobody can sign in to would lock every administrator out, and reopen the
    // first-run set-up to whoever asks first after a restart.
    if (fresh.column("SELECT user_id FROM users WHERE role = 'admin' LIMIT 1").empty())
        throw ArchiveRefused(member + " has no admin user: restoring it would lock every administrator out");
}

}  // namespace

std::int64_t rebuild_database(const std::string& name, const std::string& image_path, const char* image_vfs,
                              const std::string& fresh_path, int page_size) {
    const bool enterprise = name == "enterprise.db";
    try {
        auto image = open_image(image_path, image_vfs);
        check_header_values(*image, name);
        const auto& tables = enterprise ? enterprise_tables() : corpus_tables();
        Present present;
        for (const auto& table : tables)
            if (has_table(*image, name, table)) present.push_back(&table);
        // Checked on a second connection while the rows are copied: it costs no waiting.
        auto structure = std::async(std::launch::async, structure_verdict, image_path, image_vfs);
        create_schema(name, present, fresh_path, page_size);
        auto fresh = open_fresh(fresh_path);
        fresh->exec("BEGIN");
        for (const Table* table : present)
            copy_table(*image, *fresh, name, *table);
        if (auto verdict = structure.get(); verdict != "ok")
            throw ArchiveRefused(name + " fails the SQLite integrity check: " + verdict);
        if (enterprise) {
            check_enterprise_rows(*fresh, name);
            fresh->exec(kFillAuditRoles);  // an archive from before rows recorded their caller's role
            fresh->exec("PRAGMA user_version = " +
                        std::to_string(image->pragma_number("user_version") & kBootstrappedMark));
        }
        fresh->exec("COMMIT");
        fresh.reset();  // its exclusive lock goes with it
        // Names an older archive kept as the system's bytes become their text, as opening its
        // store would make them.
        const std::int64_t written_with = image->pragma_number("user_version");
        if (!enterprise) store::take_names_of(*sql::Connection::open(fresh_path), written_with);
        return written_with;
    } catch (const ArchiveRefused&) {
        throw;
    } catch (const std::exception& e) {
        throw ArchiveRefused(name + " is not a usable SQLite database: " + e.what());
    }
}

}  // namespace vexo::enterprise::backup
