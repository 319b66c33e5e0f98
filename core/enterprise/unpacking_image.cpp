/*
 * Lets SQLite read a database file while another thread is still writing it. Unpacking holds how
 * many bytes are in the file and whether the writer finished or failed. A Watched guard maps the
 * file's resolved path to that Unpacking in a global table. The wrapper VFS looks the main
 * database up there in x_open and refuses one that is unregistered or opened for writing; after
 * that, each read waits for its bytes. Journals and temporary files pass straight through to the
 * default VFS.
 */
#include "enterprise/unpacking_image.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <system_error>

namespace vexo::enterprise::backup {

void Unpacking::wrote(std::uint64_t bytes_in_file) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Stores the total bytes now in the file, not an increment. The mutex is released before
        // notify_all so that woken readers do not block on it at once.
        written_ = bytes_in_file;
    }
    moved_.notify_all();
}

void Unpacking::finished() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        finished_ = true;
    }
    moved_.notify_all();
}

void Unpacking::failed() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        failed_ = true;
    }
    moved_.notify_all();
}

void Unpacking::cancel() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Only sets the flag; the unpacking thread learns of it by polling cancelled().
    cancelled_ = true;
}

bool Unpacking::cancelled() {
    std::lock_guard<std::mutex> lock(mutex_);
    return cancelled_;
}

bool Unpacking::wait_for(std::uint64_t end) {
    // Clamping lets a read past the file's end return once every byte is written: with a final
    // size of 4096, a read at offset 4096 of 100 bytes waits for 4096 bytes, not 4196.
    end = std::min(end, final_size_);
    std::unique_lock<std::mutex> lock(mutex_);
    moved_.wait(lock, [&] { return failed_ || finished_ || written_ >= end; });
    // Finishing also ends the wait, so true can come back before written_ reaches end; only
    // failure gives false.
    return !failed_;
}

namespace {

std::mutex g_watched_mutex;
std::map<std::string, Unpacking*>& watched() {
    static std::map<std::string, Unpacking*> files;
    return files;
}

// SQLite names a file by its full path with links resolved: watched files are kept that way too.
std::string resolved(const std::string& path) {
    std::error_code ec;
    auto full = std::filesystem::weakly_canonical(path, ec);
    // When the path cannot be resolved it is kept as given, so a lookup then matches only the
    // identical spelling.
    return ec ? path : full.string();
}

Unpacking* watching(const char* path) {
    if (!path) return nullptr;
    std::string key = resolved(path);
    std::lock_guard<std::mutex> lock(g_watched_mutex);
    auto found = watched().find(key);
    return found == watched().end() ? nullptr : found->second;
}

// Our file: the default VFS's file right behind it, and the unpacking it follows (none for
// journals, temporary files and files nobody watches).
struct File {
    // Must stay the first member, so the sqlite3_file pointer SQLite passes in can be cast to
    // File.
    sqlite3_file base;
    sqlite3_file* real;
    Unpacking* progress;
};

File* of(sqlite3_file* f) { return reinterpret_cast<File*>(f); }
sqlite3_file* real(sqlite3_file* f) { return of(f)->real; }

int x_close(sqlite3_file* f) {
    int rc = real(f)->pMethods ? real(f)->pMethods->xClose(real(f)) : SQLITE_OK;
    f->pMethods = nullptr;
    return rc;
}

int x_read(sqlite3_file* f, void* buf, int amount, sqlite3_int64 offset) {
    Unpacking* progress = of(f)->progress;
    // A read at offset 8192 of 4096 bytes waits until 12288 bytes are in the file; a failed
    // unpacking turns the read into an I/O error.
    if (progress && !progress->wait_for(static_cast<std::uint64_t>(offset) + static_cast<std::uint64_t>(amount)))
        return SQLITE_IOERR_READ;
    int rc = real(f)->pMethods->xRead(real(f), buf, amount, offset);
    // The image is read as a rollback-journal database: a write-ahead-log mark in its header
    // (bytes 18 and 19) would ask for side files that an image being unpacked cannot have.
    if (progress && rc == SQLITE_OK && offset <= 18 && offset + amount >= 20) {
        // Points at file offset 0 so header bytes can be indexed directly; the condition above
        // ensures bytes 18 and 19 lie inside buf.
        auto* bytes = static_cast<unsigned char*>(buf) - offset;
        if (bytes[18] == 2) bytes[18] = 1;
        if (bytes[19] == 2) bytes[19] = 1;
    }
    return rc;
}

int x_write(sqlite3_file* f, const void* buf, int amount, sqlite3_int64 offset) {
    // A watched image is opened read-only, so writing or truncating it is refused.
    if (of(f)->progress) return SQLITE_READONLY;
    return real(f)->pMethods->xWrite(real(f), buf, amount, offset);
}

int x_truncate(sqlite3_file* f, sqlite3_int64 size) {
    if (of(f)->progress) return SQLITE_READONLY;
    return real(f)->pMethods->xTruncate(real(f), size);
}

int x_sync(sqlite3_file* f, int flags) { return real(f)->pMethods->xSync(real(f), flags); }

int x_file_size(sqlite3_file* f, sqlite3_int64* size) {
    if (Unpacking* progress = of(f)->progress) {
        *size = static_cast<sqlite3_int64>(progress->final_size());
        return SQLITE_OK;
    }
    return real(f)->pMethods->xFileSize(real(f), size);
}

int x_lock(sqlite3_file* f, int level) { return real(f)->pMethods->xLock(real(f), level); }
int x_unlock(sqlite3_file* f, int level) { return real(f)->pMethods->xUnlock(real(f), level); }
int x_check_reserved(sqlite3_file* f, int* out) { return real(f)->pMethods->xCheckReservedLock(real(f), out); }
int x_file_control(sqlite3_file* f, int op, void* arg) { return real(f)->pMethods->xFileControl(real(f), op, arg); }
int x_sector_size(sqlite3_file* f) { return real(f)->pMethods->xSectorSize(real(f)); }
int x_device(sqlite3_file* f) { return real(f)->pMethods->xDeviceCharacteristics(real(f)); }

// Version 1: no shared memory and no memory mapping, so every page is read through x_read.
const sqlite3_io_methods kMethods = {
    1,      x_close, x_read, x_write,          x_truncate,    x_sync,   x_file_size, x_lock,
    x_unlock, x_check_reserved, x_file_control, x_sector_size, x_device,
};

int x_open(sqlite3_vfs* vfs, const char* name, sqlite3_file* f, int flags, int* out_flags) {
    auto* base = static_cast<sqlite3_vfs*>(vfs->pAppData);
    File* file = of(f);
    // The default VFS's file lives in the extra base->szOsFile bytes that make_vfs added after
    // File.
    file->real = reinterpret_cast<sqlite3_file*>(file + 1);
    file->real->pMethods = nullptr;
    file->progress = (flags & SQLITE_OPEN_MAIN_DB) ? watching(name) : nullptr;
    // A database opened here is an image being unpacked, read-only: one nobody watches would be
    // read before its bytes are in.
    if ((flags & SQLITE_OPEN_MAIN_DB) && (!file->progress || (flags & (SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE)))) {
        // With pMethods null, SQLite does not call xClose on the failed file, and the real file
        // was never opened.
        f->pMethods = nullptr;
        return SQLITE_CANTOPEN;
    }
    int rc = base->xOpen(base, name, file->real, flags, out_flags);
    f->pMethods = rc == SQLITE_OK ? &kMethods : nullptr;
    return rc;
}

sqlite3_vfs* make_vfs() {
    static sqlite3_vfs vfs;
    sqlite3_vfs* base = sqlite3_vfs_find(nullptr);
    vfs = *base;
    // Capped at 3 so that SQLite uses no fields past version 3 of the struct; every function but
    // xOpen stays the default VFS's own.
    vfs.iVersion = std::min(base->iVersion, 3);
    vfs.szOsFile = static_cast<int>(sizeof(File)) + base->szOsFile;
    vfs.zName = "vexo-unpacking-image";
    vfs.pAppData = base;
    vfs.pNext = nullptr;
    vfs.xOpen = x_open;
    // Registered without becoming the default, so only opens that name this VFS use it.
    sqlite3_vfs_register(&vfs, 0);
    return &vfs;
}

}  // namespace

const char* unpacking_vfs() {
    static sqlite3_vfs* vfs = make_vfs();
    return vfs->zName;
}

Watched::Watched(std::string path, Unpacking& progress) : path_(resolved(path)) {
    std::lock_guard<std::mutex> lock(g_watched_mutex);
    watched()[path_] = &progress;
}

Watched::~Watched() {
    std::lock_guard<std::mutex> lock(g_watched_mutex);
    watched().erase(path_);
}

}  // namespace vexo::enterprise::backup
