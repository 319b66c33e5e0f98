// What an ingest of a local path decides before it reads a byte, for a path read before: whether
// it is refused (a root that cannot be listed, or one emptied while it holds rows, keeps them), which
// files are read again, which keep their rows unread (unchanged since their stamps, or below a
// folder that could not be listed) and what is said of the folders that could not be listed. The
// bindings only convert and call: the walk, the stamps and this plan are the core's.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "store/file_stamps.hpp"
#include "store/folder_walk.hpp"

namespace vexo::store {

// A folder below the path that could not be listed, with the line the ingest says of it.
struct UnlistedFolder {
    std::string path, line;
};

struct Reread {
    // Why nothing is read and the path keeps its rows; the ingest fails with it.
    std::optional<std::string> refusal;
    std::vector<FileStamp> below_unlisted;         // kept unread below a folder that could not be listed
    std::vector<UnlistedFolder> unlisted;
    // Of the files found: which are read (each through a StampedRead, in walk order), which are
    // kept unread because their stamps still vouch for them, and how many are read again only
    // because their reader changed.
    ReadPlan by_stamps;
};

// The plan for the folder `root` (the system's bytes, as its walk and the stamps name files),
// ingested again under `name`. `held`: whether rows are stored under it (none: whether any stamp is).
Reread plan_folder_reread(const std::string& root, const std::string& name, const WalkResult& walk,
                          const std::vector<FileStamp>& stored, std::optional<bool> held);

// The plan for one file ingested again: read, or unchanged.
Reread plan_file_reread(const std::string& path, const std::vector<FileStamp>& stored);

// The line said of a folder that could not be listed, whose files keep their rows.
std::string unlisted_folder_line(const std::string& reason);

}  // namespace vexo::store
