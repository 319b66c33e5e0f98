// One read in a worker process with a deadline and a memory limit. Document libraries can spend
// minutes inside a single call on a hostile file, or gigabytes, and nothing inside the process can
// stop them; a worker process can be killed, with everything it started, a crash in a library ends
// only the worker, and its memory limit leaves the host's memory alone. A worker is either forked
// for one read (ReadWorker) or one of the long-lived workers of `WorkerPool` (worker_pool.hpp);
// both speak the protocol below and are watched by the same rules.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <sys/types.h>

#include "readers/context.hpp"

namespace vexo::readers {

// What the host must do around fork(): lock its own state before, repair it after in each process.
struct ForkHooks {
    std::function<void()> before;
    std::function<void()> after_in_parent;
    std::function<void()> after_in_child;
};

// How long a read may take. A read that reports no progress for `stall_seconds` is cut; so is one
// that runs past its whole budget, which grows with the parts it announces (pages) and the file's
// size, so that a long scan may finish while a stalled read ends soon.
struct ReadBudget {
    double stall_seconds = 60;
    double seconds_per_part = 0;
    double seconds_per_mib = 0;
    std::uint64_t file_bytes = 0;
    double whole(std::uint64_t parts) const;
};

// What a worker may do besides reading: the memory the read may add to the worker (0: no limit)
// and the folder its temporary files go to (removed by the host when the worker is gone).
struct WorkerSetup {
    std::uint64_t memory_limit = 0;
    std::string scratch_folder;
};

enum class WorkerEnd {
    finished,     // the worker sent its result
    deadline,     // no progress in time, or the budget spent; the worker and its group were killed
    crashed,      // the worker died without a result (a signal, or an exit)
    interrupted,  // the host asked to stop (an interrupt), or a service in the worker did
    value_error,  // the reader refused the file with a value error (detail: its message)
};

// The parts a worker reported before it ended: their count and the text they add up to.
struct ReadProgress {
    std::uint64_t done = 0;
    std::uint64_t total = 0;
    std::string unit;
    std::string text;
};

struct WorkerOutcome {
    WorkerEnd end = WorkerEnd::finished;
    ReadResult result;     // when finished
    std::string detail;    // when crashed: how the worker ended; for a value error, its message
    ReadProgress progress;
    bool memory_refused = false;  // an allocation failed at the worker's memory limit, or the host saw it hold more
};

// The host's watch over a worker's resident memory. RLIMIT_DATA inside the worker counts only
// what the read adds to its data segment, not everything it holds resident (the worker's own start,
// file pages it maps), so the host also reads the worker's resident size while it waits and stops
// a read that takes it past the limit.
struct MemoryWatch {
    pid_t pid = -1;
    std::uint64_t limit = 0;     // 0: not watched
    std::uint64_t baseline = 0;  // resident bytes that do not count: a forked worker's pages shared with the host
};
std::uint64_t resident_bytes(pid_t pid);  // 0 when the process is gone

class ReadWorker {
public:
    // Forks a worker that runs `work` with fd 1 and 2 on /dev/null and sends its result back.
    // Call from the thread that may fork (the hooks say what the host needs).
    static ReadWorker start(const std::function<ReadResult()>& work, const ForkHooks& hooks,
                            const WorkerSetup& setup = {});
    ReadWorker(ReadWorker&& other) noexcept;
    ReadWorker& operator=(ReadWorker&&) = delete;
    ~ReadWorker();  // a worker never awaited is killed and reaped

    // Collects the result within the budget; `should_stop` is asked a few times a second. Whatever
    // the end, the worker and its process group are gone when this returns.
    WorkerOutcome await(const ReadBudget& budget, const std::function<bool()>& should_stop);
    WorkerOutcome await(double seconds, const std::function<bool()>& should_stop);

private:
    ReadWorker(pid_t pid, int fd, MemoryWatch memory) : pid_(pid), fd_(fd), memory_(memory) {}
    void kill_and_reap();

    pid_t pid_ = -1;
    int fd_ = -1;
    int wait_status_ = 0;
    MemoryWatch memory_;
};

// The failure label of a reader whose read did not finish: "pdf_error: ..." for read_pdf, the bare
// "read_error" for the plain-text reader, as the readers label their own caught failures.
std::string unfinished_read_label(const std::string& reader_name, const std::string& message);
std::string deadline_message(double seconds);
std::string cut_message(const ReadProgress& progress);  // "stopped at the read deadline after 3 of 9 pages"
std::string memory_message(std::uint64_t limit);        // "the reader needed more than 64 MB"
std::string how_it_ended(int wait_status);              // "the reader stopped on signal 11 (...)"

// The (text, label) the caller gets for an outcome other than a value error or an interrupt: a
// read cut at its deadline keeps the text of the parts it finished.
ReadResult outcome_result(const WorkerOutcome& outcome, const std::string& reader_name, const ReadBudget& budget,
                          std::uint64_t memory_limit);

namespace worker_protocol {

// In a worker: reports go to the host on `fd`, the memory limit and scratch folder are set, and an
// allocation refused at the limit is told to the host before anything else can fail.
void prepare(int fd, const WorkerSetup& setup);
// Before each read: the limit counts from what the worker holds now. After: lifted again.
void limit_memory(std::uint64_t bytes);
// Runs one read and sends how it ended (result, value error or interrupt).
void run_and_report(int fd, const std::function<ReadResult()>& work);
void send_hello(int fd);
// In a worker: when the host is gone (its end of `fd`, a socket or a pipe, closed), removes the
// scratch folder and dies, taking its own children along.
void follow_host(int fd);

// On the host: reads the worker's messages until its read ends (outcome.end says how), the budget
// is spent, the stop request comes, the worker is gone or holds more memory than the watch allows
// (then outcome.memory_refused is set).
enum class Wait { ended, deadline, stopped, gone, over_memory };
Wait watch(int fd, const ReadBudget& budget, const std::function<bool()>& should_stop, WorkerOutcome& outcome,
           const MemoryWatch& memory = {});
// Waits for a started worker's hello.
bool await_hello(int fd, double seconds, const std::function<bool()>& should_stop);

}  // namespace worker_protocol

// How a read the host watched ended, once its worker is gone (`wait_status` from waitpid).
void end_of_watch(worker_protocol::Wait wait, int wait_status, WorkerOutcome& outcome);

}  // namespace vexo::readers
