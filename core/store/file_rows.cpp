#include "store/file_rows.hpp"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <functional>
#include <unordered_map>
#include <unordered_set>

#include "ingest/ingest.hpp"
#include "store/sql_values.hpp"

namespace vexo::store {

namespace {

constexpr const char* kTables[] = {
    "CREATE TABLE IF NOT EXISTS source_places (name TEXT NOT NULL, place TEXT NOT NULL, path TEXT NOT NULL, "
    "PRIMARY KEY (name, place))",
    "CREATE TABLE IF NOT EXISTS file_places (source_file TEXT PRIMARY KEY, place TEXT NOT NULL, root TEXT NOT NULL)",
    "CREATE INDEX IF NOT EXISTS idx_file_places_place ON file_places (place)",
    "CREATE INDEX IF NOT EXISTS idx_file_places_root ON file_places (root)",
};

bool is_address(const std::string& path) {
    return path.rfind("http://", 0) == 0 || path.rfind("https://", 0) == 0;
}

std::string working_folder() {
    char buffer[PATH_MAX];
    return ::getcwd(buffer, sizeof buffer) ? std::string(buffer) : std::string("/");
}

// The absolute form of a path text with ".", ".." and repeated or trailing slashes taken out.
std::string normalised_absolute(const std::string& path) {
    std::string whole = !path.empty() && path[0] == '/' ? path : working_folder() + "/" + path;
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= whole.size()) {
        std::size_t slash = whole.find('/', start);
        if (slash == std::string::npos) slash = whole.size();
        std::string part = whole.substr(start, slash - start);
        if (part == "..") {
            if (!parts.empty()) parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(std::move(part));
        }
        start = slash + 1;
    }
    std::string out;
    for (const auto& part : parts) out += "/" + part;
    return out.empty() ? "/" : out;
}

std::string with_slash(const std::string& path) { return !path.empty() && path.back() == '/' ? path : path + "/"; }

// The rows of the name that belong to one of its paths: files read under that path or lying in
// its place, and, among rows older versions wrote without places, files at or below the path's
// text or its place.
constexpr const char* kUnderRoot =
    "FROM chunks c LEFT JOIN file_places f ON f.source_file = c.source_file "
    "WHERE c.source_name = ?1 AND (f.root = ?2 OR f.place = ?2 OR substr(f.place, 1, length(?5)) = ?5 "
    "OR (f.source_file IS NULL AND (c.source_file IN (?3, ?2) OR substr(c.source_file, 1, length(?4)) = ?4 "
    "OR substr(c.source_file, 1, length(?5)) = ?5)))";

sql::Params under_root_params(const std::string& name, const std::string& path, const std::string& place) {
    return positional({name, place, path, with_slash(path), with_slash(place)});
}

std::vector<std::string> files_under_root(sql::Connection& db, const std::string& name, const std::string& path,
                                          const std::string& place) {
    std::vector<std::string> out;
    for (auto& row : db.execute(std::string("SELECT DISTINCT c.source_file ") + kUnderRoot,
                                under_root_params(name, path, place))
                         ->fetchall())
        out.push_back(text_of(row[0]));
    return out;
}

// A row as the summary compares it: id, title, text, source, file and line.
std::uint64_t row_key(const std::vector<sql::Value>& values) {
    std::uint64_t h = 1469598103934665603ULL;
    for (const auto& v : values) {
        std::string piece;
        if (const auto* s = std::get_if<std::string>(&v)) piece = "s" + *s;
        else if (const auto* i = std::get_if<std::int64_t>(&v)) piece = "i" + std::to_string(*i);
        else if (const auto* d = std::get_if<double>(&v)) piece = "d" + std::to_string(*d);
        else piece = "n";
        h ^= std::hash<std::string>{}(piece) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    }
    return h;
}

// Rows that leave and rows that arrive, counted as multisets, so a row written again as it was
// is neither.
class ChangeCounter {
public:
    void leaving(const std::vector<sql::Value>& row) { ++before_[row_key(row)]; }
    void arriving(const std::vector<sql::Value>& row) { ++after_[row_key(row)]; }
    RowChange change() const {
        RowChange out;
        for (const auto& [key, n] : after_) {
            auto found = before_.find(key);
            std::int64_t had = found == before_.end() ? 0 : found->second;
            out.added += std::max<std::int64_t>(0, n - had);
        }
        for (const auto& [key, n] : before_) {
            auto found = after_.find(key);
            std::int64_t now = found == after_.end() ? 0 : found->second;
            out.removed += std::max<std::int64_t>(0, n - now);
        }
        return out;
    }

private:
    std::unordered_map<std::uint64_t, std::int64_t> before_, after_;
};

constexpr const char* kRowColumns = "SELECT doc_id, title, text, source_name, source_file, line, file_mtime FROM chunks ";

// Every text under which the rows of the file at `place` may be stored: the text read now, the
// texts recorded for that place, and the place itself (rows of older versions).
std::vector<std::string> spellings_of(sql::Connection& db, const std::string& text, const std::string& place) {
    std::vector<std::string> out{text};
    if (place != text) out.push_back(place);
    for (auto& row : db.execute("SELECT source_file FROM file_places WHERE place = ?", positional({place}))->fetchall()) {
        std::string spelling = text_of(row[0]);
        if (std::find(out.begin(), out.end(), spelling) == out.end()) out.push_back(std::move(spelling));
    }
    return out;
}

// The write of one transaction: what leaves, what arrives, which sources changed.
class RowWrite {
public:
    explicit RowWrite(sql::Connection& db) : db_(db) {}

    // Deletes every row stored under this file text (memory rows are not files); the number deleted.
    std::int64_t clear_file(const std::string& text) {
        if (!cleared_.insert(text).second) return 0;
        std::int64_t n = 0;
        for (auto& row : db_.execute(std::string(kRowColumns) + "WHERE source_file = ? AND source_name != ?",
                                     positional({text, std::string(MEMORY_SOURCE)}))
                             ->fetchall()) {
            note_leaving(row);
            ++n;
        }
        if (n)
            db_.execute("DELETE FROM chunks WHERE source_file = ? AND source_name != ?",
                        positional({text, std::string(MEMORY_SOURCE)}));
        return n;
    }

    // Clears the file at `place` under every spelling; the number of rows deleted.
    std::int64_t clear_place(const std::string& text, const std::string& place) {
        std::int64_t n = 0;
        for (const auto& spelling : spellings_of(db_, text, place)) n += clear_file(spelling);
        return n;
    }

    // Inserts the rows under `name`; a row whose id another file still holds takes it over.
    void insert(const std::string& name, std::vector<ChunkRow> rows) {
        note_taken_over(rows);
        std::vector<sql::Params> params;
        params.reserve(rows.size());
        for (auto& r : rows) {
            sql::Params& p = params.emplace_back();
            p.positional.reserve(7);
            for (sql::Value* v : {&r.doc_id, &r.title, &r.text}) p.positional.push_back(std::move(*v));
            p.positional.emplace_back(name);
            for (sql::Value* v : {&r.source_file, &r.line}) p.positional.push_back(std::move(*v));
            counter_.arriving({p.positional.begin(), p.positional.begin() + 6});
            p.positional.push_back(std::move(r.file_mtime));
        }
        rows.clear();
        if (!params.empty())
            db_.executemany(
                "INSERT OR REPLACE INTO chunks (doc_id, title, text, source_name, source_file, line, file_mtime) "
                "VALUES (?, ?, ?, ?, ?, ?, ?)",
                params);
    }

    void touched(const std::string& name) { add_source(name); }
    const std::vector<std::string>& sources() const { return sources_; }
    RowChange change() const { return counter_.change(); }

private:
    void note_leaving(const sql::Row& row) {
        counter_.leaving({row.begin(), row.begin() + 6});
        add_source(text_of(row[3]));
    }

    void add_source(const std::string& name) {
        if (name != MEMORY_SOURCE && seen_.insert(name).second) sources_.push_back(name);
    }

    void note_taken_over(const std::vector<ChunkRow>& rows) {
        constexpr std::size_t kSlice = 500;  // bound variables per statement
        for (std::size_t start = 0; start < rows.size(); start += kSlice) {
            std::size_t end = std::min(rows.size(), start + kSlice);
            std::string sql = std::string(kRowColumns) + "WHERE doc_id IN (";
            std::vector<sql::Value> ids;
            for (std::size_t i = start; i < end; ++i) {
                sql += i == start ? "?" : ",?";
                ids.push_back(rows[i].doc_id);
            }
            for (auto& row : db_.execute(sql + ")", positional(std::move(ids)))->fetchall()) note_leaving(row);
        }
    }

    sql::Connection& db_;
    ChangeCounter counter_;
    std::unordered_set<std::string> cleared_, seen_;
    std::vector<std::string> sources_;
};

void record_file_place(sql::Connection& db, const std::string& text, const std::string& place, const std::string& root) {
    db.execute("INSERT OR REPLACE INTO file_places (source_file, place, root) VALUES (?, ?, ?)",
               positional({text, place, root}));
}

std::vector<std::string> distinct_files(const std::vector<ChunkRow>& rows) {
    std::vector<std::string> out;
    std::unordered_set<std::string> seen;
    for (const auto& r : rows) {
        std::string file = text_of(r.source_file);
        if (seen.insert(file).second) out.push_back(std::move(file));
    }
    return out;
}

void forget_places_with_manifest(sql::Connection& db) {
    db.execute("CREATE TRIGGER IF NOT EXISTS source_places_forget AFTER DELETE ON source_manifest BEGIN "
               "DELETE FROM source_places WHERE name = OLD.name; END");
}

// Sets each source's counts in its manifest entry to its rows, in the caller's transaction.
void recount(sql::Connection& db, const std::vector<std::string>& names) {
    for (const auto& name : names) {
        auto listed = db.execute("SELECT entry FROM source_manifest WHERE name = ?", positional({name}))->fetchone();
        if (!listed) continue;
        auto [chunks, files] = count_source_rows(db, name);
        db.execute("UPDATE source_manifest SET entry = ? WHERE name = ?",
                   positional({entry_with_counts(text_of((*listed)[0]), chunks, files), name}));
    }
}

}  // namespace

std::string place_of(const std::string& path) {
    if (is_address(path)) return path;
    std::string real = ingest::real_path(path);
    return real.empty() ? normalised_absolute(path) : real;
}

std::string legacy_place(const std::string& text) {
    if (is_address(text)) return text;
    if (!text.empty() && text[0] == '/') return normalised_absolute(text);
    return std::string(kUnplaced) + text;
}

std::pair<std::int64_t, std::int64_t> count_source_rows(sql::Connection& db, const std::string& source_name) {
    auto row = db.execute("SELECT COUNT(*), COUNT(DISTINCT NULLIF(source_file, '')) FROM chunks WHERE source_name = ?",
                          positional({source_name}))
                   ->fetchone();
    if (!row) return {0, 0};
    return {int_of((*row)[0]), int_of((*row)[1])};
}

void FileRows::create(sql::Connection& db) {
    sql::Connection::Transaction txn(db);
    for (auto stmt : kTables) db.execute(stmt);
    txn.commit();
}

void FileRows::adopt_manifest() {
    sql::Connection::Transaction txn(*conn_);
    conn_->execute("BEGIN IMMEDIATE");
    auto unplaced = conn_->execute("SELECT name, path FROM source_manifest WHERE name NOT IN "
                                   "(SELECT name FROM source_places)")
                        ->fetchall();
    // Made with the first places, as a fresh store's schema has no trigger of its own yet.
    if (!unplaced.empty()) forget_places_with_manifest(*conn_);
    for (auto& row : unplaced) {
        std::string path = text_of(row[1]);
        conn_->execute("INSERT OR IGNORE INTO source_places (name, place, path) VALUES (?, ?, ?)",
                       positional({text_of(row[0]), legacy_place(path), path}));
    }
    txn.commit();
}

PathWritten FileRows::write_path(PathWrite w) {
    check_source_name(w.name);
    std::string root = place_of(w.path);
    sql::Connection::Transaction txn(*conn_);
    // The write lock first: no other process slips a change between what is read here and the writes.
    conn_->execute("BEGIN IMMEDIATE");
    forget_places_with_manifest(*conn_);
    RowWrite write(*conn_);
    write.touched(w.name);

    std::unordered_set<std::string> kept;
    if (w.kept) kept.insert(w.kept->begin(), w.kept->end());
    std::vector<std::string> held = files_under_root(*conn_, w.name, w.path, root);
    for (const auto& file : held)
        if (!kept.count(file)) write.clear_file(file);
    std::vector<std::string> read = w.read;
    for (auto& file : distinct_files(w.rows))
        if (std::find(read.begin(), read.end(), file) == read.end()) read.push_back(std::move(file));
    for (const auto& file : read) {
        std::string place = place_of(file);
        write.clear_place(file, place);
        record_file_place(*conn_, file, place, root);
    }
    write.insert(w.name, std::move(w.rows));

    conn_->execute("INSERT OR REPLACE INTO source_places (name, place, path) VALUES (?, ?, ?)",
                   positional({w.name, root, w.path}));
    upsert_manifest_entry(*conn_, {w.name, w.path, w.entry_json});
    if (w.stamps) {
        // The new stamps replace their files' own; the path's other files (gone, or unreadable
        // now) lose theirs. One statement per stamp forgotten, so an unchanged folder costs none.
        std::unordered_set<std::string> stamped;
        for (const auto& stamp : *w.stamps) stamped.insert(stamp.path);
        std::vector<std::string> forget;
        for (const auto* files : {&held, &read})
            for (const auto& file : *files)
                if (!stamped.count(file)) forget.push_back(file);
        FileStampDb::forget_locked(*conn_, w.name, forget);
        FileStampDb::add_locked(*conn_, w.name, *w.stamps);
    }
    recount(*conn_, write.sources());

    PathWritten out{write.change(), 0, 0, write.sources()};
    auto counts = conn_->execute(std::string("SELECT COUNT(*), COUNT(DISTINCT NULLIF(c.source_file, '')) ") + kUnderRoot,
                                 under_root_params(w.name, w.path, root))
                      ->fetchone();
    if (counts) out.path_chunks = int_of((*counts)[0]), out.path_files = int_of((*counts)[1]);
    txn.commit();
    return out;
}

Refreshed FileRows::write_refresh(RefreshRows r) {
    sql::Connection::Transaction txn(*conn_);  // all of a refresh's rows change together, or none
    conn_->execute("BEGIN IMMEDIATE");
    RowWrite write(*conn_);
    write.touched(r.name);
    Refreshed out;
    // A file whose rows went (or changed) is read again by the next ingest, whatever its size and
    // time; a file that gave no rows and had none keeps its stamp.
    std::vector<std::string> dropped = r.gone;
    std::vector<std::string> with_rows = distinct_files(r.rows);
    for (const auto& file : r.gone) out.rows_removed += write.clear_file(file);
    for (const auto& file : r.read) {
        std::int64_t cleared = write.clear_place(file.text, file.place);
        out.rows_removed += cleared;
        record_file_place(*conn_, file.text, file.place, file.root);
        if (cleared || std::find(with_rows.begin(), with_rows.end(), file.text) != with_rows.end())
            dropped.push_back(file.text);
    }
    FileStampDb::forget_locked(*conn_, r.name, dropped);
    write.insert(r.name, std::move(r.rows));
    recount(*conn_, write.sources());
    if (!r.ingested_at.empty()) {
        auto listed = conn_->execute("SELECT entry FROM source_manifest WHERE name = ?", positional({r.name}))->fetchone();
        if (listed)
            conn_->execute("UPDATE source_manifest SET entry = ? WHERE name = ?",
                           positional({entry_with_text(text_of((*listed)[0]), "ingested_at", r.ingested_at), r.name}));
    }
    out.change = write.change();
    out.recounted = write.sources();
    txn.commit();
    return out;
}

std::vector<SourcePlace> FileRows::places(const std::string& name) {
    std::vector<SourcePlace> out;
    for (auto& row : conn_->execute("SELECT path, place FROM source_places WHERE name = ? ORDER BY rowid",
                                    positional({name}))
                         ->fetchall())
        out.push_back({text_of(row[0]), text_of(row[1])});
    return out;
}

bool FileRows::holds(const std::string& name, const std::string& path) {
    auto row = conn_->execute("SELECT 1 FROM source_places WHERE name = ? AND place IN (?, ?)",
                              positional({name, place_of(path), std::string(kUnplaced) + path}))
                   ->fetchone();
    return row.has_value();
}

std::vector<StoredFile> FileRows::files_under(const std::string& name, const SourcePlace& root) {
    std::vector<StoredFile> out;
    for (auto& row : conn_->execute(std::string("SELECT DISTINCT c.source_file, c.file_mtime ") + kUnderRoot,
                                    under_root_params(name, root.path, root.place))
                         ->fetchall()) {
        StoredFile file;
        file.source_file = text_of(row[0]);
        if (const auto* d = std::get_if<double>(&row[1])) file.mtime = *d;
        if (const auto* i = std::get_if<std::int64_t>(&row[1])) file.mtime = static_cast<double>(*i);
        out.push_back(std::move(file));
    }
    return out;
}

}  // namespace vexo::store
