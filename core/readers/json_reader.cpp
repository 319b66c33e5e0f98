// JSON files as key-chain entries, from the text the one decoding decision gives. The parser is
// iterative (no recursion, so depth costs heap), keeps integers exact as their digits, and accepts
// NaN and Infinity as the host's loader does.
#include <charconv>
#include <cmath>
#include <string_view>
#include <unordered_set>

#include "common/hex.hpp"
#include "common/text.hpp"
#include "readers/charset.hpp"
#include "readers/labelled_read.hpp"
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

// Writes entries while the document is parsed: the flattened order is the document's order, so
// no tree is needed. A member name that repeats in one object would change that order (first
// position, last value): the sink then gives up and the document is read again into a tree.
class StreamingSink {
public:
    struct RepeatedKey {};

    StreamingSink(std::uint64_t max_bytes, std::size_t expected) : max_bytes_(max_bytes) {
        out_.reserve(std::min<std::uint64_t>(expected, max_bytes));
    }

    void value_starts() {
        if (open_.empty() || open_.back().is_map) return;
        Open& top = open_.back();
        prefix_.resize(top.prefix_length);
        prefix_ += '[';
        prefix_ += std::to_string(top.next++);
        prefix_ += "] ";
    }
    void key(std::string_view name) {
        Open& top = open_.back();
        // Equal hashes are taken as a repeat: a rare false alarm only costs the slower path.
        const std::uint64_t h = std::hash<std::string_view>{}(name);
        if (top.key_hashes.size() < 32) {
            for (std::uint64_t seen : top.key_hashes)
                if (seen == h) throw RepeatedKey{};
            top.key_hashes.push_back(h);
            if (top.key_hashes.size() == 32) top.many_keys.insert(top.key_hashes.begin(), top.key_hashes.end());
        } else if (!top.many_keys.insert(h).second) {
            throw RepeatedKey{};
        }
        prefix_.resize(top.prefix_length);
        if (!prefix_.empty()) prefix_ += '.';
        prefix_ += name;
        prefix_ += ": ";
    }
    void scalar(std::string_view text) {
        if (is_blank(text)) return;
        if (out_.size() + prefix_.size() + text.size() + 1 > max_bytes_)
            throw FlattenError("flattened text would exceed " + std::to_string(max_bytes_) + " bytes");
        if (any_) out_.push_back('\n');
        any_ = true;
        out_ += prefix_;
        out_ += text;
    }
    void begin(bool is_map) {
        Open& top = open_.emplace_back();
        top.is_map = is_map;
        top.prefix_length = prefix_.size();
    }
    void end() { open_.pop_back(); }
    std::string take() { return std::move(out_); }

private:
    struct Open {
        bool is_map = false;
        std::size_t prefix_length = 0;
        std::size_t next = 0;
        std::vector<std::uint64_t> key_hashes;
        std::unordered_set<std::uint64_t> many_keys;
    };
    std::vector<Open> open_;
    std::string prefix_, out_;
    bool any_ = false;
    std::uint64_t max_bytes_;
};

// Builds the value tree, for documents that repeat a member name.
class TreeSink {
public:
    explicit TreeSink(ValueTree& tree) : tree_(tree) {}

    void value_starts() {}
    void key(std::string_view name) { open_.back().key = std::string(name); }
    void scalar(std::string_view text) { attach(tree_.add_scalar(std::string(text))); }
    void begin(bool is_map) {
        const int node = is_map ? tree_.add_map() : tree_.add_list();
        attach(node);
        open_.push_back({node, is_map, {}});
    }
    void end() { open_.pop_back(); }
    int root() const { return root_; }

private:
    struct Open {
        int node;
        bool is_map;
        std::string key;
    };
    void attach(int node) {
        if (open_.empty()) {
            root_ = node;
            return;
        }
        Open& top = open_.back();
        if (top.is_map)
            tree_.set_member(top.node, std::move(top.key), node);
        else
            tree_.append(top.node, node);
    }
    ValueTree& tree_;
    std::vector<Open> open_;
    int root_ = -1;
};

template <class Sink>
class JsonParser {
public:
    JsonParser(std::string_view text, Sink& sink) : s_(text), sink_(sink) {}

    void document() {
        skip_space();
        values();
        skip_space();
        if (i_ != s_.size()) fail("Extra data", i_);
    }

private:
    std::string_view s_;
    Sink& sink_;
    std::size_t i_ = 0;
    std::vector<bool> open_;  // per open container: whether it is an object
    std::string scratch_;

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

    // Reads "key": of the innermost object; false at its closing brace.
    bool member_key(bool first) {
        skip_space();
        if (first && peek() == '}') return false;
        if (peek() != '"') fail("Expecting property name enclosed in double quotes", i_);
        ++i_;
        sink_.key(string_body());
        skip_space();
        if (peek() != ':') fail("Expecting ':' delimiter", i_);
        ++i_;
        skip_space();
        return true;
    }

    void values() {
        for (;;) {
            // One value; a container opens and the loop goes on with its first member.
            sink_.value_starts();
            const char c = peek();
            if (c == '{' || c == '[') {
                const bool is_map = c == '{';
                ++i_;
                if (open_.size() >= kMaxValueDepth)
                    fail("nesting deeper than " + std::to_string(kMaxValueDepth) + " levels", i_);
                open_.push_back(is_map);
                sink_.begin(is_map);
                skip_space();
                if (is_map ? member_key(true) : peek() != ']') continue;
                ++i_;
                open_.pop_back();
                sink_.end();
            } else {
                scalar();
            }
            // Close every container the value completes.
            for (;;) {
                if (open_.empty()) return;
                skip_space();
                const bool is_map = open_.back();
                const char next = peek();
                if (next == ',') {
                    ++i_;
                    skip_space();
                    if (is_map) member_key(false);
                    break;
                }
                if (next == (is_map ? '}' : ']')) {
                    ++i_;
                    open_.pop_back();
                    sink_.end();
                    continue;
                }
                fail("Expecting ',' delimiter", i_);
            }
        }
    }

    void scalar() {
        const char c = peek();
        if (c == '"') {
            ++i_;
            return sink_.scalar(string_body());
        }
        for (const auto& [word, text] : kConstants) {
            if (s_.compare(i_, word.size(), word) == 0) {
                i_ += word.size();
                return sink_.scalar(text);
            }
        }
        if (c == '-' || (c >= '0' && c <= '9')) return number();
        fail("Expecting value", i_);
    }

    static constexpr std::pair<std::string_view, std::string_view> kConstants[] = {
        {"null", "None"}, {"true", "True"}, {"false", "False"},
        {"NaN", "nan"},   {"Infinity", "inf"}, {"-Infinity", "-inf"}};

    void number() {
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
            // Plain JSON integers are already in decimal form, apart from a negative zero.
            if (written == "-0") return sink_.scalar("0");
            return sink_.scalar(written);
        }
        return sink_.scalar(float_text(json_float(written)));
    }

    // A JSON number with a fraction or exponent as the host's float() reads it: out of range
    // saturates to infinity or zero.
    static double json_float(std::string_view written) {
        double value = 0;
        const auto result = std::from_chars(written.data(), written.data() + written.size(), value);
        if (result.ec == std::errc::result_out_of_range) {
            const auto e = written.find_first_of("eE");
            const bool big = e != std::string_view::npos && written[e + 1] != '-';
            const bool negative = written[0] == '-';
            value = big ? (negative ? -INFINITY : INFINITY) : (negative ? -0.0 : 0.0);
        }
        return value;
    }

    unsigned hex4(std::size_t at) {
        if (at + 4 > s_.size()) fail("Invalid \\uXXXX escape", at - 1);
        unsigned value = 0;
        for (std::size_t k = at; k < at + 4; ++k) {
            const int digit = text::hex_digit_value(s_[k]);
            if (digit < 0) fail("Invalid \\uXXXX escape", at - 1);
            value = (value << 4) | static_cast<unsigned>(digit);
        }
        return value;
    }

    // The body of a string whose opening quote was consumed: a view of the document when the
    // string holds no escape (most do), else of a scratch buffer valid until the next string.
    std::string_view string_body() {
        const std::size_t begin = i_ - 1;
        {
            std::size_t j = i_;
            while (j < s_.size() && s_[j] != '"' && s_[j] != '\\' && static_cast<unsigned char>(s_[j]) >= 0x20) ++j;
            if (j < s_.size() && s_[j] == '"') {
                const std::string_view body = s_.substr(i_, j - i_);
                i_ = j + 1;
                return body;
            }
        }
        std::string& out = scratch_;
        out.clear();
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
    // Decoded by the one decision: a byte-order mark (which RFC 8259 lets a reader ignore) or
    // UTF-16 from a Windows tool no longer costs the whole file its text.
    const std::string bytes = decode_text(file_bytes_or_throw(path, ctx.limits.max_file_bytes)).text;
    const std::uint64_t budget = text_budget_bytes(bytes.size(), ctx.limits);
    try {
        StreamingSink sink(budget, bytes.size() + bytes.size() / 2);
        JsonParser<StreamingSink>(bytes, sink).document();
        return {sink.take(), "json"};
    } catch (const StreamingSink::RepeatedKey&) {
        ValueTree tree;
        TreeSink sink(tree);
        JsonParser<TreeSink>(bytes, sink).document();
        return {flatten_values(tree, sink.root(), budget), "json"};
    }
}

}  // namespace

ReadResult read_json(const std::string& path, const ReadContext& ctx) {
    return labelled_read("json", [&] { return read_json_guarded(path, ctx); });
}

}  // namespace vexo::readers
