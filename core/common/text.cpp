/*
 * Python's string rules over UTF-8 bytes: every routine walks its input with next_code_point,
 * which decodes one code point and moves a byte offset the caller holds. Because of that,
 * split_whitespace, the strips and code_point_substr can return slices of the input cut at code
 * point boundaries. Character classes come from utf8proc's general categories, with ASCII answered
 * directly. Case mapping adds Python's multi-character and final-sigma cases on top of utf8proc's
 * one-to-one maps. Name checks run on the decoded code points, and hashing and number formatting
 * go through OpenSSL and printf. No state is kept between calls.
 */
#include "common/text.hpp"

#include <openssl/evp.h>
#include <utf8proc.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "common/hex.hpp"

namespace vexo::text {

// Needs i < s.size(). A lead byte sets the number of continuation bytes, and its mask keeps only
// its payload bits (0x1F, 0x0F or 0x07). For "é" (C3 A9): extra = 1, cp = 0x03, then (0x03 << 6) |
// 0x29 = 0xE9.
char32_t next_code_point(std::string_view s, std::size_t& i) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = byte(i);
    if (c < 0x80) {
        ++i;
        return c;
    }
    int extra = (c >= 0xF0 && c < 0xF8) ? 3 : (c >= 0xE0) ? 2 : (c >= 0xC2 && c < 0xE0) ? 1 : -1;
    if (extra < 0) {
        ++i;
        return 0xFFFD;
    }
    char32_t cp = c & (0x3F >> extra);
    for (int k = 1; k <= extra; ++k) {
        // A sequence that is cut short or broken gives U+FFFD and uses up only its lead byte, so
        // the bytes after it are decoded again on their own.
        if (i + k >= s.size() || (byte(i + k) & 0xC0) != 0x80) {
            ++i;
            return 0xFFFD;
        }
        cp = (cp << 6) | (byte(i + k) & 0x3F);
    }
    i += extra + 1;
    return cp;
}

std::u32string decode_utf8(std::string_view s) {
    std::u32string out;
    // Every code point takes at least one byte, so the byte count is an upper bound on the size.
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) out.push_back(next_code_point(s, i));
    return out;
}

// One to four bytes by range. For example U+20AC becomes E2 82 AC: 0xE0 | 0x2, 0x80 | 0x02 and
// 0x80 | 0x2C.
void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

std::string encode_utf8(std::u32string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char32_t cp : s) append_utf8(out, cp);
    return out;
}

// Counts the bytes that are not continuation bytes (10xxxxxx), so no decoding is done. On
// well-formed UTF-8 this is the number of code points.
std::size_t code_point_count(std::string_view s) {
    std::size_t n = 0;
    for (unsigned char c : s) n += (c & 0xC0) != 0x80;
    return n;
}

// A start past the end gives an empty string, and the default count runs to the end. The result is
// the input's own bytes, so invalid bytes are copied as they are and not replaced by U+FFFD.
std::string code_point_substr(std::string_view s, std::size_t start, std::size_t count) {
    std::size_t i = 0, cp = 0;
    while (i < s.size() && cp < start) {
        next_code_point(s, i);
        ++cp;
    }
    std::size_t begin = i, taken = 0;
    while (i < s.size() && taken < count) {
        next_code_point(s, i);
        ++taken;
    }
    return std::string(s.substr(begin, i - begin));
}

bool is_space(char32_t cp) {
    switch (cp) {
        // 0x1C-0x1F are the information separators, which str.isspace also counts.
        case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x1C: case 0x1D: case 0x1E:
        case 0x1F: case 0x20: case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
        case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return cp >= 0x2000 && cp <= 0x200A;
    }
}

static utf8proc_category_t category(char32_t cp) {
    return utf8proc_category(static_cast<utf8proc_int32_t>(cp));
}

bool is_alpha(char32_t cp) {
    // OR-ing 0x20 folds A-Z onto a-z (0x41 | 0x20 = 0x61), so a single range test covers both
    // cases.
    if (cp < 0x80) return (cp | 0x20) >= 'a' && (cp | 0x20) <= 'z';
    switch (category(cp)) {
        case UTF8PROC_CATEGORY_LU: case UTF8PROC_CATEGORY_LL: case UTF8PROC_CATEGORY_LT:
        case UTF8PROC_CATEGORY_LM: case UTF8PROC_CATEGORY_LO:
            return true;
        default:
            return false;
    }
}

bool is_digit(char32_t cp) {
    if (cp < 0x80) return cp >= '0' && cp <= '9';
    return category(cp) == UTF8PROC_CATEGORY_ND;
}

int decimal_value(char32_t cp) {
    if (cp < 0x80) return cp >= '0' && cp <= '9' ? static_cast<int>(cp - '0') : -1;
    if (!is_digit(cp)) return -1;
    // Decimal digits come in runs of ten from 0 to 9; adjacent runs repeat the count.
    char32_t start = cp;
    while (start > 0 && is_digit(start - 1)) --start;
    // Example: U+0663 (Arabic-Indic three) walks back to U+0660, and 0x663 - 0x660 = 3.
    return static_cast<int>((cp - start) % 10);
}

bool is_alnum(char32_t cp) {
    if (cp < 0x80) return is_alpha(cp) || is_digit(cp);
    if (is_alpha(cp)) return true;
    auto c = category(cp);
    // Beyond ASCII, str.isalnum also counts letter numbers (Nl) and other numbers (No), not only
    // decimal digits.
    return c == UTF8PROC_CATEGORY_ND || c == UTF8PROC_CATEGORY_NL || c == UTF8PROC_CATEGORY_NO;
}

bool is_word_char(char32_t cp) { return cp == '_' || is_alnum(cp); }

bool is_upper(char32_t cp) {
    if (cp < 0x80) return cp >= 'A' && cp <= 'Z';
    return category(cp) == UTF8PROC_CATEGORY_LU || category(cp) == UTF8PROC_CATEGORY_LT;
}

// Unicode's Cased property: upper, lower and title case letters, and the few others that carry
// case (Other_Lowercase, Other_Uppercase: modifier letters, circled and Roman-numeral letters).
static bool is_cased(char32_t cp) {
    if (cp < 0x80) return is_alpha(cp);
    auto c = category(cp);
    if (c == UTF8PROC_CATEGORY_LU || c == UTF8PROC_CATEGORY_LL || c == UTF8PROC_CATEGORY_LT) return true;
    static constexpr std::pair<char32_t, char32_t> kOtherCased[] = {
        {0xAA, 0xAA},       {0xBA, 0xBA},       {0x2B0, 0x2B8},     {0x2C0, 0x2C1},     {0x2E0, 0x2E4},
        {0x345, 0x345},     {0x37A, 0x37A},     {0x10FC, 0x10FC},   {0x1D2C, 0x1D6A},   {0x1D78, 0x1D78},
        {0x1D9B, 0x1DBF},   {0x2071, 0x2071},   {0x207F, 0x207F},   {0x2090, 0x209C},   {0x2160, 0x217F},
        {0x24B6, 0x24E9},   {0x2C7C, 0x2C7D},   {0xA69C, 0xA69D},   {0xA770, 0xA770},   {0xA7F2, 0xA7F4},
        {0xA7F8, 0xA7F9},   {0xAB5C, 0xAB5F},   {0xAB69, 0xAB69},   {0x10780, 0x10780}, {0x10783, 0x10785},
        {0x10787, 0x107B0}, {0x107B2, 0x107BA}, {0x1E030, 0x1E06D}, {0x1F130, 0x1F149}, {0x1F150, 0x1F169},
        {0x1F170, 0x1F189},
    };
    // A linear scan of the 31 ranges, reached only for non-ASCII characters outside Lu, Ll and Lt.
    for (auto [first, last] : kOtherCased)
        if (cp >= first && cp <= last) return true;
    return false;
}

// Unicode's Case_Ignorable property: marks, format characters, modifier letters and symbols, and
// the word-inner punctuation (apostrophes, full stop, colon, middle dot).
static bool is_case_ignorable(char32_t cp) {
    switch (cp) {
        // '^' (0x5E) and '`' (0x60) are modifier symbols, listed here because ASCII returns before
        // the category test below.
        case 0x27: case 0x2E: case 0x3A: case 0x5E: case 0x60: case 0xB7: case 0x387: case 0x55F:
        case 0x5F4: case 0x2018: case 0x2019: case 0x2024: case 0x2027: case 0xFE13: case 0xFE52:
        case 0xFE55: case 0xFF07: case 0xFF0E: case 0xFF1A:
            return true;
        default:
            break;
    }
    if (cp < 0x80) return false;
    auto c = category(cp);
    return c == UTF8PROC_CATEGORY_MN || c == UTF8PROC_CATEGORY_ME || c == UTF8PROC_CATEGORY_CF ||
           c == UTF8PROC_CATEGORY_LM || c == UTF8PROC_CATEGORY_SK;
}

// Python's final-sigma rule: a capital sigma lowers to the final form when the nearest character
// before it that is not case-ignorable is cased, and the nearest one after it is not.
static bool is_final_sigma(bool cased_before, std::string_view s, std::size_t after) {
    // The end of the string counts as not cased, so a sigma that is last in the string, or
    // followed only by ignorable characters, takes the final form.
    if (!cased_before) return false;
    while (after < s.size()) {
        char32_t cp = next_code_point(s, after);
        if (!is_case_ignorable(cp)) return !is_cased(cp);
    }
    return true;
}

std::string lower(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    // Starts false, so a sigma at the very start lowers to σ.
    bool cased_before = false;  // the last character that is not case-ignorable is cased
    while (i < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            // ASCII fast path. It still has to keep cased_before current, so that a sigma after an
            // ASCII letter (e.g. "AΣ") takes the final form.
            out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
            if (!is_case_ignorable(c)) cased_before = is_alpha(c);
            ++i;
            continue;
        }
        char32_t cp = next_code_point(s, i);
        if (cp == 0x130) {  // capital I with dot above lowers to i + combining dot
            // Python's full mapping gives two code points here, which a one-to-one mapping cannot
            // give.
            out += "i\xCC\x87";
        } else if (cp == 0x3A3) {
            // Example: in "ΟΔΟΣ" the last Σ follows a cased Ο and nothing follows it, so it
            // becomes ς. In "ΣΑ" it becomes σ.
            append_utf8(out, is_final_sigma(cased_before, s, i) ? 0x3C2 : 0x3C3);
        } else {
            append_utf8(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(cp))));
        }
        if (!is_case_ignorable(cp)) cased_before = is_cased(cp);
    }
    return out;
}

std::string upper(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        char32_t cp = next_code_point(s, i);
        // ß uppercases to two letters, which utf8proc_toupper, mapping one code point to one,
        // cannot give.
        if (cp == 0xDF) {
            out += "SS";
            continue;
        }
        append_utf8(out, static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(cp))));
    }
    return out;
}

std::vector<std::string_view> split_whitespace(std::string_view s) {
    std::vector<std::string_view> parts;
    std::size_t i = 0, start = std::string_view::npos;
    while (i < s.size()) {
        // Byte offset before decoding: pieces are cut in bytes, and they are views into s that
        // live only as long as s does.
        std::size_t here = i;
        char32_t cp = next_code_point(s, i);
        if (is_space(cp)) {
            if (start != std::string_view::npos) parts.push_back(s.substr(start, here - start));
            start = std::string_view::npos;
        } else if (start == std::string_view::npos) {
            start = here;
        }
    }
    if (start != std::string_view::npos) parts.push_back(s.substr(start));
    return parts;
}

std::string_view lstrip(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        std::size_t here = i;
        if (!is_space(next_code_point(s, i))) return s.substr(here);
    }
    // All-whitespace input gives an empty view at the end of s.
    return s.substr(s.size());
}

std::string_view rstrip(std::string_view s) {
    std::size_t end = 0, i = 0;
    while (i < s.size()) {
        char32_t cp = next_code_point(s, i);
        // end is the byte just past the last non-space code point, so it stays 0 when every code
        // point is a space.
        if (!is_space(cp)) end = i;
    }
    return s.substr(0, end);
}

std::string_view strip(std::string_view s) { return rstrip(lstrip(s)); }

namespace {

bool in(char32_t cp, char32_t first, char32_t last) { return cp >= first && cp <= last; }

bool is_default_ignorable(char32_t cp) {
    // utf8proc describes assigned characters only; the property also holds the unassigned code
    // points Unicode sets aside for future invisible characters.
    return utf8proc_get_property(static_cast<utf8proc_int32_t>(cp))->ignorable || cp == 0x2065 ||
           in(cp, 0xFFF0, 0xFFF8) || cp == 0xE0000 || in(cp, 0xE0002, 0xE001F) || in(cp, 0xE0080, 0xE00FF) ||
           in(cp, 0xE01F0, 0xE0FFF);
}

bool is_kept_invisible(char32_t cp) {
    return cp == 0x200C || cp == 0x200D || in(cp, 0x180B, 0x180D) || cp == 0x180F || in(cp, 0xFE00, 0xFE0F) ||
           in(cp, 0xE0100, 0xE01EF);
}

bool is_tag(char32_t cp) { return in(cp, 0xE0020, 0xE007F); }
constexpr char32_t kCancelTag = 0xE007F;

// Refused wherever it stands (tags are judged by their sequence).
bool is_refused_alone(char32_t cp) {
    // C0, DEL, C1, the line and paragraph separators and the interlinear annotation characters.
    // Tags go to the sequence check, and the kept joiners and selectors are let through.
    if (cp < 0x20 || in(cp, 0x7F, 0x9F) || cp == 0x2028 || cp == 0x2029 || in(cp, 0xFFF9, 0xFFFB)) return true;
    return !is_tag(cp) && !is_kept_invisible(cp) && is_default_ignorable(cp);
}

// Whether the tags from `first` follow an emoji: a symbol, maybe shown as emoji or given a tone.
bool tags_have_a_base(std::u32string_view name, std::size_t first) {
    std::size_t at = first;
    // Steps back over at most one U+FE0F or skin-tone modifier (U+1F3FB-U+1F3FF) to reach the
    // base.
    if (at > 0 && (name[at - 1] == 0xFE0F || in(name[at - 1], 0x1F3FB, 0x1F3FF))) --at;
    return at > 0 && utf8proc_category(static_cast<utf8proc_int32_t>(name[at - 1])) == UTF8PROC_CATEGORY_SO;
}

// Whether the tags [first, end) (a run of tag characters) are a tag sequence's spec and its end.
bool is_well_formed_tag_run(std::u32string_view name, std::size_t first, std::size_t end) {
    // At least one spec tag plus the cancel tag, which must come last and nowhere earlier in the
    // run.
    if (end - first < 2 || name[end - 1] != kCancelTag || !tags_have_a_base(name, first)) return false;
    for (std::size_t k = first; k + 1 < end; ++k)
        if (name[k] == kCancelTag) return false;
    return true;
}

}  // namespace

std::vector<std::size_t> name_refusals(std::u32string_view name) {
    std::vector<std::size_t> refused;
    for (std::size_t i = 0; i < name.size();) {
        if (!is_tag(name[i])) {
            if (is_refused_alone(name[i])) refused.push_back(i);
            ++i;
            continue;
        }
        // The run is maximal: every consecutive tag is judged as one sequence.
        std::size_t end = i;
        while (end < name.size() && is_tag(name[end])) ++end;
        if (!is_well_formed_tag_run(name, i, end))
            for (std::size_t k = i; k < end; ++k) refused.push_back(k);
        i = end;
    }
    return refused;
}

std::optional<std::string> control_character_problem(std::string_view what, std::string_view name) {
    const bool printable_ascii = std::all_of(name.begin(), name.end(), [](char c) {
        return static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x7F;
    });
    // Printable ASCII cannot hold anything refused, so the check skips decoding.
    if (printable_ascii) return std::nullopt;  // most names, and every row of a large restore
    const std::u32string code_points = decode_utf8(name);
    const std::vector<std::size_t> refused = name_refusals(code_points);
    if (refused.empty()) return std::nullopt;
    char code[16];
    // %04X pads to at least four digits; a tag prints as five, e.g. U+E0067.
    std::snprintf(code, sizeof code, "U+%04X", static_cast<unsigned>(code_points[refused.front()]));
    return std::string(what) + " must not hold control characters (it holds " + code + ")";
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
    std::size_t size = 0;
    // Reserves one separator more than needed. An empty list reserves 0 and gives "".
    for (const auto& part : parts) size += part.size() + separator.size();
    std::string out;
    out.reserve(size);
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out += separator;
        out += parts[i];
    }
    return out;
}

double py_round(double x, int ndigits) {
    if (!std::isfinite(x)) return x;
    char buf[512];
    // printf rounds the exact binary value, so 2.675 (stored as 2.67499999...) prints as "2.67",
    // as Python's round gives. A negative ndigits is treated as 0.
    std::snprintf(buf, sizeof buf, "%.*f", ndigits < 0 ? 0 : ndigits, x);
    return std::strtod(buf, nullptr);
}

std::string format_fixed(double x, int decimals) {
    // Spelled as Python prints them; printf may write "-nan" for a NaN with its sign bit set.
    if (std::isnan(x)) return "nan";
    if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
    char buf[512];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, x);
    return buf;
}

std::string format_thousands(long long n) {
    // -(n + 1) + 1ULL avoids overflow at LLONG_MIN: -(-9223372036854775807) + 1 =
    // 9223372036854775808 as unsigned.
    std::string digits = std::to_string(n < 0 ? -(n + 1) + 1ULL : static_cast<unsigned long long>(n));
    std::string out;
    int count = 0;
    // Works on reversed digits: 1234567 becomes "7654321", then "765,432,1", and reversing at the
    // end gives "1,234,567". The minus sign is pushed last so it ends up first.
    for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
        if (count && count % 3 == 0) out.push_back(',');
        out.push_back(*it);
        ++count;
    }
    if (n < 0) out.push_back('-');
    return std::string(out.rbegin(), out.rend());
}

static std::string digest_hex(const EVP_MD* md, std::string_view data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // len receives the digest's size, 16 bytes for MD5 and 32 for SHA-256, so the hex string is
    // twice that long.
    EVP_Digest(data.data(), data.size(), out, &len, md, nullptr);
    return hex_of(std::string_view(reinterpret_cast<const char*>(out), len));
}

std::string md5_hex(std::string_view data) { return digest_hex(EVP_md5(), data); }
std::string sha256_hex(std::string_view data) { return digest_hex(EVP_sha256(), data); }

}  // namespace vexo::text
