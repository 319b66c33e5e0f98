// Bounds on what GMime does with a message, so that its parse stays linear in the message's size.
// GMime parses every address field as it reads a message header: recursively (a chain of "g:"
// groups overflows the stack), in quadratic time in the field's addresses, and again for every
// earlier field of the same name each time another one is added. The readers only print raw
// header values, so GMime is given no address field to parse at all: each one is handed over
// under a name GMime keeps as a plain field. GMime also builds an object for every part before
// the reader can look at any of them, so the parts are bounded too.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vexo::readers::mime_bounds {

// Replaces the first byte of a hidden field's name: a byte GMime accepts in a name, so the line
// stays a field, and the name no longer one GMime parses.
constexpr char kHiddenMark = '~';

// The most lines that may open a part (each costs GMime an object of about 2 KB).
constexpr std::size_t kMaxPartLines = 50000;

// The line that starts at `pos`, with its line feed when it has one.
std::string_view line_at(std::string_view bytes, std::size_t pos);

// The length of the field name at the start of `line` as GMime reads it (no blank or control
// byte, then optional blanks, then ":"), or 0 when the line opens no field.
std::size_t field_name_length(std::string_view line);

// Where every line starts that GMime would read as an address field if it stood in a header block,
// wherever it stands (in a body too: which lines are headers is GMime's to say), in order.
std::vector<std::size_t> address_field_starts(std::string_view bytes);

// The bytes with each of those fields' names hidden. The length and every offset stay.
std::string with_fields_hidden(std::string_view bytes, const std::vector<std::size_t>& starts);

// How many lines are a boundary the message declares ("--" and the value of the "boundary"
// parameter of a Content-Type field that may name a multipart type, wherever the field stands,
// then "--" or blanks at most): a bound on the parts GMime makes. RFC 2231 declarations are
// decoded; one that cannot be read exactly (encoded words, a value not ASCII once decoded, ...)
// counts every line that begins with "--".
std::size_t part_line_count(std::string_view bytes);

}  // namespace vexo::readers::mime_bounds
