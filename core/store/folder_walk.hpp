// The one walk of a folder tree, for every road that walks one: the ingest of a folder (which reads
// its documents) and the change check of a directory source (which looks at their times and sizes),
// so both decide alike what a folder holds. What a path names, and what a walk takes, are the rules
// at the top of store/place.hpp.
#pragma once

#include <string>
#include <unordered_set>
#include <vector>

#include "store/source_identity.hpp"

namespace vexo::store {

// Why a walk passes over a link to a file outside the folder it walks.
inline constexpr const char* kLinkedOutReason = "a link to a file outside the folder";
inline constexpr const char* kPathTooLong = "path longer than the system limit";

// The folders a walk never enters by default (the chunker's SKIP_DIRS, which a caller may rebind):
// tools' and builds' own trees, never the user's documents.
inline constexpr const char* kSkipDirs[] = {".git", "__pycache__", "node_modules", ".venv", "venv", ".tox",
                                            ".mypy_cache", ".pytest_cache", "dist", "build", ".eggs"};

struct WalkSelection {
    std::unordered_set<std::string> extensions;  // lower-case, with the leading dot
    std::unordered_set<std::string> skip_dirs;   // exact subdirectory names never entered
};

// A file or folder the walk passed over, and why.
struct SkippedPath {
    std::string path;
    std::string reason;
};

struct WalkResult {
    std::vector<std::string> documents;       // files whose extension is selected, in walk order
    std::vector<std::string> bibliographies;  // files whose lower-cased name ends with ".bib"
    std::vector<SkippedPath> skipped;         // selected files and folders no system call can name
    std::vector<std::string> passed_over;     // files no reader takes (extension not selected), in walk order
    std::vector<SkippedPath> unlisted;        // folders that could not be listed, with the system's reason
    std::vector<SkippedPath> passed_by;       // passed over for a reason: data directories, links out
    std::vector<std::string> pruned;          // folders not entered: dot folders and skip_dirs
    bool root_empty = false;                  // the root is a folder with nothing in it
};

// Walks the tree top-down, depth first: subdirectories in listing order (skipping skip_dirs,
// dot-directories and symbolic links), each directory's files in byte order of their names.
// Every folder is listed through a descriptor (place.hpp's list_folder: beneath the guard's
// folder under a guard). Only regular files are taken, and a symbolic link only when its target
// lies inside the tree: then as its target's real path, each file once, where it is first met; a
// link to a file outside is listed in `passed_by`. A data directory (store/data_directory.hpp), the
// root included, is passed by whole and listed in `passed_by`, and so is a link to a file in one. Directories that cannot be listed
// contribute nothing and are listed in `unlisted`; selected files and folders whose path passes
// the system's limit (PATH_MAX) are listed in `skipped` instead of being dropped. Files whose
// extension is not selected (other than bibliographies) are listed in `passed_over`, so a run can
// say what it left out.
WalkResult walk_tree(const std::string& root, const WalkSelection& selection);

// Whether the walk does not enter a folder of this name: a dot folder or one of skip_dirs.
bool prunes(const WalkSelection& selection, const std::string& name);

// Whether the walk of the folder at place `root` takes the file at place `file` below it, by the
// rules above that its place alone decides: no folder on the way is pruned and its extension is
// selected. A root that is the file itself is looked at, not walked: it takes the file.
bool walk_takes(const WalkSelection& selection, const std::string& root, const std::string& file);
// walk_takes as the identity decision asks it of another root (WalkFacts::reaches); `selection`
// must outlive the answer.
identity::Reach reach_of(const WalkSelection& selection);

// What the walk of a root amounts to as a look at it: a folder that could not be listed, or one
// with or without entries.
identity::RootLook look_of_walk(const WalkResult& walk, const std::string& root);

}  // namespace vexo::store
