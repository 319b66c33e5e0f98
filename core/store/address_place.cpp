#include "store/address_place.hpp"

#include "common/text.hpp"
#include "crawl/url.hpp"

namespace vexo::store {

namespace {

// The host and port of a network location without its user information: the default port of the
// scheme (or an empty one) is left out, the host is lower-cased.
std::string host_and_port(std::string_view netloc, const std::string& scheme) {
    std::size_t at = netloc.rfind('@');
    std::string_view host_port = at == std::string_view::npos ? netloc : netloc.substr(at + 1);
    // The port follows the last colon that is not inside an IPv6 literal's brackets.
    std::size_t bracket = host_port.rfind(']');
    std::size_t colon = host_port.rfind(':');
    std::string_view host = host_port, port;
    if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
        host = host_port.substr(0, colon);
        port = host_port.substr(colon + 1);
    }
    std::string out = text::lower(std::string(host));
    bool default_port = port.empty() || (scheme == "http" && port == "80") || (scheme == "https" && port == "443");
    if (!default_port) out += ":" + std::string(port);
    return out;
}

}  // namespace

std::string address_place(std::string_view address) {
    crawl::UrlParts parts = crawl::split_url(address);
    if ((parts.scheme != "http" && parts.scheme != "https") || !parts.has_netloc) return std::string(address);
    parts.netloc = host_and_port(parts.netloc, parts.scheme);
    parts.fragment.clear();
    if (parts.path.empty()) parts.path = "/";
    return crawl::join_url(parts);
}

}  // namespace vexo::store
