#include "enterprise/ingest_rules.hpp"

#include <cstdlib>
#include <filesystem>

#include "gateway/gateway.hpp"
#include "store/place.hpp"
#include "store/source_identity.hpp"

namespace vexo::enterprise {

IngestRules rules_from_environment() {
    IngestRules rules;
    if (const char* roots = std::getenv(kIngestRootsSetting)) {
        std::string text = roots;
        std::size_t start = 0;
        while (start <= text.size()) {
            std::size_t sep = text.find(':', start);
            std::string entry = text.substr(start, sep == std::string::npos ? std::string::npos : sep - start);
            if (!entry.empty()) rules.roots.push_back(store::place_of(entry));
            if (sep == std::string::npos) break;
            start = sep + 1;
        }
    }
    const char* allow = std::getenv(kAllowPrivateSetting);
    rules.addresses = outbound::parse_allowance(allow ? allow : "", kAllowPrivateSetting);
    return rules;
}

std::string checked_ingest_path(const IngestRules& rules, const std::string& path) {
    if (store::is_address(path)) return path;
    if (rules.roots.empty())
        throw IngestRefused("This server ingests no local paths for its callers: the operator names the folders "
                            "they may ingest in " + std::string(kIngestRootsSetting) + " (separated by ':')");
    std::string place = store::place_of(gateway::expand_home(path));
    for (const auto& root : rules.roots)
        if (store::identity::at_or_below(root, place)) return place;
    throw IngestRefused("'" + path + "' is outside the folders this server may ingest for its callers (" +
                        std::string(kIngestRootsSetting) + ")");
}

void check_restored_place(const IngestRules& rules, const std::string& place) {
    if (place.find('\0') != std::string::npos)
        throw IngestRefused("a source place holds a NUL character, which names no file");
    checked_ingest_path(rules, place.rfind("?", 0) == 0 ? place.substr(1) : place);
}

void check_model_address(const IngestRules& rules, const std::string& url) {
    outbound::Endpoint endpoint = outbound::http_endpoint(url);
    outbound::resolve_checked(rules.addresses, endpoint.host, endpoint.port);
}

}  // namespace vexo::enterprise
