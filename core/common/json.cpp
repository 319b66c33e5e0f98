#include "common/json.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "common/text.hpp"

namespace vexo::json {

// ---- writing ------------------------------------------------------------------------------------

std::string float_repr(double x) {
    if (std::isnan(x)) return "NaN";
    if (std::isinf(x)) return x > 0 ? "Infinity" : "-Infinity";
    if (x == 0) return std::signbit(x) ? "-0.0" : "0.0";
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
    std::string sci(buf, res.ptr);  // e.g. -1.2345e+02
    bool negative = sci[0] == '-';
    std::size_t e = sci.find('e');
    std::string mantissa = sci.substr(negative ? 1 : 0, e - (negative ? 1 : 0));
    int exponent = std::atoi(sci.c_str() + e + 1);
    std::string digits;
    for (char c : mantissa)
        if (c != '.') digits += c;
    int point = exponent + 1;  // digits before the decimal point
    std::string out = negative ? "-" : "";
    if (point > -4 && point <= 16) {
        if (point <= 0) {
            out += "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
        } else if (static_cast<std::size_t>(point) >= digits.size()) {
            out += digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0') + ".0";
        } else {
            out += digits.substr(0, point) + "." + digits.substr(point);
        }
        return out;
    }
    out += digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    char exp_text[16];
    std::snprintf(exp_text, sizeof exp_text, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
    return out + exp_text;
}

namespace {

void append_escape(std::string& out, unsigned unit) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "\\u%04x", unit);
    out += buf;
}

void write_string(std::string& out, std::string_view s) {
    out += '"';
    std::size_t i = 0;
    while (i < s.size()) {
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

void write_value(std::string& out, const Value& v, int indent, int depth);

void newline(std::string& out, int indent, int depth) {
    out += '\n';
    out.append(static_cast<std::size_t>(indent * depth), ' ');
}

template <class Items, class WriteItem>
void write_container(std::string& out, const Items& items, char open, char close, int indent, int depth,
                     WriteItem write_item) {
    out += open;
    if (items.empty()) {
        out += close;
        return;
    }
    bool first = true;
    for (const auto& item : items) {
        if (!first) out += indent < 0 ? ", " : ",";
        if (indent >= 0) newline(out, indent, depth + 1);
        write_item(item);
        first = false;
    }
    if (indent >= 0) newline(out, indent, depth);
    out += close;
}

void write_value(std::string& out, const Value& v, int indent, int depth) {
    std::visit(
        [&](const auto& x) {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, std::nullptr_t>) {
                out += "null";
            } else if constexpr (std::is_same_v<T, bool>) {
                out += x ? "true" : "false";
            } else if constexpr (std::is_same_v<T, std::int64_t>) {
                out += std::to_string(x);
            } else if constexpr (std::is_same_v<T, double>) {
                out += float_repr(x);
            } else if constexpr (std::is_same_v<T, std::string>) {
                write_string(out, x);
            } else if constexpr (std::is_same_v<T, Array>) {
                write_container(out, x, '[', ']', indent, depth,
                                [&](const Value& item) { write_value(out, item, indent, depth + 1); });
            } else {
                write_container(out, x, '{', '}', indent, depth, [&](const auto& member) {
                    write_string(out, member.first);
                    out += ": ";
                    write_value(out, member.second, indent, depth + 1);
                });
            }
        },
        v.data);
}

// ---- reading ------------------------------------------------------------------------------------

class Parser {
public:
    explicit Parser(std::string_view s) : s_(s) {}

    Value document() {
        Value v = value();
        skip_space();
        if (pos_ != s_.size()) fail("Extra data");
        return v;
    }

private:
    [[noreturn]] void fail(const char* what) const {
        throw ParseError(std::string(what) + " at char " + std::to_string(pos_));
    }
    void skip_space() {
        while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r'))
            ++pos_;
    }
    bool take(std::string_view word) {
        if (s_.substr(pos_, word.size()) != word) return false;
        pos_ += word.size();
        return true;
    }

    Value value() {
        skip_space();
        if (pos_ >= s_.size()) fail("Expecting value");
        char c = s_[pos_];
        if (c == '{') return object();
        if (c == '[') return array();
        if (c == '"') return Value(string());
        if (take("null")) return Value();
        if (take("true")) return Value(true);
        if (take("false")) return Value(false);
        if (take("NaN")) return Value(std::nan(""));
        if (take("Infinity")) return Value(HUGE_VAL);
        if (take("-Infinity")) return Value(-HUGE_VAL);
        return number();
    }

    Value number() {
        std::size_t start = pos_;
        auto digits = [&] {
            std::size_t from = pos_;
            while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
            return pos_ - from;
        };
        if (pos_ < s_.size() && s_[pos_] == '-') ++pos_;
        std::size_t int_start = pos_;
        std::size_t n = digits();
        if (n == 0 || (n > 1 && s_[int_start] == '0')) {
            pos_ = start;
            fail("Expecting value");
        }
        bool is_float = false;
        if (pos_ + 1 < s_.size() && s_[pos_] == '.' && s_[pos_ + 1] >= '0' && s_[pos_ + 1] <= '9') {
            ++pos_;
            digits();
            is_float = true;
        }
        if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
            std::size_t mark = pos_++;
            if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
            if (digits() == 0)
                pos_ = mark;
            else
                is_float = true;
        }
        std::string_view token = s_.substr(start, pos_ - start);
        if (!is_float) {
            std::int64_t i = 0;
            auto res = std::from_chars(token.data(), token.data() + token.size(), i);
            if (res.ec == std::errc()) return Value(i);
        }
        return Value(std::strtod(std::string(token).c_str(), nullptr));
    }

    unsigned hex4() {
        if (pos_ + 4 > s_.size()) fail("Invalid \\uXXXX escape");
        unsigned v = 0;
        for (int k = 0; k < 4; ++k) {
            char c = s_[pos_++];
            v <<= 4;
            if (c >= '0' && c <= '9') v |= c - '0';
            else if (c >= 'a' && c <= 'f') v |= c - 'a' + 10;
            else if (c >= 'A' && c <= 'F') v |= c - 'A' + 10;
            else fail("Invalid \\uXXXX escape");
        }
        return v;
    }

    std::string string() {
        ++pos_;  // opening quote
        std::string out;
        for (;;) {
            if (pos_ >= s_.size()) fail("Unterminated string starting");
            char c = s_[pos_++];
            if (c == '"') return out;
            if (static_cast<unsigned char>(c) < 0x20) fail("Invalid control character");
            if (c != '\\') {
                out += c;
                continue;
            }
            if (pos_ >= s_.size()) fail("Unterminated string starting");
            char e = s_[pos_++];
            switch (e) {
                case '"': out += '"'; break;
                case '\\': out += '\\'; break;
                case '/': out += '/'; break;
                case 'b': out += '\b'; break;
                case 'f': out += '\f'; break;
                case 'n': out += '\n'; break;
                case 'r': out += '\r'; break;
                case 't': out += '\t'; break;
                case 'u': {
                    char32_t cp = hex4();
                    if (cp >= 0xd800 && cp < 0xdc00 && s_.substr(pos_, 2) == "\\u") {
                        std::size_t mark = pos_;
                        pos_ += 2;
                        unsigned low = hex4();
                        if (low >= 0xdc00 && low < 0xe000)
                            cp = 0x10000 + ((cp - 0xd800) << 10) + (low - 0xdc00);
                        else
                            pos_ = mark;
                    }
                    text::append_utf8(out, cp);
                    break;
                }
                default: fail("Invalid \\escape");
            }
        }
    }

    Value array() {
        ++pos_;
        Array items;
        skip_space();
        if (take("]")) return Value(std::move(items));
        for (;;) {
            items.push_back(value());
            skip_space();
            if (take("]")) return Value(std::move(items));
            if (!take(",")) fail("Expecting ',' delimiter");
        }
    }

    Value object() {
        ++pos_;
        Object members;
        skip_space();
        if (take("}")) return Value(std::move(members));
        for (;;) {
            skip_space();
            if (pos_ >= s_.size() || s_[pos_] != '"') fail("Expecting property name enclosed in double quotes");
            std::string key = string();
            skip_space();
            if (!take(":")) fail("Expecting ':' delimiter");
            Value v = value();
            set_member(members, std::move(key), std::move(v));
            skip_space();
            if (take("}")) return Value(std::move(members));
            if (!take(",")) fail("Expecting ',' delimiter");
        }
    }

    // A repeated name keeps its first position and takes the last value, as a dict does.
    static void set_member(Object& members, std::string key, Value v) {
        for (auto& member : members)
            if (member.first == key) {
                member.second = std::move(v);
                return;
            }
        members.emplace_back(std::move(key), std::move(v));
    }

    std::string_view s_;
    std::size_t pos_ = 0;
};

}  // namespace

std::string dumps(const Value& value, int indent) {
    std::string out;
    write_value(out, value, indent, 0);
    return out;
}

Value loads(std::string_view text) { return Parser(text).document(); }

}  // namespace vexo::json
