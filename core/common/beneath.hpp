// Reading beneath allowed folders. A server that reads the files its callers name may read only
// beneath the folders its operator allows, and a check of a path text followed by a read of that
// text does not hold: anyone who can write inside a folder can swap a name for a link between the
// two, and the read then names another file. So the check and the read are one act.
//
// While a Guard is open on a thread, every input this system opens, lists or looks at on that
// thread (the walks, the stamps, the readers, the place of a path) goes through a descriptor of the
// allowed folder that holds the path's text, opened once when the guard opened, and the rest of
// the path is resolved beneath it by the kernel (openat2 with RESOLVE_BENEATH and
// RESOLVE_NO_MAGICLINKS) or, where the kernel lacks openat2, one component at a time with
// O_NOFOLLOW, each link read and followed by hand. Links that stay inside are followed (an absolute
// one too, when its text lies in the folder); a path that leads out, or whose text lies in no
// folder, fails with EACCES as a file this thread may not read. Readers that open by name only
// (libraries, outside programs, Python services) get the /proc/self/fd path of a descriptor opened
// that way (NamedInput), never the text again. Without a guard every call is the plain system call.
//
// A guarded read of one file opens it once (Pinned): every open and look of that path on the thread
// then goes to that descriptor, so the readers, however often they open it, read the file that was
// opened, and an open that fails is the read's error, never a file without text. A guard and its
// pinned file cross into a read worker with the read: a forked worker keeps its thread's, a pool
// worker receives the descriptors over its socket (SCM_RIGHTS).
#pragma once

#include <sys/stat.h>

#include <string>
#include <vector>

namespace vexo::beneath {

// Whether a text is a folder's text or lies below it, by text alone: `/a/b` holds `/a/b/x`, never
// `/a/bc`; `/` holds every absolute text.
bool at_or_below(const std::string& folder, const std::string& text);
// The components of a path text, in order; repeated slashes give none.
std::vector<std::string> components(const std::string& text);
// Whether one of a path text's components is "..": a text whose place its text alone cannot say.
bool has_parent_step(const std::string& text);

// An allowed folder: its real path and a descriptor of it (O_PATH).
struct Folder {
    std::string place;
    int fd = -1;
};

class Guard {
public:
    // Opens each folder by its real path (the operator's setting, trusted as written); a folder
    // that cannot be opened is left out, so nothing beneath it can be read.
    explicit Guard(const std::vector<std::string>& folders);
    // Takes over descriptors received from another process (a read worker).
    explicit Guard(std::vector<Folder> adopted);
    ~Guard();  // closes its descriptors and gives the thread back its outer guard
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

    const std::vector<Folder>& folders() const { return folders_; }
    // The folder whose text holds the path's (the longest, when folders nest); null when none does.
    const Folder* holding(const std::string& path) const;

private:
    std::vector<Folder> folders_;
    const Guard* outer_;
};

// The guard of this thread, or nullptr when nothing confines it (the command line, the MCP server).
const Guard* current();

// open(2) of an input (O_CLOEXEC added): under a guard, beneath the folder holding the path.
// Returns the descriptor, or -1 with errno set.
int open(const std::string& path, int flags);
// stat(2), or lstat(2) when follow_last is false, through the same resolution: 0 or -1 with errno.
int stat(const std::string& path, struct stat& st, bool follow_last = true);
// The real path (links and ".." resolved); under a guard, the names the component walk went
// through beneath the folder (a name the kernel gives an open descriptor later could be another,
// after a rename). "" with errno set when it cannot be resolved.
std::string real_path(const std::string& path);

// A descriptor closed when it goes.
class Descriptor {
public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    ~Descriptor();
    Descriptor(Descriptor&& other) noexcept : fd_(other.release()) {}
    Descriptor& operator=(Descriptor&& other) noexcept;
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

// The name under which code that opens by name only (a library, a Python service) reads an input:
// under a guard, /proc/self/fd/N of a descriptor opened beneath (a pinned file's: a reopen of the
// pin), held while this lives (fd() gives it, for a program's standard input); else the path itself
// and no descriptor. Throws std::system_error when the guarded open fails: the text is never handed
// on instead.
class NamedInput {
public:
    explicit NamedInput(const std::string& path);
    const std::string& name() const { return name_; }
    int fd() const { return fd_.get(); }

private:
    Descriptor fd_;
    std::string name_;
};

// The one file a guarded read reads: opened beneath the guard once (or a descriptor received from
// the host, taken over), and while this lives every `open` and `stat` of that path text on this
// thread goes to it (an open reopens it through /proc/self/fd, with an offset of its own). Throws
// std::system_error when the guarded open fails.
class Pinned {
public:
    explicit Pinned(const std::string& path);
    Pinned(const std::string& path, int adopted_fd);
    ~Pinned();
    Pinned(const Pinned&) = delete;
    Pinned& operator=(const Pinned&) = delete;
    const std::string& path() const { return path_; }
    int fd() const { return fd_.get(); }

private:
    std::string path_;
    Descriptor fd_;
    const Pinned* outer_;
};

// The file this thread's read has pinned, or nullptr.
const Pinned* pinned();

// The descriptors this thread's guard and pinned file read through: a process forked to read keeps
// them open, at their numbers, so the copies of both it holds read as this thread does.
std::vector<int> held_descriptors();

// For tests: resolve one component at a time even where the kernel has openat2.
void resolve_by_components(bool always);

}  // namespace vexo::beneath
