#include "store/data_directory.hpp"

#include "common/beneath.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace vexo::store {

namespace {

constexpr const char* kMarkerText =
    "This folder is a data directory of VEXO (corpus.db, sources.json): ingestion passes it by.\n";

// Looked up through a descriptor of the folder, opened as every input is (beneath the guard's
// folder when a guard is open): the look is at the folder the walk would read, never at a path text
// resolved again.
bool exists_in(int folder_fd, const char* name) {
    return ::faccessat(folder_fd, name, F_OK, AT_SYMLINK_NOFOLLOW) == 0;
}

}  // namespace

bool is_data_directory_listing(const std::vector<std::string>& names) {
    auto has = [&](const char* name) { return std::find(names.begin(), names.end(), name) != names.end(); };
    return has(kDataDirectoryMarker) || (has("corpus.db") && has("sources.json"));
}

bool is_data_directory(const std::string& folder) {
    const beneath::Descriptor fd(beneath::open(folder, O_PATH | O_DIRECTORY));
    if (fd.get() < 0) return false;
    return exists_in(fd.get(), kDataDirectoryMarker) ||
           (exists_in(fd.get(), "corpus.db") && exists_in(fd.get(), "sources.json"));
}

bool inside_data_directory(const std::string& top, const std::string& place) {
    std::string folder = place;
    for (std::size_t slash = folder.rfind('/'); slash != std::string::npos && slash > 0; slash = folder.rfind('/')) {
        folder.resize(slash);
        if (folder == top || !beneath::at_or_below(top, folder)) return false;
        if (is_data_directory(folder)) return true;
    }
    return false;
}

void mark_data_directory(const std::string& dir) {
    std::string path = dir + "/" + kDataDirectoryMarker;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return;  // there already, or the folder cannot be written
    ssize_t written = ::write(fd, kMarkerText, std::strlen(kMarkerText));
    (void)written;  // an empty marker marks as well
    ::close(fd);
}

}  // namespace vexo::store
