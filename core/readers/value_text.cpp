/*
 * Turns loaded values into Python's str() and repr() spellings, and reads Python's int() and
 * float() number texts. Both parsers copy digits through take_digits, which drops single
 * underscores, and both accept a text only when the whole stripped text is used. Dates convert to
 * and from a day count with 1970-01-01 as day 0; the date, time, offset and duration texts are
 * fixed-width snprintf forms.
 */
#include "readers/value_text.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <vector>

#include "common/json_writer.hpp"
#include "common/text.hpp"

namespace vexo::readers {

// NaN and the infinities are spelled here, before the JSON writer's float form, so that
// float_text(-INFINITY) gives "-inf" as Python's repr does.
std::string float_text(double x) {
    if (std::isnan(x)) return "nan";
    if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
    return json_writer::float_repr(x);
}

namespace {

// Digits with single "_" between them, as Python's int() and float() accept them.
bool take_digits(std::string_view s, std::size_t& i, std::string& out) {
    // Leaves i on the first character not taken and is true only when at least one digit was
    // taken. An underscore is skipped only after a digit of this call and before another digit, so
    // "1_000" gives "1000", while "_1", "1__0" and "1_" stop at an underscore, which the callers
    // then reject because i is not at the end.
    const std::size_t start = out.size();
    while (i < s.size()) {
        if (s[i] >= '0' && s[i] <= '9') {
            out.push_back(s[i++]);
        } else if (s[i] == '_' && out.size() > start && i + 1 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '9') {
            ++i;
        } else {
            break;
        }
    }
    return out.size() > start;
}

}  // namespace

// Example: " -00_12 " is stripped, the sign read, "0012" taken and the leading zeros cut, giving
// "-12". A text of only zeros gives "0", so "-0" loses its sign.
std::optional<std::string> integer_text(std::string_view written) {
    const std::string_view s = text::strip(written);
    std::size_t i = 0;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    std::string digits;
    if (!take_digits(s, i, digits) || i != s.size()) return std::nullopt;
    const auto first = digits.find_first_not_of('0');
    if (first == std::string::npos) return std::string("0");
    return (negative ? "-" : "") + digits.substr(first);
}

// Example: "ff" in base 16 turns the single limb 0 into 15, then into 15*16+15 = 255, giving
// "255". The "| 0x20" folds letters to lower case, so "FF" reads the same; empty digits give "0".
std::string decimal_from_digits(std::string_view digits, unsigned base) {
    // Little-endian limbs of 10^9: each digit multiplies the number by `base` and adds itself.
    constexpr std::uint32_t kLimb = 1'000'000'000;
    std::vector<std::uint32_t> limbs{0};
    for (const char c : digits) {
        const unsigned digit = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
        std::uint64_t carry = digit;
        for (auto& limb : limbs) {
            const std::uint64_t v = static_cast<std::uint64_t>(limb) * base + carry;
            limb = static_cast<std::uint32_t>(v % kLimb);
            carry = v / kLimb;
        }
        if (carry) limbs.push_back(static_cast<std::uint32_t>(carry));
    }
    // The top limb is written unpadded and each lower limb as nine digits: limbs {5, 1} give
    // "1000000005".
    std::string out = std::to_string(limbs.back());
    char buf[16];
    for (std::size_t i = limbs.size() - 1; i-- > 0;) {
        std::snprintf(buf, sizeof buf, "%09u", limbs[i]);
        out += buf;
    }
    return out;
}

// "inf", "infinity" and "nan" match in any case, and "-nan" gives the same NaN as "nan". Otherwise
// "5." and ".5" pass but "." does not, and an exponent needs digits.
std::optional<double> parse_python_float(std::string_view written) {
    const std::string_view s = text::strip(written);
    std::size_t i = 0;
    std::string clean;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) clean.push_back(s[i++]);
    const std::string word = text::lower(s.substr(i));
    if (word == "inf" || word == "infinity") return clean == "-" ? -INFINITY : INFINITY;
    if (word == "nan") return NAN;
    const bool whole = take_digits(s, i, clean);
    bool fraction = false;
    if (i < s.size() && s[i] == '.') {
        clean.push_back(s[i++]);
        fraction = take_digits(s, i, clean);
    }
    if (!whole && !fraction) return std::nullopt;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        clean.push_back(s[i++]);
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) clean.push_back(s[i++]);
        if (!take_digits(s, i, clean)) return std::nullopt;
    }
    if (i != s.size()) return std::nullopt;
    // from_chars takes no leading '+', so it is skipped; clean holds at least one digit here.
    const char* begin = clean.data() + (clean[0] == '+' ? 1 : 0);
    double value = 0;
    const auto result = std::from_chars(begin, clean.data() + clean.size(), value);
    // Example: "1e999" gives inf because its exponent has no '-', and "-1e-999" gives -0.0.
    if (result.ec == std::errc::result_out_of_range) {
        // Python saturates: an exponent too large gives infinity, too small gives zero.
        const auto e = clean.find_first_of("eE");
        const bool big = e != std::string::npos && clean[e + 1] != '-';
        const bool negative = clean[0] == '-';
        value = big ? (negative ? -INFINITY : INFINITY) : (negative ? -0.0 : 0.0);
    } else if (result.ec != std::errc()) {
        return std::nullopt;
    }
    return value;
}

// Years are counted from March, so 29 February is a year's last day, and era is floored for
// negative years too. Traced for 1970-01-01: y becomes 1969, era 4, yoe 369, doy 306, doe 135080,
// and 4*146097 + 135080 - 719468 = 0.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// This inverts days_from_civil. Day 0 is shifted to 0000-03-01 and split into eras of 146097 days.
// The month is counted from March, and January and February add one to the year.
CivilDate civil_from_days(std::int64_t z) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    return {y + (m <= 2), m, d};
}

// The year is padded to four digits: year 5 gives "0005".
std::string date_text(std::int64_t year, unsigned month, unsigned day) {
    char buf[48];
    std::snprintf(buf, sizeof buf, "%04lld-%02u-%02u", static_cast<long long>(year), month, day);
    return buf;
}

// Example: (9, 5, 0, 500) gives "09:05:00.000500".
std::string time_text(unsigned hour, unsigned minute, unsigned second, unsigned microsecond) {
    char buf[48];
    if (microsecond)
        std::snprintf(buf, sizeof buf, "%02u:%02u:%02u.%06u", hour, minute, second, microsecond);
    else
        std::snprintf(buf, sizeof buf, "%02u:%02u:%02u", hour, minute, second);
    return buf;
}

// Example: -330 gives "-05:30".
std::string offset_text(int offset_minutes) {
    const char sign = offset_minutes < 0 ? '-' : '+';
    const int magnitude = std::abs(offset_minutes);
    char buf[16];
    std::snprintf(buf, sizeof buf, "%c%02d:%02d", sign, magnitude / 60, magnitude % 60);
    return buf;
}

std::string duration_text(std::int64_t microseconds) {
    constexpr std::int64_t kDay = 86'400'000'000LL;
    // Days are floored as in Python's timedelta, which keeps the clock part positive: -1
    // microsecond gives days -1 and a rest one microsecond short of a day, written "-1 day,
    // 23:59:59.999999".
    std::int64_t days = microseconds / kDay;
    std::int64_t rest = microseconds % kDay;
    if (rest < 0) {
        rest += kDay;
        --days;
    }
    const auto seconds = rest / 1'000'000;
    const auto micro = static_cast<unsigned>(rest % 1'000'000);
    char buf[64];
    if (micro)
        std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld.%06u", static_cast<long long>(seconds / 3600),
                      static_cast<long long>(seconds / 60 % 60), static_cast<long long>(seconds % 60), micro);
    else
        std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", static_cast<long long>(seconds / 3600),
                      static_cast<long long>(seconds / 60 % 60), static_cast<long long>(seconds % 60));
    // With no whole days only the clock is written, so 90 seconds gives "0:01:30".
    if (!days) return buf;
    return std::to_string(days) + (days == 1 || days == -1 ? " day, " : " days, ") + buf;
}

}  // namespace vexo::readers
