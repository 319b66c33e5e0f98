/*
 * Writes JSON text. float_repr() and append_string() format single numbers and strings. Writer
 * appends containers, keys and values to one string while counts_ tracks the members of each open
 * container. write() walks a parsed Value through a Writer, and dumps() wraps that. Each key()
 * must be followed by exactly one value.
 */
#include "common/json_writer.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "common/text.hpp"

namespace vexo::json_writer {

std::string float_repr(double x) {
    if (std::isnan(x)) return "NaN";
    if (std::isinf(x)) return x > 0 ? "Infinity" : "-Infinity";
    if (x == 0) return std::signbit(x) ? "-0.0" : "0.0";
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
    std::string sci(buf, res.ptr);  // shortest digits, e.g. -1.2345e+02
    bool negative = sci[0] == '-';
    std::size_t e = sci.find('e');
    std::string digits;
    for (std::size_t i = negative ? 1 : 0; i < e; ++i)
        if (sci[i] != '.') digits += sci[i];
    int exponent = std::atoi(sci.c_str() + e + 1);
    // For 123.45 the shortest form is 1.2345e+02, giving digits 12345, exponent 2 and point 3, so
    // the result is 123.45.
    int point = exponent + 1;  // digits before the decimal point
    std::string out = negative ? "-" : "";
    // 0.0001 (point -3) stays 0.0001, while 1e-05 (point -4) and 1e+16 (point 17) take exponent
    // form. 1e15 (point 16) gives 1 with 15 zeros and .0.
    if (point > -4 && point <= 16) {  // repr's switch to exponent form
        if (point <= 0) return out + "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
        auto p = static_cast<std::size_t>(point);
        if (p >= digits.size()) return out + digits + std::string(p - digits.size(), '0') + ".0";
        return out + digits.substr(0, p) + "." + digits.substr(p);
    }
    out += digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    char exp_text[16];
    // The exponent has at least two digits, as in 1e-05.
    std::snprintf(exp_text, sizeof exp_text, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
    return out + exp_text;
}

namespace {

void append_escape(std::string& out, unsigned unit) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "\\u%04x", unit);
    out += buf;
}

}  // namespace

void append_string(std::string& out, std::string_view s) {
    out += '"';
    std::size_t i = 0;
    while (i < s.size()) {
        // Reads one whole code point and moves i past its bytes.
        char32_t cp = text::next_code_point(s, i);
        switch (cp) {
            case '"': out += "\\\""; continue;
            case '\\': out += "\\\\"; continue;
            case '\n': out += "\\n"; continue;
            case '\r': out += "\\r"; continue;
            case '\t': out += "\\t"; continue;
            case '\b': out += "\\b"; continue;
            case '\f': out += "\\f"; continue;
            default: break;
        }
        if (cp >= 0x20 && cp <= 0x7e) {
            out += static_cast<char>(cp);
        } else if (cp > 0xffff) {
            char32_t v = cp - 0x10000;
            append_escape(out, 0xd800 + (v >> 10));
            append_escape(out, 0xdc00 + (v & 0x3ff));
        } else {
            append_escape(out, cp);
        }
    }
    out += '"';
}

void Writer::newline(std::size_t depth) {
    out_ += '\n';
    out_.append(depth * static_cast<std::size_t>(indent_), ' ');
}

void Writer::before_value() {
    // After a key the ": " is already written, so the value follows on the same line.
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (counts_.empty()) return;
    // Every member after the first gets a comma: ", " on one line, or "," when each member goes on
    // its own line at the container's depth.
    if (counts_.back()++ > 0) out_ += indent_ < 0 ? ", " : ",";
    if (indent_ >= 0) newline(counts_.size());
}

void Writer::close(char bracket) {
    std::size_t written = counts_.back();
    counts_.pop_back();
    // An empty container stays [] or {}, with no newline inside.
    if (written > 0 && indent_ >= 0) newline(counts_.size());
    out_ += bracket;
}

void Writer::begin_object() {
    before_value();
    out_ += '{';
    counts_.push_back(0);
}

void Writer::end_object() { close('}'); }

void Writer::begin_array() {
    before_value();
    out_ += '[';
    counts_.push_back(0);
}

void Writer::end_array() { close(']'); }

void Writer::key(std::string_view name) {
    before_value();
    append_string(out_, name);
    out_ += ": ";
    after_key_ = true;
}

void Writer::null() {
    before_value();
    out_ += "null";
}

void Writer::boolean(bool value) {
    before_value();
    out_ += value ? "true" : "false";
}

void Writer::integer(std::string_view digits) {
    before_value();
    out_ += digits;
}

void Writer::number(double value) {
    before_value();
    out_ += float_repr(value);
}

void Writer::string(std::string_view text) {
    before_value();
    append_string(out_, text);
}

void write(Writer& w, const json::Value& value) {
    if (std::holds_alternative<json::Null>(value.data)) {
        w.null();
    } else if (auto* b = std::get_if<bool>(&value.data)) {
        w.boolean(*b);
    } else if (auto* n = std::get_if<json::Value::Number>(&value.data)) {
        // NaN, 1.5 and large integers go out as the text they were read from.
        w.integer(n->text);  // the number's own text, whatever its kind
    } else if (auto* s = value.string()) {
        w.string(*s);
    } else if (auto* a = value.array()) {
        w.begin_array();
        for (const auto& item : *a) write(w, item);
        w.end_array();
    } else if (auto* o = value.object()) {
        w.begin_object();
        for (const auto& [key, item] : *o) {
            w.key(key);
            write(w, item);
        }
        w.end_object();
    }
}

std::string dumps(const json::Value& value, int indent) {
    Writer w(indent);
    write(w, value);
    return w.text();
}

}  // namespace vexo::json_writer
