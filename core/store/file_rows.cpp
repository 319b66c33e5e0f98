#include "store/file_rows.hpp"
#include "store/place_sql.hpp"

#include "common/address_place.hpp"
#include "common/beneath.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <cmath>

#include <algorithm>
#include <array>
#include <climits>
#include <functional>
#include <unordered_map>
#include <tuple>
#include <unordered_set>

#include "common/name_text.hpp"
#include "store/source_identity.hpp"
#include "store/sql_values.hpp"
#include "store/stored_names.hpp"

namespace vexo::store {

using names::name_bytes;

namespace {

constexpr const char* kTables[] = {
    "CREATE TABLE IF NOT EXISTS source_places (name TEXT NOT NULL, place TEXT NOT NULL, path TEXT NOT NULL, "
    "PRIMARY KEY (name, place))",
    "CREATE TABLE IF NOT EXISTS file_places (source_file TEXT PRIMARY KEY, place TEXT NOT NULL, root TEXT NOT NULL)",
    "CREATE INDEX IF NOT EXISTS idx_file_places_place ON file_places (place)",
    "CREATE INDEX IF NOT EXISTS idx_file_places_root ON file_places (root)",
    // One row while a write's rows are committed and what is built from them is not yet brought
    // up to them: a command ended in between leaves it for the next to say.
    "CREATE TABLE IF NOT EXISTS unfinished_writes (id INTEGER PRIMARY KEY CHECK (id = 1))",
    // Places this server may not walk, kept as a restore brought them (identity::Root::walked):
    // marked by the restore, unmarked when the place is ingested again.
    "CREATE TABLE IF NOT EXISTS unwalked_places (place TEXT PRIMARY KEY)",
};

constexpr const char* kWalked = "place NOT IN (SELECT place FROM unwalked_places)";

constexpr const char* kUnfinished = "INSERT OR IGNORE INTO unfinished_writes (id) VALUES (1)";

using identity::covers;
using identity::other_claimant;
using Root = identity::Root;

std::vector<Root> all_roots(sql::Connection& db) {
    std::vector<Root> out;
    for (auto& row : db.execute(std::string("SELECT name, place, path, ") + kWalked + " FROM source_places ORDER BY rowid")
                         ->fetchall())
        out.push_back({text_of(row[0]), text_of(row[1]), text_of(row[2]), int_of(row[3]) != 0});
    return out;
}

// Whether the file was read last under another root that a source still holds (a page that
// another address redirects to).
bool read_under_other_root(sql::Connection& db, const std::string& file, const std::string& root,
                           const std::vector<Root>& roots) {
    auto row = db.execute("SELECT root FROM file_places WHERE source_file = ?", positional({file}))->fetchone();
    if (!row) return false;
    std::string read_under = text_of((*row)[0]);
    if (read_under == root) return false;
    return std::any_of(roots.begin(), roots.end(), [&](const Root& r) { return r.place == read_under; });
}

// The files stored under one root of a source: those whose place lies at or below the root's, or
// that were read under it (a repository's clone, a site's pages), whoever read them, and rows of
// the name that older versions wrote without places at or below the root's text or place. A file
// counts while it has rows, or a stamp (it gave no text). Memory rows name no file place. Only the
// change check asks for the files' stored times, which cost a read of their rows.
// kUnderRoot is the test every query of a root's files shares, so that the listings and the
// counts find the same files (placed_params binds ?1..?3).
const std::string kUnderRoot = "(" + place_sql::at_or_below("f.place", 1) + " OR f.root = ?1)";
constexpr const char* kPlacedHeld =
    "(EXISTS (SELECT 1 FROM chunks c WHERE c.source_file = f.source_file) "
    "OR EXISTS (SELECT 1 FROM file_stamps s WHERE s.path = f.source_file))";
constexpr const char* kPlacedRows = "EXISTS (SELECT 1 FROM chunks c WHERE c.source_file = f.source_file)";
// The file's newest stamp, which decides whatever older ones a store holds (file_stamps.hpp), and
// the rows' time for a file without one.
constexpr const char* kNewestStamp =
    " LEFT JOIN file_stamps s ON s.rowid = (SELECT n.rowid FROM file_stamps n WHERE n.path = f.source_file "
    "ORDER BY n.stamped_ns DESC LIMIT 1)";
constexpr const char* kPlacedTime =
    "CASE WHEN s.path IS NULL THEN (SELECT MAX(c.file_mtime) FROM chunks c WHERE c.source_file = f.source_file) END";
// Rows of the name no place records, at or below the root's place (?2..?4) or its text (?5..?7).
const std::string kUnplacedWhere =
    "FROM chunks c WHERE c.source_name = ?1 AND NOT EXISTS (SELECT 1 FROM file_places f WHERE f.source_file = "
    "c.source_file) AND (" + place_sql::at_or_below("c.source_file", 2) + " OR " +
    place_sql::at_or_below("c.source_file", 5) + ")";

sql::Params placed_params(const std::string& place) { return positional(place_sql::at_or_below_values(place)); }
sql::Params unplaced_params(const std::string& name, const std::string& path, const std::string& place) {
    std::vector<sql::Value> values{name};
    for (const auto& folder : {place, path})
        for (auto& value : place_sql::at_or_below_values(folder)) values.push_back(std::move(value));
    return positional(std::move(values));
}

struct HeldFile {
    std::string text, place;
    std::optional<double> mtime;
    bool rows = true;  // false: the file gave no text, only its stamp is kept
    std::optional<FileStamp> stamp = std::nullopt;
};

std::optional<double> time_of(const sql::Value& v) {
    if (const auto* d = std::get_if<double>(&v)) return *d;
    if (const auto* i = std::get_if<std::int64_t>(&v)) return static_cast<double>(*i);
    return std::nullopt;
}

std::vector<HeldFile> held_under(sql::Connection& db, const std::string& name, const std::string& path,
                                 const std::string& place, bool with_times = false) {
    std::vector<HeldFile> out;
    if (!is_unplaced(place)) {
        std::string sql = std::string("SELECT f.source_file, f.place, ") + kPlacedRows + ", " +
                          (with_times ? std::string(kPlacedTime) + ", " + FileStampDb::kColumns : "NULL") +
                          " FROM file_places f" + (with_times ? kNewestStamp : "") + " WHERE " + kUnderRoot + " AND " +
                          kPlacedHeld;
        for (auto& row : db.execute(sql, placed_params(place))->fetchall()) {
            HeldFile file{text_of(row[0]), text_of(row[1]), time_of(row[3]), int_of(row[2]) != 0};
            if (with_times && std::holds_alternative<std::string>(row[4])) file.stamp = FileStampDb::from_row(row, 4);
            out.push_back(std::move(file));
        }
    }
    std::string sql = std::string("SELECT c.source_file, ") + (with_times ? "MAX(c.file_mtime) " : "NULL ") +
                      kUnplacedWhere + " GROUP BY c.source_file";
    for (auto& row : db.execute(sql, unplaced_params(name, path, place))->fetchall()) {
        std::string text = text_of(row[0]);
        out.push_back({text, legacy_place(text), time_of(row[1])});
    }
    return out;
}

// (rows, distinct non-empty files) under one root, as held_under finds its files.
std::pair<std::int64_t, std::int64_t> count_under(sql::Connection& db, const std::string& name,
                                                  const std::string& path, const std::string& place) {
    std::int64_t rows = 0, files = 0;
    auto add = [&](std::optional<sql::Row> row) {
        if (row) rows += int_of((*row)[0]), files += int_of((*row)[1]);
    };
    if (!is_unplaced(place))
        add(db.execute(std::string("SELECT COUNT(*), COUNT(DISTINCT NULLIF(c.source_file, '')) FROM file_places f "
                                   "JOIN chunks c ON c.source_file = f.source_file WHERE ") + kUnderRoot,
                       placed_params(place))
                ->fetchone());
    add(db.execute(std::string("SELECT COUNT(*), COUNT(DISTINCT NULLIF(c.source_file, '')) ") + kUnplacedWhere,
                   unplaced_params(name, path, place))
            ->fetchone());
    return {rows, files};
}

// A row as the summary compares it: id, title, text, file and line.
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

std::vector<sql::Value> without_source(const std::vector<sql::Value>& row) {
    return {row[0], row[1], row[2], row[4], row[5]};
}

// Rows that leave and rows that arrive, counted as multisets, so a row written again as it was
// is neither.
class ChangeCounter {
public:
    // `row` holds id, title, text, source, file and line; the source is who read it last, which
    // is no change of the row.
    void leaving(const std::vector<sql::Value>& row) { ++before_[row_key(without_source(row))]; }
    void arriving(const std::vector<sql::Value>& row) { ++after_[row_key(without_source(row))]; }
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

    // Deletes the rows of the file that `name` read last; the number deleted.
    std::int64_t clear_file_of(const std::string& name, const std::string& text) {
        std::int64_t n = 0;
        // A memory's row is the memory's, whatever source name it carries.
        const std::string mine = "WHERE source_file = ? AND source_name = ? AND doc_id NOT IN (SELECT memory_id FROM memories)";
        for (auto& row : db_.execute(std::string(kRowColumns) + mine, positional({text, name}))->fetchall()) {
            note_leaving(row);
            ++n;
        }
        if (n) db_.execute("DELETE FROM chunks " + mine, positional({text, name}));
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

// A file whose rows are gone keeps no place and no stamp: identity rows of places nobody holds
// are pruned with the rows. In the caller's transaction.
void prune_file(sql::Connection& db, const std::string& text) {
    if (db.execute("SELECT 1 FROM chunks WHERE source_file = ? LIMIT 1", positional({text}))->fetchone()) return;
    db.execute("DELETE FROM file_places WHERE source_file = ?", positional({text}));
    db.execute("DELETE FROM file_stamps WHERE path = ?", positional({text}));
}

// Sets each source's counts in its manifest entry to the rows it claims, in the caller's
// transaction.
void recount(sql::Connection& db, const std::vector<std::string>& names) {
    for (const auto& name : names) {
        auto listed = db.execute("SELECT entry FROM source_manifest WHERE name = ?", positional({name}))->fetchone();
        if (!listed) continue;
        auto [chunks, files] = count_source_rows(db, name);
        db.execute("UPDATE source_manifest SET entry = ? WHERE name = ?",
                   positional({entry_with_counts(text_of((*listed)[0]), chunks, files), name}));
    }
}

// The sources whose roots cover any of the places: their counts follow the rows there.
std::vector<std::string> claimants_of(const std::vector<Root>& roots, const std::vector<std::string>& places) {
    std::vector<std::string> out;
    for (const auto& root : roots) {
        if (std::find(out.begin(), out.end(), root.name) != out.end()) continue;
        for (const auto& place : places)
            if (covers(root.place, place)) {
                out.push_back(root.name);
                break;
            }
    }
    return out;
}

void add_names(std::vector<std::string>& to, const std::vector<std::string>& names) {
    for (const auto& n : names)
        if (std::find(to.begin(), to.end(), n) == to.end()) to.push_back(n);
}

// Lets `name` go of the files: a file another source's roots cover passes to that source, the
// rows of one no other source claims go. Rows another source read last stay its own. The rows
// deleted; in the caller's transaction.
std::int64_t release_files(sql::Connection& db, RowWrite& write, const std::vector<Root>& roots,
                           const std::string& name, const std::vector<HeldFile>& files) {
    std::int64_t deleted = 0;
    for (const auto& file : files) {
        if (auto other = other_claimant(roots, file.place, name)) {
            db.execute("UPDATE chunks SET source_name = ? WHERE source_name = ? AND source_file = ?",
                       positional({*other, name, file.text}));
            write.touched(*other);
            continue;
        }
        deleted += write.clear_file_of(name, file.text);
        prune_file(db, file.text);
    }
    return deleted;
}

// The files of a root let go of that are gone with it: absent, and kept by no other root on a
// guess (another name's root that covers them would drop them at its next walk, and until then
// they would answer twice, at the old place and the new). The others are passed on; every root
// that kept a file is added to `kept`.
std::vector<HeldFile> gone_with(const std::vector<Root>& left, const std::string& name,
                                const std::vector<HeldFile>& files, std::vector<HeldFile>& passed,
                                std::vector<identity::KeptRoot>& kept) {
    identity::WalkFacts facts{{name, {}, true, {}, {}}, left, {}, {}};
    for (const auto& file : files) {
        auto now = identity::presence_of(file.place);
        if (now == identity::Presence::absent) facts.held.push_back({file.text, file.place, now, false, false, file.rows});
    }
    identity::Decision decided = identity::decide(facts, identity::look_at);
    std::unordered_set<std::string> cleared(decided.clear.begin(), decided.clear.end());
    std::vector<HeldFile> gone;
    for (const auto& file : files) (cleared.count(file.text) ? gone : passed).push_back(file);
    for (auto& root : decided.kept) identity::add_kept(kept, std::move(root));
    return gone;
}

}  // namespace

std::pair<std::int64_t, std::int64_t> count_source_rows(sql::Connection& db, const std::string& source_name) {
    // The rows the source read last, and those of files under its roots, whoever read them (memory
    // rows name no file place). Both answered from indexes, without reading the rows' text.
    auto row = db.execute(
                     "SELECT COUNT(*), COUNT(DISTINCT NULLIF(source_file, '')) FROM chunks WHERE source_name = ?1 "
                     "OR source_file IN (SELECT f.source_file FROM file_places f "
                     "JOIN source_places s ON s.name = ?1 AND " + place_sql::placed("s.place") + " WHERE " +
                         place_sql::at_or_below_column("s.place", "f.place") + ")",
                     positional({source_name}))
                   ->fetchone();
    if (!row) return {0, 0};
    return {int_of((*row)[0]), int_of((*row)[1])};
}

std::pair<std::int64_t, std::int64_t> count_claimed_rows(sql::Connection& db, const std::vector<std::string>& names) {
    if (names.empty()) return {0, 0};
    // Numbered parameters, each name bound once and read by both halves.
    std::string in;
    std::vector<sql::Value> values;
    for (std::size_t i = 0; i < names.size(); ++i) {
        in += (i ? ", ?" : "?") + std::to_string(i + 1);
        values.emplace_back(names[i]);
    }
    auto row = db.execute("SELECT COUNT(*), COUNT(DISTINCT NULLIF(source_file, '')) FROM chunks WHERE source_name IN (" +
                              in + ") OR source_file IN (SELECT f.source_file FROM file_places f JOIN source_places s "
                              "ON s.name IN (" + in + ") AND " + place_sql::placed("s.place") + " WHERE " +
                              place_sql::at_or_below_column("s.place", "f.place") + ")",
                          positional(std::move(values)))
                   ->fetchone();
    if (!row) return {0, 0};
    return {int_of((*row)[0]), int_of((*row)[1])};
}

std::pair<std::int64_t, std::int64_t> count_rows_under(sql::Connection& db, const std::vector<std::string>& places) {
    // Rows by file, each place's files apart: a file two places reach is one key.
    std::unordered_map<std::string, std::int64_t> rows_of;
    for (const auto& place : places) {
        if (place.empty() || is_unplaced(place)) continue;
        for (auto& row : db.execute(std::string("SELECT c.source_file, COUNT(*) FROM chunks c WHERE c.source_file IN "
                                                "(SELECT f.source_file FROM file_places f WHERE ") + kUnderRoot +
                                        ") GROUP BY c.source_file",
                                    placed_params(place))
                             ->fetchall())
            rows_of[text_of(row[0])] = int_of(row[1]);
    }
    std::int64_t rows = 0, files = 0;
    for (const auto& [file, n] : rows_of) {
        rows += n;
        if (!file.empty()) ++files;
    }
    return {rows, files};
}

void FileRows::create(sql::Connection& db) {
    sql::Connection::Transaction txn(db);
    for (auto stmt : kTables) db.execute(stmt);
    txn.commit();
}

void FileRows::forget_with_manifest(sql::Connection& db) { forget_places_with_manifest(db); }

void FileRows::mark_unwalked(sql::Connection& db, const std::vector<std::string>& places) {
    if (places.empty()) return;
    sql::Connection::Transaction txn(db);
    for (const auto& place : places)
        db.execute("INSERT OR IGNORE INTO unwalked_places (place) VALUES (?)", positional({place}));
    txn.commit();
}

PathWritten FileRows::write_path(PathWrite w) {
    check_source_name(w.name);
    std::string root = place_of_name(w.path);
    sql::Connection::Transaction txn(*conn_);
    // The write lock first: no other process slips a change between what is read here and the writes.
    conn_->execute("BEGIN IMMEDIATE");
    forget_places_with_manifest(*conn_);
    conn_->execute(kUnfinished);
    RowWrite write(*conn_);
    write.touched(w.name);
    std::vector<Root> roots = all_roots(*conn_);
    std::vector<std::string> places{root};
    PathWritten out;

    const bool new_place = std::none_of(roots.begin(), roots.end(),
                                        [&](const Root& r) { return r.name == w.name && r.place == root; });

    std::vector<std::string> read = w.read;
    std::unordered_set<std::string> seen(read.begin(), read.end());
    for (auto& file : distinct_files(w.rows))
        if (seen.insert(file).second) read.push_back(std::move(file));
    if (w.whole_files) {
        // What the path held and this read neither found unchanged nor read goes as the identity
        // decision says (source_identity.hpp).
        if (w.kept) seen.insert(w.kept->begin(), w.kept->end());
        identity::WalkFacts facts{{w.name, {root}, new_place, {seen.begin(), seen.end()}, w.unlisted}, roots, {}, {}};
        if (w.selection) facts.reaches = reach_of(*w.selection);
        for (auto& file : held_under(*conn_, w.name, w.path, root)) {
            if (is_address(file.place))
                facts.held.push_back({file.text, file.place, identity::Presence::unknown, true,
                                      read_under_other_root(*conn_, file.text, root, roots)});
            else
                facts.held.push_back({file.text, file.place, identity::presence_of(file.place), false, false, file.rows});
        }
        identity::Decision decided = identity::decide(facts, identity::look_at);
        std::unordered_map<std::string, std::string> place_of_held;
        for (const auto& file : facts.held) place_of_held[file.text] = file.place;
        for (const auto& text : decided.clear) {
            write.clear_file(text);
            prune_file(*conn_, text);
            places.push_back(place_of_held[text]);
        }
        out.kept = std::move(decided.kept);
        for (const auto& file : read) {
            std::string place = place_of_name(file);
            write.clear_place(file, place);
            record_file_place(*conn_, file, place, root);
            places.push_back(place);
        }
    }
    write.insert(w.name, std::move(w.rows));

    conn_->execute("INSERT OR REPLACE INTO source_places (name, place, path) VALUES (?, ?, ?)",
                   positional({w.name, root, w.path}));
    conn_->execute("DELETE FROM unwalked_places WHERE place = ?", positional({root}));  // read again: walked again
    roots = all_roots(*conn_);
    // A name ingested at a new place lets go of its places that are no longer there (a folder
    // moved or deleted): their rows would otherwise answer for files that do not exist.
    if (w.whole_files && new_place)
        for (const auto& old : roots) {
            if (old.name != w.name || old.place == root || !identity::root_gone(old.place)) continue;
            conn_->execute("DELETE FROM source_places WHERE name = ? AND place = ?", positional({w.name, old.place}));
            std::vector<Root> left = all_roots(*conn_);
            std::vector<HeldFile> passed;
            for (const auto& file : gone_with(left, w.name, held_under(*conn_, w.name, old.path, old.place), passed, out.kept)) {
                write.clear_file(file.text);
                prune_file(*conn_, file.text);
                places.push_back(file.place);
            }
            release_files(*conn_, write, left, w.name, passed);
            out.released.push_back(old.path);
        }
    upsert_manifest_entry(*conn_, {w.name, w.path, w.entry_json});
    if (w.stamps) {
        // The new stamps replace their files' own; the path's other files (gone, or unreadable
        // now) lose theirs. One statement per stamp forgotten, so an unchanged folder costs none.
        std::unordered_set<std::string> stamped;
        for (const auto& stamp : *w.stamps) stamped.insert(stamp.path);
        std::vector<std::string> forget;
        for (const auto& file : read)
            if (!stamped.count(file)) forget.push_back(file);
        FileStampDb::forget_locked(*conn_, forget);
        FileStampDb::add_locked(*conn_, *w.stamps);
    }
    std::vector<std::string> names = write.sources();
    add_names(names, claimants_of(all_roots(*conn_), places));
    recount(*conn_, names);

    out.change = write.change();
    out.recounted = names;
    std::tie(out.path_chunks, out.path_files) = count_under(*conn_, w.name, w.path, root);
    txn.commit();
    return out;
}

Refreshed FileRows::write_refresh(RefreshRows r) {
    sql::Connection::Transaction txn(*conn_);  // all of a refresh's rows change together, or none
    conn_->execute("BEGIN IMMEDIATE");
    conn_->execute(kUnfinished);
    RowWrite write(*conn_);
    write.touched(r.name);
    std::vector<Root> roots = all_roots(*conn_);
    Refreshed out;
    std::vector<std::string> places;
    // A file whose rows went (or changed) loses its stamp; a file read now gets the stamp of the
    // bytes its rows were read from (below).
    std::vector<std::string> dropped = r.gone;
    std::vector<std::string> files_with_rows = distinct_files(r.rows);
    std::unordered_set<std::string> with_rows(files_with_rows.begin(), files_with_rows.end());
    for (const auto& file : r.gone) {
        out.rows_removed += write.clear_file(file);
        places.push_back(legacy_place(file));
    }
    for (const auto& file : r.read) {
        std::int64_t cleared = write.clear_place(file.text, file.place);
        out.rows_removed += cleared;
        record_file_place(*conn_, file.text, file.place, file.root);
        places.push_back(file.place);
        if (cleared || with_rows.count(file.text)) dropped.push_back(file.text);
    }
    FileStampDb::forget_locked(*conn_, dropped);
    for (const auto& file : r.gone) prune_file(*conn_, file);
    write.insert(r.name, std::move(r.rows));
    // Each file read keeps the stamp of the bytes it was read from, so the next check sees its size
    // and the next ingest need not read it again; a file that gave no text has no rows to carry its
    // time, and its stamp does, so the next check finds it unchanged rather than new.
    std::vector<FileStamp> stamps;
    for (const auto& file : r.read)
        if (auto stamp = file.stamp) {
            stamp->path = file.text;
            stamps.push_back(std::move(*stamp));
        }
    FileStampDb::add_locked(*conn_, stamps);
    std::vector<std::string> names = write.sources();
    add_names(names, claimants_of(roots, places));
    recount(*conn_, names);
    if (!r.ingested_at.empty()) {
        auto listed = conn_->execute("SELECT entry FROM source_manifest WHERE name = ?", positional({r.name}))->fetchone();
        if (listed)
            conn_->execute("UPDATE source_manifest SET entry = ? WHERE name = ?",
                           positional({entry_with_text(text_of((*listed)[0]), "ingested_at", r.ingested_at), r.name}));
    }
    out.change = write.change();
    out.recounted = names;
    txn.commit();
    return out;
}

FileRows::SourceRemoved FileRows::remove_source(const std::string& name) {
    sql::Connection::Transaction txn(*conn_);
    conn_->execute("BEGIN IMMEDIATE");
    conn_->execute(kUnfinished);
    RowWrite write(*conn_);
    std::vector<Root> roots = all_roots(*conn_);
    std::vector<HeldFile> files;
    for (auto& row : conn_->execute("SELECT DISTINCT c.source_file, f.place FROM chunks c LEFT JOIN file_places f "
                                    "ON f.source_file = c.source_file WHERE c.source_name = ?",
                                    positional({name}))
                         ->fetchall()) {
        std::string text = text_of(row[0]);
        std::string place = std::holds_alternative<std::string>(row[1]) ? text_of(row[1]) : legacy_place(text);
        files.push_back({text, place, std::nullopt});
    }
    std::int64_t removed = release_files(*conn_, write, roots, name, files);
    // Places and stamps of the files under the name's roots that nobody claims now go too (files
    // that gave no text have no rows to take them along).
    for (const auto& root : roots) {
        if (root.name != name) continue;
        for (const auto& file : held_under(*conn_, name, root.path, root.place))
            if (!other_claimant(roots, file.place, name)) prune_file(*conn_, file.text);
    }
    conn_->execute("DELETE FROM source_manifest WHERE name = ?", positional({name}));
    conn_->execute("DELETE FROM source_places WHERE name = ?", positional({name}));
    std::vector<std::string> names = write.sources();
    names.erase(std::remove(names.begin(), names.end(), name), names.end());
    recount(*conn_, names);
    txn.commit();
    return {removed, names};
}

namespace {

// The files a relative root of an older version holds, as (text, stored time), when each of them
// is at today's place of its text with the same time: then the root meant the folder the text
// names from here. None when any differs or is missing.
std::optional<std::vector<std::pair<std::string, std::string>>> matching_files(sql::Connection& db,
                                                                              const std::string& name,
                                                                              const std::string& text) {
    std::vector<std::pair<std::string, std::string>> out;
    for (auto& row : db.execute("SELECT source_file, MAX(file_mtime) FROM chunks WHERE source_name = ? "
                                "GROUP BY source_file",
                                positional({name}))
                         ->fetchall()) {
        std::string file = text_of(row[0]);
        if (!identity::at_or_below(text, file)) continue;
        struct stat st {};
        if (beneath::stat(name_bytes(file), st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
        if (auto stored = time_of(row[1])) {
            double now = static_cast<double>(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec * 1e-9;
            if (std::abs(now - *stored) > 0.5) return std::nullopt;
        }
        // The size, where a stamp kept it: an edit that put the time back is no match.
        for (auto& stamp : db.execute("SELECT size FROM file_stamps WHERE path = ?", positional({file}))->fetchall())
            if (int_of(stamp[0]) != static_cast<std::int64_t>(st.st_size)) return std::nullopt;
        out.emplace_back(file, place_of_name(file));
    }
    if (out.empty()) return std::nullopt;
    return out;
}

// Places of addresses that older versions recorded under another spelling of today's place (with
// "." or ".." segments, or a port written otherwise): each file's new place and root, and each
// source's root, old and new. Only addresses are read (texts from "http" on, by the indexes).
struct OldAddressPlaces {
    std::vector<std::array<std::string, 3>> files;  // source_file, place, root
    std::vector<std::array<std::string, 3>> roots;  // name, old place, new place
    bool empty() const { return files.empty() && roots.empty(); }
};

OldAddressPlaces old_address_places(sql::Connection& db) {
    OldAddressPlaces out;
    for (auto& row : db.execute("SELECT source_file, place, root FROM file_places WHERE (place >= 'http' AND "
                                "place < 'httq') OR (root >= 'http' AND root < 'httq')")
                         ->fetchall()) {
        std::string place = text_of(row[1]), root = text_of(row[2]);
        std::string new_place = url::address_place(place), new_root = url::address_place(root);
        if (new_place != place || new_root != root) out.files.push_back({text_of(row[0]), new_place, new_root});
    }
    for (auto& row : db.execute("SELECT name, place FROM source_places WHERE place >= 'http' AND place < 'httq'")
                         ->fetchall()) {
        std::string place = text_of(row[1]), now = url::address_place(place);
        if (now != place) out.roots.push_back({text_of(row[0]), place, now});
    }
    return out;
}

// The rowid of the newest row stored under a file text (rows are written whole, so the copy
// written last holds the highest); none for a text without rows.
std::optional<std::int64_t> newest_row(sql::Connection& db, const std::string& text) {
    auto row = db.execute("SELECT MAX(rowid) FROM chunks WHERE source_file = ? AND source_name != ?",
                          positional({text, std::string(MEMORY_SOURCE)}))
                   ->fetchone();
    if (!row || std::holds_alternative<std::monostate>((*row)[0])) return std::nullopt;
    return int_of((*row)[0]);
}

// A place whose spellings older versions stored apart holds one copy: the one written last stays,
// the others go with their stamps and places (their citations and authority pass to the copy
// kept, where it has none of its own). In the caller's transaction.
void keep_newest_copy(sql::Connection& db, const std::string& place) {
    std::vector<std::string> texts = spellings_of(db, place, place);
    std::optional<std::int64_t> newest;
    std::string kept;
    for (const auto& text : texts)
        if (auto row = newest_row(db, text); row && (!newest || *row > *newest)) newest = row, kept = text;
    if (!newest) return;
    for (const auto& text : texts) {
        if (text == kept) continue;
        db.execute("DELETE FROM chunks WHERE source_file = ? AND source_name != ?",
                   positional({text, std::string(MEMORY_SOURCE)}));
        for (const char* table : {"file_citations", "source_authority"}) {
            db.execute(std::string("UPDATE OR IGNORE ") + table + " SET source_file = ? WHERE source_file = ?",
                       positional({kept, text}));
            db.execute(std::string("DELETE FROM ") + table + " WHERE source_file = ?", positional({text}));
        }
        prune_file(db, text);
    }
}

// The old places take today's: a page read again under any spelling then replaces the rows it
// had, and a place that two spellings held apart keeps one copy. The stored texts stay. Every
// source that claims a place that changed is counted again, also one whose own spelling did not
// change but whose place now holds another spelling's copy. In the caller's transaction.
void re_place_addresses(sql::Connection& db, const OldAddressPlaces& old) {
    std::vector<std::string> places;
    for (const auto& [text, place, root] : old.files) {
        db.execute("UPDATE file_places SET place = ?, root = ? WHERE source_file = ?", positional({place, root, text}));
        places.push_back(place);
    }
    // Spellings of one page share its place: each place is settled once.
    std::sort(places.begin(), places.end());
    places.erase(std::unique(places.begin(), places.end()), places.end());
    for (const auto& place : places) keep_newest_copy(db, place);
    std::vector<std::string> names;
    for (const auto& [name, was, now] : old.roots) {
        db.execute("UPDATE OR IGNORE source_places SET place = ? WHERE name = ? AND place = ?", positional({now, name, was}));
        db.execute("DELETE FROM source_places WHERE name = ? AND place = ?", positional({name, was}));
        add_names(names, {name});
    }
    add_names(names, claimants_of(all_roots(db), places));
    recount(db, names);
}

std::string left_apart_line(const std::string& name, const std::string& path) {
    return "  source \"" + name + "\" was stored by an older version under the relative path " + path +
           ", which here names other files; it stays apart (remove it, or ingest the folder under another name)";
}

}  // namespace

// The root and its files take the texts today's roads give them (absolute), with the stamps,
// citations and authority kept by file: the files are the same, so nothing reads them again and
// nothing learned about them is lost. In the caller's transaction.
void FileRows::adopt_root(const std::string& name, const std::string& path, const std::string& old_place,
                          const std::string& place, const std::vector<std::pair<std::string, std::string>>& files) {
    conn_->execute("UPDATE source_places SET place = ?, path = ? WHERE name = ? AND place = ?",
                   positional({place, place, name, old_place}));
    // A root kept unwalked stays so under its new place.
    conn_->execute("UPDATE OR IGNORE unwalked_places SET place = ? WHERE place = ?", positional({place, old_place}));
    auto listed = conn_->execute("SELECT path, entry FROM source_manifest WHERE name = ?", positional({name}))->fetchone();
    if (listed && text_of((*listed)[0]) == path)
        conn_->execute("UPDATE source_manifest SET path = ?, entry = ? WHERE name = ?",
                       positional({place, entry_with_text(text_of((*listed)[1]), "path", place), name}));
    for (const auto& [text, file_place] : files) {
        auto moved = positional({file_place, text});
        conn_->execute("UPDATE chunks SET source_file = ? WHERE source_file = ?", moved);
        conn_->execute("UPDATE OR REPLACE file_stamps SET path = ?1, source_name = '' WHERE path = ?2", moved);
        for (const char* table : {"file_citations", "source_authority"})
            conn_->execute(std::string("UPDATE OR IGNORE ") + table + " SET source_file = ? WHERE source_file = ?", moved);
        record_file_place(*conn_, file_place, file_place, place);
    }
}

std::vector<std::string> FileRows::adopt() {
    // Read first, without the write lock: a store with nothing to adopt is only read.
    const char* kUnplacedSources = "SELECT name, path FROM source_manifest WHERE name NOT IN (SELECT name FROM source_places)";
    const std::string kRelativeRoots = "SELECT name, path, place FROM source_places WHERE " + place_sql::unplaced("place");
    bool unplaced = conn_->execute(kUnplacedSources)->fetchone().has_value();
    std::vector<sql::Row> relative = conn_->execute(kRelativeRoots)->fetchall();
    // A root whose files here differ stays apart at every open: said, without the write lock.
    bool worth_a_look = false;
    std::vector<std::string> apart;
    for (auto& row : relative) {
        std::string name = text_of(row[0]), path = text_of(row[1]);
        if (identity::root_gone(place_of_name(path))) continue;
        if (matching_files(*conn_, name, path)) worth_a_look = true;
        else apart.push_back(left_apart_line(name, path));
    }
    if (!unplaced && !worth_a_look && old_address_places(*conn_).empty()) return apart;

    sql::Connection::Transaction txn(*conn_);
    conn_->execute("BEGIN IMMEDIATE");
    re_place_addresses(*conn_, old_address_places(*conn_));
    std::vector<sql::Row> listed = conn_->execute(kUnplacedSources)->fetchall();
    // Made with the first places, as a fresh store's schema has no trigger of its own yet.
    if (!listed.empty()) forget_places_with_manifest(*conn_);
    for (auto& row : listed) {
        std::string path = text_of(row[1]);
        conn_->execute("INSERT OR IGNORE INTO source_places (name, place, path) VALUES (?, ?, ?)",
                       positional({text_of(row[0]), legacy_place(path), path}));
    }
    std::vector<std::string> lines;
    for (auto& row : conn_->execute(kRelativeRoots)->fetchall()) {
        std::string name = text_of(row[0]), path = text_of(row[1]), place = place_of_name(path);
        if (identity::root_gone(place)) continue;
        auto files = matching_files(*conn_, name, path);
        if (!files) {
            lines.push_back(left_apart_line(name, path));
            continue;
        }
        adopt_root(name, path, text_of(row[2]), place, *files);
    }
    txn.commit();
    return lines;
}

bool FileRows::unfinished() {
    return conn_->execute("SELECT 1 FROM unfinished_writes")->fetchone().has_value();
}

void FileRows::finished() {
    if (!unfinished()) return;  // most calls: nothing to write
    sql::Connection::Transaction txn(*conn_);
    conn_->execute("DELETE FROM unfinished_writes");
    txn.commit();
}

std::vector<identity::Root> FileRows::roots() { return all_roots(*conn_); }

std::vector<SourcePlace> FileRows::places(const std::string& name) {
    std::vector<SourcePlace> out;
    for (auto& row : conn_->execute(std::string("SELECT path, place, ") + kWalked +
                                        " FROM source_places WHERE name = ? ORDER BY rowid",
                                    positional({name}))
                         ->fetchall())
        out.push_back({text_of(row[0]), text_of(row[1]), int_of(row[2]) != 0});
    return out;
}

bool FileRows::holds(const std::string& name, const std::string& path) {
    auto row = conn_->execute("SELECT 1 FROM source_places WHERE name = ? AND place IN (?, ?)",
                              positional({name, place_of_name(path), std::string(kUnplaced) + path}))
                   ->fetchone();
    return row.has_value();
}

std::vector<StoredFile> FileRows::files_under(const std::string& name, const SourcePlace& root) {
    std::vector<StoredFile> out;
    for (auto& file : held_under(*conn_, name, root.path, root.place, true))
        out.push_back({file.text, file.mtime, file.place, file.rows, std::move(file.stamp)});
    return out;
}

bool FileRows::holds_rows_under(const std::string& path) {
    std::string place = place_of_name(path);
    if (place.empty() || is_unplaced(place)) return false;
    return conn_
        ->execute("SELECT 1 FROM file_places f WHERE " + place_sql::at_or_below("f.place", 1) +
                      " AND EXISTS (SELECT 1 FROM chunks c WHERE c.source_file = f.source_file) LIMIT 1",
                  placed_params(place))
        ->fetchone()
        .has_value();
}

}  // namespace vexo::store
