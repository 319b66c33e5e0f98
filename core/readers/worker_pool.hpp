// Long-lived read workers. Forking the host for every file copies its page tables, so the cost of
// a read grew with the host (66 ms a file for a host of 1 GB). These workers are started as fresh
// programs (whose start does not copy the host), each reads one file at a time for many files, and
// a worker that is killed at a deadline, dies or hits its memory limit is replaced by a new one.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "common/beneath.hpp"
#include "readers/read_worker.hpp"

namespace vexo::readers {

// One read for a pool worker: the reader's name, the path, the host's module state for the worker
// to take on (opaque here), the memory the read may add, and the host's environment (a reader
// may run a program found on PATH), and the parts a resumed read passes over. The pool adds the host's working folder, so that a relative
// path means in the worker what it means in the host.
struct PoolRequest {
    std::string reader;
    std::string path;
    std::string state;
    std::uint64_t memory_limit = 0;
    std::vector<std::string> environment;
    std::uint64_t skip_parts = 0;  // ReadContext::skip_parts
    // The host's guard, when one is open (common/beneath.hpp): the worker reads beneath these
    // folders, whose descriptors cross with the request (SCM_RIGHTS). The host keeps its own; the
    // worker owns what it received, for the read.
    bool guarded = false;
    std::vector<beneath::Folder> folders;
    int pinned_fd = -1;  // the file the host opened for this read (beneath::Pinned), sent the same way
};

// This process's environment ("NAME=value" entries). Read it where nothing else changes it (a
// Python host: with the GIL held).
std::vector<std::string> current_environment();

class WorkerPool {
public:
    // `command` starts one worker (a program that calls serve_pool_requests); at most `most` run.
    WorkerPool(std::vector<std::string> command, std::size_t most);
    ~WorkerPool();  // its workers are killed and their folders removed
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Runs the request in an idle worker, starting one when none is idle and fewer than the most
    // run, else waiting for one. None when no worker can be started: the caller reads another way.
    std::optional<WorkerOutcome> run(const PoolRequest& request, const ReadBudget& budget,
                                     const std::function<bool()>& should_stop);
    std::vector<pid_t> workers() const;  // those alive now

    static constexpr unsigned kReadsPerWorker = 1000;  // then a fresh one: what leaks, leaks for a while only
    static constexpr double kStartSeconds = 60;       // a busy machine may start Python slowly

private:
    struct Worker {
        pid_t pid = -1;
        int fd = -1;
        std::string scratch;
        unsigned reads = 0;
    };
    enum class Take { worker, none, stopped };
    Take take(Worker& worker, const std::vector<std::string>& environment, const std::function<bool()>& should_stop);
    std::optional<Worker> start(const std::vector<std::string>& environment, const std::function<bool()>& should_stop);
    void give_back(Worker worker);
    int retire(Worker& worker);  // kills, reaps (gives the wait status) and removes its folder
    static int end_worker(Worker& worker);  // the same without the pool's books

    const std::vector<std::string> command_;
    const std::size_t most_;
    const pid_t owner_;
    mutable std::mutex mutex_;
    std::condition_variable freed_;
    std::vector<Worker> idle_;
    std::vector<pid_t> alive_;
    std::size_t running_ = 0;  // started and not retired, idle or busy
    bool broken_ = false;      // a worker could not start: the pool stays unused
};

// The worker's side: says hello, then runs each request with `read` and reports, until the host goes.
[[noreturn]] void serve_pool_requests(const std::function<ReadResult(const PoolRequest&)>& read);

// A fresh folder for a worker's temporary files, under the system's temporary folder; empty if none can be made.
std::string make_scratch_folder();
void remove_scratch_folder(const std::string& folder);

}  // namespace vexo::readers
