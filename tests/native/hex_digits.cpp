// The core's one reading and one writing of hexadecimal digits: each edge of the digit ranges,
// and bytes written in either case.
#include <string>
#include <utility>
#include <vector>

#include "check.hpp"
#include "common/hex.hpp"

using vexo::text::hex_digit_value;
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
    check(hex_of("") == "", "no bytes, no digits");
    check(hex_of(std::string("\x00\x01\x7f\x80\xab\xff", 6)) == "00017f80abff", "lower case");
    check(hex_of(std::string("\x00\x01\x7f\x80\xab\xff", 6), HexCase::upper) == "00017F80ABFF", "upper case");
    return native_test::finish("hex_digits");
}
