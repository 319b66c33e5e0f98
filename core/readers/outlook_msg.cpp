// Outlook messages (.msg): the sender, recipients, subject and date kept as string properties in
// streams of the compound file's root storage, then the plain-text body.
#include <string>
#include <string_view>
#include <vector>

#include "common/text.hpp"
#include "common/utf8.hpp"
#include "readers/charset.hpp"
#include "readers/compound_file.hpp"
#include "readers/extensions.hpp"
#include "readers/file_bytes.hpp"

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
constexpr const char* kBodyStreams[] = {"__substg1.0_1000001F", "__substg1.0_1000001E"};

std::string_view strip_nuls(std::string_view s) {
    while (!s.empty() && s.front() == '\0') s.remove_prefix(1);
    while (!s.empty() && s.back() == '\0') s.remove_suffix(1);
    return s;
}

std::string cleaned(const std::string& decoded) { return std::string(text::strip(strip_nuls(decoded))); }

// One stream's value; a stream that is missing or cannot be read gives nothing.
std::string stream_value(const CompoundFile& file, std::string_view name, bool utf16) {
    try {
        if (!file.has_stream(name)) return {};
        const std::string bytes = file.read_stream(name);
        return cleaned(utf16 ? decode_utf16le(bytes) : utf8::repaired(bytes));
    } catch (const std::exception&) {
        return {};
    }
}

std::vector<std::string> message_pieces(const CompoundFile& file) {
    std::vector<std::string> pieces;
    for (const auto& field : kMsgFields) {
        const std::string value = stream_value(file, field.stream, true);
        if (!value.empty()) pieces.push_back(std::string(field.label) + ": " + value);
    }
    std::string body;
    for (const char* stream : kBodyStreams) {
        // An 8-bit body is read as UTF-8: the message keeps its code page elsewhere.
        body = stream_value(file, stream, std::string_view(stream).ends_with("1F"));
        if (!body.empty()) break;
    }
    if (!body.empty()) pieces.push_back(std::move(body));
    return pieces;
}

}  // namespace

ReadResult read_msg(const std::string& path, const ReadContext& ctx) {
    if (!ctx.flags.has_olefile) return {"", needs_label("HAS_OLEFILE")};
    try {
        const FileBytes bytes = read_file_bytes(path, ctx.limits.max_file_bytes);
        if (!bytes.ok) throw std::runtime_error(bytes.error);
        const CompoundFile file(bytes.bytes);
        const auto pieces = message_pieces(file);
        if (pieces.empty()) return {"", "msg_empty"};
        return {text::join(pieces, "\n\n"), "msg"};
    } catch (const std::exception& error) {
        return {"", std::string("msg_error: ") + error.what()};
    }
}

}  // namespace vexo::readers
