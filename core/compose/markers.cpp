/*
 * Finds citation markers such as [12] and [K3] in model text, reads their numbers, and splits an
 * outline reply into section titles. Digits are read code point by code point with text::is_digit,
 * while positions and lengths stay in bytes. Marker search moves forward one byte at a time until
 * a marker matches, then jumps past its closing bracket.
 */
#include "compose/markers.hpp"

#include "common/text.hpp"

#include <climits>

namespace vexo::compose {

namespace {

// Length in bytes of the run of decimal digits starting at s[i].
std::size_t digit_run(std::string_view s, std::size_t i) {
    // Returns a byte length, so the caller can slice s with it directly.
    std::size_t end = i;
    while (end < s.size()) {
        std::size_t next = end;
        if (!text::is_digit(text::next_code_point(s, next))) break;
        end = next;
    }
    return end - i;
}

// A marker "[" + optional "K" + digits + "]" starting at s[i]; its digits' offset and length.
bool marker_at(std::string_view s, std::size_t i, bool keyword, std::size_t& digits, std::size_t& length) {
    // Requires i < s.size(); find_markers only calls it inside its loop.
    if (s[i] != '[') return false;
    std::size_t j = i + 1;
    if (keyword) {
        if (j >= s.size() || s[j] != 'K') return false;
        ++j;
    }
    std::size_t run = digit_run(s, j);
    // The closing bracket must follow the digits directly, so "[12 ]" and a trailing "[12" are not
    // markers.
    if (run == 0 || j + run >= s.size() || s[j + run] != ']') return false;
    digits = j;
    length = run;
    return true;
}

}  // namespace

std::vector<std::string> find_markers(std::string_view text, MarkerKind kind) {
    std::vector<std::string> found;
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t digits = 0, length = 0;
        bool matched = false;
        // Any tries [N] before [KN] at each position. Any keeps the whole marker, while the other
        // kinds keep only the digits.
        if (kind != MarkerKind::Keyword) matched = marker_at(text, i, false, digits, length);
        if (!matched && kind != MarkerKind::Numbered) matched = marker_at(text, i, true, digits, length);
        if (!matched) {
            ++i;
            continue;
        }
        std::size_t end = digits + length + 1;
        found.emplace_back(kind == MarkerKind::Any ? text.substr(i, end - i) : text.substr(digits, length));
        i = end;
    }
    return found;
}

long long digits_value(std::string_view digits) {
    long long value = 0;
    std::size_t i = 0;
    while (i < digits.size()) {
        int d = text::decimal_value(text::next_code_point(digits, i));
        // Saturates instead of overflowing, so a huge citation reads as LLONG_MAX and falls
        // outside any label range.
        if (value > (LLONG_MAX - d) / 10) return LLONG_MAX;
        value = value * 10 + d;
    }
    return value;
}

std::vector<long long> cited_numbers(std::string_view text) {
    std::vector<long long> numbers;
    for (const auto& digits : find_markers(text, MarkerKind::Numbered)) numbers.push_back(digits_value(digits));
    return numbers;
}

namespace {

// One or more digits, then "." or ")", then any whitespace, at the very start.
std::string_view drop_number_prefix(std::string_view line) {
    std::size_t run = digit_run(line, 0);
    // A line that is only digits, such as "12", is kept unchanged.
    if (run == 0 || run >= line.size() || (line[run] != '.' && line[run] != ')')) return line;
    return text::lstrip(line.substr(run + 1));
}

// One "-", "*" or "\u2022", then any whitespace, at the very start.
std::string_view drop_bullet_prefix(std::string_view line) {
    // Runs after the number is dropped, so "1. - Title" becomes "Title".
    for (std::string_view bullet : {"-", "*", "\u2022"})
        if (line.substr(0, bullet.size()) == bullet) return text::lstrip(line.substr(bullet.size()));
    return line;
}

}  // namespace

std::vector<std::string> parse_outline(std::string_view outline) {
    std::vector<std::string> titles;
    std::string_view rest = text::strip(outline);
    while (true) {
        std::size_t cut = rest.find('\n');
        std::string_view line = text::strip(rest.substr(0, cut));
        if (!line.empty()) {
            std::string_view title = text::strip(drop_bullet_prefix(drop_number_prefix(line)));
            std::size_t length = text::code_point_count(title);
            // Titles shorter than 3 or longer than 200 code points are dropped. For example, "1.
            // AB" yields nothing.
            if (length >= 3 && length <= 200) titles.emplace_back(title);
        }
        if (cut == std::string_view::npos) break;
        rest = rest.substr(cut + 1);
    }
    return titles;
}

}  // namespace vexo::compose
