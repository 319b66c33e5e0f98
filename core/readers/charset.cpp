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

#include "readers/charset_labels.inc"

std::string ascii_lowered(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool is_html_space(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

// A label as the tables below spell it: lower case, "_" and blanks as "-".
std::string dashed(std::string_view lower) {
    std::string name(lower);
    for (char& c : name)
        if (c == '_' || c == ' ') c = '-';
    return name;
}

const EncodingEntry* table_encoding(std::string_view lower) {
    static const auto sorted = [] {
        std::vector<LabelEntry> labels(std::begin(kLabels), std::end(kLabels));
        std::sort(labels.begin(), labels.end(), [](const LabelEntry& a, const LabelEntry& b) { return a.label < b.label; });
        return labels;
    }();
    const auto it = std::lower_bound(sorted.begin(), sorted.end(), lower,
                                     [](const LabelEntry& entry, std::string_view key) { return entry.label < key; });
    return it != sorted.end() && it->label == lower ? &kEncodings[it->encoding] : nullptr;
}

// A name the label table knows, or one of the host's spellings of such a name ("utf_8",
// "latin-1", "u8"), which mail programs and the host's codecs accept.
const EncodingEntry* known_encoding(const std::string& lower) {
    if (const EncodingEntry* entry = table_encoding(lower)) return entry;
    const std::string name = dashed(lower);
    if (name == "u8") return &kEncodings[kUtf8];
    if (name == "8859") return &kEncodings[kWindows1252];
    if (name.starts_with("latin-")) return table_encoding("latin" + name.substr(6));
    return table_encoding(name);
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

namespace {

// Writes what the converter holds back (a stateful one, like CP1258, keeps a letter until it
// sees whether a combining mark follows) and returns it to its initial state.
void flush(Converter& converter, std::string& out) {
    char buffer[64];
    char* dest = buffer;
    std::size_t dest_left = sizeof buffer;
    iconv(converter.handle, nullptr, nullptr, &dest, &dest_left);
    out.append(buffer, dest - buffer);
}

// The bytes through an open converter; a sequence that does not convert becomes one U+FFFD and
// `unit` bytes are passed over (a cut one at the end, one U+FFFD for the rest).
std::string converted(std::string_view bytes, Converter& converter, std::size_t unit) {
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
        const int error = errno;
        flush(converter, out);
        out.append(kReplacement);
        if (error == EINVAL) break;  // a sequence cut off by the end of the bytes
        const std::size_t skip = std::min(unit, in_left);  // EILSEQ: one unit that starts no valid sequence
        in += skip;
        in_left -= skip;
    }
    flush(converter, out);
    // iconv writes code points outside Unicode (surrogates, values past U+10FFFF) as UTF-8-like
    // bytes that no host string can hold.
    return utf8::repaired_code_points(out);
}

std::string decode_encoding(std::string_view bytes, const EncodingEntry& encoding) {
    if (encoding.name == "UTF-8") return utf8::repaired(bytes);
    if (encoding.name == "windows-1252") return from_windows_1252(bytes);
    if (encoding.name == "UTF-16LE" || encoding.name == "UTF-16BE") return decode_utf16(bytes, encoding.name == "UTF-16BE");
    Converter converter;
    converter.handle = iconv_open("UTF-8", encoding.converter);
    if (!converter.ok()) throw UnknownCharset(std::string("no converter for ") + encoding.converter);
    return converted(bytes, converter, 1);
}

}  // namespace

std::optional<std::string_view> encoding_for_label(std::string_view label) {
    while (!label.empty() && is_html_space(label.front())) label.remove_prefix(1);
    while (!label.empty() && is_html_space(label.back())) label.remove_suffix(1);
    if (label.empty() || label.size() > kMaxCharsetNameBytes) return std::nullopt;
    const EncodingEntry* entry = table_encoding(ascii_lowered(label));
    if (!entry) return std::nullopt;
    return entry->name;
}

std::string decode_charset(std::string_view bytes, std::string_view charset) {
    // A name past any charset name's length is not even lower-cased: it is unknown as it stands.
    const std::string_view stripped = text::strip(charset);
    const std::string lower = stripped.size() <= kMaxCharsetNameBytes ? text::lower(stripped) : std::string();
    if (!is_charset_name(lower)) throw unknown_charset(charset);
    if (const EncodingEntry* encoding = known_encoding(lower)) return decode_encoding(bytes, *encoding);
    Converter converter;
    open_converter(converter, lower, charset);
    return converted(bytes, converter, code_unit_width(lower));
}

namespace {

int fallback_rank(const std::string& name) {
    static const std::string_view order[] = {"UTF-16", "UTF-8", "windows-1252"};
    return static_cast<int>(std::find(std::begin(order), std::end(order), name) - std::begin(order));
}

}  // namespace

namespace {

// RFC 2781: mail's "UTF-16" without a mark is big-endian.
std::optional<std::string> mail_declaration(const std::optional<std::string>& charset) {
    if (charset && dashed(text::lower(text::strip(*charset))) == "utf-16") return "utf-16be";
    return charset;
}

}  // namespace

std::string CharsetFallbacks::text(std::string_view payload, const std::optional<std::string>& charset) {
    DecodedText decoded = decode_text(std::string(payload), mail_declaration(charset));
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
    return utf8::repaired(bytes);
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
    const std::string_view sample = bytes.substr(0, std::min(kSniffBytes, bytes.size() & ~std::size_t{1}));
    std::size_t nul_even = 0, nul_odd = 0;
    for (std::size_t at = 0; at < sample.size(); at += 2) {
        nul_even += sample[at] == '\0';
        nul_odd += sample[at + 1] == '\0';
    }
    const std::size_t units = sample.size() / 2;
    // Most units hold a NUL in one half and hardly any in the other.
    const auto leans = [units](std::size_t letters_half, std::size_t nul_half) {
        return units > 0 && 2 * nul_half >= units && 4 * letters_half <= nul_half;
    };
    if (leans(nul_even, nul_odd)) return Utf16Pattern::little_endian;
    if (leans(nul_odd, nul_even)) return Utf16Pattern::big_endian;
    return Utf16Pattern::none;
}

bool mostly_utf8(const utf8::SequenceCounts& counts) {
    return counts.ill_formed == 0 || counts.multi_byte >= kWellFormedPerIllFormed * counts.ill_formed;
}

namespace {

std::optional<std::string> web_label(std::string_view label) {
    // Only the label table's names count; a UTF-16 name in ASCII bytes declares nothing of UTF-16.
    const auto encoding = encoding_for_label(label);
    if (!encoding) return std::nullopt;
    if (*encoding == "UTF-16LE" || *encoding == "UTF-16BE") return "utf-8";
    return ascii_lowered(text::strip(label));
}

// The HTML standard's prescan of a document's first bytes for a meta that declares its encoding.
// Running out of bytes inside a tag ends it with nothing found.
class Prescan {
public:
    explicit Prescan(std::string_view head) : s_(head) {}

    std::optional<std::string> declared() {
        for (; pos_ < s_.size() && !ended_; ++pos_) {
            if (opens("<!--")) {
                const std::size_t end = s_.find("-->", pos_ + 2);
                if (end == std::string_view::npos) return std::nullopt;
                pos_ = end + 2;
            } else if (opens_meta()) {
                pos_ += 6;
                if (auto found = meta()) return found;
            } else if (opens_tag()) {
                while (pos_ < s_.size() && !is_html_space(s_[pos_]) && s_[pos_] != '>') ++pos_;
                while (attribute()) {
                }
            } else if (opens("<!") || opens("</") || opens("<?")) {
                pos_ = s_.find('>', pos_ + 2);
                if (pos_ == std::string_view::npos) return std::nullopt;
            }
        }
        return std::nullopt;
    }

private:
    struct Attribute {
        std::string name, value;
    };
    enum class Pragma { unset, needed, not_needed };

    bool opens(std::string_view literal) const { return s_.substr(pos_).starts_with(literal); }
    bool is_letter(std::size_t at) const {
        return at < s_.size() && ((s_[at] >= 'a' && s_[at] <= 'z') || (s_[at] >= 'A' && s_[at] <= 'Z'));
    }
    bool opens_meta() const {
        return pos_ + 5 < s_.size() && ascii_lowered(s_.substr(pos_, 5)) == "<meta" &&
               (is_html_space(s_[pos_ + 5]) || s_[pos_ + 5] == '/');
    }
    bool opens_tag() const {
        return s_[pos_] == '<' && (is_letter(pos_ + 1) || (pos_ + 1 < s_.size() && s_[pos_ + 1] == '/' && is_letter(pos_ + 2)));
    }
    static char lowered(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
    bool at_end() {
        if (pos_ < s_.size()) return false;
        ended_ = true;
        return true;
    }

    // The meta's attributes, each name once: its charset, or what its content names when it is
    // an http-equiv="Content-Type" meta.
    std::optional<std::string> meta() {
        std::vector<std::string> seen;
        bool got_pragma = false;
        Pragma need = Pragma::unset;
        std::optional<std::optional<std::string>> charset;  // unset, unusable, or the label
        while (auto a = attribute()) {
            if (std::find(seen.begin(), seen.end(), a->name) != seen.end()) continue;
            seen.push_back(a->name);
            if (a->name == "http-equiv") {
                got_pragma = got_pragma || a->value == "content-type";
            } else if (a->name == "content" && !charset) {
                if (auto named = charset_parameter(a->value); named && encoding_for_label(*named)) {
                    charset = web_label(*named);
                    need = Pragma::needed;
                }
            } else if (a->name == "charset" && !charset) {
                charset = web_label(a->value);
                need = Pragma::not_needed;
            }
        }
        if (ended_ || need == Pragma::unset || (need == Pragma::needed && !got_pragma) || !charset) return std::nullopt;
        return *charset;
    }

    // The HTML standard's "get an attribute": names and values in lower case, none at a ">".
    std::optional<Attribute> attribute() {
        while (pos_ < s_.size() && (is_html_space(s_[pos_]) || s_[pos_] == '/')) ++pos_;
        if (at_end() || s_[pos_] == '>') return std::nullopt;
        Attribute a;
        for (;; ++pos_) {
            if (at_end()) return std::nullopt;
            const char c = s_[pos_];
            if (c == '=' && !a.name.empty()) break;
            if (is_html_space(c)) {
                while (pos_ < s_.size() && is_html_space(s_[pos_])) ++pos_;
                if (at_end()) return std::nullopt;
                if (s_[pos_] != '=') return a;
                break;
            }
            if (c == '/' || c == '>') return a;
            a.name += lowered(c);
        }
        ++pos_;  // past the "="
        while (pos_ < s_.size() && is_html_space(s_[pos_])) ++pos_;
        if (at_end()) return std::nullopt;
        if (s_[pos_] == '"' || s_[pos_] == '\'') {
            const char quote = s_[pos_];
            for (++pos_;; ++pos_) {
                if (at_end()) return std::nullopt;
                if (s_[pos_] == quote) break;
                a.value += lowered(s_[pos_]);
            }
            ++pos_;
            return a;
        }
        if (s_[pos_] == '>') return a;
        for (;; ++pos_) {
            if (at_end()) return std::nullopt;
            if (is_html_space(s_[pos_]) || s_[pos_] == '>') return a;
            a.value += lowered(s_[pos_]);
        }
    }

    std::string_view s_;
    std::size_t pos_ = 0;
    bool ended_ = false;
};

}  // namespace

std::optional<std::string> charset_parameter(std::string_view value) {
    const std::string lower = ascii_lowered(value);
    for (std::size_t at = 0;;) {
        const std::size_t found = lower.find("charset", at);
        if (found == std::string::npos) return std::nullopt;
        at = found + 7;
        while (at < value.size() && is_html_space(value[at])) ++at;
        if (at >= value.size() || value[at] != '=') continue;
        ++at;
        while (at < value.size() && is_html_space(value[at])) ++at;
        if (at >= value.size()) return std::nullopt;
        if (value[at] == '"' || value[at] == '\'') {
            const std::size_t end = value.find(value[at], at + 1);
            if (end == std::string_view::npos) return std::nullopt;
            return std::string(value.substr(at + 1, end - at - 1));
        }
        std::size_t end = at;
        while (end < value.size() && !is_html_space(value[end]) && value[end] != ';') ++end;
        return std::string(value.substr(at, end - at));
    }
}

std::optional<std::string> header_declared_charset(std::string_view content_type) {
    const auto named = charset_parameter(content_type);
    if (!named || !encoding_for_label(*named)) return std::nullopt;
    return ascii_lowered(text::strip(*named));
}

std::optional<std::string> html_declared_charset(std::string_view bytes) {
    static const text::Pattern xml(R"(^<\?xml[^>]+encoding\s*=\s*["']([^"']+)["'])", text::Pattern::Bytes);
    const std::string_view head = bytes.substr(0, kSniffBytes);
    if (auto declared = Prescan(head).declared()) return declared;
    if (const auto found = xml.search(head)) return web_label(found->group(head, 1));
    return std::nullopt;
}

namespace {

// Rules 3 to 5, each named as a label's note names it.
DecodedText undeclared_text(std::string bytes) {
    switch (looks_like_utf16(bytes)) {
        case Utf16Pattern::little_endian: return {decode_utf16(bytes, false), "UTF-16"};
        case Utf16Pattern::big_endian: return {decode_utf16(bytes, true), "UTF-16"};
        case Utf16Pattern::none: break;
    }
    // One pass counts what decides; a well-formed file (the usual one) is not copied.
    const utf8::SequenceCounts counts = utf8::count_sequences(bytes);
    if (counts.ill_formed == 0) return {std::move(bytes), "UTF-8"};
    if (mostly_utf8(counts)) return {utf8::repaired(bytes), "UTF-8"};
    return {from_windows_1252(bytes), "windows-1252"};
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
