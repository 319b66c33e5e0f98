// Reading a database image while it is still being unpacked. Inflating a large member and
// copying its rows are each a good part of a restore; with the image read through this SQLite
// VFS, the copy trails the unpacking on another thread instead of waiting for its end. A read
// waits until the bytes it asks for are in the file, and fails once the unpacking has failed.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

namespace vexo::enterprise::backup {

// How far one member's unpacking has come: shared by the unpacking thread and the SQLite
// connections that read the file meanwhile.
class Unpacking {
public:
    explicit Unpacking(std::uint64_t final_size) : final_size_(final_size) {}
    std::uint64_t final_size() const { return final_size_; }

    void wrote(std::uint64_t bytes_in_file);
    void finished();
    void failed();
    // Readers gave up (the image was refused): the unpacking stops at its next block.
    void cancel();
    bool cancelled();
    // Waits until the first `end` bytes are in the file (or all of them, when end lies past the
    // final size); false when the unpacking failed.
    bool wait_for(std::uint64_t end);

private:
    std::mutex mutex_;
    std::condition_variable moved_;
    const std::uint64_t final_size_;
    std::uint64_t written_ = 0;
    bool finished_ = false, failed_ = false, cancelled_ = false;
};

// The VFS name for sqlite3_open_v2. A database opened through it must be watched, and is read
// as it is unpacked, read-only; other files (temporary ones) behave as with the default VFS.
const char* unpacking_vfs();

// Watches path for the guard's life.
class Watched {
public:
    Watched(std::string path, Unpacking& progress);
    ~Watched();
    Watched(const Watched&) = delete;
    Watched& operator=(const Watched&) = delete;

private:
    std::string path_;
};

}  // namespace vexo::enterprise::backup
