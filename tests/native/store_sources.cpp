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
#include "store/reread.hpp"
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

// A stamp that knows nothing of the inode and change time, as the previous release wrote them.
st::FileStamp without_change_time(st::FileStamp stamp) {
    stamp.inode = stamp.ctime_ns = 0;
    return stamp;
}

// A stamp as the previous release wrote it, reader generation included.
st::FileStamp of_the_previous_release(st::FileStamp stamp) {
    stamp = without_change_time(stamp);
    stamp.generation = st::FileStamp::kPreviousGeneration;
    return stamp;
}

void stamps_to_the_nanosecond() {
    std::string dir = temp_folder(), path = dir + "/a.txt";
    write_file(path, "alpha");
    auto stamp = st::stamp_file(path, at(kMtime + 10 * kSecond));
    check(stamp && stamp->mtime_ns == kMtime && stamp->size == 5 && stamp->content_hash.empty(),
          "a stamp keeps the time to the nanosecond; an old time needs no hash");
    if (!stamp) return fs::remove_all(dir), void();
    auto plan = st::plan_reads({path}, {*stamp}, at(kMtime + 20 * kSecond));
    check(plan.kept.size() == 1 && plan.read.empty(), "an untouched file is kept");
    write_file(path, "alpha", kMtime + 1);
    plan = st::plan_reads({path}, {*stamp}, at(kMtime + 20 * kSecond));
    check(plan.read.size() == 1 && plan.kept.empty(), "a time one nanosecond later is a change");
    write_file(path, "alpha", kMtime);
    plan = st::plan_reads({path}, {*stamp}, at(kMtime + 20 * kSecond));
    check(plan.read.size() == 1, "rewritten with its time set back: its change time moved, a change");
    check(st::plan_reads({path}, {without_change_time(*stamp)}, at(kMtime + 20 * kSecond)).kept.size() == 1,
          "a stamp without a change time vouches by the same size and time to the nanosecond");
    write_file(path, "alphabet", kMtime);
    check(st::plan_reads({path}, {without_change_time(*stamp)}, at(kMtime + 20 * kSecond)).read.size() == 1,
          "another size is a change");
    fs::remove_all(dir);
}

// Two files of one size and time swapped: the inode tells them apart; a stamp of the previous
// release, which has none, gains it from the next look at its unchanged file, without a read.
void swaps_and_the_previous_release() {
    std::string dir = temp_folder(), a = dir + "/a.txt", b = dir + "/b.txt";
    write_file(a, "alpha");
    write_file(b, "bravo");
    auto stamp_a = st::stamp_file(a, at(kMtime + 10 * kSecond)), stamp_b = st::stamp_file(b, at(kMtime + 10 * kSecond));
    if (!stamp_a || !stamp_b) return check(false, "stamps of two files"), fs::remove_all(dir), void();
    std::string taken = dir + "/t.txt";
    ::rename(a.c_str(), taken.c_str());
    ::rename(b.c_str(), a.c_str());
    ::rename(taken.c_str(), b.c_str());
    auto plan = st::plan_reads({a, b}, {*stamp_a, *stamp_b}, at(kMtime + 20 * kSecond));
    check(plan.read.size() == 2, "swapped by three renames: both are read again");

    // A reader the release left alone: its previous stamp still vouches.
    std::string pdf = dir + "/c.pdf";
    write_file(pdf, "%PDF");
    auto old = of_the_previous_release(*st::stamp_file(pdf, at(kMtime + 20 * kSecond)));
    plan = st::plan_reads({pdf}, {old}, at(kMtime + 30 * kSecond));
    check(plan.kept.size() == 1 && plan.kept[0].inode != 0 && plan.kept[0].ctime_ns != 0 &&
              plan.kept[0].generation == st::FileStamp::kPreviousGeneration,
          "a stamp of the previous release: kept, gaining inode and change time, its rows still of its generation");
    check(plan.reader_changed == 0, "a kept file is not counted as read again");
    fs::remove_all(dir);
}

// The reader's generation is part of what a stamp vouches for: a file its reader would now read
// otherwise is read again, and counted apart; a reader the release left alone reads nothing again.
void reader_generations() {
    std::string dir = temp_folder(), text = dir + "/a.txt", pdf = dir + "/a.pdf";
    write_file(text, "alpha");
    write_file(pdf, "%PDF");
    auto stamp_text = st::stamp_file(text, at(kMtime + 10 * kSecond));
    auto stamp_pdf = st::stamp_file(pdf, at(kMtime + 10 * kSecond));
    if (!stamp_text || !stamp_pdf) return check(false, "stamps"), fs::remove_all(dir), void();
    check(stamp_text->generation == 2 && stamp_pdf->generation == 1, "each stamp names its reader's generation");
    auto plan = st::plan_reads({text, pdf}, {of_the_previous_release(*stamp_text), of_the_previous_release(*stamp_pdf)},
                               at(kMtime + 20 * kSecond));
    check(plan.read == std::vector<std::string>{text} && plan.reader_changed == 1 && plan.kept.size() == 1,
          "of the previous release's stamps, only the file whose reader changed is read again");
    check(st::plan_reads({text}, {*stamp_text}, at(kMtime + 20 * kSecond)).kept.size() == 1,
          "a stamp of the current generation keeps its file");
    check(st::reader_changed_line(12) == "12 files read again: their readers changed" &&
              st::reader_changed_line(1) == "1 file read again: its reader changed",
          "the line said once");
    fs::remove_all(dir);
}

// Several stamps for one file (an older version's per source, one restored): the newest decides,
// in whatever order they come.
void the_newest_stamp_decides() {
    std::string dir = temp_folder(), path = dir + "/a.txt";
    write_file(path, "alpha");
    auto now = st::stamp_file(path, at(kMtime + 20 * kSecond));
    if (!now) return check(false, "a stamp"), fs::remove_all(dir), void();
    st::FileStamp older = *now;
    older.size = 3;
    older.stamped_ns = now->stamped_ns - kSecond;
    check(st::plan_reads({path}, {*now, older}, at(kMtime + 30 * kSecond)).kept.size() == 1 &&
              st::plan_reads({path}, {older, *now}, at(kMtime + 30 * kSecond)).kept.size() == 1,
          "the newest stamp vouches, whichever comes first");
    fs::remove_all(dir);
}

// A file modified shortly before it was read may change again within the same clock tick: the
// stamp it was read with decides whether its hash must vouch for it, not the clock of the check.
// (Stamps without a change time here, so that the hash alone decides.)
void content_hash_road_on_a_fake_clock() {
    std::string dir = temp_folder(), path = dir + "/a.txt";
    write_file(path, "alpha beta");
    auto racy = st::stamp_file(path, at(kMtime + 2 * kSecond - 1));
    auto trusted = st::stamp_file(path, at(kMtime + 2 * kSecond));
    check(racy && !racy->content_hash.empty(), "read 1 ns inside the 2 s window: the hash is taken");
    check(trusted && trusted->content_hash.empty(), "read exactly 2 s after the change: the time is trusted");
    if (!racy || !trusted) return fs::remove_all(dir), void();
    check(st::plan_reads({path}, {*racy}, at(kMtime + 3600 * kSecond)).kept.size() == 1,
          "an untouched file: its racy stamp's hash vouches for it");
    racy = without_change_time(*racy);
    trusted = without_change_time(*trusted);

    // Long after, the same size and time but other bytes.
    write_file(path, "gamma beta", kMtime);
    auto later = at(kMtime + 3600 * kSecond);
    auto plan = st::plan_reads({path}, {*racy}, later);
    check(plan.read.size() == 1, "a racy stamp is checked by its hash even when the check's clock is late");
    const st::StampedRead reading(path, later);
    check(reading.stamp() && reading.stamp()->content_hash.empty(),
          "the read's stamp, taken late, trusts the time from then on");
    check(st::plan_reads({path}, {*trusted}, later).kept.size() == 1,
          "a trusted stamp without a change time keeps a file whose size and time did not move");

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

// `lost` lost rows its stamp vouched for, `kept` did not: the ingest's plan and the change check
// alike read the first again and keep the second, and a stamp whose rows went is not kept for a
// file that cannot be read.
void rows_lost_leave_the_file_changed(st::FileRows& files, const std::shared_ptr<vexo::sql::Connection>& conn,
                                      const std::string& lost, const std::string& kept,
                                      const std::string& when) {
    auto stamps = st::FileStampDb(conn).stamps("docs");
    auto plan = st::plan_reads({lost, kept}, stamps, at(kMtime + 20 * kSecond));
    check(plan.read == std::vector<std::string>{lost} && plan.kept.size() == 1 && plan.kept[0].path == kept,
          "the ingest reads the file that lost rows again, " + when);
    check(!plan.kept_when_unread(lost), "its stamp keeps nothing when it cannot be read, " + when);
    auto changes = st::detect_source_changes(files, "docs", {{".txt"}, {}});
    check(changes.changed == std::vector<std::string>{lost} && changes.added.empty() && changes.deleted.empty(),
          "the change check finds it changed too, " + when);
}

// Below a folder that could not be listed, files keep their rows with their stamps, unread; a stamp
// whose rows went is not kept, so the file is read again once the folder can be listed.
void only_held_stamps_are_kept_below_an_unlisted_folder() {
    std::string dir = temp_folder(), sub = dir + "/sub";
    fs::create_directory(sub);
    write_file(dir + "/top.txt", "top");
    st::FileStamp held{sub + "/held.txt", 4, kMtime, "", kMtime + 10 * kSecond};
    st::FileStamp lost = held;
    lost.path = sub + "/lost.txt";
    lost.rows_held = false;
    st::WalkResult walk;
    walk.documents = {dir + "/top.txt"};
    walk.unlisted = {{sub, "Permission denied"}};
    auto plan = st::plan_folder_reread(dir, "docs", walk, {held, lost}, true);
    check(!plan.refusal && plan.below_unlisted.size() == 1 && plan.below_unlisted[0].path == held.path,
          "below a folder that cannot be listed, only a stamp whose rows are held is kept");
    fs::remove_all(dir);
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
    check(st::plan_reads({a, b}, st::FileStampDb(conn).stamps("docs"), at(kMtime + 20 * kSecond)).kept.size() == 2 &&
              st::detect_source_changes(files, "docs", {{".txt"}, {}}).empty(),
          "both stamps vouch while the rows are held");

    st::PathWrite single{"single", a, "{\"type\": \"file\", \"path\": \"" + a + "\", \"chunks\": 1, \"files\": 1, "
                                      "\"ingested_at\": \"t\", \"watch\": false}", {row("a:0", a)}, {}, std::nullopt, std::nullopt, true};
    auto moved = files.write_path(single);
    check(moved.recounted == std::vector<std::string>{"single", "docs"}, "the source that lost rows is named");
    check(entry_of(db, "docs").find("\"chunks\": 2, \"files\": 2") != std::string::npos,
          "it counts the rows it claims, in the add's transaction: every row of a.txt went, one came back");
    rows_lost_leave_the_file_changed(files, conn, a, b, "after another source took its rows over");

    files.remove_source("single");
    rows_lost_leave_the_file_changed(files, conn, a, b, "nor after the taker is gone");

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
    swaps_and_the_previous_release();
    reader_generations();
    the_newest_stamp_decides();
    content_hash_road_on_a_fake_clock();
    entry_counts_keep_the_layout();
    moved_rows_recount_and_unvouch();
    only_held_stamps_are_kept_below_an_unlisted_folder();
    memory_count_through_any_connection();
    return native_test::finish("store sources");
}
