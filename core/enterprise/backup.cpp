#include "enterprise/backup.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "common/json.hpp"
#include "common/timestamp.hpp"
#include "enterprise/ingest_rules.hpp"
#include "enterprise/raw_db.hpp"
#include "enterprise/restore_rows.hpp"
#include "enterprise/restored_places.hpp"
#include "enterprise/unpacking_image.hpp"
#include "store/corpus_db.hpp"
#include "store/file_rows.hpp"
#include "store/sqlite.hpp"

#if VEXO_HAVE_LIBZIP
#include <zip.h>
#endif

namespace vexo::enterprise::backup {

namespace {

namespace fs = std::filesystem;

// One backup or restore at a time per process: two restores racing would mix their members.
std::mutex g_one_at_a_time;

constexpr std::uint64_t kRatioCheckFloor = 1ULL << 20;       // small members may compress very well
constexpr std::uint64_t kFreeSpaceMargin = 64ULL << 20;      // left free on the disk after unpacking
constexpr std::uint64_t kManifestMaxBytes = 64ULL << 20;     // sources.json is parsed in memory
constexpr int kBusyTimeoutMs = Db::kBusyTimeoutMs;

[[noreturn]] void sys_fail(const std::string& what) { throw std::system_error(errno, std::generic_category(), what); }

bool is_database(const std::string& name) { return name != "sources.json"; }

// A file of our own beside the data, removed (with any SQLite side files) when it goes.
class TempFile {
public:
    TempFile(const std::string& dir, const std::string& stem) {
        std::string pattern = (fs::path(dir) / ("." + stem + "-XXXXXX")).string();
        std::vector<char> buf(pattern.begin(), pattern.end());
        buf.push_back('\0');
        int fd = ::mkstemp(buf.data());
        if (fd < 0) sys_fail("cannot create a temporary file in " + dir);
        ::close(fd);
        path_ = buf.data();
    }
    ~TempFile() { remove(); }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    const std::string& path() const { return path_; }
    void release() { path_.clear(); }  // renamed into place: nothing left to remove
    void remove() {
        if (path_.empty()) return;
        for (const char* side : {"", "-wal", "-shm", "-journal"}) ::unlink((path_ + side).c_str());
        path_.clear();
    }

private:
    std::string path_;
};

void fsync_directory(const std::string& dir) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) sys_fail("cannot read " + path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// ---- checking an unpacked member ------------------------------------------------------------------

// A database image must start as an SQLite file does; whether it is one of ours, and whether its
// rows fit, the rebuild decides.
void check_image_header(const std::string& name, const std::string& path) {
    char header[16] = {};
    std::ifstream in(path, std::ios::binary);
    in.read(header, sizeof header);
    if (in.gcount() != 16 || std::memcmp(header, "SQLite format 3", 16) != 0)
        throw ArchiveRefused(name + " is not an SQLite database");
}

// The page size of the live database at target, so the rebuilt one can be copied into it as it
// is (a WAL database takes pages of its own size only); 0 when there is none yet.
int live_page_size(const std::string& target) {
    std::error_code ec;
    if (!fs::exists(target, ec)) return 0;
    try {
        Db live(target, SQLITE_OPEN_READONLY);
        return static_cast<int>(live.pragma_number("page_size"));
    } catch (const std::exception&) {
        return 0;
    }
}

void check_manifest(const std::string& path) {
    auto size = fs::file_size(path);
    if (size > kManifestMaxBytes) throw ArchiveTooLarge("sources.json is larger than 64 MiB");
    if (!json::parse(read_file(path))) throw ArchiveRefused("sources.json is not JSON");
}

// ---- putting a checked member in place ------------------------------------------------------------

// Copies the rebuilt database into the database at target inside one SQLite write transaction.
// Every open connection sees the old content until the commit and the new content after it.
void copy_into_database(const std::string& rebuilt_path, const std::string& target) {
    // A database the restore creates is private to its owner, as the stores make theirs.
    int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
    Db rebuilt(rebuilt_path, SQLITE_OPEN_READWRITE);
    Db live(target, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    // A WAL database accepts pages of its own size only. The rebuild takes the live size; should
    // the live file have changed meanwhile, the copy is rebuilt to fit.
    if (live.pragma("journal_mode") == "wal") {
        std::string page_size = live.pragma("page_size");
        if (rebuilt.pragma("page_size") != page_size) {
            rebuilt.exec("PRAGMA page_size=" + std::to_string(std::stoi(page_size)));
            rebuilt.exec("VACUUM");
        }
    }
    sqlite3_backup* copy = sqlite3_backup_init(live.get(), "main", rebuilt.get(), "main");
    if (!copy) throw std::runtime_error(target + ": " + sqlite3_errmsg(live.get()));
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusyTimeoutMs);
    int rc;
    while ((rc = sqlite3_backup_step(copy, -1)) == SQLITE_BUSY || rc == SQLITE_LOCKED || rc == SQLITE_OK) {
        if (rc != SQLITE_OK && std::chrono::steady_clock::now() > deadline) break;
        if (rc != SQLITE_OK) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    sqlite3_backup_finish(copy);
    if (rc != SQLITE_DONE)
        throw std::runtime_error(target + ": the restore could not write the database: " + sqlite3_errstr(rc));
    // Fold the copy into the file when no reader holds the log; readers that do still see it.
    try {
        live.exec("PRAGMA wal_checkpoint(PASSIVE)");
    } catch (const std::exception&) {
    }
}

// The archive's audit rows and the live ones become one trail in time order, renumbered after
// every id the live log has handed out: ids keep growing, and the restore's own row, written
// after, is the newest. A row is known by what it says (every column but its id and its caller's
// role, which an older archive's rows only take at the restore), so a row both hold (a backup of
// this same log, or the same archive restored twice) is kept once, the live one, while the
// repeats within one side (the same request twice in a second) all stay. An archive's row dated
// after the restore cannot be a true record, and as the newest of the trail it would outlive
// every live row at the next prune: it is left out, and counted (a backup from a machine whose
// clock runs ahead would otherwise lose true rows without a word). Neither side's trail is wiped
// by the other; the next audit write trims the log to its cap (audit.hpp). Returns the rows left out.
std::int64_t merge_audit_rows(Db& live) {
    const std::string columns = "timestamp, org_id, user_id, username, action, resource, detail, ip, role";
    const std::string same_row =
        "m.timestamp = r.timestamp AND m.org_id IS r.org_id AND m.user_id IS r.user_id AND "
        "m.username IS r.username AND m.action = r.action AND m.resource IS r.resource AND "
        "m.detail IS r.detail AND m.ip IS r.ip";
    const std::string now = timestamp::now_iso_utc();
    auto last = live.column("SELECT COALESCE(MAX(id), 0) FROM main.audit_log");
    auto ahead = live.column("SELECT COUNT(*) FROM restored.audit_log WHERE timestamp > ?", now);
    live.column("INSERT INTO main.audit_log (" + columns + ") SELECT " + columns + " FROM (" +
                    "SELECT 1 AS live, id, " + columns + " FROM main.audit_log UNION ALL " +
                    "SELECT 0 AS live, r.id, " + columns + " FROM restored.audit_log r WHERE " +
                    "r.timestamp <= ?1 AND NOT EXISTS (SELECT 1 FROM main.audit_log m WHERE " + same_row + ")) " +
                    "ORDER BY timestamp, live, id",
                now);
    live.exec("DELETE FROM main.audit_log WHERE id <= " + std::to_string(std::stoll(last.at(0))));
    return std::stoll(ahead.at(0));
}

// enterprise.db: the restored organisations, users and keys take the place of the live ones in
// one write transaction, and the audit trail keeps both the archive's rows and the live ones
// (merge_audit_rows). A live file without the store's tables takes the whole copy. Returns the
// archive's audit rows left out for being dated after the restore.
std::int64_t replace_enterprise_rows(const std::string& rebuilt_path, const std::string& target) {
    std::error_code ec;
    if (fs::exists(target, ec)) {
        Db live(target, SQLITE_OPEN_READWRITE);
        if (!live.column("SELECT name FROM sqlite_schema WHERE type = 'table' AND name = 'audit_log'").empty()) {
            live.column("ATTACH DATABASE ? AS restored", rebuilt_path);
            auto user_version = live.column("PRAGMA restored.user_version");
            live.exec("BEGIN IMMEDIATE");
            try {
                for (const char* table : {"api_keys", "users", "organizations"})
                    live.exec(std::string("DELETE FROM main.") + table);
                for (const char* table : {"organizations", "users", "api_keys"}) {
                    std::string columns;
                    for (const auto& c : live.column("SELECT name FROM pragma_table_info(?, 'main')", table))
                        columns += (columns.empty() ? "\"" : ", \"") + c + "\"";
                    live.exec(std::string("INSERT INTO main.") + table + " (" + columns + ") SELECT " + columns +
                              " FROM restored." + table);
                }
                const std::int64_t left_out = merge_audit_rows(live);
                live.exec("PRAGMA main.user_version = " + std::to_string(std::stol(user_version.at(0))));
                live.exec("COMMIT");
                live.exec("DETACH DATABASE restored");
                return left_out;
            } catch (...) {
                sqlite3_exec(live.get(), "ROLLBACK", nullptr, nullptr, nullptr);
                throw;
            }
        }
    }
    copy_into_database(rebuilt_path, target);
    return 0;
}

// The store keeps the manifest private to its owner, as it writes it.
void replace_manifest(TempFile& unpacked, const std::string& target) {
    int fd = ::open(unpacked.path().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::fsync(fd) != 0) {
        if (fd >= 0) ::close(fd);
        sys_fail("cannot flush " + unpacked.path());
    }
    ::close(fd);
    ::chmod(unpacked.path().c_str(), 0600);
    if (::rename(unpacked.path().c_str(), target.c_str()) != 0) sys_fail("cannot replace " + target);
    unpacked.release();
    fsync_directory(fs::path(target).parent_path().string());
}

#if VEXO_HAVE_LIBZIP

struct ZipCloser {
    void operator()(zip_t* z) const { zip_discard(z); }
};
using Zip = std::unique_ptr<zip_t, ZipCloser>;

std::string zip_message(zip_error_t* error) {
    std::string msg = zip_error_strerror(error);
    zip_error_fini(error);
    return msg;
}

ArchiveRefused not_a_zip(zip_error_t* error) {
    std::string why = zip_message(error);
    return ArchiveRefused(why == "Not a zip archive" ? why : "Not a zip archive: " + why);
}

// The archive as libzip reads it, counting every byte it reads: a member's unpacking weighs what
// it inflated against the bytes really read for it, never the sizes the archive states.
class CountedArchive {
public:
    // Takes the source; throws ArchiveRefused when it holds no zip archive.
    explicit CountedArchive(zip_source_t* inner) : inner_(inner) {
        zip_error_init(&error_);
        zip_error_t error;
        zip_error_init(&error);
        zip_source_t* counted = zip_source_function_create(&CountedArchive::call, this, &error);
        if (!counted) {
            zip_source_free(inner_);
            throw not_a_zip(&error);
        }
        archive_.reset(zip_open_from_source(counted, ZIP_RDONLY, &error));
        if (!archive_) {
            zip_source_free(counted);  // frees the inner source too
            throw not_a_zip(&error);
        }
        zip_error_fini(&error);
    }
    ~CountedArchive() {
        archive_.reset();
        zip_error_fini(&error_);
    }
    CountedArchive(const CountedArchive&) = delete;
    CountedArchive& operator=(const CountedArchive&) = delete;

    zip_t* get() const { return archive_.get(); }
    std::uint64_t bytes_read() const { return read_.load(); }

private:
    static zip_int64_t call(void* self, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
        return static_cast<CountedArchive*>(self)->serve(data, len, cmd);
    }
    zip_int64_t failed() {
        zip_error_t* inner = zip_source_error(inner_);
        zip_error_set(&error_, zip_error_code_zip(inner), zip_error_code_system(inner));
        return -1;
    }
    zip_int64_t serve(void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
        switch (cmd) {
            case ZIP_SOURCE_OPEN:
                return zip_source_open(inner_) < 0 ? failed() : 0;
            case ZIP_SOURCE_READ: {
                zip_int64_t n = zip_source_read(inner_, data, len);
                if (n < 0) return failed();
                read_ += static_cast<std::uint64_t>(n);
                return n;
            }
            case ZIP_SOURCE_CLOSE:
                return zip_source_close(inner_) < 0 ? failed() : 0;
            case ZIP_SOURCE_STAT:
                if (zip_source_stat(inner_, static_cast<zip_stat_t*>(data)) < 0) return failed();
                return sizeof(zip_stat_t);
            case ZIP_SOURCE_SEEK: {
                auto* args = ZIP_SOURCE_GET_ARGS(zip_source_args_seek_t, data, len, &error_);
                if (!args) return -1;
                return zip_source_seek(inner_, args->offset, args->whence) < 0 ? failed() : 0;
            }
            case ZIP_SOURCE_TELL: {
                zip_int64_t at = zip_source_tell(inner_);
                return at < 0 ? failed() : at;
            }
            case ZIP_SOURCE_ERROR:
                return zip_error_to_data(&error_, data, len);
            case ZIP_SOURCE_ACCEPT_EMPTY:
                return 0;  // an empty upload holds no archive
            case ZIP_SOURCE_FREE:
                zip_source_free(inner_);
                inner_ = nullptr;
                return 0;
            case ZIP_SOURCE_SUPPORTS:
                return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE,
                                                      ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE,
                                                      ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL, ZIP_SOURCE_SUPPORTS,
                                                      ZIP_SOURCE_ACCEPT_EMPTY, -1);
            default:
                zip_error_set(&error_, ZIP_ER_OPNOTSUPP, 0);
                return -1;
        }
    }

    zip_source_t* inner_;
    zip_error_t error_;
    std::atomic<std::uint64_t> read_{0};
    Zip archive_;
};

struct Selected {
    zip_uint64_t index;
    std::string name;
    zip_uint64_t size;
};

ArchiveTooLarge over_member_cap(const std::string& name, const std::string& size, std::uint64_t cap) {
    return ArchiveTooLarge(name + " unpacks to " + size + " bytes, over the limit of " + std::to_string(cap));
}
ArchiveTooLarge over_ratio(const std::string& name, std::uint64_t ratio) {
    return ArchiveTooLarge(name + " is compressed more than " + std::to_string(ratio) + " to 1, as archive bombs are");
}
ArchiveTooLarge over_total_cap(std::uint64_t cap) {
    return ArchiveTooLarge("the archive unpacks to more than " + std::to_string(cap) + " bytes");
}

// What one restore has unpacked so far, weighed against its caps as the bytes stream: the bytes
// really inflated and the archive's bytes really read for them.
struct Weighing {
    const Limits& limits;
    const CountedArchive& archive;
    std::uint64_t total = 0;  // inflated, all members so far

    // A member's running count; inflated_now bytes more have just come out of it.
    void check(const std::string& name, std::uint64_t inflated, std::uint64_t read, std::uint64_t inflated_now) {
        total += inflated_now;
        if (inflated > limits.member_bytes)
            throw over_member_cap(name, "more than " + std::to_string(limits.member_bytes), limits.member_bytes);
        if (total > limits.total_bytes) throw over_total_cap(limits.total_bytes);
        // Small members may compress very well, hence the floor's allowance.
        if (inflated > kRatioCheckFloor && (limits.ratio == 0 || (inflated - kRatioCheckFloor) / limits.ratio > read))
            throw over_ratio(name, limits.ratio);
    }
};

// Picks the known members and checks every cap from the archive's directory before reading.
std::vector<Selected> select_members(zip_t* archive, const std::string& data_dir, const Limits& limits) {
    std::vector<Selected> selected;
    std::uint64_t total = 0;
    zip_int64_t count = zip_get_num_entries(archive, 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        const char* raw = zip_get_name(archive, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
        if (!raw) continue;
        std::string name = raw;
        bool known = false;
        for (const char* member : kMembers) known = known || name == member;
        if (!known) continue;
        zip_stat_t st;
        zip_stat_init(&st);
        if (zip_stat_index(archive, static_cast<zip_uint64_t>(i), 0, &st) != 0)
            throw ArchiveRefused(name + ": " + zip_strerror(archive));
        if ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE)
            throw ArchiveRefused(name + " is encrypted");
        if (!(st.valid & ZIP_STAT_SIZE) || !(st.valid & ZIP_STAT_COMP_SIZE))
            throw ArchiveRefused(name + ": the archive does not give its size");
        // What the headers state is checked first, to refuse early; the unpacking counts again
        // what really comes out, since the headers may lie.
        if (st.size > limits.member_bytes) throw over_member_cap(name, std::to_string(st.size), limits.member_bytes);
        if (st.size > kRatioCheckFloor && st.size / std::max<zip_uint64_t>(st.comp_size, 1) > limits.ratio)
            throw over_ratio(name, limits.ratio);
        total += st.size;
        if (total > limits.total_bytes) throw over_total_cap(limits.total_bytes);
        selected.push_back({static_cast<zip_uint64_t>(i), name, st.size});
    }
    struct statvfs disk;
    if (!selected.empty() && ::statvfs(data_dir.c_str(), &disk) == 0 &&
        static_cast<std::uint64_t>(disk.f_bavail) * disk.f_frsize < total + kFreeSpaceMargin)
        throw ArchiveTooLarge("not enough free disk space to unpack the archive");
    return selected;
}

// Unpacks one member into its file, never past the size its header gave nor past the caps as
// weighed while the bytes stream (a lying header cannot fill the disk); the zip reader checks the
// CRC-32 at the end. Reports each block to `progress` and stops early, without an error, when
// its readers cancel.
void unpack(Weighing& weighing, const Selected& member, const std::string& path, Unpacking* progress = nullptr) {
    zip_t* archive = weighing.archive.get();
    const std::uint64_t read_before = weighing.archive.bytes_read();
    zip_file_t* in = zip_fopen_index(archive, member.index, 0);
    if (!in) throw ArchiveRefused(member.name + ": " + zip_strerror(archive));
    std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> in_guard(in, zip_fclose);
    int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) sys_fail("cannot write " + path);
    std::unique_ptr<int, void (*)(int*)> fd_guard(&fd, [](int* f) { ::close(*f); });
    std::vector<char> buf(1 << 20);
    std::uint64_t written = 0;
    for (;;) {
        zip_int64_t n = zip_fread(in, buf.data(), buf.size());
        if (n < 0) throw ArchiveRefused(member.name + " is damaged: " + zip_file_strerror(in));
        if (n == 0) break;
        written += static_cast<std::uint64_t>(n);
        if (written > member.size) throw ArchiveRefused(member.name + " is longer than its header says");
        weighing.check(member.name, written, weighing.archive.bytes_read() - read_before, static_cast<std::uint64_t>(n));
        for (const char* p = buf.data(); n > 0;) {
            ssize_t w = ::write(fd, p, static_cast<std::size_t>(n));
            if (w < 0) {
                if (errno == EINTR) continue;
                sys_fail("cannot write " + path);
            }
            p += w;
            n -= w;
        }
        if (progress) {
            if (progress->cancelled()) return;
            progress->wrote(written);
        }
    }
    // No sync: the unpacked file is only read, by this restore, and never goes live.
    if (written != member.size) throw ArchiveRefused(member.name + " is shorter than its header says");
}

// Unpacks a database member on a thread of its own while its rows are copied into the fresh
// database from the part already in the file. When the unpacking fails (a damaged member), that
// failure is the refusal, whatever the copy met meanwhile. Returns the version the image was
// written with (rebuild_database).
std::int64_t unpack_and_rebuild(Weighing& weighing, const Selected& member, const std::string& image_path,
                                const std::string& fresh_path, int page_size) {
    Unpacking progress(member.size);
    Watched watch(image_path, progress);
    std::exception_ptr unpack_error;
    std::thread unpacker([&] {
        try {
            unpack(weighing, member, image_path, &progress);
            progress.finished();
        } catch (...) {
            unpack_error = std::current_exception();
            progress.failed();
        }
    });
    std::int64_t written_with = 0;
    try {
        if (progress.wait_for(16)) check_image_header(member.name, image_path);
        written_with = rebuild_database(member.name, image_path, unpacking_vfs(), fresh_path, page_size);
    } catch (...) {
        progress.cancel();
        unpacker.join();
        if (unpack_error) std::rethrow_exception(unpack_error);
        throw;
    }
    unpacker.join();
    if (unpack_error) std::rethrow_exception(unpack_error);
    return written_with;
}

// The places the archive names that this server may not walk are marked in the corpus database
// that will be live: the rebuilt one before it is put in place, or, when the archive brings none,
// the live one once the manifest that names them is.
void mark_unwalked(const std::string& database, const std::vector<std::string>& places, bool rebuilt) {
    if (places.empty()) return;
    auto conn = rebuilt ? sql::Connection::open(database) : store::CorpusDb::open(fs::path(database).parent_path().string());
    store::FileRows::mark_unwalked(*conn, places);
    conn->close();
}

RestoreSummary restore(const std::string& data_dir, const CountedArchive& archive, const Limits& limits) {
    auto selected = select_members(archive.get(), data_dir, limits);
    Weighing weighing{limits, archive};
    ArchivePlaces places;
    // Everything is unpacked and checked before any live file is touched; a repeated name keeps
    // the later member, as writing them in turn would.
    std::map<std::string, std::unique_ptr<TempFile>> ready;
    std::vector<std::string> order;
    for (const auto& member : selected) {
        auto file = std::make_unique<TempFile>(data_dir, "restore-" + member.name);
        if (is_database(member.name)) {
            // The image itself never goes live: a fresh database with our schema takes its rows.
            auto fresh = std::make_unique<TempFile>(data_dir, "restore-fresh-" + member.name);
            std::int64_t written_with = unpack_and_rebuild(weighing, member, file->path(), fresh->path(),
                                                           live_page_size((fs::path(data_dir) / member.name).string()));
            if (member.name == "corpus.db") places.read_corpus(fresh->path(), written_with);
            file = std::move(fresh);
        } else {
            unpack(weighing, member, file->path());
            check_manifest(file->path());
            places.read_manifest(file->path());
        }
        if (!ready.count(member.name)) order.push_back(member.name);
        ready[member.name] = std::move(file);
    }
    RestoreSummary summary;
    ArchivePlaces::Kept kept = places.decide(rules_from_environment());
    const bool corpus = ready.count("corpus.db") > 0;
    if (corpus) mark_unwalked(ready["corpus.db"]->path(), kept.marks, true);
    summary.kept_unwalked = std::move(kept.lines);
    for (const auto& name : order) {
        std::string target = (fs::path(data_dir) / name).string();
        if (name == "enterprise.db")
            summary.audit_rows_left_out = replace_enterprise_rows(ready[name]->path(), target);
        else if (is_database(name))
            copy_into_database(ready[name]->path(), target);
        else
            replace_manifest(*ready[name], target);
    }
    if (!corpus) mark_unwalked((fs::path(data_dir) / "corpus.db").string(), kept.marks, false);
    for (const auto& member : selected) summary.restored.push_back(member.name);
    return summary;
}

#endif  // VEXO_HAVE_LIBZIP

[[maybe_unused]] void require_libzip() {
#if !VEXO_HAVE_LIBZIP
    throw std::runtime_error("backup and restore need libzip (libzip-dev): install it and rebuild");
#endif
}

}  // namespace

void write_archive(const std::string& data_dir, const std::string& out_path) {
    require_libzip();
#if VEXO_HAVE_LIBZIP
    std::lock_guard<std::mutex> one(g_one_at_a_time);
    int err = 0;
    Zip archive(zip_open(out_path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err));
    if (!archive) {
        zip_error_t e;
        zip_error_init_with_code(&e, err);
        throw std::runtime_error(out_path + ": " + zip_message(&e));
    }
    std::vector<std::unique_ptr<TempFile>> images;  // alive until the archive is written
    std::vector<std::string> texts;
    texts.reserve(3);
    for (const char* name : kMembers) {
        std::string path = (fs::path(data_dir) / name).string();
        std::error_code ec;
        if (!fs::exists(path, ec)) continue;
        zip_source_t* source = nullptr;
        if (is_database(name)) {
            // Through SQLite, not a file copy: the image holds what is committed, WAL included.
            auto image = std::make_unique<TempFile>(data_dir, std::string("backup-") + name);
            Db live(path, SQLITE_OPEN_READWRITE);
            sqlite3_stmt* stmt = nullptr;
            if (sqlite3_prepare_v2(live.get(), "VACUUM INTO ?", -1, &stmt, nullptr) != SQLITE_OK)
                throw std::runtime_error(path + ": " + sqlite3_errmsg(live.get()));
            sqlite3_bind_text(stmt, 1, image->path().c_str(), -1, SQLITE_TRANSIENT);
            int rc = sqlite3_step(stmt);
            sqlite3_finalize(stmt);
            if (rc != SQLITE_DONE) throw std::runtime_error(path + ": " + sqlite3_errmsg(live.get()));
            source = zip_source_file(archive.get(), image->path().c_str(), 0, -1);
            images.push_back(std::move(image));
        } else {
            texts.push_back(read_file(path));
            source = zip_source_buffer(archive.get(), texts.back().data(), texts.back().size(), 0);
        }
        if (!source) throw std::runtime_error(std::string(name) + ": " + zip_strerror(archive.get()));
        zip_int64_t index = zip_file_add(archive.get(), name, source, ZIP_FL_ENC_UTF_8);
        if (index < 0) {
            zip_source_free(source);
            throw std::runtime_error(std::string(name) + ": " + zip_strerror(archive.get()));
        }
        // zlib's default level, as Python's zip writer uses: libzip's own default (9) took four times as
        // long for a 1% smaller archive.
        zip_set_file_compression(archive.get(), static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 6);
    }
    if (zip_close(archive.get()) != 0) throw std::runtime_error(out_path + ": " + zip_strerror(archive.get()));
    archive.release();
#endif
}

RestoreSummary restore_from_bytes(const std::string& data_dir, const std::string& bytes, const Limits& limits) {
    require_libzip();
#if VEXO_HAVE_LIBZIP
    std::lock_guard<std::mutex> one(g_one_at_a_time);
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
    if (!source) throw not_a_zip(&error);
    zip_error_fini(&error);
    CountedArchive archive(source);
    return restore(data_dir, archive, limits);
#else
    return {};
#endif
}

RestoreSummary restore_from_file(const std::string& data_dir, const std::string& archive_path, const Limits& limits) {
    require_libzip();
#if VEXO_HAVE_LIBZIP
    std::lock_guard<std::mutex> one(g_one_at_a_time);
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source = zip_source_file_create(archive_path.c_str(), 0, -1, &error);
    if (!source) throw not_a_zip(&error);
    zip_error_fini(&error);
    CountedArchive archive(source);
    return restore(data_dir, archive, limits);
#else
    return {};
#endif
}

}  // namespace vexo::enterprise::backup
