// Read-only access to a zip package (Office documents, e-books, archives) with caps that keep a
// hostile archive from exhausting memory: per-member size, total size read, compression ratio.
#pragma once

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "readers/context.hpp"

namespace vexo::readers {

// The archive is not a zip file, or one of its members breaks a cap or cannot be inflated.
struct ZipError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// One member is over a cap of its own (its size, or its compression ratio): that member only.
struct ZipMemberCapError : ZipError {
    enum class Cap { size, ratio };
    ZipMemberCapError(Cap cap, const std::string& message) : ZipError(message), cap(cap) {}
    Cap cap;
};

// The members together would inflate past what the package may (its inflate budget or the total
// cap): a cap on the whole file, not on one damaged member.
struct ZipBudgetError : ZipError {
    using ZipError::ZipError;
};

// No bound on what a package inflates beyond the caps in Limits.
inline constexpr std::uint64_t kUnboundedInflate = ~std::uint64_t{0};

class ZipPackage {
public:
    // `bytes` must outlive the package. Throws ZipError when it is not a readable zip archive:
    // "not a valid package: " and why (`what` names the file for a plain archive: "zip file").
    // `inflate_budget` bounds what all members read together may inflate to: a reader that parses
    // every inflated byte can pass work_budget_bytes of the file, so that its work follows the
    // file and not what its members claim (within the ratio cap a member can still hold 200 times
    // the file). Checked before a member is inflated.
    ZipPackage(const std::string& bytes, const Limits& limits, std::uint64_t inflate_budget = kUnboundedInflate,
               std::string_view what = "package");
    ~ZipPackage();
    ZipPackage(const ZipPackage&) = delete;
    ZipPackage& operator=(const ZipPackage&) = delete;

    bool contains(const std::string& name) const;
    // The member's bytes; throws ZipError when it is missing or breaks a cap.
    std::string read(const std::string& name);
    // The same bytes in pieces, handed to `sink` as they are inflated, so that a large member
    // is never held whole. The caps are checked first; a member longer than it says, or whose
    // checksum fails, throws after its pieces were handed on.
    void stream(const std::string& name, const std::function<void(std::string_view)>& sink);
    std::vector<std::string> names() const;
    // The size the member declares (its bytes once inflated); 0 when it is missing. A readable
    // member holds exactly this many: one that does not fails as it is read.
    std::uint64_t declared_size(const std::string& name) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Resolves a relationship target against the folder of the part that names it, the way package
// part names are formed ("word/" + "media/a.png", "../x" climbs, a leading "/" is absolute).
std::string resolve_part_name(const std::string& base_part, const std::string& target);

}  // namespace vexo::readers
