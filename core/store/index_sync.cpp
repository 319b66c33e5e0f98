#include "store/index_sync.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "store/chunk_log.hpp"
#include "store/sql_values.hpp"

namespace vexo::store::index_sync {

namespace {

std::int64_t count_rows(sql::Connection& db) {
    auto row = db.execute("SELECT COUNT(*) FROM chunks")->fetchone();
    return row ? int_of((*row)[0]) : 0;
}

Position position_now(sql::Connection& db) { return {chunk_log::epoch(db), chunk_log::last_seq(db)}; }

}  // namespace

Plan plan(sql::Connection& db, const std::optional<Position>& held) {
    Plan out;
    chunk_log::ReadSnapshot snapshot(db);
    out.target = position_now(db);
    out.rows = count_rows(db);
    if (held && held->epoch == out.target.epoch) {
        if (held->seq == out.target.seq) {
            out.step = Step::UpToDate;
        } else {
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
    cursor.reset();
    snapshot.end();
    return out;
}

std::optional<std::int64_t> file_seq(sql::Connection& db) { return chunk_log::consumer_seq(db, kIndexFileConsumer); }

bool file_due(const FileRule& rule, std::optional<std::int64_t> file_seq, std::int64_t seq, std::int64_t rows) {
    if (!file_seq || *file_seq > seq) return true;
    const std::int64_t gap = seq - *file_seq;
    return gap > rule.max_gap || (gap > rule.min_gap && gap > rows / 20);
}

void file_rejected(sql::Connection& db) { chunk_log::drop_consumer(db, kIndexFileConsumer); }

void file_written(sql::Connection& db, std::int64_t seq) {
    {
        sql::Connection::Transaction txn(db);
        chunk_log::set_consumer_seq(db, kIndexFileConsumer, seq);
        txn.commit();
    }
    chunk_log::prune(db);
}

FileLock::FileLock(const std::string& path) {
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "cannot open " + path);
    while (::flock(fd_, LOCK_EX) != 0) {
        if (errno == EINTR) continue;
        int saved = errno;
        ::close(fd_);
        throw std::system_error(saved, std::generic_category(), "cannot lock " + path);
    }
}

FileLock::~FileLock() { ::close(fd_); }

}  // namespace vexo::store::index_sync
