// What writing a walked path removes and which roots keep their rows on a guess, from a table of
// cases: the facts a write gathers (the roots, the files held under the path, the walk) and what
// a look at each root finds, against the files cleared and the roots said kept.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "check.hpp"
#include "store/source_identity.hpp"

namespace id = vexo::store::identity;
using Kind = id::RootLook::Kind;
using id::Presence;

namespace {

struct Case {
    const char* what;
    id::PathFacts facts;
    std::map<std::string, id::RootLook> looks;  // a root not listed is a folder with entries
    std::vector<std::string> clear;
    std::vector<id::KeptRoot> kept;
};

const id::Root home{"HOME", "/p", "/p"};
const id::Root disk{"DISK", "/p/disk", "/p/disk"};

id::PathFacts home_walk(std::vector<id::Root> others, std::vector<id::HeldFile> held, std::vector<std::string> seen,
                        bool new_place = false, std::vector<std::string> unlisted = {}) {
    std::vector<id::Root> roots{home};
    roots.insert(roots.end(), others.begin(), others.end());
    return {home, roots, new_place, std::move(held), {std::move(seen), std::move(unlisted)}};
}

const id::RootLook missing{Kind::missing, "No such file or directory", true};
const id::RootLook a_file{Kind::other, "", true};

std::vector<Case> cases() {
    id::HeldFile gone_a{"/p/disk/a.txt", "/p/disk/a.txt", Presence::absent};
    id::HeldFile gone_b{"/p/disk/b.txt", "/p/disk/b.txt", Presence::absent};
    id::HeldFile top{"/p/top.txt", "/p/top.txt", Presence::there};
    return {
        {"a file gone from a root nobody else holds goes", home_walk({}, {gone_a, top}, {"/p/top.txt"}), {},
         {"/p/disk/a.txt"}, {}},
        {"a folder of another name that the walk found empty keeps its files, said once",
         home_walk({disk}, {gone_a, gone_b, top}, {"/p/top.txt"}), {}, {},
         {{"DISK", "/p/disk", "is empty"}}},
        {"the same name's emptied folder keeps its files too",
         home_walk({{"HOME", "/p/disk", "/p/disk"}}, {gone_a}, {"/p/top.txt"}), {}, {},
         {{"HOME", "/p/disk", "is empty"}}},
        {"every root kept over a file is said, nested ones too",
         home_walk({disk, {"SUB", "/p/disk/s", "/p/disk/s"}}, {{"/p/disk/s/c.txt", "/p/disk/s/c.txt", Presence::absent}},
                   {"/p/top.txt"}),
         {}, {}, {{"DISK", "/p/disk", "is empty"}, {"SUB", "/p/disk/s", "is empty"}}},
        {"a folder of another name where the walk found a new file is no guess: its gone files go",
         home_walk({disk}, {gone_a}, {"/p/top.txt", "/p/disk/new.txt"}), {}, {"/p/disk/a.txt"}, {}},
        {"a root a file took the place of keeps nothing",
         home_walk({disk}, {gone_a}, {"/p/top.txt"}), {{"/p/disk", a_file}}, {"/p/disk/a.txt"}, {}},
        {"another name's missing root keeps its files",
         home_walk({disk}, {gone_a}, {"/p/top.txt"}), {{"/p/disk", missing}}, {},
         {{"DISK", "/p/disk", "is missing"}}},
        {"the name's own missing root is let go of when it is read at a new place",
         home_walk({{"HOME", "/p/disk", "/p/disk"}}, {gone_a}, {"/p/top.txt"}, true), {{"/p/disk", missing}},
         {"/p/disk/a.txt"}, {}},
        {"a root that cannot be listed keeps its files",
         home_walk({disk}, {gone_a}, {"/p/top.txt"}),
         {{"/p/disk", {Kind::unlistable, "Permission denied", true}}}, {},
         {{"DISK", "/p/disk", "cannot be listed (Permission denied)"}}},
        {"a root above the path with entries keeps nothing",
         home_walk({{"ALL", "/", "/"}}, {gone_a}, {"/p/top.txt"}), {}, {"/p/disk/a.txt"}, {}},
        {"a file passed over by the walk goes when no other name holds it",
         home_walk({}, {top}, {}), {}, {"/p/top.txt"}, {}},
        {"a file passed over by the walk stays while another name holds it",
         home_walk({{"TOP", "/p/top.txt", "/p/top.txt"}}, {top}, {}), {}, {}, {}},
        {"a file whose place is now a link the walk took as the file it names goes, held by another name or not",
         home_walk({{"TOP", "/p/top.txt", "/p/top.txt"}}, {{"/p/top.txt", "/p/top.txt", Presence::there, false, false,
                                                          "/p/other.txt"}},
                   {"/p/other.txt"}),
         {{"/p/top.txt", a_file}}, {"/p/top.txt"}, {}},
        {"a file whose place is now a link the walk passed over stays while another name holds it",
         home_walk({{"TOP", "/p/top.txt", "/p/top.txt"}}, {{"/p/top.txt", "/p/top.txt", Presence::there, false, false,
                                                          "/elsewhere/o.txt"}},
                   {}),
         {{"/p/top.txt", a_file}}, {}, {}},
        {"a file below a folder the walk could not list stays",
         home_walk({}, {gone_a}, {"/p/top.txt"}, false, {"/p/disk/"}), {}, {}, {}},
        {"a file whose place cannot be looked at stays",
         home_walk({}, {{"/p/x.txt", "/p/x.txt", Presence::unknown}}, {}), {}, {}, {}},
        {"an unplaced root of an older version covers nothing",
         home_walk({{"OLD", "?disk", "disk"}}, {gone_a}, {"/p/top.txt"}), {{"?disk", missing}}, {"/p/disk/a.txt"}, {}},
        {"a root named like the folder's prefix does not cover it",
         home_walk({{"DI", "/p/dis", "/p/dis"}}, {gone_a}, {"/p/top.txt"}), {{"/p/dis", missing}},
         {"/p/disk/a.txt"}, {}},
    };
}

std::string listed(const std::vector<std::string>& texts) {
    std::string out;
    for (const auto& t : texts) out += t + " ";
    return out;
}

}  // namespace

int main() {
    for (const Case& c : cases()) {
        int looked = 0;
        id::Look look = [&](const id::Root& root) {
            ++looked;
            auto found = c.looks.find(root.place);
            return found == c.looks.end() ? id::RootLook{Kind::folder, "", true} : found->second;
        };
        id::PathDecision decided = id::decide_path(c.facts, look);
        check(decided.clear == c.clear, std::string(c.what) + ": cleared " + listed(decided.clear));
        check(decided.kept == c.kept, std::string(c.what) + ": kept " + std::to_string(decided.kept.size()));
    }
    struct Refusal {
        const char* what;
        std::optional<std::string> unlisted_because;
        bool found_files, files_stamped;
        std::optional<std::string> said;
    };
    const std::string advice =
        " (remove the source with the tools' delete_source or the web server's DELETE /sources, or ingest the folder "
        "where it now lives with --name N)";
    for (const Refusal& r : std::vector<Refusal>{
             {"a folder with files is read", std::nullopt, true, true, std::nullopt},
             {"a new folder with nothing to read is not refused here", std::nullopt, false, false, std::nullopt},
             {"a folder with nothing where files were stamped is kept", std::nullopt, false, true,
              "/p is empty; its rows are kept" + advice},
             {"a folder that cannot be listed is kept, whatever else", std::string("Too many open files"), true, true,
              std::string("/p cannot be listed (Too many open files); its rows are kept")},
         })
        check(id::refusal_of_walk("/p", "N", r.unlisted_because, r.found_files, r.files_stamped) == r.said, r.what);
    check(vexo::store::identity::kept_words("N", "cannot be listed (Permission denied)") ==
              "cannot be listed (Permission denied); its rows are kept",
          "an unlistable root's words give no advice");
    return native_test::finish("source identity");
}
