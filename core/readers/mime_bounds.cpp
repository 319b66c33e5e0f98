#include "readers/mime_bounds.hpp"

#include <algorithm>
#include <vector>

#include "common/text.hpp"

namespace vexo::readers::mime_bounds {

namespace {

constexpr std::string_view kUnparsedPrefix = "X-Vexo-Unparsed-";

// The fields GMime parses as addresses when it reads them (names compared without case).
bool is_address_field(std::string_view name) {
    static constexpr std::string_view kNames[] = {"from", "to", "cc", "bcc", "reply-to", "sender",
                                                  "resent-from", "resent-to", "resent-cc", "resent-bcc",
                                                  "resent-reply-to", "resent-sender"};
    const std::string lower = text::lower(name);
    return std::find(std::begin(kNames), std::end(kNames), lower) != std::end(kNames);
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::string_view line_at(std::string_view bytes, std::size_t pos, std::size_t& end) {
    end = bytes.find('\n', pos);
    end = end == std::string_view::npos ? bytes.size() : end + 1;
    std::string_view line = bytes.substr(pos, end - pos);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    return line;
}

// Where a field that starts at `pos` ends: after its last continuation line.
std::size_t field_end(std::string_view bytes, std::size_t line_end) {
    std::size_t end = line_end;
    while (end < bytes.size() && is_blank(bytes[end])) {
        const std::size_t next = bytes.find('\n', end);
        end = next == std::string_view::npos ? bytes.size() : next + 1;
    }
    return end;
}

// What GMime has been handed so far in one message, and whether a field still fits.
struct AddressBudget {
    std::size_t bytes = 0, colons = 0, fields = 0;

    bool take(std::string_view value) {
        const auto value_colons = static_cast<std::size_t>(std::count(value.begin(), value.end(), ':'));
        if (fields == kAddressFields || value.size() > kAddressBytes - bytes || value_colons > kAddressColons - colons)
            return false;
        bytes += value.size();
        colons += value_colons;
        ++fields;
        return true;
    }
};

// Where each address field past the budget starts. Header blocks are the message's own, a
// part's after its boundary line, and an attached message's right after its part's headers.
std::vector<std::size_t> unparsed_field_starts(std::string_view bytes) {
    std::vector<std::size_t> starts;
    AddressBudget budget;
    bool in_headers = true, block_just_ended = false;
    for (std::size_t pos = 0, end = 0; pos < bytes.size(); pos = end) {
        const std::string_view line = line_at(bytes, pos, end);
        if (line.empty()) {
            block_just_ended = in_headers;
            in_headers = false;
            continue;
        }
        std::size_t colon = 0;
        const std::size_t name = field_name_length(line, colon);
        if (line.starts_with("--")) in_headers = true;
        else if (block_just_ended && name) in_headers = true;
        block_just_ended = false;
        if (!in_headers || !name) continue;
        end = field_end(bytes, end);
        if (!is_address_field(line.substr(0, name))) continue;
        if (!budget.take(bytes.substr(pos + colon + 1, end - pos - colon - 1))) starts.push_back(pos);
    }
    return starts;
}

}  // namespace

std::size_t field_name_length(std::string_view line, std::size_t& colon) {
    std::size_t i = 0;
    while (i < line.size() && static_cast<unsigned char>(line[i]) > ' ' && line[i] != 0x7F && line[i] != ':') ++i;
    const std::size_t name = i;
    while (i < line.size() && is_blank(line[i])) ++i;
    if (name == 0 || i == line.size() || line[i] != ':') return 0;
    colon = i;
    return name;
}

std::string with_unparsed_address_fields(std::string_view bytes) {
    const std::vector<std::size_t> starts = unparsed_field_starts(bytes);
    if (starts.empty()) return {};
    std::string out;
    out.reserve(bytes.size() + starts.size() * kUnparsedPrefix.size());
    std::size_t copied = 0;
    for (std::size_t start : starts) {
        out.append(bytes.substr(copied, start - copied));
        out.append(kUnparsedPrefix);
        copied = start;
    }
    out.append(bytes.substr(copied));
    return out;
}

std::string_view original_field_name(std::string_view name) {
    if (name.starts_with(kUnparsedPrefix)) name.remove_prefix(kUnparsedPrefix.size());
    return name;
}

std::size_t part_line_count(std::string_view bytes) {
    std::size_t count = bytes.starts_with("--") ? 1 : 0;
    for (std::size_t at = bytes.find("\n--"); at != std::string_view::npos; at = bytes.find("\n--", at + 1)) ++count;
    return count;
}

}  // namespace vexo::readers::mime_bounds
