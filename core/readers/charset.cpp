#include "readers/charset.hpp"

#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "common/text.hpp"
#include "common/utf8.hpp"
#include "readers/mime_message.hpp"

namespace vexo::readers {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

struct Converter {
    iconv_t handle = reinterpret_cast<iconv_t>(-1);
    bool ok() const { return handle != reinterpret_cast<iconv_t>(-1); }
    ~Converter() {
        if (ok()) iconv_close(handle);
    }
};

bool is_utf8_name(const std::string& lower) { return lower == "utf-8" || lower == "utf8" || lower == "utf_8" || lower == "u8"; }

// The spellings to offer iconv: as written, with "_" as "-", the host's aliases that glibc
// spells differently ("latin-1", "latin_1"), and the mail programs' names that GMime knows.
std::vector<std::string> candidate_names(const std::string& lower) {
    std::vector<std::string> names{lower};
    std::string dashed = lower;
    for (char& c : dashed)
        if (c == '_' || c == ' ') c = '-';
    names.push_back(dashed);
    if (dashed.rfind("latin-", 0) == 0) names.push_back("latin" + dashed.substr(6));
    if (dashed.rfind("windows-", 0) == 0) names.push_back("cp" + dashed.substr(8));
    names.push_back(mime_charset_alias(lower));
    return names;
}

void open_converter(Converter& converter, const std::string& lower, std::string_view charset) {
    for (const auto& name : candidate_names(lower)) {
        converter.handle = iconv_open("UTF-8", name.c_str());
        if (converter.ok()) return;
    }
    throw UnknownCharset("unknown encoding: " + std::string(charset));
}

// Bytes per code unit of the fixed-width Unicode forms: a unit that does not convert is skipped
// whole (one U+FFFD, as the host's codecs give), so the rest stays aligned.
std::size_t code_unit_width(const std::string& lower) {
    std::string name;
    for (char c : lower)
        if (c != '-' && c != '_' && c != ' ') name += c;
    if (name.starts_with("ucs4") || name.starts_with("utf32")) return 4;
    if (name.starts_with("ucs2") || name.starts_with("utf16")) return 2;
    return 1;
}

}  // namespace

std::string decode_charset(std::string_view bytes, std::string_view charset) {
    const std::string lower = text::lower(text::strip(charset));
    if (is_utf8_name(lower)) return utf8::repaired(bytes);
    Converter converter;
    open_converter(converter, lower, charset);
    const std::size_t unit = code_unit_width(lower);
    std::string out;
    out.reserve(bytes.size() + bytes.size() / 2);
    char buffer[16384];
    char* in = const_cast<char*>(bytes.data());
    std::size_t in_left = bytes.size();
    while (in_left > 0) {
        char* dest = buffer;
        std::size_t dest_left = sizeof buffer;
        const std::size_t rc = iconv(converter.handle, &in, &in_left, &dest, &dest_left);
        out.append(buffer, dest - buffer);
        if (rc != static_cast<std::size_t>(-1)) continue;
        if (errno == E2BIG) continue;
        out.append(kReplacement);
        if (errno == EINVAL) break;  // a sequence cut off by the end of the bytes
        const std::size_t skip = std::min(unit, in_left);  // EILSEQ: one unit that starts no valid sequence
        in += skip;
        in_left -= skip;
        iconv(converter.handle, nullptr, nullptr, nullptr, nullptr);
    }
    // iconv writes code points outside Unicode (surrogates, values past U+10FFFF) as UTF-8-like
    // bytes that no host string can hold.
    return utf8::repaired_code_points(out);
}

std::string decode_charset_or_utf8(std::string_view bytes, const std::optional<std::string>& charset) {
    if (charset) {
        try {
            return decode_charset(bytes, *charset);
        } catch (const UnknownCharset&) {
        }
    }
    return utf8::repaired(bytes);
}

std::string decode_utf16(std::string_view bytes, bool big_endian) {
    std::vector<unsigned short> units(bytes.size() / 2);
    for (std::size_t i = 0; i < units.size(); ++i) {
        const auto first = static_cast<unsigned char>(bytes[2 * i]), second = static_cast<unsigned char>(bytes[2 * i + 1]);
        units[i] = static_cast<unsigned short>(big_endian ? (first << 8) | second : (second << 8) | first);
    }
    std::string out = utf8::from_utf16(units.data(), units.size());
    if (bytes.size() % 2) out.append(kReplacement);
    return out;
}

}  // namespace vexo::readers
