/*
 * Builds the SQL fragments for the place rules. A folder is either bound as three parameters that
 * form an index-friendly range, or taken from another column in a join.
 */
#include "store/place_sql.hpp"

#include <cstring>

namespace vexo::store::place_sql {

namespace {

std::string param(int n) { return "?" + std::to_string(n); }

}  // namespace

std::string with_slash(const std::string& path) { return !path.empty() && path.back() == '/' ? path : path + "/"; }

std::string unplaced(std::string_view column) {
    // With kUnplaced as "?", this reads substr(col, 1, 1) = '?'.
    return "substr(" + std::string(column) + ", 1, " + std::to_string(std::strlen(kUnplaced)) + ") = '" + kUnplaced + "'";
}

std::string placed(std::string_view column) { return "NOT " + unplaced(column); }

std::string at_or_below(std::string_view column, int first) {
    const std::string c(column);
    return "(" + c + " = " + param(first) + " OR (" + c + " >= " + param(first + 1) + " AND " + c + " < " +
           param(first + 2) + "))";
}

std::vector<sql::Value> at_or_below_values(const std::string& folder) {
    std::string below = with_slash(folder), end = below;
    // Example: "/a/b" binds "/a/b", "/a/b/" and "/a/b0". Every text below it lies in ["/a/b/",
    // "/a/b0").
    end.back() = '0';
    return {folder, below, end};
}

std::string at_or_below_column(std::string_view folder_column, std::string_view column) {
    // rtrim followed by one slash gives the prefix whatever the stored folder ends with: "/a/b/"
    // and "/a/b" both become "/a/b/", and the root "/" stays "/", which holds every absolute text.
    const std::string f(folder_column), c(column), folder = "rtrim(" + f + ", '/') || '/'";
    return "(" + c + " = " + f + " OR substr(" + c + ", 1, length(" + folder + ")) = " + folder + ")";
}

}  // namespace vexo::store::place_sql
