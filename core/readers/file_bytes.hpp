// Reading a whole file into memory under a size limit, with the host's wording for failures, and
// the one refusal of a file over that limit.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

namespace vexo::readers {

struct FileBytes {
    bool ok = false;
    std::string bytes;
    std::string error;  // e.g. "[Errno 2] No such file or directory: 'a.pdf'"
    bool over_limit = false;  // refused for its size, not for an error of the system
};

FileBytes read_file_bytes(const std::string& path, std::uint64_t max_bytes);

// The one refusal of a file over the size limit, worded alike by every reader on every road
// (a reader called by name, read_file, a read worker): "read_error: the file is larger than
// 512 MiB", the limit as set.
std::string too_large_label(std::uint64_t limit);

// The refusal of a regular file whose size is over the limit, told from its size before anything
// of it is read, so that no reader, worker or picture service spends time on it; none for any
// other path (a reader reports a missing or unreadable one as it always has, and bounds a pipe as
// it reads it).
std::optional<std::string> size_refusal(const std::string& path, std::uint64_t limit);

// A file found over the limit only as it is read (a pipe, a file that grew since its size was
// looked at): labelled_read gives it too_large_label.
struct FileTooLarge : std::runtime_error {
    explicit FileTooLarge(std::uint64_t limit) : std::runtime_error(too_large_label(limit)), limit(limit) {}
    std::uint64_t limit;
};

// The file's whole bytes, for a reader that labels its failures: throws FileTooLarge over the
// limit and std::runtime_error, in the host's wording, for any other failure.
std::string file_bytes_or_throw(const std::string& path, std::uint64_t max_bytes);

// The plain-text reader's label for a file it could not read: the bare "read_error", except for a
// file over the size limit (too_large_label).
std::string plain_text_read_error(const FileBytes& file, std::uint64_t limit);
// A size in the largest binary unit that holds it whole: "512 MiB", "4 KiB", "1000 bytes".
std::string size_text(std::uint64_t bytes);
// "[Errno 2] No such file or directory: 'path'", as the host words an OSError.
std::string errno_message(int err, const std::string& path);

}  // namespace vexo::readers
