// The decisions of source identity, apart from the SQL that gathers their facts and the writes
// that follow them. One decision serves every walk: the ingest of a path, the change check (and so
// the refresh and the watcher, which write what it found), and the listing of a source's roots.
// The model they serve is the page at the top of file_rows.hpp.
//
// - One walk (store/folder_walk.hpp) says what a folder holds, for the ingest and the change check
//   alike: data directories, dot folders, SKIP_DIRS, links, extensions and PATH_MAX are decided
//   there only, and a listing that ends in an error is a folder that cannot be listed. A root is
//   checked by what it is now (a folder walked, a file looked at), whatever its source's type. A
//   root the user named is never pruned by another root's walk: a file one root's walk finds is
//   there, also below a folder another root of the name prunes.
// - One look (now_at) says what is at a place now: nothing, a symbolic link (never followed), a
//   folder, anything else, or a place that cannot be looked at. Every question about a root or a
//   held file is answered from it: a root is gone (root_gone, which lets a name read at a new place
//   release it) when nothing or a link is there; a look at it (look_at) finds it missing when
//   nothing is, and never follows a link there; a held file is absent when nothing, a folder or a
//   link is there; the change check's
//   file whose time cannot be read is gone by the same look. A walk's own listing says the rest
//   of a root (look_of_walk: unlistable, or a folder with or without entries).
//
// - A root keeps its rows on a guess only when a look finds it missing, unable to be listed, or a
//   folder holding no entries at all: "is missing", "cannot be listed (reason)", "is empty". That
//   is how an unmounted drive's mount point looks; a folder that still holds anything (a file no
//   reader takes, a dangling link, an empty folder) was changed by someone, and what is gone from
//   it is gone. The rule belongs to the place, not to a name: whichever name's walk meets files
//   under such a root keeps them and says the root's line. A name read at a new place lets go of
//   its own roots that are missing: they keep nothing. A root kept as restored (a place a restore
//   brought that this server may not walk: Root::walked false) keeps its rows the same way and is
//   never looked at, whatever is there; its line says so.
// - A held file that the walk neither read nor found unchanged, and that lies below no folder the
//   walk could not list, is decided by what is at its place now:
//   - nothing, a folder, or a symbolic link (a link is the file it names, read at that file's own
//     place, so no file of this place is left): it is gone, and its rows go unless a root kept on
//     a guess covers it (a file that gave no text holds no rows to keep: it goes, and no root is
//     said for it);
//   - a file the walk passed over (below a folder the walk does not enter, a name no reader takes
//     now): its rows go unless another root, of any name, would take it by its own walk (a root the
//     user named inside a pruned folder is never pruned by another root's walk; rows below a
//     folder that every claimant's walk prunes go), or is a restored root kept unwalked;
//   - a place that cannot be looked at: its rows stay.
//   A page is there while an address leads to it: it goes unless another source's root covers it
//   or it was read under another source's root.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vexo::store::identity {

// A held file's place as a look finds it now.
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
    bool page = false;
    bool read_under_other_root = false;
    // False for a file that gave no text: only its stamp is kept, and no root keeps it on a guess.
    bool rows = true;
};

// What a look at a root's place finds.
struct RootLook {
    // link: a symbolic link stands at the root's place (a folder moved, a link left): never followed,
    // its files gone from that place.
    enum class Kind { missing, unlistable, folder, link, other };
    Kind kind = Kind::other;
    std::string reason;        // why it cannot be listed
    bool has_entries = true;   // a folder with anything in it
};

// What one name's walk covered and found: the roots it walked (their own state was decided before
// the walk), the file texts it read or left unread as unchanged, and the folders it could not list.
struct Walk {
    std::string name;
    std::vector<std::string> places;  // the roots walked
    bool new_place = false;           // the name did not hold the walked place: its missing roots are let go of
    std::vector<std::string> seen, unlisted;
};

// Whether a root's own walk would take the file at a place it covers (store/folder_walk.hpp's
// walk_takes, with the selection of the walk); none: a root takes every file it covers.
using Reach = std::function<bool(const Root& root, const std::string& place)>;

struct WalkFacts {
    Walk walk;
    std::vector<Root> roots;     // every source's roots before the write
    std::vector<HeldFile> held;  // files stored under the walked roots, whoever read them
    Reach reaches = {};
};

// A root that kept its rows on a guess, and why: "is missing", "is empty", "cannot be listed (...)".
struct KeptRoot {
    std::string name, path, why;
    bool operator==(const KeptRoot&) const = default;
};

struct Decision {
    std::vector<std::string> clear;  // file texts whose rows go
    std::vector<KeptRoot> kept;      // every root that kept a held file, once, in the order met
};

// Adds a kept root to those to be said, unless it is there already: each root's line is said once.
void add_kept(std::vector<KeptRoot>& said, KeptRoot root);

using Look = std::function<RootLook(const Root&)>;

// Why a root keeps its rows on a guess; none: its walk decides.
std::optional<std::string> kept_on_a_guess(const RootLook& look);

// What the walk removes of the files it held.
Decision decide(const WalkFacts& facts, const Look& look);

// What a path being ingested again says before anything is read: why the ingest is refused and the
// path keeps its rows ("PATH cannot be listed (reason); ..." or "PATH is empty; ..."), or none: read
// it. A folder that cannot be listed is refused whether or not it holds rows.
std::optional<std::string> refusal_of_walk(const std::string& path, const std::string& name, const RootLook& look,
                                           bool holds_rows);

// What is at a place now (the system's bytes), by the one look every question about a root or a
// file asks: nothing there (or a folder on the way is gone), a symbolic link (never followed: a
// link is what it names, read at that place), a folder, anything else (a file), or a place that
// cannot be looked at (with the system's reason).
struct PlaceNow {
    enum class Kind { nothing, link, folder, other, unknown };
    Kind kind = Kind::unknown;
    std::string reason;  // why it cannot be looked at
};
PlaceNow now_at(const std::string& place);

// Whether a root's place is gone: nothing is there, or a symbolic link is (a folder moved with a
// link left behind would otherwise answer at its old texts and its new). An address, an unplaced
// root and a place that cannot be looked at are not gone.
bool root_gone(const std::string& place);

// What a look at the root's place finds without listing it: a folder is taken as holding entries
// until its walk says otherwise (the walk lists it: a root is listed once per check).
RootLook kind_at(const Root& root);
// What a look at the root's place on disk finds: nothing there is missing; a link there is a link,
// never followed (the root is gone, and no guess keeps its rows: someone put the link there); an
// address or an unplaced root: something else, nothing to keep.
RootLook look_at(const Root& root);
// What a look at a held file's place finds now: nothing, a folder or a symbolic link there is the
// file's absence; something else there is the file; a place that cannot be looked at says nothing
// (an address or an unplaced text neither).
Presence presence_of(const std::string& place);
// The same look at a path given as the system's bytes (a walk's file).
Presence presence_of_bytes(const std::string& place);

// Whether a text is a folder's text or lies below it, by text alone: `/a/b` holds `/a/b/x`, never
// `/a/bc`.
bool at_or_below(const std::string& folder, const std::string& text);

// A root's place covers a file's place when it is that place or a folder above it: `/a/b` covers
// `/a/b/x`, never `/a/bc`. An unplaced root (a relative text of an older version) covers nothing.
bool covers(const std::string& root, const std::string& place);

// The first source other than `except` whose roots cover the place; none when no other claims it.
std::optional<std::string> other_claimant(const std::vector<Root>& roots, const std::string& place,
                                          const std::string& except);

// The words after a kept root's path, as every road says them.
std::string kept_words(const std::string& name, const std::string& why);
// The one line a check, a refresh, the watcher or an ingest says about a root kept on a guess.
std::string kept_line(const KeptRoot& root);

}  // namespace vexo::store::identity
