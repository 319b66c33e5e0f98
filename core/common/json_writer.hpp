// Writing JSON text as Python's json.dumps writes it: ", " and ": " on one line, or with an
// indent one member per line; floats as repr() gives them; every character beyond ASCII (and
// DEL and the control characters) as \u escapes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"

namespace vexo::json_writer {

// repr() of a float: the shortest text that reads back to the same value (NaN and Infinity as
// json.dumps writes them).
std::string float_repr(double x);
// A JSON string literal of UTF-8 text, ASCII only.
void append_string(std::string& out, std::string_view text);

// Builds one JSON text from a walk over a value: containers are opened and closed, object
// members are a key() followed by one value.
class Writer {
public:
    explicit Writer(int indent = -1) : indent_(indent) {}

    void begin_object();
    void end_object();
    void begin_array();
    void end_array();
    void key(std::string_view name);
    void null();
    void boolean(bool value);
    void integer(std::string_view digits);  // the decimal text of an integer of any size
    void number(double value);
    void string(std::string_view text);

    const std::string& text() const { return out_; }

private:
    void before_value();
    void close(char bracket);
    void newline(std::size_t depth);

    int indent_;
    std::string out_;
    std::vector<std::size_t> counts_;  // members written so far in each open container
    bool after_key_ = false;
};

// A parsed value written back as json.dumps writes it (numbers keep their text).
void write(Writer& w, const json::Value& value);
std::string dumps(const json::Value& value, int indent = -1);

}  // namespace vexo::json_writer
