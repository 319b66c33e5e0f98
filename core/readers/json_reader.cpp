// JSON files as key-chain entries. The parser is iterative (no recursion, so depth costs heap),
// keeps integers exact as their digits, and accepts NaN and Infinity as the host's loader does.
#include <cmath>
#include <string_view>

#include "common/text.hpp"
#include "common/utf8.hpp"
#include "readers/extensions.hpp"
#include "readers/file_bytes.hpp"
#include "readers/flatten.hpp"
#include "readers/value_text.hpp"

namespace vexo::readers {

ReadResult read_json(const std::string& path, const ReadContext& ctx);

namespace {

const Registration kReader{ReaderEntry{"read_json", {".json"}, &read_json}};

// The host refuses integers written with more digits than this.
constexpr std::size_t kMaxIntegerDigits = 4300;

struct JsonError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class JsonParser {
public:
    JsonParser(std::string_view text, ValueTree& tree) : s_(text), tree_(tree) {}

    int document() {
        if (s_.starts_with("\xEF\xBB\xBF")) fail("Unexpected UTF-8 BOM (decode using utf-8-sig)", 0);
        skip_space();
        const int root = value_iteratively();
        skip_space();
        if (i_ != s_.size()) fail("Extra data", i_);
        return root;
    }

private:
    struct Open {
        int node;
        bool is_map;
        std::string key;  // the member whose value is being read
    };

    std::string_view s_;
    ValueTree& tree_;
    std::size_t i_ = 0;
    std::vector<Open> open_;

    [[noreturn]] void fail(const std::string& what, std::size_t at) const {
        std::size_t line = 1, column_start = 0;
        for (std::size_t k = 0; k < at && k < s_.size(); ++k) {
            if (s_[k] == '\n') {
                ++line;
                column_start = k + 1;
            }
        }
        const auto column = text::code_point_count(s_.substr(column_start, at - column_start)) + 1;
        const auto offset = text::code_point_count(s_.substr(0, at));
        throw JsonError(what + ": line " + std::to_string(line) + " column " + std::to_string(column) + " (char " +
                        std::to_string(offset) + ")");
    }

    void skip_space() {
        while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
    }

    char peek() const { return i_ < s_.size() ? s_[i_] : '\0'; }

    // Attaches a finished value to the innermost open container (or makes it the root).
    void attach(int node) {
        if (open_.empty()) return;
        Open& top = open_.back();
        if (top.is_map)
            tree_.set_member(top.node, std::move(top.key), node);
        else
            tree_.append(top.node, node);
    }

    void open_container(int node, bool is_map) {
        if (open_.size() >= kMaxValueDepth)
            fail("nesting deeper than " + std::to_string(kMaxValueDepth) + " levels", i_);
        open_.push_back({node, is_map, {}});
    }

    // Reads "key": when the innermost container is a map; false at its closing brace.
    bool member_key(bool first) {
        skip_space();
        if (first && peek() == '}') return false;
        if (peek() != '"')
            fail(first ? "Expecting property name enclosed in double quotes" : "Expecting property name enclosed in double quotes", i_);
        ++i_;
        open_.back().key = string_body();
        skip_space();
        if (peek() != ':') fail("Expecting ':' delimiter", i_);
        ++i_;
        skip_space();
        return true;
    }

    int value_iteratively() {
        int root = -1;
        for (;;) {
            // Read one value; containers open and continue the loop with their first member.
            int finished = -1;
            const char c = peek();
            if (c == '{' || c == '[') {
                const bool is_map = c == '{';
                const int node = is_map ? tree_.add_map() : tree_.add_list();
                ++i_;
                if (root < 0) root = node;
                open_container(node, is_map);
                skip_space();
                if (is_map ? member_key(true) : peek() != ']') continue;
                ++i_;
                open_.pop_back();
                finished = node;
            } else {
                finished = scalar();
                if (root < 0) root = finished;
            }
            // Close every container the value completes.
            for (;;) {
                if (open_.empty()) return root;
                attach(finished);
                skip_space();
                Open& top = open_.back();
                const char next = peek();
                if (next == ',') {
                    ++i_;
                    skip_space();
                    if (top.is_map) member_key(false);
                    break;
                }
                if (next == (top.is_map ? '}' : ']')) {
                    ++i_;
                    finished = top.node;
                    open_.pop_back();
                    continue;
                }
                fail(top.is_map ? "Expecting ',' delimiter" : "Expecting ',' delimiter", i_);
            }
        }
    }

    int scalar() {
        const char c = peek();
        if (c == '"') {
            ++i_;
            return tree_.add_scalar(string_body());
        }
        if (literal("null")) return tree_.add_scalar("None");
        if (literal("true")) return tree_.add_scalar("True");
        if (literal("false")) return tree_.add_scalar("False");
        if (literal("NaN")) return tree_.add_scalar("nan");
        if (literal("Infinity")) return tree_.add_scalar("inf");
        if (literal("-Infinity")) return tree_.add_scalar("-inf");
        if (c == '-' || (c >= '0' && c <= '9')) return number();
        fail("Expecting value", i_);
    }

    bool literal(std::string_view word) {
        if (s_.substr(i_, word.size()) != word) return false;
        i_ += word.size();
        return true;
    }

    int number() {
        const std::size_t start = i_;
        if (peek() == '-') ++i_;
        if (peek() == '0') {
            ++i_;
        } else if (peek() >= '1' && peek() <= '9') {
            while (peek() >= '0' && peek() <= '9') ++i_;
        } else {
            fail("Expecting value", start);
        }
        bool integer = true;
        if (peek() == '.' && i_ + 1 < s_.size() && s_[i_ + 1] >= '0' && s_[i_ + 1] <= '9') {
            integer = false;
            ++i_;
            while (peek() >= '0' && peek() <= '9') ++i_;
        }
        if (peek() == 'e' || peek() == 'E') {
            std::size_t j = i_ + 1;
            if (j < s_.size() && (s_[j] == '+' || s_[j] == '-')) ++j;
            if (j < s_.size() && s_[j] >= '0' && s_[j] <= '9') {
                integer = false;
                i_ = j;
                while (peek() >= '0' && peek() <= '9') ++i_;
            }
        }
        const std::string_view written = s_.substr(start, i_ - start);
        if (integer) {
            const std::size_t digits = written.size() - (written[0] == '-');
            if (digits > kMaxIntegerDigits)
                throw JsonError("Exceeds the limit (4300 digits) for integer string conversion: value has " +
                                std::to_string(digits) + " digits; use sys.set_int_max_str_digits() to increase the limit");
            return tree_.add_scalar(*integer_text(written));
        }
        return tree_.add_scalar(float_text(*parse_python_float(written)));
    }

    unsigned hex4(std::size_t at) {
        if (at + 4 > s_.size()) fail("Invalid \\uXXXX escape", at - 1);
        unsigned value = 0;
        for (std::size_t k = at; k < at + 4; ++k) {
            const char h = s_[k];
            value <<= 4;
            if (h >= '0' && h <= '9') value |= h - '0';
            else if (h >= 'a' && h <= 'f') value |= h - 'a' + 10;
            else if (h >= 'A' && h <= 'F') value |= h - 'A' + 10;
            else fail("Invalid \\uXXXX escape", at - 1);
        }
        return value;
    }

    // The body of a string whose opening quote was consumed.
    std::string string_body() {
        const std::size_t begin = i_ - 1;
        std::string out;
        for (;;) {
            const std::size_t run = i_;
            while (i_ < s_.size() && s_[i_] != '"' && s_[i_] != '\\' && static_cast<unsigned char>(s_[i_]) >= 0x20) ++i_;
            out.append(s_.substr(run, i_ - run));
            if (i_ >= s_.size()) fail("Unterminated string starting at", begin);
            const char c = s_[i_];
            if (c == '"') {
                ++i_;
                return out;
            }
            if (c != '\\') fail("Invalid control character at", i_);
            if (i_ + 1 >= s_.size()) fail("Unterminated string starting at", begin);
            const char e = s_[i_ + 1];
            i_ += 2;
            switch (e) {
                case '"': out.push_back('"'); break;
                case '\\': out.push_back('\\'); break;
                case '/': out.push_back('/'); break;
                case 'b': out.push_back('\b'); break;
                case 'f': out.push_back('\f'); break;
                case 'n': out.push_back('\n'); break;
                case 'r': out.push_back('\r'); break;
                case 't': out.push_back('\t'); break;
                case 'u': {
                    unsigned cp = hex4(i_);
                    i_ += 4;
                    if (cp >= 0xD800 && cp <= 0xDBFF && s_.substr(i_, 2) == "\\u") {
                        const unsigned low = hex4(i_ + 2);
                        if (low >= 0xDC00 && low <= 0xDFFF) {
                            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                            i_ += 6;
                        }
                    }
                    // A lone surrogate cannot travel as UTF-8 text; it reads as U+FFFD.
                    if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;
                    text::append_utf8(out, static_cast<char32_t>(cp));
                    break;
                }
                default:
                    fail("Invalid \\escape", i_ - 2);
            }
        }
    }
};

ReadResult read_json_guarded(const std::string& path, const ReadContext& ctx) {
    FileBytes file = read_file_bytes(path, ctx.limits.max_file_bytes);
    if (!file.ok) return {"", "json_error: " + file.error};
    if (!utf8::is_valid(file.bytes)) return {"", "json_error: 'utf-8' codec can't decode the file: invalid UTF-8"};
    ValueTree tree;
    const int root = JsonParser(file.bytes, tree).document();
    return {flatten_values(tree, root, flatten_budget(file.bytes.size(), ctx.limits.max_file_bytes)), "json"};
}

}  // namespace

ReadResult read_json(const std::string& path, const ReadContext& ctx) {
    try {
        return read_json_guarded(path, ctx);
    } catch (const std::bad_alloc&) {
        return {"", "json_error: out of memory"};
    } catch (const std::exception& error) {
        return {"", std::string("json_error: ") + error.what()};
    }
}

}  // namespace vexo::readers
