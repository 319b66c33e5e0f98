#include "readers/plain_text.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "common/text.hpp"
#include "common/utf8.hpp"
#include "readers/charset.hpp"
#include "readers/extensions.hpp"
#include "readers/file_bytes.hpp"

namespace vexo::readers {

std::string normalise_line_ends(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const char c = bytes[i];
        if (c != '\r') {
            out.push_back(c);
            continue;
        }
        out.push_back('\n');
        if (i + 1 < bytes.size() && bytes[i + 1] == '\n') ++i;
    }
    return out;
}

namespace {

enum class Order { little, big };

std::uint32_t unit_at(std::string_view bytes, std::size_t at, std::size_t width, Order order) {
    std::uint32_t unit = 0;
    for (std::size_t k = 0; k < width; ++k) {
        const auto byte = static_cast<unsigned char>(bytes[at + (order == Order::big ? k : width - 1 - k)]);
        unit = (unit << 8) | byte;
    }
    return unit;
}

std::string from_utf32(std::string_view bytes, Order order) {
    std::string out;
    out.reserve(bytes.size() / 2);
    for (std::size_t at = 0; at + 4 <= bytes.size(); at += 4) {
        const std::uint32_t cp = unit_at(bytes, at, 4, order);
        const bool character = cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
        text::append_utf8(out, character ? static_cast<char32_t>(cp) : U'\uFFFD');
    }
    if (bytes.size() % 4) text::append_utf8(out, U'\uFFFD');
    return out;
}

std::string from_utf16(std::string_view bytes, Order order) { return decode_utf16(bytes, order == Order::big); }

}  // namespace

std::optional<std::string> decode_by_byte_order_mark(std::string_view bytes) {
    // UTF-32's little-endian mark begins with UTF-16's, so it is tested first.
    if (bytes.starts_with(std::string_view("\xFF\xFE\x00\x00", 4))) return from_utf32(bytes.substr(4), Order::little);
    if (bytes.starts_with(std::string_view("\x00\x00\xFE\xFF", 4))) return from_utf32(bytes.substr(4), Order::big);
    if (bytes.starts_with("\xFF\xFE")) return from_utf16(bytes.substr(2), Order::little);
    if (bytes.starts_with("\xFE\xFF")) return from_utf16(bytes.substr(2), Order::big);
    return std::nullopt;
}

std::string decoded_text(std::string bytes) {
    if (auto decoded = decode_by_byte_order_mark(bytes)) return normalise_line_ends(*decoded);
    if (bytes.starts_with("\xEF\xBB\xBF")) bytes.erase(0, 3);
    if (bytes.find('\r') != std::string::npos) bytes = normalise_line_ends(bytes);
    // The bytes already in memory serve the Latin-1 reading; no second read can fail.
    if (!utf8::is_valid(bytes)) return utf8::from_latin1(bytes);
    return bytes;
}

ReadResult read_text(const std::string& path, const ReadContext& ctx) {
    FileBytes file = read_file_bytes(path, ctx.limits.max_file_bytes);
    if (!file.ok) return {"", plain_text_read_error(file, ctx.limits.max_file_bytes)};
    return {decoded_text(std::move(file.bytes)), suffix_label(path)};
}

ReadResult text_from_bytes(std::string_view bytes, const std::string& path) {
    return {decoded_text(std::string(bytes)), suffix_label(path)};
}

namespace {

struct NamedReference {
    const char* name;
    const char* value;
};
struct NumericReplacement {
    char32_t number;
    char32_t replacement;
};
#include "readers/html_entities.inc"

bool ascii_lower_equals(char c, char lower) {
    return c == lower || (c >= 'A' && c <= 'Z' && c + ('a' - 'A') == lower);
}

// Matches one letter of "script"/"style" without regard to case at s[i]; the long s (U+017F)
// folds to "s" as in the host's case-insensitive matching. Returns the bytes consumed, or 0.
std::size_t match_caseless_letter(std::string_view s, std::size_t i, char lower) {
    if (i >= s.size()) return 0;
    if (ascii_lower_equals(s[i], lower)) return 1;
    if (lower == 's' && s.substr(i, 2) == "\xC5\xBF") return 2;
    return 0;
}

std::size_t match_caseless_word(std::string_view s, std::size_t i, std::string_view word) {
    const std::size_t start = i;
    for (char letter : word) {
        const std::size_t n = match_caseless_letter(s, i, letter);
        if (n == 0) return 0;
        i += n;
    }
    return i - start;
}

// Finds "</" + word + ">" at or after `from`; npos when absent. Returns the end of the match.
std::size_t find_closing_tag(std::string_view s, std::size_t from, std::string_view word) {
    for (std::size_t i = s.find("</", from); i != std::string_view::npos; i = s.find("</", i + 1)) {
        const std::size_t n = match_caseless_word(s, i + 2, word);
        if (n && i + 2 + n < s.size() && s[i + 2 + n] == '>') return i + 3 + n;
    }
    return std::string_view::npos;
}

// Removes every "<script ...>...</script>" and "<style ...>...</style>" block, shortest first.
std::string remove_script_and_style(std::string_view s) {
    static constexpr std::string_view kWords[] = {"script", "style"};
    bool closing_absent[2] = {false, false};  // once absent after one point, absent after any later one
    std::string out;
    out.reserve(s.size());
    std::size_t copied = 0;
    bool tag_end_absent = false;  // no ">" after some point means no block starts after it either
    for (std::size_t p = s.find('<'); p != std::string_view::npos && !tag_end_absent; p = s.find('<', p + 1)) {
        for (int w = 0; w < 2; ++w) {
            const std::size_t n = closing_absent[w] ? 0 : match_caseless_word(s, p + 1, kWords[w]);
            if (n == 0) continue;
            const std::size_t open_end = s.find('>', p + 1 + n);
            if (open_end == std::string_view::npos) {
                tag_end_absent = true;
                break;
            }
            const std::size_t end = find_closing_tag(s, open_end + 1, kWords[w]);
            if (end == std::string_view::npos) {
                closing_absent[w] = true;
                break;
            }
            out.append(s.substr(copied, p - copied));
            copied = end;
            p = end - 1;
            break;
        }
    }
    out.append(s.substr(copied));
    return out;
}

// Whether the "<" at s[lt] opens markup, as the HTML tokenizer decides: a letter (a start tag),
// "/" (an end tag), "!" (a comment or declaration) or "?" (a processing instruction) follows it.
// Any other "<" is text: "a < b", "c <= d" and "<$5" keep their words.
bool opens_markup(std::string_view s, std::size_t lt) {
    if (lt + 1 >= s.size()) return false;
    const char next = s[lt + 1];
    return (next >= 'a' && next <= 'z') || (next >= 'A' && next <= 'Z') || next == '/' || next == '!' || next == '?';
}

// Replaces every "<" that opens markup + the characters up to the next ">" + that ">" by one
// space.
std::string replace_tags(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    for (std::size_t lt = s.find('<'); lt != std::string_view::npos; lt = s.find('<', lt + 1)) {
        if (lt < i || !opens_markup(s, lt)) continue;
        const std::size_t gt = s.find('>', lt + 1);
        if (gt == std::string_view::npos) break;  // no tag can close after this point either
        out.append(s.substr(i, lt - i));
        out.push_back(' ');
        i = gt + 1;
    }
    out.append(s.substr(i));
    return out;
}

const char* find_named_reference(std::string_view name) {
    const auto* begin = std::begin(kNamedReferences);
    const auto* end = std::end(kNamedReferences);
    const auto* it = std::lower_bound(begin, end, name, [](const NamedReference& ref, std::string_view key) {
        return std::string_view(ref.name) < key;
    });
    return it != end && std::string_view(it->name) == name ? it->value : nullptr;
}

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex_digit(char c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

void append_numeric_reference(std::string& out, std::string_view digits, int base) {
    constexpr unsigned long long kTooLarge = 0x110000;
    unsigned long long number = 0;
    for (char c : digits) {
        const int d = is_ascii_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10;
        number = std::min<unsigned long long>(number * base + d, kTooLarge);
    }
    for (const auto& r : kNumericReplacements) {
        if (r.number == number) return text::append_utf8(out, r.replacement);
    }
    if ((number >= 0xD800 && number <= 0xDFFF) || number >= kTooLarge) return text::append_utf8(out, 0xFFFD);
    if (std::find(std::begin(kDroppedCodePoints), std::end(kDroppedCodePoints), number) !=
        std::end(kDroppedCodePoints))
        return;
    text::append_utf8(out, static_cast<char32_t>(number));
}

// A numeric reference at s[i] == '&': appends its replacement and returns its length, or 0.
std::size_t decode_numeric(std::string_view s, std::size_t i, std::string& out) {
    if (i + 2 >= s.size() || s[i + 1] != '#') return 0;
    const bool hex = s[i + 2] == 'x' || s[i + 2] == 'X';
    const std::size_t start = i + (hex ? 3 : 2);
    std::size_t j = start;
    while (j < s.size() && (hex ? is_hex_digit(s[j]) : is_ascii_digit(s[j]))) ++j;
    if (j == start) return 0;
    append_numeric_reference(out, s.substr(start, j - start), hex ? 16 : 10);
    if (j < s.size() && s[j] == ';') ++j;
    return j - i;
}

bool ends_named_run(char32_t cp) {
    return cp == '\t' || cp == '\n' || cp == '\f' || cp == ' ' || cp == '<' || cp == '&' || cp == '#' || cp == ';';
}

// A named reference at s[i] == '&': up to 32 characters and an optional ";"; the whole name or
// else its longest known prefix (of at least two characters) is replaced.
std::size_t decode_named(std::string_view s, std::size_t i, std::string& out) {
    std::vector<std::size_t> ends;  // byte offset after each character of the name
    std::size_t j = i + 1;
    while (j < s.size() && ends.size() < 32) {
        std::size_t k = j;
        if (ends_named_run(text::next_code_point(s, k))) break;
        j = k;
        ends.push_back(j);
    }
    if (ends.empty()) return 0;
    if (j < s.size() && s[j] == ';') ends.push_back(++j);
    const std::string_view name = s.substr(i + 1, j - i - 1);
    if (const char* value = find_named_reference(name)) {
        out += value;
        return j - i;
    }
    for (std::size_t count = ends.size() - 1; count >= 2; --count) {
        const std::size_t prefix_end = ends[count - 1];
        if (const char* value = find_named_reference(s.substr(i + 1, prefix_end - i - 1))) {
            out += value;
            out.append(s.substr(prefix_end, j - prefix_end));
            return j - i;
        }
    }
    out.append(s.substr(i, j - i));
    return j - i;
}

// Replaces each run of white space by one space and trims both ends.
std::string collapse_white_space(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    bool pending_space = false;
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t start = i;
        const char32_t cp = text::next_code_point(s, i);
        if (text::is_space(cp)) {
            pending_space = !out.empty();
            continue;
        }
        if (pending_space) out.push_back(' ');
        pending_space = false;
        out.append(s.substr(start, i - start));
    }
    return out;
}

}  // namespace

std::string decode_character_references(std::string_view s) {
    if (s.find('&') == std::string_view::npos) return std::string(s);
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        const std::size_t amp = s.find('&', i);
        if (amp == std::string_view::npos) break;
        out.append(s.substr(i, amp - i));
        std::size_t used = decode_numeric(s, amp, out);
        if (used == 0 && !(amp + 1 < s.size() && s[amp + 1] == '#')) used = decode_named(s, amp, out);
        if (used == 0) {
            out.push_back('&');
            used = 1;
        }
        i = amp + used;
    }
    out.append(s.substr(i));
    return out;
}

std::string strip_html(std::string_view html) {
    return collapse_white_space(decode_character_references(replace_tags(remove_script_and_style(html))));
}

}  // namespace vexo::readers
