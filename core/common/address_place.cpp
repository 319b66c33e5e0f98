#include "common/address_place.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "common/hex.hpp"
#include "common/text.hpp"
#include "common/url.hpp"

namespace vexo::url {

namespace {

using text::hex_digit_value;
using text::is_hex_digit;

bool is_web(const UrlParts& parts) { return (parts.scheme == "http" || parts.scheme == "https") && parts.has_netloc; }

// A port as a number without leading zeros; a port that is no number stays as written.
std::string port_number(const std::string& port) {
    if (port.empty() || port.find_first_not_of("0123456789") != std::string::npos) return port;
    std::size_t first = port.find_first_not_of('0');
    return first == std::string::npos ? "0" : port.substr(first);
}

// Groups of an IPv6 address written with ":" between them; the last may be an IPv4 address in
// dotted decimal (two groups), where `dotted_tail` allows it. False for anything else.
bool read_groups(std::string_view text, bool dotted_tail, std::vector<std::uint16_t>& groups) {
    if (text.empty()) return true;
    std::size_t start = 0;
    while (true) {
        std::size_t colon = text.find(':', start);
        std::string_view group = text.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start);
        bool last = colon == std::string_view::npos;
        if (last && dotted_tail && group.find('.') != std::string_view::npos) {
            std::uint32_t value = 0;
            int octets = 0;
            for (std::size_t at = 0; at <= group.size(); ++octets) {
                std::size_t dot = std::min(group.find('.', at), group.size());
                std::string_view octet = group.substr(at, dot - at);
                if (octet.empty() || octet.size() > 3 || octet.find_first_not_of("0123456789") != std::string_view::npos)
                    return false;
                unsigned number = std::stoul(std::string(octet));
                if (number > 255) return false;
                value = value << 8 | number;
                at = dot + 1;
            }
            if (octets != 4) return false;
            groups.push_back(static_cast<std::uint16_t>(value >> 16));
            groups.push_back(static_cast<std::uint16_t>(value & 0xFFFF));
            return true;
        }
        if (group.empty() || group.size() > 4) return false;
        unsigned value = 0;
        for (char c : group) {
            if (!is_hex_digit(c)) return false;
            value = value * 16 + static_cast<unsigned>(hex_digit_value(c));
        }
        groups.push_back(static_cast<std::uint16_t>(value));
        if (last) return true;
        start = colon + 1;
    }
}

// An IPv6 address in the one text form of RFC 5952: lower-case hexadecimal without leading zeros,
// the longest run of two or more zero groups (the first of equal runs) written "::", an IPv4-mapped
// address with its IPv4 part in dotted decimal. None when the text is no IPv6 address.
std::optional<std::string> ipv6_text(std::string_view address) {
    std::vector<std::uint16_t> head, tail;
    std::size_t gap = address.find("::");
    if (gap == std::string_view::npos) {
        if (!read_groups(address, true, head) || head.size() != 8) return std::nullopt;
    } else {
        if (address.find("::", gap + 1) != std::string_view::npos) return std::nullopt;
        if (!read_groups(address.substr(0, gap), false, head) || !read_groups(address.substr(gap + 2), true, tail) ||
            head.size() + tail.size() > 7)
            return std::nullopt;
        head.resize(8 - tail.size(), 0);
        head.insert(head.end(), tail.begin(), tail.end());
    }
    const std::vector<std::uint16_t>& g = head;
    char buffer[16];  // ".255.255" and its NUL take 9
    if (std::all_of(g.begin(), g.begin() + 5, [](std::uint16_t v) { return v == 0; }) && g[5] == 0xFFFF) {
        std::snprintf(buffer, sizeof buffer, "%u.%u", g[6] >> 8, g[6] & 0xFF);
        std::string out = std::string("::ffff:") + buffer;
        std::snprintf(buffer, sizeof buffer, ".%u.%u", g[7] >> 8, g[7] & 0xFF);
        return out + buffer;
    }
    std::size_t run_start = 8, run_length = 1;  // a lone zero group is written, never "::"
    for (std::size_t i = 0; i < 8;) {
        std::size_t j = i;
        while (j < 8 && g[j] == 0) ++j;
        if (j - i > run_length) run_start = i, run_length = j - i;
        i = j == i ? i + 1 : j;
    }
    std::string out;
    for (std::size_t i = 0; i < 8; ++i) {
        if (i == run_start) {
            out += "::";
            i += run_length - 1;
            continue;
        }
        if (!out.empty() && out.back() != ':') out += ':';
        std::snprintf(buffer, sizeof buffer, "%x", g[i]);
        out += buffer;
    }
    return out;
}

// A host in one spelling: an IPv6 literal in RFC 5952's form (its zone id kept as given), any
// other host case-blind, lower-cased with its percent escapes in one spelling.
std::string host_text(const std::string& host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        std::string_view inside = std::string_view(host).substr(1, host.size() - 2);
        std::size_t zone = inside.find('%');
        if (auto address = ipv6_text(inside.substr(0, zone)))
            return "[" + *address + std::string(zone == std::string_view::npos ? "" : inside.substr(zone)) + "]";
        return text::lower(host);  // a future address form: as written, case-blind
    }
    std::string out = text::lower(percent_normalised(host));
    for (std::size_t i = 0; i + 2 < out.size(); ++i)  // an escape's digits stay upper-case
        if (out[i] == '%' && is_hex_digit(out[i + 1]) && is_hex_digit(out[i + 2])) {
            out[i + 1] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[i + 1])));
            out[i + 2] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[i + 2])));
            i += 2;
        }
    return out;
}

// Whether a server part could be asked for at all: a port of digits (or none), a host that holds
// no colon and no bracket unless it is a bracketed literal. Anything else ("h::", "h:x1", "a]b")
// is no spelling of a valid address, so it keeps its own text and never takes the place of one.
bool is_valid_server(const Authority& authority) {
    if (authority.port.find_first_not_of("0123456789") != std::string::npos) return false;
    const std::string& host = authority.host;
    if (!host.empty() && host.front() == '[')
        return host.size() >= 2 && host.back() == ']' && host.find_first_of("[]", 1) == host.size() - 1;
    return host.find_first_of(":[]") == std::string::npos;
}

// The host and port of a network location without its user information: the host in one
// spelling, the default port of the scheme (or an empty one) left out; an invalid one as written.
std::string host_and_port(std::string_view netloc, const std::string& scheme) {
    Authority authority = split_authority(netloc);
    if (!is_valid_server(authority)) return authority.host_and_port;
    std::string port = port_number(authority.port);
    std::string out = host_text(authority.host);
    bool default_port = port.empty() || (scheme == "http" && port == "80") || (scheme == "https" && port == "443");
    if (!default_port) out += ":" + port;
    return out;
}

}  // namespace

std::string address_place(std::string_view address) {
    UrlParts parts = split_url(address);
    if (!is_web(parts)) return std::string(address);
    parts.netloc = host_and_port(parts.netloc, parts.scheme);
    parts.fragment.clear();
    // Escapes first: "%2E%2E" is a ".." segment.
    parts.path = parts.path.empty() ? "/" : remove_dot_segments(percent_normalised(non_ascii_escaped(parts.path)));
    parts.query = percent_normalised(non_ascii_escaped(parts.query));
    return join_url(parts);
}

std::string site_of(std::string_view address) {
    UrlParts parts = split_url(address);
    if (!is_web(parts)) return "";
    return parts.scheme + "://" + host_and_port(parts.netloc, parts.scheme);
}

std::optional<std::string> user_information(std::string_view address) {
    UrlParts parts = split_url(address);
    if (!parts.has_netloc) return std::nullopt;
    return split_authority(parts.netloc).user_information;
}

std::string with_user_information(std::string_view address, const std::optional<std::string>& info) {
    UrlParts parts = split_url(address);
    if (!parts.has_netloc) return std::string(address);
    std::string server = split_authority(parts.netloc).host_and_port;
    parts.netloc = info ? *info + "@" + server : server;
    return join_url(parts);
}

}  // namespace vexo::url
