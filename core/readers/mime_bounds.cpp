#include "readers/mime_bounds.hpp"

#include <algorithm>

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
        std::size_t end = bytes.find('\n', pos);
        end = end == std::string_view::npos ? bytes.size() : end + 1;
        const std::string_view line = bytes.substr(pos, end - pos);
        const std::size_t name = field_name_length(line);
        if (name && is_address_field(line.substr(0, name))) starts.push_back(pos);
        pos = end;
    }
    return starts;
}

std::string with_fields_hidden(std::string_view bytes, const std::vector<std::size_t>& starts) {
    std::string out(bytes);
    for (std::size_t start : starts) out[start] = kHiddenMark;
    return out;
}

std::size_t part_line_count(std::string_view bytes) {
    std::size_t count = bytes.starts_with("--") ? 1 : 0;
    for (std::size_t at = bytes.find("\n--"); at != std::string_view::npos; at = bytes.find("\n--", at + 1)) ++count;
    return count;
}

}  // namespace vexo::readers::mime_bounds
