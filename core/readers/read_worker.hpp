// One read in a child process with a deadline. Document libraries can spend minutes inside a
// single call on a hostile file, and nothing inside the process can stop them; a child process
// can be killed, with everything it started, and a crash in a library ends only the child.
#pragma once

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

enum class WorkerEnd {
    finished,     // the child sent its result
    deadline,     // the deadline passed; the child and its process group were killed
    crashed,      // the child died without a result (a signal, or an exit)
    interrupted,  // the host asked to stop (an interrupt), or a service in the child did
    value_error,  // the reader refused the file with a value error (detail: its message)
};

struct WorkerOutcome {
    WorkerEnd end = WorkerEnd::finished;
    ReadResult result;   // when finished
    std::string detail;  // when crashed: how the child ended; for a value error, its message
};

class ReadWorker {
public:
    // Forks a child that runs `work` with fd 1 and 2 on /dev/null and sends its result back.
    // Call from the thread that may fork (the hooks say what the host needs).
    static ReadWorker start(const std::function<ReadResult()>& work, const ForkHooks& hooks);
    ReadWorker(ReadWorker&& other) noexcept;
    ReadWorker& operator=(ReadWorker&&) = delete;
    ~ReadWorker();  // a worker never awaited is killed and reaped

    // Collects the result within `seconds`; `should_stop` is asked a few times a second. Whatever
    // the end, the child and its process group are gone when this returns.
    WorkerOutcome await(double seconds, const std::function<bool()>& should_stop);

private:
    ReadWorker(pid_t pid, int fd) : pid_(pid), fd_(fd) {}
    void kill_and_reap();

    pid_t pid_ = -1;
    int fd_ = -1;
    int wait_status_ = 0;
};

// The failure label of a reader whose read did not finish: "pdf_error: ..." for read_pdf, the bare
// "read_error" for the plain-text reader, as the readers label their own caught failures.
std::string unfinished_read_label(const std::string& reader_name, const std::string& message);
std::string deadline_message(double seconds);

}  // namespace vexo::readers
