/*
 * Decides which held files' rows go after a walk, and which roots keep rows on a guess, from facts
 * gathered elsewhere. decide checks each held file against other roots (covers, the optional
 * Reach) and against the caller's Look, whose answers it caches per place. Every look rests on
 * now_at, one stat that reports a link rather than following it. refusal_of_walk, kept_words and
 * kept_line turn a guess into the words callers say.
 */
#include "store/source_identity.hpp"

#include "common/beneath.hpp"
#include "common/name_text.hpp"
#include "store/place.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <unordered_set>

namespace vexo::store::identity {

namespace {

// decide moves out_ away, so each Decider answers once; the free decide makes a fresh one per
// call.
class Decider {
public:
    Decider(const WalkFacts& facts, const Look& look) : facts_(facts), look_(look) {
        seen_.insert(facts.walk.seen.begin(), facts.walk.seen.end());
    }

    Decision decide() {
        for (const auto& file : facts_.held) {
            // A file the walk read or kept unchanged is not decided here, nor is one below a
            // folder the walk could not list; both keep their rows.
            if (seen_.count(file.text) || under_unlisted(file.text)) continue;
            if (file.page) {
                if (!claimed_by_another(file.place) && !file.read_under_other_root) out_.clear.push_back(file.text);
                continue;
            }
            switch (file.now) {
                // A place that cannot be looked at keeps its rows: nothing is cleared.
                case Presence::unknown: break;
                case Presence::there:
                    if (!taken_by_another_root(file.place)) out_.clear.push_back(file.text);
                    break;
                case Presence::absent:
                    // Only rows are kept on a guess: a file that gave no text is gone when it is.
                    if (!file.rows || !kept_by_a_root(file.place)) out_.clear.push_back(file.text);
                    break;
            }
        }
        return std::move(out_);
    }

private:
    bool under_unlisted(const std::string& text) const {
        return std::any_of(facts_.walk.unlisted.begin(), facts_.walk.unlisted.end(),
                           [&](const std::string& folder) { return at_or_below(folder, text); });
    }

    bool claimed_by_another(const std::string& place) const {
        return other_claimant(facts_.roots, place, facts_.walk.name).has_value();
    }

    // Whether a root other than the walk's own would take the file that the walk passed over: its
    // own walk reaches it, or it is a place kept as restored, which nothing walks.
    bool taken_by_another_root(const std::string& place) const {
        return std::any_of(facts_.roots.begin(), facts_.roots.end(), [&](const Root& root) {
            // The walk's own root, if walked, already passed over the file, so it cannot be what
            // takes it. A root of the same name that was not walked this time still can.
            if (root.name == facts_.walk.name && walked(root.place)) return false;
            if (!covers(root.place, place)) return false;
            // A restored root takes the file without a walk. With no Reach, every covering root
            // takes it; otherwise the root's own walk must reach the place.
            return !root.walked || !facts_.reaches || facts_.reaches(root, place);
        });
    }

    bool walked(const std::string& place) const {
        const auto& places = facts_.walk.places;
        return std::find(places.begin(), places.end(), place) != places.end();
    }

    // Whether a root the walk did not cover, of any name, keeps the absent file on a guess; every
    // such root is said.
    bool kept_by_a_root(const std::string& place) {
        // The loop does not stop at the first keeping root, so every such root is added to
        // out_.kept, each said once through add_kept.
        bool kept = false;
        for (const auto& root : facts_.roots) {
            if (walked(root.place) || !covers(root.place, place)) continue;
            if (auto why = why_kept(root)) {
                add_kept(out_.kept, {root.name, root.path, *why});
                kept = true;
            }
        }
        return kept;
    }

    std::optional<std::string> why_kept(const Root& root) {
        if (!root.walked) return kKeptAsRestored;
        auto found = looks_.find(root.place);
        // Each root place is looked at once per decision, however many held files it covers.
        if (found == looks_.end()) found = looks_.emplace(root.place, look_(root)).first;
        const RootLook& seen = found->second;
        // A name read at a new place lets go of its roots that are gone: they keep nothing.
        if (seen.kind == RootLook::Kind::missing && root.name == facts_.walk.name && facts_.walk.new_place)
            return std::nullopt;
        return kept_on_a_guess(seen);
    }

    const WalkFacts& facts_;
    const Look& look_;
    std::unordered_set<std::string> seen_;
    std::map<std::string, RootLook> looks_;
    Decision out_;
};

}  // namespace

std::optional<std::string> kept_on_a_guess(const RootLook& look) {
    switch (look.kind) {
        case RootLook::Kind::missing: return "is missing";
        case RootLook::Kind::unlistable: return "cannot be listed (" + look.reason + ")";
        // A folder keeps rows only when it holds nothing at all. A link or other kind keeps
        // nothing and falls through to none.
        case RootLook::Kind::folder: return look.has_entries ? std::nullopt : std::optional<std::string>("is empty");
        case RootLook::Kind::link:
        case RootLook::Kind::other: break;
    }
    return std::nullopt;
}

void add_kept(std::vector<KeptRoot>& said, KeptRoot root) {
    if (std::find(said.begin(), said.end(), root) == said.end()) said.push_back(std::move(root));
}

Decision decide(const WalkFacts& facts, const Look& look) { return Decider(facts, look).decide(); }

std::optional<std::string> refusal_of_walk(const std::string& path, const std::string& name, const RootLook& look,
                                           bool holds_rows) {
    auto why = kept_on_a_guess(look);
    if (!why) return std::nullopt;
    // With rows held, a missing, empty or unlistable path is refused. For example, a missing /docs
    // under the name docs gives "/docs is missing; its rows are kept (remove ...)".
    if (holds_rows) return path + " " + kept_words(name, *why);
    // With nothing held, only an unlistable path is refused; a missing or empty one goes on to its
    // walk.
    if (look.kind == RootLook::Kind::unlistable) return path + " " + *why;
    return std::nullopt;  // nothing held: nothing to keep, the walk says what it found
}

bool at_or_below(const std::string& folder, const std::string& text) { return beneath::at_or_below(folder, text); }

bool covers(const std::string& root, const std::string& place) { return !is_unplaced(root) && at_or_below(root, place); }

std::optional<std::string> other_claimant(const std::vector<Root>& roots, const std::string& place,
                                          const std::string& except) {
    for (const auto& root : roots)
        if (root.name != except && covers(root.place, place)) return root.name;
    return std::nullopt;
}

PlaceNow now_at(const std::string& place) {
    using Kind = PlaceNow::Kind;
    struct stat st {};
    // A missing file, or a missing folder on the way (ENOTDIR), is nothing. Any other failure is
    // unknown, with the system's reason.
    if (beneath::stat(place, st, false) != 0)
        return {errno == ENOENT || errno == ENOTDIR ? Kind::nothing : Kind::unknown, std::strerror(errno)};
    if (S_ISLNK(st.st_mode)) return {Kind::link, {}};
    return {S_ISDIR(st.st_mode) ? Kind::folder : Kind::other, {}};
}

namespace {

// Whether a recorded place is one of this system's paths, which a look can see.
bool on_disk(const std::string& place) { return !is_unplaced(place) && !is_address(place); }

}  // namespace

bool root_gone(const std::string& place) {
    if (!on_disk(place)) return false;
    const PlaceNow now = now_at(names::name_bytes(place));
    // A place that cannot be looked at is not gone, so an error never lets its roots go.
    return now.kind == PlaceNow::Kind::nothing || now.kind == PlaceNow::Kind::link;
}

RootLook kind_at(const Root& root) {
    using Kind = RootLook::Kind;
    // An address or an unplaced root gets the default look (kind other, with entries), which keeps
    // nothing on a guess.
    if (!on_disk(root.place)) return {};
    const PlaceNow now = now_at(names::name_bytes(root.place));
    switch (now.kind) {
        case PlaceNow::Kind::nothing: return {Kind::missing, std::strerror(ENOENT), true};
        case PlaceNow::Kind::unknown: return {Kind::unlistable, now.reason, true};
        case PlaceNow::Kind::link: return {Kind::link, {}, true};
        case PlaceNow::Kind::other: return {};
        case PlaceNow::Kind::folder: break;
    }
    return {Kind::folder, "", true};
}

RootLook look_at(const Root& root) {
    RootLook look = kind_at(root);
    if (look.kind != RootLook::Kind::folder) return look;
    std::vector<FolderEntry> entries;
    // Listing stops after one entry, which is enough to tell an empty folder from one holding
    // anything. A failed listing is unlistable, with errno's reason.
    if (!list_folder(names::name_bytes(root.place), {}, true, entries, 1))
        return {RootLook::Kind::unlistable, std::strerror(errno), true};
    return {RootLook::Kind::folder, "", !entries.empty()};
}

Presence presence_of(const std::string& place) {
    return on_disk(place) ? presence_of_bytes(names::name_bytes(place)) : Presence::unknown;
}

Presence presence_of_bytes(const std::string& place) {
    switch (now_at(place).kind) {
        case PlaceNow::Kind::nothing:
        case PlaceNow::Kind::link:
        case PlaceNow::Kind::folder: return Presence::absent;
        case PlaceNow::Kind::other: return Presence::there;
        case PlaceNow::Kind::unknown: break;
    }
    return Presence::unknown;
}

std::string kept_words(const std::string& name, const std::string& why) {
    if (why == kKeptAsRestored) return why;
    std::string words = why + "; its rows are kept";
    // Only missing and empty roots get the advice that names the tools and the name; an unlistable
    // one ends after the kept words.
    if (why.rfind("cannot", 0) == 0) return words;
    return words + " (remove the source with the tools' delete_source or the web server's DELETE /sources, or ingest "
                   "the folder where it now lives with --name " + name + ")";
}

std::string kept_line(const KeptRoot& root) {
    // Example: an empty root of source docs at /docs gives `  source "docs": /docs is empty; its
    // rows are kept (remove ...)`.
    return "  source \"" + root.name + "\": " + root.path + " " + kept_words(root.name, root.why);
}

}  // namespace vexo::store::identity
