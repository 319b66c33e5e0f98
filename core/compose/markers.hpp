// Citation markers ([N] and [KN]) and outline titles in model output.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vexo::compose {

enum class MarkerKind { Numbered, Keyword, Any };

// The digits of every marker of the kind, left to right, without overlap, as written.
// `Any` gives the whole marker text ("[3]", "[K3]").
std::vector<std::string> find_markers(std::string_view text, MarkerKind kind);

// The value of a digit run as int() gives it, saturated at LLONG_MAX (no source has that number).
long long digits_value(std::string_view digits);

// The numbers of the [N] markers in the text, in order of appearance.
std::vector<long long> cited_numbers(std::string_view text);

// Section titles of an outline: one per line, numbering and bullet prefixes removed, kept when
// 3 to 200 characters long.
std::vector<std::string> parse_outline(std::string_view outline);

}  // namespace vexo::compose
