#include "store/index_catch_up.hpp"

#include <sys/stat.h>

#include <utility>

#include "store/chunk_log.hpp"

namespace vexo::store::index_catch_up {

namespace {

namespace sync = index_sync;

// The journal is read through the connection's reader: the last commit, without waiting for a
// write another thread of this process has under way (the term graph's, after an ingest).
sync::Plan read_plan(sql::Connection& db, const std::optional<Position>& held) {
    return db.reading([&held](sql::Connection& reads) { return sync::plan(reads, held); });
}

std::optional<std::int64_t> read_file_seq(sql::Connection& db) {
    return db.reading([](sql::Connection& reads) { return sync::file_seq(reads); });
}

bool file_exists(const std::string& path) {
    struct stat info;
    return ::stat(path.c_str(), &info) == 0;
}

// The cheap insurance that the index holds as many documents as there are rows: a hand edit
// or a file that is not what its position says shows here.
bool holds_rows(const Pipeline& pipeline, std::int64_t rows) {
    auto documents = pipeline.documents ? pipeline.documents() : std::nullopt;
    return !documents || *documents == rows;
}

// Applies a plan that needs no full build; false when it cannot serve (a rebuild is due, the
// pipeline failed part-way, or the result disagrees with the rows).
bool serve(const Pipeline& pipeline, sync::Plan& plan, bool& changed, std::size_t& replayed) {
    if (plan.step == sync::Step::Rebuild) return false;
    if (plan.step == sync::Step::Replay) {
        replayed = plan.removed.size() + plan.added.size();
        if (!pipeline.apply(plan.removed, plan.added, plan.target)) return false;
        changed = true;
    }
    return holds_rows(pipeline, plan.rows);
}

// The index file when it belongs to these rows: loaded, then the changes made since replayed;
// the plan that brought it up to them, none when it cannot serve. A file that cannot serve them
// is forgotten, so that the next write replaces it.
std::optional<sync::Plan> serve_from_file(sql::Connection& db, const Pipeline& pipeline, const std::string& path,
                                          std::size_t& replayed, std::string& set_aside) {
    if (!pipeline.keeps_files() || !file_exists(path)) return std::nullopt;
    std::string why;
    if (auto loaded = pipeline.load(path, why)) {
        sync::Plan plan = read_plan(db, loaded);
        bool changed = false;
        if (serve(pipeline, plan, changed, replayed)) return plan;
        why = "it holds other rows than corpus.db";
    }
    set_aside = why.empty() ? "it could not be read" : why;
    sync::file_rejected(db);
    return std::nullopt;
}

}  // namespace

std::mutex& pipeline_mutex() {
    static std::mutex m;
    return m;
}

StartUp start_up_step(const Pipeline& pipeline, std::int64_t rows) {
    if (rows > 0) return StartUp::CatchUp;
    const std::optional<std::int64_t> documents = pipeline.documents ? pipeline.documents() : std::nullopt;
    return documents && *documents == 0 ? StartUp::Nothing : StartUp::Empty;
}

Outcome catch_up(sql::Connection& db, const Pipeline& pipeline, const std::string& index_path,
                 const index_sync::FileRule& rule, const std::function<void(const std::string&)>& before_build) {
    sync::Plan plan = read_plan(db, pipeline.position());
    Outcome out;
    out.rows = plan.rows;
    if (serve(pipeline, plan, out.changed, out.replayed)) {
        out.write_file = out.changed && pipeline.keeps_files() &&
                         sync::file_due(rule, read_file_seq(db), plan.target.seq, plan.rows);
        return out;
    }
    out = {true, false, Road::FromFile, 0};
    std::string set_aside;
    std::optional<sync::Plan> served = serve_from_file(db, pipeline, index_path, out.replayed, set_aside);
    if (!served) {
        if (before_build) before_build(set_aside);
        Outcome built = build_from_rows(db, pipeline);
        built.set_aside = set_aside;
        return built;
    }
    // The index now stands where that plan led: its position and row count say how far the file lags.
    out.rows = served->rows;
    out.write_file = sync::file_due(rule, read_file_seq(db), served->target.seq, served->rows);
    return out;
}

Outcome build_from_rows(sql::Connection& db, const Pipeline& pipeline) {
    sync::Snapshot snapshot = db.reading([](sql::Connection& reads) { return sync::read_all(reads); });
    Outcome out{true, pipeline.keeps_files(), Road::Built, 0};
    out.rows = static_cast<std::int64_t>(snapshot.rows.size());
    pipeline.build(snapshot.rows, snapshot.at);
    return out;
}

bool write_file(sql::Connection& db, const Pipeline& pipeline, const std::string& index_path,
                const std::function<std::shared_ptr<void>()>& lock_index) {
    if (!pipeline.keeps_files()) return false;
    std::int64_t seq = 0;
    {
        sync::FileLock file_lock(index_path + ".lock");
        sync::remove_stale_temporaries(index_path);
        std::shared_ptr<void> index_turn = lock_index();
        const std::optional<Position> held = pipeline.position();
        const std::string epoch = db.reading([](sql::Connection& reads) { return chunk_log::epoch(reads); });
        if (!held || held->epoch != epoch) return false;  // not (or no longer) these rows'
        const std::optional<std::int64_t> written = read_file_seq(db);
        if (written && *written >= held->seq && file_exists(index_path)) return false;
        pipeline.save(index_path, *held);
        ::chmod(index_path.c_str(), 0600);
        seq = held->seq;
    }
    // The file is out and names its own position. Its note in the journal waits for this
    // process's write under way (an ingest's term graph) but gives way to another process's, so
    // neither that wait nor the file lock holds up another process, nor a reading one's exit; a
    // note left unwritten only makes the next write come sooner.
    db.write_unless_another_process_writes([&] { sync::file_written(db, seq); });
    return true;
}

// ---- background jobs ------------------------------------------------------------------------

Job::Job(std::function<void()> body, Start start, std::function<void(const std::string&)> report)
    : body_(std::move(body)), start_(std::move(start)), report_(std::move(report)) {}

void Job::request() {
    {
        std::lock_guard lock(mutex_);
        if (running_) {
            again_ = true;
            return;
        }
        running_ = true;
    }
    try {
        start_([this] { run(); });
    } catch (...) {
        std::lock_guard lock(mutex_);
        running_ = false;
        idle_.notify_all();
        throw;
    }
}

void Job::run() {
    for (;;) {
        try {
            body_();
        } catch (const std::exception& e) {
            report_(e.what());
        }
        std::lock_guard lock(mutex_);
        // A request since this run began (or since its thread was asked for) may have come after
        // the run read what it needed: one more run serves them all.
        if (std::exchange(again_, false)) continue;
        running_ = false;
        idle_.notify_all();
        return;
    }
}

bool Job::wait(std::optional<std::chrono::steady_clock::duration> timeout) {
    std::unique_lock lock(mutex_);
    if (!timeout) {
        idle_.wait(lock, [&] { return !running_; });
        return true;
    }
    return idle_.wait_for(lock, *timeout, [&] { return !running_; });
}

}  // namespace vexo::store::index_catch_up
