// The journal of chunk changes: every row added to or removed from `chunks` writes a numbered
// entry in the same transaction, by triggers, so other processes and hand edits are journaled too.
// Whatever is built from the rows (the retrieval index, its file on disk, the term graph)
// remembers the last entry it holds and catches up by replaying the entries after it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "store/sqlite.hpp"

namespace vexo::store::chunk_log {

// One row's life in a stretch of the journal, folded to its net effect.
struct RemovedRow {
    std::int64_t rowid;
    std::string doc_id, title, text;  // as the row stood before it went
};
struct AddedRow {
    std::int64_t rowid;
    std::string doc_id, title, text;  // as the row stands now
};

struct Delta {
    std::int64_t from_seq = 0;  // entries after this one ...
    std::int64_t to_seq = 0;    // ... up to and including this one
    // True when the stretch cannot be replayed: it starts before the oldest entry kept, or holds
    // an edit the journal cannot express (an UPDATE of a row's text). Rebuild from the rows.
    bool needs_rebuild = false;
    std::vector<RemovedRow> removed;  // rows present at from_seq and gone at to_seq, by rowid
    std::vector<AddedRow> added;      // rows present at to_seq and not at from_seq, by rowid
    bool empty() const { return removed.empty() && added.empty() && !needs_rebuild; }
};

// The journal table, its triggers and the epoch; idempotent, commits. Call on every connection
// that opens corpus.db before it writes chunks.
void create(sql::Connection& db);

// The newest entry's number (0 before the first change); numbers are never reused.
std::int64_t last_seq(sql::Connection& db);

// The random tag of entry seq, drawn when the entry was written: with the epoch and seq it names
// the history of the rows (copies of one database that changed apart hold different tags at the
// same seq). "" at seq 0; none when the entry is no longer kept.
std::optional<std::string> tag_at(sql::Connection& db, std::int64_t seq);

// A random token of this database's journal. A consumer holding another epoch, or a seq past
// last_seq, holds rows of some other database (a restore, a copied file) and must rebuild.
std::string epoch(sql::Connection& db);
// Draws a new epoch, in the caller's transaction (a restore calls it after replacing the rows).
void new_epoch(sql::Connection& db);

// The net change between after_seq and now. with_text: fill titles and texts (the term graph
// needs the removed rows' words; the retrieval index reads them for added rows).
Delta changes_after(sql::Connection& db, std::int64_t after_seq, bool with_text = true);

// One read transaction over the journal and the rows, so what is read together belongs together:
// no writer can slip a change between a position and the rows it names. Holds the connection for
// this thread until end(); ending without end() rolls back.
class ReadSnapshot {
public:
    explicit ReadSnapshot(sql::Connection& db) : db_(db), txn_(db) { db_.execute("BEGIN"); }
    void end() { txn_.commit(); }

private:
    sql::Connection& db_;
    sql::Connection::Transaction txn_;
};

// changes_after inside a snapshot the caller holds.
Delta changes_in_snapshot(sql::Connection& db, std::int64_t after_seq, bool with_text = true);

// Named consumers whose position is kept in the database (the index file, the term graph). A
// consumer writes its position in the transaction that stores what it built.
std::optional<std::int64_t> consumer_seq(sql::Connection& db, const std::string& name);
void set_consumer_seq(sql::Connection& db, const std::string& name, std::int64_t seq);
// How many entries a named consumer has yet to take: what an earlier writer left for it; every
// entry when the consumer has never taken any (a first build was what it left).
std::int64_t entries_behind(sql::Connection& db, const std::string& name);
// Forgets a consumer (what it built is gone or unusable), so it no longer holds entries back. Commits.
void drop_consumer(sql::Connection& db, const std::string& name);

// Drops the entries every named consumer has passed (the one the furthest behind stands on
// stays, for its tag); in-memory consumers further behind see needs_rebuild and rebuild. Commits.
void prune(sql::Connection& db);

}  // namespace vexo::store::chunk_log
