/*
 * Gives read-only access to a whole file. It maps the file shared when the system allows, and
 * otherwise reads it into anonymous memory. The destructor unmaps either kind, and release() lets
 * the kernel drop pages of a shared mapping that are no longer needed.
 */
#include "common/mapped_file.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>

namespace vexo::common {

namespace {

// The file read into anonymous memory; null when it cannot be read whole.
const std::uint8_t* read_copy(int fd, std::uint64_t size) {
    void* p = ::mmap(nullptr, static_cast<std::size_t>(size), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    auto* out = static_cast<std::uint8_t*>(p);
    std::uint64_t done = 0;
    while (done < size) {
        const ssize_t got = ::pread(fd, out + done, static_cast<std::size_t>(size - done), static_cast<off_t>(done));
        if (got < 0 && errno == EINTR) continue;
        // got == 0 means the file ended before size bytes, so the copy fails rather than keep
        // zeros for the rest.
        if (got <= 0) {
            ::munmap(p, static_cast<std::size_t>(size));
            return nullptr;
        }
        done += static_cast<std::uint64_t>(got);
    }
    ::mprotect(p, static_cast<std::size_t>(size), PROT_READ);
    return out;
}

}  // namespace

std::shared_ptr<const MappedFile> MappedFile::map(int fd, std::uint64_t size) {
    if (size == 0) return nullptr;
    void* p = ::mmap(nullptr, static_cast<std::size_t>(size), PROT_READ, MAP_SHARED, fd, 0);
    if (p != MAP_FAILED)
        return std::shared_ptr<const MappedFile>(new MappedFile(static_cast<const std::uint8_t*>(p), size, false));
    const std::uint8_t* copy = read_copy(fd, size);
    if (!copy) return nullptr;
    return std::shared_ptr<const MappedFile>(new MappedFile(copy, size, true));
}

MappedFile::~MappedFile() { ::munmap(const_cast<std::uint8_t*>(data_), static_cast<std::size_t>(size_)); }

void MappedFile::release(std::uint64_t begin, std::uint64_t end) const {
    // Dropping pages of the anonymous copy would lose its bytes, while pages of a file mapping are
    // read back on the next touch.
    if (copied_) return;
    static const std::uint64_t page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    if (end > size_) end = size_;
    // Only whole pages inside the range are dropped: with 4096-byte pages, 100 to 9000 becomes
    // 4096 to 8192.
    begin = (begin + page - 1) / page * page;
    end = end / page * page;
    if (begin >= end) return;
    ::madvise(const_cast<std::uint8_t*>(data_) + begin, static_cast<std::size_t>(end - begin), MADV_DONTNEED);
}

}  // namespace vexo::common
