// What a directory ingest (and a refresh) remembers of each file it read, so that ingesting the
// same folder again reads only the files that changed: size and modification time, and the
// content's hash where the time cannot be trusted, all taken from the descriptor the file's bytes
// were read from (StampedRead), never from a second look at its path.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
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

// True when the file still holds what `stored` was taken from: same size and time, and when
// the stored time was racy, the same content hash as now.
bool still_same(const FileStamp& stored, const FileStamp& now);

// Which files of a walk must be read, and which still hold what their stored stamps say. A file to
// read gets its stamp from its read (StampedRead); a kept file a fresh stamp of the same size and
// time (a racy time ages out).
struct ReadPlan {
    std::vector<std::string> read;  // in walk order
    std::vector<FileStamp> kept;    // in walk order
};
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
    // The stamps that still vouch for the rows of the files at or below `under` (the source's
    // roots when none): those whose files hold the rows the stamp found, whichever source read
    // them. A stamp belongs to the file; stamps older versions kept per source count for that
    // source only.
    std::vector<FileStamp> stamps(const std::string& source_name, const std::optional<std::string>& under = {});
    // Adds stamps of files (earlier ones of the same files replaced, whoever wrote them), each with
    // its file's rows as they stand; in the caller's transaction, after the rows were written.
    static void add_locked(sql::Connection& db, const std::vector<FileStamp>& stamps);
    // Stamps go with their rows: the files whose rows were dropped lose theirs; in the caller's
    // transaction.
    static void forget_locked(sql::Connection& db, const std::vector<std::string>& paths);

private:
    std::shared_ptr<sql::Connection> conn_;
};

}  // namespace vexo::store
