#include "readers/charset.hpp"

#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <utility>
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

bool is_charset_name_character(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("-_.:+ !#$%&'^`{}~").find(c) != std::string_view::npos;
}

// The name as an error message may quote it: never longer than a charset name can be.
std::string quoted_name(std::string_view charset) {
    if (charset.size() <= kMaxCharsetNameBytes) return std::string(charset);
    return std::string(charset.substr(0, kMaxCharsetNameBytes)) + "...";
}

UnknownCharset unknown_charset(std::string_view charset) { return UnknownCharset("unknown encoding: " + quoted_name(charset)); }

void open_converter(Converter& converter, const std::string& lower, std::string_view charset) {
    for (const auto& name : candidate_names(lower)) {
        converter.handle = iconv_open("UTF-8", name.c_str());
        if (converter.ok()) return;
    }
    throw unknown_charset(charset);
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

bool is_charset_name(std::string_view name) {
    name = text::strip(name);
    if (name.empty() || name.size() > kMaxCharsetNameBytes) return false;
    return std::all_of(name.begin(), name.end(), is_charset_name_character);
}

std::string decode_charset(std::string_view bytes, std::string_view charset) {
    // A name past any charset name's length is not even lower-cased: it is unknown as it stands.
    const std::string_view stripped = text::strip(charset);
    const std::string lower = stripped.size() <= kMaxCharsetNameBytes ? text::lower(stripped) : std::string();
    if (!is_charset_name(lower)) throw unknown_charset(charset);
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

std::string CharsetFallbacks::text(std::string_view payload, const std::optional<std::string>& charset) {
    const std::string name = charset.value_or("utf-8");
    try {
        return decode_charset(payload, name);
    } catch (const UnknownCharset&) {
    }
    std::string shown;
    for (char c : std::string_view(name).substr(0, kNameBytes)) shown.push_back(c > ' ' && c < 0x7F ? c : '?');
    if (name.size() > kNameBytes) shown += "...";
    note_unknown(std::move(shown));
    if (utf8::is_valid(payload)) {
        read_as_utf8_ = true;
        return std::string(payload);
    }
    read_as_latin1_ = true;
    return utf8::from_latin1(payload);
}

std::string CharsetFallbacks::label_note() const {
    if (named_.empty()) return {};
    std::string note = named_.size() == 1 ? "; unknown charset " : "; unknown charsets ";
    for (std::size_t i = 0; i < named_.size(); ++i) note += (i ? ", " : "") + named_[i];
    if (unnamed_parts_ > 0)
        note += " (and " + std::to_string(unnamed_parts_) + (unnamed_parts_ == 1 ? " more part)" : " more parts)");
    note += " read as ";
    note += read_as_utf8_ && read_as_latin1_ ? "UTF-8 and Latin-1" : read_as_utf8_ ? "UTF-8" : "Latin-1";
    return note;
}

void CharsetFallbacks::note_unknown(std::string name) {
    if (std::find(named_.begin(), named_.end(), name) != named_.end()) return;
    if (named_.size() < kNamed) named_.push_back(std::move(name));
    else ++unnamed_parts_;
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
