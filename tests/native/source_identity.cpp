// What a walk removes of the files it held and which roots keep their rows on a guess, from one
// table of cases: the facts a walk gathers (the roots, the files held under what it walked, what it
// found) and what a look at each root finds, against the files cleared and the roots said kept. The
// ingest, the change check (so the refresh and the watcher) and the listing all ask this decision.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "check.hpp"
#include "temp_files.hpp"
#include "store/source_identity.hpp"

namespace id = vexo::store::identity;
using Kind = id::RootLook::Kind;
using id::Presence;

namespace {

// One row of the table: the facts handed to decide, what a look finds at each root's place, and
// the files to clear and the roots to say kept, both compared in their order.
struct Case {
    const char* what;
    id::WalkFacts facts;
    std::map<std::string, id::RootLook> looks;  // a root not listed is a folder with entries
    std::vector<std::string> clear;
    std::vector<id::KeptRoot> kept;
};

// home is the root every case's walk is made under, at /p; disk is another name's root nested
// inside it.
const id::Root home{"HOME", "/p", "/p"};
const id::Root disk{"DISK", "/p/disk", "/p/disk"};

// Builds the facts of a walk of HOME over /p: the roots always begin with home, then the others in
// the order given; seen, new_place and unlisted are passed through as they stand.
id::WalkFacts home_walk(std::vector<id::Root> others, std::vector<id::HeldFile> held, std::vector<std::string> seen,
                        bool new_place = false, std::vector<std::string> unlisted = {}) {
    std::vector<id::Root> roots{home};
    roots.insert(roots.end(), others.begin(), others.end());
    return {{"HOME", {"/p"}, new_place, std::move(seen), std::move(unlisted)}, roots, std::move(held)};
}

// The looks a case can list; of these only no_entries has has_entries false, and the text of
// unlistable is what its kept root's words carry in brackets.
const id::RootLook missing{Kind::missing, "No such file or directory", true};
const id::RootLook a_file{Kind::other, "", true};
const id::RootLook no_entries{Kind::folder, "", false};
const id::RootLook unlistable{Kind::unlistable, "Permission denied", true};

std::vector<Case> cases() {
    // gone_a and gone_b are absent under /p/disk; textless_a spells out three further flags as
    // false, and page is an address whose presence is unknown.
    id::HeldFile gone_a{"/p/disk/a.txt", "/p/disk/a.txt", Presence::absent};
    id::HeldFile gone_b{"/p/disk/b.txt", "/p/disk/b.txt", Presence::absent};
    id::HeldFile textless_a{"/p/disk/a.txt", "/p/disk/a.txt", Presence::absent, false, false, false};
    id::HeldFile top{"/p/top.txt", "/p/top.txt", Presence::there};
    id::HeldFile page{"https://x.org/a", "https://x.org/a", Presence::unknown, true};
    // Worked example: in the second case /p/disk is looked at as a folder with no entries, so both
    // absent files stay and DISK is said once, as is empty; in the last, /p/dis does not cover
    // /p/disk/a.txt, so that file is cleared.
    return {
        {"a file gone from a root nobody else holds goes", home_walk({}, {gone_a, top}, {"/p/top.txt"}), {},
         {"/p/disk/a.txt"}, {}},
        {"a folder of another name with no entries at all keeps its files, said once",
         home_walk({disk}, {gone_a, gone_b, top}, {"/p/top.txt"}), {{"/p/disk", no_entries}}, {},
         {{"DISK", "/p/disk", "is empty"}}},
        {"a file that gave no text holds no rows to keep on a guess: it goes, and the root is not said for it",
         home_walk({disk}, {textless_a, top}, {"/p/top.txt"}), {{"/p/disk", no_entries}}, {"/p/disk/a.txt"}, {}},
        {"beside a file with rows, the one that gave no text goes and the root is said for the other",
         home_walk({disk}, {textless_a, gone_b}, {"/p/top.txt"}), {{"/p/disk", missing}}, {"/p/disk/a.txt"},
         {{"DISK", "/p/disk", "is missing"}}},
        {"a folder of another name that still holds entries (a file no reader takes, a dangling link) is no guess",
         home_walk({disk}, {gone_a, gone_b}, {"/p/top.txt"}), {}, {"/p/disk/a.txt", "/p/disk/b.txt"}, {}},
        {"the same name's folder with no entries keeps its files too",
         home_walk({{"HOME", "/p/disk", "/p/disk"}}, {gone_a}, {"/p/top.txt"}), {{"/p/disk", no_entries}}, {},
         {{"HOME", "/p/disk", "is empty"}}},
        {"every root kept over a file is said, nested ones too",
         home_walk({disk, {"SUB", "/p/disk/s", "/p/disk/s"}}, {{"/p/disk/s/c.txt", "/p/disk/s/c.txt", Presence::absent}},
                   {"/p/top.txt"}),
         {{"/p/disk", missing}, {"/p/disk/s", missing}}, {},
         {{"DISK", "/p/disk", "is missing"}, {"SUB", "/p/disk/s", "is missing"}}},
        {"a root a file took the place of keeps nothing",
         home_walk({disk}, {gone_a}, {"/p/top.txt"}), {{"/p/disk", a_file}}, {"/p/disk/a.txt"}, {}},
        {"another name's missing root keeps its files",
         home_walk({disk}, {gone_a}, {"/p/top.txt"}), {{"/p/disk", missing}}, {},
         {{"DISK", "/p/disk", "is missing"}}},
        {"the name's own missing root is let go of when it is read at a new place",
         home_walk({{"HOME", "/p/disk", "/p/disk"}}, {gone_a}, {"/p/top.txt"}, true), {{"/p/disk", missing}},
         {"/p/disk/a.txt"}, {}},
        {"the name's own root that cannot be listed is kept even then",
         home_walk({{"HOME", "/p/disk", "/p/disk"}}, {gone_a}, {"/p/top.txt"}, true), {{"/p/disk", unlistable}}, {},
         {{"HOME", "/p/disk", "cannot be listed (Permission denied)"}}},
        {"a root that cannot be listed keeps its files",
         home_walk({disk}, {gone_a}, {"/p/top.txt"}), {{"/p/disk", unlistable}}, {},
         {{"DISK", "/p/disk", "cannot be listed (Permission denied)"}}},
        {"a root the walk covered keeps nothing, whatever a look at it finds",
         home_walk({{"OTHER", "/p", "/p"}}, {gone_a}, {"/p/top.txt"}), {{"/p", no_entries}}, {"/p/disk/a.txt"}, {}},
        {"a root above the walked path with entries keeps nothing",
         home_walk({{"ALL", "/", "/"}}, {gone_a}, {"/p/top.txt"}), {}, {"/p/disk/a.txt"}, {}},
        {"a file passed over by the walk goes when no other name holds it",
         home_walk({}, {top}, {}), {}, {"/p/top.txt"}, {}},
        {"a file passed over by the walk stays while another name holds it",
         home_walk({{"TOP", "/p/top.txt", "/p/top.txt"}}, {top}, {}), {}, {}, {}},
        {"a file whose place is now a link (in or out of the folder, or dangling) is gone, though another name "
         "holds its place",
         home_walk({{"TOP", "/p/top.txt", "/p/top.txt"}}, {{"/p/top.txt", "/p/top.txt", Presence::absent}}, {}),
         {{"/p/top.txt", a_file}}, {"/p/top.txt"}, {}},
        {"a file seen by the walk, read or unchanged, stays", home_walk({}, {top}, {"/p/top.txt"}), {}, {}, {}},
        {"a file below a folder the walk could not list stays",
         home_walk({}, {gone_a}, {"/p/top.txt"}, false, {"/p/disk/"}), {}, {}, {}},
        {"a file whose time could not be read stays", home_walk({}, {gone_a}, {}, false, {"/p/disk/a.txt"}), {}, {}, {}},
        {"a file whose place cannot be looked at stays",
         home_walk({}, {{"/p/x.txt", "/p/x.txt", Presence::unknown}}, {}), {}, {}, {}},
        {"a page no address leads to any more goes", home_walk({}, {page}, {}), {}, {"https://x.org/a"}, {}},
        {"a page another name's address covers stays",
         home_walk({{"WEB", "https://x.org/a", "https://x.org/a"}}, {page}, {}), {}, {}, {}},
        {"a page read under another root stays",
         home_walk({}, {{"https://x.org/a", "https://x.org/a", Presence::unknown, true, true}}, {}), {}, {}, {}},
        {"an unplaced root of an older version covers nothing",
         home_walk({{"OLD", "?disk", "disk"}}, {gone_a}, {"/p/top.txt"}), {{"?disk", missing}}, {"/p/disk/a.txt"}, {}},
        {"a root named like the folder's prefix does not cover it",
         home_walk({{"DI", "/p/dis", "/p/dis"}}, {gone_a}, {"/p/top.txt"}), {{"/p/dis", missing}},
         {"/p/disk/a.txt"}, {}},
    };
}

// A file there that the walk passed over (below a folder it prunes), against the other roots that
// cover it and whether their own walks take it: the walk's rule stands in as "below /p/.hidden".
std::vector<Case> passed_over_cases() {
    // hidden is there on disk but under the pruned folder, so only the reach rule and the other
    // roots decide whether it stays.
    id::HeldFile hidden{"/p/.hidden/x.txt", "/p/.hidden/x.txt", Presence::there};
    // Stands in for the walk's pruning: a place below /p/.hidden is out of reach of any root
    // outside that folder. So the root /p does not reach /p/.hidden/x.txt, while a root at
    // /p/.hidden does.
    const id::Reach reaches = [](const id::Root& root, const std::string& place) {
        return !(id::at_or_below("/p/.hidden", place) && !id::at_or_below("/p/.hidden", root.place));
    };
    // Adds the rule to a copy of the facts; cases built without it leave reaches unset, as in the
    // case without a walk's rule.
    auto with_reach = [&](id::WalkFacts facts) {
        facts.reaches = reaches;
        return facts;
    };
    const id::Root inner{"HOME", "/p/.hidden", "/p/.hidden"}, other_inner{"OTHER", "/p/.hidden", "/p/.hidden"};
    const id::Root other_same{"OTHER", "/p", "/p"};
    // With walked false, the case expects this root at the walked place to keep the file that
    // other_same, at the same place, lets go.
    id::Root restored{"OLD", "/p", "/p"};
    restored.walked = false;
    return {
        {"the name's own root inside the pruned folder keeps the file", with_reach(home_walk({inner}, {hidden}, {})), {},
         {}, {}},
        {"another name's root inside the pruned folder keeps it", with_reach(home_walk({other_inner}, {hidden}, {})), {},
         {}, {}},
        {"another name's root at the walked place prunes it alike: it goes",
         with_reach(home_walk({other_same}, {hidden}, {})), {}, {"/p/.hidden/x.txt"}, {}},
        {"a root kept as restored, which nothing walks, keeps it", with_reach(home_walk({restored}, {hidden}, {})), {},
         {}, {}},
        {"without a walk's rule, a root covering it keeps it", home_walk({other_same}, {hidden}, {}), {}, {}, {}},
        {"the walked root itself takes nothing it passed over",
         with_reach(home_walk({}, {hidden}, {})), {}, {"/p/.hidden/x.txt"}, {}},
    };
}

// Joins the texts, each followed by a space, only for the failure messages.
std::string listed(const std::vector<std::string>& texts) {
    std::string out;
    for (const auto& t : texts) out += t + " ";
    return out;
}

// Both tables run as one list through the same look and decide.
void walks_decide_from_the_table() {
    std::vector<Case> all = cases();
    for (auto& c : passed_over_cases()) all.push_back(std::move(c));
    for (const Case& c : all) {
        // Looks are keyed by the root's place, not its name, so two roots at one place get the
        // same answer.
        id::Look look = [&](const id::Root& root) {
            auto found = c.looks.find(root.place);
            return found == c.looks.end() ? id::RootLook{Kind::folder, "", true} : found->second;
        };
        id::Decision decided = id::decide(c.facts, look);
        check(decided.clear == c.clear, std::string(c.what) + ": cleared " + listed(decided.clear));
        // kept is compared whole, though the message shows only how many came back.
        check(decided.kept == c.kept, std::string(c.what) + ": kept " + std::to_string(decided.kept.size()));
    }
}

void a_root_read_again_is_refused_only_on_a_guess() {
    struct Refusal {
        const char* what;
        id::RootLook look;
        bool holds_rows;
        std::optional<std::string> said;
    };
    // The advice is appended only where a folder with no entries holds rows; an unlistable root's
    // words never carry it, whether rows are held or not.
    const std::string advice =
        " (remove the source with the tools' delete_source or the web server's DELETE /sources, or ingest the folder "
        "where it now lives with --name N)";
    const id::RootLook with_entries{Kind::folder, "", true};
    const id::RootLook too_many{Kind::unlistable, "Too many open files", true};
    // refusal_of_walk gives nothing when the walk may go on, and otherwise the words that stop it:
    // a root with entries, or with none and no rows, is read.
    for (const Refusal& r : std::vector<Refusal>{
             {"a folder with entries is read", with_entries, true, std::nullopt},
             {"a folder with no entries that holds no rows is read (and gives nothing)", no_entries, false, std::nullopt},
             {"a folder with no entries where rows are held is kept", no_entries, true, "/p is empty; its rows are kept" + advice},
             {"a folder that cannot be listed is kept", too_many, true,
              std::string("/p cannot be listed (Too many open files); its rows are kept")},
             {"a folder that cannot be listed and holds nothing says why", too_many, false,
              std::string("/p cannot be listed (Too many open files)")},
         })
        check(id::refusal_of_walk("/p", "N", r.look, r.holds_rows) == r.said, r.what);
    // kept_words joins the look's words with its rows are kept and nothing more.
    check(id::kept_words("N", "cannot be listed (Permission denied)") ==
              "cannot be listed (Permission denied); its rows are kept",
          "an unlistable root's words give no advice");
    // A kept line opens with two spaces and the quoted source name, then the place, the words, its
    // rows are kept and, for is missing, the advice.
    check(id::kept_line({"N", "/p", "is missing"}) == "  source \"N\": /p is missing; its rows are kept" + advice,
          "a kept root's line names the source and the root");
}

// The one look at a place, on the disk: what every question about a root or a held file answers
// from. A link there is never followed, whatever it names.
void one_look_answers_every_question() {
    namespace fs = std::filesystem;
    // base is a temporary folder removed at the end; every place in the table lies directly in it,
    // except nothing/below.
    const std::string base = native_test::temp_folder("vexo_one_look");
    native_test::write_file(base + "/file.txt");
    native_test::write_file(base + "/full/x.txt");
    fs::create_directories(base + "/empty");
    // A link to a folder, one to a file, and one to a place that never exists: the table expects
    // all three alike, since no link is followed.
    fs::create_directory_symlink(base + "/full", base + "/folder_link");
    fs::create_symlink(base + "/file.txt", base + "/file_link");
    fs::create_symlink(base + "/nowhere", base + "/dangling");
    using Now = id::PlaceNow::Kind;
    // One place against the five answers about it: now_at, root_gone, the look's kind and entries,
    // and presence_of.
    struct Row {
        const char* name;
        Now now;
        bool gone;
        Kind look;
        bool has_entries;
        Presence presence;
    };
    // Presence is there only for the plain file; a folder, even a full one, counts as absent, and
    // a place below nothing is still nothing.
    for (const Row& r : std::vector<Row>{
             {"nothing", Now::nothing, true, Kind::missing, true, Presence::absent},
             {"file.txt", Now::other, false, Kind::other, true, Presence::there},
             {"full", Now::folder, false, Kind::folder, true, Presence::absent},
             {"empty", Now::folder, false, Kind::folder, false, Presence::absent},
             {"folder_link", Now::link, true, Kind::link, true, Presence::absent},
             {"file_link", Now::link, true, Kind::link, true, Presence::absent},
             {"dangling", Now::link, true, Kind::link, true, Presence::absent},
             {"nothing/below", Now::nothing, true, Kind::missing, true, Presence::absent},
         }) {
        const std::string place = base + "/" + r.name;
        // look_at is given a root named N at the place; its kind and has_entries must agree with
        // the other three questions on the same place.
        const id::RootLook look = id::look_at({"N", place, place});
        check(id::now_at(place).kind == r.now && id::root_gone(place) == r.gone && look.kind == r.look &&
                  look.has_entries == r.has_entries && id::presence_of(place) == r.presence,
              std::string("one look at ") + r.name);
    }
    // An unplaced text and an address are answered without a look: kind other, not gone, presence
    // unknown.
    check(id::look_at({"N", "?relative", "relative"}).kind == Kind::other && !id::root_gone("?relative") &&
              id::presence_of("?relative") == Presence::unknown,
          "an unplaced text is never looked at");
    check(id::look_at({"N", "https://x.org/a", "https://x.org/a"}).kind == Kind::other &&
              !id::root_gone("https://x.org/a") && id::presence_of("https://x.org/a") == Presence::unknown,
          "nor is an address");
    fs::remove_all(base);
}

}  // namespace

int main() {
    walks_decide_from_the_table();
    a_root_read_again_is_refused_only_on_a_guess();
    one_look_answers_every_question();
    return native_test::finish("source identity");
}
