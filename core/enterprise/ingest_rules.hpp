// What a caller of the web server may make it read or reach while the enterprise layer is on. The
// server reads files and fetches addresses with its own rights, so a caller may name only the
// local folders the operator lists (VEXO_INGEST_ROOTS) and only public addresses (unless the
// operator allows private ones, VEXO_ALLOW_PRIVATE_URLS); the language model's address, to which
// every answer posts its question and retrieved chunks, passes the same address check. The local
// tools and the MCP server are not guarded.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/outbound.hpp"

namespace vexo::enterprise {

inline constexpr const char* kIngestRootsSetting = "VEXO_INGEST_ROOTS";
inline constexpr const char* kAllowPrivateSetting = "VEXO_ALLOW_PRIVATE_URLS";

// A path outside the allowed folders (HTTP 403).
class IngestRefused : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct IngestRules {
    std::vector<std::string> roots;  // places
    outbound::Policy addresses;
};

// The rules as the environment sets them now. Roots are separated by ':' and taken as their
// places; throws std::invalid_argument on an allowance entry that is no address or network.
IngestRules rules_from_environment();
// The allowed folders alone, as the environment sets them now.
std::vector<std::string> allowed_roots_from_environment();

// What an ingest of `path` may read: a local path's place (the one path rule, store/place.hpp),
// checked against the roots, which the caller must then read instead of the text, so that what is
// read is what was checked; a web address as it is (it is checked when connected to). Throws
// IngestRefused when the place lies outside every root.
std::string checked_ingest_path(const IngestRules& rules, const std::string& path);

// Whether this server may walk a place a restored archive names (a source's root, a file of it)
// as an ingest of it would: false for a local place outside every root (every local place when
// no root is set), for a place through a folder that does not exist (a ".." kept in it names
// nothing the system resolves), and for an address whose host, as written, the address rules
// refuse (a name is judged when a fetch connects, as every fetch is). A place is a name's text
// (common/name_text.hpp), judged by the bytes it stands for. A restore keeps such a place
// and never walks it. A place an older version stored relative ("?" and the text) is judged as
// its text, which is how it would be adopted. Throws IngestRefused for a text that can name no
// file (one holding a NUL).
bool restored_place_walked(const IngestRules& rules, const std::string& place);

// Resolves the language model's address (an http or https URL) and checks every address the name
// gives under the rules; throws std::invalid_argument for a URL that is not one and
// std::runtime_error naming a refused address or a failed lookup.
void check_model_address(const IngestRules& rules, const std::string& url);

}  // namespace vexo::enterprise
