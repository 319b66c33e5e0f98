// Path texts taken apart and put together by text alone, as the walks and the records name files:
// no call of the system, no resolution (what a path names is store/place.hpp's).
#pragma once

#include <string>
#include <string_view>

namespace vexo::path_text {

// The final path component (text after the last "/").
std::string_view base_name(std::string_view path);
// Joins like os.path.join for two relative pieces: no separator added after a trailing "/".
std::string join_path(std::string_view dir, std::string_view name);
// Lower-cased extension with its dot ("" when the name has none): the text from the last dot,
// unless that dot is the first or the last character.
std::string lower_extension(std::string_view name);

}  // namespace vexo::path_text
