#include "store/directory_sources.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>
#include <unordered_map>
#include <utility>

#include "common/beneath.hpp"
#include "common/name_text.hpp"
#include "ingest/ingest.hpp"
#include "store/data_directory.hpp"
#include "store/source_identity.hpp"

namespace vexo::store {

namespace {

enum class TimeRead { found, absent, unknown };

TimeRead read_mtime(const std::string& path, double& mtime) {
    struct stat st;
    if (beneath::stat(path, st) == 0) {
        mtime = static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) * 1e-9;
        return TimeRead::found;
    }
    // Gone (or a dangling link) is an absence; anything else says nothing about the file.
    return errno == ENOENT || errno == ENOTDIR || errno == ELOOP ? TimeRead::absent : TimeRead::unknown;
}

// Walks the system's bytes; walk_folder hands what it found on as the names' text, as the stored
// files are.
struct Walk {
    const FileSelection& selection;
    std::string root;       // the folder walked, as the system's bytes
    std::string tree_root;  // its real path: links to files below it are taken
    std::vector<std::pair<std::string, double>> current;  // walk order
    std::unordered_set<std::string> taken;
    std::vector<std::string> unreadable;                  // folders and files we could not see into
    std::string first_reason;                             // why the first of them could not be seen
    bool root_has_entries = false;

    void visit(const std::string& dir) {
        std::vector<FolderEntry> entries;
        if (!list_folder(dir, tree_root, dir == root, entries)) {
            if (unreadable.empty()) first_reason = std::strerror(errno);
            unreadable.push_back(dir);
            return;
        }
        std::vector<std::string> names;
        for (const auto& entry : entries) names.push_back(entry.name);
        if (dir == root) root_has_entries = !names.empty();
        if (is_data_directory_listing(names)) return;  // never a document
        std::vector<std::string> subdirs;
        for (auto& entry : entries) {
            switch (entry.kind) {
                case EntryKind::directory: subdirs.push_back(std::move(entry.name)); break;
                case EntryKind::file:
                    if (entry.target.empty()) take_file(ingest::join_path(dir, entry.name), entry.name);
                    else take_file(entry.target, std::string(ingest::base_name(entry.target)));
                    break;
                case EntryKind::linked_out:
                case EntryKind::other: break;
            }
        }
        for (const auto& name : subdirs)
            if (name.front() != '.' && !selection.skip_dirs.count(name)) visit(ingest::join_path(dir, name));
    }

    void take_file(const std::string& path, const std::string& name) {
        if (!selection.extensions.count(ingest::lower_extension(name))) return;
        if (!taken.insert(path).second) return;  // met before, through a link or as itself
        double mtime = 0;
        switch (read_mtime(path, mtime)) {
            case TimeRead::found: current.emplace_back(path, mtime); break;
            case TimeRead::unknown: unreadable.push_back(path); break;
            case TimeRead::absent: break;
        }
    }
};

// One folder root walked: what a look at it amounts to (missing, unlistable, a folder with or
// without entries, or something else: not walked), the files of the selection it holds with their
// times, and what could not be seen into.
struct FolderWalk {
    identity::RootLook look;
    std::vector<std::pair<std::string, double>> current;
    std::vector<std::string> unreadable;
};

// `root` is a name's text; what the walk found comes back as text too.
FolderWalk walk_folder(const std::string& root, const FileSelection& selection) {
    using Kind = identity::RootLook::Kind;
    FolderWalk out;
    struct stat st {};
    const std::string bytes = names::name_bytes(root);
    if (beneath::stat(bytes, st) != 0) {
        out.look = {errno == ENOENT || errno == ENOTDIR ? Kind::missing : Kind::unlistable, std::strerror(errno), true};
        return out;
    }
    if (!S_ISDIR(st.st_mode)) return out;
    Walk walk{selection, bytes, real_path(bytes), {}, {}, {}, {}, false};
    walk.visit(bytes);
    if (!walk.unreadable.empty() && walk.unreadable.front() == bytes) {
        out.look = {Kind::unlistable, walk.first_reason, true};
        return out;
    }
    out.look = {Kind::folder, "", walk.root_has_entries};
    for (auto& [path, mtime] : walk.current) out.current.emplace_back(names::name_text(path), mtime);
    for (const auto& path : walk.unreadable) out.unreadable.push_back(names::name_text(path));
    return out;
}

// Whether any of the files holds rows (a file that gave no text keeps only its stamp).
bool holds_rows(const std::vector<StoredFile>& files) {
    return std::any_of(files.begin(), files.end(), [](const StoredFile& file) { return file.rows; });
}

// Whether this thread walks the root: not a place kept as restored, and, under a guard, a place
// in its folders (a server's allowed folders may have narrowed since the root was ingested).
bool walked_here(const SourcePlace& root) {
    const beneath::Guard* guard = beneath::current();
    return root.walked && (!guard || guard->holding(names::name_bytes(walk_root(root))));
}

}  // namespace

std::optional<double> file_mtime(const std::string& path) {
    double mtime = 0;
    if (read_mtime(path, mtime) == TimeRead::found) return mtime;
    return std::nullopt;
}

std::string walk_root(const SourcePlace& root) {
    return !root.path.empty() && root.path[0] == '/' ? root.path : root.place;
}

std::optional<SourcePlace> root_of(const std::vector<SourcePlace>& roots, const std::string& text) {
    for (const auto& root : roots)
        if (identity::at_or_below(walk_root(root), text)) return root;
    return std::nullopt;
}

std::vector<std::pair<SourcePlace, std::optional<identity::KeptRoot>>> root_states(FileRows& rows,
                                                                                   const std::string& name) {
    std::vector<std::pair<SourcePlace, std::optional<identity::KeptRoot>>> out;
    for (auto& root : rows.places(name)) {
        std::optional<identity::KeptRoot> kept;
        std::string walked = walk_root(root);
        bool local = root.place.rfind(kUnplaced, 0) != 0 && !walked.empty() && walked[0] == '/';
        if (!walked_here(root))
            kept = identity::KeptRoot{name, root.path, identity::kKeptAsRestored};
        else if (local && holds_rows(rows.files_under(name, root)))
            if (auto why = identity::kept_on_a_guess(identity::look_at({name, walked, root.path})))
                kept = identity::KeptRoot{name, root.path, *why};
        out.emplace_back(std::move(root), std::move(kept));
    }
    return out;
}

ChangeSet detect_source_changes(FileRows& rows, const std::string& name, const FileSelection& selection) {
    ChangeSet all;
    identity::WalkFacts facts;
    facts.walk.name = name;
    std::vector<StoredFile> stored;             // the files stored under the roots walked
    std::unordered_set<std::string> kept_files;  // stored under a root kept on a guess
    std::vector<std::pair<std::string, double>> current;
    std::unordered_set<std::string> found;
    for (auto& root : rows.places(name)) {
        if (root.place.rfind(kUnplaced, 0) == 0) continue;
        // A place this server may not walk is neither looked at nor read: its files stay as they are.
        if (!walked_here(root)) {
            all.kept.push_back({name, root.path, identity::kKeptAsRestored});
            for (const auto& file : rows.files_under(name, root)) kept_files.insert(file.source_file);
            continue;
        }
        FolderWalk one = walk_folder(walk_root(root), selection);
        if (one.look.kind == identity::RootLook::Kind::other) continue;  // a file: no walk
        auto own = rows.files_under(name, root);
        if (auto why = identity::kept_on_a_guess(one.look)) {
            // Its rows are left as they are and said: no other walk counts those files gone either.
            // A file that gave no text holds none: the decision below takes it as any other.
            if (holds_rows(own)) all.kept.push_back({name, root.path, *why});
            for (auto& file : own) {
                if (file.rows) kept_files.insert(file.source_file);
                else stored.push_back(std::move(file));
            }
            continue;
        }
        facts.walk.places.push_back(root.place);
        stored.insert(stored.end(), own.begin(), own.end());
        for (auto& file : one.current)
            if (found.insert(file.first).second) current.push_back(std::move(file));
        facts.walk.unlisted.insert(facts.walk.unlisted.end(), one.unreadable.begin(), one.unreadable.end());
    }
    // A file is new or changed when a walk found it so; a later pair for the same file decides.
    std::unordered_map<std::string, std::optional<double>> stored_times;
    for (const auto& file : stored) stored_times[file.source_file] = file.mtime;
    for (const auto& [path, mtime] : current) {
        auto known = stored_times.find(path);
        if (known == stored_times.end())
            all.added.push_back(path);
        else if (known->second && std::abs(mtime - *known->second) > kMtimeTolerance)
            all.changed.push_back(path);
    }
    // What the walks did not find goes as the identity decision says.
    facts.walk.seen.assign(found.begin(), found.end());
    facts.roots = rows.roots();
    for (auto& root : facts.roots) root.walked = walked_here({root.path, root.place, root.walked});
    std::unordered_set<std::string> held;
    for (const auto& file : stored)
        if (!found.count(file.source_file) && !kept_files.count(file.source_file) && held.insert(file.source_file).second)
            facts.held.push_back({file.source_file, file.place, identity::presence_of(file.place), false, false, file.rows});
    identity::Decision decided = identity::decide(facts, identity::look_at);
    all.deleted = std::move(decided.clear);
    for (auto& kept : decided.kept) identity::add_kept(all.kept, std::move(kept));
    return all;
}

}  // namespace vexo::store
