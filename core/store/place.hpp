// What a path names. The rule, on every road (command line, tools, the web server's guard, the
// Python API):
//
// - A path text becomes its place once, at the call, from the working folder of the call, by the
//   operating system: the real path of what exists (links and ".." resolved as the system
//   resolves them, so `link/../x` is `x` beside the link's target, not beside the link). For what
//   does not exist, the real path of the longest part that does, followed by the rest with "."
//   and repeated slashes taken out. A ".." in that rest stays: the system resolves nothing
//   through a folder that does not exist (`missing/../x` is "not found", as `ls` says), and taking
//   it out as text would name a place the system never named, which a link could make another
//   file once the folder exists. So the place of a place is itself: place_of is idempotent.
// - The place is what is checked (the web server's allowed folders) and what is read and stored,
//   and a stored place is never resolved again. Places are compared as texts in one way only:
//   whether one is another or lies below it (beneath::at_or_below: `/a/b` holds `/a/b/x`, never
//   `/a/bc`), which the identity's claims, the stores' range queries and the change check share.
//   No code makes a place of a text but place_of: a walk joins names onto the text it walks
//   (common/path_text.hpp), and a text an older version stored is taken once (legacy_place).
// - What was checked is what is read. A check of a place and a later read of its text are two
//   acts between which a link can be swapped in; where a server reads for its callers, the check
//   and every read are one act: the read opens beneath the allowed folder's descriptor
//   (common/beneath.hpp), so a link that leads out fails whenever it appears. Every walk, stamp,
//   reader and place_of on such a thread goes through it; without a guard they are the plain
//   system calls.
// - A place this server may not walk (a restored source outside the allowed folders) is kept, its
//   rows and listing as restored, and marked in the store: no change check, refresh or watcher of
//   any process on the data directory reads it again until the place is ingested again.
// - An address (http, https) has the place address_place gives it: one text for every spelling
//   of one page, without user information.
// - A walk of a folder takes each file by its place: a link to a file inside the folder is that
//   file, met once. Links to folders are not entered, links to files outside the folder not taken.
//   One walk does this for every road (store/folder_walk.hpp): the ingest and the change check.
// - A data directory of this system is never a document: every walk passes it by
//   (store/data_directory.hpp).
// - A name is opened by the system's bytes, and kept, compared and shown as its text
//   (common/name_text.hpp, store/stored_names.hpp): a name that is not UTF-8 is read like any other.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace vexo::store {

// Whether a text is an address (http, https) rather than a path of this system.
bool is_address(const std::string& path);
// The place a path text names, by the rule above.
std::string place_of(const std::string& path);

// The path with every symbolic link and ".." resolved as the system resolves them ("" when it
// cannot be resolved); under a guard, beneath its folders (common/beneath.hpp).
std::string real_path(const std::string& path);

enum class EntryKind { directory, file, linked_out, other };

// One entry of a folder as a walk takes it. A link to a folder is "other" (never entered); a link
// to a regular file is a file only when its target lies under the tree's root (a real path), and
// then `target` is the target's real path: the file the link names, which a walk takes in the
// link's stead; a link to a regular file elsewhere (under a guard: any link that leads out) is
// "linked_out".
struct FolderEntry {
    std::string name;
    EntryKind kind = EntryKind::other;
    std::string target;
};

// The entries of the folder at `dir`, listed through a descriptor of it (beneath the guard's
// folder when a guard is open), in listing order. A folder below the root is
// opened without following a link that took its place. Stops after `most` entries (one answers
// whether a folder holds any). False, with errno set, when it cannot be listed, or when its listing ends
// in an error part-way (what it gave is not the folder).
bool list_folder(const std::string& dir, const std::string& tree_root, bool is_root, std::vector<FolderEntry>& entries,
                 std::size_t most = SIZE_MAX);

// The absolute form of a path text from the working folder of the call, with ".", ".." and
// repeated or trailing slashes taken out, without asking the system: only for texts stored by
// older versions, which named themselves.
std::string normalised_absolute(const std::string& path);

inline constexpr const char* kUnplaced = "?";
// Whether a recorded place is unplaced: a relative text an older version stored, whose place no
// one knows (it names no file and covers none).
inline bool is_unplaced(const std::string& place) { return place.rfind(kUnplaced, 0) == 0; }
// The place recorded for a text that older versions stored without one: an address has its
// address place, an absolute path stands for itself; a relative one is unplaced (kUnplaced followed by the text, which matches
// nothing but that same text).
std::string legacy_place(const std::string& text);

}  // namespace vexo::store
