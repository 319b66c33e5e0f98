#include "store/place.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <memory>

#include "common/address_place.hpp"
#include "common/beneath.hpp"

namespace vexo::store {

namespace {

std::string working_folder() {
    char buffer[PATH_MAX];
    return ::getcwd(buffer, sizeof buffer) ? std::string(buffer) : std::string("/");
}

using beneath::components;

enum class Dots { taken_out, kept };

// `base` (absolute, "/" or without a closing slash) followed by the parts, "." taken out, and
// ".." taken out as text or kept as written.
std::string joined_as_text(const std::string& base, const std::vector<std::string>& parts, std::size_t from,
                           Dots dots = Dots::taken_out) {
    std::vector<std::string> kept = components(base);
    for (std::size_t i = from; i < parts.size(); ++i) {
        if (parts[i] == ".." && dots == Dots::taken_out) {
            if (!kept.empty()) kept.pop_back();
        } else if (parts[i] != ".") {
            kept.push_back(parts[i]);
        }
    }
    std::string out;
    for (const auto& part : kept) out += "/" + part;
    return out.empty() ? "/" : out;
}

struct DirCloser {
    void operator()(DIR* d) const { closedir(d); }
};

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
        std::string real = real_path(prefix);
        if (!real.empty()) return joined_as_text(real, parts, n, Dots::kept);
    }
    return joined_as_text("/", parts, 0, Dots::kept);
}

std::string real_path(const std::string& path) { return beneath::real_path(path); }

namespace {

// What one entry is, looked at through the folder's descriptor: the listing's type when it gives
// one, else the entry itself, never followed; a link by the file it names.
FolderEntry classified(int dir_fd, const std::string& dir, std::string name, unsigned char d_type,
                       const std::string& tree_root) {
    FolderEntry entry{std::move(name), EntryKind::other, {}};
    struct stat st;
    if (d_type == DT_DIR || d_type == DT_REG) {
        entry.kind = d_type == DT_DIR ? EntryKind::directory : EntryKind::file;
        return entry;
    }
    if (::fstatat(dir_fd, entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return entry;
    if (S_ISDIR(st.st_mode) || S_ISREG(st.st_mode)) {
        entry.kind = S_ISDIR(st.st_mode) ? EntryKind::directory : EntryKind::file;
        return entry;
    }
    if (!S_ISLNK(st.st_mode) || tree_root.empty()) return entry;
    const std::string path = dir.back() == '/' ? dir + entry.name : dir + "/" + entry.name;
    if (beneath::stat(path, st) != 0) {
        // Under a guard a link that leads out is not followed to see what it names.
        if (errno == EACCES && beneath::current()) entry.kind = EntryKind::linked_out;
        return entry;
    }
    if (!S_ISREG(st.st_mode)) return entry;
    std::string target = real_path(path);
    const bool inside = target != tree_root && beneath::at_or_below(tree_root, target);
    entry.kind = inside ? EntryKind::file : EntryKind::linked_out;
    if (inside) entry.target = std::move(target);
    return entry;
}

}  // namespace

bool list_folder(const std::string& dir, const std::string& tree_root, bool is_root, std::vector<FolderEntry>& entries,
                 std::size_t most) {
    const int fd = beneath::open(dir, O_RDONLY | O_DIRECTORY | O_NONBLOCK | (is_root ? 0 : O_NOFOLLOW));
    if (fd < 0) return false;
    std::unique_ptr<DIR, DirCloser> handle(::fdopendir(fd));
    if (!handle) {
        const int err = errno;
        ::close(fd);
        errno = err;
        return false;
    }
    std::size_t listed = 0;
    while (listed < most) {
        // A listing that ends in an error (a network or FUSE file system failing part-way) is no
        // listing: what it gave is not the whole folder.
        errno = 0;
        dirent* entry = readdir(handle.get());
        if (!entry) {
            if (errno != 0) return false;
            break;
        }
        std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        entries.push_back(classified(fd, dir, std::move(name), entry->d_type, tree_root));
        ++listed;
    }
    return true;
}

std::string legacy_place(const std::string& text) {
    if (is_address(text)) return url::address_place(text);
    if (!text.empty() && text[0] == '/') return normalised_absolute(text);
    return std::string(kUnplaced) + text;
}

}  // namespace vexo::store
