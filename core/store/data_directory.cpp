#include "store/data_directory.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace vexo::store {

namespace {

constexpr const char* kMarkerText =
    "This folder is a data directory of VEXO (corpus.db, sources.json): ingestion passes it by.\n";

bool exists_in(const std::string& folder, const char* name) {
    return ::faccessat(AT_FDCWD, (folder + "/" + name).c_str(), F_OK, AT_SYMLINK_NOFOLLOW) == 0;
}

}  // namespace

bool is_data_directory_listing(const std::vector<std::string>& names) {
    auto has = [&](const char* name) { return std::find(names.begin(), names.end(), name) != names.end(); };
    return has(kDataDirectoryMarker) || (has("corpus.db") && has("sources.json"));
}

bool is_data_directory(const std::string& folder) {
    return exists_in(folder, kDataDirectoryMarker) || (exists_in(folder, "corpus.db") && exists_in(folder, "sources.json"));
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
