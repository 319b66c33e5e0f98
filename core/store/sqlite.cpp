/*
 * Wraps SQLite's C API in a Connection that follows Python's sqlite3 module: result codes become
 * error kinds, a DML statement opens a transaction when none is open, execute takes one statement
 * and returns a Cursor that has already stepped to its first row. Threads take turns through a
 * per-connection Gate; while a transaction is open the gate stays held by its thread between
 * calls, so another thread waits, up to the idle limit, instead of running inside that
 * transaction. Every call that can open or end a transaction ends with sync_transaction_hold,
 * which keeps the gate's hold in step with SQLite's autocommit state. In WAL mode a separate
 * query-only reader connection serves reads, and an optional busy handler replaces the plain
 * timeout with short sleeps, a one-time notice and a thread-local way to give up at once.
 */
#include "store/sqlite.hpp"

#include <atomic>

#include <sqlite3.h>

#include <cctype>

namespace vexo::sql {

namespace {

// How Python's sqlite3 module classifies SQLite's primary result codes.
ErrorKind kind_of(int rc) {
    // Masking keeps only the primary code, so an extended code such as a busy-snapshot result
    // lands in the same case as SQLITE_BUSY.
    switch (rc & 0xFF) {
        case SQLITE_INTERNAL:
        case SQLITE_NOTFOUND:
            return ErrorKind::Internal;
        case SQLITE_ERROR:
        case SQLITE_PERM:
        case SQLITE_ABORT:
        case SQLITE_BUSY:
        case SQLITE_LOCKED:
        case SQLITE_READONLY:
        case SQLITE_INTERRUPT:
        case SQLITE_IOERR:
        case SQLITE_FULL:
        case SQLITE_CANTOPEN:
        case SQLITE_PROTOCOL:
        case SQLITE_EMPTY:
        case SQLITE_SCHEMA:
            return ErrorKind::Operational;
        case SQLITE_TOOBIG:
            return ErrorKind::Data;
        case SQLITE_CONSTRAINT:
        case SQLITE_MISMATCH:
            return ErrorKind::Integrity;
        case SQLITE_MISUSE:
        case SQLITE_RANGE:
            return ErrorKind::Interface;
        default:
            return ErrorKind::Database;
    }
}

// Loops because whitespace and comments can alternate. An unterminated comment swallows the rest,
// so a trailing "-- note" without a newline counts as nothing left.
std::string_view skip_space_and_comments(std::string_view s) {
    for (;;) {
        std::size_t i = 0;
        while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
        s.remove_prefix(i);
        if (s.starts_with("--")) {
            auto eol = s.find('\n');
            s = eol == std::string_view::npos ? std::string_view{} : s.substr(eol + 1);
        } else if (s.starts_with("/*")) {
            auto end = s.find("*/");
            s = end == std::string_view::npos ? std::string_view{} : s.substr(end + 2);
        } else {
            return s;
        }
    }
}

// Only `s` is lowered, so `word` must be given in lower case. A following letter or digit fails
// the match: "updated" is not "update", but "update\n" and "delete(" are.
bool starts_with_keyword(std::string_view s, std::string_view word) {
    if (s.size() < word.size()) return false;
    for (std::size_t i = 0; i < word.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(s[i])) != word[i]) return false;
    return s.size() == word.size() || !std::isalnum(static_cast<unsigned char>(s[word.size()]));
}

// Decides the implicit BEGIN. Only a statement whose first keyword, after comments, is one of
// these four counts; anything else runs in autocommit unless a transaction is already open.
bool is_dml(std::string_view sql) {
    sql = skip_space_and_comments(sql);
    for (auto word : {"insert", "update", "delete", "replace"})
        if (starts_with_keyword(sql, word)) return true;
    return false;
}

}  // namespace

// ---- Connection -------------------------------------------------------------------------------

std::shared_ptr<Connection> Connection::open(const std::string& path, double timeout_seconds) {
    // FULLMUTEX puts SQLite in serialized mode, URI lets `path` be a file: URI, and CREATE makes a
    // missing file.
    return open_with(path, timeout_seconds,
                     SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX | SQLITE_OPEN_URI);
}

std::shared_ptr<Connection> Connection::open_with(const std::string& path, double timeout_seconds, int flags) {
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
    // On failure SQLite can still hand back a handle that carries the message; it is closed before
    // throwing, and closing a null handle does nothing.
    if (rc != SQLITE_OK) {
        std::string message = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
        int code = db ? sqlite3_extended_errcode(db) : rc;
        sqlite3_close_v2(db);
        throw Error(kind_of(code), message, code);
    }
    // With extended codes on, Error::code holds the extended code, which is why callers compare
    // `code & 0xff`.
    sqlite3_extended_result_codes(db, 1);
    // The same span serves as the busy timeout and as the Gate's idle limit: 2.5 s becomes 2500 ms
    // for both.
    sqlite3_busy_timeout(db, static_cast<int>(timeout_seconds * 1000));
    auto idle_limit = std::chrono::milliseconds(static_cast<long long>(timeout_seconds * 1000));
    return std::shared_ptr<Connection>(new Connection(db, idle_limit));
}

namespace {

// Function-local statics are built on first use in a thread-safe way; the one notice is shared by
// every connection of the process.
std::mutex& notice_mutex() {
    static std::mutex m;
    return m;
}
std::function<void(const std::string&)>& lock_wait_notice() {
    static std::function<void(const std::string&)> notice;
    return notice;
}

// Set while this thread runs a write that gives way to another process's instead of waiting.
thread_local bool refuse_other_writers = false;

}  // namespace

// on_busy copies the notice under this mutex and calls it outside, so a slow notice never blocks a
// setter.
void set_lock_wait_notice(std::function<void(const std::string& line)> notice) {
    std::lock_guard lock(notice_mutex());
    lock_wait_notice() = std::move(notice);
}

// Installing a busy handler clears the busy timeout set at open, so from here the limit is
// `seconds` and no longer the timeout. Passing `this` ties the handler to this connection's
// lifetime.
void Connection::wait_for_writers(double seconds, double notice_after, std::string what) {
    writer_wait_ = std::make_unique<WriterWait>();
    writer_wait_->seconds = seconds;
    writer_wait_->notice_after = notice_after;
    writer_wait_->what = std::move(what);
    sqlite3_busy_handler(db_, &Connection::on_busy, this);
}

// SQLite calls this while another connection holds the lock it needs; the connection's own mutex
// is held, so the state is this wait's alone.
int Connection::on_busy(void* self, int attempts) {
    // Returning 0 makes SQLite fail at once with SQLITE_BUSY, which
    // write_unless_another_process_writes turns into false.
    if (refuse_other_writers) return 0;
    WriterWait& wait = *static_cast<Connection*>(self)->writer_wait_;
    auto now = std::chrono::steady_clock::now();
    // SQLite restarts `attempts` at 0 for each new wait, so the start time and the notice flag
    // reset per wait.
    if (attempts == 0) {
        wait.since = now;
        wait.said = false;
    }
    double waited = std::chrono::duration<double>(now - wait.since).count();
    // With seconds 30 and notice_after 2, the notice comes once after 2 s of waiting and the wait
    // gives up at 30 s.
    if (waited >= wait.seconds) return 0;
    if (!wait.said && waited >= wait.notice_after) {
        wait.said = true;
        std::function<void(const std::string&)> notice;
        {
            std::lock_guard lock(notice_mutex());
            notice = lock_wait_notice();
        }
        if (notice) notice(wait.what);
    }
    // Short sleeps first, as a writer usually ends soon; never more than a tenth of a second.
    int ms = attempts < 10 ? 1 + attempts * 2 : 100;
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    return 1;
}

// ---- the reader ------------------------------------------------------------------------------

void Connection::keep_reader(std::vector<std::string> settings) {
    // The path is read under a turn; sqlite3_db_filename gives an empty name for an in-memory or
    // temporary database, which leaves no reader.
    std::string path;
    {
        Turn turn(*this);
        const char* file = sqlite3_db_filename(handle(), "main");
        if (file) path = file;
    }
    auto mode = execute("PRAGMA journal_mode")->fetchone();
    const auto* text = mode ? std::get_if<std::string>(&(*mode)[0]) : nullptr;
    std::lock_guard lock(reader_.m);
    // Only in WAL mode can a second connection read while this one writes, so any other mode
    // leaves the path empty and for_reading keeps returning this connection.
    reader_.path = (text && *text == "wal") ? path : std::string{};
    // The settings are statements run on every reader this connection opens.
    reader_.settings = std::move(settings);
}

// Opened without CREATE: a file removed since is an error, never a new empty database. It can
// never take the write lock, so it never meets the lock a writer of this process holds.
std::shared_ptr<Connection> Connection::open_reader() {
    // The reader reuses the writer's idle limit as its own busy timeout.
    double timeout = std::chrono::duration<double>(idle_limit_).count();
    auto reader = open_with(reader_.path, timeout, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX | SQLITE_OPEN_URI);
    // The reader inherits the writer's wait, notice and limit.
    if (writer_wait_) reader->wait_for_writers(writer_wait_->seconds, writer_wait_->notice_after, writer_wait_->what);
    for (const auto& setting : reader_.settings) reader->execute(setting);
    // query_only makes any write through the reader fail.
    reader->execute("PRAGMA query_only=1");
    return reader;
}

std::shared_ptr<Connection> Connection::for_reading() {
    // A thread that owns the gate may be inside its own transaction; reading here lets it see its
    // uncommitted rows, which a separate connection would not.
    if (gate_.owned_by_caller()) return shared_from_this();
    std::lock_guard lock(reader_.m);
    if (reader_.path.empty()) return shared_from_this();
    // The reader is opened once, lazily, and then shared by every caller.
    if (!reader_.conn) {
        try {
            reader_.conn = open_reader();
        } catch (const Error&) {
            return shared_from_this();  // out of descriptors, say: the read waits its turn here
        }
    }
    return reader_.conn;
}

bool Connection::write_unless_another_process_writes(const std::function<void()>& write) {
    // The guard restores the earlier value even when `write` throws, so a nested call leaves the
    // outer setting intact.
    struct Refusing {
        bool before = std::exchange(refuse_other_writers, true);
        ~Refusing() { refuse_other_writers = before; }
    } refusing;
    try {
        write();
        return true;
    } catch (const Error& e) {
        // Only a primary SQLITE_BUSY becomes false; any other error propagates.
        if ((e.code & 0xff) != SQLITE_BUSY) throw;
        return false;
    }
}

std::optional<Row> Connection::first_row_unless_busy(std::string_view sql) {
    // Fails without waiting whenever another thread owns the gate, including one parked with an
    // open transaction.
    if (!gate_.try_enter()) return std::nullopt;
    struct Leave {
        Gate& gate;
        ~Leave() { gate.leave(); }
    } leave{gate_};
    return execute(sql)->fetchone();
}

// ---- Gate -------------------------------------------------------------------------------------

namespace {

// A number of the calling thread's own, never given to another thread of the process.
std::uint64_t thread_token() {
    // Tokens start at 1 so that 0 can mean "no owner" in the Gate.
    static std::atomic<std::uint64_t> next{1};
    thread_local const std::uint64_t token = next.fetch_add(1);
    return token;
}

}  // namespace

void Connection::Gate::enter(std::chrono::milliseconds idle_limit) {
    std::uint64_t me = thread_token();
    std::unique_lock lock(m_);
    // Reentrant: the owning thread only counts one more call.
    if (owner_ == me) {
        ++calls_;
        return;
    }
    while (owner_ != 0) {
        // While the owner is inside a call, waiting has no limit; only a parked transaction holder
        // is timed.
        if (calls_ > 0 || !held_) {
            cv_.wait(lock);
            continue;
        }
        // The holder is outside the connection with its transaction open: wait no longer than
        // the busy timeout for it to come back.
        std::uint64_t serial = park_serial_;
        auto deadline = parked_since_ + idle_limit;
        if (cv_.wait_until(lock, deadline) == std::cv_status::timeout && owner_ != 0 &&
            calls_ == 0 && held_ && park_serial_ == serial)
            throw Error(ErrorKind::Operational,
                        "database is locked: another thread left a transaction open on this connection",
                        SQLITE_BUSY);
    }
    owner_ = me;
    calls_ = 1;
}

// Unlike enter, this never waits and does not time out a parked holder.
bool Connection::Gate::try_enter() {
    std::uint64_t me = thread_token();
    std::lock_guard lock(m_);
    if (owner_ != 0 && owner_ != me) return false;
    owner_ = me;
    ++calls_;
    return true;
}

bool Connection::Gate::owned_by_caller() {
    std::lock_guard lock(m_);
    return owner_ == thread_token();
}

// When the last call leaves with a transaction open, the thread stays owner and the park time and
// serial are stamped; otherwise the gate is freed. Either way waiters wake to check again.
void Connection::Gate::leave() {
    std::lock_guard lock(m_);
    if (--calls_ > 0) return;
    if (held_) {
        parked_since_ = std::chrono::steady_clock::now();
        ++park_serial_;
    } else {
        owner_ = 0;
    }
    cv_.notify_all();
}

void Connection::Gate::hold() {
    std::lock_guard lock(m_);
    held_ = true;
}

// Inside a call, ownership stays until leave frees it; only when no call is running is the gate
// freed here.
void Connection::Gate::release_hold() {
    std::lock_guard lock(m_);
    held_ = false;
    if (calls_ == 0) {
        owner_ = 0;
        cv_.notify_all();
    }
}

// The reader goes first, so that this connection, which may write, is the file's last one.
Connection::~Connection() {
    // Without this order the writer would not be closed last.
    reader_.conn.reset();
    if (db_) sqlite3_close_v2(db_);
}

sqlite3* Connection::handle() {
    // Every call after close fails here with a Programming error.
    if (!db_) throw Error(ErrorKind::Programming, "Cannot operate on a closed database.");
    return db_;
}

void Connection::raise(int rc) const {
    int code = db_ ? sqlite3_extended_errcode(db_) : rc;
    std::string message = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
    // The kind comes from `rc`; the code is the connection's extended code when the connection is
    // open.
    throw Error(kind_of(rc), message, code);
}

sqlite3_stmt* Connection::prepare(std::string_view sql) {
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v2(handle(), sql.data(), static_cast<int>(sql.size()), &stmt, &tail);
    if (rc != SQLITE_OK) raise(rc);
    // `tail` points just past the first statement. "SELECT 1; -- done" passes, while "SELECT 1;
    // SELECT 2" is refused after the prepared statement is finalized so it does not leak.
    std::string_view rest(tail, sql.data() + sql.size() - tail);
    if (!skip_space_and_comments(rest).empty()) {
        sqlite3_finalize(stmt);
        throw Error(ErrorKind::Programming, "You can only execute one statement at a time.");
    }
    return stmt;
}

namespace {

int bind_value(sqlite3_stmt* stmt, int index, const Value& value) {
    struct Binder {
        sqlite3_stmt* s;
        int i;
        int operator()(std::monostate) const { return sqlite3_bind_null(s, i); }
        int operator()(std::int64_t v) const { return sqlite3_bind_int64(s, i, v); }
        int operator()(double v) const { return sqlite3_bind_double(s, i, v); }
        int operator()(const std::string& v) const {
            // SQLITE_TRANSIENT has SQLite copy the bytes, so the Value may die as soon as binding
            // returns.
            return sqlite3_bind_text64(s, i, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        }
        int operator()(const Blob& v) const {
            return sqlite3_bind_blob64(s, i, v.bytes.data(), v.bytes.size(), SQLITE_TRANSIENT);
        }
    };
    return std::visit(Binder{stmt, index}, value);
}

}  // namespace

void Connection::bind(sqlite3_stmt* stmt, const Params& params) {
    int wanted = sqlite3_bind_parameter_count(stmt);
    if (params.is_named) {
        for (int i = 1; i <= wanted; ++i) {
            const char* name = sqlite3_bind_parameter_name(stmt, i);
            // The name keeps its prefix character (':', '@' or '$'), which name + 1 strips;
            // anonymous and numbered '?' parameters are refused with a dictionary.
            if (!name || !*name || name[0] == '?')
                throw Error(ErrorKind::Programming, "Binding " + std::to_string(i) +
                                                        " has no name, but you supplied a dictionary "
                                                        "(which has only names).");
            std::string_view key(name + 1);
            const Value* found = nullptr;
            // No break: if a key appears twice, the last value wins.
            for (const auto& [k, v] : params.named)
                if (k == key) found = &v;
            if (!found)
                throw Error(ErrorKind::Programming,
                            "You did not supply a value for binding parameter :" + std::string(key) + ".");
            if (int rc = bind_value(stmt, i, *found); rc != SQLITE_OK) raise(rc);
        }
        return;
    }
    // Counts must match exactly: three placeholders with two values throw.
    if (static_cast<int>(params.positional.size()) != wanted)
        throw Error(ErrorKind::Programming,
                    "Incorrect number of bindings supplied. The current statement uses " + std::to_string(wanted) +
                        ", and there are " + std::to_string(params.positional.size()) + " supplied.");
    for (int i = 0; i < wanted; ++i)
        if (int rc = bind_value(stmt, i + 1, params.positional[i]); rc != SQLITE_OK) raise(rc);
}

void Connection::exec_locked(const char* sql) {
    char* message = nullptr;
    // sqlite3_exec can run several statements, and the message it allocates is released with
    // sqlite3_free.
    int rc = sqlite3_exec(handle(), sql, nullptr, nullptr, &message);
    if (rc != SQLITE_OK) {
        std::string text = message ? message : sqlite3_errstr(rc);
        sqlite3_free(message);
        throw Error(kind_of(rc), text, sqlite3_extended_errcode(db_));
    }
}

bool Connection::begin_if_dml(std::string_view sql) {
    // Called after binding, so a bind error never leaves a BEGIN behind. Inside an open
    // transaction the statement simply joins it.
    if (!is_dml(sql) || !sqlite3_get_autocommit(handle())) return false;
    exec_locked("BEGIN");
    return true;
}

void Connection::undo_own_begin(bool began) {
    // Only a transaction this call began is rolled back, and only if an error has not already
    // ended it; the result is ignored as the original error is what gets rethrown.
    if (began && db_ && !sqlite3_get_autocommit(db_)) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

void Connection::sync_transaction_hold() {
    // After a call: a newly opened transaction takes the gate's hold, a newly ended one releases
    // it.
    bool open = db_ && !sqlite3_get_autocommit(db_);
    if (open && !holds_transaction_) {
        gate_.hold();  // this thread is inside a call, so it owns the gate already
        holds_transaction_ = true;
    } else if (!open && holds_transaction_) {
        holds_transaction_ = false;
        gate_.release_hold();
    }
}

std::unique_ptr<Cursor> Connection::execute(std::string_view sql, const Params& params) {
    Turn turn(*this);
    sqlite3_stmt* stmt = prepare(sql);
    auto cursor = std::make_unique<Cursor>(shared_from_this(), stmt);
    bool began = false;
    try {
        bind(stmt, params);
        began = begin_if_dml(sql);
        // The first step runs now: a DML statement completes here, and a query has its first row
        // fetched into the cursor.
        cursor->step_locked();
        // A statement without result columns is finalized at once, with its changes as the row
        // count.
        if (sqlite3_column_count(stmt) == 0) {
            cursor->rowcount_ = sqlite3_changes64(db_);
            cursor->finish_locked();
        }
        cursor->lastrowid_ = sqlite3_last_insert_rowid(db_);
    } catch (...) {
        // On failure the statement is finalized, an own BEGIN undone and the hold resynced before
        // rethrowing.
        cursor->finish_locked();
        undo_own_begin(began);
        sync_transaction_hold();
        throw;
    }
    sync_transaction_hold();
    return cursor;
}

std::int64_t Connection::executemany(std::string_view sql, const std::vector<Params>& param_sets) {
    Turn turn(*this);
    sqlite3_stmt* stmt = prepare(sql);
    std::int64_t changed = 0;
    bool began = false;
    try {
        if (sqlite3_column_count(stmt) != 0)
            throw Error(ErrorKind::Programming, "executemany() can only execute DML statements.");
        for (const auto& params : param_sets) {
            // Reset and cleared bindings let one prepared statement run every parameter set.
            sqlite3_reset(stmt);
            sqlite3_clear_bindings(stmt);
            bind(stmt, params);
            // A BEGIN happens only from autocommit, so at most the first set opens one; `|=`
            // remembers it for a rollback. Three sets each updating 2 rows return 6; no sets
            // return 0.
            began |= begin_if_dml(sql);
            int rc = sqlite3_step(stmt);
            if (rc != SQLITE_DONE && rc != SQLITE_ROW) raise(rc);
            changed += sqlite3_changes64(db_);
        }
    } catch (...) {
        sqlite3_finalize(stmt);
        undo_own_begin(began);
        sync_transaction_hold();
        throw;
    }
    sqlite3_finalize(stmt);
    sync_transaction_hold();
    return changed;
}

void Connection::executescript(std::string_view sql) {
    Turn turn(*this);
    // Any pending transaction is committed first. The script may open or end transactions itself,
    // hence the resync after it.
    if (!sqlite3_get_autocommit(handle())) exec_locked("COMMIT");
    std::string text(sql);
    try {
        exec_locked(text.c_str());
    } catch (...) {
        sync_transaction_hold();
        throw;
    }
    sync_transaction_hold();
}

void Connection::commit() {
    Turn turn(*this);
    // Without an open transaction this does nothing.
    if (!sqlite3_get_autocommit(handle())) exec_locked("COMMIT");
    sync_transaction_hold();
}

void Connection::rollback() {
    Turn turn(*this);
    if (!sqlite3_get_autocommit(handle())) exec_locked("ROLLBACK");
    sync_transaction_hold();
}

bool Connection::in_transaction() {
    Turn turn(*this);
    return !sqlite3_get_autocommit(handle());
}

std::int64_t Connection::total_changes() {
    Turn turn(*this);
    return sqlite3_total_changes64(handle());
}

void Connection::close() {
    std::shared_ptr<Connection> reader;
    {
        std::lock_guard lock(reader_.m);
        // The reader is taken out and its path cleared under the reader's mutex, so for_reading
        // cannot reopen one; it is closed outside that lock.
        reader = std::move(reader_.conn);
        reader_.path.clear();
    }
    if (reader) reader->close();
    Turn turn(*this);
    if (!db_) return;
    // Like Python's sqlite3: closing drops uncommitted work.
    if (!sqlite3_get_autocommit(db_)) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close_v2(db_);
    db_ = nullptr;
    functions_.clear();  // freed by the close
    // With the handle gone the transaction counts as ended, so any hold is released.
    sync_transaction_hold();
}

// The transaction's Turn lives as long as the object, so one thread owns the gate from begin to
// commit.
Connection::Transaction::Transaction(Connection& conn) : conn_(conn), turn_(conn) {}

Connection::Transaction::~Transaction() {
    // A transaction neither committed nor already ended is rolled back when the object goes.
    if (conn_.db_ && !sqlite3_get_autocommit(conn_.db_)) {
        sqlite3_exec(conn_.db_, "ROLLBACK", nullptr, nullptr, nullptr);
        conn_.sync_transaction_hold();
    }
}

void Connection::Transaction::commit() { conn_.commit(); }

// ---- functions --------------------------------------------------------------------------------

struct Connection::FunctionSlot {
    RealFunction::Fn fn;  // empty while no guard lives: a call fails
};

std::optional<std::string_view> Connection::FunctionArgs::text(int i) const {
    // Only TEXT values are read as text; a number gives nullopt rather than a conversion.
    if (sqlite3_value_type(values_[i]) != SQLITE_TEXT) return std::nullopt;
    const auto* bytes = reinterpret_cast<const char*>(sqlite3_value_text(values_[i]));
    return std::string_view(bytes ? bytes : "", static_cast<std::size_t>(sqlite3_value_bytes(values_[i])));
}

double Connection::FunctionArgs::real(int i) const { return sqlite3_value_double(values_[i]); }

// A registration outlives its guard: a later guard for the same name and argument count refills
// the slot, while a second guard alive at the same time throws.
Connection::RealFunction::RealFunction(Connection& conn, const std::string& name, int arg_count, Fn fn)
    : conn_(conn), key_(name, arg_count) {
    Turn turn(conn_);
    auto found = conn_.functions_.find(key_);
    if (found != conn_.functions_.end()) {
        if (found->second->fn) throw Error(ErrorKind::Programming, "function " + name + " is already in use");
        found->second->fn = std::move(fn);
        return;
    }
    auto* slot = new FunctionSlot{std::move(fn)};
    auto call = [](sqlite3_context* ctx, int, sqlite3_value** values) {
        auto* s = static_cast<FunctionSlot*>(sqlite3_user_data(ctx));
        if (!s->fn) {
            sqlite3_result_error(ctx, "function called outside its use", -1);
            return;
        }
        try {
            // An empty result becomes SQL NULL, and exceptions become SQL errors so none crosses
            // SQLite's C frames.
            if (auto result = s->fn(FunctionArgs(values))) sqlite3_result_double(ctx, *result);
            else sqlite3_result_null(ctx);
        } catch (const std::exception& e) {
            sqlite3_result_error(ctx, e.what(), -1);
        } catch (...) {
            sqlite3_result_error(ctx, "function failed", -1);
        }
    };
    auto destroy = [](void* p) { delete static_cast<FunctionSlot*>(p); };
    // On failure SQLite calls destroy itself.
    int rc = sqlite3_create_function_v2(conn_.handle(), name.c_str(), arg_count, SQLITE_UTF8 | SQLITE_DIRECTONLY, slot,
                                        call, nullptr, nullptr, destroy);
    if (rc != SQLITE_OK) conn_.raise(rc);
    conn_.functions_.emplace(key_, slot);
}

Connection::RealFunction::~RealFunction() {
    Turn turn(conn_);
    auto found = conn_.functions_.find(key_);
    // The slot stays registered with only its function emptied, so a later call gets the "outside
    // its use" error.
    if (found != conn_.functions_.end()) found->second->fn = nullptr;
}

// ---- Cursor -----------------------------------------------------------------------------------

Cursor::Cursor(std::shared_ptr<Connection> conn, sqlite3_stmt* stmt) : conn_(std::move(conn)), stmt_(stmt) {
    int n = sqlite3_column_count(stmt);
    // Column names are taken once, at construction.
    for (int i = 0; i < n; ++i) columns_.emplace_back(sqlite3_column_name(stmt, i));
}

// Finalizing needs no transaction rule (SQLite's own serialized mode covers it), so a cursor can be
// dropped by a thread that must not wait for another thread's transaction.
Cursor::~Cursor() { finish_locked(); }

void Cursor::finish_locked() {
    if (stmt_) sqlite3_finalize(stmt_);
    stmt_ = nullptr;
}

Row Cursor::read_row_locked() const {
    int n = sqlite3_column_count(stmt_);
    Row row;
    row.reserve(n);
    for (int i = 0; i < n; ++i) {
        switch (sqlite3_column_type(stmt_, i)) {
            case SQLITE_INTEGER:
                row.emplace_back(static_cast<std::int64_t>(sqlite3_column_int64(stmt_, i)));
                break;
            case SQLITE_FLOAT:
                row.emplace_back(sqlite3_column_double(stmt_, i));
                break;
            case SQLITE_TEXT: {
                auto p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
                // Copying with the byte length keeps embedded NUL bytes.
                row.emplace_back(std::string(p, sqlite3_column_bytes(stmt_, i)));
                break;
            }
            case SQLITE_BLOB: {
                auto p = static_cast<const char*>(sqlite3_column_blob(stmt_, i));
                // A zero-length blob can come back as a null pointer, read as empty.
                row.emplace_back(Blob{std::string(p ? p : "", sqlite3_column_bytes(stmt_, i))});
                break;
            }
            default:
                row.emplace_back(std::monostate{});
        }
    }
    return row;
}

void Cursor::step_locked() {
    next_.reset();
    if (!stmt_) return;
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) {
        next_ = read_row_locked();
    } else {
        // At the end or on an error the statement is finalized at once; an error is then raised
        // with the connection's message.
        finish_locked();
        if (rc != SQLITE_DONE) conn_->raise(rc);
    }
}

std::optional<Row> Cursor::fetchone() {
    Connection::Turn turn(*conn_);
    if (!next_) return std::nullopt;
    // The prefetched row is returned after stepping ahead, so fetching the last row also finalizes
    // the statement.
    Row row = std::move(*next_);
    try {
        step_locked();
    } catch (...) {
        conn_->sync_transaction_hold();
        throw;
    }
    conn_->sync_transaction_hold();
    return row;
}

std::vector<Row> Cursor::fetchmany(std::size_t n) {
    std::vector<Row> rows;
    Connection::Turn turn(*conn_);
    try {
        while (rows.size() < n && next_) {
            rows.push_back(std::move(*next_));
            step_locked();
        }
    } catch (...) {
        conn_->sync_transaction_hold();
        throw;
    }
    conn_->sync_transaction_hold();
    return rows;
}

// The largest size_t stands for no limit.
std::vector<Row> Cursor::fetchall() { return fetchmany(static_cast<std::size_t>(-1)); }

void Cursor::close() {
    Connection::Turn turn(*conn_);
    next_.reset();
    finish_locked();
}

}  // namespace vexo::sql
