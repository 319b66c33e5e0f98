// Which requests need which role: path normalisation, the exempt and permission tables, role
// ranks, the refusal texts, and the same-origin rule for requests signed in by cookie.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

namespace vexo::enterprise {

using MethodPath = std::pair<std::string, std::string>;

struct RoutePolicy {
    std::set<MethodPath> exempt;                     // pass untouched: no credentials, no audit
    std::map<MethodPath, std::string> permissions;  // required role; "" = any authenticated caller
    std::map<std::string, int> ranks;               // role name -> rank; higher includes lower
};

// "/" stays "/"; any other path loses every trailing "/" ("//" becomes "").
std::string normalize_path(std::string_view path);

enum class Gate { Exempt, Bootstrap, Guarded };

struct Route {
    std::string path;           // normalised
    Gate gate;
    std::string required_role;  // for guarded routes
};

Route classify(const RoutePolicy& policy, const std::string& method, std::string_view raw_path);

struct Refusal {
    std::string error;   // the answer's `error` text
    std::string detail;  // the audit row's detail
};

// None when the caller's role ranks at least as high as the required one (or none is required).
std::optional<Refusal> role_refusal(const RoutePolicy& policy, const std::string& required,
                                    const std::optional<std::string>& caller_role, const std::string& role_text);

// A state-changing request that a browser sent from another site. Only requests signed in by
// the session cookie need this: a browser attaches the cookie by itself, never an X-API-Key.
bool cross_site(std::string_view method, std::optional<std::string_view> origin,
                std::optional<std::string_view> sec_fetch_site, std::string_view own_origin);

extern const char* const kUnauthorizedError;
extern const char* const kCrossSiteError;

}  // namespace vexo::enterprise
