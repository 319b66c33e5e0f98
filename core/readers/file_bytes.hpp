// Reading a whole file into memory under a size limit, with the host's wording for failures.
#pragma once

#include <cstdint>
#include <string>

namespace vexo::readers {

struct FileBytes {
    bool ok = false;
    std::string bytes;
    std::string error;  // e.g. "[Errno 2] No such file or directory: 'a.pdf'"
    bool over_limit = false;  // refused for its size, not for an error of the system
};

FileBytes read_file_bytes(const std::string& path, std::uint64_t max_bytes);

// The message of a file that exceeds the configured limit.
std::string too_large_message(std::uint64_t size, std::uint64_t limit);
// The plain-text reader's label for a file it could not read: the bare "read_error", except for a
// file over the size limit, which says so ("read_error: the file is larger than 512 MiB").
std::string plain_text_read_error(const FileBytes& file, std::uint64_t limit);
// A size in the largest binary unit that holds it whole: "512 MiB", "4 KiB", "1000 bytes".
std::string size_text(std::uint64_t bytes);
// "[Errno 2] No such file or directory: 'path'", as the host words an OSError.
std::string errno_message(int err, const std::string& path);

}  // namespace vexo::readers
