// Reading a whole file into memory under a size limit, with the host's wording for failures.
#pragma once

#include <cstdint>
#include <string>

namespace vexo::readers {

struct FileBytes {
    bool ok = false;
    std::string bytes;
    std::string error;  // e.g. "[Errno 2] No such file or directory: 'a.pdf'"
};

FileBytes read_file_bytes(const std::string& path, std::uint64_t max_bytes);

// The message of a file that exceeds the configured limit.
std::string too_large_message(std::uint64_t size, std::uint64_t limit);
// "[Errno 2] No such file or directory: 'path'", as the host words an OSError.
std::string errno_message(int err, const std::string& path);

}  // namespace vexo::readers
