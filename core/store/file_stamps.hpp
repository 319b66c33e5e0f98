// What a directory ingest (and a refresh) remembers of each file it read, so that ingesting the
// same folder again reads only the files that changed, all taken from the descriptor the file's
// bytes were read from (StampedRead), never from a second look at its path.
//
// The stamp rule, the one answer to "does this stamp still vouch for that file", asked by the
// ingest (plan_reads), the change check, the refresh and the watcher (the last two through the
// check; store/directory_sources.hpp):
// - the size and the modification time, to the nanosecond: no tolerance, so a save of the same
//   size a moment after the last one is a change;
// - the inode and the change time (ctime), as git's index keeps them: another file renamed into
//   the place (a swap by three renames or by RENAME_EXCHANGE) has another inode, and a rewrite
//   whose time was set back moved the change time, which no caller can set;
// - a racy stamp (the file changed within kRacyWindowNs before it was stamped, so another write
//   may share its time) vouches only through the hash of the bytes, taken again to compare;
// - the reading: a stamp names the generation of the reader that read the file
//   (readers::reader_generation); a reader of a later generation reads the file again;
// - a file this process cannot read now has nothing newer to give: its stamp, racy or not, keeps
//   its rows, whatever only a read could have told (the change time a chmod moved, the hash);
// - a stamp vouches for the rows the file gave, so only while the store holds them all: rows
//   another source took over (same doc ids), or that a refresh dropped, leave the file changed
//   (FileStampDb::kColumns counts them, once for every road);
// - several stamps for one file (an older version's per source, or one restored): the newest
//   stamp decides, whichever source wrote it.
// A stamp of the previous release has no inode, change time, generation or count of rows: it
// vouches by size, time and hash alone while any of its file's rows is held, counts as the
// generation before the current one, and the next ingest of its unchanged file stamps it afresh
// with them (the file is not read for it). A racy stamp is hashed
// again at each look until then; an ingest stamps racy only what it reads within the window.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/beneath.hpp"
#include "store/sqlite.hpp"

namespace vexo::store {

struct FileStamp {
    std::string path;
    std::int64_t size = 0;
    std::int64_t mtime_ns = 0;
    std::string content_hash;     // SHA-256 hex, taken only when the time was too fresh to trust
    std::int64_t stamped_ns = 0;  // when the stamp was taken, just before the file was read
    // What tells this file from another one put in its place with the same size and time; 0 where
    // unknown (a stamp of the previous release).
    std::int64_t inode = 0;
    std::int64_t ctime_ns = 0;
    // The generation of the reader the bytes were read with (readers::reader_generation).
    int generation = kPreviousGeneration;
    // Whether the store still holds every row the file gave when it was stamped; a stamp just
    // taken holds what its read will give.
    bool rows_held = true;

    static constexpr int kPreviousGeneration = 1;

    // The modification time in seconds, as the rows' `file_mtime` keeps it (whole seconds and the
    // fraction converted apart, so no nanosecond is lost to the double's range).
    double mtime_seconds() const {
        return static_cast<double>(mtime_ns / 1'000'000'000) + static_cast<double>(mtime_ns % 1'000'000'000) * 1e-9;
    }
};

// A file changed within this span before its stamp may change again within the same clock
// tick (coarse file-system times), so its time alone cannot vouch for it.
inline constexpr std::int64_t kRacyWindowNs = 2'000'000'000;

// The wall clock stamps are taken by, in nanoseconds since the epoch; tests pass their own.
using StampClock = std::function<std::int64_t()>;
std::int64_t system_now_ns();

// Size and time of the file open at `fd` (named `path`), stamped now; the hash of its bytes is
// taken when the time is racy. nullopt when it is not a regular file. The stamp of a read is taken
// from the descriptor the read reads: a second look at the path could meet another file, renamed
// there meanwhile, and vouch for text it never gave.
std::optional<FileStamp> stamp_descriptor(int fd, const std::string& path, const StampClock& clock = system_now_ns);
// The stamp of the file at `path` (following links), through one descriptor opened for it.
std::optional<FileStamp> stamp_file(const std::string& path, const StampClock& clock = system_now_ns);

// SHA-256 of the file's bytes, streamed; "" when it cannot be read.
std::string file_content_hash(const std::string& path);

// One file read with its stamp: the file is opened once and pinned (common/beneath.hpp), so every
// open of its text on this thread, by whichever reader, reads that descriptor, and the stamp is
// that descriptor's, taken before the read (an edit made while it is read is seen next time).
// Lives on the thread that reads. A file that cannot be opened is read as before, unpinned, and
// has no stamp: it is read again every time.
class StampedRead {
public:
    explicit StampedRead(const std::string& path, const StampClock& clock = system_now_ns);
    ~StampedRead();
    StampedRead(const StampedRead&) = delete;
    StampedRead& operator=(const StampedRead&) = delete;
    const std::optional<FileStamp>& stamp() const { return stamp_; }

private:
    std::unique_ptr<beneath::Pinned> pin_;
    std::optional<FileStamp> stamp_;
};

// The stamp rule (above): what a stored stamp says of the file a look finds now. `now` holds the
// size, times and inode of that look (a stat, or a stamp); the file is opened only where they
// cannot decide (a racy stamp's hash, or a moved change time).
enum class Vouch { same, changed, reader_changed };
Vouch vouch(const FileStamp& stored, const FileStamp& now);

// The size, times and inode of `st` as a stamp of `path` stamped at `stamped_ns`: a look, which
// names no reader's generation and holds no hash (the rule asks the reader's generation itself).
FileStamp stamp_of_stat(const struct ::stat& st, const std::string& path, std::int64_t stamped_ns);

// Which files of a walk must be read, and which still hold what their stored stamps say. A file to
// read gets its stamp from its read (StampedRead); a kept file a fresh stamp of the same size and
// time (a racy time ages out).
struct ReadPlan {
    std::vector<std::string> read;  // in walk order
    std::vector<FileStamp> kept;    // in walk order
    // Of `read`, the files unchanged but for their reader's generation: said once by the command.
    std::size_t reader_changed = 0;
    // A file of `read` that its read could not open keeps its rows with the stamp it had, racy or
    // not: nothing was read to replace them. None: it had no stamp, so no rows to keep.
    std::optional<FileStamp> kept_when_unread(const std::string& path) const;

    std::unordered_map<std::string, FileStamp> stored_of_read;  // the stamps the files of `read` had
};

// The line a command says once for the files it reads again because their readers changed:
// "12 files read again: their readers changed".
std::string reader_changed_line(std::size_t files);
ReadPlan plan_reads(const std::vector<std::string>& files, const std::vector<FileStamp>& stored,
                    const StampClock& clock = system_now_ns);

class FileStampDb {
public:
    explicit FileStampDb(std::shared_ptr<sql::Connection> conn) : conn_(std::move(conn)) {}
    // The table; commits.
    static void create(sql::Connection& db);
    // The trigger that forgets a source's stamps when its manifest entry goes (the manifest table
    // must exist); in the caller's transaction.
    static void forget_with_manifest(sql::Connection& db);
    // The stamps of the files at or below `under` (the source's roots when none), whichever source
    // wrote them, oldest first, each saying whether its rows are all held.
    std::vector<FileStamp> stamps(const std::string& source_name, const std::optional<std::string>& under = {});
    // Adds stamps of files (earlier ones of the same files replaced, whoever wrote them), each with
    // its file's rows as they stand; in the caller's transaction, after the rows were written.
    static void add_locked(sql::Connection& db, const std::vector<FileStamp>& stamps);
    // Stamps go with their rows: the files whose rows were dropped lose theirs; in the caller's
    // transaction.
    static void forget_locked(sql::Connection& db, const std::vector<std::string>& paths);

    // The columns of a stamp, as from_row reads them from `at` on (prefixed with "s."). The last
    // says whether the stamp still has every row its file gave: its count of them, taken as they
    // were written, is the count held now; a stamp from before the count holds while any row is.
    static constexpr const char* kColumns =
        "s.path, s.size, s.mtime_ns, s.content_hash, s.stamped_ns, s.inode, s.ctime_ns, s.generation, "
        "COALESCE(s.row_count, -1) = (SELECT CASE WHEN s.row_count IS NULL AND COUNT(*) > 0 THEN -1 "
        "ELSE COUNT(*) END FROM chunks c WHERE c.source_file = s.path)";
    static FileStamp from_row(const sql::Row& row, std::size_t at = 0);

private:
    std::shared_ptr<sql::Connection> conn_;
};

}  // namespace vexo::store
