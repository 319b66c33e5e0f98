/*
 * Decides what a request needs before it runs: classify maps a method and normalised path to a
 * gate and a required role, role_refusal compares the caller's rank with that role and builds the
 * refusal texts, and cross_site flags state-changing browser requests sent from another site.
 */
#include "enterprise/access.hpp"

#include <cctype>

namespace vexo::enterprise {

const char* const kUnauthorizedError = "Authentication required. Provide X-API-Key header.";
const char* const kCrossSiteError = "Cross-site request refused";

std::string normalize_path(std::string_view path) {
    if (path == "/") return std::string(path);
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    return std::string(path);
}

// Checks run in a fixed order: the exempt table wins, then bootstrap and logout, then any path
// starting "/admin" needs admin, then the permissions table, and anything else needs viewer.
Route classify(const RoutePolicy& policy, const std::string& method, std::string_view raw_path) {
    Route r{normalize_path(raw_path), Gate::Guarded, {}};
    MethodPath key{method, r.path};
    if (policy.exempt.count(key)) {
        r.gate = Gate::Exempt;
    } else if (method == "POST" && r.path == "/admin/bootstrap") {
        r.gate = Gate::Bootstrap;
    } else if (method == "POST" && r.path == "/admin/logout") {
        // Every signed-in caller may end their own session, whatever their role.
        r.required_role = "";
    } else if (r.path.starts_with("/admin")) {
        r.required_role = "admin";
    } else if (auto it = policy.permissions.find(key); it != policy.permissions.end()) {
        r.required_role = it->second;
    } else {
        r.required_role = "viewer";
    }
    return r;
}

std::optional<Refusal> role_refusal(const RoutePolicy& policy, const std::string& required,
                                    const std::optional<std::string>& caller_role, const std::string& role_text) {
    if (required.empty()) return std::nullopt;
    // A caller with no role, or one missing from ranks, gets -1, and a required role missing from
    // ranks needs 99, so either case is refused; with editor ranked 2 and viewer 1, an editor
    // passes a viewer route.
    int have = -1, need = 99;
    if (caller_role)
        if (auto it = policy.ranks.find(*caller_role); it != policy.ranks.end()) have = it->second;
    if (auto it = policy.ranks.find(required); it != policy.ranks.end()) need = it->second;
    if (have >= need) return std::nullopt;
    return Refusal{"Requires '" + required + "' role. You have '" + role_text + "'.",
                   "forbidden (need " + required + ", have " + role_text + ")"};
}

namespace {

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

}  // namespace

bool cross_site(std::string_view method, std::optional<std::string_view> origin,
                std::optional<std::string_view> sec_fetch_site, std::string_view own_origin) {
    // These methods are never cross-site; Sec-Fetch-Site decides first, then the Origin compared
    // case-insensitively, and a request with neither header passes.
    if (method == "GET" || method == "HEAD" || method == "OPTIONS") return false;
    if (sec_fetch_site) {
        std::string site = lower(*sec_fetch_site);
        if (site != "same-origin" && site != "none") return true;
    }
    if (origin) return lower(*origin) != lower(own_origin);
    return false;
}

}  // namespace vexo::enterprise
