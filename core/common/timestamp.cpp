/*
 * Formats a system clock time as an ISO 8601 UTC string with microsecond precision, and checks
 * text for exactly that shape. iso_utc splits the time into whole seconds and a fraction, formats
 * the calendar fields through gmtime_r, and appends the fraction only when it is non-zero.
 * is_iso_utc accepts only the two lengths that formatting can produce, then checks each field's
 * range, leap days included.
 */
#include "common/timestamp.hpp"

#include <cstdio>
#include <ctime>

namespace vexo::timestamp {

std::string iso_utc(std::chrono::system_clock::time_point when) {
    using namespace std::chrono;
    auto micros = duration_cast<microseconds>(when.time_since_epoch()).count();
    auto seconds = micros / 1000000;
    auto fraction = micros % 1000000;
    // Division truncates toward zero, so a time before the epoch leaves a negative remainder;
    // borrowing one second keeps the fraction in 0..999999, e.g. -1500000 µs becomes -2 s and
    // 500000.
    if (fraction < 0) {
        fraction += 1000000;
        seconds -= 1;
    }
    std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[64];
    int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                          tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    // n is the length written so far, so each later part lands right after the one before it.
    if (fraction) n += std::snprintf(buf + n, sizeof buf - n, ".%06lld", static_cast<long long>(fraction));
    std::snprintf(buf + n, sizeof buf - n, "+00:00");
    return buf;
}

std::string now_iso_utc() { return iso_utc(std::chrono::system_clock::now()); }

namespace {

// The number of `width` digits at text[at], or -1.
int digits_at(std::string_view text, std::size_t at, std::size_t width) {
    if (at + width > text.size()) return -1;
    int n = 0;
    for (std::size_t i = at; i < at + width; ++i) {
        if (text[i] < '0' || text[i] > '9') return -1;
        n = n * 10 + (text[i] - '0');
    }
    return n;
}

// Gregorian rule: 1900 is not a leap year, 2000 is.
bool leap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

}  // namespace

bool is_iso_utc(std::string_view text) {
    constexpr std::string_view kOffset = "+00:00";
    // "YYYY-MM-DDTHH:MM:SS", then ".ffffff" unless the microseconds are zero, then the offset.
    if (text.size() != 25 && text.size() != 32) return false;
    if (text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' || text[16] != ':') return false;
    int year = digits_at(text, 0, 4), month = digits_at(text, 5, 2), day = digits_at(text, 8, 2);
    int hour = digits_at(text, 11, 2), minute = digits_at(text, 14, 2), second = digits_at(text, 17, 2);
    if (year < 1 || month < 1 || month > 12 || day < 1 || hour < 0 || hour > 23 || minute < 0 || minute > 59 ||
        second < 0 || second > 59)
        return false;
    static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The bool adds one day to February in a leap year, so 2024-02-29 passes and 2023-02-29 fails.
    if (day > kDays[month - 1] + (month == 2 && leap(year))) return false;
    // A written fraction of 000000 is refused, since iso_utc leaves the fraction out instead.
    if (text.size() == 32 && (text[19] != '.' || digits_at(text, 20, 6) <= 0)) return false;
    return text.substr(text.size() - kOffset.size()) == kOffset;
}

}  // namespace vexo::timestamp
