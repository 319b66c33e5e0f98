#include "store/source_identity.hpp"

#include "common/name_text.hpp"
#include "store/place.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <unordered_set>

namespace vexo::store::identity {

namespace {

std::string with_slash(const std::string& path) { return !path.empty() && path.back() == '/' ? path : path + "/"; }

bool below(const std::string& folder, const std::string& text) {
    std::string prefix = with_slash(folder);
    return text.size() > prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}


class Decider {
public:
    Decider(const PathFacts& facts, const Look& look) : facts_(facts), look_(look) {
        seen_.insert(facts.walk.seen.begin(), facts.walk.seen.end());
    }

    PathDecision decide() {
        for (const auto& file : facts_.held) {
            if (seen_.count(file.text) || under_unlisted(file.text)) continue;
            if (file.page) {
                if (!other_claimant(file.place) && !file.read_under_other_root) out_.clear.push_back(file.text);
                continue;
            }
            if (file.now == Presence::unknown) continue;
            if (file.now == Presence::there && !taken_as_another(file)) {
                // Passed over by the walk (no reader takes it now, a link out of the tree): no
                // deletion, unless no other source holds it.
                if (!other_claimant(file.place)) out_.clear.push_back(file.text);
                continue;
            }
            if (!kept_by_a_root(file.place)) out_.clear.push_back(file.text);
        }
        return std::move(out_);
    }

private:
    bool taken_as_another(const HeldFile& file) const {
        return !file.link_names.empty() && file.link_names != file.place && seen_.count(file.link_names);
    }

    bool under_unlisted(const std::string& text) const {
        for (const auto& folder : facts_.walk.unlisted)
            if (at_or_below(folder, text)) return true;
        return false;
    }

    bool other_claimant(const std::string& place) const {
        for (const auto& root : facts_.roots)
            if (root.name != facts_.written.name && covers(root.place, place)) return true;
        return false;
    }

    // Whether a root other than the written one, of any name, keeps the absent file on a guess;
    // every such root is said.
    bool kept_by_a_root(const std::string& place) {
        bool kept = false;
        for (const auto& root : facts_.roots) {
            if (root.place == facts_.written.place || !covers(root.place, place)) continue;
            if (auto why = why_kept(root)) {
                note_kept({root.name, root.path, *why});
                kept = true;
            }
        }
        return kept;
    }

    const RootLook& look(const Root& root) {
        auto found = looks_.find(root.place);
        if (found == looks_.end()) found = looks_.emplace(root.place, look_(root)).first;
        return found->second;
    }

    std::optional<std::string> why_kept(const Root& root) {
        const RootLook& seen = look(root);
        const bool let_go = root.name == facts_.written.name && facts_.new_place;
        switch (seen.kind) {
            // A name read at a new place lets go of its roots that are gone: they keep nothing.
            case RootLook::Kind::missing: return let_go ? std::nullopt : std::optional<std::string>("is missing");
            case RootLook::Kind::unlistable: return "cannot be listed (" + seen.reason + ")";
            case RootLook::Kind::other: return std::nullopt;
            case RootLook::Kind::folder: break;
        }
        // A folder below the written path is empty when this walk found no file under it; another
        // is empty when it holds nothing at all.
        if (below(facts_.written.place, root.place)) {
            std::string text = facts_.written.path + root.place.substr(facts_.written.place.size());
            for (const auto& file : facts_.walk.seen)
                if (below(text, file)) return std::nullopt;
            return under_unlisted(text) ? std::nullopt : std::optional<std::string>("is empty");
        }
        return seen.has_entries ? std::nullopt : std::optional<std::string>("is empty");
    }

    void note_kept(KeptRoot kept) {
        for (const auto& said : out_.kept)
            if (said == kept) return;
        out_.kept.push_back(std::move(kept));
    }

    const PathFacts& facts_;
    const Look& look_;
    std::unordered_set<std::string> seen_;
    std::map<std::string, RootLook> looks_;
    PathDecision out_;
};

}  // namespace

bool at_or_below(const std::string& folder, const std::string& text) { return text == folder || below(folder, text); }

bool covers(const std::string& root, const std::string& place) {
    if (root.rfind("?", 0) == 0) return false;
    return at_or_below(root, place);
}

PathDecision decide_path(const PathFacts& facts, const Look& look) { return Decider(facts, look).decide(); }

RootLook look_at(const Root& root) {
    using Kind = RootLook::Kind;
    RootLook out;
    if (root.place.rfind("?", 0) == 0 || is_address(root.place)) return out;
    struct stat st {};
    const std::string place = names::name_bytes(root.place);
    if (::stat(place.c_str(), &st) != 0) {
        out.kind = errno == ENOENT || errno == ENOTDIR ? Kind::missing : Kind::unlistable;
        out.reason = std::strerror(errno);
        return out;
    }
    if (!S_ISDIR(st.st_mode)) return out;
    std::unique_ptr<DIR, int (*)(DIR*)> handle(::opendir(place.c_str()), ::closedir);
    if (!handle) {
        out.kind = Kind::unlistable;
        out.reason = std::strerror(errno);
        return out;
    }
    out.kind = Kind::folder;
    out.has_entries = false;
    while (dirent* entry = ::readdir(handle.get())) {
        std::string name = entry->d_name;
        if (name != "." && name != "..") {
            out.has_entries = true;
            break;
        }
    }
    return out;
}

std::optional<std::string> refusal_of_walk(const std::string& path, const std::string& name,
                                           const std::optional<std::string>& unlisted_because, bool found_files,
                                           bool files_stamped) {
    if (unlisted_because) return path + " " + kept_words(name, "cannot be listed (" + *unlisted_because + ")");
    // No file to read where files were stamped: an unmounted drive's mount point, not a deletion.
    if (!found_files && files_stamped) return path + " " + kept_words(name, "is empty");
    return std::nullopt;
}

std::string kept_words(const std::string& name, const std::string& why) {
    std::string words = why + "; its rows are kept";
    if (why.rfind("cannot", 0) == 0) return words;
    return words + " (remove the source with the tools' delete_source or the web server's DELETE /sources, or ingest "
                   "the folder where it now lives with --name " + name + ")";
}

}  // namespace vexo::store::identity
