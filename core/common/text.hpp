// Text rules shared by every subsystem, kept as the Python host defines them: whitespace,
// word characters (the \w of Python's re), lower-casing, splitting and stripping, rounding
// and number formatting. Offsets and lengths count code points, as Python strings do.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vexo::text {

// UTF-8 <-> code points. Invalid bytes decode to U+FFFD.
std::u32string decode_utf8(std::string_view s);
void append_utf8(std::string& out, char32_t cp);
std::string encode_utf8(std::u32string_view s);
// Decodes one code point starting at s[i] and advances i.
char32_t next_code_point(std::string_view s, std::size_t& i);
std::size_t code_point_count(std::string_view s);
// The substring of code points [start, start + count) (count clipped to the end).
std::string code_point_substr(std::string_view s, std::size_t start, std::size_t count = std::string::npos);

// str.isspace()
bool is_space(char32_t cp);
// A character of re's \w for str patterns: alphanumeric or underscore.
bool is_word_char(char32_t cp);
// str.isalnum() of one character.
bool is_alnum(char32_t cp);
bool is_alpha(char32_t cp);
bool is_upper(char32_t cp);
bool is_digit(char32_t cp);
// int() of one decimal digit (any script's), or -1 for a character that is not one.
int decimal_value(char32_t cp);

// str.lower() / str.upper(), including the multi-character mappings Python applies.
std::string lower(std::string_view s);
std::string upper(std::string_view s);

// str.split() with no separator: runs of whitespace separate, empty pieces dropped.
std::vector<std::string_view> split_whitespace(std::string_view s);
// str.strip() / lstrip() / rstrip() with no argument.
std::string_view strip(std::string_view s);
std::string_view lstrip(std::string_view s);
std::string_view rstrip(std::string_view s);

// separator.join(parts)
std::string join(const std::vector<std::string>& parts, std::string_view separator);

// round(x, ndigits): correctly rounded, halves to even (on the exact binary value).
double py_round(double x, int ndigits);
// f"{x:.{decimals}f}"
std::string format_fixed(double x, int decimals);
// f"{n:,}"
std::string format_thousands(long long n);

// A name a caller gives (a source, a user, an organisation, a key) holds no control character
// and nothing invisible:
//   - C0 and DEL (a NUL ends a C string early; a newline or an escape sequence can be neither
//     typed nor shown), C1 (U+0080-U+009F, which some terminals obey as C0's escapes) and the
//     line and paragraph separators U+2028 and U+2029;
//   - Unicode's default-ignorable code points (Default_Ignorable_Code_Point: the bidirectional
//     controls and marks, U+200B, U+2060-U+206F, U+FEFF, U+00AD, the Hangul fillers, the tag
//     characters...) and the interlinear annotation characters U+FFF9-U+FFFB: they render as
//     nothing, so two names that look the same would differ, and an override shows "admin"
//     reversed in a table or a log.
// Real names need some invisible characters, which stay: the joiners U+200C and U+200D (scripts
// and emoji sequences), the variation selectors (U+180B-U+180D, U+180F, U+FE00-U+FE0F,
// U+E0100-U+E01EF) and the tag characters of a well-formed emoji tag sequence (a symbol, maybe
// with U+FE0F or a skin tone, then tags U+E0020-U+E007E, then U+E007F: the flag of Scotland).
// A tag character anywhere else is refused, and so is every tag of a malformed sequence.
// `name_refusals` gives the positions (indices into the code points) of what a name may not
// hold, in order; `control_character_problem` says "<what> must not hold control characters (it
// holds U+0085)" for the first one found, or none.
std::vector<std::size_t> name_refusals(std::u32string_view name);
std::optional<std::string> control_character_problem(std::string_view what, std::string_view name);

// Hex digests of UTF-8 bytes.
std::string md5_hex(std::string_view data);
std::string sha256_hex(std::string_view data);

}  // namespace vexo::text
