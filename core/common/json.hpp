// Reading JSON text as Python's json.loads reads it (NaN, Infinity and -Infinity accepted,
// control characters refused inside strings, surrogate-pair escapes joined).
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vexo::json {

struct Value;
using Array = std::vector<Value>;
// Keys in text order; a repeated key keeps its last value, as a Python dict does.
using Object = std::vector<std::pair<std::string, Value>>;

struct Null {};

struct Value {
    // Numbers keep their text: an integer of any size stays exact, and callers that compare
    // values compare what was written.
    struct Number {
        std::string text;
        bool is_integer = false;
    };
    std::variant<Null, bool, Number, std::string, std::shared_ptr<Array>, std::shared_ptr<Object>> data;

    bool is_string() const { return std::holds_alternative<std::string>(data); }
    const std::string* string() const { return std::get_if<std::string>(&data); }
    const Array* array() const {
        auto p = std::get_if<std::shared_ptr<Array>>(&data);
        return p ? p->get() : nullptr;
    }
    const Object* object() const {
        auto p = std::get_if<std::shared_ptr<Object>>(&data);
        return p ? p->get() : nullptr;
    }
};

// The value of a whole JSON text (white space around it allowed), or none when the text is not
// valid JSON.
std::optional<Value> parse(std::string_view text);

}  // namespace vexo::json

namespace vexo::json {

// How much a JSON text would build, found by scanning it without building anything: the deepest
// nesting of its arrays and objects, and its values (every container and every scalar, keys not
// counted). The scan stops once either passes its bound, so a hostile text costs one pass over
// at most its own bytes. A text that is no valid JSON gets a shape all the same: the parser that
// follows refuses it.
struct Shape {
    std::size_t depth = 0;
    std::size_t values = 0;
};
Shape shape(std::string_view text, std::size_t max_depth, std::size_t max_values);

// The refusal of a text that is no UTF-8 or holds more than the bounds allow, naming the bound
// passed; none when the text is UTF-8 within both.
std::optional<std::string> shape_refusal(std::string_view text, std::size_t max_depth, std::size_t max_values);

}  // namespace vexo::json
