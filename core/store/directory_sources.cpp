#include "store/directory_sources.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>
#include <unordered_map>
#include <utility>

#include "common/name_text.hpp"
#include "ingest/ingest.hpp"
#include "store/source_identity.hpp"

namespace vexo::store {

namespace {

using names::name_bytes;
using names::name_text;

struct DirCloser {
    void operator()(DIR* d) const { closedir(d); }
};

enum class TimeRead { found, absent, unknown };

TimeRead read_mtime(const std::string& path, double& mtime) {
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) {
        mtime = static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) * 1e-9;
        return TimeRead::found;
    }
    // Gone (or a dangling link) is an absence; anything else says nothing about the file.
    return errno == ENOENT || errno == ENOTDIR || errno == ELOOP ? TimeRead::absent : TimeRead::unknown;
}

// Walks the system's bytes; what it found is kept as the names' text, as the stored files are.
struct Walk {
    const FileSelection& selection;
    ingest::FolderSet never_entered;
    std::string tree_root;
    std::vector<std::pair<std::string, double>> current;  // walk order, as text
    std::unordered_set<std::string> taken;
    std::vector<std::string> unreadable;                  // folders and files we could not see into, as text
    std::string first_reason;                             // why the first of them could not be seen

    void visit(const std::string& dir) {
        std::unique_ptr<DIR, DirCloser> handle(opendir(dir.c_str()));
        if (!handle) {
            if (unreadable.empty()) first_reason = std::strerror(errno);
            unreadable.push_back(name_text(dir));
            return;
        }
        std::vector<std::string> subdirs;
        while (dirent* entry = readdir(handle.get())) {
            std::string name = entry->d_name;
            if (name == "." || name == "..") continue;
            std::string path = ingest::join_path(dir, name);
            std::string target;
            switch (ingest::classify(path, entry->d_type, tree_root, &target)) {
                case ingest::EntryKind::directory: subdirs.push_back(name); break;
                case ingest::EntryKind::file:
                    if (target.empty()) take_file(path, name);
                    else take_file(target, std::string(ingest::base_name(target)));
                    break;
                case ingest::EntryKind::other: break;
            }
        }
        handle.reset();
        for (const auto& name : subdirs) {
            if (name.front() == '.' || selection.skip_dirs.count(name)) continue;
            std::string path = ingest::join_path(dir, name);
            if (!never_entered.holds(path)) visit(path);
        }
    }

    void take_file(const std::string& path, const std::string& name) {
        if (!selection.extensions.count(ingest::lower_extension(name))) return;
        if (!taken.insert(path).second) return;  // met before, through a link or as itself
        double mtime = 0;
        switch (read_mtime(path, mtime)) {
            case TimeRead::found: current.emplace_back(name_text(path), mtime); break;
            case TimeRead::unknown: unreadable.push_back(name_text(path)); break;
            case TimeRead::absent: break;
        }
    }

    bool hidden(const std::string& stored_path) const {
        for (const auto& place : unreadable) {
            if (stored_path == place) return true;
            std::string prefix = place.back() == '/' ? place : place + "/";
            if (stored_path.compare(0, prefix.size(), prefix) == 0) return true;
        }
        return false;
    }
};

bool is_directory(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::optional<double> file_mtime(const std::string& path) {
    double mtime = 0;
    if (read_mtime(path, mtime) == TimeRead::found) return mtime;
    return std::nullopt;
}

ChangeSet detect_changes(const std::string& root, const std::vector<StoredFile>& stored,
                         const FileSelection& selection, std::optional<bool> held_here) {
    ChangeSet changes;
    const bool held = held_here.value_or(!stored.empty());
    struct stat st {};
    const std::string root_bytes = name_bytes(root);
    if (::stat(root_bytes.c_str(), &st) != 0) {
        if (held)
            changes.kept.push_back({root, errno == ENOENT || errno == ENOTDIR
                                              ? "is missing"
                                              : "cannot be listed (" + std::string(std::strerror(errno)) + ")"});
        return changes;
    }
    if (!S_ISDIR(st.st_mode)) return changes;
    Walk walk{selection, ingest::FolderSet(selection.never_entered), ingest::real_path(root_bytes), {}, {}, {}, {}};
    walk.visit(root_bytes);
    if (!walk.unreadable.empty() && walk.unreadable.front() == root) {
        if (held) changes.kept.push_back({root, "cannot be listed (" + walk.first_reason + ")"});
        return changes;
    }
    // No file where files were stored: an unmounted drive's mount point, not a deletion of all.
    if (walk.current.empty() && held) {
        changes.kept.push_back({root, "is empty"});
        return changes;
    }

    std::unordered_map<std::string, std::optional<double>> stored_times;
    std::vector<std::string> stored_order;
    for (const auto& file : stored) {
        if (!stored_times.count(file.source_file)) stored_order.push_back(file.source_file);
        stored_times[file.source_file] = file.mtime;  // a later pair for the same file decides
    }
    std::unordered_set<std::string> on_disk;
    for (const auto& [path, mtime] : walk.current) {
        on_disk.insert(path);
        auto found = stored_times.find(path);
        if (found == stored_times.end())
            changes.added.push_back(path);
        else if (found->second && std::abs(mtime - *found->second) > kMtimeTolerance)
            changes.changed.push_back(path);
    }
    for (const auto& path : stored_order)
        if (!on_disk.count(path) && !walk.hidden(path)) changes.deleted.push_back(path);
    return changes;
}

std::string kept_root_line(const std::string& name, const KeptRoot& root) {
    return "  source \"" + name + "\": " + root.path + " " + identity::kept_words(name, root.why);
}

std::string walk_root(const SourcePlace& root) {
    return !root.path.empty() && root.path[0] == '/' ? root.path : root.place;
}

std::optional<SourcePlace> root_of(const std::vector<SourcePlace>& roots, const std::string& text) {
    for (const auto& root : roots) {
        std::string walked = walk_root(root);
        std::string prefix = !walked.empty() && walked.back() == '/' ? walked : walked + "/";
        if (text == walked || text.compare(0, prefix.size(), prefix) == 0) return root;
    }
    return std::nullopt;
}

std::vector<std::pair<SourcePlace, std::optional<KeptRoot>>> root_states(FileRows& rows, const std::string& name) {
    std::vector<std::pair<SourcePlace, std::optional<KeptRoot>>> out;
    for (auto& root : rows.places(name)) {
        std::optional<KeptRoot> kept;
        std::string walked = walk_root(root);
        bool local = root.place.rfind(kUnplaced, 0) != 0 && !walked.empty() && walked[0] == '/';
        if (local && !rows.files_under(name, root).empty()) {
            struct stat st {};
            const std::string bytes = name_bytes(walked);
            if (::stat(bytes.c_str(), &st) != 0) {
                kept = KeptRoot{root.path, errno == ENOENT || errno == ENOTDIR
                                               ? "is missing"
                                               : "cannot be listed (" + std::string(std::strerror(errno)) + ")"};
            } else if (S_ISDIR(st.st_mode)) {
                std::unique_ptr<DIR, DirCloser> handle(opendir(bytes.c_str()));
                if (!handle) {
                    kept = KeptRoot{root.path, "cannot be listed (" + std::string(std::strerror(errno)) + ")"};
                } else {
                    bool any = false;
                    while (dirent* entry = readdir(handle.get())) {
                        std::string entry_name = entry->d_name;
                        if (entry_name != "." && entry_name != "..") {
                            any = true;
                            break;
                        }
                    }
                    if (!any) kept = KeptRoot{root.path, "is empty"};
                }
            }
        }
        out.emplace_back(std::move(root), std::move(kept));
    }
    return out;
}

namespace {

// The kept-root rule belongs to the place: a file this check found gone stays while another
// source's root over it keeps its rows on a guess (missing, unlistable, or a folder where no file
// of the selection is left), and that root's line is said.
void keep_under_other_roots(const std::vector<identity::Root>& roots, const std::string& name,
                            const std::vector<std::string>& walked, const std::vector<StoredFile>& stored,
                            ChangeSet& all) {
    if (all.deleted.empty()) return;
    std::unordered_set<std::string> gone(all.deleted.begin(), all.deleted.end());
    std::vector<std::string> there = all.added;  // the files the walks found
    for (const auto& file : stored)
        if (!gone.count(file.source_file)) there.push_back(file.source_file);
    std::unordered_map<std::string, std::optional<std::string>> why_of;  // by root place
    auto why_kept = [&](const identity::Root& root) -> std::optional<std::string> {
        auto known = why_of.find(root.place);
        if (known != why_of.end()) return known->second;
        identity::RootLook look = identity::look_at(root);
        std::optional<std::string> why;
        using Kind = identity::RootLook::Kind;
        if (look.kind == Kind::missing) why = "is missing";
        if (look.kind == Kind::unlistable) why = "cannot be listed (" + look.reason + ")";
        if (look.kind == Kind::folder) {
            const std::string& text = walk_root({root.path, root.place});
            bool below_a_walk = false;
            for (const auto& w : walked)
                if (text != w && identity::at_or_below(w, text)) below_a_walk = true;
            bool empty = below_a_walk ? std::none_of(there.begin(), there.end(),
                                                     [&](const std::string& f) { return f != text && identity::at_or_below(text, f); })
                                      : !look.has_entries;
            if (empty) why = "is empty";
        }
        return why_of[root.place] = why;
    };
    std::vector<std::string> deleted;
    for (const auto& file : all.deleted) {
        bool kept = false;
        for (const auto& root : roots) {
            if (root.name == name) continue;
            if (!identity::covers(root.place, file) && !identity::at_or_below(walk_root({root.path, root.place}), file)) continue;
            auto why = why_kept(root);
            if (!why) continue;
            kept = true;
            KeptRoot said{root.path, *why, root.name};
            if (std::none_of(all.kept.begin(), all.kept.end(), [&](const KeptRoot& k) {
                    return k.name == said.name && k.path == said.path;
                }))
                all.kept.push_back(said);
        }
        if (!kept) deleted.push_back(file);
    }
    all.deleted = std::move(deleted);
}

}  // namespace

ChangeSet detect_source_changes(FileRows& rows, const std::string& name, const FileSelection& selection) {
    // Only folders are walked: a file the name holds is no folder, and a folder that vanished
    // reports nothing, so neither says anything of the files under it.
    std::vector<std::pair<SourcePlace, std::vector<StoredFile>>> roots;  // with the files stored under it
    ChangeSet all;
    std::vector<StoredFile> stored;
    for (auto& root : rows.places(name)) {
        if (root.place.rfind(kUnplaced, 0) == 0) continue;
        struct stat st {};
        if (::stat(name_bytes(walk_root(root)).c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) continue;  // a file: no walk
        auto files = rows.files_under(name, root);
        stored.insert(stored.end(), files.begin(), files.end());
        roots.emplace_back(std::move(root), std::move(files));
    }
    // Each walk is compared with every stored file of the name: a file is new or changed when
    // some walk says so, and gone only when no walk found (or could not see) it.
    std::unordered_set<std::string> listed;
    std::optional<std::unordered_set<std::string>> gone_everywhere;
    std::unordered_set<std::string> kept_files;
    for (const auto& [root, own] : roots) {
        ChangeSet one = detect_changes(walk_root(root), stored, selection, !own.empty());
        // A root that is gone, empty or unlistable is said and left as it is: no other walk
        // counts its files gone either.
        if (!one.kept.empty()) {
            all.kept.insert(all.kept.end(), one.kept.begin(), one.kept.end());
            for (const auto& file : own) kept_files.insert(file.source_file);
            continue;
        }
        for (auto* list : {&one.added, &one.changed})
            for (auto& path : *list)
                if (listed.insert(path).second) (list == &one.added ? all.added : all.changed).push_back(path);
        std::unordered_set<std::string> gone(one.deleted.begin(), one.deleted.end());
        if (gone_everywhere)
            for (auto it = gone_everywhere->begin(); it != gone_everywhere->end();)
                it = gone.count(*it) ? std::next(it) : gone_everywhere->erase(it);
        else
            gone_everywhere = std::move(gone);
    }
    std::unordered_set<std::string> taken;
    for (const auto& file : stored)
        if (gone_everywhere && gone_everywhere->count(file.source_file) && !kept_files.count(file.source_file) &&
            taken.insert(file.source_file).second)
            all.deleted.push_back(file.source_file);
    std::vector<std::string> walked;
    for (const auto& [root, own] : roots) walked.push_back(walk_root(root));
    keep_under_other_roots(rows.roots(), name, walked, stored, all);
    return all;
}

}  // namespace vexo::store
