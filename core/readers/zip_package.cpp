/*
 * Opens a zip archive held in memory with libzip and reads its members under size, total, ratio
 * and inflate-budget caps; it also resolves package part names. The constructor wraps the caller's
 * bytes in a buffer source and keeps the archive in Impl. Each read or stream first calls
 * open_member, which checks the declared size against every cap before opening. It then calls
 * inflate_member, which pulls the bytes in pieces and verifies the length and checksum. total_read
 * grows only after a member has inflated fully, so a member that fails is not counted. Built
 * without libzip, the constructor throws.
 */
#include "readers/zip_package.hpp"

#include <algorithm>
#include <memory>

#include "readers/build_options.hpp"

#if VEXO_HAVE_LIBZIP
#include <zip.h>
#endif

namespace vexo::readers {

// A relative target starts from the base part's folder, split into segments with empty ones
// dropped. Each target segment is then applied: ".." pops one segment (never above the root), and
// "." or an empty segment is skipped. For example, base "word/document.xml" with target
// "../media/a.png" gives [word], then [], then "media/a.png". An empty target yields "".
std::string resolve_part_name(const std::string& base_part, const std::string& target) {
    std::vector<std::string> parts;
    if (!target.empty() && target[0] != '/') {
        const auto slash = base_part.rfind('/');
        std::string folder = slash == std::string::npos ? "" : base_part.substr(0, slash);
        for (std::size_t start = 0; start < folder.size();) {
            auto end = folder.find('/', start);
            if (end == std::string::npos) end = folder.size();
            if (end > start) parts.push_back(folder.substr(start, end - start));
            start = end + 1;
        }
    }
    // The test is `<=` so that the segment after the last slash is also handled; start = end + 1
    // then passes the size and the loop ends.
    for (std::size_t start = 0; start <= target.size();) {
        auto end = target.find('/', start);
        if (end == std::string::npos) end = target.size();
        const std::string piece = target.substr(start, end - start);
        if (piece == "..") {
            if (!parts.empty()) parts.pop_back();
        } else if (!piece.empty() && piece != ".") {
            parts.push_back(piece);
        }
        start = end + 1;
    }
    std::string name;
    // Segments are joined with no leading slash, so absolute and relative targets both give zip
    // entry names.
    for (const auto& piece : parts) name += (name.empty() ? "" : "/") + piece;
    return name;
}

#if VEXO_HAVE_LIBZIP

namespace {
// Small members may compress very well without being a threat; the ratio cap starts above this.
constexpr std::uint64_t kRatioCheckFloor = 1ULL << 20;

// What a member is checked against before it is opened.
struct MemberCaps {
    // Limits is a reference into the Impl that produced this snapshot, so a MemberCaps is only
    // good during that call.
    const Limits& limits;
    std::uint64_t total_read, inflate_budget, file_bytes;
};
}  // namespace

// archive is owned here and discarded by the destructor. total_read counts only members that
// inflated completely.
struct ZipPackage::Impl {
    zip_t* archive = nullptr;
    Limits limits;
    std::uint64_t inflate_budget = kUnboundedInflate;
    std::uint64_t file_bytes = 0;
    std::uint64_t total_read = 0;

    MemberCaps caps() const { return {limits, total_read, inflate_budget, file_bytes}; }
};

ZipPackage::ZipPackage(const std::string& bytes, const Limits& limits, std::uint64_t inflate_budget,
                       std::string_view what)
    : impl_(std::make_unique<Impl>()) {
    impl_->limits = limits;
    impl_->inflate_budget = inflate_budget;
    impl_->file_bytes = bytes.size();
    zip_error_t error;
    zip_error_init(&error);
    // With a free flag of 0, the source reads the caller's buffer in place and never frees it.
    zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
    if (source) {
        impl_->archive = zip_open_from_source(source, ZIP_RDONLY, &error);
        // If the open fails, the source is still ours to free. Once the open succeeds, the archive
        // owns it.
        if (!impl_->archive) zip_source_free(source);
    }
    if (!impl_->archive) {
        std::string why = zip_error_strerror(&error);
        zip_error_fini(&error);
        // The first letter of libzip's message is lower-cased so that it reads naturally after the
        // colon.
        if (!why.empty() && why[0] >= 'A' && why[0] <= 'Z') why[0] = static_cast<char>(why[0] - 'A' + 'a');
        throw ZipError("not a valid " + std::string(what) + ": " + why);
    }
    zip_error_fini(&error);
}

ZipPackage::~ZipPackage() {
    if (impl_->archive) zip_discard(impl_->archive);
}

bool ZipPackage::contains(const std::string& name) const {
    return zip_name_locate(impl_->archive, name.c_str(), 0) >= 0;
}

std::vector<std::string> ZipPackage::names() const {
    std::vector<std::string> out;
    // Entries whose name libzip cannot return are skipped, so the result may be shorter than
    // count.
    const zip_int64_t count = zip_get_num_entries(impl_->archive, 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        if (const char* name = zip_get_name(impl_->archive, i, 0)) out.emplace_back(name);
    }
    return out;
}

std::uint64_t ZipPackage::declared_size(const std::string& name) const {
    const zip_int64_t index = zip_name_locate(impl_->archive, name.c_str(), 0);
    zip_stat_t stat;
    zip_stat_init(&stat);
    // A missing member, a failed stat and a stat without a size all give 0, the same as an empty
    // member.
    if (index < 0 || zip_stat_index(impl_->archive, index, 0, &stat) != 0 || !(stat.valid & ZIP_STAT_SIZE)) return 0;
    return stat.size;
}

namespace {

using OpenMember = std::unique_ptr<zip_file_t, int (*)(zip_file_t*)>;

// Hands the member's bytes to `sink` in pieces of at most `piece_bytes`, then checks that the
// member ends where its header says and that its checksum holds.
void inflate_member(zip_file_t* file, const std::string& name, std::uint64_t size, std::uint64_t piece_bytes,
                    const std::function<void(std::string_view)>& sink) {
    // The buffer is min(size, piece_bytes), so a small member never allocates a whole piece. A
    // member of size 0 gets an empty buffer and the loop never runs.
    std::string piece(static_cast<std::size_t>(std::min(size, piece_bytes)), '\0');
    std::uint64_t got = 0;
    zip_int64_t n = 0;
    // The loop stops once the declared size is reached, when fread returns 0 (the data ended
    // early), or when it returns a negative value (an error, kept in n).
    while (got < size && (n = zip_fread(file, piece.data(), std::min(size - got, piece_bytes))) > 0) {
        got += static_cast<std::uint64_t>(n);
        sink(std::string_view(piece.data(), static_cast<std::size_t>(n)));
    }
    // One byte more than declared detects a member whose header understates its size; the read
    // past the end is also where the checksum is compared: a mismatch fails it.
    char probe;
    // The probe runs only when every declared byte arrived without error. For example, if 10 bytes
    // are declared but 12 are present, the probe reads one byte and the member fails as longer.
    const zip_int64_t tail = got == size && n >= 0 ? zip_fread(file, &probe, 1) : 0;
    const bool longer = tail > 0;
    // A failure on the probe read, such as a checksum mismatch, is moved into n so that it is
    // reported as an inflate error, ahead of the size check.
    if (tail < 0) n = tail;
    if (n < 0) throw ZipError("cannot inflate zip member " + name + ": " + zip_file_strerror(file));
    if (got != size || longer) throw ZipError("zip member " + name + " does not match its declared size");
}

// Opens a member after checking it against the caps, `total_read` being what the package has
// inflated so far; its declared size goes to `size`. Everything is checked before any inflating
// (a member longer than it declares fails as it is read).
zip_file_t* open_member(zip_t* archive, const MemberCaps& caps, const std::string& name, std::uint64_t& size) {
    const Limits& limits = caps.limits;
    const std::uint64_t total_read = caps.total_read;
    const zip_int64_t index = zip_name_locate(archive, name.c_str(), 0);
    if (index < 0) throw ZipError("There is no item named '" + name + "' in the archive");
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_stat_index(archive, index, 0, &stat) != 0) throw ZipError("cannot read zip member " + name);
    size = stat.size;
    // The checks run in order: member size, total cap, ratio, inflate budget. The first one that
    // fails throws.
    if (size > limits.zip_max_member_bytes)
        throw ZipMemberCapError(ZipMemberCapError::Cap::size,
                                "zip member " + name + " too large (" + std::to_string(size) + " bytes, limit " +
                                    std::to_string(limits.zip_max_member_bytes) + ")");
    if (total_read + size > limits.zip_max_total_bytes)
        throw ZipBudgetError("zip contents too large (over " + std::to_string(limits.zip_max_total_bytes) + " bytes)");
    // The ratio uses integer division, with comp_size floored at 1 so that division by zero is
    // impossible. For example, 4 MiB from 10 KiB gives 409.
    if (size > kRatioCheckFloor && size / std::max<std::uint64_t>(stat.comp_size, 1) > limits.zip_max_ratio)
        throw ZipMemberCapError(ZipMemberCapError::Cap::ratio, "zip member " + name + " compressed too well (ratio over " +
                                                                   std::to_string(limits.zip_max_ratio) + ")");
    // With the default kUnboundedInflate budget, this test never fails.
    if (total_read + size > caps.inflate_budget)
        throw ZipBudgetError("zip contents too large for a file of " + std::to_string(caps.file_bytes) + " bytes (over " +
                       std::to_string(caps.inflate_budget) + " bytes inflated)");
    zip_file_t* file = zip_fopen_index(archive, index, 0);
    if (!file) throw ZipError("cannot open zip member " + name + ": " + zip_strerror(archive));
    return file;
}

}  // namespace

std::string ZipPackage::read(const std::string& name) {
    std::uint64_t size = 0;
    // OpenMember closes the member with zip_fclose on every exit, including an exception thrown
    // from inflate_member.
    const OpenMember file(open_member(impl_->archive, impl_->caps(), name, size), &zip_fclose);
    std::string data;
    // The reservation is the declared size, which has already passed the member cap.
    data.reserve(static_cast<std::size_t>(size));
    inflate_member(file.get(), name, size, 1 << 20, [&](std::string_view piece) { data.append(piece); });
    // This line is reached only after a full, verified inflate.
    impl_->total_read += size;
    return data;
}

void ZipPackage::stream(const std::string& name, const std::function<void(std::string_view)>& sink) {
    std::uint64_t size = 0;
    const OpenMember file(open_member(impl_->archive, impl_->caps(), name, size), &zip_fclose);
    // The sink may already have received pieces when a later length or checksum failure throws.
    inflate_member(file.get(), name, size, 256 << 10, sink);
    impl_->total_read += size;
}

#else

struct ZipPackage::Impl {};
// No package can be constructed in this build, so the stubs below are never reached through a live
// object.
ZipPackage::ZipPackage(const std::string&, const Limits&, std::uint64_t, std::string_view) {
    throw ZipError("built without libzip");
}
ZipPackage::~ZipPackage() = default;
bool ZipPackage::contains(const std::string&) const { return false; }
std::vector<std::string> ZipPackage::names() const { return {}; }
std::uint64_t ZipPackage::declared_size(const std::string&) const { return 0; }
std::string ZipPackage::read(const std::string&) { throw ZipError("built without libzip"); }
void ZipPackage::stream(const std::string&, const std::function<void(std::string_view)>&) {
    throw ZipError("built without libzip");
}

#endif

}  // namespace vexo::readers
