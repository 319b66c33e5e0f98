// The place rules of store/place.hpp as SQL, so that no query states them again: whether a stored
// place is unplaced (a relative text of an older version), and whether a text is a folder's or lies
// below it (beneath::at_or_below: `/a/b` holds `/a/b/x`, never `/a/bc`), as a range the place
// indexes answer when the folder is bound, or between two columns of a join.
#pragma once

#include <string>
#include <string_view>

#include "store/place.hpp"
#include "store/sqlite.hpp"

namespace vexo::store::place_sql {

// A folder's text with one trailing "/": the prefix of everything below it.
std::string with_slash(const std::string& path);

// Whether the place in `column` is unplaced (is_unplaced).
std::string unplaced(std::string_view column);
// Whether it is not.
std::string placed(std::string_view column);

// Whether the text in `column` is the folder bound at ?first or lies below it; the folder's range
// ends are bound at ?first+1 and ?first+2 (at_or_below_values).
std::string at_or_below(std::string_view column, int first);
// The three values at_or_below binds, from ?first on: the folder, its text with a closing slash,
// and the end of the range (every text starting with the folder and "/" sorts before it, '0'
// following '/').
std::vector<sql::Value> at_or_below_values(const std::string& folder);

// Whether the text in `column` is the folder in `folder_column` or lies below it (a join).
std::string at_or_below_column(std::string_view folder_column, std::string_view column);

}  // namespace vexo::store::place_sql
