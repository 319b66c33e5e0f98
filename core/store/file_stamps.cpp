#include "store/file_stamps.hpp"
#include "store/place_sql.hpp"

#include "common/beneath.hpp"
#include "common/hex.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <string_view>
#include <system_error>
#include <unordered_map>

#include "readers/extensions.hpp"
#include "store/sql_values.hpp"

namespace vexo::store {

namespace {

// SHA-256 of the bytes of the file open at `fd`, read from its start by offset, so whoever else
// reads that descriptor is not moved; "" when it cannot be read.
std::string descriptor_content_hash(int fd) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
    // One block per thread: a check that hashes thousands of small files allocates none.
    constexpr std::size_t kBlock = 1 << 20;
    thread_local std::unique_ptr<char[]> block(new char[kBlock]);
    for (off_t at = 0;;) {
        ssize_t n = ::pread(fd, block.get(), kBlock, at);
        if (n < 0) return {};
        if (n == 0) break;
        EVP_DigestUpdate(ctx.get(), block.get(), static_cast<std::size_t>(n));
        at += n;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx.get(), digest, &length);
    return text::hex_of(std::string_view(reinterpret_cast<const char*>(digest), length));
}

// Whether a file changed within the racy window before its stamp was taken.
bool is_racy(const FileStamp& s) { return s.mtime_ns + kRacyWindowNs > s.stamped_ns; }

}  // namespace

std::string file_content_hash(const std::string& path) {
    beneath::Descriptor fd(beneath::open(path, O_RDONLY | O_NONBLOCK));
    return fd.get() < 0 ? std::string() : descriptor_content_hash(fd.get());
}

std::int64_t system_now_ns() {
    using namespace std::chrono;
    return duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
}

FileStamp stamp_of_stat(const struct ::stat& st, const std::string& path, std::int64_t stamped_ns) {
    FileStamp s{path, static_cast<std::int64_t>(st.st_size),
                static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec, {}, stamped_ns};
    s.inode = static_cast<std::int64_t>(st.st_ino);
    s.ctime_ns = static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec;
    return s;
}

std::optional<FileStamp> stamp_descriptor(int fd, const std::string& path, const StampClock& clock) {
    struct stat st {};
    const std::int64_t stamped = clock();
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    FileStamp s = stamp_of_stat(st, path, stamped);
    s.generation = readers::reader_generation(path);
    if (is_racy(s)) s.content_hash = descriptor_content_hash(fd);
    return s;
}

std::optional<FileStamp> stamp_file(const std::string& path, const StampClock& clock) {
    beneath::Descriptor fd(beneath::open(path, O_RDONLY | O_NONBLOCK));
    // A file this process may not read still has its size and time: unchanged, it keeps its rows
    // instead of being read and failing (a racy time then takes no hash, so it is read again).
    if (fd.get() < 0 && errno == EACCES) fd = beneath::Descriptor(beneath::open(path, O_PATH));
    if (fd.get() < 0) return std::nullopt;
    return stamp_descriptor(fd.get(), path, clock);
}

StampedRead::StampedRead(const std::string& path, const StampClock& clock) {
    try {
        pin_ = std::make_unique<beneath::Pinned>(path);
    } catch (const std::system_error&) {
        return;  // read as it stands: its reader says why it cannot be read
    }
    stamp_ = stamp_descriptor(pin_->fd(), path, clock);
}

StampedRead::~StampedRead() = default;

Vouch vouch(const FileStamp& stored, const FileStamp& now) {
    if (!stored.rows_held) return Vouch::changed;
    if (stored.size != now.size || stored.mtime_ns != now.mtime_ns) return Vouch::changed;
    if (stored.inode && stored.inode != now.inode) return Vouch::changed;
    const bool ctime_moved = stored.ctime_ns && stored.ctime_ns != now.ctime_ns;
    if (ctime_moved || is_racy(stored)) {
        beneath::Descriptor fd(beneath::open(now.path, O_RDONLY | O_NONBLOCK));
        // Nothing can be read of it now: what it gave stays, and the next look after it can be
        // read again finds the change time its new mode moved.
        if (fd.get() < 0 && errno == EACCES) return Vouch::same;
        if (ctime_moved) return Vouch::changed;
        if (stored.content_hash.empty()) return Vouch::changed;
        std::string current = now.content_hash;
        if (current.empty() && fd.get() >= 0) current = descriptor_content_hash(fd.get());
        if (current != stored.content_hash) return Vouch::changed;
    }
    return stored.generation < readers::reader_generation(now.path) ? Vouch::reader_changed : Vouch::same;
}

std::string reader_changed_line(std::size_t files) {
    return files == 1 ? "1 file read again: its reader changed"
                      : std::to_string(files) + " files read again: their readers changed";
}

std::optional<FileStamp> ReadPlan::kept_when_unread(const std::string& path) const {
    auto found = stored_of_read.find(path);
    if (found == stored_of_read.end()) return std::nullopt;
    return found->second;
}

ReadPlan plan_reads(const std::vector<std::string>& files, const std::vector<FileStamp>& stored,
                    const StampClock& clock) {
    // The newest stamp of a file decides, in whatever order the stamps came.
    std::unordered_map<std::string_view, const FileStamp*> by_path;
    for (const auto& s : stored) {
        const FileStamp*& newest = by_path[s.path];
        if (!newest || newest->stamped_ns <= s.stamped_ns) newest = &s;
    }
    ReadPlan plan;
    for (const auto& path : files) {
        auto found = by_path.find(path);
        std::optional<FileStamp> now = found == by_path.end() ? std::nullopt : stamp_file(path, clock);
        Vouch verdict = now ? vouch(*found->second, *now) : Vouch::changed;
        if (verdict == Vouch::same) {
            // A fresher stamp: a racy time ages out, and a stamp of the previous release gains the
            // inode and change time. Its rows are still those the stored generation's reader gave.
            now->generation = found->second->generation;
            plan.kept.push_back(std::move(*now));
        } else {
            if (verdict == Vouch::reader_changed) ++plan.reader_changed;
            // Only a stamp that still holds its rows keeps them when the file cannot be read: kept
            // with a fresh count, a stamp whose rows went would vouch for what is left of them.
            if (found != by_path.end() && found->second->rows_held)
                plan.stored_of_read.emplace(path, *found->second);
            plan.read.push_back(path);
        }
    }
    return plan;
}

void FileStampDb::create(sql::Connection& db) {
    sql::Connection::Transaction txn(db);
    db.execute("CREATE TABLE IF NOT EXISTS file_stamps (source_name TEXT NOT NULL, path TEXT NOT NULL, "
               "size INTEGER NOT NULL, mtime_ns INTEGER NOT NULL, content_hash TEXT NOT NULL DEFAULT '', "
               "stamped_ns INTEGER NOT NULL, row_count INTEGER, inode INTEGER, ctime_ns INTEGER, generation INTEGER, "
               "PRIMARY KEY (source_name, path))");
    // A stamp is found by its file's path, whoever wrote it.
    db.execute("CREATE INDEX IF NOT EXISTS idx_file_stamps_path ON file_stamps (path)");
    txn.commit();
    // Stamps written before a column existed knew nothing of it: NULL (no rows counted; no inode,
    // change time or reader generation: the previous release's, see file_stamps.hpp).
    for (const char* column : {"row_count", "inode", "ctime_ns", "generation"}) try {
            db.execute(std::string("ALTER TABLE file_stamps ADD COLUMN ") + column + " INTEGER");
        } catch (const sql::Error& e) {
            if (e.kind != sql::ErrorKind::Operational) throw;
        }
}

FileStamp FileStampDb::from_row(const sql::Row& row, std::size_t at) {
    FileStamp s{text_of(row[at]), int_of(row[at + 1]), int_of(row[at + 2]), text_of(row[at + 3]), int_of(row[at + 4])};
    auto known = [&](std::size_t i) { return std::holds_alternative<std::int64_t>(row[at + i]); };
    if (known(5)) s.inode = int_of(row[at + 5]);
    if (known(6)) s.ctime_ns = int_of(row[at + 6]);
    if (known(7)) s.generation = static_cast<int>(int_of(row[at + 7]));
    s.rows_held = int_of(row[at + 8]) != 0;
    return s;
}

std::vector<FileStamp> FileStampDb::stamps(const std::string& source_name, const std::optional<std::string>& under) {
    std::vector<std::string> tops;
    if (under) {
        tops.push_back(*under);
    } else {
        for (auto& row : conn_->execute("SELECT path FROM source_places WHERE name = ?", positional({source_name}))->fetchall())
            tops.push_back(text_of(row[0]));
    }
    std::vector<FileStamp> out;
    for (const auto& top : tops) {
        // Whichever source wrote a stamp, it is the file's (an older version kept them per source):
        // the newest decides, as on every road, so it comes last.
        auto rows = conn_->execute(std::string("SELECT ") + kColumns + " FROM file_stamps s WHERE " +
                                       place_sql::at_or_below("path", 1) + " ORDER BY stamped_ns",
                                   positional(place_sql::at_or_below_values(top)))
                        ->fetchall();
        for (auto& row : rows) out.push_back(from_row(row));
    }
    return out;
}

void FileStampDb::forget_locked(sql::Connection& db, const std::vector<std::string>& paths) {
    for (const auto& path : paths) db.execute("DELETE FROM file_stamps WHERE path = ?", positional({path}));
}

void FileStampDb::forget_with_manifest(sql::Connection& db) {
    // A removed source's stamps go with its manifest entry, whoever removes it.
    db.execute("CREATE TRIGGER IF NOT EXISTS file_stamps_forget AFTER DELETE ON source_manifest BEGIN "
               "DELETE FROM file_stamps WHERE source_name = OLD.name; END");
}

namespace {

// 0 (unknown) is kept as NULL, as the previous release's stamps have it.
sql::Value known(std::int64_t value) { return value ? sql::Value(value) : sql::Value(std::monostate{}); }

}  // namespace

void FileStampDb::add_locked(sql::Connection& db, const std::vector<FileStamp>& stamps) {
    // Made here, with the first stamps, since the manifest table is younger than some databases.
    forget_with_manifest(db);
    std::vector<sql::Params> forget, params;
    params.reserve(stamps.size());
    for (const auto& s : stamps) {
        forget.push_back(positional({s.path}));
        params.push_back(positional({s.path, s.size, s.mtime_ns, s.content_hash, s.stamped_ns, known(s.inode),
                                     known(s.ctime_ns), static_cast<std::int64_t>(s.generation)}));
    }
    if (params.empty()) return;
    // A stamp belongs to the file: stamps older versions kept per source give way to it.
    db.executemany("DELETE FROM file_stamps WHERE path = ? AND source_name != ''", forget);
    // Each stamp records how many rows its file holds now, its rows being written already.
    db.executemany("INSERT OR REPLACE INTO file_stamps (source_name, path, size, mtime_ns, content_hash, "
                   "stamped_ns, inode, ctime_ns, generation, row_count) VALUES ('', ?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, "
                   "(SELECT COUNT(*) FROM chunks WHERE source_file = ?1))",
                   params);
}

}  // namespace vexo::store
