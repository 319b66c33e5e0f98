// Outlook messages (.msg): the sender, recipients, subject and date kept as string properties in
// streams of the compound file's root storage, then the plain-text body.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/text.hpp"
#include "common/utf8.hpp"
#include "readers/charset.hpp"
#include "readers/compound_file.hpp"
#include "readers/extensions.hpp"
#include "readers/file_bytes.hpp"
#include "readers/labelled_read.hpp"

namespace vexo::readers {

ReadResult read_msg(const std::string& path, const ReadContext& ctx);

namespace {

const Registration kReader{ReaderEntry{"read_msg", {".msg"}, &read_msg}};

struct MsgField {
    const char* label;
    const char* stream;
};

// Stream names are "__substg1.0_" + property id + property type; 001F is a UTF-16-LE string.
constexpr MsgField kMsgFields[] = {
    {"From", "__substg1.0_0C1F001F"},    {"To", "__substg1.0_0E04001F"},
    {"Cc", "__substg1.0_0E03001F"},      {"Subject", "__substg1.0_0037001F"},
    {"Date", "__substg1.0_0039001F"},
};
// Tried in order: the UTF-16 body first, then the 8-bit one decoded by the declared code page; the
// first non-empty value wins.
constexpr const char* kBodyStreams[] = {"__substg1.0_1000001F", "__substg1.0_1000001E"};

// Only NULs at the two ends are removed; a NUL inside the text stays.
std::string_view strip_nuls(std::string_view s) {
    while (!s.empty() && s.front() == '\0') s.remove_prefix(1);
    while (!s.empty() && s.back() == '\0') s.remove_suffix(1);
    return s;
}

// NULs go first so that whitespace hidden behind padding is stripped too. Example: " x \0\0"
// becomes " x " and then "x".
std::string cleaned(const std::string& decoded) { return std::string(text::strip(strip_nuls(decoded))); }

// The code page of the message's 8-bit strings, when its property stream declares one:
// PidTagMessageCodepage, else PidTagInternetCodepage. Entries of 16 bytes follow a 32-byte header.
std::optional<std::string> declared_code_page(const CompoundFile& file) {
    // The tag fills the entry's first four bytes, and its value is read as four little-endian
    // bytes at offset 8.
    constexpr std::uint32_t kMessageCodepage = 0x3FFD0003, kInternetCodepage = 0x3FDE0003;
    std::string properties;
    try {
        // A missing or unreadable property stream only means no declared code page; the message is
        // still read.
        if (!file.has_stream("__properties_version1.0")) return std::nullopt;
        properties = file.read_stream("__properties_version1.0");
    } catch (const std::exception&) {
        return std::nullopt;
    }
    auto u32 = [&](std::size_t at) {
        return static_cast<std::uint32_t>(static_cast<unsigned char>(properties[at])) |
               static_cast<std::uint32_t>(static_cast<unsigned char>(properties[at + 1])) << 8 |
               static_cast<std::uint32_t>(static_cast<unsigned char>(properties[at + 2])) << 16 |
               static_cast<std::uint32_t>(static_cast<unsigned char>(properties[at + 3])) << 24;
    };
    std::optional<std::uint32_t> message, internet;
    // The bound keeps every u32 read inside the stream. Example: an 80-byte stream gives entries
    // at 32, 48 and 64.
    for (std::size_t at = 32; at + 16 <= properties.size(); at += 16) {
        // A later duplicate tag overwrites an earlier one, and the message code page is preferred
        // over the internet one whatever their order.
        if (u32(at) == kMessageCodepage) message = u32(at + 8);
        if (u32(at) == kInternetCodepage) internet = u32(at + 8);
    }
    const std::optional<std::uint32_t> page = message ? message : internet;
    if (!page) return std::nullopt;
    switch (*page) {
        case 65001: return "utf-8";
        case 20127: return "ascii";
        case 1200: return "utf-16le";
        case 50220: case 50221: case 50222: return "iso-2022-jp";
        case 51932: return "euc-jp";
        default:
            // Example: 28591 gives "iso-8859-1" and 28605 gives "iso-8859-15"; any other page such
            // as 1252 becomes "cp1252".
            if (*page >= 28591 && *page <= 28605) return "iso-8859-" + std::to_string(*page - 28590);
            return "cp" + std::to_string(*page);
    }
}

// One stream's value; a stream that is missing or cannot be read gives nothing. 8-bit streams
// are decoded by `code_page`.
std::string stream_value(const CompoundFile& file, std::string_view name, bool utf16,
                         const std::optional<std::string>& code_page = std::nullopt) {
    try {
        // A missing stream or any exception gives an empty value, so one bad stream never loses
        // the other fields.
        if (!file.has_stream(name)) return {};
        const std::string bytes = file.read_stream(name);
        return cleaned(utf16 ? decode_utf16le(bytes) : decode_text(bytes, code_page).text);
    } catch (const std::exception&) {
        return {};
    }
}

std::vector<std::string> message_pieces(const CompoundFile& file) {
    std::vector<std::string> pieces;
    for (const auto& field : kMsgFields) {
        // The header fields are always decoded as UTF-16, as their stream names end in 001F.
        const std::string value = stream_value(file, field.stream, true);
        if (!value.empty()) pieces.push_back(std::string(field.label) + ": " + value);
    }
    std::string body;
    // The code page is looked up once and matters only for the 8-bit body stream.
    const std::optional<std::string> code_page = declared_code_page(file);
    for (const char* stream : kBodyStreams) {
        // The "1F" suffix selects UTF-16 decoding; the "1E" stream goes through decode_text with
        // the code page.
        body = stream_value(file, stream, std::string_view(stream).ends_with("1F"), code_page);
        if (!body.empty()) break;
    }
    if (!body.empty()) pieces.push_back(std::move(body));
    return pieces;
}

}  // namespace

ReadResult read_msg(const std::string& path, const ReadContext& ctx) {
    if (!ctx.flags.has_olefile) return {"", needs_label("HAS_OLEFILE")};
    return labelled_read("msg", [&]() -> ReadResult {
        const std::string bytes = file_bytes_or_throw(path, ctx.limits.max_file_bytes);
        const CompoundFile file(bytes);
        const auto pieces = message_pieces(file);
        // With no field and no body the text is empty and the label says so.
        if (pieces.empty()) return {"", "msg_empty"};
        return {text::join(pieces, "\n\n"), "msg"};
    });
}

}  // namespace vexo::readers
