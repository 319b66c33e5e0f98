/*
 * Parses JSON by recursive descent. Reader walks a string_view with one index: document() reads
 * one value with white space around it, and value() dispatches on the next character to the
 * string, array, object, literal or number reader. Any of these returns none on error, which fails
 * the whole parse. The second half scans a text for its nesting depth and value count without
 * building anything, so shape_refusal() can turn a body away before parse() allocates for it.
 */
#include "common/json.hpp"

#include <algorithm>

#include "common/hex.hpp"
#include "common/text.hpp"
#include "common/utf8.hpp"

namespace vexo::json {

namespace {

// Deeper nesting than Python's default recursion limit allows counts as unreadable.
constexpr int kMaxDepth = 1000;

class Reader {
public:
    explicit Reader(std::string_view s) : s_(s) {}

    std::optional<Value> document() {
        skip_space();
        auto v = value(0);
        skip_space();
        // Text left after the value fails the whole document: "1 2" reads 1 and stops before 2.
        if (!v || i_ != s_.size()) return std::nullopt;
        return v;
    }

private:
    std::string_view s_;
    std::size_t i_ = 0;

    bool at_end() const { return i_ >= s_.size(); }
    // At the end peek() gives '\0', which no branch accepts, so callers can compare without a
    // bounds check.
    char peek() const { return at_end() ? '\0' : s_[i_]; }

    void skip_space() {
        while (!at_end() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
    }

    bool literal(std::string_view word) {
        if (s_.substr(i_, word.size()) != word) return false;
        i_ += word.size();
        return true;
    }

    std::optional<Value> value(int depth) {
        // depth is the number of enclosing containers; beyond kMaxDepth the parse fails instead of
        // recursing further.
        if (depth > kMaxDepth || at_end()) return std::nullopt;
        char c = peek();
        if (c == '"') {
            auto str = string();
            if (!str) return std::nullopt;
            return Value{std::move(*str)};
        }
        if (c == '[') return array(depth);
        if (c == '{') return object(depth);
        if (literal("null")) return Value{Null{}};
        if (literal("true")) return Value{true};
        if (literal("false")) return Value{false};
        // literal() leaves i_ in place when it fails, so start still marks the token. -Infinity
        // must be tried here because number() refuses a '-' that no digit follows.
        std::size_t start = i_;
        if (literal("NaN") || literal("Infinity") || literal("-Infinity"))
            return Value{Value::Number{std::string(s_.substr(start, i_ - start)), false}};
        return number();
    }

    static bool digit(char c) { return c >= '0' && c <= '9'; }

    std::optional<Value> number() {
        std::size_t start = i_;
        if (peek() == '-') ++i_;
        // A leading 0 takes no more digits: "012" reads 0 and leaves 12 unread, which then fails
        // the text.
        if (peek() == '0') {
            ++i_;
        } else if (digit(peek())) {
            while (digit(peek())) ++i_;
        } else {
            return std::nullopt;
        }
        bool integer = true;
        // A '.' counts only when a digit follows, so "1." reads 1 and leaves the '.' to fail the
        // text.
        if (peek() == '.' && i_ + 1 < s_.size() && digit(s_[i_ + 1])) {
            integer = false;
            ++i_;
            while (digit(peek())) ++i_;
        }
        if ((peek() == 'e' || peek() == 'E')) {
            std::size_t mark = i_++;
            if (peek() == '+' || peek() == '-') ++i_;
            if (digit(peek())) {
                integer = false;
                while (digit(peek())) ++i_;
            } else {
                i_ = mark;  // "1e" reads as 1 followed by junk, as Python's scanner does
            }
        }
        // is_integer is false after a fraction or an exponent, so neither "1e5" nor "2.0" is an
        // integer.
        return Value{Value::Number{std::string(s_.substr(start, i_ - start)), integer}};
    }

    std::optional<unsigned> hex4() {
        // Needs four characters. Digits are consumed as they are read, and i_ is not restored on
        // failure because a failure ends the whole parse.
        if (i_ + 4 > s_.size()) return std::nullopt;
        unsigned v = 0;
        for (int k = 0; k < 4; ++k) {
            const int digit = text::hex_digit_value(s_[i_++]);
            if (digit < 0) return std::nullopt;
            v = (v << 4) | static_cast<unsigned>(digit);
        }
        return v;
    }

    // A lone surrogate (kept by Python) is written in its three-byte form.
    static void append_code_point(std::string& out, unsigned cp) {
        // Encodes the value directly as three bytes: 0xD800 gives ED A0 80.
        if (cp >= 0xD800 && cp <= 0xDFFF) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
            return;
        }
        text::append_utf8(out, static_cast<char32_t>(cp));
    }

    bool escape(std::string& out) {
        if (at_end()) return false;
        char c = s_[i_++];
        switch (c) {
            case '"': out += '"'; return true;
            case '\\': out += '\\'; return true;
            case '/': out += '/'; return true;
            case 'b': out += '\b'; return true;
            case 'f': out += '\f'; return true;
            case 'n': out += '\n'; return true;
            case 'r': out += '\r'; return true;
            case 't': out += '\t'; return true;
            case 'u': break;
            default: return false;
        }
        auto cp = hex4();
        if (!cp) return false;
        if (*cp >= 0xD800 && *cp <= 0xDBFF && s_.substr(i_, 2) == "\\u") {
            std::size_t mark = i_;
            i_ += 2;
            auto low = hex4();
            if (low && *low >= 0xDC00 && *low <= 0xDFFF) {
                append_code_point(out, 0x10000 + ((*cp - 0xD800) << 10) + (*low - 0xDC00));
                return true;
            }
            // When no low surrogate follows, the index returns to the backslash, so the second
            // escape is read on its own and the high one is kept alone.
            i_ = mark;
        }
        append_code_point(out, *cp);
        return true;
    }

    // Bytes other than escapes are copied as they are, without a UTF-8 check. A control byte below
    // 0x20 or a missing closing quote fails.
    std::optional<std::string> string() {
        ++i_;  // opening quote
        std::string out;
        while (!at_end()) {
            char c = s_[i_++];
            if (c == '"') return out;
            if (static_cast<unsigned char>(c) < 0x20) return std::nullopt;
            if (c == '\\') {
                if (!escape(out)) return std::nullopt;
            } else {
                out += c;
            }
        }
        return std::nullopt;
    }

    // A trailing comma fails, since "[1,]" asks value() to read ']'.
    std::optional<Value> array(int depth) {
        ++i_;
        auto items = std::make_shared<Array>();
        skip_space();
        if (peek() == ']') {
            ++i_;
            return Value{items};
        }
        for (;;) {
            skip_space();
            auto v = value(depth + 1);
            if (!v) return std::nullopt;
            items->push_back(std::move(*v));
            skip_space();
            if (peek() == ',') {
                ++i_;
                continue;
            }
            if (peek() != ']') return std::nullopt;
            ++i_;
            return Value{items};
        }
    }

    std::optional<Value> object(int depth) {
        ++i_;
        auto members = std::make_shared<Object>();
        skip_space();
        if (peek() == '}') {
            ++i_;
            return Value{members};
        }
        for (;;) {
            skip_space();
            if (peek() != '"') return std::nullopt;
            auto key = string();
            if (!key) return std::nullopt;
            skip_space();
            if (peek() != ':') return std::nullopt;
            ++i_;
            skip_space();
            auto v = value(depth + 1);
            if (!v) return std::nullopt;
            put(*members, std::move(*key), std::move(*v));
            skip_space();
            if (peek() == ',') {
                ++i_;
                continue;
            }
            if (peek() != '}') return std::nullopt;
            ++i_;
            return Value{members};
        }
    }

    // A repeated key overwrites the value in the first key's place: {"a":1,"b":2,"a":3} gives a:3
    // then b:2. The search is linear, so each member costs a pass over the earlier ones.
    static void put(Object& members, std::string key, Value v) {
        for (auto& [k, old] : members) {
            if (k == key) {
                old = std::move(v);
                return;
            }
        }
        members.emplace_back(std::move(key), std::move(v));
    }
};

}  // namespace

std::optional<Value> parse(std::string_view text) { return Reader(text).document(); }

}  // namespace vexo::json

namespace vexo::json {

namespace {

// These are the characters of numbers and bare words, so 12.5e+3, true or -Infinity each count as
// one value.
bool is_scalar_char(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '+' ||
           c == '-';
}

// The index of the quote that closes the string opened at `open`, or the text's end.
std::size_t string_end(std::string_view text, std::size_t open) {
    // A backslash skips the character after it, so an escaped quote does not end the string.
    std::size_t i = open + 1;
    while (i < text.size() && text[i] != '"') i += text[i] == '\\' ? 2 : 1;
    return i;
}

}  // namespace

// Counts tokens instead of parsing. expect_key is true where the next string is an object key
// (after '{' or after a comma inside an object), so keys are not counted. For {"a":[1,2]}, the
// tokens '{', '[', 1 and 2 give values 4 and depth 2.
Shape shape(std::string_view text, std::size_t max_depth, std::size_t max_values) {
    Shape seen;
    std::vector<bool> in_object;  // per open container: an object (its strings alternate key, value)
    bool expect_key = false;
    for (std::size_t i = 0; i < text.size() && seen.depth <= max_depth && seen.values <= max_values; ++i) {
        const char c = text[i];
        switch (c) {
            case '"':
                // Counts strings that are values; the whole string is then skipped, so brackets
                // inside it are ignored.
                if (!expect_key) ++seen.values;
                i = string_end(text, i);
                break;
            case '[':
            case '{':
                ++seen.values;
                in_object.push_back(c == '{');
                seen.depth = std::max(seen.depth, in_object.size());
                expect_key = c == '{';
                break;
            case ']':
            case '}':
                if (!in_object.empty()) in_object.pop_back();
                expect_key = false;
                break;
            case ',':
                expect_key = !in_object.empty() && in_object.back();
                break;
            case ':':
                expect_key = false;
                break;
            case ' ':
            case '\t':
            case '\n':
            case '\r':
                break;
            default:
                // Any other character starts a scalar; the rest of its run is skipped, so 123
                // counts once.
                if (!expect_key) ++seen.values;
                while (i + 1 < text.size() && is_scalar_char(text[i + 1])) ++i;
        }
    }
    return seen;
}

std::optional<std::string> shape_refusal(std::string_view text, std::size_t max_depth, std::size_t max_values) {
    // The scan reads UTF-8. A reader that also takes UTF-16 or UTF-32 (Python's, which takes
    // them when a NUL byte leads or after their byte-order marks, which are no UTF-8) would build
    // what the scan never saw: their bytes hold quotes of no quote character (U+0122 is 22 01),
    // after which the scan takes every bracket for text. JSON in UTF-8 holds no NUL byte at all.
    if (!utf8::is_valid(text) || text.find('\0') != std::string_view::npos)
        return "The request body is not JSON in UTF-8";
    // Only valid UTF-8 without NUL reaches the scan. Depth is checked before values, so a text
    // past both bounds is refused for its depth.
    Shape seen = shape(text, max_depth, max_values);
    if (seen.depth > max_depth)
        return "The request body nests deeper than " + std::to_string(max_depth) + " levels";
    if (seen.values > max_values)
        return "The request body holds more than " + std::to_string(max_values) + " values";
    return std::nullopt;
}

}  // namespace vexo::json
