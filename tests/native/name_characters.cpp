// The characters a name may hold, over every code point, against a model written here: the
// controls, and Unicode's Default_Ignorable_Code_Point copied from DerivedCoreProperties.txt,
// but the joiners, the variation selectors and the tags of a well-formed emoji tag sequence.
#include <algorithm>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "check.hpp"
#include "common/name_text.hpp"
#include "common/text.hpp"

namespace {

using Ranges = std::vector<std::pair<char32_t, char32_t>>;

// DerivedCoreProperties.txt of Unicode 15 (the version of utf8proc here), Default_Ignorable_Code_Point.
const Ranges kDefaultIgnorable = {
    {0x00AD, 0x00AD},   {0x034F, 0x034F},   {0x061C, 0x061C},   {0x115F, 0x1160},   {0x17B4, 0x17B5},
    {0x180B, 0x180D},   {0x180E, 0x180E},   {0x180F, 0x180F},   {0x200B, 0x200F},   {0x202A, 0x202E},
    {0x2060, 0x2064},   {0x2065, 0x2065},   {0x2066, 0x206F},   {0x3164, 0x3164},   {0xFE00, 0xFE0F},
    {0xFEFF, 0xFEFF},   {0xFFA0, 0xFFA0},   {0xFFF0, 0xFFF8},   {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A},
    {0xE0000, 0xE0000}, {0xE0001, 0xE0001}, {0xE0002, 0xE001F}, {0xE0020, 0xE007F}, {0xE0080, 0xE00FF},
    {0xE0100, 0xE01EF}, {0xE01F0, 0xE0FFF},
};
// C0, DEL, C1, the line and paragraph separators and the interlinear annotation characters.
const Ranges kControls = {{0x00, 0x1F}, {0x7F, 0x9F}, {0x2028, 0x2029}, {0xFFF9, 0xFFFB}};
// The joiners and the variation selectors.
const Ranges kKept = {{0x200C, 0x200D}, {0x180B, 0x180D}, {0x180F, 0x180F}, {0xFE00, 0xFE0F}, {0xE0100, 0xE01EF}};

std::string code(char32_t cp) {
    char text[16];
    std::snprintf(text, sizeof text, "U+%04X", static_cast<unsigned>(cp));
    return text;
}

bool among(const Ranges& ranges, char32_t cp) {
    return std::any_of(ranges.begin(), ranges.end(), [cp](auto r) { return cp >= r.first && cp <= r.second; });
}

bool refused_between_letters(char32_t cp) {
    return among(kControls, cp) || (among(kDefaultIgnorable, cp) && !among(kKept, cp));
}

void the_model_is_the_property() {
    std::size_t total = 0;
    for (auto [first, last] : kDefaultIgnorable) total += last - first + 1;
    check(total == 4174, "the table holds the property's 4174 code points");
    // The characters seen taken at every door, each of which renders as nothing.
    for (char32_t cp : {0x200B, 0x2060, 0xFEFF, 0xE0041, 0x00AD, 0x034F, 0x180E, 0x3164, 0x206A, 0x2062})
        check(among(kDefaultIgnorable, cp) && !among(kKept, cp), "hand list: " + code(cp));
}

void every_code_point_between_letters() {
    std::size_t wrong = 0;
    for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
        if (cp >= 0xD800 && cp <= 0xDFFF) continue;  // no UTF-8 text holds a surrogate
        const std::u32string name{U'a', cp, U'b'};
        const bool refused = !vexo::text::name_refusals(name).empty();
        if (refused != refused_between_letters(cp) && wrong++ < 10)
            check(false, code(cp) + (refused ? " refused" : " taken"));
    }
    check(wrong == 0, std::to_string(wrong) + " code points judged otherwise than the model");
}

std::string utf8(std::u32string_view text) { return vexo::text::encode_utf8(text); }

void tag_sequences() {
    const std::u32string scotland = U"\U0001F3F4\U000E0067\U000E0062\U000E0073\U000E0063\U000E0074\U000E007F";
    struct Case {
        std::u32string name;
        std::vector<std::size_t> refused;
        const char* why;
    };
    const Case cases[] = {
        {U"Team " + scotland, {}, "the flag of Scotland"},
        {scotland + scotland, {}, "two flags side by side"},
        {U"\U0001F3F4\uFE0F\U000E0067\U000E007F", {}, "a base shown as emoji"},
        {U"\U0001F44B\U0001F3FB\U000E0067\U000E007F", {}, "a base with a skin tone"},
        {U"ab\U000E0041cd", {2}, "a tag among letters"},
        {U"\U000E0067\U000E0062\U000E007F", {0, 1, 2}, "tags with no base"},
        {U"a\U000E0067\U000E007F", {1, 2}, "a letter is no base"},
        {U"\U0001F3F4\U000E0067\U000E0062", {1, 2}, "no cancel tag"},
        {U"\U0001F3F4\U000E007F", {1}, "a cancel tag with no spec"},
        {U"\U0001F3F4\U000E0067\U000E007F\U000E0067\U000E007F", {1, 2, 3, 4}, "a second spec with no base"},
        {U"\U0001F3F4\u200B\U000E0067\U000E007F", {1, 2, 3}, "something invisible between base and tags"},
        {U"\U0001F3F4\U000E0001\U000E0067\U000E007F", {1, 2, 3}, "the language tag is no emoji tag"},
        {U"\U0001F469\u200D\U0001F4BB \u0915\u094D\u200C\u0937 \u8FBB\U000E0100", {}, "joiners and selectors"},
    };
    for (const auto& c : cases) check(vexo::text::name_refusals(c.name) == c.refused, c.why);

    check(!vexo::text::control_character_problem("Name", utf8(scotland)), "the flag passes the door");
    check(vexo::text::control_character_problem("Name", utf8(U"ab\U000E0041cd")) ==
              "Name must not hold control characters (it holds U+E0041)",
          "a stray tag is named in the refusal");
    check(vexo::text::control_character_problem("Name", utf8(U"a\u200Bb\u0007")) ==
              "Name must not hold control characters (it holds U+200B)",
          "the first refused character is the one named");
    check(!vexo::text::control_character_problem("Name", "plain name 1.0"), "ASCII");
    check(vexo::text::control_character_problem("Name", "tab\there") ==
              "Name must not hold control characters (it holds U+0009)",
          "a control in ASCII");
}

// A folder's name becomes a source's label: what a name may not hold is shown as its bytes, so
// the label passes the rule.
void labels() {
    const std::string flag = utf8(U"\U0001F3F4\U000E0067\U000E0062\U000E0073\U000E0063\U000E0074\U000E007F");
    struct Case {
        std::string bytes, text;
        const char* why;
    };
    const Case cases[] = {
        {"notes " + flag, "notes " + flag, "a flag stays"},
        {"a\xe2\x80\x8b" "b", "a\\xe2\\x80\\x8bb", "a zero-width space"},
        {"a\xf3\xa0\x81\x81", "a\\xf3\\xa0\\x81\\x81", "a stray tag"},
        {"\xff\xf3\xa0\x81\xa7\xf3\xa0\x81\xbf", "\\xff\\xf3\\xa0\\x81\\xa7\\xf3\\xa0\\x81\\xbf", "no base but a stray byte"},
        {"caf\xc3\xa9\xef\xb8\x8f", "caf\xc3\xa9\xef\xb8\x8f", "a variation selector stays"},
    };
    for (const auto& c : cases) {
        const std::string label = vexo::names::label_text(c.bytes);
        check(label == c.text, std::string("label: ") + c.why + ": " + label);
        check(!vexo::text::control_character_problem("Source name", label), std::string("label passes: ") + c.why);
        check(vexo::names::name_bytes(label) == c.bytes, std::string("label's bytes back: ") + c.why);
    }
}

}  // namespace

int main() {
    the_model_is_the_property();
    every_code_point_between_letters();
    tag_sequences();
    labels();
    return native_test::finish("name characters");
}
