// Sources in corpus.db: rows that move between sources by doc id and the manifest counts that
// follow them, file stamps (to the nanosecond, the content-hash road judged on a fake clock, and
// stamps that vouch only for rows still held), and the memory count through any connection.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "check.hpp"
#include "store/corpus_db.hpp"
#include "store/directory_sources.hpp"
#include "store/file_rows.hpp"
#include "store/file_stamps.hpp"
#include "store/sql_values.hpp"

namespace st = vexo::store;
namespace fs = std::filesystem;

namespace {

constexpr std::int64_t kSecond = 1'000'000'000;
constexpr std::int64_t kMtime = 1'700'000'000 * kSecond + 123'456'789;  // a time with nanoseconds

std::string temp_folder() {
    char pattern[] = "/tmp/vexo_store_sources_XXXXXX";
    return mkdtemp(pattern);
}

void write_file(const std::string& path, const std::string& text, std::int64_t mtime_ns = kMtime) {
    std::ofstream(path, std::ios::binary) << text;
    struct timespec times[2] = {{mtime_ns / kSecond, mtime_ns % kSecond}, {mtime_ns / kSecond, mtime_ns % kSecond}};
    ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

st::StampClock at(std::int64_t ns) {
    return [ns] { return ns; };
}

st::ChunkRow row(const std::string& id, const std::string& file) {
    return {id, "title", "text of " + id, file, std::monostate{}, std::monostate{}};
}

std::string entry_of(st::CorpusDb& db, const std::string& name) {
    for (const auto& m : db.manifest())
        if (m.name == name) return m.entry_json;
    return "<none>";
}

void stamps_to_the_nanosecond() {
    std::string dir = temp_folder(), path = dir + "/a.txt";
    write_file(path, "alpha");
    auto stamp = st::stamp_file(path, at(kMtime + 10 * kSecond));
    check(stamp && stamp->mtime_ns == kMtime && stamp->size == 5 && stamp->content_hash.empty(),
          "a stamp keeps the time to the nanosecond; an old time needs no hash");
    if (!stamp) return fs::remove_all(dir), void();
    write_file(path, "alpha", kMtime + 1);
    auto plan = st::plan_reads({path}, {*stamp}, at(kMtime + 20 * kSecond));
    check(plan.read.size() == 1 && plan.kept.empty(), "a time one nanosecond later is a change");
    write_file(path, "alpha", kMtime);
    plan = st::plan_reads({path}, {*stamp}, at(kMtime + 20 * kSecond));
    check(plan.kept.size() == 1 && plan.read.empty(), "the same size and time to the nanosecond is kept");
    write_file(path, "alphabet", kMtime);
    check(st::plan_reads({path}, {*stamp}, at(kMtime + 20 * kSecond)).read.size() == 1, "another size is a change");
    fs::remove_all(dir);
}

// A file modified shortly before it was read may change again within the same clock tick: the
// stamp it was read with decides whether its hash must vouch for it, not the clock of the check.
void content_hash_road_on_a_fake_clock() {
    std::string dir = temp_folder(), path = dir + "/a.txt";
    write_file(path, "alpha beta");
    auto racy = st::stamp_file(path, at(kMtime + 2 * kSecond - 1));
    auto trusted = st::stamp_file(path, at(kMtime + 2 * kSecond));
    check(racy && !racy->content_hash.empty(), "read 1 ns inside the 2 s window: the hash is taken");
    check(trusted && trusted->content_hash.empty(), "read exactly 2 s after the change: the time is trusted");
    if (!racy || !trusted) return fs::remove_all(dir), void();

    // Long after, the same size and time but other bytes.
    write_file(path, "gamma beta", kMtime);
    auto later = at(kMtime + 3600 * kSecond);
    auto plan = st::plan_reads({path}, {*racy}, later);
    check(plan.read.size() == 1, "a racy stamp is checked by its hash even when the check's clock is late");
    const st::StampedRead reading(path, later);
    check(reading.stamp() && reading.stamp()->content_hash.empty(),
          "the read's stamp, taken late, trusts the time from then on");
    check(st::plan_reads({path}, {*trusted}, later).kept.size() == 1,
          "a trusted stamp keeps a file whose size and time did not move");

    write_file(path, "alpha beta", kMtime);
    plan = st::plan_reads({path}, {*racy}, later);
    check(plan.kept.size() == 1 && plan.kept[0].stamped_ns == kMtime + 3600 * kSecond &&
              plan.kept[0].content_hash.empty(),
          "the same bytes: kept, with a fresh stamp whose time has aged out of the window");

    st::FileStamp hashless = *racy;
    hashless.content_hash.clear();
    check(st::plan_reads({path}, {hashless}, later).read.size() == 1, "a racy stamp without a hash vouches for nothing");
    fs::remove_all(dir);
}

void entry_counts_keep_the_layout() {
    std::string entry = "{\"type\": \"directory\", \"path\": \"/d\\u00e9j\\u00e0\", \"chunks\": 12, \"files\": 3, "
                        "\"ingested_at\": \"2026-01-01T00:00:00+00:00\", \"watch\": true}";
    check(st::entry_with_counts(entry, 4, 1) ==
              "{\"type\": \"directory\", \"path\": \"/d\\u00e9j\\u00e0\", \"chunks\": 4, \"files\": 1, "
              "\"ingested_at\": \"2026-01-01T00:00:00+00:00\", \"watch\": true}",
          "only chunks and files change; order, escapes and layout are json.dumps's");
    check(st::entry_with_counts("not json", 1, 1) == "not json", "an entry that is not JSON is left alone");
}

// One folder's file ingested again as a source of its own: its rows move there, the folder's
// entry counts what it still holds, and the folder's stamp of that file stops vouching.
void moved_rows_recount_and_unvouch() {
    std::string dir = temp_folder();
    auto conn = st::CorpusDb::open(dir);
    st::CorpusDb db(conn);
    db.ensure_manifest_table();
    std::string a = dir + "/a.txt", b = dir + "/b.txt";
    write_file(a, "alpha");
    write_file(b, "beta");
    auto stamp_a = st::stamp_file(a, at(kMtime + 10 * kSecond)), stamp_b = st::stamp_file(b, at(kMtime + 10 * kSecond));
    check(stamp_a && stamp_b, "both files are stamped");
    if (!stamp_a || !stamp_b) return;
    std::vector<st::FileStamp> stamps{*stamp_a, *stamp_b};
    std::string folder_entry = "{\"type\": \"directory\", \"path\": \"" + dir + "\", \"chunks\": 3, \"files\": 2, "
                               "\"ingested_at\": \"t\", \"watch\": true}";
    st::FileRows files(conn);
    st::PathWrite folder{"docs", dir, folder_entry, {row("a:0", a), row("a:1", a), row("b:0", b)}, {}, std::vector<std::string>{},
                         stamps, true};
    auto first = files.write_path(folder);
    check(first.recounted == std::vector<std::string>{"docs"}, "a first add recounts only its own source");
    check(st::FileStampDb(conn).stamps("docs").size() == 2, "both stamps vouch while the rows are held");

    st::PathWrite single{"single", a, "{\"type\": \"file\", \"path\": \"" + a + "\", \"chunks\": 1, \"files\": 1, "
                                      "\"ingested_at\": \"t\", \"watch\": false}", {row("a:0", a)}, {}, std::nullopt, std::nullopt, true};
    auto moved = files.write_path(single);
    check(moved.recounted == std::vector<std::string>{"single", "docs"}, "the source that lost rows is named");
    check(entry_of(db, "docs").find("\"chunks\": 2, \"files\": 2") != std::string::npos,
          "it counts the rows it claims, in the add's transaction: every row of a.txt went, one came back");
    auto vouching = st::FileStampDb(conn).stamps("docs");
    check(vouching.size() == 1 && vouching[0].path == b, "the stamp of the file that lost its rows vouches no more");

    files.remove_source("single");
    check(st::FileStampDb(conn).stamps("docs").size() == 1, "nor after the taker is gone");

    // A refresh that reads a file again replaces its rows whichever source held them, recounts
    // that source, and forgets the stamps of the files whose rows it drops.
    st::RefreshRows refresh{"other", {row("b:0", b)}, {{b, st::place_of(b), dir}}, {}, ""};
    auto written = files.write_refresh(refresh);
    check(written.recounted == std::vector<std::string>{"other", "docs"} &&
              entry_of(db, "docs").find("\"chunks\": 2, \"files\": 2") != std::string::npos,
          "a refresh that reads a file recounts the source that held it, which still claims it");
    files.write_refresh({"docs", {}, {}, {a}, ""});
    check(st::int_of(conn->execute("SELECT COUNT(*) FROM file_stamps WHERE path = ?", st::positional({a}))
                         ->fetchone()
                         ->at(0)) == 0,
          "a refresh that drops a file's rows drops its stamp");
    fs::remove_all(dir);
}

void memory_count_through_any_connection() {
    std::string asked;
    auto count = st::count_memories_through([&](const std::string& sql) -> std::optional<vexo::sql::Value> {
        asked = sql;
        return vexo::sql::Value(std::int64_t{7});
    });
    check(count == 7 && asked == "SELECT COUNT(*) FROM memories", "the statement runs on the given connection");
    check(st::count_memories_through([](const std::string&) { return std::optional<vexo::sql::Value>(std::string("7")); }) == 0,
          "a count that is not a number: 0");
    check(st::count_memories_through([](const std::string&) { return std::optional<vexo::sql::Value>(); }) == 0,
          "no row: 0");
}

}  // namespace

int main() {
    stamps_to_the_nanosecond();
    content_hash_road_on_a_fake_clock();
    entry_counts_keep_the_layout();
    moved_rows_recount_and_unvouch();
    memory_count_through_any_connection();
    return native_test::finish("store sources");
}
