#include "enterprise/backup.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <algorithm>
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
#include "enterprise/raw_db.hpp"
#include "enterprise/restore_rows.hpp"
#include "enterprise/unpacking_image.hpp"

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

struct Selected {
    zip_uint64_t index;
    std::string name;
    zip_uint64_t size;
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
        if (st.size > limits.member_bytes)
            throw ArchiveTooLarge(name + " unpacks to " + std::to_string(st.size) + " bytes, over the limit of " +
                                  std::to_string(limits.member_bytes));
        if (st.size > kRatioCheckFloor && st.size / std::max<zip_uint64_t>(st.comp_size, 1) > limits.ratio)
            throw ArchiveTooLarge(name + " is compressed more than " + std::to_string(limits.ratio) +
                                  " to 1, as archive bombs are");
        total += st.size;
        if (total > limits.total_bytes)
            throw ArchiveTooLarge("the archive unpacks to more than " + std::to_string(limits.total_bytes) +
                                  " bytes");
        selected.push_back({static_cast<zip_uint64_t>(i), name, st.size});
    }
    struct statvfs disk;
    if (!selected.empty() && ::statvfs(data_dir.c_str(), &disk) == 0 &&
        static_cast<std::uint64_t>(disk.f_bavail) * disk.f_frsize < total + kFreeSpaceMargin)
        throw ArchiveTooLarge("not enough free disk space to unpack the archive");
    return selected;
}

// Unpacks one member into its file, never past the size its header gave (a lying header cannot
// fill the disk); the zip reader checks the CRC-32 at the end. Reports each block to `progress`
// and stops early, without an error, when its readers cancel.
void unpack(zip_t* archive, const Selected& member, const std::string& path, Unpacking* progress = nullptr) {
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
// failure is the refusal, whatever the copy met meanwhile.
void unpack_and_rebuild(zip_t* archive, const Selected& member, const std::string& image_path,
                        const std::string& fresh_path, int page_size) {
    Unpacking progress(member.size);
    Watched watch(image_path, progress);
    std::exception_ptr unpack_error;
    std::thread unpacker([&] {
        try {
            unpack(archive, member, image_path, &progress);
            progress.finished();
        } catch (...) {
            unpack_error = std::current_exception();
            progress.failed();
        }
    });
    try {
        if (progress.wait_for(16)) check_image_header(member.name, image_path);
        rebuild_database(member.name, image_path, unpacking_vfs(), fresh_path, page_size);
    } catch (...) {
        progress.cancel();
        unpacker.join();
        if (unpack_error) std::rethrow_exception(unpack_error);
        throw;
    }
    unpacker.join();
    if (unpack_error) std::rethrow_exception(unpack_error);
}

std::vector<std::string> restore(const std::string& data_dir, zip_t* archive, const Limits& limits) {
    auto selected = select_members(archive, data_dir, limits);
    // Everything is unpacked and checked before any live file is touched; a repeated name keeps
    // the later member, as writing them in turn would.
    std::map<std::string, std::unique_ptr<TempFile>> ready;
    std::vector<std::string> order;
    for (const auto& member : selected) {
        auto file = std::make_unique<TempFile>(data_dir, "restore-" + member.name);
        if (is_database(member.name)) {
            // The image itself never goes live: a fresh database with our schema takes its rows.
            auto fresh = std::make_unique<TempFile>(data_dir, "restore-fresh-" + member.name);
            unpack_and_rebuild(archive, member, file->path(), fresh->path(),
                               live_page_size((fs::path(data_dir) / member.name).string()));
            file = std::move(fresh);
        } else {
            unpack(archive, member, file->path());
            check_manifest(file->path());
        }
        if (!ready.count(member.name)) order.push_back(member.name);
        ready[member.name] = std::move(file);
    }
    for (const auto& name : order) {
        std::string target = (fs::path(data_dir) / name).string();
        if (is_database(name))
            copy_into_database(ready[name]->path(), target);
        else
            replace_manifest(*ready[name], target);
    }
    std::vector<std::string> restored;
    for (const auto& member : selected) restored.push_back(member.name);
    return restored;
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

std::vector<std::string> restore_from_bytes(const std::string& data_dir, const std::string& bytes,
                                            const Limits& limits) {
    require_libzip();
#if VEXO_HAVE_LIBZIP
    std::lock_guard<std::mutex> one(g_one_at_a_time);
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
    if (!source) throw not_a_zip(&error);
    Zip archive(zip_open_from_source(source, ZIP_RDONLY, &error));
    if (!archive) {
        zip_source_free(source);
        throw not_a_zip(&error);
    }
    zip_error_fini(&error);
    return restore(data_dir, archive.get(), limits);
#else
    return {};
#endif
}

std::vector<std::string> restore_from_file(const std::string& data_dir, const std::string& archive_path,
                                           const Limits& limits) {
    require_libzip();
#if VEXO_HAVE_LIBZIP
    std::lock_guard<std::mutex> one(g_one_at_a_time);
    int err = 0;
    Zip archive(zip_open(archive_path.c_str(), ZIP_RDONLY, &err));
    if (!archive) {
        zip_error_t e;
        zip_error_init_with_code(&e, err);
        throw not_a_zip(&e);
    }
    return restore(data_dir, archive.get(), limits);
#else
    return {};
#endif
}

}  // namespace vexo::enterprise::backup
