/*
 * Walks a folder tree depth first, as the ingest and the change check both need, and sorts what it
 * meets into a WalkResult. Each folder is listed once into a Listing, which splits entries into
 * folders, files and links and sorts the file names. The WalkState's `taken` set lasts the whole
 * walk, so a file reached directly and through a link counts once. walk_takes answers the same
 * question for one path without listing anything, and reach_of and look_of_walk adapt the walk for
 * identity decisions.
 */
#include "store/folder_walk.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <unordered_map>

#include "common/path_text.hpp"
#include "common/text.hpp"
#include "store/data_directory.hpp"
#include "store/place.hpp"

namespace vexo::store {

namespace {

using path_text::base_name;
using path_text::join_path;
using path_text::lower_extension;

// Case-insensitive: "Refs.BIB" lowers to "refs.bib" and is a bibliography, while any name shorter
// than four characters is not.
bool ends_with_bib(std::string_view name) {
    std::string lowered = text::lower(name);
    return lowered.size() >= 4 && lowered.compare(lowered.size() - 4, 4, ".bib") == 0;
}

struct Listing {
    std::vector<std::string> dirs;   // in listing order
    std::vector<std::string> files;  // sorted by name
    std::unordered_map<std::string, std::string> linked;  // a file's name -> the file its link names
    std::vector<std::string> linked_out;  // links to files outside the tree, sorted by name
    std::vector<std::string> linked_into_data;  // links to files in a data directory of the tree, sorted
    std::vector<std::string> names;       // every entry's name, for the data directory's test
};

// On false the caller reads errno straight after, so nothing between the failed listing and that
// read may change it.
bool list_directory(const std::string& dir, const std::string& tree_root, bool is_root, Listing& listing) {
    std::vector<FolderEntry> entries;
    if (!list_folder(dir, tree_root, is_root, entries)) return false;
    for (auto& entry : entries) {
        listing.names.push_back(entry.name);
        switch (entry.kind) {
            case EntryKind::directory: listing.dirs.push_back(std::move(entry.name)); break;
            case EntryKind::file:
                // A file entry with a target is a link that list_folder kept inside the tree. One
                // whose target lies in a data directory is reported, never taken, and never enters
                // `files`.
                if (!entry.target.empty() && inside_data_directory(tree_root, entry.target)) {
                    listing.linked_into_data.push_back(std::move(entry.name));
                    break;
                }
                if (!entry.target.empty()) listing.linked.emplace(entry.name, std::move(entry.target));
                listing.files.push_back(std::move(entry.name));
                break;
            case EntryKind::linked_out: listing.linked_out.push_back(std::move(entry.name)); break;
            case EntryKind::other: break;
        }
    }
    // Only the file lists are sorted: folders are entered in listing order, as walk_tree promises.
    std::sort(listing.files.begin(), listing.files.end());
    std::sort(listing.linked_out.begin(), listing.linked_out.end());
    std::sort(listing.linked_into_data.begin(), listing.linked_into_data.end());
    return true;
}

struct WalkState {
    const WalkSelection& selection;
    std::unordered_set<std::string> taken;  // documents and bibliographies met, by place
};

void walk_directory(const std::string& dir, const std::string& tree_root, bool is_root, WalkState& state,
                    WalkResult& result) {
    const WalkSelection& selection = state.selection;
    Listing listing;
    if (!list_directory(dir, tree_root, is_root, listing)) {
        result.unlisted.push_back({dir, std::strerror(errno)});
        return;
    }
    // Nothing at all in the root: an unmounted drive's mount point looks like this.
    if (is_root) result.root_empty = listing.names.empty();
    // Tested before anything of the folder is recorded, so none of a data directory's files or
    // subfolders appear in any list.
    if (is_data_directory_listing(listing.names)) {
        result.passed_by.push_back({dir, kDataDirectoryReason});
        return;
    }
    for (const auto& name : listing.linked_out) result.passed_by.push_back({join_path(dir, name), kLinkedOutReason});
    for (const auto& name : listing.linked_into_data)
        result.passed_by.push_back({join_path(dir, name), kLinkedIntoDataDirectory});
    for (const auto& entry_name : listing.files) {
        auto linked = listing.linked.find(entry_name);
        const bool is_link = linked != listing.linked.end();
        std::string path = is_link ? linked->second : join_path(dir, entry_name);
        // A link claims its target before the length check, so a second link to the same target is
        // dropped without a trace, even when the first was skipped as too long.
        if (is_link && !state.taken.insert(path).second) continue;
        const std::string name(base_name(path));  // a link is the file it names, by that file's name
        const bool selected = selection.extensions.count(lower_extension(name)) > 0;
        if (path.size() >= PATH_MAX) {
            if (selected) result.skipped.push_back({std::move(path), kPathTooLong});
            else result.passed_over.push_back(std::move(path));
            continue;
        }
        const bool bibliography = ends_with_bib(name);
        if (!is_link && !state.taken.insert(path).second) continue;  // met before, through a link
        // A ".bib" file goes to `bibliographies` whether or not ".bib" is selected. When it is not
        // selected, it is kept out of `passed_over`.
        if (bibliography) result.bibliographies.push_back(path);
        if (selected)
            result.documents.push_back(std::move(path));
        else if (!bibliography)
            result.passed_over.push_back(std::move(path));
    }
    // Folders come after the folder's own files, so a folder's files precede its subfolders' files
    // in walk order.
    for (const auto& name : listing.dirs) {
        std::string path = join_path(dir, name);
        if (prunes(selection, name)) {
            result.pruned.push_back(std::move(path));
            continue;
        }
        if (path.size() >= PATH_MAX) {
            result.skipped.push_back({std::move(path), kPathTooLong});
            continue;
        }
        walk_directory(path, tree_root, false, state, result);
    }
}

}  // namespace

WalkResult walk_tree(const std::string& root, const WalkSelection& selection) {
    WalkResult result;
    WalkState state{selection, {}};
    // Link targets and data directories are judged against the root's real path, while the paths
    // reported are built from `root` as given.
    walk_directory(root, real_path(root), true, state, result);
    return result;
}

bool prunes(const WalkSelection& selection, const std::string& name) {
    return (!name.empty() && name.front() == '.') || selection.skip_dirs.count(name) > 0;
}

bool walk_takes(const WalkSelection& selection, const std::string& root, const std::string& file) {
    if (file == root) return true;
    if (!identity::at_or_below(root, file)) return false;
    std::string_view rest(file);
    // For root "/a" and file "/a/b/c.md", the remainder is "b/c.md": folder "b" is checked for
    // pruning, then "c.md" for its extension. A root ending in '/' drops no extra character.
    // `root` must not be empty.
    rest.remove_prefix(root.size() + (root.back() == '/' ? 0 : 1));
    for (std::size_t slash = rest.find('/'); slash != std::string_view::npos; slash = rest.find('/')) {
        if (prunes(selection, std::string(rest.substr(0, slash)))) return false;
        rest.remove_prefix(slash + 1);
    }
    return selection.extensions.count(lower_extension(rest)) > 0;
}

identity::Reach reach_of(const WalkSelection& selection) {
    return [&selection](const identity::Root& root, const std::string& place) {
        return walk_takes(selection, root.place, place);
    };
}

identity::RootLook look_of_walk(const WalkResult& walk, const std::string& root) {
    using Kind = identity::RootLook::Kind;
    // The root is listed first, so a failure to list it leaves it first in `unlisted`.
    if (!walk.unlisted.empty() && walk.unlisted.front().path == root)
        return {Kind::unlistable, walk.unlisted.front().reason, true};
    return {Kind::folder, "", !walk.root_empty};
}

}  // namespace vexo::store
