// What a path text names: the system's real path of what exists (links and ".." after them as the
// system resolves them), the real path of the longest existing part followed by the rest for what
// does not (a ".." there kept: it names nothing), so that the place of a place is itself; and the walk that meets a linked file once, by its place, and never enters a data
// directory.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "check.hpp"
#include "temp_files.hpp"
#include "common/name_text.hpp"
#include "store/data_directory.hpp"
#include "store/folder_walk.hpp"
#include "store/place.hpp"
#include "store/place_sql.hpp"
#include "store/sql_values.hpp"
#include "common/beneath.hpp"

namespace st = vexo::store;
namespace fs = std::filesystem;

using native_test::write_file;

namespace {

std::string temp_folder() { return native_test::temp_folder("vexo_path_place"); }

// base/a/b/c, base/a/private, base/private; link -> a/b (relative), deep -> base/a/b/c (absolute),
// loop -> loop, file.txt a file.
void paths_by_the_system() {
    std::string base = temp_folder();
    fs::create_directories(base + "/a/b/c");
    fs::create_directories(base + "/a/private");
    fs::create_directories(base + "/private");
    write_file(base + "/a/b/file.txt");
    fs::create_directory_symlink("a/b", base + "/link");
    fs::create_directory_symlink(base + "/a/b/c", base + "/deep");
    fs::create_symlink("loop", base + "/loop");
    std::string before = fs::current_path().string();
    fs::current_path(base);

    struct Case {
        std::string text, place, why;
    };
    const std::vector<Case> cases = {
        {"link/../private", base + "/a/private", "'..' after a link is the parent of the link's target"},
        {base + "/link/../private", base + "/a/private", "the same, written absolute"},
        {"deep/../../private", base + "/a/private", "'..' twice after an absolute link"},
        {"link/file.txt", base + "/a/b/file.txt", "a file through a link is the file"},
        {"./a//b/./file.txt", base + "/a/b/file.txt", "'.' and repeated slashes are nothing"},
        {"link/../missing/x/y", base + "/a/missing/x/y", "the existing part resolved, the rest as text"},
        {"link/../missing/./x//y/", base + "/a/missing/x/y", "'.' and repeated slashes after what does not exist are nothing"},
        {"missing/../private", base + "/missing/../private", "'..' after what does not exist names nothing: it stays"},
        {"link/../missing/x/../y", base + "/a/missing/x/../y", "'..' after a missing folder stays, after a link it resolved"},
        {"link/file.txt/../c", base + "/a/b/file.txt/../c", "'..' after a file names nothing: it stays after the file's place"},
        {"loop/x", base + "/loop/x", "a link loop resolves nothing: the rest follows the last part that resolved"},
        {"", "", "an empty text names nothing"},
        {"https://Example.org/a/../b#top", "https://example.org/b", "an address: its address place, never a path of this system"},
        {base + "/", base, "a closing slash is nothing"},
    };
    for (const auto& c : cases) {
        std::string got = st::place_of(c.text);
        check(got == c.place, c.why + ": place_of(\"" + c.text + "\") gave " + got);
        check(st::place_of(got) == got, c.why + ": the place of the place \"" + got + "\" is itself");
    }
    check(st::place_of("/") == "/", "the root is the root");
    fs::current_path(before);
    fs::remove_all(base);
}

std::vector<std::string> walked(const std::string& root) {
    vexo::store::WalkSelection selection{{".txt", ".json"}, {}};
    auto result = vexo::store::walk_tree(root, selection);
    std::vector<std::string> out = result.documents;
    for (const auto& p : result.passed_over) out.push_back("passed over: " + p);
    for (const auto& p : result.passed_by) out.push_back("passed by: " + p.path + " (" + p.reason + ")");
    return out;
}

void walks_by_place() {
    std::string base = temp_folder();
    std::string t = base + "/t";
    write_file(t + "/a/x.txt");
    write_file(base + "/outside.txt");
    fs::create_directories(t + "/b");
    fs::create_symlink("../a/x.txt", t + "/b/link.txt");
    fs::create_symlink(t + "/a/x.txt", t + "/abs.txt");
    fs::create_symlink(base + "/outside.txt", t + "/out.txt");
    fs::create_directory_symlink(t + "/a", t + "/folder_link");
    check(walked(t) == std::vector<std::string>{t + "/a/x.txt", "passed by: " + t + "/out.txt (a link to a file outside the folder)"},
          "three names of one file inside the tree are one document, by its place; a link out is passed by, said");

    // A data directory is known by its own files: the marker, or corpus.db beside sources.json.
    std::string data = t + "/vexo-data";
    write_file(data + "/sources.json", "{}");
    write_file(data + "/notes.txt");
    check(walked(t).size() == 4, "a folder holding sources.json alone is no data directory");
    write_file(data + "/corpus.db");
    const std::vector<std::string> passed{t + "/a/x.txt", "passed by: " + t + "/out.txt (a link to a file outside the folder)",
                                          "passed by: " + data + " (a data directory)"};
    check(walked(t) == passed, "a data directory inside the tree is not read, and said");
    check(walked(data) == std::vector<std::string>{"passed by: " + data + " (a data directory)"},
          "nor is one walked as the root");
    fs::remove(data + "/corpus.db");
    vexo::store::mark_data_directory(data);
    check(walked(t) == passed, "the marker a store writes makes a data directory of any folder");
    fs::remove_all(base);
}

}  // namespace

// A name's text: UTF-8 stands for itself but for the backslash, a stray byte is \xNN; the bytes
// come back whole, and a name with a backslash never reads as another name's escape.
void names_as_text() {
    using vexo::names::name_bytes;
    using vexo::names::name_text;
    struct Name {
        std::string bytes, text;
        const char* why;
    };
    const Name names[] = {
        {"/docs/notes.txt", "/docs/notes.txt", "plain UTF-8 is its own text"},
        {"/docs/gr\xc3\xbc\xc3\x9f" "e.txt", "/docs/gr\xc3\xbc\xc3\x9f" "e.txt", "so is UTF-8 beyond ASCII"},
        {"/docs/f\xe4hre.txt", "/docs/f\\xe4hre.txt", "a Latin-1 byte is \\xNN"},
        {"/docs/f\\xe4hre.txt", "/docs/f\\\\xe4hre.txt", "a real backslash is doubled: no other name's escape"},
        {"a\\b", "a\\\\b", "a lone backslash too"},
        {"\xff\xfe" "x", "\\xff\\xfex", "each stray byte apart"},
        {"\xc3(", "\\xc3(", "a sequence cut short"},
        {"\xed\xa0\x80", "\\xed\\xa0\\x80", "an encoded surrogate is no UTF-8"},
        {"\xe4" "ab", "\\xe4ab", "hex-looking letters after an escape stay letters"},
        {"", "", "nothing"},
    };
    for (const auto& n : names) {
        check(name_text(n.bytes) == n.text, std::string("text: ") + n.why + ": " + name_text(n.bytes));
        check(name_bytes(n.text) == n.bytes, std::string("bytes back: ") + n.why);
    }
    check(name_bytes("C:\\temp\\notes") == "C:\\temp\\notes", "a backslash that starts no escape stands for itself");
    check(name_bytes("\\xZZ\\") == "\\xZZ\\", "nor does a broken one");
    check(name_bytes("\\x41") == "A", "an escape of any byte is read");

    // A label escapes what no name may hold, and nothing else; its bytes are still the name's.
    const Name labels[] = {
        {"a\x1b[2J", "a\\x1b[2J", "ESC"},
        {"ab\xc2\x85", "ab\\xc2\\x85", "a C1 control, as its two bytes"},
        {"ad\xe2\x80\xaemin", "ad\\xe2\\x80\\xaemin", "a right-to-left override"},
        {"caf\xc3\xa9 \xc2\xa0\xe2\x80\x8d", "caf\xc3\xa9 \xc2\xa0\xe2\x80\x8d", "letters, NBSP and a joiner stay"},
        {"f\xe4hre\\x", "f\\xe4hre\\\\x", "a stray byte and a backslash as in any name"},
    };
    for (const auto& n : labels) {
        check(vexo::names::label_text(n.bytes) == n.text, std::string("label: ") + n.why);
        check(name_bytes(n.text) == n.bytes, std::string("label's bytes back: ") + n.why);
    }
}

// The SQL of "at or below" and "unplaced" against the rule in C++, on one table of cases: the
// range a bound folder gives, the join between two columns, and the test of a stored place.
void place_rules_in_sql() {
    struct Case {
        std::string folder, text;
        bool below;
    };
    const std::vector<Case> cases = {
        {"/a/b", "/a/b", true},    {"/a/b", "/a/b/x", true},  {"/a/b", "/a/b/x/y", true}, {"/a/b", "/a/bc", false},
        {"/a/b", "/a/b0", false},  {"/a/b", "/a/", false},    {"/a/b", "/a", false},      {"/a/b/", "/a/b/x", true},
        {"/", "/a", true},         {"/", "/", true},          {"/a/b", "/a/b.", false},   {"/a/b", "/a/a/b", false},
    };
    auto db = vexo::sql::Connection::open(":memory:");
    for (const auto& c : cases) {
        const std::string what = c.folder + " holds " + c.text;
        check(vexo::beneath::at_or_below(c.folder, c.text) == c.below, "the rule itself: " + what);
        std::vector<vexo::sql::Value> values = st::place_sql::at_or_below_values(c.folder);
        values.emplace_back(c.text);
        auto row = db->execute("SELECT " + st::place_sql::at_or_below("?4", 1) + ", " +
                                   st::place_sql::at_or_below_column("?1", "?4"),
                               st::positional(values))
                       ->fetchone();
        check(st::int_of((*row)[0]) == c.below, "the range: " + what);
        check(st::int_of((*row)[1]) == c.below, "the join: " + what);
    }
    for (const std::string place : {std::string("?rel/x"), std::string("/abs"), std::string("http://x.org/?q")}) {
        auto row = db->execute("SELECT " + st::place_sql::unplaced("?1") + ", " + st::place_sql::placed("?1"),
                               st::positional({place}))
                       ->fetchone();
        check(st::int_of((*row)[0]) == st::is_unplaced(place) && st::int_of((*row)[1]) != st::is_unplaced(place),
              "unplaced in SQL as in C++: " + place);
    }
}

// Whether a root's walk takes a file below it, by its place: pruned folders on the way, its
// extension, and a root that is the file itself.
void what_a_walk_takes() {
    const st::WalkSelection selection{{".md", ".txt"}, {"node_modules", "build"}};
    struct Case {
        std::string root, file;
        bool taken;
    };
    const std::vector<Case> cases = {
        {"/d", "/d/a.md", true},
        {"/d", "/d/sub/a.txt", true},
        {"/d", "/d/node_modules/a.md", false},
        {"/d", "/d/sub/.hidden/a.md", false},
        {"/d", "/d/sub/build/a.md", false},
        {"/d", "/d/.notes.md", true},  // a dot file is taken; only dot folders are pruned
        {"/d", "/d/a.pdf", false},
        {"/d", "/d/A.MD", true},
        {"/d/node_modules", "/d/node_modules/a.md", true},  // below the root only counts
        {"/d/node_modules/a.md", "/d/node_modules/a.md", true},
        {"/d/x.bin", "/d/x.bin", true},  // a file root is looked at, whatever its extension
        {"/d", "/dx/a.md", false},
        {"/", "/d/a.md", true},
    };
    for (const auto& c : cases)
        check(st::walk_takes(selection, c.root, c.file) == c.taken, "walk of " + c.root + " takes " + c.file);
}

int main() {
    place_rules_in_sql();
    what_a_walk_takes();
    paths_by_the_system();
    walks_by_place();
    names_as_text();
    return native_test::finish("path place");
}
