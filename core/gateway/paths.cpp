// Home-directory expansion of the paths that ingest takes, and where the data directory is.
#include "gateway/gateway.hpp"

#include <cstdlib>
#include <filesystem>
#include <pwd.h>
#include <unistd.h>

namespace vexo::gateway {

namespace {

// An empty user means the current one: HOME when it is set and non-empty, else the password entry
// of the real uid. A named user comes only from getpwnam. None when neither gives a directory.
std::optional<std::string> home_of(const std::string& user) {
    if (user.empty()) {
        if (const char* home = std::getenv("HOME"); home && *home) return std::string(home);
        if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return std::string(pw->pw_dir);
        return std::nullopt;
    }
    if (const passwd* pw = getpwnam(user.c_str()); pw && pw->pw_dir) return std::string(pw->pw_dir);
    return std::nullopt;
}

}  // namespace

std::string expand_home(const std::string& path) {
    if (path.empty() || path[0] != '~') return path;
    std::size_t slash = path.find('/');
    // For "~bob/x", slash is 4, so user is "bob". For "~" alone or "~/x", user is empty.
    std::string user = path.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
    std::optional<std::string> home = home_of(user);
    // An unknown user, or no home found, leaves the path as given, tilde included.
    if (!home) return path;
    std::string rest = slash == std::string::npos ? "" : path.substr(slash);
    while (home->size() > 1 && home->back() == '/') home->pop_back();
    // Trailing slashes are trimmed first, so a home of "/home/a/" with "/x" gives "/home/a/x". A
    // home of "/" is dropped before a rest, so "~/x" gives "/x", not "//x".
    if (*home == "/" && !rest.empty()) home->clear();
    return *home + rest;
}

std::string default_data_dir() { return expand_home("~/.vexo"); }

// data_dir takes VEXO_DATA_DIR without expansion, so the note names where that literal text lands,
// relative to the working directory, or the raw text when it cannot be made absolute.
std::optional<std::string> unexpanded_home_note(const std::string& dir) {
    if (!dir.starts_with('~')) return std::nullopt;
    std::error_code error;
    const auto where = std::filesystem::absolute(dir, error);
    return "VEXO_DATA_DIR begins with \"~\", which is not expanded: the data goes to " +
           (error ? dir : where.lexically_normal().string());
}

std::string data_dir() {
    // A value set in the environment is taken exactly as given, with no home expansion.
    if (const char* dir = std::getenv("VEXO_DATA_DIR")) return dir;
    return default_data_dir();
}

}  // namespace vexo::gateway
