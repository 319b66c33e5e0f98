// Subtitles (.srt, .vtt): the dialogue lines, without cue numbers, timings, the WebVTT header
// and markup tags, in file order. The bytes are decoded by the one decision (decode_text): most
// subtitle files are saved in windows-1252 or UTF-16, and a byte-order mark is no part of the
// first line, so a marked file's "WEBVTT" header or first cue number is dropped as usual.
#include <string>
#include <string_view>
#include <vector>

#include "common/text.hpp"
#include "readers/extensions.hpp"
#include "readers/plain_text.hpp"
#include "readers/text_fallback.hpp"

namespace vexo::readers {

ReadResult read_subtitle(const std::string& path, const ReadContext& ctx);

namespace {

const Registration kReader{ReaderEntry{"read_subtitle", {".srt", ".vtt"}, &read_subtitle}};

// Digits of Unicode numeric type Digit that are not decimal digits (superscripts, circled and
// parenthesised digits): a cue number may be written with them too.
bool is_other_digit(char32_t cp) {
    static constexpr std::pair<char32_t, char32_t> ranges[] = {
        {0x00B2, 0x00B3}, {0x00B9, 0x00B9}, {0x1369, 0x1371}, {0x19DA, 0x19DA}, {0x2070, 0x2070},
        {0x2074, 0x2079}, {0x2080, 0x2089}, {0x2460, 0x2468}, {0x2474, 0x247C}, {0x2488, 0x2490},
        {0x24EA, 0x24EA}, {0x24F5, 0x24FD}, {0x24FF, 0x24FF}, {0x2776, 0x277E}, {0x2780, 0x2788},
        {0x278A, 0x2792}, {0x10A40, 0x10A43}, {0x10E60, 0x10E68}, {0x11052, 0x1105A}, {0x1F100, 0x1F10A}};
    for (const auto& [lo, hi] : ranges)
        if (cp >= lo && cp <= hi) return true;
    return false;
}

bool all_digits(std::string_view line) {
    for (std::size_t i = 0; i < line.size();) {
        const char32_t cp = text::next_code_point(line, i);
        if (!text::is_digit(cp) && !is_other_digit(cp)) return false;
    }
    return !line.empty();
}

// "^\d{2}:\d{2}" with \d any decimal digit.
bool starts_with_clock(std::string_view line) {
    std::size_t i = 0;
    for (int k = 0; k < 5; ++k) {
        if (i >= line.size()) return false;
        const char32_t cp = text::next_code_point(line, i);
        if (k == 2 ? cp != U':' : !text::is_digit(cp)) return false;
    }
    return true;
}

// Removes every "<...>" holding at least one character. The next ">" is looked up once and kept
// while the scan stays before it, so a line of many "<" costs one pass, not one per "<".
std::string without_tags(std::string_view line) {
    std::string out;
    std::size_t close = 0;
    bool close_known = false;
    for (std::size_t i = 0; i < line.size();) {
        if (line[i] == '<') {
            if (!close_known || (close != std::string_view::npos && close <= i)) {
                close = line.find('>', i + 1);
                close_known = true;
            }
            if (close != std::string_view::npos && close > i + 1) {
                i = close + 1;
                continue;
            }
        }
        out += line[i++];
    }
    return out;
}

std::vector<std::string> dialogue_lines(std::string_view content) {
    std::vector<std::string> kept;
    for (std::size_t start = 0; start <= content.size();) {
        auto end = content.find('\n', start);
        if (end == std::string_view::npos) end = content.size();
        const std::string_view line = text::strip(content.substr(start, end - start));
        start = end + 1;
        if (line.empty() || all_digits(line) || starts_with_clock(line) || line.starts_with("WEBVTT")) continue;
        std::string cleaned = without_tags(line);
        if (!cleaned.empty()) kept.push_back(std::move(cleaned));
    }
    return kept;
}

}  // namespace

ReadResult read_subtitle(const std::string& path, const ReadContext& ctx) {
    return parsed_or_plain_text(path, ctx, [&](std::string_view bytes) -> std::optional<ReadResult> {
        const std::string content = decoded_text(std::string(bytes));
        return ReadResult{text::join(dialogue_lines(content), "\n"), suffix_label(path)};
    });
}

}  // namespace vexo::readers
