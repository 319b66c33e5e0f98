#include "ingest/ingest.hpp"

#include "common/process.hpp"
#include "common/text.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <dirent.h>
#include <memory>
#include <stdexcept>
#include <sys/stat.h>
#include <system_error>

namespace vexo::ingest {

std::string file_hash(std::string_view path_utf8) { return text::md5_hex(path_utf8).substr(0, 8); }

std::string_view base_name(std::string_view path) {
    std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string join_path(std::string_view dir, std::string_view name) {
    std::string joined(dir);
    if (!joined.empty() && joined.back() != '/') joined += '/';
    joined += name;
    return joined;
}

std::string lower_extension(std::string_view name) {
    std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return {};
    return text::lower(name.substr(dot));
}

namespace {

std::string real_path(const std::string& path) {
    std::unique_ptr<char, decltype(&std::free)> resolved(realpath(path.c_str(), nullptr), &std::free);
    return resolved ? std::string(resolved.get()) : std::string();
}

bool ends_with_bib(std::string_view name) {
    std::string lowered = text::lower(name);
    return lowered.size() >= 4 && lowered.compare(lowered.size() - 4, 4, ".bib") == 0;
}

struct Listing {
    std::vector<std::string> dirs;   // in listing order
    std::vector<std::string> files;  // sorted by name
};

enum class EntryKind { directory, file, other };

// Classifies one entry without following it into another tree: a link to a directory counts
// as "other" (never entered); a link to a regular file counts as a file only when its target
// lies under tree_root.
EntryKind classify(const std::string& path, unsigned char d_type, const std::string& tree_root) {
    struct stat st;
    if (d_type == DT_DIR) return EntryKind::directory;
    if (d_type == DT_REG) return EntryKind::file;
    if (lstat(path.c_str(), &st) != 0) return EntryKind::other;
    if (S_ISDIR(st.st_mode)) return EntryKind::directory;
    if (S_ISREG(st.st_mode)) return EntryKind::file;
    if (!S_ISLNK(st.st_mode) || stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return EntryKind::other;
    std::string target = real_path(path);
    bool inside = !tree_root.empty() && target.size() > tree_root.size() &&
                  target.compare(0, tree_root.size(), tree_root) == 0 &&
                  (tree_root.back() == '/' || target[tree_root.size()] == '/');
    return inside ? EntryKind::file : EntryKind::other;
}

struct DirCloser {
    void operator()(DIR* d) const { closedir(d); }
};

bool list_directory(const std::string& dir, const std::string& tree_root, Listing& listing) {
    std::unique_ptr<DIR, DirCloser> handle(opendir(dir.c_str()));
    if (!handle) return false;
    while (dirent* entry = readdir(handle.get())) {
        std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        switch (classify(join_path(dir, name), entry->d_type, tree_root)) {
            case EntryKind::directory: listing.dirs.push_back(std::move(name)); break;
            case EntryKind::file: listing.files.push_back(std::move(name)); break;
            case EntryKind::other: break;
        }
    }
    std::sort(listing.files.begin(), listing.files.end());
    return true;
}

void walk_directory(const std::string& dir, const std::string& tree_root, const WalkSelection& selection,
                    WalkResult& result) {
    Listing listing;
    if (!list_directory(dir, tree_root, listing)) return;
    for (const auto& name : listing.files) {
        std::string path = join_path(dir, name);
        const bool selected = selection.extensions.count(lower_extension(name)) > 0;
        if (path.size() >= PATH_MAX) {
            if (selected) result.skipped.push_back({std::move(path), kPathTooLong});
            continue;
        }
        if (ends_with_bib(name)) result.bibliographies.push_back(path);
        if (selected) result.documents.push_back(std::move(path));
    }
    for (const auto& name : listing.dirs) {
        if (name.front() == '.' || selection.skip_dirs.count(name)) continue;
        std::string path = join_path(dir, name);
        if (path.size() >= PATH_MAX) {
            result.skipped.push_back({std::move(path), kPathTooLong});
            continue;
        }
        walk_directory(path, tree_root, selection, result);
    }
}

}  // namespace

WalkResult walk_tree(const std::string& root, const WalkSelection& selection) {
    WalkResult result;
    walk_directory(root, real_path(root), selection, result);
    return result;
}

std::string repository_name(std::string_view git_url) {
    std::size_t end = git_url.find_last_not_of('/');
    std::string_view trimmed = end == std::string_view::npos ? std::string_view() : git_url.substr(0, end + 1);
    std::string_view name = base_name(trimmed);
    if (name.size() >= 4 && name.substr(name.size() - 4) == ".git") name.remove_suffix(4);
    return std::string(name);
}

void check_repository_url(std::string_view git_url) {
    if (!git_url.empty() && git_url.front() == '-')
        throw std::invalid_argument("refusing a git URL that starts with '-': " + std::string(git_url));
}

void check_repository_name(std::string_view name, std::string_view git_url) {
    if (name.empty() || name == "." || name == "..")
        throw std::invalid_argument("cannot derive a clone folder name from the git URL: " + std::string(git_url));
}

std::string repos_base_dir(const std::string& module_file) {
    std::string module_path = real_path(module_file);
    if (module_path.empty()) throw std::system_error(errno, std::generic_category(), module_file);
    std::string package_dir = module_path.substr(0, module_path.rfind('/'));
    std::string base = join_path(package_dir.substr(0, package_dir.rfind('/')), "_repos");
    if (mkdir(base.c_str(), 0777) != 0) {
        int err = errno;
        struct stat st;
        if (err != EEXIST || stat(base.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
            throw std::system_error(err, std::generic_category(), base);
    }
    return base;
}

std::optional<CloneFailure> clone_repository(const std::string& git_url, const std::string& clone_dir) {
    struct stat st;
    if (stat(clone_dir.c_str(), &st) == 0) return std::nullopt;  // reused as it stands
    // "--" ends git's options, so the URL and folder are never read as flags; no prompt may
    // wait on a terminal or on our standard input.
    std::vector<std::string> command = {"git", "clone", "--depth=1", "--", git_url, clone_dir};
    auto outcome = process::run(command, {{"GIT_TERMINAL_PROMPT", "0"}});
    if (outcome.status == 0) return std::nullopt;
    return CloneFailure{outcome.status, std::move(command), std::move(outcome.out), std::move(outcome.err)};
}

}  // namespace vexo::ingest
