// Keeping the retrieval index in step with the rows of `chunks`: an index remembers the journal
// position it holds (this database's epoch and an entry number) and catches up by replaying the
// journal after it; only when it cannot (another database's index, pruned entries, an edited
// text) is it built again from every row. The index file on disk carries its position too, so a
// start-up loads it and replays the few changes made since it was written.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "store/sqlite.hpp"

namespace vexo::store::index_sync {

// Where an index stands in the journal of one database: the epoch, the newest entry it holds
// and that entry's tag, so that a copy of the database that went its own way never matches.
struct Position {
    std::string epoch;
    std::int64_t seq = 0;
    std::string tag;
    bool operator==(const Position&) const = default;

    // One text for the index, which keeps its position as an opaque label and a number.
    std::string label() const { return epoch + ":" + tag; }
    static Position from_label(const std::string& label, std::int64_t seq);
};

struct Row {
    std::string doc_id, title, text;
};

enum class Step {
    UpToDate,  // the index holds exactly the rows
    Replay,    // apply `removed` and `added`
    Rebuild,   // build from every row
};

// How an index at `held` reaches the rows, read in one snapshot of the journal, the epoch and the
// row count, so the target position names exactly the rows the change leads to.
struct Plan {
    Step step = Step::Rebuild;
    Position target;                   // this database's epoch and newest entry
    std::int64_t rows = 0;             // rows at the target: a caught-up index holds this many
    std::vector<std::string> removed;  // Replay: doc ids of rows that left, in row order
    std::vector<Row> added;            // Replay: rows that arrived (or came back changed), in row order
};

// held: the index's position, none when it was built from something other than this journal.
Plan plan(sql::Connection& db, const std::optional<Position>& held);

// Every row in row order (the order a full build takes them in) and the position they stand at.
struct Snapshot {
    Position at;
    std::vector<Row> rows;
};
Snapshot read_all(sql::Connection& db);

// The index file's consumer name in the journal: the journal keeps what the file lacks.
inline constexpr const char* kIndexFileConsumer = "index_file";

// The position of the index file last written, none before the first.
std::optional<std::int64_t> file_seq(sql::Connection& db);

// Whether the file lags enough to be written again: past `max_gap` entries, or past one entry
// for every `rows_per_entry` rows (but never for fewer than `min_gap`). Every process that
// starts replays what the file lacks (at 100,000 rows about 0.12 ms and some memory an entry,
// where loading the file costs 7 us a row and writing it 10 us a row): a short lag keeps a
// command after a change as cheap as one after none, and a write is paid once, off the
// callers' path.
struct FileRule {
    std::int64_t min_gap = 200;
    std::int64_t max_gap = 20000;
    std::int64_t rows_per_entry = 500;
};
bool file_due(const FileRule& rule, std::optional<std::int64_t> file_seq, std::int64_t seq, std::int64_t rows);

// Forgets the file's position after it failed to serve these rows, so the next write replaces it.
void file_rejected(sql::Connection& db);

// Records the file written at seq and drops the journal entries every consumer has passed.
void file_written(sql::Connection& db, std::int64_t seq);

// An exclusive lock (flock) on a lock file beside the index file, so processes sharing a data
// directory write the file one at a time and never replace a newer file with an older one.
class FileLock {
public:
    explicit FileLock(const std::string& path);  // waits; std::system_error on failure
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

private:
    int fd_;
};

// Removes the temporary files that writes of `path` left behind when they were killed
// (`path`.tmp.*), each only when no live writer holds it: a writer keeps its temporary file
// locked (flock) until it is renamed. Call with the FileLock held. The number removed.
int remove_stale_temporaries(const std::string& path);

}  // namespace vexo::store::index_sync
