#include "store/write_turn.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace vexo::store {

namespace {

// One lock file of this process: its descriptor, and how many holders the turn has here.
struct TurnFile {
    dev_t dev = 0;
    ino_t ino = 0;
    int fd = -1;
    std::mutex m;  // held while the file lock is waited for, so the process's threads wait once
    int holders = 0;
    ~TurnFile() {
        if (fd >= 0) ::close(fd);  // closing lets the file lock go
    }
};

std::mutex& registry_mutex() {
    static std::mutex m;
    return m;
}

// Files whose turn some holder of this process keeps; each goes with its last holder.
std::vector<std::weak_ptr<TurnFile>>& registry() {
    static std::vector<std::weak_ptr<TurnFile>> files;
    return files;
}

[[noreturn]] void fail(const char* what, const std::string& path) {
    throw std::system_error(errno, std::generic_category(), std::string(what) + " " + path);
}

// None when the file cannot be made (the data directory was removed under the store, or cannot
// be written): no other process can share the turn of such a directory, and the write itself
// says what stands in its way.
std::shared_ptr<TurnFile> file_of(const std::string& lock_file) {
    int fd = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return nullptr;
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        int saved = errno;
        ::close(fd);
        errno = saved;
        fail("cannot look at", lock_file);
    }
    std::lock_guard hold(registry_mutex());
    auto& files = registry();
    files.erase(std::remove_if(files.begin(), files.end(), [](const auto& f) { return f.expired(); }), files.end());
    for (const auto& known : files)
        if (auto file = known.lock(); file && file->dev == st.st_dev && file->ino == st.st_ino) {
            ::close(fd);
            return file;
        }
    auto file = std::make_shared<TurnFile>();
    file->dev = st.st_dev;
    file->ino = st.st_ino;
    file->fd = fd;
    files.push_back(file);
    return file;
}

// Waits for the file lock: short sleeps first, as a writer's turn usually ends soon, never more
// than a tenth of a second between tries.
void wait_for_lock(TurnFile& file, const std::string& path, const TurnWait& wait) {
    auto since = std::chrono::steady_clock::now();
    bool said = false;
    for (int attempt = 0;; ++attempt) {
        if (::flock(file.fd, LOCK_EX | LOCK_NB) == 0) return;
        if (errno != EWOULDBLOCK && errno != EINTR) fail("cannot lock", path);
        if (wait.interrupted && wait.interrupted()) throw WaitInterrupted();
        double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
        if (!said && waited >= wait.notice_after && wait.notice) {
            said = true;
            wait.notice();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(attempt < 10 ? 1 + attempt * 2 : 100));
    }
}

}  // namespace

std::string write_turn_file(const std::string& data_dir) {
    return data_dir + (!data_dir.empty() && data_dir.back() == '/' ? "" : "/") + "write.lock";
}

WriteTurn take_write_turn(const std::string& lock_file, const TurnWait& wait) {
    std::shared_ptr<TurnFile> file = file_of(lock_file);
    if (!file) return {std::make_shared<int>(0), true};
    std::lock_guard hold(file->m);
    WriteTurn out;
    out.first = file->holders == 0;
    if (out.first) wait_for_lock(*file, lock_file, wait);
    ++file->holders;
    out.held = std::shared_ptr<void>(file.get(), [file](void*) {
        std::lock_guard again(file->m);
        if (--file->holders == 0) ::flock(file->fd, LOCK_UN);
    });
    return out;
}

}  // namespace vexo::store
