#include "store/directory_sources.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "common/beneath.hpp"
#include "common/name_text.hpp"
#include "store/folder_walk.hpp"
#include "store/source_identity.hpp"

namespace vexo::store {

namespace {

enum class TimeRead { found, absent, unknown };

// A file of a walk as it is now: its name as text, and what a look at it finds (size, times and
// inode, under the system's bytes), as the stamp rule compares them.
struct FileNow {
    std::string path;
    FileStamp look;
};

TimeRead read_now(const std::string& path, FileNow& now) {
    struct stat st;
    if (beneath::stat(path, st) == 0) {
        now = {path, stamp_of_stat(st, path, 0)};
        return TimeRead::found;
    }
    // Whether it is gone is the one look's answer (source_identity.hpp): nothing there, or a link
    // that took its place, is an absence; a place that cannot be looked at says nothing.
    return identity::presence_of_bytes(path) == identity::Presence::absent ? TimeRead::absent : TimeRead::unknown;
}

// One root walked: what a look at it amounts to (missing, unlistable, a folder with or without
// entries, a file, or a link: not walked), the files of the selection it holds with their times and
// sizes, and what could not be seen into.
struct RootWalk {
    identity::RootLook look;
    std::vector<FileNow> current;
    std::vector<std::string> unreadable;
};

// The file at `bytes`, named `text`, as a look finds it now: current, or not to be seen into.
void look_at_file(const std::string& bytes, std::string text, RootWalk& out) {
    FileNow now;
    switch (read_now(bytes, now)) {
        case TimeRead::found:
            now.path = std::move(text);
            out.current.push_back(std::move(now));
            break;
        case TimeRead::unknown: out.unreadable.push_back(std::move(text)); break;
        case TimeRead::absent: break;
    }
}

// `root` is a name's text, `look` what the one look at its place found; what the walk found comes
// back as text too. The walk is the ingest's (store/folder_walk.hpp): both roads take the same files
// of a folder. Nothing lies below a file: a file root is looked at itself, and what a folder once
// held there is decided by the look at each file's place, as the ingest of the path decides it.
RootWalk walk_root_now(const std::string& root, const identity::RootLook& look, const WalkSelection& selection) {
    using Kind = identity::RootLook::Kind;
    RootWalk out;
    out.look = look;
    if (look.kind == Kind::other) look_at_file(names::name_bytes(root), root, out);
    if (look.kind != Kind::folder) return out;
    const std::string bytes = names::name_bytes(root);
    const WalkResult walk = walk_tree(bytes, selection);
    out.look = look_of_walk(walk, bytes);
    if (out.look.kind != Kind::folder) return out;
    for (const auto& path : walk.documents) look_at_file(path, names::name_text(path), out);
    for (const auto& folder : walk.unlisted) out.unreadable.push_back(names::name_text(folder.path));
    for (const auto& beyond : walk.skipped) out.unreadable.push_back(names::name_text(beyond.path));
    return out;
}

// What the stored file's stamp says of the file on disk now (the stamp rule, file_stamps.hpp). A
// file stored without a stamp (the public add, an older version's rows) has only its rows' time,
// which must be the file's to the nanosecond the double keeps; with neither it never counts as
// changed.
Vouch compared(const StoredFile& stored, const FileNow& now) {
    if (stored.stamp) return vouch(*stored.stamp, now.look);
    return stored.mtime && *stored.mtime != now.look.mtime_seconds() ? Vouch::changed : Vouch::same;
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
    FileNow now;
    if (read_now(path, now) == TimeRead::found) return now.look.mtime_seconds();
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
        bool local = !is_unplaced(root.place) && !walked.empty() && walked[0] == '/';
        if (!walked_here(root))
            kept = identity::KeptRoot{name, root.path, identity::kKeptAsRestored};
        else if (local && holds_rows(rows.files_under(name, root)))
            if (auto why = identity::kept_on_a_guess(identity::look_at({name, root.place, root.path})))
                kept = identity::KeptRoot{name, root.path, *why};
        out.emplace_back(std::move(root), std::move(kept));
    }
    return out;
}

ChangeSet detect_source_changes(FileRows& rows, const std::string& name, const WalkSelection& selection) {
    ChangeSet all;
    identity::WalkFacts facts;
    facts.walk.name = name;
    std::vector<StoredFile> stored;             // the files stored under the roots walked
    std::unordered_set<std::string> kept_files;  // stored under a root kept on a guess
    std::vector<FileNow> current;
    std::unordered_set<std::string> found;
    auto take = [&](FileNow file) {
        if (found.insert(file.path).second) current.push_back(std::move(file));
    };
    for (auto& root : rows.places(name)) {
        if (is_unplaced(root.place) || is_address(root.place)) continue;
        // A place this server may not walk is neither looked at nor read: its files stay as they are.
        if (!walked_here(root)) {
            all.kept.push_back({name, root.path, identity::kKeptAsRestored});
            for (const auto& file : rows.files_under(name, root)) kept_files.insert(file.source_file);
            continue;
        }
        // Each root is checked by what it is now, whatever the source's last ingest was: a file is
        // looked at, a folder walked (its walk lists it: the look before does not).
        const identity::RootLook look = identity::kind_at({name, root.place, root.path});
        auto own = rows.files_under(name, root);
        RootWalk one = walk_root_now(walk_root(root), look, selection);
        // A link at the root's place is no folder of it: walked for nothing, what it held is gone.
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
        // A file any root's walk takes is there for the name: a root the user named inside a
        // folder another root prunes (a dot folder, node_modules) is never pruned by that walk.
        for (auto& file : one.current) take(std::move(file));
        facts.walk.unlisted.insert(facts.walk.unlisted.end(), one.unreadable.begin(), one.unreadable.end());
    }
    // A file is new or changed when a walk found it so; a later pair for the same file decides.
    std::unordered_map<std::string, const StoredFile*> stored_by_text;
    for (const auto& file : stored) stored_by_text[file.source_file] = &file;
    for (const auto& now : current) {
        auto known = stored_by_text.find(now.path);
        if (known == stored_by_text.end()) {
            all.added.push_back(now.path);
            continue;
        }
        Vouch verdict = compared(*known->second, now);
        if (verdict == Vouch::same) continue;
        all.changed.push_back(now.path);
        if (verdict == Vouch::reader_changed) ++all.reader_changed;
    }
    // What the walks did not find goes as the identity decision says.
    facts.walk.seen.assign(found.begin(), found.end());
    facts.roots = rows.roots();
    for (auto& root : facts.roots) root.walked = walked_here({root.path, root.place, root.walked});
    facts.reaches = reach_of(selection);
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
