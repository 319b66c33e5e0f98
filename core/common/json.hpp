// JSON values, read and written as Python's json module does: `dumps` keeps json.dumps's layout
// (", " and ": " on one line, or one member per line with an indent), its float repr and its
// ensure_ascii escapes; `loads` accepts what json.loads accepts (NaN and Infinity included).
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace vexo::json {

struct Value;
using Array = std::vector<Value>;
using Object = std::vector<std::pair<std::string, Value>>;  // members in their order

struct Value {
    std::variant<std::nullptr_t, bool, std::int64_t, double, std::string, Array, Object> data = nullptr;

    Value() = default;
    Value(std::nullptr_t) {}
    Value(bool b) : data(b) {}
    Value(std::int64_t i) : data(i) {}
    Value(int i) : data(static_cast<std::int64_t>(i)) {}
    Value(double d) : data(d) {}
    Value(std::string s) : data(std::move(s)) {}
    Value(const char* s) : data(std::string(s)) {}
    Value(Array a) : data(std::move(a)) {}
    Value(Object o) : data(std::move(o)) {}
};

class ParseError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// repr() of a float: the shortest text that reads back to the same value.
std::string float_repr(double x);
// json.dumps(value) when indent < 0, json.dumps(value, indent=indent) otherwise.
std::string dumps(const Value& value, int indent = -1);
// json.loads(text); a malformed text throws ParseError.
Value loads(std::string_view text);

}  // namespace vexo::json
