/*
 * Replaces files whole and crash-safely by writing a temporary sibling, syncing it, renaming it
 * over the target and syncing the folder. It also reads whole files, holds an exclusive lock on a
 * folder for an object's lifetime, and tests whether an input can be opened. It creates folders
 * closed to group and others. Only open_error goes through the guarded resolution of beneath; the
 * rest use plain system calls on the path text.
 */
#include "common/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

#include "common/beneath.hpp"

namespace vexo::files {

namespace {

// Reads errno as it stands, so a caller that cleans up first must restore errno before calling.
[[noreturn]] void fail(const std::string& what, const std::string& path) {
    throw std::system_error(errno, std::generic_category(), what + " " + path);
}

// "a/b" gives "a", "/x" gives "/", and "x" gives ".".
std::string directory_of(const std::string& path) {
    auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// write may take only part of the data, so the loop writes the rest; EINTR is retried.
void write_all(int fd, std::string_view data, const std::string& path) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            fail("cannot write", path);
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace

void write_atomic(const std::string& path, std::string_view data, unsigned mode) {
    write_atomic_with(path, mode, [&](int fd, const std::string& temp) { write_all(fd, data, temp); });
}

void write_atomic_with(const std::string& path, unsigned mode,
                       const std::function<void(int fd, const std::string& temp)>& write) {
    static std::atomic<unsigned> serial{0};
    // The pid and serial keep concurrent writers apart, in this process or others, for example
    // "f.tmp.123.0".
    std::string temp = path + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(serial++);
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, static_cast<mode_t>(mode));
    if (fd < 0) fail("cannot create", temp);
    // If the callback or fsync throws, the temporary file is removed and the target keeps its old
    // content.
    try {
        write(fd, temp);
        if (::fsync(fd) != 0) fail("cannot flush", temp);
    } catch (...) {
        ::close(fd);
        ::unlink(temp.c_str());
        throw;
    }
    if (::close(fd) != 0) {
        ::unlink(temp.c_str());
        fail("cannot close", temp);
    }
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        // unlink may overwrite errno, so the rename's error is saved and restored for fail.
        int saved = errno;
        ::unlink(temp.c_str());
        errno = saved;
        fail("cannot replace", path);
    }
    // The rename itself must reach the disk, or a crash could bring back the old name.
    int dir = ::open(directory_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // A folder that cannot be opened or synced is not an error, because the target has already
    // been replaced.
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
}

// A missing or unreadable file gives "", just like an empty one; a read error partway returns the
// text read so far.
std::string read_text_or_empty(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    std::string out;
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

DirectoryLock::DirectoryLock(const std::string& dir) {
    fd_ = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ < 0) fail("cannot open", dir);
    // Blocks until other holders release the lock.
    while (::flock(fd_, LOCK_EX) != 0) {
        if (errno == EINTR) continue;
        int saved = errno;
        ::close(fd_);
        errno = saved;
        fail("cannot lock", dir);
    }
}

DirectoryLock::~DirectoryLock() { ::close(fd_); }  // closing releases the lock

namespace {

// Only files owned by the effective user are changed; keep masks the mode, so 0755 with 0700
// becomes 0700.
void take_away_group_and_other(const std::string& path, mode_t keep) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || st.st_uid != ::geteuid()) return;
    if ((st.st_mode & 077) != 0) ::chmod(path.c_str(), st.st_mode & keep & 07777);
}

}  // namespace

// O_NONBLOCK stops the open of a FIFO from waiting for a writer.
int open_error(const std::string& path) {
    int fd = beneath::open(path, O_RDONLY | O_NONBLOCK);
    if (fd < 0) return errno;
    ::close(fd);
    return 0;
}

void make_private_dir(const std::string& dir) {
    std::filesystem::path p(dir);
    // Parent folders get default permissions; only the last folder is made 0700.
    if (p.has_parent_path() && !p.parent_path().empty()) std::filesystem::create_directories(p.parent_path());
    if (::mkdir(dir.c_str(), 0700) != 0) {
        int err = errno;
        struct stat st;
        if (err != EEXIST || ::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            // A path that exists but is not a folder is reported as ENOTDIR.
            errno = err == EEXIST ? ENOTDIR : err;
            fail("cannot create directory", dir);
        }
    }
    take_away_group_and_other(dir, 0700);
    DIR* listing = ::opendir(dir.c_str());
    if (!listing) return;
    while (dirent* e = ::readdir(listing)) {
        // Some file systems report DT_UNKNOWN, so lstat decides for those entries.
        if (e->d_type != DT_REG && e->d_type != DT_UNKNOWN) continue;
        std::string file = dir + "/" + e->d_name;
        struct stat st;
        if (::lstat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode)) take_away_group_and_other(file, 0600);
    }
    ::closedir(listing);
}

}  // namespace vexo::files
