#include "common/address_place.hpp"

#include "common/text.hpp"
#include "common/url.hpp"

namespace vexo::url {

namespace {

bool is_web(const UrlParts& parts) { return (parts.scheme == "http" || parts.scheme == "https") && parts.has_netloc; }

// A port as a number without leading zeros; a port that is no number stays as written.
std::string port_number(const std::string& port) {
    if (port.empty() || port.find_first_not_of("0123456789") != std::string::npos) return port;
    std::size_t first = port.find_first_not_of('0');
    return first == std::string::npos ? "0" : port.substr(first);
}

// The host and port of a network location without its user information: the host lower-cased,
// the default port of the scheme (or an empty one) left out.
std::string host_and_port(std::string_view netloc, const std::string& scheme) {
    Authority authority = split_authority(netloc);
    std::string port = port_number(authority.port);
    std::string out = text::lower(authority.host);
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
    parts.path = parts.path.empty() ? "/" : remove_dot_segments(parts.path);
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
