/*
 * Decides whether a server-side fetch may connect to an address. parse_allowance turns an operator
 * setting into a Policy of allowed networks. A Guard installs that policy for its thread through a
 * thread-local pointer, which current() reads. refusal classifies an IPv4 or IPv6 socket address
 * as public or as one of the non-public kinds, and lets a non-public one through only when an
 * allowed network holds it. http_endpoint takes a URL apart into scheme, host and port.
 * resolve_checked resolves the host and runs refusal on every address before naming one to connect
 * to.
 */
#include "common/outbound.hpp"

#include <arpa/inet.h>
#include <netdb.h>

#include <cctype>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace vexo::outbound {

namespace {

// Points at the Policy of the innermost live Guard on this thread; each Guard restores the pointer
// it found, so nested guards unwind in order.
thread_local const Policy* t_policy = nullptr;

// Strips only spaces and tabs; text made only of them becomes empty.
std::string trimmed(const std::string& s) {
    std::size_t b = s.find_first_not_of(" \t");
    if (b == std::string::npos) return {};
    return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

Network parse_network(const std::string& entry) {
    Network n;
    std::string address = entry;
    int prefix = -1;
    if (auto slash = entry.find('/'); slash != std::string::npos) {
        address = entry.substr(0, slash);
        std::string bits = entry.substr(slash + 1);
        // At most three digits keeps std::stoi from overflowing; the family check below then
        // bounds the value.
        if (bits.empty() || bits.find_first_not_of("0123456789") != std::string::npos || bits.size() > 3)
            throw std::invalid_argument("not an address or network: " + entry);
        prefix = std::stoi(bits);
    }
    if (address.size() > 2 && address.front() == '[' && address.back() == ']')
        address = address.substr(1, address.size() - 2);
    if (inet_pton(AF_INET, address.c_str(), n.bytes) == 1) {
        n.family = AF_INET;
        n.prefix = prefix < 0 ? 32 : prefix;
        if (n.prefix > 32) throw std::invalid_argument("not an address or network: " + entry);
    } else if (inet_pton(AF_INET6, address.c_str(), n.bytes) == 1) {
        n.family = AF_INET6;
        n.prefix = prefix < 0 ? 128 : prefix;
        if (n.prefix > 128) throw std::invalid_argument("not an address or network: " + entry);
    } else {
        throw std::invalid_argument("not an address or network: " + entry);
    }
    return n;
}

bool in_network(const Network& n, int family, const unsigned char* bytes) {
    if (n.family != family) return false;
    // Compares whole bytes first, then the top bits of one more byte. For prefix 12, whole is 1
    // and rest is 4, so the first byte must match and the second byte is compared under mask 0xF0.
    int whole = n.prefix / 8, rest = n.prefix % 8;
    if (std::memcmp(n.bytes, bytes, static_cast<std::size_t>(whole)) != 0) return false;
    if (rest == 0) return true;
    unsigned char mask = static_cast<unsigned char>(0xFF << (8 - rest));
    return (n.bytes[whole] & mask) == (bytes[whole] & mask);
}

// What kind of non-public address this is, or nullptr for a public one.
const char* v4_kind(const unsigned char* b) {
    if (b[0] == 0) return "an unspecified address";
    if (b[0] == 127) return "a loopback address";
    // The second test takes 172.16 through 172.31, since only the top four bits of the second byte
    // are compared.
    if (b[0] == 10 || (b[0] == 172 && (b[1] & 0xF0) == 16) || (b[0] == 192 && b[1] == 168))
        return "a private address";
    // Keeping the top two bits of the second byte at 64 takes 100.64 through 100.127.
    if (b[0] == 100 && (b[1] & 0xC0) == 64) return "a private address";  // carrier-grade NAT
    if (b[0] == 169 && b[1] == 254) return "a link-local address";
    // Every first byte from 224 to 255 lands here, broadcast included.
    if (b[0] >= 224) return "a multicast or reserved address";
    return nullptr;
}

const char* v6_kind(const unsigned char* b, const unsigned char** embedded_v4) {
    static const unsigned char zeros[16] = {};
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    static const unsigned char nat64[12] = {0, 0x64, 0xFF, 0x9B, 0, 0, 0, 0, 0, 0, 0, 0};
    // The all-zero and one addresses are checked before the embedded-IPv4 prefixes, which also
    // start with twelve zero bytes, so the message names them as unspecified or loopback
    // themselves.
    if (std::memcmp(b, zeros, 15) == 0 && (b[15] == 0 || b[15] == 1))
        return b[15] == 0 ? "an unspecified address" : "a loopback address";
    if (std::memcmp(b, mapped, 12) == 0 || std::memcmp(b, nat64, 12) == 0 || std::memcmp(b, zeros, 12) == 0) {
        *embedded_v4 = b + 12;  // an IPv4 address dressed as IPv6 is judged as that address
        return nullptr;
    }
    // Matches first bytes 0xFC and 0xFD.
    if ((b[0] & 0xFE) == 0xFC) return "a private address";
    if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return "a link-local address";
    if (b[0] == 0xFF) return "a multicast address";
    return nullptr;
}

std::string address_text(int family, const unsigned char* bytes) {
    char text[INET6_ADDRSTRLEN] = {};
    inet_ntop(family, bytes, text, sizeof text);
    return text;
}

}  // namespace

Policy parse_allowance(const std::string& text, const std::string& setting_name) {
    Policy policy;
    policy.setting = setting_name;
    std::string all = trimmed(text);
    // Any of these three answers allows every private address and ignores the list form.
    if (all == "1" || all == "all" || all == "*") {
        policy.allow_all_private = true;
        return policy;
    }
    std::size_t start = 0;
    // Using <= lets a final empty entry after a trailing comma be seen; empty entries are skipped,
    // so "" or "a,,b" adds nothing for the empty parts.
    while (start <= all.size()) {
        std::size_t comma = all.find(',', start);
        std::string entry = trimmed(all.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (!entry.empty()) {
            try {
                policy.allowed.push_back(parse_network(entry));
            } catch (const std::invalid_argument& e) {
                // The setting's name is prefixed so the operator sees which setting holds the bad
                // entry.
                throw std::invalid_argument(setting_name + ": " + e.what());
            }
        }
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return policy;
}

// outer_ is read before t_policy is replaced, so the destructor can restore the enclosing guard's
// policy, or null.
Guard::Guard(Policy policy) : policy_(std::move(policy)), outer_(t_policy) { t_policy = &policy_; }
Guard::~Guard() { t_policy = outer_; }

const Policy* current() { return t_policy; }

std::optional<std::string> refusal(const Policy& policy, const sockaddr* address) {
    // With all private addresses allowed, even a family other than IPv4 or IPv6 passes, because
    // this return comes before the family check.
    if (policy.allow_all_private) return std::nullopt;
    int family = address->sa_family;
    const unsigned char* bytes = nullptr;
    const char* kind = nullptr;
    if (family == AF_INET) {
        bytes = reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in*>(address)->sin_addr);
        kind = v4_kind(bytes);
    } else if (family == AF_INET6) {
        bytes = reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr);
        const unsigned char* v4 = nullptr;
        kind = v6_kind(bytes, &v4);
        if (v4) {
            if (const char* v4kind = v4_kind(v4)) {
                for (const auto& n : policy.allowed)
                    if (in_network(n, AF_INET, v4)) return std::nullopt;
                return "refusing to reach " + address_text(AF_INET, v4) + ", " + v4kind + " (set " + policy.setting +
                       " to allow it)";
            }
            return std::nullopt;
        }
    } else {
        // Refused even when allowances exist, since no allowed network can hold such an address.
        return std::string("refusing to reach an address that is not IPv4 or IPv6");
    }
    if (!kind) return std::nullopt;
    for (const auto& n : policy.allowed)
        if (in_network(n, family, bytes)) return std::nullopt;
    return "refusing to reach " + address_text(family, bytes) + ", " + kind + " (set " + policy.setting +
           " to allow it)";
}

namespace {

// The address as a message shows it: a name and password in it are never part of a message.
std::string without_user_information(const std::string& url) {
    std::size_t scheme_end = url.find("://");
    if (scheme_end == std::string::npos) return url;
    std::size_t start = scheme_end + 3;
    std::size_t at = url.substr(start, url.find_first_of("/?#", start) - start).rfind('@');
    return at == std::string::npos ? url : url.substr(0, start) + url.substr(start + at + 1);
}

}  // namespace

Endpoint http_endpoint(const std::string& url) {
    Endpoint e;
    std::size_t scheme_end = url.find("://");
    e.scheme = scheme_end == std::string::npos ? "" : url.substr(0, scheme_end);
    for (char& c : e.scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // A URL without :// has an empty scheme and fails here, so start below is only computed when
    // :// was found.
    if (e.scheme != "http" && e.scheme != "https")
        throw std::invalid_argument("only http and https addresses can be reached here: " +
                                    without_user_information(url));
    std::size_t start = scheme_end + 3;
    std::string authority = url.substr(start, url.find_first_of("/?#", start) - start);
    if (auto at = authority.rfind('@'); at != std::string::npos) authority = authority.substr(at + 1);
    e.host = authority;
    e.port = e.scheme == "https" ? 443 : 80;
    std::size_t port_colon = !authority.empty() && authority.front() == '[' ? authority.find(':', authority.find(']'))
                                                                           : authority.rfind(':');
    if (!authority.empty() && port_colon != std::string::npos) {
        e.host = authority.substr(0, port_colon);
        std::string digits = authority.substr(port_colon + 1);
        if (!digits.empty()) {
            // At most five digits keeps std::stoi from overflowing.
            if (digits.find_first_not_of("0123456789") != std::string::npos || digits.size() > 5)
                throw std::invalid_argument("not a port in the address: " + without_user_information(url));
            e.port = std::stoi(digits);
        }
    }
    if (e.host.empty()) throw std::invalid_argument("no host in the address: " + without_user_information(url));
    return e;
}

std::string resolve_checked(const Policy& policy, const std::string& host, int port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    std::string bare = host;
    // getaddrinfo takes an IPv6 literal without brackets, while the host from http_endpoint keeps
    // them.
    if (bare.size() > 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
    int rc = getaddrinfo(bare.c_str(), std::to_string(port).c_str(), &hints, &found);
    if (rc != 0) throw std::runtime_error("cannot resolve " + host + ": " + gai_strerror(rc));
    // Frees the address list on every exit, including the throws inside the loop.
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(found, freeaddrinfo);
    std::string chosen;
    // Every address the name gives must pass: the program that connects may pick any of them.
    for (addrinfo* a = found; a; a = a->ai_next) {
        if (auto why = refusal(policy, a->ai_addr)) throw std::runtime_error(*why);
        // Checking continues after an address is chosen, so a later refused address still fails
        // the whole lookup.
        if (!chosen.empty()) continue;
        if (a->ai_family == AF_INET)
            chosen = address_text(AF_INET, reinterpret_cast<const unsigned char*>(
                                               &reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr));
        else if (a->ai_family == AF_INET6)
            chosen = "[" + address_text(AF_INET6, reinterpret_cast<const unsigned char*>(
                                                      &reinterpret_cast<const sockaddr_in6*>(a->ai_addr)->sin6_addr)) +
                     "]";
    }
    if (chosen.empty()) throw std::runtime_error("cannot resolve " + host + ": no address");
    return chosen;
}

}  // namespace vexo::outbound
