// The audit log: one row per audited request, newest first when read, capped in size.
//
// Each row records the role its caller had when it was written (`role`: "viewer", "editor" or
// "admin"; empty without a user; "unknown" for a row of an older log whose user was gone when the
// column was added). A key acts with its user's role. What a row is worth is judged by that
// record alone, never by the users table as it is now, so deleting, demoting or restoring away
// an admin leaves the admin's rows their worth.
//
// At the cap a write drops rows in this order, each kind oldest first: rows of requests that
// carried no valid credential (no user id: refusals, unknown routes, failed sign-ins, bodies that
// are no sign-in, whatever their status), then authenticated callers' refusals for their role,
// then every row of a viewer (and of an unknown role, ranked as a read), then editors' requests
// that change nothing stored (all but those to the routes that write), then editors' writes, and
// only when the log holds nothing else, the rows of admins. So no flood from callers without
// credentials, of any size, pushes out a row of an authenticated caller, and no lower role's
// flood pushes out a row of a higher one: each churns only its own kind and those below it.
// Each kind is read through a partial index of its own (kDroppedFirst), so a full log never
// sorts on a write. A restore merges the archive's rows with the live ones (backup.hpp) and
// leaves the cap to the next write, which prunes the same way.
//
// The request path queues its row, stamped with the time of the request, and a writer thread
// commits the queue in batches (one transaction, one prune): group commit. Each row gets a
// ticket, and an answer leaves only once its ticket is committed, so a reader elsewhere or a
// crash never misses the row of an answer already given. Every reading operation waits for the
// queued rows first.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "enterprise/store.hpp"

namespace vexo::enterprise {

// A text longer than kAuditTextMaxChars code points keeps its first kAuditTextMaxChars followed
// by kAuditCutMark, so a reader sees it was cut.
inline constexpr std::size_t kAuditTextMaxChars = 512;
inline constexpr std::string_view kAuditCutMark = "\u2026[cut]";
std::string audit_text(std::string_view text);

struct AuditEntry {
    sql::Value action, resource, detail, org_id, user_id, username, ip;
    std::string timestamp;  // empty: the time of the write
    sql::Value role;        // none: the role the users table gives user_id at the write
};

// The audit log's part of the store's schema, after its tables: the role column added to a log
// from before it (its rows take their user's role now, or "unknown") and the prune's indexes.
void create_audit_schema(sql::Connection& conn);
// Fills the role of rows that have none (a restored log from before the column) as an upgrade
// does; SQL text for the connection that holds both audit_log and users.
extern const std::string kFillAuditRoles;

class AuditLog {
public:
    ~AuditLog();  // commits what is queued, then ends the writer

    // Inserts the row now (after any queued rows), then trims the log to `cap` rows (a negative
    // cap keeps everything).
    void write(const std::shared_ptr<sql::Connection>& conn, AuditEntry entry, std::int64_t cap);
    // Queues the row for the writer thread and returns its ticket. A write that failed in the
    // writer is raised here (or by flush) once, so failures reach a caller instead of vanishing.
    std::uint64_t enqueue(const std::shared_ptr<sql::Connection>& conn, AuditEntry entry, std::int64_t cap);
    // Tickets the writer failed to commit, with the database's message.
    struct Failure {
        std::uint64_t first, last;
        std::string message;
    };
    // The highest ticket taken care of, and the failures among tickets from `ticket` on; with
    // wait, returns only once `ticket` itself is taken care of.
    std::pair<std::uint64_t, std::vector<Failure>> written(std::uint64_t ticket, bool wait);
    // A new eventfd that the writer signals after every batch it finishes: an event loop watches
    // it and wakes the answers whose rows are in, with no thread waiting per answer. The caller
    // hands it back to unsubscribe, which closes it.
    int subscribe();
    void unsubscribe(int fd);
    // Queues a key's last_used stamp (the time of the call); the writer commits it with the rows.
    void enqueue_stamp(const std::shared_ptr<sql::Connection>& conn, std::string key_hash);
    // Returns once every row queued before the call is committed.
    void flush();
    std::vector<Record> query(sql::Connection& conn, const sql::Value& action, const sql::Value& username,
                              std::int64_t limit, std::int64_t offset);

private:
    struct Pending {
        std::shared_ptr<sql::Connection> conn;
        AuditEntry entry;
        std::int64_t cap;
        std::string stamp_key_hash;  // set: a last_used stamp at entry.timestamp, not a row
    };
    struct Stamp {
        const std::string* key_hash;
        const std::string* time;
    };
    void write_batch(const std::shared_ptr<sql::Connection>& conn, const std::vector<const AuditEntry*>& entries,
                     const std::vector<Stamp>& stamps, std::int64_t cap);
    std::uint64_t push(Pending pending);
    void run_writer();
    void raise_pending_error();  // qm_ held
    std::int64_t rows(const std::shared_ptr<sql::Connection>& conn);

    std::mutex batch_m_;  // one batch at a time, whichever connection: the row count is shared
    std::mutex qm_;
    std::condition_variable wake_, idle_;
    std::deque<Pending> queue_;
    std::uint64_t queued_ = 0, written_ = 0;  // rows ever queued / ever taken care of by the writer
    std::optional<std::string> error_;
    std::deque<Failure> failures_;  // the most recent ones, for the answers that wait on them
    std::vector<int> subscribers_;
    bool stop_ = false;
    std::thread writer_;

    // Row count of the log, known after the first write; kept per connection (a replaced
    // connection is counted afresh) and forgotten when a write fails, so a rolled-back insert
    // never skews it.
    std::weak_ptr<sql::Connection> counted_;
    std::optional<std::int64_t> rows_;
    // The connection's data_version after its last audit commit: another connection's commit
    // (a second process on the same file) changes it, and the count is taken afresh.
    std::int64_t data_version_ = -1;
};

// The CSV export: header line, one quoted line per entry, lines joined by "\n". A cell that
// starts with = + - @ tab or CR gets a leading apostrophe, so no spreadsheet runs it as a formula.
std::string audit_csv(const std::vector<Record>& entries);

}  // namespace vexo::enterprise
