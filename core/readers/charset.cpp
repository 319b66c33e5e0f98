#include "readers/charset.hpp"

#include <iconv.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <utility>
#include <vector>

#include "common/pcre_pattern.hpp"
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

// A label as the tables below spell it: lower case, "_" and blanks as "-".
std::string dashed(std::string_view lower) {
    std::string name(lower);
    for (char& c : name)
        if (c == '_' || c == ' ') c = '-';
    return name;
}

// windows-1252 by its own names and the Latin-1 names browsers read as it (the WHATWG labels,
// and the host's spellings of Latin-1).
bool is_windows_1252_label(const std::string& lower) {
    static const std::string_view labels[] = {"windows-1252", "cp1252", "x-cp1252", "iso-8859-1", "iso8859-1",
                                              "iso88591", "iso-8859-1:1987", "latin1", "latin-1", "l1", "cp819",
                                              "ibm819", "iso-ir-100", "csisolatin1", "8859"};
    const std::string name = dashed(lower);
    return std::find(std::begin(labels), std::end(labels), name) != std::end(labels);
}

// ASCII by the names the host and mail programs give it.
bool is_ascii_label(const std::string& lower) {
    static const std::string_view labels[] = {"us-ascii", "ascii", "ansi-x3.4-1968", "us", "646", "iso646-us",
                                              "csascii", "iso-ir-6", "cp367", "ibm367"};
    const std::string name = dashed(lower);
    return std::find(std::begin(labels), std::end(labels), name) != std::end(labels);
}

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
    if (is_windows_1252_label(lower)) return from_windows_1252(bytes);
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

namespace {

int fallback_rank(const std::string& name) {
    static const std::string_view order[] = {"UTF-16", "UTF-8", "windows-1252"};
    return static_cast<int>(std::find(std::begin(order), std::end(order), name) - std::begin(order));
}

}  // namespace

std::string CharsetFallbacks::text(std::string_view payload, const std::optional<std::string>& charset) {
    DecodedText decoded = decode_text(std::string(payload), charset);
    if (!decoded.fell_back) return std::move(decoded.text);
    std::string shown;
    for (char c : std::string_view(*charset).substr(0, kNameBytes)) shown.push_back(c > ' ' && c < 0x7F ? c : '?');
    if (charset->size() > kNameBytes) shown += "...";
    note_unknown(std::move(shown));
    if (std::find(read_as_.begin(), read_as_.end(), decoded.fell_back) == read_as_.end()) {
        read_as_.push_back(decoded.fell_back);
        std::sort(read_as_.begin(), read_as_.end(), [](const std::string& a, const std::string& b) {
            return fallback_rank(a) < fallback_rank(b);
        });
    }
    return std::move(decoded.text);
}

std::string CharsetFallbacks::label_note() const {
    if (named_.empty()) return {};
    std::string note = named_.size() == 1 ? "; unknown charset " : "; unknown charsets ";
    for (std::size_t i = 0; i < named_.size(); ++i) note += (i ? ", " : "") + named_[i];
    if (unnamed_parts_ > 0)
        note += " (and " + std::to_string(unnamed_parts_) + (unnamed_parts_ == 1 ? " more part)" : " more parts)");
    note += " read as " + text::join(read_as_, " and ");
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

namespace {

// The characters windows-1252 gives bytes 80-9F; its five undefined bytes keep their Latin-1
// code points (U+0081, U+008D, U+008F, U+0090, U+009D).
constexpr char16_t kWindows1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

std::uint32_t unit_at(std::string_view bytes, std::size_t at, std::size_t width, bool big_endian) {
    std::uint32_t unit = 0;
    for (std::size_t k = 0; k < width; ++k)
        unit = (unit << 8) | static_cast<unsigned char>(bytes[at + (big_endian ? k : width - 1 - k)]);
    return unit;
}

std::string from_utf32(std::string_view bytes, bool big_endian) {
    std::string out;
    out.reserve(bytes.size() / 2);
    for (std::size_t at = 0; at + 4 <= bytes.size(); at += 4) {
        const std::uint32_t cp = unit_at(bytes, at, 4, big_endian);
        const bool character = cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
        text::append_utf8(out, character ? static_cast<char32_t>(cp) : U'\uFFFD');
    }
    if (bytes.size() % 4) out.append(kReplacement);
    return out;
}

// The bytes in a Unicode form a mark or the NUL pattern named.
std::string decode_unicode_form(std::string_view bytes, std::string_view encoding) {
    if (encoding == "utf-32-le" || encoding == "utf-32-be") return from_utf32(bytes, encoding.ends_with("be"));
    if (encoding == "utf-16-le" || encoding == "utf-16-be") return decode_utf16(bytes, encoding.ends_with("be"));
    // A UTF-8 mark before bytes that are no UTF-8 loses no word either.
    return utf8::is_valid(bytes) ? std::string(bytes) : from_windows_1252(bytes);
}

// The declared name, lower case and stripped, when the decision should follow it: none for an
// ASCII label (no declaration of 8-bit bytes) or a name no decoder knows.
struct Declaration {
    std::string lower;
    bool unknown = false;
};

std::optional<Declaration> declaration(const std::optional<std::string>& declared) {
    if (!declared) return std::nullopt;
    const std::string_view stripped = text::strip(*declared);
    if (stripped.empty()) return std::nullopt;
    if (!is_charset_name(stripped)) return Declaration{"", true};
    const std::string lower = text::lower(stripped);
    if (is_ascii_label(lower)) return std::nullopt;
    return Declaration{lower, false};
}

}  // namespace

std::string from_windows_1252(std::string_view bytes) {
    // Bytes 80-FF as their UTF-8 sequences, worked out once; the text is sized first, then
    // written by table look-ups.
    struct Sequence {
        char bytes[3];
        std::size_t length;
    };
    static const auto sequences = [] {
        std::array<Sequence, 128> table{};
        for (int byte = 0x80; byte <= 0xFF; ++byte) {
            std::string utf8;
            text::append_utf8(utf8, byte < 0xA0 ? kWindows1252High[byte - 0x80] : static_cast<char32_t>(byte));
            Sequence& entry = table[byte - 0x80];
            entry.length = utf8.copy(entry.bytes, sizeof entry.bytes);
        }
        return table;
    }();
    std::size_t size = 0;
    for (unsigned char c : bytes) size += c < 0x80 ? 1 : sequences[c - 0x80].length;
    std::string out(size + 2, '\0');  // room to write every sequence as three bytes
    char* at = out.data();
    for (unsigned char c : bytes) {
        if (c < 0x80) {
            *at++ = static_cast<char>(c);
        } else {
            const Sequence& entry = sequences[c - 0x80];
            at[0] = entry.bytes[0];
            at[1] = entry.bytes[1];
            at[2] = entry.bytes[2];
            at += entry.length;
        }
    }
    out.resize(size);
    return out;
}

std::optional<ByteOrderMark> byte_order_mark(std::string_view bytes) {
    static const std::pair<std::string_view, const char*> marks[] = {
        {std::string_view("\xFF\xFE\x00\x00", 4), "utf-32-le"},
        {std::string_view("\x00\x00\xFE\xFF", 4), "utf-32-be"},
        {"\xEF\xBB\xBF", "utf-8"},
        {"\xFF\xFE", "utf-16-le"},
        {"\xFE\xFF", "utf-16-be"}};
    for (const auto& [mark, encoding] : marks)
        if (bytes.starts_with(mark)) return ByteOrderMark{mark.size(), encoding};
    return std::nullopt;
}

Utf16Pattern looks_like_utf16(std::string_view bytes) {
    if (bytes.size() < 2 || bytes.size() % 2) return Utf16Pattern::none;
    const std::string_view sample = bytes.substr(0, kSniffBytes);
    std::size_t nul_first = 0, nul_second = 0;
    for (std::size_t at = 0; at + 1 < sample.size(); at += 2) {
        nul_first += sample[at] == '\0';
        nul_second += sample[at + 1] == '\0';
    }
    const std::size_t units = sample.size() / 2;
    if (nul_first == 0 && 2 * nul_second >= units) return Utf16Pattern::little_endian;
    if (nul_second == 0 && 2 * nul_first >= units) return Utf16Pattern::big_endian;
    return Utf16Pattern::none;
}

std::string undeclared_encoding(std::string_view bytes) {
    switch (looks_like_utf16(bytes)) {
        case Utf16Pattern::little_endian: return "utf-16-le";
        case Utf16Pattern::big_endian: return "utf-16-be";
        case Utf16Pattern::none: break;
    }
    return utf8::is_valid(bytes) ? "utf-8" : "windows-1252";
}

std::optional<std::string> html_declared_charset(std::string_view bytes) {
    // White space may stand around the "=" and inside the quotes, as HTML's own reading of a meta allows.
    static const text::Pattern meta(R"(<meta[^>]+charset\s*=\s*["']?\s*([^"'\s;>]+))",
                                    text::Pattern::Caseless | text::Pattern::Bytes);
    static const text::Pattern xml(R"(^<\?xml[^>]+encoding\s*=\s*["']([^"']+)["'])", text::Pattern::Bytes);
    const std::string_view head = bytes.substr(0, kSniffBytes);
    auto found = meta.search(head);
    if (!found) found = xml.search(head);
    if (!found) return std::nullopt;
    std::string name;
    for (char c : found->group(head, 1)) name += static_cast<unsigned char>(c) < 0x80 ? std::string(1, c) : std::string(kReplacement);
    // A declaration spelled in ASCII bytes is in no fixed-width Unicode form, whatever it names.
    if (code_unit_width(text::lower(name)) > 1) return std::nullopt;
    return name;
}

namespace {

// Rules 3 to 5, each named as a label's note names it.
DecodedText undeclared_text(std::string bytes) {
    const std::string encoding = undeclared_encoding(bytes);
    if (encoding == "utf-8") return {std::move(bytes), "UTF-8"};  // already valid: no copy of a large file
    if (encoding == "windows-1252") return {from_windows_1252(bytes), "windows-1252"};
    return {decode_unicode_form(bytes, encoding), "UTF-16"};
}

}  // namespace

DecodedText decode_text(std::string bytes, const std::optional<std::string>& declared) {
    if (const auto mark = byte_order_mark(bytes))
        return {decode_unicode_form(std::string_view(bytes).substr(mark->length), mark->encoding)};
    const auto declaration_made = declaration(declared);
    if (declaration_made && !declaration_made->unknown) {
        try {
            return {decode_charset(bytes, declaration_made->lower)};
        } catch (const UnknownCharset&) {
            // No decoder knows the name after all: the bytes decide, as for an unknown name.
        }
    }
    DecodedText read = undeclared_text(std::move(bytes));
    if (!declaration_made) read.fell_back = nullptr;  // nothing was declared, so nothing fell back
    return read;
}

}  // namespace vexo::readers
