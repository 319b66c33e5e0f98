// Zip archives (.zip): the plain-text members, each under a "[name]" line, in archive order.
// Members are read into memory under the zip package's caps and never extracted, so a name
// such as "../../etc/x.txt" is only text in a header line. What the members inflate to is held
// in the result (and one member's bytes while they are decoded), bounded by the file's size like
// every package reader's.
#include <algorithm>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "common/text.hpp"
#include "readers/charset.hpp"
#include "readers/extensions.hpp"
#include "readers/file_bytes.hpp"
#include "readers/labelled_read.hpp"
#include "readers/plain_text.hpp"
#include "readers/read_progress.hpp"
#include "readers/zip_package.hpp"

namespace vexo::readers {

ReadResult read_zip(const std::string& path, const ReadContext& ctx);

namespace {

const Registration kReader{ReaderEntry{"read_zip", {".zip"}, &read_zip}};

// The member's suffix by the file-name rule, applied to the text after its last "/".
bool is_text_member(const std::string& name) {
    const auto slash = name.rfind('/');
    const std::string_view last = slash == std::string::npos ? std::string_view(name) : std::string_view(name).substr(slash + 1);
    const auto dot = last.rfind('.');
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == last.size()) return false;
    return is_text_extension(text::lower(last.substr(dot)));
}

// Room for every text member's block at once, so the text is never copied as it grows (never more
// than the inflate budget, which refuses the member that would pass it).
std::size_t text_room(const ZipPackage& zip, const std::vector<std::string>& members, std::uint64_t budget) {
    std::uint64_t room = 0;
    for (const auto& name : members) room += zip.declared_size(name) + name.size() + 5;
    return static_cast<std::size_t>(std::min(room, budget));
}

// Members passed over for a cap of their own, which the label names: a damaged or encrypted
// member is passed over without a trace, but a member that is whole and only too large or too
// well compressed for the caps holds text the user would otherwise never know was left out.
struct LeftOut {
    std::size_t over_size = 0, over_ratio = 0;

    void count(const ZipMemberCapError& error) {
        ++(error.cap == ZipMemberCapError::Cap::ratio ? over_ratio : over_size);
    }

    // "" or "; left out: 2 members over the ratio cap, 1 member over the member size cap".
    std::string note() const {
        std::vector<std::string> parts;
        if (over_ratio) parts.push_back(members(over_ratio) + " over the ratio cap");
        if (over_size) parts.push_back(members(over_size) + " over the member size cap");
        return parts.empty() ? "" : std::string(kLeftOutNote) + text::join(parts, ", ");
    }

private:
    static std::string members(std::size_t n) { return std::to_string(n) + (n == 1 ? " member" : " members"); }
};

// Appends the member's block to `out`, the member decoded as a file of its name is (the one
// decision, an HTML member by its own declaration) with its line ends as stored; a blank member,
// or one that cannot be read, leaves `out` as it was. The member's bytes are held once more only
// while they are decoded. Only a cap on the whole archive (a zip bomb spread over its members or
// one member past the file's budget) ends the read.
void append_member(ZipPackage& zip, const std::string& name, std::string& out, LeftOut& left_out) {
    std::string bytes;
    try {
        zip.stream(name, [&](std::string_view piece) {
            progress::still_moving();
            bytes.append(piece);
        });
    } catch (const ZipBudgetError&) {
        throw;
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const ZipMemberCapError& error) {
        left_out.count(error);
        return;
    } catch (const std::exception&) {
        return;  // encrypted or damaged: this member only
    }
    std::optional<std::string> declared = file_declared_charset(bytes, name);
    const std::string text = decode_text(std::move(bytes), declared).text;
    if (text::strip(text).empty()) return;
    out += out.empty() ? "[" : "\n\n[";
    out += name;
    out += "]\n";
    out += text;
}

ReadResult read_zip_guarded(const std::string& path, const ReadContext& ctx) {
    const std::string bytes = file_bytes_or_throw(path, ctx.limits.max_file_bytes);
    // The text holds every inflated byte: members may inflate only what a file of this size may cost.
    const std::uint64_t budget = work_budget_bytes(bytes.size());
    ZipPackage zip(bytes, ctx.limits, budget, "zip file");
    std::vector<std::string> members;
    for (auto& name : zip.names())
        if (!name.ends_with("/") && is_text_member(name)) members.push_back(std::move(name));
    std::string out;
    try {
        out.reserve(text_room(zip, members, budget));
    } catch (const std::bad_alloc&) {
        // Members that declare much and are then passed over (encrypted, damaged) must not cost
        // the read: without the room the text only grows as it is read.
    }
    LeftOut left_out;
    for (const auto& name : members) append_member(zip, name, out, left_out);
    return {std::move(out), "zip" + left_out.note()};
}

}  // namespace

ReadResult read_zip(const std::string& path, const ReadContext& ctx) {
    return labelled_read("zip", [&] { return read_zip_guarded(path, ctx); });
}

}  // namespace vexo::readers
