#include "common/terminal_text.hpp"

#include <cstdio>

#include "common/text.hpp"

namespace vexo::text {

namespace {

bool is_control(char32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

// The characters that change the direction of what follows them on the line (the "Trojan
// source" set); the plain marks U+200E and U+200F only weigh in where the text is ambiguous.
bool is_direction_control(char32_t cp) { return (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069); }

bool kept(char32_t cp, Layout layout) { return layout == Layout::KeepLines && (cp == U'\n' || cp == U'\t'); }

}  // namespace

std::string shown_on_terminal(std::string_view text, Layout layout) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        char32_t cp = next_code_point(text, i);
        char escape[8];
        if (is_control(cp) && !kept(cp, layout)) {
            std::snprintf(escape, sizeof escape, "\\x%02x", static_cast<unsigned>(cp));
            out += escape;
        } else if (is_direction_control(cp)) {
            std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(cp));
            out += escape;
        } else {
            append_utf8(out, cp);
        }
    }
    return out;
}

}  // namespace vexo::text
