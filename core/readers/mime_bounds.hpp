// Bounds on what GMime does with a message, so that its parse stays linear in the message's size.
// GMime parses every address field as it reads a message header (recursively: a chain of "g:"
// groups overflows the stack; in quadratic time in the field's addresses; and again for every
// earlier field of the same name each time another one is added), and it builds an object for
// every part before the reader can look at any of them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vexo::readers::mime_bounds {

// What GMime may parse as addresses in one message, counted over every address field of every
// header block in it (attached messages included). The readers only print raw values, so a field
// past the budget costs nothing visible.
constexpr std::size_t kAddressBytes = 8192;  // about 4,000 addresses: GMime takes ~0.1 s for them
constexpr std::size_t kAddressColons = 32;  // groups nest by colons
constexpr std::size_t kAddressFields = 64;

// The most lines that may open a part (each costs GMime an object of about 2 KB).
constexpr std::size_t kMaxPartLines = 50000;

// The length of the field name at the start of `line` as GMime reads it (no blank or control
// byte, then optional blanks, then ":"), or 0 when the line opens no field. `colon` is where the
// colon is.
std::size_t field_name_length(std::string_view line, std::size_t& colon);

// The message with the address fields past the budget renamed, so that GMime keeps them as
// plain fields; empty when every address field is within the budget.
std::string with_unparsed_address_fields(std::string_view bytes);

// A field name as the readers report it: the name GMime saw, less the renaming above.
std::string_view original_field_name(std::string_view name);

// How many lines begin with "--", each a possible part boundary: a bound on the parts GMime makes.
std::size_t part_line_count(std::string_view bytes);

}  // namespace vexo::readers::mime_bounds
