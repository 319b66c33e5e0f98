// Directory sources kept in step with their folders: which files are new, changed or gone since
// their rows were stored (by modification time, 0.5 s tolerance), over every folder the source
// holds. The refresh's rows are written by file_rows.
#pragma once

#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "store/file_rows.hpp"

namespace vexo::store {

inline constexpr double kMtimeTolerance = 0.5;

// A root of a source that the check left as it was, and why: it "is missing", "is empty", or
// "cannot be listed (reason)". Its rows are kept: nothing is emptied on a guess.
struct KeptRoot {
    std::string path, why;
    std::string name = {};  // another source's root that kept files this check found gone; empty: the checked one's
};

struct ChangeSet {
    std::vector<std::string> added, changed, deleted;
    std::vector<KeptRoot> kept;  // said, not changes
    bool empty() const { return added.empty() && changed.empty() && deleted.empty(); }
};

// The one line a check says about a root it kept.
std::string kept_root_line(const std::string& name, const KeptRoot& root);

struct FileSelection {
    std::unordered_set<std::string> extensions;  // lower-case, with the leading dot
    std::unordered_set<std::string> skip_dirs;
    std::vector<std::string> never_entered;  // folders passed by silently (data directories)
};

// Compares the folder at root with the stored files. A folder that cannot be listed (the root
// or one below it), or a file whose time cannot be read for a reason other than its absence,
// leaves the stored files below it out of `deleted`: a passing permission problem must not
// cost their rows. A root that is missing, cannot be listed, or holds no file of the selection
// while files are stored under it changes nothing and is named in `kept`. A symbolic link to a
// file outside the tree is not followed; one to a file inside is that file, met once.
// `held_here`: files are stored under this root (none: some of `stored` are).
ChangeSet detect_changes(const std::string& root, const std::vector<StoredFile>& stored,
                         const FileSelection& selection, std::optional<bool> held_here = std::nullopt);

// The file's modification time, following links; nullopt when it cannot be read. `path` is the
// system's bytes (a stored name's are names::name_bytes of its text); the checks below take texts.
std::optional<double> file_mtime(const std::string& path);

// Where a source's path is walked: its text when absolute (the user's own spelling, which no
// working folder changes), else the place it named when it was ingested.
std::string walk_root(const SourcePlace& root);
// The path of the source that a file text of its walk lies under; none when no path holds it.
std::optional<SourcePlace> root_of(const std::vector<SourcePlace>& roots, const std::string& text);

// Every path a source holds, with what a look at it finds without walking it: missing, unlistable,
// or a folder with nothing in it, while files are stored under it (none: it is as it was).
std::vector<std::pair<SourcePlace, std::optional<KeptRoot>>> root_states(FileRows& rows, const std::string& name);

// The change check over every path of a directory source. A path an older version stored
// relative, whose place is unknown, is not walked: resolving it from today's working folder could
// name another folder.
ChangeSet detect_source_changes(FileRows& rows, const std::string& name, const FileSelection& selection);

}  // namespace vexo::store
