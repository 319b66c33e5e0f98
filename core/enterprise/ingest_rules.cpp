/*
 * Turns the operator's environment settings into ingest rules and applies them. A local path is
 * resolved to its place and accepted only at or below a listed root, while a web address passes
 * through to be checked when fetched. Places a restored archive names are judged the same way,
 * with address literals and localhost names checked against the address policy at once. The
 * model's address is resolved now, and every result is checked.
 */
#include "enterprise/ingest_rules.hpp"

#include <arpa/inet.h>

#include <cstdlib>
#include <filesystem>

#include "common/beneath.hpp"
#include "common/name_text.hpp"
#include "common/text.hpp"
#include "gateway/gateway.hpp"
#include "store/place.hpp"
#include "store/source_identity.hpp"

namespace vexo::enterprise {

std::vector<std::string> allowed_roots_from_environment() {
    std::vector<std::string> roots;
    if (const char* setting = std::getenv(kIngestRootsSetting)) {
        std::string text = setting;
        std::size_t start = 0;
        // Empty entries are skipped, so "a::b:" yields the roots a and b; an unset variable yields
        // no roots.
        while (start <= text.size()) {
            std::size_t sep = text.find(':', start);
            std::string entry = text.substr(start, sep == std::string::npos ? std::string::npos : sep - start);
            if (!entry.empty()) roots.push_back(store::place_of(entry));
            if (sep == std::string::npos) break;
            start = sep + 1;
        }
    }
    return roots;
}

IngestRules rules_from_environment() {
    IngestRules rules;
    rules.roots = allowed_roots_from_environment();
    const char* allow = std::getenv(kAllowPrivateSetting);
    // An unset allowance is parsed as empty text.
    rules.addresses = outbound::parse_allowance(allow ? allow : "", kAllowPrivateSetting);
    return rules;
}

std::string checked_ingest_path(const IngestRules& rules, const std::string& path) {
    if (store::is_address(path)) return path;
    if (rules.roots.empty())
        throw IngestRefused("This server ingests no local paths for its callers: the operator names the folders "
                            "they may ingest in " + std::string(kIngestRootsSetting) + " (separated by ':')");
    // The place, not the caller's text, is returned, so the file read is the one checked against
    // the roots.
    std::string place = store::place_of(gateway::expand_home(path));
    for (const auto& root : rules.roots)
        if (store::identity::at_or_below(root, place)) return place;
    throw IngestRefused("'" + path + "' is outside the folders this server may ingest for its callers (" +
                        std::string(kIngestRootsSetting) + ")");
}

namespace {

// The host as written in the address: an address literal, or a name of the machine itself, is
// judged by the rules here; any other name when a fetch connects to what it resolves to.
bool address_walked(const IngestRules& rules, const std::string& address) {
    outbound::Endpoint endpoint;
    try {
        endpoint = outbound::http_endpoint(address);
    } catch (const std::invalid_argument&) {
        return false;  // no address a fetch could reach
    }
    std::string host = endpoint.host;
    // "[::1]" loses its brackets so inet_pton can read it; "[]" is too short and stays as it is.
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    std::vector<std::string> literals{host};
    const std::string lowered = text::lower(host);
    // Any localhost name is judged as both loopback literals, and it is refused if either one is.
    if (lowered == "localhost" || lowered.ends_with(".localhost")) literals = {"127.0.0.1", "::1"};
    for (const auto& literal : literals) {
        sockaddr_storage address{};
        auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
        // A literal is tried as IPv4, then as IPv6. A name matches neither and is skipped, so a
        // host that is only a name passes here.
        if (::inet_pton(AF_INET, literal.c_str(), &v4->sin_addr) == 1) v4->sin_family = AF_INET;
        else if (::inet_pton(AF_INET6, literal.c_str(), &v6->sin6_addr) == 1) v6->sin6_family = AF_INET6;
        else continue;  // a name
        if (outbound::refusal(rules.addresses, reinterpret_cast<const sockaddr*>(&address))) return false;
    }
    return true;
}

}  // namespace

bool restored_place_walked(const IngestRules& rules, const std::string& place) {
    if (place.find('\0') != std::string::npos) throw IngestRefused("holds a NUL character, which names no file");
    if (store::is_address(place)) return address_walked(rules, place);
    // A stored relative place is its text behind a one-character mark, and it is judged as that
    // text.
    const std::string text = store::is_unplaced(place) ? place.substr(1) : place;
    // This check comes after the address branch, so addresses are judged even when no root is set.
    if (rules.roots.empty()) return false;
    // The text becomes the bytes it names before it is resolved, so it is compared with the roots
    // as bytes.
    const std::string resolved = store::place_of(gateway::expand_home(names::name_bytes(text)));
    if (beneath::has_parent_step(resolved)) return false;  // a ".." kept: through a folder that does not exist
    for (const auto& root : rules.roots)
        if (store::identity::at_or_below(root, resolved)) return true;
    return false;
}

void check_model_address(const IngestRules& rules, const std::string& url) {
    outbound::Endpoint endpoint = outbound::http_endpoint(url);
    // Unlike checked_ingest_path, the name is resolved now, and each address it gives is checked.
    outbound::resolve_checked(rules.addresses, endpoint.host, endpoint.port);
}

}  // namespace vexo::enterprise
