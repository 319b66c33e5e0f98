/*
 * Reads a whole file through beneath::open into one string under a byte limit, and words each
 * failure either as the host's errno text or as the shared size refusal. read_file_bytes does the
 * reading. file_bytes_or_throw turns its result into exceptions, and plain_text_read_error turns
 * it into a label. size_refusal uses beneath::stat to refuse an oversize regular file before any
 * of it is opened. Every refusal goes through too_large_label and size_text, so all of them carry
 * the same wording.
 */
#include "readers/file_bytes.hpp"

#include "common/beneath.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace vexo::readers {
std::string errno_message(int err, const std::string& path) {
    return "[Errno " + std::to_string(err) + "] " + std::strerror(err) + ": '" + path + "'";
}

std::string size_text(std::uint64_t bytes) {
    static constexpr const char* kUnits[] = {"GiB", "MiB", "KiB"};
    // Tries GiB, then MiB, then KiB, and uses the first unit that divides the size exactly. For
    // example, 536870912 gives "512 MiB". 1536 is not a whole KiB, so it gives "1536 bytes". 0
    // fails every bytes >= unit test and gives "0 bytes".
    for (int i = 0; i < 3; ++i) {
        const std::uint64_t unit = 1ULL << (10 * (3 - i));
        if (bytes >= unit && bytes % unit == 0) return std::to_string(bytes / unit) + " " + kUnits[i];
    }
    return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
}

std::string too_large_label(std::uint64_t limit) { return "read_error: the file is larger than " + size_text(limit); }

std::optional<std::string> size_refusal(const std::string& path, std::uint64_t limit) {
    struct stat info {};
    // A failed stat or a non-regular file gives no refusal, which leaves that path to the reader's
    // own error handling.
    if (beneath::stat(path, info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    if (static_cast<std::uint64_t>(info.st_size) <= limit) return std::nullopt;
    return too_large_label(limit);
}

std::string plain_text_read_error(const FileBytes& file, std::uint64_t limit) {
    return file.over_limit ? too_large_label(limit) : "read_error";
}

std::string file_bytes_or_throw(const std::string& path, std::uint64_t max_bytes) {
    FileBytes file = read_file_bytes(path, max_bytes);
    // over_limit is tested before ok because an over-limit result also has ok false and an error
    // set; this order makes size raise FileTooLarge rather than a plain runtime_error.
    if (file.over_limit) throw FileTooLarge(max_bytes);
    if (!file.ok) throw std::runtime_error(file.error);
    return std::move(file.bytes);
}

FileBytes read_file_bytes(const std::string& path, std::uint64_t max_bytes) {
    FileBytes result;
    // Non-blocking, so that a named pipe without a writer reads as empty instead of hanging the
    // ingestion of the folder it sits in.
    const beneath::Descriptor file(beneath::open(path, O_RDONLY | O_NONBLOCK));
    if (file.get() < 0) {
        result.error = errno_message(errno, path);
        return result;
    }
    struct stat info {};
    if (::fstat(file.get(), &info) != 0) {
        result.error = errno_message(errno, path);
        return result;
    }
    // A directory can be opened read-only, so it is caught here after fstat and reported with
    // EISDIR in the same errno wording.
    if (S_ISDIR(info.st_mode)) {
        result.error = errno_message(EISDIR, path);
        return result;
    }
    if (S_ISREG(info.st_mode) && static_cast<std::uint64_t>(info.st_size) > max_bytes) {
        result.error = too_large_label(max_bytes);
        result.over_limit = true;
        return result;
    }
    // Only a regular file's reported size is reserved, and that size has already been checked
    // against max_bytes.
    if (S_ISREG(info.st_mode)) result.bytes.reserve(static_cast<std::size_t>(info.st_size));
    char buffer[1 << 16];
    for (;;) {
        const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            result.error = errno_message(errno, path);
            return result;
        }
        if (n == 0) break;
        // Pipes and growing files are bounded too, not only what fstat reported.
        if (result.bytes.size() + static_cast<std::uint64_t>(n) > max_bytes) {
            result.error = too_large_label(max_bytes);
            result.over_limit = true;
            result.bytes.clear();
            return result;
        }
        result.bytes.append(buffer, static_cast<std::size_t>(n));
    }
    result.ok = true;
    return result;
}

}  // namespace vexo::readers
