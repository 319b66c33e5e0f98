#include "store/place.hpp"

#include <unistd.h>

#include <climits>
#include <memory>

#include "ingest/ingest.hpp"
#include "common/address_place.hpp"

namespace vexo::store {

namespace {

std::string working_folder() {
    char buffer[PATH_MAX];
    return ::getcwd(buffer, sizeof buffer) ? std::string(buffer) : std::string("/");
}

std::vector<std::string> components(const std::string& path) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t slash = path.find('/', start);
        if (slash == std::string::npos) slash = path.size();
        if (slash > start) out.push_back(path.substr(start, slash - start));
        start = slash + 1;
    }
    return out;
}

// `base` (absolute, "/" or without a closing slash) followed by the parts, "." and ".." taken
// out as text.
std::string joined_as_text(const std::string& base, const std::vector<std::string>& parts, std::size_t from) {
    std::vector<std::string> kept = components(base);
    for (std::size_t i = from; i < parts.size(); ++i) {
        if (parts[i] == "..") {
            if (!kept.empty()) kept.pop_back();
        } else if (parts[i] != ".") {
            kept.push_back(parts[i]);
        }
    }
    std::string out;
    for (const auto& part : kept) out += "/" + part;
    return out.empty() ? "/" : out;
}

}  // namespace

bool is_address(const std::string& path) {
    return path.rfind("http://", 0) == 0 || path.rfind("https://", 0) == 0;
}

std::string normalised_absolute(const std::string& path) {
    std::string whole = !path.empty() && path[0] == '/' ? path : working_folder() + "/" + path;
    return joined_as_text("/", components(whole), 0);
}

std::string place_of(const std::string& path) {
    if (path.empty()) return path;  // an empty text names nothing
    if (is_address(path)) return url::address_place(path);
    std::string whole = !path.empty() && path[0] == '/' ? path : working_folder() + "/" + path;
    std::vector<std::string> parts = components(whole);
    // The longest leading part the system resolves; a whole path that exists costs one call.
    for (std::size_t n = parts.size(); n > 0; --n) {
        std::string prefix;
        for (std::size_t i = 0; i < n; ++i) prefix += "/" + parts[i];
        std::string real = ingest::real_path(prefix);
        if (!real.empty()) return joined_as_text(real, parts, n);
    }
    return joined_as_text("/", parts, 0);
}

std::string legacy_place(const std::string& text) {
    if (is_address(text)) return url::address_place(text);
    if (!text.empty() && text[0] == '/') return normalised_absolute(text);
    return std::string(kUnplaced) + text;
}

}  // namespace vexo::store
