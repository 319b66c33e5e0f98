// The core's one reading and one writing of hexadecimal digits: each edge of the digit ranges,
// and bytes written in either case.
#include <cstddef>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "check.hpp"
#include "common/hex.hpp"

using vexo::text::hex_byte_at;
using vexo::text::hex_digit_value;
using vexo::text::is_lower_hex_digit;
using vexo::text::hex_of;
using vexo::text::HexCase;

int main() {
    // The characters on each side of '0'-'9', 'A'-'F' and 'a'-'f'.
    const std::vector<std::pair<char, int>> digits = {
        {'/', -1}, {'0', 0},  {'9', 9},  {':', -1}, {'@', -1}, {'A', 10}, {'F', 15}, {'G', -1},
        {'`', -1}, {'a', 10}, {'f', 15}, {'g', -1}, {'\0', -1}, {'\xC3', -1}, {' ', -1},
    };
    for (const auto& [c, value] : digits)
        check(hex_digit_value(c) == value, std::string("value of digit ") + c + ": " + std::to_string(hex_digit_value(c)));
    for (const auto& [c, value] : digits) {
        const bool lower = value >= 0 && !(c >= 'A' && c <= 'F');
        check(is_lower_hex_digit(c) == lower, std::string("lower-case digit ") + c);
    }
    // An escape's two digits: both there and both digits, or no byte.
    const std::vector<std::tuple<std::string, std::size_t, int>> escapes = {
        {"%41", 1, 0x41}, {"%fF", 1, 0xFF}, {"%00", 1, 0}, {"%4", 1, -1}, {"%4g", 1, -1},
        {"%g4", 1, -1},   {"%41", 2, -1},   {"%41", 3, -1}, {"", 0, -1},   {"=C3=A9", 4, 0xA9},
    };
    for (const auto& [text, at, byte] : escapes)
        check(hex_byte_at(text, at) == byte, "byte at " + std::to_string(at) + " of " + text);
    check(hex_of("") == "", "no bytes, no digits");
    check(hex_of(std::string("\x00\x01\x7f\x80\xab\xff", 6)) == "00017f80abff", "lower case");
    check(hex_of(std::string("\x00\x01\x7f\x80\xab\xff", 6), HexCase::upper) == "00017F80ABFF", "upper case");
    return native_test::finish("hex_digits");
}
