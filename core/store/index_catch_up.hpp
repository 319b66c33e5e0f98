// The store's road to an index that equals its rows: replay the journal from the index's
// position, else load the index file and replay from there, else build from every row; and the
// index file written when it lags, by one process at a time. The pipeline is reached through a
// services struct, so a caller can put any pipeline (or a double) behind it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "store/index_sync.hpp"
#include "store/sqlite.hpp"

namespace vexo::store::index_catch_up {

using index_sync::Position;
using index_sync::Row;

// What catching up needs of the retrieval pipeline. The functions are called on the catching-up
// thread; each takes whatever interpreter lock it needs itself.
struct Pipeline {
    // The position the index holds; none when it was built from something other than the journal.
    std::function<std::optional<Position>()> position;
    // Removes the rows with these doc ids, appends `added` (row order) and names the position:
    // false when the pipeline failed part-way, leaving an index nobody can name.
    std::function<bool(std::vector<std::string>& removed, std::vector<Row>& added, const Position& at)> apply;
    // Builds the index from every row (none: an empty index) and names the position when it can.
    std::function<void(std::vector<Row>& rows, const Position& at)> build;
    // How many documents the index holds; none when the pipeline cannot tell.
    std::function<std::optional<std::int64_t>()> documents;
    // The index file: loads one (none when it is missing, damaged or not the pipeline's, and then
    // `why` says which), and writes one (throws on failure). Unset when the pipeline keeps no file.
    std::function<std::optional<Position>(const std::string& path, std::string& why)> load;
    std::function<void(const std::string& path, const Position& at)> save;

    bool keeps_files() const { return static_cast<bool>(load) && static_cast<bool>(save); }
};

// The pipeline is one per process while stores may be many: a second store in the same process
// must not change the index between another's position read and what it does with it. Taken
// after the store's index lock.
std::mutex& pipeline_mutex();

// Which way the index came up to the rows: the one it held, the index file, or every row.
enum class Road { Held, FromFile, Built };

struct Outcome {
    bool changed = false;       // the index now holds other rows than before
    bool write_file = false;    // the index file lags enough to be written again
    Road road = Road::Held;
    std::size_t replayed = 0;   // journal rows applied on top of what the index or its file held
    std::string set_aside;      // why the index file was not used, when there was one
    std::int64_t rows = 0;      // the rows the index holds now, as read with the journal
};

// What a store opening over `rows` rows does to the pipeline. Rows are caught up with on the
// start-up thread; without rows no thread starts, but the pipeline is one per process and may
// still hold what a store opened before built (this data directory's rows before a restore
// emptied it, or another directory's): it is emptied then and there, before the store answers.
// A pipeline that cannot tell what it holds is emptied.
enum class StartUp { Nothing, Empty, CatchUp };
StartUp start_up_step(const Pipeline& pipeline, std::int64_t rows);

// Brings the index up to the rows (call with the store's index lock and pipeline_mutex() held).
// `before_build` hears that every row is about to be indexed, and why the index file was set
// aside ("" when there was none), so a caller can say so first.
Outcome catch_up(sql::Connection& db, const Pipeline& pipeline, const std::string& index_path,
                 const index_sync::FileRule& rule,
                 const std::function<void(const std::string& set_aside)>& before_build = {});

// The full build from every row (none: an empty index), its position named. write_file is set
// when the pipeline keeps files, since the file no longer matches.
Outcome build_from_rows(sql::Connection& db, const Pipeline& pipeline);

// Writes the index file as the index stands: under the file lock (killed writes' leftovers are
// removed first), then `lock_index` (the pipeline's turn, held until the returned value goes).
// It reads the journal through the connection's reader, so the file is written while the writer
// of the rows still builds its term graph: another process that starts meanwhile loads it. The
// file's note in the journal comes after the file lock is let go, and gives way to another
// process's write (the next write makes it then). Skips an index that is not this database's, and a file at this
// position or newer that another process wrote. True when a file was written.
bool write_file(sql::Connection& db, const Pipeline& pipeline, const std::string& index_path,
                const std::function<std::shared_ptr<void>()>& lock_index);

// A store's background job: at most one run at a time, and requests made while it runs become
// one more run. `start` starts a thread that calls the given function; `report` hears a run's
// failure (the next request tries again).
class Job {
public:
    using Start = std::function<void(std::function<void()> run)>;
    Job(std::function<void()> body, Start start, std::function<void(const std::string&)> report);
    Job(const Job&) = delete;
    Job& operator=(const Job&) = delete;

    void request();
    // Waits until no run is under way or asked for; false when the timeout ran out first.
    bool wait(std::optional<std::chrono::steady_clock::duration> timeout = std::nullopt);

private:
    void run();

    std::function<void()> body_;
    Start start_;
    std::function<void(const std::string&)> report_;
    std::mutex mutex_;
    std::condition_variable idle_;
    bool running_ = false, again_ = false;
};

}  // namespace vexo::store::index_catch_up
