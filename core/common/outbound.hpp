// Which addresses a server-side fetch may reach. A server that fetches addresses its callers
// name must not become their way into the machine's own services or its private network: while
// a Guard is open on a thread, the fetches and clones that thread starts refuse loopback,
// private, link-local, unspecified and multicast addresses, unless the operator allowed them.
// The check is made on the address actually connected to (after resolving, for every redirect),
// so a name that resolves differently a moment later cannot slip past it.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <optional>
#include <string>
#include <vector>

namespace vexo::outbound {

// An address range the operator allows although it is private ("10.0.0.0/8", "::1", "127.0.0.1").
struct Network {
    int family = 0;               // AF_INET or AF_INET6
    unsigned char bytes[16] = {};
    int prefix = 0;
};

struct Policy {
    bool allow_all_private = false;
    std::vector<Network> allowed;  // private ranges that may be reached anyway
    std::string setting;           // the setting that allows them, named in refusals
};

// Parses a comma-separated list of addresses and networks; "1" (or "all") allows every private
// address. Throws std::invalid_argument on an entry that is neither.
Policy parse_allowance(const std::string& text, const std::string& setting_name);

// Applies the policy to fetches and clones started on this thread until it is destroyed.
class Guard {
public:
    explicit Guard(Policy policy);
    ~Guard();
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

private:
    Policy policy_;
    const Policy* outer_;
};

// The policy of this thread, or nullptr when nothing guards it (the local tools, the MCP server).
const Policy* current();

// Why the address may not be reached under the policy, or nullopt when it may.
std::optional<std::string> refusal(const Policy& policy, const sockaddr* address);

// Where an http or https URL connects: its scheme (lower-cased), host (an IPv6 address keeps its
// brackets) and port (the scheme's default when none is written).
struct Endpoint {
    std::string scheme, host;
    int port = 0;
};
// Throws std::invalid_argument for another scheme, a missing host or a port that is no number.
Endpoint http_endpoint(const std::string& url);

// Resolves host and checks every address it gives; returns the numeric address to connect to
// (IPv6 in brackets). Throws std::runtime_error naming the refused address or the failed lookup.
std::string resolve_checked(const Policy& policy, const std::string& host, int port);

}  // namespace vexo::outbound
