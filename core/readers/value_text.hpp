// The standard text form of values that are not text, shared by the readers that write loaded
// values (spreadsheets, JSON, YAML, TOML): Python's str() of the value each format loads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vexo::readers {

// repr() of a float: shortest round-trip digits; "nan", "inf", "-inf".
std::string float_text(double x);
// An integer written in any of Python's int() spellings (sign, blanks around it, "_" between
// digits) as plain decimal; none when the text is not an integer.
std::optional<std::string> integer_text(std::string_view written);
// Digits of `base` (2 to 16, already checked) as a decimal text of any length.
std::string decimal_from_digits(std::string_view digits, unsigned base);
// Python's float() of a text; none when it is not a number.
std::optional<double> parse_python_float(std::string_view written);

struct CivilDate {
    std::int64_t year;
    unsigned month;
    unsigned day;
};
// Days since 1970-01-01 and back.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d);
CivilDate civil_from_days(std::int64_t days);

std::string date_text(std::int64_t year, unsigned month, unsigned day);
// HH:MM:SS, then ".ffffff" when the microseconds are not zero.
std::string time_text(unsigned hour, unsigned minute, unsigned second, unsigned microsecond);
// "+HH:MM" / "-HH:MM" for an offset in minutes.
std::string offset_text(int offset_minutes);
// str() of a timedelta of that many microseconds: "[D day[s], ]H:MM:SS[.ffffff]".
std::string duration_text(std::int64_t microseconds);

}  // namespace vexo::readers
