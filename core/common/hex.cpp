/*
 * Reads and writes hexadecimal. Digits of either case are read one at a time, or as a pair that
 * makes one byte, and each byte is written as two digits, high half first.
 */
#include "common/hex.hpp"

namespace vexo::text {

int hex_digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

int hex_byte_at(std::string_view text, std::size_t at) {
    // Both digits must lie inside text: with size 3, at 1 reads the last two, while at 2 has only
    // one.
    if (at + 1 >= text.size()) return -1;
    const int high = hex_digit_value(text[at]), low = hex_digit_value(text[at + 1]);
    return high < 0 || low < 0 ? -1 : high * 16 + low;
}

void append_hex(std::string& out, std::string_view bytes, HexCase letters) {
    const char* digits = letters == HexCase::lower ? "0123456789abcdef" : "0123456789ABCDEF";
    out.reserve(out.size() + bytes.size() * 2);
    for (char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        out += digits[byte >> 4];
        out += digits[byte & 15];
    }
}

std::string hex_of(std::string_view bytes, HexCase letters) {
    std::string out;
    append_hex(out, bytes, letters);
    return out;
}

}  // namespace vexo::text
