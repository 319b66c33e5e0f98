#include "enterprise/audit.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "common/text.hpp"
#include "common/timestamp.hpp"
#include "store/sql_values.hpp"

namespace vexo::enterprise {

namespace {

const char* const kEntryKeys[] = {"timestamp", "org_id", "user_id", "username", "action", "resource", "detail", "ip"};

// The routes that write: a request to one of them changes what is stored once it is let through.
// Everything else a caller sends (reads of every method, questions to /query, sign-outs, and
// whatever is refused before a route is reached: no such route or method, a body past the cap, a
// Host name not ours) changes nothing, and a signed-in caller may send it without end.
constexpr const char* kWriteActions = "('POST /ingest', 'POST /config', 'POST /exec', 'DELETE /sources')";

// The role a row records when its caller's is not given: none without a user, else the role the
// users table gives that user at the time, or "unknown" for a user it does not hold.
std::string role_of_user(const std::string& user_id) {
    return "CASE WHEN " + user_id + " IS NULL OR " + user_id + " = '' THEN '' ELSE COALESCE((SELECT role FROM users " +
           "WHERE users.user_id = " + user_id + "), 'unknown') END";
}

// The rows a full log drops first, in this order (audit.hpp); the rest, admins' rows, go last.
// Each kind's condition holds the earlier kinds too, which are gone by the time it is read. Each
// is read through its partial index, named: with an OR in its condition the planner would
// otherwise sort every read of the log by id on each write.
struct DroppedKind {
    const char* index;
    std::string where;
};
const DroppedKind kDroppedFirst[] = {
    {"idx_audit_anonymous", "user_id IS NULL OR user_id = ''"},
    {"idx_audit_forbidden", "detail GLOB 'forbidden (*'"},
    {"idx_audit_readers", "role IS NOT 'editor' AND role IS NOT 'admin'"},
    {"idx_audit_editor_reads", std::string("role IS NOT 'admin' AND action NOT IN ") + kWriteActions},
    {"idx_audit_editors", "role IS NOT 'admin'"},
};

bool has_role_column(sql::Connection& conn) {
    for (const auto& row : conn.execute("SELECT name FROM pragma_table_info('audit_log')")->fetchall())
        if (store::text_of(row[0]) == "role") return true;
    return false;
}

void add_role_column(sql::Connection& conn) {
    sql::Connection::Transaction txn(conn);
    if (!has_role_column(conn)) {
        conn.execute("ALTER TABLE audit_log ADD COLUMN role TEXT");
        conn.execute(kFillAuditRoles);
    }
    txn.commit();
}

bool is_given(const sql::Value& v) {
    if (std::holds_alternative<std::monostate>(v)) return false;
    if (auto* s = std::get_if<std::string>(&v)) return !s->empty();
    if (auto* i = std::get_if<std::int64_t>(&v)) return *i != 0;
    if (auto* d = std::get_if<double>(&v)) return *d != 0.0;
    return !std::get<sql::Blob>(v).bytes.empty();
}

// Texts (and byte strings) of a row cut to their bound; numbers pass.
void bound(sql::Value& v) {
    if (auto* s = std::get_if<std::string>(&v)) {
        if (s->size() > kAuditTextMaxChars) *s = audit_text(*s);
    } else if (auto* b = std::get_if<sql::Blob>(&v); b && b->bytes.size() > kAuditTextMaxChars) {
        b->bytes.resize(kAuditTextMaxChars);
        b->bytes += kAuditCutMark;
    }
}

void bound(AuditEntry& e) {
    for (sql::Value* v : {&e.action, &e.resource, &e.detail, &e.org_id, &e.user_id, &e.username, &e.ip, &e.role})
        bound(*v);
}

// `from`: the table, with the index to read and the condition of the rows to take, if any.
std::int64_t delete_oldest(sql::Connection& conn, const std::string& from, std::int64_t n) {
    std::string sql = "DELETE FROM audit_log WHERE id IN (SELECT id FROM " + from + " ORDER BY id LIMIT ?)";
    return conn.execute(sql, store::positional({n}))->rowcount();
}

// Deletes up to n rows, those of kDroppedFirst first, each kind oldest first (inside the caller's
// transaction); the number deleted.
std::int64_t prune(sql::Connection& conn, std::int64_t n) {
    std::int64_t deleted = 0;
    for (const DroppedKind& kind : kDroppedFirst)
        if (deleted < n)
            deleted += delete_oldest(conn, std::string("audit_log INDEXED BY ") + kind.index + " WHERE " + kind.where,
                                     n - deleted);
    if (deleted < n) deleted += delete_oldest(conn, "audit_log", n - deleted);
    return deleted;
}

std::string cell_text(const sql::Value& v) {
    if (auto* s = std::get_if<std::string>(&v)) return *s;
    if (auto* i = std::get_if<std::int64_t>(&v)) return std::to_string(*i);
    if (std::holds_alternative<std::monostate>(v)) return "None";
    if (auto* d = std::get_if<double>(&v)) return std::to_string(*d);
    return std::get<sql::Blob>(v).bytes;
}

void append_cell(std::string& out, std::string cell) {
    if (!cell.empty() && std::string_view("=+-@\t\r").find(cell[0]) != std::string_view::npos) cell.insert(0, "'");
    out += '"';
    for (char c : cell) {
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
}

}  // namespace

const std::string kFillAuditRoles = "UPDATE audit_log SET role = " + role_of_user("audit_log.user_id") + " WHERE role IS NULL";

void create_audit_schema(sql::Connection& conn) {
    try {
        add_role_column(conn);
    } catch (const sql::Error&) {
        // Two processes opening an old log at once: the one that lost the race finds it done.
        if (!has_role_column(conn)) throw;
    }
    sql::Connection::Transaction txn(conn);
    conn.execute("DROP INDEX IF EXISTS idx_audit_no_change");  // by the users table as it is now
    for (const DroppedKind& kind : kDroppedFirst)
        conn.execute(std::string("CREATE INDEX IF NOT EXISTS ") + kind.index + " ON audit_log(id) WHERE " + kind.where);
    txn.commit();
}

std::string audit_text(std::string_view text) {
    // Never more bytes than code points: a text this short in bytes is within the bound.
    if (text.size() <= kAuditTextMaxChars) return std::string(text);
    std::string kept = text::code_point_substr(text, 0, kAuditTextMaxChars + 1);
    if (text::code_point_count(kept) <= kAuditTextMaxChars) return kept;
    kept = text::code_point_substr(kept, 0, kAuditTextMaxChars);
    kept += kAuditCutMark;
    return kept;
}

std::int64_t data_version(sql::Connection& conn) {
    return std::get<std::int64_t>((*conn.execute("PRAGMA data_version")->fetchone())[0]);
}

// Called inside the write transaction, after its inserts: the count then includes them.
std::int64_t AuditLog::rows(const std::shared_ptr<sql::Connection>& conn) {
    if (counted_.lock() != conn || !rows_ || data_version(*conn) != data_version_) {
        rows_ = std::get<std::int64_t>((*conn->execute("SELECT COUNT(*) FROM audit_log")->fetchone())[0]);
        counted_ = conn;
    }
    return *rows_;
}

void AuditLog::write(const std::shared_ptr<sql::Connection>& conn, AuditEntry e, std::int64_t cap) {
    bound(e);
    flush();
    write_batch(conn, {&e}, {}, cap);
}

void AuditLog::write_batch(const std::shared_ptr<sql::Connection>& connection,
                           const std::vector<const AuditEntry*>& entries, const std::vector<Stamp>& stamps,
                           std::int64_t cap) {
    std::lock_guard batch_lock(batch_m_);
    sql::Connection& conn = *connection;
    sql::Connection::Transaction txn(conn);
    try {
        for (const Stamp& st : stamps)
            // Never back in time: a stamp written directly since may be newer than a queued one.
            conn.execute("UPDATE api_keys SET last_used = ? WHERE key_hash = ? AND (last_used IS NULL OR last_used < ?)",
                         store::positional({*st.time, *st.key_hash, *st.time}));
        std::string now = timestamp::now_iso_utc();
        static const std::string insert =
            "INSERT INTO audit_log (timestamp, org_id, user_id, username, action, resource, detail, ip, role) "
            "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, COALESCE(?9, " + role_of_user("?3") + "))";
        for (const AuditEntry* e : entries) {
            conn.execute(insert, store::positional({e->timestamp.empty() ? now : e->timestamp, e->org_id, e->user_id,
                                                    e->username, e->action, e->resource, e->detail, e->ip, e->role}));
            if (rows_) ++*rows_;
        }
        // The transaction holds the write lock from its first insert on: the count read now
        // stays true until the commit, whoever else writes to the file.
        std::int64_t count = entries.empty() && cap < 0 ? 0 : rows(connection);
        if (cap >= 0 && count > cap) count -= prune(conn, count - cap);
        txn.commit();
        if (!entries.empty() || cap >= 0) {
            rows_ = count;
            data_version_ = data_version(conn);
        }
    } catch (...) {
        rows_.reset();
        throw;
    }
}

AuditLog::~AuditLog() {
    {
        std::lock_guard lock(qm_);
        stop_ = true;
    }
    wake_.notify_all();
    if (writer_.joinable()) writer_.join();
    for (int fd : subscribers_) ::close(fd);
}

int AuditLog::subscribe() {
    int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
    std::lock_guard lock(qm_);
    subscribers_.push_back(fd);
    return fd;
}

void AuditLog::unsubscribe(int fd) {
    std::lock_guard lock(qm_);
    auto it = std::find(subscribers_.begin(), subscribers_.end(), fd);
    if (it == subscribers_.end()) return;
    subscribers_.erase(it);
    ::close(fd);
}

void AuditLog::raise_pending_error() {
    if (!error_) return;
    std::string message = std::move(*error_);
    error_.reset();
    throw sql::Error(sql::ErrorKind::Operational, "audit log write failed: " + message);
}

std::uint64_t AuditLog::enqueue(const std::shared_ptr<sql::Connection>& conn, AuditEntry entry, std::int64_t cap) {
    if (std::holds_alternative<std::monostate>(entry.action))
        throw sql::Error(sql::ErrorKind::Integrity, "NOT NULL constraint failed: audit_log.action");
    if (entry.timestamp.empty()) entry.timestamp = timestamp::now_iso_utc();
    bound(entry);
    return push({conn, std::move(entry), cap, {}});
}

std::pair<std::uint64_t, std::vector<AuditLog::Failure>> AuditLog::written(std::uint64_t ticket, bool wait) {
    std::unique_lock lock(qm_);
    if (wait) idle_.wait(lock, [&] { return written_ >= ticket; });
    std::vector<Failure> failed;
    for (const auto& f : failures_)
        if (f.last >= ticket) failed.push_back(f);
    return {written_, std::move(failed)};
}

void AuditLog::enqueue_stamp(const std::shared_ptr<sql::Connection>& conn, std::string key_hash) {
    AuditEntry when;
    when.timestamp = timestamp::now_iso_utc();
    push({conn, std::move(when), 0, std::move(key_hash)});
}

std::uint64_t AuditLog::push(Pending pending) {
    std::unique_lock lock(qm_);
    raise_pending_error();
    // A writer that cannot keep up holds the request path back instead of growing without bound.
    idle_.wait(lock, [&] { return queue_.size() < 50000; });
    queue_.push_back(std::move(pending));
    std::uint64_t ticket = ++queued_;
    if (!writer_.joinable()) writer_ = std::thread([this] { run_writer(); });
    wake_.notify_one();
    return ticket;
}

void AuditLog::flush() {
    std::unique_lock lock(qm_);
    std::uint64_t target = queued_;
    idle_.wait(lock, [&] { return written_ >= target; });
    raise_pending_error();
}

void AuditLog::run_writer() {
    std::unique_lock lock(qm_);
    for (;;) {
        wake_.wait(lock, [&] { return stop_ || !queue_.empty(); });
        if (queue_.empty()) return;  // stopping, nothing left
        std::deque<Pending> batch;
        batch.swap(queue_);
        const std::uint64_t first_ticket = written_ + 1;
        idle_.notify_all();  // room in the queue again
        lock.unlock();
        // Rows go in queue order, one transaction per run of the same connection; the cap read by
        // the run's last row applies.
        for (std::size_t i = 0; i < batch.size();) {
            std::size_t j = i;
            std::vector<const AuditEntry*> rows;
            std::vector<Stamp> stamps;
            std::int64_t cap = -1;
            for (; j < batch.size() && batch[j].conn == batch[i].conn; ++j) {
                if (!batch[j].stamp_key_hash.empty()) {
                    stamps.push_back({&batch[j].stamp_key_hash, &batch[j].entry.timestamp});
                } else {
                    rows.push_back(&batch[j].entry);
                    cap = batch[j].cap;
                }
            }
            try {
                write_batch(batch[i].conn, rows, stamps, cap);
            } catch (const std::exception& e) {
                std::lock_guard error_lock(qm_);
                error_ = e.what();
                failures_.push_back({first_ticket + i, first_ticket + j - 1, e.what()});
                if (failures_.size() > 256) failures_.pop_front();
            }
            i = j;
        }
        lock.lock();
        written_ += batch.size();
        idle_.notify_all();
        const std::uint64_t one = 1;
        for (int fd : subscribers_) [[maybe_unused]] auto ignored = ::write(fd, &one, sizeof one);
    }
}

std::vector<Record> AuditLog::query(sql::Connection& conn, const sql::Value& action, const sql::Value& username,
                                    std::int64_t limit, std::int64_t offset) {
    flush();
    std::string sql = "SELECT timestamp, org_id, user_id, username, action, resource, detail, ip FROM audit_log";
    sql::Params p;
    std::vector<std::string> conditions;
    // Filters compare as the rows keep their texts: a long name finds the rows cut from it.
    for (auto [column, value] : {std::pair{"action = ?", action}, std::pair{"username = ?", username}}) {
        if (!is_given(value)) continue;
        bound(value);
        conditions.push_back(column);
        p.positional.push_back(std::move(value));
    }
    for (std::size_t i = 0; i < conditions.size(); ++i) sql += (i ? " AND " : " WHERE ") + conditions[i];
    sql += " ORDER BY id DESC LIMIT ? OFFSET ?";
    p.positional.push_back(limit);
    p.positional.push_back(offset);
    std::vector<Record> out;
    for (auto& row : conn.execute(sql, p)->fetchall()) {
        Record r;
        for (std::size_t i = 0; i < row.size(); ++i) {
            bound(row[i]);  // rows written before texts were bounded read back bounded too
            r.push_back({kEntryKeys[i], std::move(row[i])});
        }
        out.push_back(std::move(r));
    }
    return out;
}

std::string audit_csv(const std::vector<Record>& entries) {
    std::string out = "timestamp,org_id,user_id,username,action,resource,detail,ip";
    for (const auto& entry : entries) {
        out += '\n';
        for (std::size_t i = 0; i < entry.size(); ++i) {
            if (i) out += ',';
            append_cell(out, cell_text(entry[i].value));
        }
    }
    return out;
}

}  // namespace vexo::enterprise
