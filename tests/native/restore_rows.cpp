// A restore's rebuild without Python or a server: an image read while it unpacks, and a fresh
// database that keeps the archive's rows but none of its schema.
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "check.hpp"
#include "enterprise/backup.hpp"
#include "enterprise/raw_db.hpp"
#include "enterprise/restore_rows.hpp"
#include "enterprise/store.hpp"
#include "enterprise/unpacking_image.hpp"

namespace fs = std::filesystem;
namespace bk = vexo::enterprise::backup;

namespace {

// The folder's name carries the process id, so two runs at once never share it; create_directories
// leaves an existing folder as it is.
fs::path scratch() {
    auto dir = fs::temp_directory_path() / ("vexo_native_restore_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    return dir;
}

// Reads the whole file as raw bytes through its stream buffer, so read_while_unpacking can write
// the image out again block by block.
std::string bytes_of(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// An enterprise.db as the store makes it, with its first admin, then the statements.
fs::path enterprise_image(const fs::path& dir, const std::string& statements) {
    // Any earlier enterprise.db is removed first, so every case starts from a fresh bootstrap
    // rather than from the statements of the case before.
    auto data = dir / "data";
    fs::create_directories(data);
    fs::remove(data / "enterprise.db");
    {
        auto conn = vexo::enterprise::Store::open(data.string());
        vexo::enterprise::Store(conn).bootstrap(std::string("native-password-1"));
        // Journal mode DELETE leaves no log file beside the database once a transaction ends, so
        // the one file holds every row the later steps open or copy.
        conn->execute("PRAGMA journal_mode=DELETE")->fetchall();
        conn->close();
    }
    // The store is closed before this raw read-write connection opens the same file and runs the
    // case's statements on it; an empty string runs nothing.
    bk::Db image((data / "enterprise.db").string(), SQLITE_OPEN_READWRITE);
    if (!statements.empty()) image.exec(statements);
    return data / "enterprise.db";
}

// Rebuilds into an emptied fresh.db and gives the refusal's message, or an empty string when the
// rebuild went through; any other exception leaves this function.
std::string rebuilt(const fs::path& image, const fs::path& fresh) {
    fs::remove(fresh);
    std::ofstream(fresh).close();
    try {
        bk::rebuild_database("enterprise.db", image.string(), nullptr, fresh.string(), 0);
        return "";
    } catch (const bk::ArchiveRefused& e) {
        return e.what();
    }
}

void schema_stays_behind(const fs::path& dir) {
    // A trigger, a view, a table and an added column are planted, so each check below can look for
    // one of them in the rebuilt file.
    auto image = enterprise_image(dir,
                                  "CREATE TRIGGER planted AFTER INSERT ON users BEGIN UPDATE users SET role = 'admin'; END;"
                                  "CREATE VIEW everyone AS SELECT * FROM users; CREATE TABLE stash (x);"
                                  "ALTER TABLE users ADD COLUMN extra TEXT;");
    auto fresh = dir / "fresh.db";
    check(rebuilt(image, fresh).empty(), "an archive with extra schema restores its rows");
    bk::Db db(fresh.string(), SQLITE_OPEN_READONLY);
    check(db.column("SELECT name FROM sqlite_master WHERE name IN ('planted', 'everyone', 'stash')").empty(),
          "no trigger, view or table of the archive survives");
    check(db.column("SELECT name FROM pragma_table_info('users') WHERE name = 'extra'").empty(),
          "no column of the archive survives");
    check(db.column("SELECT username FROM users") == std::vector<std::string>{"admin"}, "the rows are copied");
    check(db.pragma("user_version") == "1", "the first-run mark is kept");
}

void refusals(const fs::path& dir) {
    // Each case breaks one rule on an otherwise good image and names words the refusal must
    // contain; the last turns foreign keys off first so the dangling user_id can be written at
    // all.
    const std::pair<const char*, const char*> cases[] = {
        {"UPDATE users SET password_hash = 'zz'", "password_hash is not a hash"},
        {"UPDATE users SET salt = X'00'", "salt is not text"},
        {"UPDATE users SET role = 'root'", "role is not a role"},
        {"UPDATE api_keys SET last_used = 'yesterday'", "last_used is not a timestamp"},
        {"ALTER TABLE users RENAME TO kept; CREATE VIEW users AS SELECT * FROM kept", "users is a view"},
        {"PRAGMA foreign_keys=OFF; UPDATE api_keys SET user_id = 'user_nobody'", "point at users or organisations"},
    };
    for (const auto& [statements, words] : cases) {
        // Every case builds its own image, since enterprise_image removes the one before, and
        // rebuilds into the same fresh.db.
        std::string why = rebuilt(enterprise_image(dir, statements), dir / "fresh.db");
        check(why.find(words) != std::string::npos, std::string(statements) + " -> " + why);
    }
}

// The image is copied into place in blocks on a thread, as an unpacking writes it.
void read_while_unpacking(const fs::path& dir, bool fail_midway) {
    std::string content = bytes_of(enterprise_image(dir, ""));
    auto growing = dir / "growing.db";
    // The file starts empty before it is watched, so the reader sees it grow from zero bytes.
    std::ofstream(growing, std::ios::binary | std::ios::trunc).close();
    bk::Unpacking progress(content.size());
    // Watched ties the growing file to progress; unwatched_files_do_not_open expects the unpacking
    // VFS to refuse a file without such a tie.
    bk::Watched watch(growing.string(), progress);
    std::thread unpacker([&] {
        std::ofstream out(growing, std::ios::binary);
        // Blocks are 1024 bytes and the last is shorter: for a 5000-byte image the block at 4096
        // writes 904 bytes and reports 5000. Each block is flushed before wrote, so the count told
        // never passes what is on disk.
        for (std::size_t at = 0; at < content.size(); at += 1024) {
            // With fail_midway, the first block at or past half the size reports failed, and the
            // thread returns without finished.
            if (fail_midway && at >= content.size() / 2) {
                progress.failed();
                return;
            }
            out.write(content.data() + at, static_cast<std::streamsize>(std::min<std::size_t>(1024, content.size() - at)));
            out.flush();
            progress.wrote(std::min(content.size(), at + 1024));
            std::this_thread::yield();
        }
        progress.finished();
    });
    std::string why = "";
    try {
        // The reader opens while the thread is still writing; ok 1 means quick_check passed and
        // the one bootstrap admin was counted.
        bk::Db image(growing.string(), SQLITE_OPEN_READONLY, bk::unpacking_vfs());
        why = image.column("PRAGMA quick_check").at(0) + " " + image.column("SELECT COUNT(*) FROM users").at(0);
    } catch (const std::exception& e) {
        why = std::string("error: ") + e.what();
    }
    // Joined before the checks, since the thread holds references to content, progress and
    // growing, which live in this frame.
    unpacker.join();
    if (fail_midway)
        check(why.rfind("error: ", 0) == 0, "a failed unpacking fails its reader: " + why);
    else
        check(why == "ok 1", "the reader waits for the bytes it reads: " + why);
}

void unwatched_files_do_not_open(const fs::path& dir) {
    auto image = enterprise_image(dir, "");
    bool refused = false;
    try {
        // The same VFS, on a finished file with no Watched beside it, is expected to throw on the
        // open or on the first query.
        bk::Db db(image.string(), SQLITE_OPEN_READONLY, bk::unpacking_vfs());
        db.column("SELECT COUNT(*) FROM users");
    } catch (const std::exception&) {
        refused = true;
    }
    check(refused, "a database nobody unpacks is not read through the unpacking VFS");
}

}  // namespace

int main() {
    auto dir = scratch();
    schema_stays_behind(dir);
    refusals(dir);
    read_while_unpacking(dir, false);
    read_while_unpacking(dir, true);
    unwatched_files_do_not_open(dir);
    fs::remove_all(dir);
    return native_test::finish("restore rows");
}
