#include "readers/read_worker.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <new>
#include <stdexcept>
#include <thread>
#include <vector>

#include "common/beneath.hpp"
#include "readers/read_progress.hpp"
#include "readers/worker_fields.hpp"

namespace vexo::readers {

namespace {

using fields::put_field;
using fields::put_number;
using fields::take_field;
using fields::take_number;

constexpr int kStopCheckMs = 100;
constexpr auto kAliveEvery = std::chrono::milliseconds(20);  // a busy loop's reports, thinned
constexpr auto kMemoryCheckEvery = std::chrono::milliseconds(50);

// Each message: a kind byte and the payload's length, then the payload. A read's messages end with
// a result, a value error or an interrupt; anything short of that means the worker died.
enum Kind : char {
    kHello = 'H',
    kAlive = 'A',
    kPart = 'P',
    kMemory = 'M',
    kResult = 'R',
    kValueError = 'V',
    kInterrupted = 'I',
};

using clock = std::chrono::steady_clock;

void write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            _exit(3);  // the host is gone: nobody waits for this read any more
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}


std::mutex g_send;  // readers' helper threads may report while the reading thread sends
void send(int fd, char kind, const std::string& payload = {}) {
    std::string message(1, kind);
    put_number(message, payload.size());
    message += payload;
    std::lock_guard<std::mutex> lock(g_send);
    write_all(fd, message.data(), message.size());
}


// ---- in the worker ---------------------------------------------------------------------------

int g_report_fd = -1;
std::atomic<bool> g_memory_told{false};

class Reporter final : public progress::Watcher {
public:
    void part_done(std::uint64_t done, std::uint64_t total, std::string_view unit, std::string_view text) override {
        std::string payload;
        put_number(payload, done);
        put_number(payload, total);
        put_field(payload, unit);
        put_field(payload, text);
        send(g_report_fd, kPart, payload);
    }
    void still_moving() override {
        const auto now = clock::now().time_since_epoch().count();
        auto last = last_.load(std::memory_order_relaxed);
        if (now - last < std::chrono::duration_cast<clock::duration>(kAliveEvery).count()) return;
        if (last_.compare_exchange_strong(last, now)) send(g_report_fd, kAlive);
    }

private:
    std::atomic<clock::rep> last_{0};
};

// Called when operator new finds no memory: at the limit, the host hears of it first (the reader
// may fail in ways that hide the cause, or die), then the allocation fails as usual.
void allocation_refused() {
    if (!g_memory_told.exchange(true)) {
        char message[1 + sizeof(std::uint64_t)] = {kMemory};  // no allocation here
        write_all(g_report_fd, message, sizeof message);
    }
    throw std::bad_alloc();
}

std::uint64_t data_held() {
    std::ifstream status("/proc/self/status");
    std::string key;
    while (status >> key) {
        if (key == "VmData:") {
            std::uint64_t kib = 0;
            status >> kib;
            return kib * 1024;
        }
        status.ignore(1 << 12, '\n');
    }
    return 0;
}

// In the forked worker: nothing reaches the host's terminal or protocol streams, and no descriptor
// of the host stays open (another worker's pipe held open here would hide that worker's end) but
// the result pipe and those the reading thread's guard and pinned file hold, at their numbers: the
// worker's copies of both read through them. The worker dies with its host by following the result
// pipe (worker_protocol::follow_host), not by a death signal, so that it can first remove its
// scratch folder.
void prepare_child(int result_fd) {
    ::setpgid(0, 0);
    const int quiet = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (quiet >= 0) {
        ::dup2(quiet, 1);
        ::dup2(quiet, 2);
    }
    std::vector<int> kept = beneath::held_descriptors();
    kept.push_back(result_fd);
    std::sort(kept.begin(), kept.end());
    unsigned from = 3;
    for (const int fd : kept) {
        if (fd < 3) continue;
        if (static_cast<unsigned>(fd) > from) ::close_range(from, static_cast<unsigned>(fd) - 1, 0);
        from = std::max(from, static_cast<unsigned>(fd) + 1);
    }
    ::close_range(from, ~0U, 0);
    ::signal(SIGPIPE, SIG_DFL);
}

std::string seconds_text(double seconds) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%g", seconds);
    return buffer;
}

}  // namespace

std::uint64_t resident_bytes(pid_t pid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/statm", static_cast<int>(pid));
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char text[128];
    const ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (n <= 0) return 0;
    text[n] = '\0';
    unsigned long long size = 0, resident = 0;
    if (std::sscanf(text, "%llu %llu", &size, &resident) != 2) return 0;
    return resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

double ReadBudget::whole(std::uint64_t parts) const {
    return stall_seconds + seconds_per_part * static_cast<double>(parts) +
           seconds_per_mib * static_cast<double>(file_bytes) / (1024.0 * 1024.0);
}

namespace worker_protocol {

void prepare(int fd, const WorkerSetup& setup) {
    g_report_fd = fd;
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);  // a program the reader runs must not hold it open
    static Reporter reporter;
    progress::watch(&reporter);
    progress::set_scratch_folder(setup.scratch_folder);
    std::set_new_handler(&allocation_refused);
}

void limit_memory(std::uint64_t bytes) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_DATA, &limit) != 0) return;
    limit.rlim_cur = RLIM_INFINITY;
    if (bytes > 0) {
        const std::uint64_t wanted = data_held() + bytes;
        limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? wanted : std::min<std::uint64_t>(wanted, limit.rlim_max);
    } else {
        limit.rlim_cur = limit.rlim_max;
    }
    ::setrlimit(RLIMIT_DATA, &limit);
    g_memory_told = false;
}

void run_and_report(int fd, const std::function<ReadResult()>& work) {
    ReadResult result;
    char kind = kResult;
    try {
        result = work();
    } catch (const ServiceInterrupted&) {
        kind = kInterrupted;
    } catch (const std::invalid_argument& error) {
        // A reader's value error reaches the caller as such, as it does without a worker.
        kind = kValueError;
        result = {error.what(), ""};
    } catch (const std::exception& error) {
        result = {"", std::string("error: ") + error.what()};
    }
    std::string payload;
    if (kind == kResult) {
        put_field(payload, result.text);
        put_field(payload, result.format_name);
    } else if (kind == kValueError) {
        put_field(payload, result.text);
    }
    send(fd, kind, payload);
}

void send_hello(int fd) { send(fd, kHello); }

void follow_host(int fd) {
    std::thread([fd] {
        // A socket's closed peer shows as POLLRDHUP, a pipe without reader as POLLERR (always watched).
        pollfd watch{fd, POLLRDHUP, 0};
        while (::poll(&watch, 1, -1) < 0 && errno == EINTR) {
        }
        // Nobody is left to remove the worker's folder but the worker.
        std::error_code ignored;
        if (!progress::scratch_folder().empty()) std::filesystem::remove_all(progress::scratch_folder(), ignored);
        ::kill(0, SIGKILL);  // this worker's process group: the worker and what it started
        _exit(6);
    }).detach();
}

Wait watch(int fd, const ReadBudget& budget, const std::function<bool()>& should_stop, WorkerOutcome& outcome,
           const MemoryWatch& memory) {
    const auto seconds = [](double s) { return std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(s)); };
    const auto started = clock::now();
    auto last_progress = started;
    auto last_memory_check = started;
    std::string pending;
    char buffer[1 << 16];
    for (;;) {
        const auto now = clock::now();
        if (memory.limit > 0 && now - last_memory_check >= kMemoryCheckEvery) {
            last_memory_check = now;
            const std::uint64_t held = resident_bytes(memory.pid);
            if (held > memory.baseline && held - memory.baseline > memory.limit) {
                outcome.memory_refused = true;
                return Wait::over_memory;
            }
        }
        const auto deadline =
            std::min(last_progress + seconds(budget.stall_seconds), started + seconds(budget.whole(outcome.progress.total)));
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
        if (left <= 0) return Wait::deadline;
        pollfd ready_fd{fd, POLLIN, 0};
        const int ready = ::poll(&ready_fd, 1, static_cast<int>(std::min<long long>(left, kStopCheckMs)));
        if (ready < 0 && errno != EINTR) return Wait::gone;
        if (ready <= 0) {
            if (should_stop && should_stop()) return Wait::stopped;
            continue;
        }
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return Wait::gone;  // the worker closed its end: it died
        pending.append(buffer, static_cast<std::size_t>(n));
        std::size_t used = 0;
        for (;;) {
            std::string_view rest(pending);
            rest.remove_prefix(used);
            std::uint64_t size = 0;
            if (rest.size() < 1 + sizeof size) break;
            const char kind = rest[0];
            std::memcpy(&size, rest.data() + 1, sizeof size);
            if (rest.size() - 1 - sizeof size < size) break;
            std::string_view payload = rest.substr(1 + sizeof size, size);
            used += 1 + sizeof size + size;
            switch (kind) {
                case kAlive:
                    last_progress = clock::now();
                    break;
                case kPart: {
                    std::string unit, text;
                    if (take_number(payload, outcome.progress.done) && take_number(payload, outcome.progress.total) &&
                        take_field(payload, unit) && take_field(payload, text)) {
                        outcome.progress.unit = std::move(unit);
                        outcome.progress.text += text;
                    }
                    last_progress = clock::now();
                    break;
                }
                case kMemory:
                    outcome.memory_refused = true;
                    break;
                case kResult:
                    if (!take_field(payload, outcome.result.text) || !take_field(payload, outcome.result.format_name))
                        return Wait::gone;
                    outcome.end = WorkerEnd::finished;
                    return Wait::ended;
                case kValueError:
                    take_field(payload, outcome.detail);
                    outcome.end = WorkerEnd::value_error;
                    return Wait::ended;
                case kInterrupted:
                    outcome.end = WorkerEnd::interrupted;
                    return Wait::ended;
                default:
                    break;
            }
        }
        pending.erase(0, used);
    }
}

bool await_hello(int fd, double seconds, const std::function<bool()>& should_stop) {
    const auto until = clock::now() + std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(seconds));
    char message[1 + sizeof(std::uint64_t)];
    std::size_t got = 0;
    while (got < sizeof message) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - clock::now()).count();
        if (left <= 0) return false;
        pollfd ready_fd{fd, POLLIN, 0};
        const int ready = ::poll(&ready_fd, 1, static_cast<int>(std::min<long long>(left, kStopCheckMs)));
        if (ready < 0 && errno != EINTR) return false;
        if (ready <= 0) {
            if (should_stop && should_stop()) return false;
            continue;
        }
        const ssize_t n = ::read(fd, message + got, sizeof message - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        got += static_cast<std::size_t>(n);
    }
    return message[0] == kHello;
}

}  // namespace worker_protocol

ReadWorker ReadWorker::start(const std::function<ReadResult()>& work, const ForkHooks& hooks, const WorkerSetup& setup) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error(std::string("cannot start a reader: ") + std::strerror(errno));
    if (hooks.before) hooks.before();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        const int result_fd = fds[1];
        prepare_child(result_fd);
        worker_protocol::prepare(result_fd, setup);
        // Before anything slow: a host gone already is seen at once (the pipe has no reader).
        worker_protocol::follow_host(result_fd);
        if (hooks.after_in_child) hooks.after_in_child();
        worker_protocol::limit_memory(setup.memory_limit);
        worker_protocol::run_and_report(result_fd, work);
        _exit(0);  // no destructors, no exit handlers: they belong to the host
    }
    const int fork_error = errno;
    if (hooks.after_in_parent) hooks.after_in_parent();
    ::close(fds[1]);
    if (pid < 0) {
        ::close(fds[0]);
        throw std::runtime_error(std::string("cannot start a reader: ") + std::strerror(fork_error));
    }
    ::setpgid(pid, pid);  // also here, so that a kill right after the fork reaches the group
    // A forked worker's resident size starts with the host's pages it shares: only its growth counts.
    const MemoryWatch memory{pid, setup.memory_limit, setup.memory_limit > 0 ? resident_bytes(pid) : 0};
    return ReadWorker(pid, fds[0], memory);
}

ReadWorker::ReadWorker(ReadWorker&& other) noexcept
    : pid_(other.pid_), fd_(other.fd_), wait_status_(other.wait_status_), memory_(other.memory_) {
    other.pid_ = -1;
    other.fd_ = -1;
}

ReadWorker::~ReadWorker() { kill_and_reap(); }

void ReadWorker::kill_and_reap() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (pid_ <= 0) return;
    // The group first: the worker's own children (a program a reader runs) end with it.
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    while (::waitpid(pid_, &wait_status_, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
}

WorkerOutcome ReadWorker::await(double seconds, const std::function<bool()>& should_stop) {
    ReadBudget budget;
    budget.stall_seconds = seconds;
    return await(budget, should_stop);
}

WorkerOutcome ReadWorker::await(const ReadBudget& budget, const std::function<bool()>& should_stop) {
    WorkerOutcome outcome;
    const auto wait = worker_protocol::watch(fd_, budget, should_stop, outcome, memory_);
    kill_and_reap();
    end_of_watch(wait, wait_status_, outcome);
    return outcome;
}

void end_of_watch(worker_protocol::Wait wait, int wait_status, WorkerOutcome& outcome) {
    switch (wait) {
        case worker_protocol::Wait::ended:
            break;
        case worker_protocol::Wait::deadline:
            outcome.end = WorkerEnd::deadline;
            break;
        case worker_protocol::Wait::stopped:
            outcome.end = WorkerEnd::interrupted;
            break;
        case worker_protocol::Wait::gone:
        case worker_protocol::Wait::over_memory:  // killed by the host: memory_refused tells why
            outcome.end = WorkerEnd::crashed;
            outcome.detail = how_it_ended(wait_status);
            break;
    }
}

std::string how_it_ended(int status) {
    if (WIFSIGNALED(status)) {
        const int sig = WTERMSIG(status);
        const char* name = ::sigdescr_np(sig);
        return "the reader stopped on signal " + std::to_string(sig) + (name ? std::string(" (") + name + ")" : "");
    }
    if (WIFEXITED(status)) return "the reader exited with status " + std::to_string(WEXITSTATUS(status));
    return "the reader stopped";
}

std::string unfinished_read_label(const std::string& reader_name, const std::string& message) {
    std::string kind = reader_name;
    if (kind.starts_with("_")) kind.erase(0, 1);
    if (kind == "read_text") return "read_error";  // the plain-text reader's labels carry no message
    if (kind.starts_with("read_")) kind.erase(0, 5);
    if (kind.ends_with("_file")) kind.resize(kind.size() - 5);
    return kind + "_error: " + message;
}

std::string deadline_message(double seconds) {
    return "no result within the read deadline of " + seconds_text(seconds) + " s";
}

std::string cut_message(const ReadProgress& progress) {
    std::string message = "stopped at the read deadline after " + std::to_string(progress.done);
    if (progress.total > 0) message += " of " + std::to_string(progress.total);
    return message + " " + progress.unit;
}

std::string memory_message(std::uint64_t limit) {
    return "the reader needed more than " + std::to_string(limit >> 20) + " MB";
}

ReadResult outcome_result(const WorkerOutcome& outcome, const std::string& reader_name, const ReadBudget& budget,
                          std::uint64_t memory_limit) {
    const bool cut = outcome.end == WorkerEnd::deadline || outcome.end == WorkerEnd::crashed;
    if (outcome.memory_refused && (cut || outcome.end == WorkerEnd::finished)) {
        const std::string& text = outcome.end == WorkerEnd::finished ? outcome.result.text : outcome.progress.text;
        return {text, unfinished_read_label(reader_name, memory_message(memory_limit))};
    }
    switch (outcome.end) {
        case WorkerEnd::finished:
            return outcome.result;
        case WorkerEnd::deadline:
            if (outcome.progress.done > 0)
                return {outcome.progress.text, unfinished_read_label(reader_name, cut_message(outcome.progress))};
            return {"", unfinished_read_label(reader_name, deadline_message(budget.stall_seconds))};
        case WorkerEnd::crashed:
            return {outcome.progress.text, unfinished_read_label(reader_name, outcome.detail)};
        default:
            return {};
    }
}

}  // namespace vexo::readers
