// File writes that a crash cannot leave half done.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace vexo::files {

// Writes data to a temporary file beside path, flushes it to disk and renames it over path, so
// readers see either the old file or the whole new one. Throws std::system_error on failure and
// leaves no temporary file behind.
// The file gets `mode` (before the umask).
void write_atomic(const std::string& path, std::string_view data, unsigned mode = 0644);
// The same for content that `write` puts into the open temporary file itself (it may seek and
// write a header last); it throws std::system_error on failure.
void write_atomic_with(const std::string& path, unsigned mode,
                       const std::function<void(int fd, const std::string& temp)>& write);

// The whole file, or "" when it cannot be read.
std::string read_text_or_empty(const std::string& path);

// Why the file cannot be opened for reading now (its errno), or 0 when it can; under a guard, as
// it opens beneath the allowed folder (common/beneath.hpp): a link that leads out is never opened.
int open_error(const std::string& path);

// An exclusive advisory lock (flock) on a directory, held for the object's life, so processes
// sharing a data directory take turns at what they write beside each other.
class DirectoryLock {
public:
    explicit DirectoryLock(const std::string& dir);  // waits for the lock; std::system_error on failure
    ~DirectoryLock();
    DirectoryLock(const DirectoryLock&) = delete;
    DirectoryLock& operator=(const DirectoryLock&) = delete;

private:
    int fd_;
};

// Creates dir (and missing parents) with the directory itself private to its owner (0700), and
// takes group and other rights away from an existing dir and the regular files directly in it.
// Files owned by someone else are left as they are.
void make_private_dir(const std::string& dir);

}  // namespace vexo::files
