// Directory sources kept in step with their folders: which files are new, changed or gone since
// their rows were stored (by modification time, 0.5 s tolerance), and the rows of one refresh
// replaced in one transaction.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "store/corpus_db.hpp"
#include "store/sqlite.hpp"

namespace vexo::store {

inline constexpr double kMtimeTolerance = 0.5;

struct ChangeSet {
    std::vector<std::string> added, changed, deleted;
    bool empty() const { return added.empty() && changed.empty() && deleted.empty(); }
};

struct StoredFile {
    std::string source_file;
    std::optional<double> mtime;
};

struct FileSelection {
    std::unordered_set<std::string> extensions;  // lower-case, with the leading dot
    std::unordered_set<std::string> skip_dirs;
};

// Compares the folder at root with the stored files. A folder that cannot be listed (the root
// or one below it), or a file whose time cannot be read for a reason other than its absence,
// leaves the stored files below it out of `deleted`: a passing permission problem must not
// cost their rows. A symbolic link to a file outside the tree is not followed.
ChangeSet detect_changes(const std::string& root, const std::vector<StoredFile>& stored,
                         const FileSelection& selection);

// The file's modification time, following links; nullopt when it cannot be read.
std::optional<double> file_mtime(const std::string& path);

// What a refresh's write did: the rows it deleted, and the other sources it recounted because the
// new rows took over some of theirs.
struct RefreshWrite {
    std::int64_t removed = 0;
    std::vector<std::string> recounted;
};

class DirectorySourceDb {
public:
    explicit DirectorySourceDb(std::shared_ptr<sql::Connection> conn) : conn_(std::move(conn)) {}

    std::vector<StoredFile> stored_files(const std::string& source_name);
    // Deletes the rows of the given files (and their stamps), then writes the new rows, in one
    // transaction.
    RefreshWrite replace_files(const std::string& source_name, const std::vector<std::string>& removed_files,
                               std::vector<ChunkRow> rows);
    // (rows, distinct source files) of the source.
    std::pair<std::int64_t, std::int64_t> source_counts(const std::string& source_name);

private:
    std::shared_ptr<sql::Connection> conn_;
};

}  // namespace vexo::store
