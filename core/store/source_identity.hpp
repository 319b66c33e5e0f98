// The decisions of source identity, apart from the SQL that gathers their facts and the writes
// that follow them: what an ingested path's write removes, and which roots keep their rows on a
// guess. The model they serve is the page at the top of file_rows.hpp.
//
// The kept-root rule belongs to the place, not to a name: a root of any source that is missing,
// cannot be listed, or is a folder holding no file of the selection keeps the rows of the files
// under it, whichever name's walk meets them, and that walk says so in the root's one line. A
// root that a file has taken the place of keeps nothing: what lay below it is gone.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vexo::store::identity {

// A held file's place as a look finds it now: a folder where the file was counts as its absence;
// a place that cannot be looked at says nothing.
enum class Presence { there, absent, unknown };

struct Root {
    std::string name, place, path;
    // False for a place this server may not walk, kept as a restore brought it (place.hpp): it
    // keeps its rows and is never looked at or read until it is ingested again.
    bool walked = true;
};

// Why a root that is not walked keeps its rows, as every road says it.
inline constexpr const char* kKeptAsRestored = "kept as restored; not read again until ingested from the command line";

struct HeldFile {
    std::string text, place;
    Presence now = Presence::there;
    // A page: it is there while an address leads to it, so the walk (the fetch) alone says
    // whether it stays, and a page another root's address led to stays with that root.
    bool page = false;
    bool read_under_other_root = false;
    // The place a link now at this place names (none when no link is there): a link the walk took
    // is the file it names, so no file of this place is left.
    std::string link_names;
};

// What a look at a root's place finds.
struct RootLook {
    enum class Kind { missing, unlistable, folder, other };
    Kind kind = Kind::other;
    std::string reason;        // why it cannot be listed
    bool has_entries = true;   // a folder with anything in it
};

// What the walk of the written path found: the file texts it read or left unread as unchanged,
// and the folders below it that it could not list.
struct PathWalk {
    std::vector<std::string> seen, unlisted;
};

struct PathFacts {
    Root written;                // the name, the place and the path text being written
    std::vector<Root> roots;     // every source's roots before the write
    bool new_place = false;      // the name did not hold this place: its gone roots are let go of
    std::vector<HeldFile> held;  // files stored under the written path, whoever read them
    PathWalk walk;
};

// A root that kept its rows on a guess, and why: "is missing", "is empty", "cannot be listed (...)".
struct KeptRoot {
    std::string name, path, why;
    bool operator==(const KeptRoot&) const = default;
};

struct PathDecision {
    std::vector<std::string> clear;  // file texts whose rows go
    std::vector<KeptRoot> kept;      // every root that kept a held file, once, in the order met
};

using Look = std::function<RootLook(const Root&)>;

// What a look at the root's place on disk finds (an address or an unplaced root: nothing to keep).
RootLook look_at(const Root& root);

// What writing one walked path removes. A page the fetch no longer led to goes unless another
// source's root covers it or it was read under another source's root. A held file the walk neither read nor found unchanged
// goes when it is absent, unless a root kept on a guess covers it (every such root is said); so does a
// file whose place is now a link the walk took (it read the file the link names); when it is there (the walk
// passed it over), it goes unless another source's root covers it; a file below a folder the walk
// could not list, or whose place cannot be looked at, stays.
PathDecision decide_path(const PathFacts& facts, const Look& look);

// What the walk of a path being ingested again says before anything is read: why the path keeps
// its rows and the ingest is refused ("PATH cannot be listed (reason); ..." when its listing failed,
// "PATH is empty; ..." when it holds no file of the selection while files under it are stamped),
// or none: read it. Nothing is emptied on a guess.
std::optional<std::string> refusal_of_walk(const std::string& path, const std::string& name,
                                           const std::optional<std::string>& unlisted_because, bool found_files,
                                           bool files_stamped);

// Whether a text is a folder's text or lies below it, by text alone: `/a/b` holds `/a/b/x`, never
// `/a/bc`.
bool at_or_below(const std::string& folder, const std::string& text);

// A root's place covers a file's place when it is that place or a folder above it: `/a/b` covers
// `/a/b/x`, never `/a/bc`. An unplaced root (a relative text of an older version) covers nothing.
bool covers(const std::string& root, const std::string& place);

// The words after a kept root's path, as every road says them.
std::string kept_words(const std::string& name, const std::string& why);

}  // namespace vexo::store::identity
