#include "readers/mime_bounds.hpp"

#include <algorithm>
#include <optional>
#include <unordered_set>

#include "common/text.hpp"

namespace vexo::readers::mime_bounds {

namespace {

// The fields GMime parses as addresses when it reads them (names compared without case).
bool is_address_field(std::string_view name) {
    static constexpr std::string_view kNames[] = {"from", "to", "cc", "bcc", "reply-to", "sender",
                                                  "resent-from", "resent-to", "resent-cc", "resent-bcc",
                                                  "resent-reply-to", "resent-sender"};
    if (name.size() > 15) return false;
    const std::string lower = text::lower(name);
    return std::find(std::begin(kNames), std::end(kNames), lower) != std::end(kNames);
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

std::string_view line_at(std::string_view bytes, std::size_t pos) {
    const std::size_t end = bytes.find('\n', pos);
    return bytes.substr(pos, end == std::string_view::npos ? std::string_view::npos : end + 1 - pos);
}

std::size_t field_name_length(std::string_view line) {
    std::size_t i = 0;
    while (i < line.size() && static_cast<unsigned char>(line[i]) > ' ' && line[i] != 0x7F && line[i] != ':') ++i;
    const std::size_t name = i;
    while (i < line.size() && is_blank(line[i])) ++i;
    return name > 0 && i < line.size() && line[i] == ':' ? name : 0;
}

std::vector<std::size_t> address_field_starts(std::string_view bytes) {
    std::vector<std::size_t> starts;
    for (std::size_t pos = 0; pos < bytes.size();) {
        const std::string_view line = line_at(bytes, pos);
        const std::size_t name = field_name_length(line);
        if (name && is_address_field(line.substr(0, name))) starts.push_back(pos);
        pos += line.size();
    }
    return starts;
}

std::string with_fields_hidden(std::string_view bytes, const std::vector<std::size_t>& starts) {
    std::string out(bytes);
    for (std::size_t start : starts) out[start] = kHiddenMark;
    return out;
}

namespace {

bool is_line_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view without_trailing_blanks(std::string_view s) {
    while (!s.empty() && is_line_blank(s.back())) s.remove_suffix(1);
    return s;
}

bool starts_ignoring_case(std::string_view bytes, std::size_t at, std::string_view lower_word) {
    if (bytes.size() - at < lower_word.size()) return false;
    for (std::size_t k = 0; k < lower_word.size(); ++k)
        if ((bytes[at + k] | 0x20) != lower_word[k]) return false;
    return true;
}

bool ends_field(std::string_view bytes, std::size_t at) {
    return bytes[at] == '\n' && (at + 1 == bytes.size() || !is_blank(bytes[at + 1]));
}

// Past blanks, line breaks and comments (nested, with escapes), as GMime passes over them around
// a parameter's name and value. None when a comment runs to the end of its field.
std::optional<std::size_t> after_cfws(std::string_view bytes, std::size_t at) {
    for (;;) {
        while (at < bytes.size() && is_line_blank(bytes[at])) ++at;
        if (at == bytes.size() || bytes[at] != '(') return at;
        for (int depth = 0;; ++at) {
            if (at == bytes.size() || ends_field(bytes, at)) return std::nullopt;
            if (bytes[at] == '\\' && at + 1 < bytes.size() && bytes[at + 1] != '\n') ++at;
            else if (bytes[at] == '(') ++depth;
            else if (bytes[at] == ')' && --depth == 0) break;
        }
        ++at;
    }
}

// A quoted value from its opening quote: raw and unescaped, line breaks of folding dropped; `at`
// ends on the closing quote. None when the field ends first.
std::optional<std::pair<std::string, std::string>> quoted_value(std::string_view bytes, std::size_t& at) {
    std::string raw, unescaped;
    for (++at; at < bytes.size() && bytes[at] != '"'; ++at) {
        const char c = bytes[at];
        if (ends_field(bytes, at)) return std::nullopt;
        if (c == '\r' || c == '\n') continue;
        raw.push_back(c);
        if (c == '\\' && at + 1 < bytes.size() && bytes[at + 1] != '\n') raw.push_back(bytes[++at]);
        unescaped.push_back(bytes[at]);
    }
    if (at == bytes.size()) return std::nullopt;
    return std::pair{std::move(raw), std::move(unescaped)};
}

// The values of every "boundary" parameter, wherever it stands, in each spelling GMime may compare
// (a quoted string raw and unescaped, a token whole and cut at its first special byte), trailing
// blanks dropped; comments around the name and the value passed over. None when a value is
// spelled in a way not read here (RFC 2231 pieces, encoded words, a quote or a comment the field
// does not close): then every line opening with "--" must count. Each byte is scanned a bounded
// number of times, whatever the message holds.
std::optional<std::unordered_set<std::string>> declared_boundaries(std::string_view bytes) {
    static constexpr std::string_view kName = "boundary";
    static constexpr std::string_view kTokenSpecials = "()<>@,;:\\\"/[]?=";
    std::unordered_set<std::string> out;
    const auto add = [&](std::string_view value) {
        out.emplace(without_trailing_blanks(value));
        return value.find("=?") == std::string_view::npos;
    };
    for (std::size_t at = 0; at < bytes.size(); ++at) {
        if (!starts_ignoring_case(bytes, at, kName)) continue;
        const std::optional<std::size_t> name_end = after_cfws(bytes, at + kName.size());
        if (!name_end || (*name_end < bytes.size() && bytes[*name_end] == '*')) return std::nullopt;
        if (*name_end == bytes.size() || bytes[*name_end] != '=') {
            at = *name_end - 1;  // what the comments held is read once, and no parameter
            continue;
        }
        const std::optional<std::size_t> value_start = after_cfws(bytes, *name_end + 1);
        if (!value_start) return std::nullopt;
        std::size_t i = *value_start;
        if (i < bytes.size() && bytes[i] == '"') {
            const auto value = quoted_value(bytes, i);
            if (!value || !add(value->first) || !add(value->second)) return std::nullopt;
        } else {
            const std::size_t end = std::min(bytes.find_first_of(" \t\r\n;\"", i), bytes.size());
            const std::string_view token = bytes.substr(i, end - i);
            if (!add(token) || !add(token.substr(0, std::min(token.find_first_of(kTokenSpecials), token.size()))))
                return std::nullopt;
            i = end;
        }
        at = i - 1;
    }
    return out;
}

}  // namespace

std::size_t part_line_count(std::string_view bytes) {
    const auto boundaries = declared_boundaries(bytes);
    std::size_t count = 0;
    for (std::size_t pos = 0; pos < bytes.size();) {
        const std::string_view line = line_at(bytes, pos);
        pos += line.size();
        if (!line.starts_with("--")) continue;
        if (!boundaries) {
            ++count;
            continue;
        }
        const std::string_view value = without_trailing_blanks(line.substr(2));
        const bool closing = value.ends_with("--");
        if (boundaries->contains(std::string(value)) ||
            (closing && boundaries->contains(std::string(without_trailing_blanks(value.substr(0, value.size() - 2))))))
            ++count;
    }
    return count;
}

}  // namespace vexo::readers::mime_bounds
