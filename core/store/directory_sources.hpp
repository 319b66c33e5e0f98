// Directory sources kept in step with their folders: which files are new, changed or gone since
// their rows were stored (by the stamp rule, store/file_stamps.hpp), over every folder the source
// holds. The refresh's rows are written by file_rows.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "store/file_rows.hpp"
#include "store/folder_walk.hpp"
#include "store/source_identity.hpp"

namespace vexo::store {

struct ChangeSet {
    std::vector<std::string> added, changed, deleted;
    std::size_t reader_changed = 0;  // of `changed`, the files changed only in their reader's generation
    std::vector<identity::KeptRoot> kept;  // roots kept on a guess: said, not changes
    bool empty() const { return added.empty() && changed.empty() && deleted.empty(); }
};


// The file's modification time, following links; nullopt when it cannot be read. `path` is the
// system's bytes (a stored name's are names::name_bytes of its text); the checks below take texts.
std::optional<double> file_mtime(const std::string& path);

// Where a source's path is walked: its text when absolute (the user's own spelling, which no
// working folder changes), else the place it named when it was ingested.
std::string walk_root(const SourcePlace& root);
// The path of the source that a file text of its walk lies under; none when no path holds it.
std::optional<SourcePlace> root_of(const std::vector<SourcePlace>& roots, const std::string& text);

// Every path a source holds, with the root kept on a guess that a look at it finds without walking
// it, while files are stored under it (none: it is as it was).
std::vector<std::pair<SourcePlace, std::optional<identity::KeptRoot>>> root_states(FileRows& rows,
                                                                                   const std::string& name);

// The change check over every root of a source, whatever type its last ingest gave it: a folder
// is walked (listed once, by the walk), a file looked at; addresses are never walked. It finds the
// files that are new or changed (their stamps no longer vouch for them), and the stored files the walks did
// not find that the identity decision (source_identity.hpp) lets go. A file any root's walk takes
// is there, also below a folder another root of the name prunes (a root the user named there). A root kept on a guess is walked for nothing and
// named in `kept`, with every other root that kept a file. A folder that cannot be listed (below a
// root), or a file whose time cannot be read for a reason other than its absence, keeps the stored
// files below it: a passing permission problem must not cost their rows. A symbolic link to a file
// outside the tree is not followed; one to a file inside is that file, met once. A path an older
// version stored relative, whose place is unknown, is not walked: resolving it from today's working
// folder could name another folder.
ChangeSet detect_source_changes(FileRows& rows, const std::string& name, const WalkSelection& selection);

}  // namespace vexo::store
