/*
 * Keeps the index in step with `chunks` by reading the journal. `plan` reads the target position,
 * the row count and the journal's changes in one read snapshot, then picks UpToDate, Replay or
 * Rebuild. `read_all` serves a full build. `file_seq`, `file_due`, `file_rejected` and
 * `file_written` track the index file's position as a journal consumer and decide when the file is
 * written again. `FileLock` makes processes write the file one at a time, and
 * `remove_stale_temporaries` is meant to run while it is held.
 */
#include "store/index_sync.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "store/chunk_log.hpp"
#include "store/read_limits.hpp"
#include "store/sql_values.hpp"

namespace vexo::store::index_sync {

namespace {

std::int64_t count_rows(sql::Connection& db) {
    ReadLimits unmapped(db);
    auto row = db.execute("SELECT COUNT(*) FROM chunks")->fetchone();
    return row ? int_of((*row)[0]) : 0;
}

// A tag no entry has: the newest entry is gone (a hand-trimmed journal), so nothing can be
// checked against this position and whatever is built at it is rebuilt next time.
constexpr const char* kNoTag = "-";

// When the newest entry's tag is gone, the position carries kNoTag, so `same_history` later
// rejects any index built at it.
Position position_now(sql::Connection& db) {
    const std::int64_t seq = chunk_log::last_seq(db);
    return {chunk_log::epoch(db), seq, chunk_log::tag_at(db, seq).value_or(kNoTag)};
}

// Whether an index at `held` holds rows of this database's history.
bool same_history(sql::Connection& db, const Position& held, const Position& now) {
    // An index ahead of the journal, or in another epoch, belongs to another history. At the same
    // seq, a diverged copy of the database has a different tag, so the tag check catches it.
    if (held.epoch != now.epoch || held.seq > now.seq || held.tag == kNoTag) return false;
    return chunk_log::tag_at(db, held.seq) == held.tag;
}

}  // namespace

// The split is at the last colon: "e1:t9" with seq 4 gives epoch "e1" and tag "t9". A label
// without a colon gets kNoTag, which forces a rebuild.
Position Position::from_label(const std::string& label, std::int64_t seq) {
    const auto colon = label.rfind(':');
    if (colon == std::string::npos) return {label, seq, kNoTag};  // written before the tags
    return {label.substr(0, colon), seq, label.substr(colon + 1)};
}

// The step defaults to Rebuild and stays there when there is no held position, the history
// differs, or the delta needs a rebuild.
Plan plan(sql::Connection& db, const std::optional<Position>& held) {
    Plan out;
    chunk_log::ReadSnapshot snapshot(db);
    out.target = position_now(db);
    out.rows = count_rows(db);
    if (held && same_history(db, *held, out.target)) {
        if (held->seq == out.target.seq) {
            out.step = Step::UpToDate;
        } else {
            // The delta is taken inside the same snapshot as `target` and `rows`, so the replay
            // leads exactly to them.
            chunk_log::Delta delta = chunk_log::changes_in_snapshot(db, held->seq);
            if (!delta.needs_rebuild) {
                out.step = Step::Replay;
                out.removed.reserve(delta.removed.size());
                for (auto& r : delta.removed) out.removed.push_back(std::move(r.doc_id));
                out.added.reserve(delta.added.size());
                for (auto& r : delta.added) out.added.push_back({std::move(r.doc_id), std::move(r.title), std::move(r.text)});
            }
        }
    }
    snapshot.end();
    return out;
}

Snapshot read_all(sql::Connection& db) {
    Snapshot out;
    chunk_log::ReadSnapshot snapshot(db);
    out.at = position_now(db);
    auto cursor = db.execute("SELECT doc_id, title, text FROM chunks ORDER BY rowid");
    while (auto row = cursor->fetchone()) out.rows.push_back({text_of((*row)[0]), text_of((*row)[1]), text_of((*row)[2])});
    // The cursor is released before the snapshot ends.
    cursor.reset();
    snapshot.end();
    return out;
}

std::optional<std::int64_t> file_seq(sql::Connection& db) { return chunk_log::consumer_seq(db, kIndexFileConsumer); }

// With the defaults and 100,000 rows, rows/500 is 200: a gap of 250 is due and a gap of 150 is
// not. A missing file position, or one ahead of seq, is always due. A `rows_per_entry` of zero or
// less counts as 1.
bool file_due(const FileRule& rule, std::optional<std::int64_t> file_seq, std::int64_t seq, std::int64_t rows) {
    if (!file_seq || *file_seq > seq) return true;
    const std::int64_t gap = seq - *file_seq;
    return gap > rule.max_gap || (gap > rule.min_gap && gap > rows / std::max<std::int64_t>(rule.rows_per_entry, 1));
}

void file_rejected(sql::Connection& db) { chunk_log::drop_consumer(db, kIndexFileConsumer); }

void file_written(sql::Connection& db, std::int64_t seq) {
    {
        // The consumer's seq is committed before pruning, so the prune already counts the file as
        // past seq.
        sql::Connection::Transaction txn(db);
        chunk_log::set_consumer_seq(db, kIndexFileConsumer, seq);
        txn.commit();
    }
    chunk_log::prune(db);
}

FileLock::FileLock(const std::string& path) {
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "cannot open " + path);
    // Blocks until the lock is free and retries on EINTR. On any other failure the descriptor is
    // closed before throwing. The destructor's close releases the lock.
    while (::flock(fd_, LOCK_EX) != 0) {
        if (errno == EINTR) continue;
        int saved = errno;
        ::close(fd_);
        throw std::system_error(saved, std::generic_category(), "cannot lock " + path);
    }
}

FileLock::~FileLock() { ::close(fd_); }

int remove_stale_temporaries(const std::string& path) {
    const auto slash = path.rfind('/');
    // For "data/idx", the folder is "data/" with its slash kept, so folder + name joins, and the
    // prefix is "idx.tmp.".
    const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    const std::string prefix = (slash == std::string::npos ? path : path.substr(slash + 1)) + ".tmp.";
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return 0;
    int removed = 0;
    while (dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name.compare(0, prefix.size(), prefix) != 0) continue;
        const std::string temp = folder + name;
        // O_NOFOLLOW and O_NONBLOCK keep links and special files from being followed or blocking.
        // Non-regular files are then skipped.
        const int fd = ::open(temp.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0) continue;
        struct stat info;
        // Removed while locked here, so a writer cannot take it between the look and the unlink.
        if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
            ::unlink(temp.c_str()) == 0)
            ++removed;
        ::close(fd);
    }
    ::closedir(dir);
    return removed;
}

}  // namespace vexo::store::index_sync
