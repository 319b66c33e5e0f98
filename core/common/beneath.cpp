#include "common/beneath.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <deque>
#include <iterator>
#include <memory>
#include <system_error>

#ifndef SYS_openat2
#define SYS_openat2 437
#endif

namespace vexo::beneath {

namespace {

thread_local const Guard* t_guard = nullptr;
thread_local const Pinned* t_pinned = nullptr;
std::atomic<bool> g_components_only{false};
std::atomic<bool> g_kernel_lacks_openat2{false};

// As many links as the kernel follows in one path before it says ELOOP.
constexpr int kMaxLinks = 40;

// The path's text below the folder's ("." for the folder itself).
std::string below(const Folder& folder, const std::string& path) {
    if (path.size() <= folder.place.size()) return ".";
    std::string rest = path.substr(folder.place.size());
    while (!rest.empty() && rest.front() == '/') rest.erase(0, 1);
    return rest.empty() ? "." : rest;
}

// A path that leads out of its folder is one this thread may not read.
int refused(int err = EACCES) {
    errno = err == EXDEV ? EACCES : err;
    return -1;
}

int duplicate(int fd) { return ::fcntl(fd, F_DUPFD_CLOEXEC, 0); }

bool failed(int err) {
    errno = err;
    return false;
}

std::string read_link(int dir, const std::string& name) {
    std::string target(PATH_MAX, '\0');
    ssize_t n = ::readlinkat(dir, name.c_str(), target.data(), target.size());
    if (n < 0) return {};
    if (static_cast<std::size_t>(n) >= target.size()) {
        errno = ENAMETOOLONG;
        return {};
    }
    target.resize(static_cast<std::size_t>(n));
    return target;
}

// Where a path resolved beneath a folder one component at a time: the folder that holds its last
// component (or the path itself, when `last` is empty), and the names leading there.
struct Walked {
    Descriptor dir;
    std::vector<std::string> names;
    std::string last;
};

std::deque<std::string> queued(const std::string& text) {
    std::vector<std::string> parts = components(text);
    return {std::make_move_iterator(parts.begin()), std::make_move_iterator(parts.end())};
}

// Resolves `rest` beneath the folder as the system would, each component looked at without
// following it (O_NOFOLLOW, AT_SYMLINK_NOFOLLOW), each link read and followed by hand: ".." never
// climbs above the folder, an absolute link only into it. The last component is followed only when
// `follow_last`; a last component that does not exist is left for the caller's call to report.
bool walk_components(const Folder& folder, const std::string& rest, bool follow_last, Walked& out) {
    std::deque<std::string> todo = queued(rest);
    std::vector<Descriptor> above;
    std::vector<std::string> names;
    Descriptor here(duplicate(folder.fd));
    if (here.get() < 0) return false;
    int links = 0;
    while (!todo.empty()) {
        std::string name = std::move(todo.front());
        todo.pop_front();
        if (name == ".") continue;
        if (name == "..") {
            if (above.empty()) return failed(EXDEV);
            here = std::move(above.back());
            above.pop_back();
            names.pop_back();
            continue;
        }
        const bool last = todo.empty();
        struct stat st {};
        if (::fstatat(here.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (!last) return false;
            out = {std::move(here), std::move(names), std::move(name)};
            return true;
        }
        if (S_ISLNK(st.st_mode) && (!last || follow_last)) {
            if (++links > kMaxLinks) return failed(ELOOP);
            std::string target = read_link(here.get(), name);
            if (target.empty()) return false;
            if (target.front() == '/') {
                if (!at_or_below(folder.place, target)) return failed(EXDEV);
                target = below(folder, target);
                above.clear();
                names.clear();
                here = Descriptor(duplicate(folder.fd));
                if (here.get() < 0) return false;
            }
            std::deque<std::string> next = queued(target);
            todo.insert(todo.begin(), next.begin(), next.end());
            continue;
        }
        if (last) {
            out = {std::move(here), std::move(names), std::move(name)};
            return true;
        }
        if (!S_ISDIR(st.st_mode)) return failed(ENOTDIR);
        Descriptor next(::openat(here.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (next.get() < 0) return false;
        above.push_back(std::move(here));
        here = std::move(next);
        names.push_back(std::move(name));
    }
    out = {std::move(here), std::move(names), {}};
    return true;
}

// openat2 beneath the folder (with `more` resolve flags); -1 with errno ENOSYS where the kernel
// lacks it.
int kernel_open(const Folder& folder, const std::string& rest, int flags, unsigned long long more = 0) {
    if (g_components_only.load() || g_kernel_lacks_openat2.load()) return errno = ENOSYS, -1;
    open_how how{};
    how.flags = static_cast<unsigned long long>(flags | O_CLOEXEC);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS | more;
    int fd = static_cast<int>(::syscall(SYS_openat2, folder.fd, rest.c_str(), &how, sizeof how));
    if (fd < 0 && errno == ENOSYS) g_kernel_lacks_openat2 = true;
    return fd;
}

// The kernel's answer stands unless it could not decide alone: openat2 refuses every absolute link
// (EXDEV), also one into the folder, and a rename under way (EAGAIN); the component walk decides those.
bool kernel_decided(int fd) { return fd >= 0 || (errno != ENOSYS && errno != EXDEV && errno != EAGAIN); }

int open_beneath(const Folder& folder, const std::string& path, int flags) {
    const std::string rest = below(folder, path);
    int fd = kernel_open(folder, rest, flags);
    if (kernel_decided(fd)) return fd < 0 ? refused(errno) : fd;
    Walked walked;
    if (!walk_components(folder, rest, !(flags & O_NOFOLLOW), walked)) return refused(errno);
    const char* name = walked.last.empty() ? "." : walked.last.c_str();
    // The last component was looked at without following it; should a link have taken its place
    // since, O_NOFOLLOW refuses it rather than follow it out.
    fd = ::openat(walked.dir.get(), name, flags | O_NOFOLLOW | O_CLOEXEC);
    return fd < 0 ? refused(errno) : fd;
}

std::string joined(const std::string& place, const std::vector<std::string>& names, const std::string& last) {
    std::string out = place == "/" ? "" : place;
    for (const auto& name : names) out += "/" + name;
    if (!last.empty()) out += "/" + last;
    return out.empty() ? "/" : out;
}

}  // namespace

std::vector<std::string> components(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t slash = text.find('/', start);
        if (slash == std::string::npos) slash = text.size();
        if (slash > start) out.push_back(text.substr(start, slash - start));
        start = slash + 1;
    }
    return out;
}

bool has_parent_step(const std::string& text) {
    return text == ".." || text.starts_with("../") || text.ends_with("/..") || text.find("/../") != std::string::npos;
}

bool at_or_below(const std::string& folder, const std::string& text) {
    if (text == folder) return true;
    const std::string prefix = !folder.empty() && folder.back() == '/' ? folder : folder + "/";
    return text.size() > prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

Guard::Guard(const std::vector<std::string>& folders) : outer_(t_guard) {
    for (const auto& text : folders) {
        std::unique_ptr<char, decltype(&std::free)> real(::realpath(text.c_str(), nullptr), &std::free);
        if (!real) continue;
        bool known = false;
        for (const auto& folder : folders_) known = known || folder.place == real.get();
        if (known) continue;
        int fd = ::open(real.get(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (fd >= 0) folders_.push_back({real.get(), fd});
    }
    t_guard = this;
}

Guard::Guard(std::vector<Folder> adopted) : folders_(std::move(adopted)), outer_(t_guard) { t_guard = this; }

Guard::~Guard() {
    for (const auto& folder : folders_) ::close(folder.fd);
    t_guard = outer_;
}

const Folder* Guard::holding(const std::string& path) const {
    const Folder* best = nullptr;
    for (const auto& folder : folders_)
        if (at_or_below(folder.place, path) && (!best || folder.place.size() > best->place.size())) best = &folder;
    return best;
}

const Guard* current() { return t_guard; }

namespace {

// The pinned file of this thread, when the path is its text.
const Pinned* pinned_as(const std::string& path) {
    const Pinned* pin = t_pinned;
    return pin && pin->path() == path ? pin : nullptr;
}

}  // namespace

int open(const std::string& path, int flags) {
    if (const Pinned* pin = pinned_as(path)) {
        int fd = ::open(("/proc/self/fd/" + std::to_string(pin->fd())).c_str(), flags | O_CLOEXEC);
        if (fd >= 0 || errno != ENOENT) return fd;  // no /proc: resolved beneath the guard below
    }
    const Guard* guard = current();
    if (!guard) return ::open(path.c_str(), flags | O_CLOEXEC);
    const Folder* folder = guard->holding(path);
    return folder ? open_beneath(*folder, path, flags) : refused();
}

int stat(const std::string& path, struct stat& st, bool follow_last) {
    if (const Pinned* pin = pinned_as(path)) return ::fstat(pin->fd(), &st);
    const Guard* guard = current();
    if (!guard) return follow_last ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
    const Folder* folder = guard->holding(path);
    if (!folder) return refused();
    Descriptor fd(open_beneath(*folder, path, O_PATH | (follow_last ? 0 : O_NOFOLLOW)));
    if (fd.get() < 0) return -1;
    return ::fstat(fd.get(), &st);
}

std::string real_path(const std::string& path) {
    const Guard* guard = current();
    if (!guard) {
        std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
        return resolved ? std::string(resolved.get()) : std::string();
    }
    const Folder* folder = guard->holding(path);
    if (!folder) {
        refused();
        return {};
    }
    // A path that meets no link on the way is its own real path, its ".." taken out as text: one
    // call of the kernel says so. Else the names the component walk went through, never the name
    // the kernel gives an open descriptor later (a folder renamed in between would give its file a
    // place its walk never named).
    const std::string rest = below(*folder, path);
    int fd = kernel_open(*folder, rest, O_PATH, RESOLVE_NO_SYMLINKS);
    if (fd >= 0) {
        ::close(fd);
        std::vector<std::string> names;
        for (auto& name : components(rest)) {
            if (name == "..") {
                if (!names.empty()) names.pop_back();  // never above the folder: the kernel refuses that
            } else if (name != ".") {
                names.push_back(std::move(name));
            }
        }
        return joined(folder->place, names, {});
    }
    if (errno != ELOOP && kernel_decided(fd)) {
        refused(errno);
        return {};
    }
    Walked walked;
    if (!walk_components(*folder, rest, true, walked)) {
        refused(errno);
        return {};
    }
    if (!walked.last.empty()) {
        struct stat st {};
        if (::fstatat(walked.dir.get(), walked.last.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return {};
        if (S_ISLNK(st.st_mode)) {  // became a link since it was looked at
            refused(ELOOP);
            return {};
        }
    }
    return joined(folder->place, walked.names, walked.last);
}

Descriptor::~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
}

Descriptor& Descriptor::operator=(Descriptor&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.release();
    }
    return *this;
}

NamedInput::NamedInput(const std::string& path) : name_(path) {
    // A pinned file too gets a descriptor of its own (a reopen of the pin): an outside program
    // reads it as its standard input, and would otherwise be handed the text to open again.
    if (!current() && !pinned_as(path)) return;
    fd_ = Descriptor(open(path, O_RDONLY | O_NONBLOCK));
    if (fd_.get() < 0) throw std::system_error(errno, std::generic_category(), path);
    name_ = "/proc/self/fd/" + std::to_string(fd_.get());
}

Pinned::Pinned(const std::string& path) : path_(path), fd_(open(path, O_RDONLY | O_NONBLOCK)), outer_(t_pinned) {
    if (fd_.get() < 0) throw std::system_error(errno, std::generic_category(), path);
    t_pinned = this;
}

Pinned::Pinned(const std::string& path, int adopted_fd) : path_(path), fd_(adopted_fd), outer_(t_pinned) {
    t_pinned = this;
}

Pinned::~Pinned() { t_pinned = outer_; }

const Pinned* pinned() { return t_pinned; }

std::vector<int> held_descriptors() {
    std::vector<int> fds;
    if (const Guard* guard = current())
        for (const auto& folder : guard->folders()) fds.push_back(folder.fd);
    if (const Pinned* pin = pinned()) fds.push_back(pin->fd());
    return fds;
}

void resolve_by_components(bool always) { g_components_only = always; }

}  // namespace vexo::beneath
