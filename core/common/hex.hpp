// Hexadecimal digits, the one reading and the one writing of them that every part of the core
// uses (escapes in addresses, names and RTF, digests, salts, references in markup).
#pragma once

#include <string>
#include <string_view>

namespace vexo::text {

// The value of a hexadecimal digit of either case, -1 for any other character.
int hex_digit_value(char c);
inline bool is_hex_digit(char c) { return hex_digit_value(c) >= 0; }
// The byte the two digits at `at` and `at + 1` of `text` write, -1 when either is missing or no
// hexadecimal digit: the reading of every escape (%hh, \xhh, =hh, \'hh).
int hex_byte_at(std::string_view text, std::size_t at);
// A digit as the writers below write it by default: 0-9 or a-f.
inline bool is_lower_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

enum class HexCase { lower, upper };

// Each byte as two hexadecimal digits ("\x01\xff" gives "01ff", or "01FF" in upper case).
std::string hex_of(std::string_view bytes, HexCase letters = HexCase::lower);
// The same, appended to `out`.
void append_hex(std::string& out, std::string_view bytes, HexCase letters = HexCase::lower);

}  // namespace vexo::text
