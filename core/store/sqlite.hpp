// One SQLite connection shared by every thread of the process (the corpus store, the term graph,
// the tool gateway, the enterprise store), with the transaction rule of Python's sqlite3 module:
// an INSERT, UPDATE, DELETE or REPLACE opens a transaction when none is open, and it lasts until
// an explicit commit or rollback.
//
// The connection has one gate. A thread that opens a transaction keeps the gate until it commits
// or rolls back, so another thread can neither commit half of someone else's work nor slip its own
// statements into it; other threads wait. A statement that fails in the transaction it opened
// itself rolls that transaction back. A thread that keeps a transaction open between calls for
// longer than the busy timeout (it failed and never ended it) makes the waiters fail with an
// operational error instead of waiting forever; a thread busy inside a call is waited for.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;
struct sqlite3_value;

namespace vexo::sql {

struct Blob {
    std::string bytes;
    bool operator==(const Blob&) const = default;
};
using Value = std::variant<std::monostate, std::int64_t, double, std::string, Blob>;
using Row = std::vector<Value>;

// Parameters of one statement: positional (?) or named (:name).
struct Params {
    std::vector<Value> positional;
    std::vector<std::pair<std::string, Value>> named;
    bool is_named = false;
};

// The error classes of Python's sqlite3 module.
enum class ErrorKind { Database, Operational, Integrity, Programming, Data, Internal, Interface, NotSupported };

class Error : public std::runtime_error {
public:
    Error(ErrorKind kind, std::string message, int code = -1)
        : std::runtime_error(std::move(message)), kind(kind), code(code) {}
    ErrorKind kind;
    int code;  // SQLite's extended result code, -1 when the error is not SQLite's own
};

class Connection;

// Where a connection that waits for another process's write says so (a console line); set once
// by the host. None: the wait is silent.
void set_lock_wait_notice(std::function<void(const std::string& line)> notice);

// The rows of one executed statement, read lazily as Python's cursors do.
class Cursor {
public:
    Cursor(std::shared_ptr<Connection> conn, sqlite3_stmt* stmt);
    ~Cursor();
    Cursor(const Cursor&) = delete;
    Cursor& operator=(const Cursor&) = delete;

    std::optional<Row> fetchone();
    std::vector<Row> fetchmany(std::size_t n);
    std::vector<Row> fetchall();
    const std::vector<std::string>& columns() const { return columns_; }
    std::int64_t rowcount() const { return rowcount_; }
    std::int64_t lastrowid() const { return lastrowid_; }
    void close();

private:
    friend class Connection;
    void step_locked();  // advances to the next row; the connection's mutex is held
    Row read_row_locked() const;
    void finish_locked();

    std::shared_ptr<Connection> conn_;
    sqlite3_stmt* stmt_;
    std::optional<Row> next_;
    std::vector<std::string> columns_;
    std::int64_t rowcount_ = -1;
    std::int64_t lastrowid_ = 0;
};

// The members of a plain struct (an aggregate without C arrays or bases), as a tuple type, so a
// check can look inside a value without a list of its fields.
namespace members {
inline constexpr std::size_t kMost = 12;
// Stands for any member in a braced initialiser; never called.
struct any {
    template <class T>
    operator T() const;
};
template <std::size_t>
using slot = any;
template <class T, std::size_t... I>
constexpr bool braced_with(std::index_sequence<I...>) {
    return requires { T{slot<I>{}...}; };
}
template <class T, std::size_t N = 0>
constexpr std::size_t count() {
    if constexpr (N <= kMost && braced_with<T>(std::make_index_sequence<N + 1>{})) return count<T, N + 1>();
    else return N;
}
template <class T>
T& stand_in();  // never defined: used only where a type is asked for
template <class... M>
std::tuple<std::remove_cvref_t<M>...> types_of(M&&...);
// The tuple of T's member types.
template <class T>
auto of() {
    constexpr std::size_t n = count<T>();
    static_assert(n <= kMost, "a struct this large cannot be looked into; split it");
    T& t = stand_in<T>();
    if constexpr (n == 0) return std::tuple<>();
    else if constexpr (n == 1) { auto& [a] = t; return types_of(a); }
    else if constexpr (n == 2) { auto& [a, b] = t; return types_of(a, b); }
    else if constexpr (n == 3) { auto& [a, b, c] = t; return types_of(a, b, c); }
    else if constexpr (n == 4) { auto& [a, b, c, d] = t; return types_of(a, b, c, d); }
    else if constexpr (n == 5) { auto& [a, b, c, d, e] = t; return types_of(a, b, c, d, e); }
    else if constexpr (n == 6) { auto& [a, b, c, d, e, f] = t; return types_of(a, b, c, d, e, f); }
    else if constexpr (n == 7) { auto& [a, b, c, d, e, f, g] = t; return types_of(a, b, c, d, e, f, g); }
    else if constexpr (n == 8) { auto& [a, b, c, d, e, f, g, h] = t; return types_of(a, b, c, d, e, f, g, h); }
    else if constexpr (n == 9) { auto& [a, b, c, d, e, f, g, h, i] = t; return types_of(a, b, c, d, e, f, g, h, i); }
    else if constexpr (n == 10) { auto& [a, b, c, d, e, f, g, h, i, j] = t; return types_of(a, b, c, d, e, f, g, h, i, j); }
    else if constexpr (n == 11) { auto& [a, b, c, d, e, f, g, h, i, j, k] = t; return types_of(a, b, c, d, e, f, g, h, i, j, k); }
    else { auto& [a, b, c, d, e, f, g, h, i, j, k, l] = t; return types_of(a, b, c, d, e, f, g, h, i, j, k, l); }
}
template <class T>
using tuple_of = decltype(of<T>());
}  // namespace members

// Whether a value keeps a statement running: a cursor, or anything that holds one (a pointer,
// reference, optional, container, pair, tuple, variant or plain struct of one).
template <class T>
struct holds_statement;
template <class T>
inline constexpr bool holds_statement_v = holds_statement<std::remove_cvref_t<T>>::value;
template <class... T>
inline constexpr bool any_holds_statement_v = (holds_statement_v<T> || ...);
template <class T, bool = std::is_aggregate_v<T> && !std::is_array_v<T> && !std::is_union_v<T>>
struct struct_holds_statement : std::false_type {};
template <class T>
struct struct_holds_statement<T, true> : std::bool_constant<holds_statement_v<members::tuple_of<T>>> {};
template <class T>
struct holds_statement : struct_holds_statement<T> {};
template <class... T>
struct holds_statement<std::tuple<T...>> : std::bool_constant<any_holds_statement_v<T...>> {};
template <class A, class B>
struct holds_statement<std::pair<A, B>> : std::bool_constant<any_holds_statement_v<A, B>> {};
template <class... T>
struct holds_statement<std::variant<T...>> : std::bool_constant<any_holds_statement_v<T...>> {};
template <class T, class A>
struct holds_statement<std::vector<T, A>> : std::bool_constant<holds_statement_v<T>> {};
template <class K, class V, class C, class A>
struct holds_statement<std::map<K, V, C, A>> : std::bool_constant<any_holds_statement_v<K, V>> {};
template <class K, class V, class H, class E, class A>
struct holds_statement<std::unordered_map<K, V, H, E, A>> : std::bool_constant<any_holds_statement_v<K, V>> {};
template <class T, std::size_t N>
struct holds_statement<std::array<T, N>> : std::bool_constant<holds_statement_v<T>> {};
template <class T, std::size_t N>
struct holds_statement<T[N]> : std::bool_constant<holds_statement_v<T>> {};
template <>
struct holds_statement<Cursor> : std::true_type {};
template <class T>
struct holds_statement<T*> : std::bool_constant<holds_statement_v<T>> {};
template <class T, class D>
struct holds_statement<std::unique_ptr<T, D>> : std::bool_constant<holds_statement_v<T>> {};
template <class T>
struct holds_statement<std::shared_ptr<T>> : std::bool_constant<holds_statement_v<T>> {};
template <class T>
struct holds_statement<std::optional<T>> : std::bool_constant<holds_statement_v<T>> {};
template <class T>
struct holds_statement<std::reference_wrapper<T>> : std::bool_constant<holds_statement_v<T>> {};

class Connection : public std::enable_shared_from_this<Connection> {
public:
    // Opens (creating when missing) the database file in serialized mode, usable from any thread.
    static std::shared_ptr<Connection> open(const std::string& path, double timeout_seconds = 5.0);
    // Waits up to `seconds` for another process's write lock instead of the busy timeout, and
    // after `notice_after` seconds of waiting says once, through the process's lock-wait notice,
    // what it waits for: a command must outwait another's long write rather than fail.
    void wait_for_writers(double seconds, double notice_after, std::string what);
    // Gives this connection a reader: a second connection to the same file, opened when first
    // wanted, that only reads and takes `settings` first. Only a WAL file gets one: there a reader
    // sees the last commit and never waits for a writer, so a search goes on while a thread of
    // this process holds the connection for a long write. Other files read through this one.
    void keep_reader(std::vector<std::string> settings);
    // Runs `read` on the connection reads go through, held for the whole run: the reader, unless
    // the calling thread is inside this connection (its open transaction's rows show only here)
    // or there is none (or it cannot be opened now). A statement left running on the reader would
    // keep its snapshot for every other thread's read, hiding commits made since; so `read`
    // finishes its cursors before it returns, and no other thread's statement runs meanwhile.
    // A read that gives back a cursor (or anything holding one) does not compile: its statement
    // would outlive the turn and keep the reader's snapshot.
    template <class Read>
        requires(!holds_statement_v<std::invoke_result_t<Read&, Connection&>>)
    auto reading(Read&& read) {
        std::shared_ptr<Connection> conn = for_reading();
        Turn turn(*conn);
        return read(*conn);
    }
    // Runs `write` with another process's write lock given way to at once (SQLite's "database is
    // locked") instead of waited for; this process's own threads are waited for as usual. False,
    // with the write's transaction rolled back, when another process held the lock. Only a
    // connection that waits for writers (wait_for_writers) gives way; another keeps its timeout.
    bool write_unless_another_process_writes(const std::function<void()>& write);
    // The first row of a read, run at once when no other thread is inside the connection;
    // nullopt, with nothing run, when one is (or the read gives no row).
    std::optional<Row> first_row_unless_busy(std::string_view sql);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    std::unique_ptr<Cursor> execute(std::string_view sql, const Params& params = {});
    // Runs one statement once per parameter set; returns the number of rows changed.
    std::int64_t executemany(std::string_view sql, const std::vector<Params>& param_sets);
    // Commits any open transaction, then runs several statements as they stand.
    void executescript(std::string_view sql);
    void commit();
    void rollback();
    bool in_transaction();
    std::int64_t total_changes();
    void close();
    bool closed() const { return db_ == nullptr; }

    // Who may use the connection: one thread at a time, re-entrant for that thread. `hold`
    // keeps it for the thread between calls while its transaction is open.
    class Gate {
    public:
        // Waits for the connection; throws an operational error when the holder has kept a
        // transaction open between calls for longer than idle_limit.
        void enter(std::chrono::milliseconds idle_limit);
        // Enters when the connection is free or the calling thread's already; false otherwise.
        bool try_enter();
        bool owned_by_caller();
        void leave();
        void hold();
        void release_hold();

    private:
        std::mutex m_;
        std::condition_variable cv_;
        // The holding thread's token (0: none). Not std::thread::id: a thread that starts after
        // another has ended may get its id, and with it the ended thread's open transaction.
        std::uint64_t owner_ = 0;
        int calls_ = 0;
        bool held_ = false;
        std::uint64_t park_serial_ = 0;
        std::chrono::steady_clock::time_point parked_since_;
    };

    // One call's turn at the gate.
    class Turn {
    public:
        explicit Turn(Connection& conn) : gate_(conn.gate_) { gate_.enter(conn.idle_limit_); }
        ~Turn() { gate_.leave(); }
        Turn(const Turn&) = delete;
        Turn& operator=(const Turn&) = delete;

    private:
        Gate& gate_;
    };

    // Holds the connection for a multi-statement operation of one thread. When the guard ends
    // with a transaction still open (the operation failed before its commit), it rolls back.
    class Transaction {
    public:
        explicit Transaction(Connection& conn);
        ~Transaction();
        Transaction(const Transaction&) = delete;
        Transaction& operator=(const Transaction&) = delete;
        void commit();

    private:
        Connection& conn_;
        Turn turn_;
    };

    // The arguments of one call of a RealFunction.
    class FunctionArgs {
    public:
        // The argument as stored text; nullopt for any other type (a blob with the same bytes
        // is another key to SQLite).
        std::optional<std::string_view> text(int i) const;
        double real(int i) const;

    private:
        friend class Connection;
        explicit FunctionArgs(sqlite3_value** values) : values_(values) {}
        sqlite3_value** values_;
    };

    // While it lives, `name` is an SQL function of `arg_count` arguments with a real result (NULL
    // for nullopt) in this connection's statements, computed by `fn` on the thread that runs the statement (an
    // exception fails the statement). A whole-table UPDATE through such a function costs a scan
    // instead of a statement run per row. The name stays registered afterwards, failing every
    // call: SQLite refuses to remove a function while another thread's statement is open.
    class RealFunction {
    public:
        using Fn = std::function<std::optional<double>(const FunctionArgs&)>;
        RealFunction(Connection& conn, const std::string& name, int arg_count, Fn fn);
        ~RealFunction();
        RealFunction(const RealFunction&) = delete;
        RealFunction& operator=(const RealFunction&) = delete;

    private:
        Connection& conn_;
        std::pair<std::string, int> key_;
    };

private:
    struct FunctionSlot;
    friend class Cursor;
    Connection(sqlite3* db, std::chrono::milliseconds idle_limit) : db_(db), idle_limit_(idle_limit) {}
    static std::shared_ptr<Connection> open_with(const std::string& path, double timeout_seconds, int flags);
    std::shared_ptr<Connection> open_reader();
    std::shared_ptr<Connection> for_reading();
    sqlite3* handle();
    [[noreturn]] void raise(int rc) const;
    sqlite3_stmt* prepare(std::string_view sql);
    void bind(sqlite3_stmt* stmt, const Params& params);
    // True when it began a transaction.
    bool begin_if_dml(std::string_view sql);
    // After a failed statement: rolls back the transaction that statement itself began.
    void undo_own_begin(bool began);
    void exec_locked(const char* sql);
    // Keeps the gate while a transaction is open, and lets it go once the transaction ends.
    void sync_transaction_hold();

    sqlite3* db_;
    std::chrono::milliseconds idle_limit_;
    struct WriterWait {
        double seconds = 0, notice_after = 0;
        std::string what;
        std::chrono::steady_clock::time_point since;
        bool said = false;
    };
    std::unique_ptr<WriterWait> writer_wait_;
    static int on_busy(void* self, int attempts);
    Gate gate_;
    bool holds_transaction_ = false;
    struct Reader {
        std::mutex m;
        std::string path;  // empty: reads go through this connection
        std::vector<std::string> settings;
        std::shared_ptr<Connection> conn;
    };
    Reader reader_;
    // Functions registered by RealFunction, by (name, argument count); SQLite owns the slots and
    // frees them when the connection closes.
    std::map<std::pair<std::string, int>, FunctionSlot*> functions_;
};

}  // namespace vexo::sql
