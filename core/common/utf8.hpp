// Strict UTF-8 checks and repairs for bytes that come from files and libraries: Python's strict
// UTF-8 codec is the reference (no overlong forms, no encoded surrogates, nothing above U+10FFFF).
#pragma once

#include <string>
#include <string_view>

namespace vexo::utf8 {

// True when every byte sequence is well-formed UTF-8.
bool is_valid(std::string_view bytes);
// The length of the sequence at bytes[i]: a well-formed character (valid true), or the maximal
// ill-formed subpart that one U+FFFD replaces (valid false), at least 1 byte.
std::size_t sequence_length(std::string_view bytes, std::size_t i, bool& valid);
// The well-formed characters of two to four bytes and the maximal ill-formed subparts the bytes
// hold (each subpart one U+FFFD when repaired).
struct SequenceCounts {
    std::size_t multi_byte = 0;
    std::size_t ill_formed = 0;
};
SequenceCounts count_sequences(std::string_view bytes);
// The text with every maximal ill-formed subpart replaced by one U+FFFD, as the host's codec
// replaces (returns a copy when already valid).
std::string repaired(std::string_view bytes);
// Appends `bytes` to `out` repaired as above, without a copy when they are already valid.
void append_repaired(std::string& out, std::string_view bytes);

// Text a converter wrote (iconv), which may hold code points outside Unicode (surrogates, values
// above U+10FFFF, in UTF-8's old five- and six-byte forms): each becomes one U+FFFD, as the host's
// codecs replace one bad code unit; any other ill-formed part is repaired as above.
std::string repaired_code_points(std::string_view bytes);
// UTF-16 code units as UTF-8; a lone surrogate becomes U+FFFD.
std::string from_utf16(const unsigned short* units, std::size_t count);

}  // namespace vexo::utf8
