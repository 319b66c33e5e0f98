// JSON reading as the host reads it, and the memory helpers built on it.
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "check.hpp"
#include "store/memories.hpp"

namespace {

void parse_cases() {
    struct Case {
        const char* text;
        bool valid;
    };
    const std::vector<Case> cases = {
        {"[]", true},          {" [ \"a\" , 1 ] ", true}, {"{\"k\": [1.5e3, null, true]}", true},
        {"NaN", true},         {"-Infinity", true},       {"\"\\ud83d\\ude00\"", true},
        {"", false},           {"[", false},              {"[1,]", false},
        {"01", false},         {"\"tab\there\"", false},  {"'single'", false},
        {"[1] x", false},      {"{\"a\" 1}", false},      {"\"\\x\"", false},
    };
    for (const auto& c : cases) check(vexo::json::parse(c.text).has_value() == c.valid, std::string("parse ") + c.text);

    auto emoji = vexo::json::parse("\"\\ud83d\\ude00 \\u00e9\"");
    check(emoji && *emoji->string() == "\xF0\x9F\x98\x80 \xC3\xA9", "surrogate pairs join");
    auto repeated = vexo::json::parse("{\"a\": 1, \"b\": 2, \"a\": 3}");
    check(repeated && repeated->object()->size() == 2 &&
              std::get<vexo::json::Value::Number>(repeated->object()->at(0).second.data).text == "3",
          "a repeated key keeps its last value at its first place");
    std::string deep(2000, '[');
    check(!vexo::json::parse(deep + std::string(2000, ']')).has_value(), "nesting beyond the host's limit");
}

// Depth and values worked out by hand: keys are no values, brackets and commas inside strings
// are text, and a scalar counts once however long.
void shape_cases() {
    struct Case {
        const char* text;
        std::size_t depth, values;
    };
    const std::vector<Case> cases = {
        {"{}", 1, 1},
        {"{\"username\": \"a\", \"password\": \"b\"}", 1, 3},
        {"{\"username\": [[], [], []]}", 3, 5},
        {"[1, -2.5e3, true, null, NaN]", 1, 6},
        {"{\"k\": \"[[{,\\\"]]\"}", 1, 2},
        {"{\"a\": {\"b\": {\"c\": 1}}}", 3, 4},
        {"\"plain\"", 0, 1},
    };
    for (const auto& c : cases) {
        auto seen = vexo::json::shape(c.text, 100, 100);
        check(seen.depth == c.depth && seen.values == c.values, std::string("shape of ") + c.text);
    }
    // Just within each bound, and just past it.
    check(!vexo::json::shape_refusal("[[[]]]", 3, 3), "three levels and three values pass bounds of three");
    auto deeper = vexo::json::shape_refusal("[[[[]]]]", 3, 100);
    check(deeper && *deeper == "The request body nests deeper than 3 levels", "a fourth level is refused");
    auto more = vexo::json::shape_refusal("[1, 2, 3]", 100, 3);
    check(more && *more == "The request body holds more than 3 values", "a fourth value is refused");
    // UTF-16 is refused whole: its U+0122 holds a quote byte, after which the scan would take
    // the five lists that follow for text.
    const char utf16_bytes[] = "[\0\"\0\x22\x01\"\0,\0[\0]\0,\0[\0]\0,\0[\0]\0,\0[\0]\0,\0[\0]\0]\0";
    const std::string utf16(utf16_bytes, sizeof utf16_bytes - 1);
    auto wide = vexo::json::shape_refusal(utf16, 100, 3);
    check(wide && *wide == "The request body is not JSON in UTF-8", "a UTF-16 text is refused");
    check(!vexo::json::shape_refusal("\xEF\xBB\xBF[\"\xC4\xA2\"]", 100, 100), "UTF-8 with its mark passes");
    // A flood of empty lists stops the scan at the bound instead of walking the whole text.
    std::string lists = "[";
    for (int i = 0; i < 1000000; ++i) lists += "[],";
    check(vexo::json::shape(lists, 10, 1000).values == 1001, "the scan stops one past the bound");
}

void tag_set_cases() {
    using vexo::store::decode_tag_set;
    check(decode_tag_set("[\"b\", \"a\", \"b\"]") == std::set<std::string>{"a", "b"}, "list of texts");
    check(decode_tag_set("\"ab\"") == std::set<std::string>{"a", "b"}, "a text is its characters");
    check(decode_tag_set("{\"k\": 1}") == std::set<std::string>{"k"}, "a map is its keys");
    check(!decode_tag_set("null") && !decode_tag_set("3") && !decode_tag_set("[[1]]") && !decode_tag_set("x"),
          "values that make no set");
    auto mixed = decode_tag_set("[1, \"1\"]");
    check(mixed && mixed->size() == 2 && mixed->count("1") == 1, "a number never equals a text tag");
}

void id_cases() {
    using vexo::store::memory_id;
    check(memory_id("Hello  World") == memory_id("  hello\tworld\n"), "case and spacing do not change the id");
    check(memory_id("") == "e3b0c44298fc1c14", "empty text");
    check(vexo::store::memory_title(std::string(70, 'x')) == "Memory: " + std::string(60, 'x'), "title length");
    check(vexo::store::encode_tokens({"b", "a"}) == "a|b", "tokens sorted");
    check(vexo::store::decode_tokens("").empty(), "empty token text");
}

}  // namespace

int main() {
    parse_cases();
    shape_cases();
    tag_set_cases();
    id_cases();
    return native_test::finish("json_and_memories");
}
