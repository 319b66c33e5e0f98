// Small conversions between the stores' C++ values and SQLite's, shared by every table's code.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "store/sqlite.hpp"

namespace vexo::store {

inline sql::Params positional(std::vector<sql::Value> values) {
    sql::Params p;
    p.positional = std::move(values);
    return p;
}

// An INTEGER or REAL column as an integer (0 for NULL or text).
inline std::int64_t int_of(const sql::Value& v) {
    if (const auto* i = std::get_if<std::int64_t>(&v)) return *i;
    if (const auto* d = std::get_if<double>(&v)) return static_cast<std::int64_t>(*d);
    return 0;
}

// An INTEGER or REAL column as a number (0.0 for NULL or text).
inline double number_of(const sql::Value& v) {
    if (const auto* d = std::get_if<double>(&v)) return *d;
    if (const auto* i = std::get_if<std::int64_t>(&v)) return static_cast<double>(*i);
    return 0.0;
}

// A TEXT column ("" for anything else).
inline std::string text_of(const sql::Value& v) {
    if (const auto* s = std::get_if<std::string>(&v)) return *s;
    return {};
}

}  // namespace vexo::store
