/*
 * Splits and joins path text by string operations alone: base_name takes what follows the last
 * slash, join_path adds one slash only when needed, and lower_extension lower-cases the text from
 * the last dot.
 */
#include "common/path_text.hpp"

#include "common/text.hpp"

namespace vexo::path_text {

std::string_view base_name(std::string_view path) {
    std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string join_path(std::string_view dir, std::string_view name) {
    std::string joined(dir);
    // An empty dir yields the name alone, with no leading slash.
    if (!joined.empty() && joined.back() != '/') joined += '/';
    joined += name;
    return joined;
}

std::string lower_extension(std::string_view name) {
    std::size_t dot = name.rfind('.');
    // So ".bashrc" and "notes." have no extension, while "A.TXT" gives ".txt".
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return {};
    return text::lower(name.substr(dot));
}

}  // namespace vexo::path_text
