// Shared helpers the stores rely on: host-style UTC timestamps (written and recognised), strict
// UTF-8, atomic file writes, SQL functions computed by the caller and reads beside a writer.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>

#include "check.hpp"
#include "common/files.hpp"
#include "common/text.hpp"
#include "common/timestamp.hpp"
#include "common/utf8.hpp"
#include "store/sql_values.hpp"
#include "store/sqlite.hpp"

namespace {

// This reads the whole file in binary mode, so bytes come back unchanged for exact comparison.
std::string read(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void timestamps() {
    using namespace std::chrono;
    system_clock::time_point t{seconds{1767225600}};  // 2026-01-01T00:00:00Z
    check(vexo::timestamp::iso_utc(t) == "2026-01-01T00:00:00+00:00", "whole seconds leave out the fraction");
    check(vexo::timestamp::iso_utc(t + microseconds{1234}) == "2026-01-01T00:00:00.001234+00:00",
          "microseconds are six digits");
    check(vexo::timestamp::iso_utc(t - microseconds{1}) == "2025-12-31T23:59:59.999999+00:00",
          "a time just before a whole second");
    using vexo::timestamp::iso_utc;
    // Every form iso_utc writes must be accepted, and so must a leap day in a leap year.
    for (auto written : {iso_utc(t), iso_utc(t + microseconds{1234}), iso_utc(t - microseconds{1}),
                         std::string("2024-02-29T23:59:59.000001+00:00")})
        check(vexo::timestamp::is_iso_utc(written), "what iso_utc writes is recognised: " + written);
    // This rejects each near miss: a space for T, a missing or Z offset, a zero fraction written
    // out (whole seconds omit it), five fraction digits, a non-zero offset, month 13, 29 February
    // of a non-leap year, hour 24, second 60, a trailing space, year 0000 and a letter in the
    // month.
    for (const char* other : {"", "2026-01-01 00:00:00+00:00", "2026-01-01T00:00:00", "2026-01-01T00:00:00Z",
                              "2026-01-01T00:00:00.000000+00:00", "2026-01-01T00:00:00.12345+00:00",
                              "2026-01-01T00:00:00+01:00", "2026-13-01T00:00:00+00:00", "2025-02-29T00:00:00+00:00",
                              "2026-01-01T24:00:00+00:00", "2026-01-01T00:00:60+00:00", "2026-01-01T00:00:00+00:00 ",
                              "0000-01-01T00:00:00+00:00", "2026-0a-01T00:00:00+00:00"})
        check(!vexo::timestamp::is_iso_utc(other), std::string("not the written form: ") + other);
}

void strict_utf8() {
    // The strict check the restore applies to every text value.
    const auto is_valid_utf8 = [](std::string_view s) { return vexo::utf8::is_valid(s); };
    for (const char* good : {"", "plain ASCII text that is longer than eight bytes", "caf\xc3\xa9",
                             "\xe2\x82\xac and \xf0\x9f\x98\x80", "\xef\xbf\xbf", "\xf4\x8f\xbf\xbf"})
        check(is_valid_utf8(good), std::string("valid UTF-8: ") + good);
    const std::string bad[] = {
        "\x80", "caf\xc3", "\xc0\xaf", "\xc1\xbf",    // a lone continuation, a cut sequence, overlong
        "\xe0\x80\xaf", "\xf0\x80\x80\xaf",          // overlong
        "\xed\xa0\x80", "\xed\xbf\xbf",              // surrogates
        "\xf4\x90\x80\x80", "\xf5\x80\x80\x80", "\xff",  // past U+10FFFF, never a lead byte
        "twelve ascii\xe2\x82",                      // cut after the eight-byte stride
    };
    for (const auto& b : bad) check(!is_valid_utf8(b), "invalid UTF-8 refused");
    // The length 8 is given explicitly, so the zero byte and the final cut lead byte both reach
    // the check. Built from a plain C string, the value would stop at the zero byte.
    check(!is_valid_utf8(std::string("abc\0def\xc3", 8)), "a cut sequence after a zero byte");
}

void atomic_writes() {
    // The process id in the name keeps parallel runs from sharing a directory.
    auto dir = std::filesystem::temp_directory_path() / ("vexo_native_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    auto file = dir / "sources.json";
    vexo::files::write_atomic(file.string(), "{\"a\": 1}");
    vexo::files::write_atomic(file.string(), "{}");
    check(read(file) == "{}", "the second write replaces the first");
    std::size_t entries = 0;
    // Only sources.json may remain after two replacements. Any stray temporary file would raise
    // the count above 1.
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir)) ++entries;
    check(entries == 1, "no temporary file is left behind");
    bool raised = false;
    try {
        // The parent directory does not exist, so the write must raise std::system_error and not
        // create it.
        vexo::files::write_atomic((dir / "missing" / "x.json").string(), "x");
    } catch (const std::system_error&) {
        raised = true;
    }
    check(raised, "a write into a missing directory raises");
    std::filesystem::remove_all(dir);
}

}  // namespace

// A function lives while its guard does: it computes the rows it is asked for, NULL leaves the
// COALESCE'd value, its exception fails the statement with the statement's changes undone, and
// after the guard a call fails rather than reaching freed state.
void sql_functions() {
    using vexo::sql::Connection;
    auto db = Connection::open(":memory:");
    db->execute("CREATE TABLE t (k TEXT, v REAL)");
    // The third key is the integer 7, not text, so args.text(0) gives nothing for that row.
    db->executemany("INSERT INTO t VALUES (?, ?)", {vexo::store::positional({std::string("a"), 1.0}),
                                                   vexo::store::positional({std::string("b"), 2.0}),
                                                   vexo::store::positional({std::int64_t{7}, 3.0})});
    db->commit();
    // values renders column v as integers in rowid order, separated by spaces, for exact string
    // comparison.
    auto values = [&] {
        std::string out;
        for (auto& row : db->execute("SELECT v FROM t ORDER BY rowid")->fetchall())
            out += std::to_string(static_cast<int>(std::get<double>(row[0]))) + " ";
        return out;
    };
    int calls = 0;
    {
        // The function stays registered only while f lives, and it counts every call it receives.
        Connection::RealFunction f(*db, "test_new_value", 1, [&](const Connection::FunctionArgs& args) -> std::optional<double> {
            ++calls;
            auto k = args.text(0);
            if (!k) return std::nullopt;  // not stored as text
            if (*k == "a") return 10.0;
            return std::nullopt;
        });
        db->execute("UPDATE t SET v = COALESCE(test_new_value(k), v)");
        db->commit();
        // Trace: "a" gives 10, "b" and 7 give NULL, so COALESCE keeps 2 and 3.
        check(values() == "10 2 3 ", "the function's values where it has one, the old elsewhere: " + values());
        check(calls == 3, "called once per row");
        bool refused = false;
        try {
            // A second registration under the same name fails while the first guard is alive.
            Connection::RealFunction again(*db, "test_new_value", 1, [](const Connection::FunctionArgs&) { return 0.0; });
        } catch (const vexo::sql::Error&) {
            refused = true;
        }
        check(refused, "a name in use is not taken twice");
    }
    {
        // The first guard has been destroyed, so the name is free to register again with a new
        // body.
        Connection::RealFunction f(*db, "test_new_value", 1, [&](const Connection::FunctionArgs& args) -> std::optional<double> {
            if (args.text(0) == std::optional<std::string_view>("b")) throw std::runtime_error("no value for b");
            return 20.0;
        });
        std::string message;
        try {
            db->execute("UPDATE t SET v = test_new_value(k)");
        } catch (const vexo::sql::Error& e) {
            message = e.what();
        }
        check(message.find("no value for b") != std::string::npos, "the function's error fails the statement: " + message);
        // rollback ends the transaction the failed UPDATE began, leaving the committed 10, 2, 3.
        db->rollback();
        check(values() == "10 2 3 ", "a failed statement changes no row");
    }
    bool failed = false;
    try {
        // Both guards are gone, so the statement must fail with sql::Error rather than call a
        // destroyed lambda.
        db->execute("UPDATE t SET v = test_new_value(k)");
    } catch (const vexo::sql::Error&) {
        failed = true;
    }
    db->rollback();
    check(failed && values() == "10 2 3 ", "after its guard the function fails and changes nothing");
}

// A read hands back values, never a statement: one that outlived its turn would keep the
// reader's snapshot for every other thread's read. Such a read does not compile.
namespace read_shapes {
using vexo::sql::Connection;
auto gives_a_row = [](Connection& c) { return c.execute("SELECT 1")->fetchone(); };
auto gives_rows = [](Connection& c) { return c.execute("SELECT 1")->fetchall(); };
auto gives_a_cursor = [](Connection& c) { return c.execute("SELECT 1"); };
auto gives_a_shared_cursor = [](Connection& c) { return std::shared_ptr<vexo::sql::Cursor>(c.execute("SELECT 1")); };
auto gives_a_raw_cursor = [](Connection& c) { return c.execute("SELECT 1").release(); };
auto gives_a_kept_cursor = [](Connection& c) { return std::optional<std::shared_ptr<vexo::sql::Cursor>>(c.execute("SELECT 1")); };
auto gives_a_pair_with_a_cursor = [](Connection& c) { return std::make_pair(1, c.execute("SELECT 1")); };
auto gives_a_tuple_with_a_cursor = [](Connection& c) { return std::make_tuple(std::string(), 2.0, c.execute("SELECT 1")); };
// Found holds only values, so a read may return it.
struct Found {
    std::string name;
    std::optional<vexo::sql::Row> row;
    std::vector<std::string> names;
};
// FoundWithCursor carries a live cursor beside its values. Nested hides such cursors one level
// down inside a vector.
struct FoundWithCursor {
    std::int64_t count = 0;
    std::string name;
    std::unique_ptr<vexo::sql::Cursor> rest;
};
struct Nested {
    std::vector<FoundWithCursor> found;
};
auto gives_a_struct = [](Connection& c) { return Found{"x", c.execute("SELECT 1")->fetchone(), {}}; };
auto gives_a_struct_with_a_cursor = [](Connection& c) { return FoundWithCursor{1, "x", c.execute("SELECT 1")}; };
// The concept is only checked at compile time, so these lambdas need no body beyond their return
// type.
auto gives_structs_with_cursors = [](Connection&) { return Nested{}; };
auto gives_a_map_of_cursors = [](Connection&) { return std::map<std::string, std::shared_ptr<vexo::sql::Cursor>>{}; };
// readable holds exactly when reading accepts the callable. If reading's constraints were
// loosened, the static_asserts below would stop the build.
template <class Read>
concept readable = requires(Connection& c, Read& read) { c.reading(read); };
static_assert(readable<decltype(gives_a_row)> && readable<decltype(gives_rows)>, "a read of values compiles");
static_assert(!readable<decltype(gives_a_cursor)>, "a read that gives back its cursor does not compile");
static_assert(!readable<decltype(gives_a_shared_cursor)>, "nor one that shares it");
static_assert(!readable<decltype(gives_a_raw_cursor)>, "nor one that hands out its pointer");
static_assert(!readable<decltype(gives_a_kept_cursor)>, "nor one that keeps it in an optional");
static_assert(!readable<decltype(gives_a_pair_with_a_cursor)> && !readable<decltype(gives_a_tuple_with_a_cursor)>,
              "nor one that gives it back beside a value");
static_assert(readable<decltype(gives_a_struct)>, "a struct of values compiles");
static_assert(!readable<decltype(gives_a_struct_with_a_cursor)> && !readable<decltype(gives_structs_with_cursors)> &&
                  !readable<decltype(gives_a_map_of_cursors)>,
              "a struct or container that holds a cursor, however deep, does not");
}  // namespace read_shapes

// While one thread holds the connection in a write, another reads the last commit through the
// reader without waiting, and a look that would wait is not taken; the writer reads its own rows;
// the reader never writes.
void reads_beside_a_writer() {
    using vexo::sql::Connection;
    auto dir = std::filesystem::temp_directory_path() / ("vexo_native_reader_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    // Each test uses its own file under a directory named by process id, because WAL mode needs a
    // real database file, not :memory:.
    auto db = Connection::open((dir / "t.db").string(), 0.5);
    // In WAL mode, readers see the last commit while a write transaction is open.
    db->execute("PRAGMA journal_mode=WAL");
    db->execute("CREATE TABLE t (k INTEGER)");
    db->execute("INSERT INTO t VALUES (1)");
    db->commit();
    db->keep_reader({"PRAGMA temp_store=MEMORY"});
    auto count = [](Connection& c) { return std::get<std::int64_t>((*c.execute("SELECT COUNT(*) FROM t")->fetchone())[0]); };

    // The two promises order the threads. The main thread waits until the writer has inserted and
    // read, and the writer waits for done before committing.
    std::promise<void> writing, done;
    std::int64_t writer_sees = -1;
    std::thread writer([&] {
        db->execute("INSERT INTO t VALUES (2)");  // the transaction stays open between calls
        // On the writing thread, reading sees the uncommitted row, so the count is 2.
        writer_sees = db->reading(count);
        writing.set_value();
        done.get_future().wait();
        db->commit();
    });
    writing.get_future().wait();
    std::string failure;
    try {
        check(db->reading(count) == 1, "another thread reads the last commit, not the open write");
        // While the writer holds the connection, first_row_unless_busy gives an empty optional
        // instead of waiting.
        check(!db->first_row_unless_busy("PRAGMA data_version"), "a look that would wait for the writer is not taken");
        bool refused = false;
        try {
            db->reading([](Connection& c) { return c.execute("INSERT INTO t VALUES (3)")->rowcount(); });
        } catch (const vexo::sql::Error&) {
            refused = true;
        }
        check(refused, "the reader never writes");
    } catch (const std::exception& e) {
        failure = e.what();
    }
    done.set_value();
    writer.join();
    check(failure.empty(), "reads beside a writer never wait for it: " + failure);
    check(writer_sees == 2, "the writing thread reads its own rows");
    check(db->reading(count) == 2, "the commit is read through the reader");
    // Once the writer has committed, the same look returns a row.
    check(db->first_row_unless_busy("PRAGMA data_version").has_value(), "a free connection is looked at");
    db->close();
    std::filesystem::remove_all(dir);
}

// A write that gives way to another process's: refused at once while another connection holds
// the write lock (no wait, so no notice of one), done once it is free.
void a_write_gives_way_to_another_process() {
    using vexo::sql::Connection;
    auto dir = std::filesystem::temp_directory_path() / ("vexo_native_give_way_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    auto db = Connection::open((dir / "t.db").string());
    db->execute("PRAGMA journal_mode=WAL");
    db->execute("CREATE TABLE t (k INTEGER)");
    db->commit();
    bool noticed = false;
    // The notice flag is only set if a lock wait is announced, and the test expects none.
    vexo::sql::set_lock_wait_notice([&noticed](const std::string&) { noticed = true; });
    db->wait_for_writers(600, 0, "waiting");
    auto other = Connection::open((dir / "t.db").string());
    // BEGIN IMMEDIATE takes the write lock on the second connection at once.
    other->execute("BEGIN IMMEDIATE");
    auto insert = [&db] {
        db->execute("INSERT INTO t VALUES (1)");
        db->commit();
    };
    bool written = db->write_unless_another_process_writes(insert);
    // The insert was not run, nothing was announced, and no transaction was left open on db.
    check(!written && !noticed && !db->in_transaction(), "another connection's write lock is given way to at once");
    // Rolling back releases the other connection's write lock.
    other->rollback();
    check(db->write_unless_another_process_writes(insert), "a free lock is taken");
    auto rows = db->execute("SELECT COUNT(*) FROM t")->fetchone();
    // A count of one shows the refused attempt wrote nothing and the second wrote once.
    check(rows && std::get<std::int64_t>((*rows)[0]) == 1, "the write was made once");
    // The callback captures the local noticed by reference, so it is cleared before that variable
    // goes out of scope.
    vexo::sql::set_lock_wait_notice(nullptr);
    other->close();
    db->close();
    std::filesystem::remove_all(dir);
}

// Each check runs in order, and finish reports the results under the name given.
int main() {
    timestamps();
    strict_utf8();
    atomic_writes();
    sql_functions();
    reads_beside_a_writer();
    a_write_gives_way_to_another_process();
    return native_test::finish("store helpers");
}
