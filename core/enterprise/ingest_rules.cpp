#include "enterprise/ingest_rules.hpp"

#include <cstdlib>
#include <filesystem>

#include "gateway/gateway.hpp"

namespace vexo::enterprise {

namespace {

namespace fs = std::filesystem;

// The path with every symlink and ".." resolved, as far as it exists; the rest is normalised.
std::string resolved(const std::string& path) {
    std::error_code ec;
    fs::path absolute = fs::absolute(path, ec);
    if (ec) return {};
    fs::path real = fs::weakly_canonical(absolute, ec);
    return ec ? std::string() : real.lexically_normal().string();
}

bool inside(const std::string& path, const std::string& root) {
    if (path == root) return true;
    std::string prefix = root.back() == '/' ? root : root + "/";
    return path.compare(0, prefix.size(), prefix) == 0;
}

bool is_web_address(const std::string& path) { return path.rfind("http://", 0) == 0 || path.rfind("https://", 0) == 0; }

}  // namespace

IngestRules rules_from_environment() {
    IngestRules rules;
    if (const char* roots = std::getenv(kIngestRootsSetting)) {
        std::string text = roots;
        std::size_t start = 0;
        while (start <= text.size()) {
            std::size_t sep = text.find(':', start);
            std::string entry = text.substr(start, sep == std::string::npos ? std::string::npos : sep - start);
            if (!entry.empty())
                if (std::string real = resolved(entry); !real.empty()) rules.roots.push_back(real);
            if (sep == std::string::npos) break;
            start = sep + 1;
        }
    }
    const char* allow = std::getenv(kAllowPrivateSetting);
    rules.addresses = outbound::parse_allowance(allow ? allow : "", kAllowPrivateSetting);
    return rules;
}

void check_ingest_path(const IngestRules& rules, const std::string& path) {
    if (is_web_address(path)) return;
    if (rules.roots.empty())
        throw IngestRefused("This server ingests no local paths for its callers: the operator names the folders "
                            "they may ingest in " + std::string(kIngestRootsSetting) + " (separated by ':')");
    std::string real = resolved(gateway::expand_home(path));
    for (const auto& root : rules.roots)
        if (!real.empty() && inside(real, root)) return;
    throw IngestRefused("'" + path + "' is outside the folders this server may ingest for its callers (" +
                        std::string(kIngestRootsSetting) + ")");
}

void check_model_address(const IngestRules& rules, const std::string& url) {
    outbound::Endpoint endpoint = outbound::http_endpoint(url);
    outbound::resolve_checked(rules.addresses, endpoint.host, endpoint.port);
}

}  // namespace vexo::enterprise
