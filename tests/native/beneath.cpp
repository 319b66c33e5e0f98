// Reading beneath an allowed folder: what a guarded open, stat and real path give for links that
// stay inside and links that lead out, by the kernel's resolution and by the component walk that
// stands in where the kernel lacks openat2. Both must agree on every case.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "check.hpp"
#include "temp_files.hpp"
#include "common/beneath.hpp"
#include "store/data_directory.hpp"
#include "store/file_stamps.hpp"

namespace bn = vexo::beneath;
namespace fs = std::filesystem;

using native_test::write_file;

namespace {

// A new scratch folder per test, which the test removes when it ends.
std::string temp_folder() { return native_test::temp_folder("vexo_beneath"); }

// The text read through a guarded open, or "errno N" when the open failed.
std::string read_through(const std::string& path) {
    // errno is read at once, before any other call can change it; at most 64 bytes are read, more
    // than any text written here.
    const int fd = bn::open(path, O_RDONLY);
    if (fd < 0) return "errno " + std::to_string(errno);
    char buffer[64];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    ::close(fd);
    return std::string(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
}

// A guard refusal reports EACCES, so these tell a refused path from a missing one.
const std::string kRefused = "errno " + std::to_string(EACCES);
const std::string kMissing = "errno " + std::to_string(ENOENT);

// allowed/a/x.txt "inside", outside/s.txt "secret", and links of every kind inside allowed.
void links_in_and_out(bool by_components) {
    // The mode is process-wide; it is set back to the kernel at the end so later tests run on the
    // kernel's resolution.
    bn::resolve_by_components(by_components);
    const std::string mode = by_components ? " (component walk)" : " (kernel)";
    const std::string base = temp_folder();
    const std::string allowed = base + "/allowed", outside = base + "/outside";
    write_file(allowed + "/a/x.txt", "inside");
    write_file(outside + "/s.txt", "secret");
    fs::create_directory_symlink("a", allowed + "/in_link");
    fs::create_symlink(allowed + "/a/x.txt", allowed + "/abs_in.txt");
    fs::create_symlink(outside + "/s.txt", allowed + "/abs_out.txt");
    fs::create_symlink("../outside/s.txt", allowed + "/rel_out.txt");
    fs::create_directory_symlink(outside, allowed + "/dir_out");
    // From allowed/a, "../.." reaches base, so a/up/outside/s.txt resolves to outside/s.txt.
    fs::create_directory_symlink("../..", allowed + "/a/up");
    // A link to its own name never resolves and must end in ELOOP.
    fs::create_symlink("loop", allowed + "/loop");

    struct Case {
        std::string path, read, real, why;
    };
    // A refused or failed path expects an empty real path.
    const std::vector<Case> cases = {
        {allowed + "/a/x.txt", "inside", allowed + "/a/x.txt", "a plain file"},
        {allowed + "/in_link/x.txt", "inside", allowed + "/a/x.txt", "through a relative link that stays inside"},
        {allowed + "/abs_in.txt", "inside", allowed + "/a/x.txt", "an absolute link into the folder"},
        {allowed + "/abs_out.txt", kRefused, "", "an absolute link out"},
        {allowed + "/rel_out.txt", kRefused, "", "a relative link out"},
        {allowed + "/dir_out/s.txt", kRefused, "", "through a link to an outside folder"},
        {allowed + "/a/up/outside/s.txt", kRefused, "", "a link whose '..' climbs out"},
        {allowed + "/a/../../outside/s.txt", kRefused, "", "'..' as written climbs out"},
        {allowed + "/a/../a/x.txt", "inside", allowed + "/a/x.txt", "'..' that stays inside"},
        {allowed + "/missing.txt", kMissing, "", "a file that does not exist"},
        {allowed + "/loop", "errno " + std::to_string(ELOOP), "", "a link loop"},
        {outside + "/s.txt", kRefused, "", "a path in no allowed folder"},
        {"relative.txt", kRefused, "", "a relative text lies in no folder"},
    };
    {
        bn::Guard guard({allowed});
        for (const auto& c : cases) {
            check(read_through(c.path) == c.read, c.why + mode + ": read gave " + read_through(c.path));
            check(bn::real_path(c.path) == c.real, c.why + mode + ": real path gave " + bn::real_path(c.path));
            struct stat st {};
            const bool stated = bn::stat(c.path, st) == 0;
            // Stat must succeed exactly where the read gives "inside": the missing file, the loop
            // and every refused path fail it.
            check(stated == (c.read == "inside"), c.why + mode + ": stat");
        }
        struct stat st {};
        // Without following, the link itself is looked at, and it lies inside allowed, so the look
        // succeeds and shows a link.
        check(bn::stat(allowed + "/abs_out.txt", st, false) == 0 && S_ISLNK(st.st_mode),
              "a link out is seen as a link when not followed" + mode);
        check(bn::open(allowed + "/a", O_RDONLY | O_DIRECTORY) >= 0, "a folder inside opens" + mode);
        // The link leads inside, yet O_NOFOLLOW must still refuse it as the last component.
        check(bn::open(allowed + "/in_link", O_RDONLY | O_DIRECTORY | O_NOFOLLOW) < 0,
              "O_NOFOLLOW refuses a link as the last component" + mode);

        // Under a guard a library that only accepts paths gets a /proc/self/fd name, so it opens
        // the descriptor already resolved beneath the folder.
        bn::NamedInput named(allowed + "/in_link/x.txt");
        check(named.name().rfind("/proc/self/fd/", 0) == 0, "a library gets the descriptor's name" + mode);
        std::ifstream in(named.name());
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        check(text == "inside", "the descriptor's name reads the file" + mode);
        bool thrown = false;
        try {
            bn::NamedInput refused(allowed + "/abs_out.txt");
        } catch (const std::system_error& e) {
            thrown = e.code().value() == EACCES;
        }
        check(thrown, "a library is never handed a path that leads out" + mode);
    }
    check(bn::current() == nullptr, "the guard ends with its scope");
    // The same link reads the secret once the guard is gone, so the refusals above come from the
    // guard alone.
    check(read_through(allowed + "/abs_out.txt") == "secret", "without a guard a path is opened as the system opens it");
    check(bn::NamedInput(allowed + "/abs_out.txt").name() == allowed + "/abs_out.txt",
          "without a guard a library gets the path itself");
    bn::resolve_by_components(false);
    fs::remove_all(base);
}

// Nested guards: the inner one holds alone while it lives; a folder given through a link is held
// by its real path; a folder that cannot be opened holds nothing.
void nested_guards() {
    const std::string base = temp_folder();
    write_file(base + "/one/a.txt", "one");
    write_file(base + "/two/b.txt", "two");
    fs::create_directory_symlink(base + "/two", base + "/two_link");
    // The missing folder cannot be opened, leaving the outer guard with only one.
    bn::Guard outer({base + "/one", base + "/missing"});
    check(outer.folders().size() == 1, "a folder that cannot be opened is left out");
    {
        bn::Guard inner({base + "/two_link"});
        check(inner.folders().at(0).place == base + "/two", "a folder is held by its real path");
        check(read_through(base + "/two/b.txt") == "two", "the inner guard's folder reads");
        // The inner guard replaces the outer one's folders rather than adding to them.
        check(read_through(base + "/one/a.txt") == kRefused, "the outer guard's folder does not, while the inner lives");
    }
    check(read_through(base + "/one/a.txt") == "one", "the outer guard holds again");
    // The rule compares whole components: /a/bc shares the text /a/b yet is not below it.
    check(bn::at_or_below("/", "/etc") && bn::at_or_below("/a/b", "/a/b/x") && !bn::at_or_below("/a/b", "/a/bc"),
          "the prefix rule by text");
    fs::remove_all(base);
}

// A pinned file is read whatever takes its name afterwards; a pin the guard refuses throws.
void pinned_reads() {
    const std::string base = temp_folder();
    write_file(base + "/allowed/x.txt", "first");
    write_file(base + "/allowed/y.txt", "second");
    write_file(base + "/outside.txt", "secret");
    fs::create_symlink(base + "/outside.txt", base + "/allowed/out.txt");
    bn::Guard guard({base + "/allowed"});
    {
        bn::Pinned pin(base + "/allowed/x.txt");
        // After this rename the name x.txt holds "second".
        fs::rename(base + "/allowed/y.txt", base + "/allowed/x.txt");  // another file takes the name
        check(read_through(base + "/allowed/x.txt") == "first", "every open of the pinned path reads the pinned file");
        // A second open must start at the file's beginning again, not where the first read left
        // off.
        check(read_through(base + "/allowed/x.txt") == "first", "each open from its start");
        struct stat st {};
        // Size 5 is the length of "first"; "second" would give 6.
        check(bn::stat(base + "/allowed/x.txt", st) == 0 && st.st_size == 5, "a look at it is the pinned file's");
        const bn::NamedInput named(base + "/allowed/x.txt");
        check(named.fd() >= 0 && named.name() == "/proc/self/fd/" + std::to_string(named.fd()),
              "a library or a program gets a descriptor of the pinned file, never the text");
        std::ifstream through(named.name());
        check(std::string(std::istreambuf_iterator<char>(through), {}) == "first", "which reads the pinned file");
    }
    check(read_through(base + "/allowed/x.txt") == "second", "without the pin the name is resolved again");
    bool thrown = false;
    try {
        // out.txt is a link to a file outside the folder, so the pin must throw EACCES.
        bn::Pinned refused(base + "/allowed/out.txt");
    } catch (const std::system_error& e) {
        thrown = e.code().value() == EACCES;
    }
    check(thrown, "a file the guard refuses is never pinned");
    fs::remove_all(base);
}

// The stamp of a read is the descriptor's it reads: a rename that puts another file under the name
// between the stamp and the read, or after both, changes neither.
void stamps_of_the_read() {
    const std::string base = temp_folder();
    // One pass without a guard and one with; the files are written again each pass because the
    // renames swapped them.
    for (const bool guarded : {false, true}) {
        write_file(base + "/allowed/x.txt", "first");
        write_file(base + "/allowed/y.txt", "second, longer");
        std::optional<bn::Guard> guard;
        if (guarded) guard.emplace(std::vector<std::string>{base + "/allowed"});
        const std::string x = base + "/allowed/x.txt", y = base + "/allowed/y.txt", parked = base + "/allowed/p.txt";
        vexo::store::StampedRead reading(x);
        // Three renames swap x and y by way of a third name.
        fs::rename(x, parked);  // the two files change places
        fs::rename(y, x);
        fs::rename(parked, y);
        // The name x now holds "second, longer", yet the read still gives the stamped file while
        // reading lives.
        check(read_through(x) == "first", "the read reads the file stamped");
        check(reading.stamp() && reading.stamp()->size == 5,
              "whose size the stamp holds" + std::string(guarded ? " (guarded)" : ""));
        // A stamp taken after the swap gives size 5 as well, not the 14 of the file now under the
        // name.
        auto again = vexo::store::stamp_file(x);
        check(again && again->size == 5, "a stamp taken while the read lives is the pinned file's too");
    }
    fs::remove_all(base);
}

// Whether a folder is a data directory is asked through a descriptor opened as every input is: under
// a guard, a link that leads out names nothing, whatever it leads to.
void data_directory_looks() {
    const std::string base = temp_folder();
    write_file(base + "/allowed/data/corpus.db");
    write_file(base + "/allowed/data/sources.json", "{}");
    // The outside folder gets the same files as the inside one, so only the guard decides the
    // answers below.
    write_file(base + "/outside/data/corpus.db");
    write_file(base + "/outside/data/sources.json", "{}");
    fs::create_directory_symlink(base + "/outside/data", base + "/allowed/out");
    check(vexo::store::is_data_directory(base + "/allowed/out"), "unguarded, a link to a data directory is one");
    bn::Guard guard({base + "/allowed"});
    check(vexo::store::is_data_directory(base + "/allowed/data"), "a data directory inside the folder is one");
    check(!vexo::store::is_data_directory(base + "/allowed/out"), "under a guard a link out is not looked through");
    check(!vexo::store::is_data_directory(base + "/outside/data"), "nor is a folder outside looked at");
    fs::remove_all(base);
}

}  // namespace

// links_in_and_out runs twice, once for the kernel's resolution and once for the component walk,
// so both meet the same cases.
int main() {
    links_in_and_out(false);
    links_in_and_out(true);
    nested_guards();
    pinned_reads();
    stamps_of_the_read();
    data_directory_looks();
    return native_test::finish("beneath");
}
