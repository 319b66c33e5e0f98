#include "readers/read_worker.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <stdexcept>

namespace vexo::readers {

namespace {

constexpr int kResultFd = 3;  // the child's end of the result pipe, after the child closed the rest
constexpr int kStopCheckMs = 100;

// The message from child to parent: a status byte, then the text and the label, each after its
// length. Anything shorter means the child died before it finished sending.
enum Status : char { kResult = 'R', kInterrupted = 'I', kValueError = 'V' };

void write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            _exit(3);
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

void write_field(int fd, const std::string& field) {
    const std::uint64_t size = field.size();
    write_all(fd, reinterpret_cast<const char*>(&size), sizeof size);
    write_all(fd, field.data(), field.size());
}

// In the child: nothing reaches the host's terminal or protocol streams, no descriptor of the host
// stays open (another worker's pipe held open here would hide that worker's end), and the child
// dies with its parent.
void prepare_child(int result_fd, pid_t parent) {
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) _exit(4);
    const int quiet = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (quiet >= 0) {
        ::dup2(quiet, 1);
        ::dup2(quiet, 2);
    }
    if (result_fd != kResultFd && ::dup2(result_fd, kResultFd) < 0) _exit(5);
    ::fcntl(kResultFd, F_SETFD, FD_CLOEXEC);  // a program the reader runs must not hold it open
    ::close_range(kResultFd + 1, ~0U, 0);
    ::signal(SIGPIPE, SIG_DFL);
}

[[noreturn]] void run_child(const std::function<ReadResult()>& work) {
    ReadResult result;
    char status = kResult;
    try {
        result = work();
    } catch (const ServiceInterrupted&) {
        status = kInterrupted;
    } catch (const std::invalid_argument& error) {
        // A reader's value error reaches the caller as such, as it does without a worker.
        status = kValueError;
        result = {error.what(), ""};
    } catch (const std::exception& error) {
        result = {"", std::string("error: ") + error.what()};
    }
    write_all(kResultFd, &status, 1);
    write_field(kResultFd, result.text);
    write_field(kResultFd, result.format_name);
    _exit(0);  // no destructors, no exit handlers: they belong to the host
}

bool take_field(const std::string& message, std::size_t& at, std::string& field) {
    std::uint64_t size = 0;
    if (message.size() - at < sizeof size) return false;
    std::memcpy(&size, message.data() + at, sizeof size);
    at += sizeof size;
    if (message.size() - at < size) return false;
    field.assign(message, at, size);
    at += size;
    return true;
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

std::string seconds_text(double seconds) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%g", seconds);
    return buffer;
}

}  // namespace

ReadWorker ReadWorker::start(const std::function<ReadResult()>& work, const ForkHooks& hooks) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error(std::string("cannot start a reader: ") + std::strerror(errno));
    const pid_t parent = ::getpid();
    if (hooks.before) hooks.before();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        prepare_child(fds[1], parent);
        if (hooks.after_in_child) hooks.after_in_child();
        run_child(work);
    }
    const int fork_error = errno;
    if (hooks.after_in_parent) hooks.after_in_parent();
    ::close(fds[1]);
    if (pid < 0) {
        ::close(fds[0]);
        throw std::runtime_error(std::string("cannot start a reader: ") + std::strerror(fork_error));
    }
    ::setpgid(pid, pid);  // also here, so that a kill right after the fork reaches the group
    return ReadWorker(pid, fds[0]);
}

ReadWorker::ReadWorker(ReadWorker&& other) noexcept
    : pid_(other.pid_), fd_(other.fd_), wait_status_(other.wait_status_) {
    other.pid_ = -1;
    other.fd_ = -1;
}

ReadWorker::~ReadWorker() { kill_and_reap(); }

void ReadWorker::kill_and_reap() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (pid_ <= 0) return;
    // The group first: the child's own children (a program a reader runs) end with it.
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    while (::waitpid(pid_, &wait_status_, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
}

WorkerOutcome ReadWorker::await(double seconds, const std::function<bool()>& should_stop) {
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(seconds));
    std::string message;
    char buffer[1 << 16];
    WorkerOutcome outcome;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
        if (left <= 0) {
            kill_and_reap();
            outcome.end = WorkerEnd::deadline;
            return outcome;
        }
        pollfd watch{fd_, POLLIN, 0};
        const int ready = ::poll(&watch, 1, static_cast<int>(std::min<long long>(left, kStopCheckMs)));
        if (ready < 0 && errno != EINTR) break;
        if (ready <= 0) {
            if (should_stop && should_stop()) {
                kill_and_reap();
                outcome.end = WorkerEnd::interrupted;
                return outcome;
            }
            continue;
        }
        const ssize_t n = ::read(fd_, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // the child closed its end: it finished or died
        message.append(buffer, static_cast<std::size_t>(n));
    }
    kill_and_reap();
    std::size_t at = 1;
    if (!message.empty() && message[0] == kInterrupted) {
        outcome.end = WorkerEnd::interrupted;
    } else if (!message.empty() && message[0] == kValueError && take_field(message, at, outcome.detail)) {
        outcome.end = WorkerEnd::value_error;
    } else if (!message.empty() && message[0] == kResult && take_field(message, at, outcome.result.text) &&
               take_field(message, at, outcome.result.format_name)) {
        outcome.end = WorkerEnd::finished;
    } else {
        outcome.end = WorkerEnd::crashed;
        outcome.result = {};
        outcome.detail = how_it_ended(wait_status_);
    }
    return outcome;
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

}  // namespace vexo::readers
