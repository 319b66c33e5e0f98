/*
 * Reads text files and HTML strings into plain text. read_text and text_from_bytes look for a
 * charset only in files with an HTML suffix, then pass the bytes to decoded_text, which decodes
 * them and rewrites line ends in place. decode_character_references scans for each "&" and tries a
 * numeric reference, then a named one; both rely on tables from html_entities.inc, and the named
 * table must be sorted by name for its binary search to work. strip_html collects the tokenizer's
 * text into PlainWords and then collapses its white space.
 */
#include "readers/plain_text.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "common/hex.hpp"
#include "common/text.hpp"
#include "common/utf8.hpp"
#include "readers/charset.hpp"
#include "readers/extensions.hpp"
#include "readers/file_bytes.hpp"
#include "readers/html_tokenizer.hpp"

namespace vexo::readers {

namespace {

// "\r\n" and lone "\r" as "\n", in place: the text only shrinks, so no second copy is held.
void normalise_line_ends_in_place(std::string& text) {
    // Nothing before the first "\r" moves, so the write position starts there and text without any
    // "\r" is left untouched.
    std::size_t cr = text.find('\r');
    if (cr == std::string::npos) return;
    std::size_t write = cr;
    // Each pass copies the run up to the next "\r" down to the write position, then writes one
    // "\n". Example: "a\r\nb\rc" becomes "a\nb\nc" (length 7 to 5).
    for (std::size_t read = cr; read < text.size();) {
        const std::size_t next = text.find('\r', read);
        const std::size_t end = next == std::string::npos ? text.size() : next;
        // The write position never passes the read position, so the source and destination can
        // overlap; that is why memmove is used.
        if (write != read) std::memmove(text.data() + write, text.data() + read, end - read);
        write += end - read;
        if (next == std::string::npos) break;
        text[write++] = '\n';
        // A "\r" followed by "\n" is skipped as one pair. The bounds check keeps a final lone "\r"
        // from reading past the end.
        read = next + (next + 1 < text.size() && text[next + 1] == '\n' ? 2 : 1);
    }
    text.resize(write);
}

}  // namespace

std::string normalise_line_ends(std::string_view bytes) {
    std::string text(bytes);
    normalise_line_ends_in_place(text);
    return text;
}

std::string decoded_text(std::string bytes, const std::optional<std::string>& declared) {
    std::string text = decode_text(std::move(bytes), declared).text;
    normalise_line_ends_in_place(text);
    return text;
}

std::optional<std::string> file_declared_charset(std::string_view bytes, const std::string& path) {
    if (is_html_extension(lower_suffix(path))) return html_declared_charset(bytes);
    return std::nullopt;
}

ReadResult read_text(const std::string& path, const ReadContext& ctx) {
    FileBytes file = read_file_bytes(path, ctx.limits.max_file_bytes);
    if (!file.ok) return {"", plain_text_read_error(file, ctx.limits.max_file_bytes)};
    std::optional<std::string> declared = file_declared_charset(file.bytes, path);
    // The charset is found before the bytes are moved into the decoder.
    return {decoded_text(std::move(file.bytes), declared), suffix_label(path)};
}

ReadResult text_from_bytes(std::string_view bytes, const std::string& path) {
    return {decoded_text(std::string(bytes), file_declared_charset(bytes, path)), suffix_label(path)};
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

// lower_bound finds the first entry not less than the name; the equality test then rejects names
// that are only close.
const char* find_named_reference(std::string_view name) {
    const auto* begin = std::begin(kNamedReferences);
    const auto* end = std::end(kNamedReferences);
    const auto* it = std::lower_bound(begin, end, name, [](const NamedReference& ref, std::string_view key) {
        return std::string_view(ref.name) < key;
    });
    return it != end && std::string_view(it->name) == name ? it->value : nullptr;
}

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
using text::is_hex_digit;

void append_numeric_reference(std::string& out, std::string_view digits, int base) {
    // Clamping keeps long digit strings from overflowing. For example, "&#99999999999999999999;"
    // clamps to 0x110000 and gives U+FFFD.
    constexpr unsigned long long kTooLarge = 0x110000;
    unsigned long long number = 0;
    for (char c : digits) {
        const int d = text::hex_digit_value(c);
        number = std::min<unsigned long long>(number * base + d, kTooLarge);
    }
    // The replacement table is checked before the range checks, so its entries win over them.
    for (const auto& r : kNumericReplacements) {
        if (r.number == number) return text::append_utf8(out, r.replacement);
    }
    if ((number >= 0xD800 && number <= 0xDFFF) || number >= kTooLarge) return text::append_utf8(out, 0xFFFD);
    // Code points in kDroppedCodePoints append nothing, but the reference is still consumed.
    if (std::find(std::begin(kDroppedCodePoints), std::end(kDroppedCodePoints), number) !=
        std::end(kDroppedCodePoints))
        return;
    text::append_utf8(out, static_cast<char32_t>(number));
}

// A numeric reference at s[i] == '&': appends its replacement and returns its length, or 0.
std::size_t decode_numeric(std::string_view s, std::size_t i, std::string& out) {
    // At least "&#" and one more character are needed; otherwise 0 tells the caller to try
    // something else.
    if (i + 2 >= s.size() || s[i + 1] != '#') return 0;
    const bool hex = s[i + 2] == 'x' || s[i + 2] == 'X';
    const std::size_t start = i + (hex ? 3 : 2);
    std::size_t j = start;
    while (j < s.size() && (hex ? is_hex_digit(s[j]) : is_ascii_digit(s[j]))) ++j;
    if (j == start) return 0;
    append_numeric_reference(out, s.substr(start, j - start), hex ? 16 : 10);
    if (j < s.size() && s[j] == ';') ++j;
    // The length counts the "&". For "&#x41;": the digits run from i+3 to i+5, the ";" makes it
    // i+6, so 6 is returned.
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
    // The name is cut after 32 characters even when it runs on.
    while (j < s.size() && ends.size() < 32) {
        std::size_t k = j;
        if (ends_named_run(text::next_code_point(s, k))) break;
        j = k;
        ends.push_back(j);
    }
    if (ends.empty()) return 0;
    // A trailing ";" gets its own entry in ends, so the prefix loop first tries the whole name
    // without the ";".
    if (j < s.size() && s[j] == ';') ends.push_back(++j);
    const std::string_view name = s.substr(i + 1, j - i - 1);
    if (const char* value = find_named_reference(name)) {
        out += value;
        return j - i;
    }
    // Prefixes are tried from longest to two characters. For "&xyz;" it tries "xyz" and then "xy";
    // an unmatched tail such as "z;" is copied as written.
    for (std::size_t count = ends.size() - 1; count >= 2; --count) {
        const std::size_t prefix_end = ends[count - 1];
        if (const char* value = find_named_reference(s.substr(i + 1, prefix_end - i - 1))) {
            out += value;
            out.append(s.substr(prefix_end, j - prefix_end));
            return j - i;
        }
    }
    // Unknown references are copied unchanged but still consumed, so they are not scanned again.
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
            // A space is only pending after some output, so leading white space is dropped.
            // Trailing white space is dropped because a space is written only before the next
            // word.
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
        // Text such as "&#" followed by no digits is never tried as a name; it ends up as a
        // literal "&".
        if (used == 0 && !(amp + 1 < s.size() && s[amp + 1] == '#')) used = decode_named(s, amp, out);
        if (used == 0) {
            out.push_back('&');
            // A lone "&" is kept, and scanning resumes one byte later.
            used = 1;
        }
        i = amp + used;
    }
    out.append(s.substr(i));
    return out;
}

namespace {

// A page's words as the tokenizer finds them: text as it stands, a space wherever markup stood,
// and nothing of what a script or style element holds.
class PlainWords : public HtmlHandler {
public:
    explicit PlainWords(std::size_t room) { words_.reserve(room); }
    // Every tag adds a space so that words on either side stay apart; collapse_white_space later
    // merges repeated spaces.
    void start_tag(const std::string&, const std::vector<HtmlAttribute>&) override { words_.push_back(' '); }
    void end_tag(const std::string&) override { words_.push_back(' '); }
    void text(std::string_view data) override { words_.append(data); }
    // Script and style content arrives here and is dropped.
    void raw_text(std::string_view) override {}
    void other_markup() override { words_.push_back(' '); }
    const std::string& words() const { return words_; }

private:
    std::string words_;
};

}  // namespace

std::string strip_html(std::string_view html) {
    PlainWords words(html.size());
    tokenize_html(html, words, HtmlEnd::whole);
    return collapse_white_space(words.words());
}

}  // namespace vexo::readers
