#include "store/chunk_log.hpp"

#include <algorithm>
#include <random>
#include <unordered_map>

#include "store/sql_values.hpp"

namespace vexo::store::chunk_log {

namespace {

constexpr int kAdded = 1, kRemoved = -1, kEdited = 0;
// An entry that changes no row, written once when a journal from before the tags is migrated:
// its newest entries may have been pruned, and a position needs a tagged entry to stand on.
constexpr int kMark = 2;

// The BEFORE INSERT trigger journals the row an INSERT OR REPLACE is about to push out: SQLite
// fires delete triggers for such removals only with recursive triggers on, which another
// program's connection (a hand edit) may not have. A removal journaled twice folds to one.
// Every entry draws a random tag in its own transaction (randomblob is built in, so a hand edit
// in another program tags its entries too): two copies of one database that changed apart drew
// different tags for the same entry numbers, so a position that names its entry's tag names
// the history of the rows, not just how far it went.
constexpr const char* kTables[] = {
    "CREATE TABLE IF NOT EXISTS chunk_log (seq INTEGER PRIMARY KEY AUTOINCREMENT, op INTEGER NOT NULL, "
    "chunk_rowid INTEGER NOT NULL, doc_id TEXT NOT NULL, title TEXT, text TEXT, tag BLOB)",
    "CREATE TABLE IF NOT EXISTS chunk_log_state (key TEXT PRIMARY KEY, value TEXT NOT NULL)",
    "CREATE TABLE IF NOT EXISTS chunk_log_consumers (name TEXT PRIMARY KEY, seq INTEGER NOT NULL)",
};
constexpr const char* kTriggerNames[] = {"chunk_log_added", "chunk_log_replaced", "chunk_log_removed",
                                         "chunk_log_edited"};
constexpr const char* kTriggers[] = {
    "CREATE TRIGGER IF NOT EXISTS chunk_log_added AFTER INSERT ON chunks BEGIN "
    "INSERT INTO chunk_log (op, chunk_rowid, doc_id, tag) VALUES (1, NEW.rowid, NEW.doc_id, randomblob(8)); END",
    "CREATE TRIGGER IF NOT EXISTS chunk_log_replaced BEFORE INSERT ON chunks BEGIN "
    "INSERT INTO chunk_log (op, chunk_rowid, doc_id, title, text, tag) "
    "SELECT -1, rowid, doc_id, title, text, randomblob(8) FROM chunks WHERE doc_id = NEW.doc_id; END",
    "CREATE TRIGGER IF NOT EXISTS chunk_log_removed AFTER DELETE ON chunks BEGIN "
    "INSERT INTO chunk_log (op, chunk_rowid, doc_id, title, text, tag) "
    "VALUES (-1, OLD.rowid, OLD.doc_id, OLD.title, OLD.text, randomblob(8)); END",
    "CREATE TRIGGER IF NOT EXISTS chunk_log_edited AFTER UPDATE OF doc_id, title, text ON chunks BEGIN "
    "INSERT INTO chunk_log (op, chunk_rowid, doc_id, tag) VALUES (0, NEW.rowid, NEW.doc_id, randomblob(8)); END",
};

std::string random_token() {
    std::random_device device;
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (int i = 0; i < 32; ++i) out.push_back(hex[device() % 16]);
    return out;
}

void put_epoch(sql::Connection& db) {
    db.execute("INSERT OR REPLACE INTO chunk_log_state (key, value) VALUES ('epoch', ?)", positional({random_token()}));
}

std::int64_t first_kept_seq(sql::Connection& db, std::int64_t last) {
    auto row = db.execute("SELECT MIN(seq) FROM chunk_log")->fetchone();
    if (!row || std::holds_alternative<std::monostate>((*row)[0])) return last + 1;
    return int_of((*row)[0]);
}

struct Entry {
    int op;
    std::int64_t rowid;
    std::string doc_id, title, text;
};

// A row's first and last entries in the stretch decide its net change: a row whose life in the
// stretch begins with a removal existed before it, one whose life ends with an addition exists now.
struct RowLife {
    Entry first;
    int last_op;
};

void read_current_rows(sql::Connection& db, const std::vector<std::int64_t>& rowids, bool with_text,
                       std::unordered_map<std::int64_t, sql::Row>& out) {
    constexpr std::size_t kBatch = 500;
    for (std::size_t start = 0; start < rowids.size(); start += kBatch) {
        std::size_t end = std::min(rowids.size(), start + kBatch);
        std::string sql = with_text ? "SELECT rowid, doc_id, title, text FROM chunks WHERE rowid IN ("
                                    : "SELECT rowid, doc_id, NULL, NULL FROM chunks WHERE rowid IN (";
        sql::Params params;
        for (std::size_t k = start; k < end; ++k) {
            sql += k == start ? "?" : ",?";
            params.positional.emplace_back(rowids[k]);
        }
        sql += ")";
        for (auto& row : db.execute(sql, params)->fetchall()) out.emplace(int_of(row[0]), std::move(row));
    }
}

bool has_tags(sql::Connection& db) {
    for (const auto& row : db.execute("SELECT name FROM pragma_table_info('chunk_log')")->fetchall())
        if (text_of(row[0]) == "tag") return true;
    return false;
}

// A journal from before the tags: the column, triggers that fill it, a new epoch (no position
// taken before can be checked against the tags) and a tagged newest entry to stand on.
void add_tags(sql::Connection& db) {
    db.execute("ALTER TABLE chunk_log ADD COLUMN tag BLOB");
    for (auto name : kTriggerNames) db.execute(std::string("DROP TRIGGER IF EXISTS ") + name);
    put_epoch(db);
    db.execute("INSERT INTO chunk_log (op, chunk_rowid, doc_id, tag) VALUES (2, 0, '', randomblob(8))");
}

void create_once(sql::Connection& db) {
    sql::Connection::Transaction txn(db);
    for (auto stmt : kTables) db.execute(stmt);
    if (!has_tags(db)) add_tags(db);
    for (auto stmt : kTriggers) db.execute(stmt);
    if (!db.execute("SELECT 1 FROM chunk_log_state WHERE key = 'epoch'")->fetchone()) put_epoch(db);
    txn.commit();
}

}  // namespace

void create(sql::Connection& db) {
    try {
        create_once(db);
    } catch (const sql::Error&) {
        // Two processes opening an old journal at once: the one that lost the race to migrate it
        // finds the migration done and only checks the rest.
        if (!has_tags(db)) throw;
        create_once(db);
    }
}

std::int64_t last_seq(sql::Connection& db) {
    auto row = db.execute("SELECT seq FROM sqlite_sequence WHERE name = 'chunk_log'")->fetchone();
    return row ? int_of((*row)[0]) : 0;
}

std::optional<std::string> tag_at(sql::Connection& db, std::int64_t seq) {
    if (seq == 0) return std::string();
    auto row = db.execute("SELECT hex(tag) FROM chunk_log WHERE seq = ?", positional({seq}))->fetchone();
    if (!row) return std::nullopt;
    return text_of((*row)[0]);
}

std::string epoch(sql::Connection& db) {
    auto row = db.execute("SELECT value FROM chunk_log_state WHERE key = 'epoch'")->fetchone();
    return row ? text_of((*row)[0]) : std::string();
}

void new_epoch(sql::Connection& db) { put_epoch(db); }

Delta changes_in_snapshot(sql::Connection& db, std::int64_t after_seq, bool with_text) {
    Delta delta;
    delta.from_seq = after_seq;
    const std::int64_t last = last_seq(db);
    delta.to_seq = last;
    if (after_seq > last || after_seq + 1 < first_kept_seq(db, last)) {
        delta.needs_rebuild = true;
        return delta;
    }
    std::string sql = with_text
                          ? "SELECT op, chunk_rowid, doc_id, title, text FROM chunk_log WHERE seq > ? ORDER BY seq"
                          : "SELECT op, chunk_rowid, doc_id, NULL, NULL FROM chunk_log WHERE seq > ? ORDER BY seq";
    std::unordered_map<std::int64_t, RowLife> lives;
    std::vector<std::int64_t> order;  // rowids in order of first appearance
    auto cursor = db.execute(sql, positional({after_seq}));
    while (auto row = cursor->fetchone()) {
        Entry e{static_cast<int>(int_of((*row)[0])), int_of((*row)[1]), text_of((*row)[2]), text_of((*row)[3]),
                text_of((*row)[4])};
        if (e.op == kMark) continue;
        if (e.op == kEdited) {
            delta.needs_rebuild = true;
            return delta;
        }
        auto found = lives.find(e.rowid);
        if (found == lives.end()) {
            order.push_back(e.rowid);
            int op = e.op;
            lives.emplace(e.rowid, RowLife{std::move(e), op});
        } else {
            found->second.last_op = e.op;
        }
    }
    cursor.reset();

    std::unordered_map<std::int64_t, sql::Row> current;
    read_current_rows(db, order, with_text, current);

    for (std::int64_t rowid : order) {
        RowLife& life = lives.at(rowid);
        const bool existed_before = life.first.op == kRemoved;
        const bool exists_now = life.last_op == kAdded;
        auto now = current.find(rowid);
        // The journal and the rows must agree; a row the journal says is gone but is still
        // there (an INSERT OR IGNORE that replaced nothing) cannot be replayed.
        if (exists_now != (now != current.end())) {
            delta.needs_rebuild = true;
            delta.removed.clear();
            delta.added.clear();
            return delta;
        }
        if (existed_before)
            delta.removed.push_back({rowid, std::move(life.first.doc_id), std::move(life.first.title),
                                     std::move(life.first.text)});
        if (exists_now) {
            sql::Row& row = now->second;
            delta.added.push_back({rowid, text_of(row[1]), text_of(row[2]), text_of(row[3])});
        }
    }
    auto by_rowid = [](const auto& a, const auto& b) { return a.rowid < b.rowid; };
    std::sort(delta.removed.begin(), delta.removed.end(), by_rowid);
    std::sort(delta.added.begin(), delta.added.end(), by_rowid);
    return delta;
}

Delta changes_after(sql::Connection& db, std::int64_t after_seq, bool with_text) {
    ReadSnapshot snapshot(db);
    Delta delta = changes_in_snapshot(db, after_seq, with_text);
    snapshot.end();
    return delta;
}

std::optional<std::int64_t> consumer_seq(sql::Connection& db, const std::string& name) {
    auto row = db.execute("SELECT seq FROM chunk_log_consumers WHERE name = ?", positional({name}))->fetchone();
    if (!row) return std::nullopt;
    return int_of((*row)[0]);
}

void set_consumer_seq(sql::Connection& db, const std::string& name, std::int64_t seq) {
    db.execute("INSERT INTO chunk_log_consumers (name, seq) VALUES (?, ?) "
               "ON CONFLICT(name) DO UPDATE SET seq = excluded.seq",
               positional({name, seq}));
}

std::int64_t entries_behind(sql::Connection& db, const std::string& name) {
    std::optional<std::int64_t> taken = consumer_seq(db, name);
    return std::max<std::int64_t>(0, last_seq(db) - taken.value_or(0));
}

void drop_consumer(sql::Connection& db, const std::string& name) {
    sql::Connection::Transaction txn(db);
    db.execute("DELETE FROM chunk_log_consumers WHERE name = ?", positional({name}));
    txn.commit();
}

void prune(sql::Connection& db) {
    sql::Connection::Transaction txn(db);
    // The entry a consumer stands on stays: its tag is what the consumer's position is checked by.
    db.execute("DELETE FROM chunk_log WHERE seq < (SELECT MIN(seq) FROM chunk_log_consumers)");
    txn.commit();
}

}  // namespace vexo::store::chunk_log
