/*
 * Runs file reads in worker processes that the host starts with posix_spawn, each joined to the
 * host by a Unix socket pair, and serves those reads inside the worker. On the host, run takes an
 * idle worker or starts a new one, up to the pool's most. It then sends the request as an 8-byte
 * length and a payload, with the folder descriptors passed alongside. It watches the worker until
 * the read ends, then returns the worker to the idle list or ends it. In the worker,
 * serve_pool_requests sends a hello, which start waits for, and then loops: it receives a request,
 * takes on its environment, guard and memory limit, and reports the read. mutex_ guards the idle
 * list, the live pids, the worker count and the broken flag, and freed_ wakes takes that wait for
 * a slot.
 */
#include "readers/worker_pool.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>

#include "readers/read_progress.hpp"
#include "readers/worker_fields.hpp"

// The process environment, copied by current_environment.
extern char** environ;

namespace vexo::readers {

namespace {

using fields::put_field;
using fields::put_number;
using fields::take_field;
using fields::take_number;

// spawn_worker puts the socket end on this number and closes every higher one; serve_pool_requests
// talks on it.
constexpr int kWorkerFd = 3;  // the worker's end of its socket
constexpr const char* kScratchVariable = "VEXO_READ_SCRATCH";

// Sizes receive_all's control buffer, which is the room for descriptors in one recvmsg.
constexpr std::size_t kMostFolders = 64;  // descriptors one request carries

// The first bytes go with the descriptors, so the worker receives them with the request's start.
bool send_all(int fd, const std::string& data, const std::vector<int>& descriptors) {
    // sendmsg may take only part of data. The descriptors travel with whatever part it takes, and
    // the rest goes by plain send from there; with no descriptors, all of it goes by send.
    std::size_t at = 0;
    if (!descriptors.empty()) {
        iovec part{const_cast<char*>(data.data()), data.size()};
        std::vector<char> control(CMSG_SPACE(sizeof(int) * descriptors.size()));
        msghdr message{};
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        message.msg_control = control.data();
        message.msg_controllen = control.size();
        cmsghdr* header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        header->cmsg_len = CMSG_LEN(sizeof(int) * descriptors.size());
        std::memcpy(CMSG_DATA(header), descriptors.data(), sizeof(int) * descriptors.size());
        ssize_t n;
        while ((n = ::sendmsg(fd, &message, MSG_NOSIGNAL)) < 0 && errno == EINTR) {
        }
        if (n <= 0) return false;
        at = static_cast<std::size_t>(n);
    }
    while (at < data.size()) {
        const ssize_t n = ::send(fd, data.data() + at, data.size() - at, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        at += static_cast<std::size_t>(n);
    }
    return true;
}

// Reads size bytes; descriptors that arrive with them are appended to `received` (a plain read
// would close them unseen).
bool receive_all(int fd, char* data, std::size_t size, std::vector<int>& received) {
    // The message header is rebuilt for each recvmsg because the call rewrites msg_controllen; the
    // control buffer itself is reused.
    std::vector<char> control(CMSG_SPACE(sizeof(int) * kMostFolders));
    while (size > 0) {
        iovec part{data, size};
        msghdr message{};
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        message.msg_control = control.data();
        message.msg_controllen = control.size();
        // MSG_CMSG_CLOEXEC marks received descriptors close-on-exec. A return of 0 means the peer
        // closed its end, and it fails like an error.
        const ssize_t n = ::recvmsg(fd, &message, MSG_CMSG_CLOEXEC);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        for (cmsghdr* header = CMSG_FIRSTHDR(&message); header; header = CMSG_NXTHDR(&message, header)) {
            if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) continue;
            // The count is the control message's length less its header, divided by sizeof(int).
            // Descriptors are appended in arrival order, and parse_request takes them in that
            // order.
            const std::size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            const auto* fds = reinterpret_cast<const int*>(CMSG_DATA(header));
            received.insert(received.end(), fds, fds + count);
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// An idle worker sends nothing: anything to read, or its end closed, means it is gone.
bool idle_and_alive(int fd) {
    // A zero timeout only checks. The result 0 means nothing is pending and there is no hangup;
    // any event, or a poll error, counts as gone.
    pollfd check{fd, POLLIN | POLLRDHUP, 0};
    return ::poll(&check, 1, 0) == 0;
}

// Empty when the current folder cannot be found; the worker then does not chdir.
std::string working_folder() {
    std::error_code error;
    const auto folder = std::filesystem::current_path(error);
    return error ? std::string() : folder.string();
}

// The field order must match parse_request exactly. Folder places are written here but not their
// descriptors; run sends those separately, folders first and then the pinned file, whose presence
// is only a 0 or 1 here. The result is the payload's length as 8 bytes, then the payload.
std::string encode(const PoolRequest& request) {
    std::string payload;
    put_field(payload, working_folder());
    put_field(payload, request.reader);
    put_field(payload, request.path);
    put_field(payload, request.state);
    put_number(payload, request.memory_limit);
    put_number(payload, request.environment.size());
    for (const auto& entry : request.environment) put_field(payload, entry);
    put_number(payload, request.skip_parts);
    put_number(payload, request.guarded ? 1 : 0);
    put_number(payload, request.folders.size());
    for (const auto& folder : request.folders) put_field(payload, folder.place);
    put_number(payload, request.pinned_fd >= 0 ? 1 : 0);
    std::string message;
    put_number(message, payload.size());
    return message + payload;
}

// The request in the payload, taking the descriptors its folders name (from `received`, in order).
std::optional<PoolRequest> parse_request(const std::string& payload, std::vector<int>& received) {
    // The folder count may not exceed the descriptors received. The first `folders` descriptors
    // pair with the places in order and are then erased, so the pinned descriptor is the one after
    // them. Whatever stays in `received` is closed by receive_request.
    std::string_view in(payload);
    PoolRequest request;
    std::string folder;
    if (!take_field(in, folder) || !take_field(in, request.reader) || !take_field(in, request.path) || !take_field(in, request.state) ||
        !take_number(in, request.memory_limit))
        return std::nullopt;
    std::uint64_t entries = 0;
    if (!take_number(in, entries)) return std::nullopt;
    for (std::uint64_t i = 0; i < entries; ++i)
        if (!take_field(in, request.environment.emplace_back())) return std::nullopt;
    if (!take_number(in, request.skip_parts)) return std::nullopt;
    std::uint64_t guarded = 0, folders = 0;
    if (!take_number(in, guarded) || !take_number(in, folders) || folders > received.size()) return std::nullopt;
    request.guarded = guarded != 0;
    for (std::uint64_t i = 0; i < folders; ++i) {
        beneath::Folder allowed{{}, received[i]};
        if (!take_field(in, allowed.place)) return std::nullopt;
        request.folders.push_back(std::move(allowed));
    }
    received.erase(received.begin(), received.begin() + static_cast<std::ptrdiff_t>(folders));
    std::uint64_t pinned = 0;
    if (!take_number(in, pinned) || pinned > received.size()) return std::nullopt;
    if (pinned) {
        request.pinned_fd = received.front();
        received.erase(received.begin());
    }
    // The worker moves to the host's folder only after the whole request parsed, so relative paths
    // resolve as in the host; a failed chdir is ignored.
    if (!folder.empty()) (void)::chdir(folder.c_str());
    return request;
}

// Received descriptors beyond the places the request names are closed: nothing is left open unseen.
std::optional<PoolRequest> receive_request(int fd) {
    // The 8-byte length is read first, and the payload is allocated and read only when that length
    // arrived whole.
    std::uint64_t size = 0;
    std::vector<int> received;
    bool whole = receive_all(fd, reinterpret_cast<char*>(&size), sizeof size, received);
    std::string payload(whole ? size : 0, '\0');
    whole = whole && receive_all(fd, payload.data(), size, received);
    auto request = whole ? parse_request(payload, received) : std::nullopt;
    for (int descriptor : received) ::close(descriptor);
    return request;
}


// Both variables are dropped from the host's list, so the values worker_environment adds are the
// only ones.
bool is_worker_variable(std::string_view entry) {
    return entry.starts_with("TMPDIR=") || entry.starts_with(std::string(kScratchVariable) + "=");
}

// The host's environment with the worker's temporary folder as TMPDIR, so that whatever the
// worker's libraries write there goes with the folder.
std::vector<std::string> worker_environment(std::vector<std::string> host, const std::string& scratch) {
    std::erase_if(host, [](const std::string& entry) { return is_worker_variable(entry); });
    if (!scratch.empty()) {
        host.push_back("TMPDIR=" + scratch);
        host.push_back(std::string(kScratchVariable) + "=" + scratch);
    }
    return host;
}

// In the worker: the environment the host has now (a caller may have changed PATH since the
// worker started), with the worker's own folder kept.
void take_on_environment(const std::vector<std::string>& host) {
    // Remembers the host environment last applied; an unchanged one skips the clear and the setenv
    // calls.
    static std::vector<std::string> current;
    if (host == current) return;
    // The worker's folder is fetched before clearenv, then added back as TMPDIR and the scratch
    // variable.
    const std::string scratch = progress::scratch_folder();
    ::clearenv();
    for (const auto& entry : worker_environment(host, scratch)) {
        const auto equals = entry.find('=');
        // Entries with no '=' or an empty name are skipped.
        if (equals == std::string::npos || equals == 0) continue;
        ::setenv(entry.substr(0, equals).c_str(), entry.c_str() + equals + 1, 1);
    }
    current = host;
}

// The pointers point into texts, which must outlive their use; the final null ends the argv or
// envp list.
std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> out;
    for (auto& t : texts) out.push_back(t.data());
    out.push_back(nullptr);
    return out;
}

// Starts the worker program in its own process group, its socket on fd 3, fd 0-2 on /dev/null
// and none of the host's other descriptors. posix_spawn does not copy the host's memory map.
pid_t spawn_worker(std::vector<std::string> command, const std::vector<std::string>& host_environment,
                   const std::string& scratch, int worker_end) {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    // Standard input and output open /dev/null, and standard error becomes a copy of output.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    // The socket pair was made close-on-exec, but the copy dup2 makes on fd 3 lacks that flag, so
    // it survives the exec.
    posix_spawn_file_actions_adddup2(&actions, worker_end, kWorkerFd);
    // Closes every descriptor above fd 3 in the child, whatever flags the host set on them.
    posix_spawn_file_actions_addclosefrom_np(&actions, kWorkerFd + 1);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    // Ignored signals stay ignored across exec and the signal mask is inherited, so these signals
    // are reset to their defaults and the mask is emptied.
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGCHLD, SIGUSR1, SIGUSR2}) sigaddset(&defaults, sig);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    // Process group 0 makes the worker lead a new group under its own pid, so end_worker's
    // kill(-pid) reaches it and whatever it starts.
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    std::vector<std::string> environment = worker_environment(host_environment, scratch);
    auto argv = pointers(command);
    auto envp = pointers(environment);
    pid_t pid = -1;
    // posix_spawn does no PATH search, so argv[0] must be a path to the program.
    const int error = ::posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    return error == 0 ? pid : -1;
}

}  // namespace

std::vector<std::string> current_environment() {
    std::vector<std::string> out;
    for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
    return out;
}

// temp_directory_path follows TMPDIR, and /tmp is used when it fails. mkdtemp fills in the X's in
// place. An empty result means no scratch folder: worker_environment then sets no TMPDIR, and
// remove_scratch_folder does nothing.
std::string make_scratch_folder() {
    std::error_code error;
    std::string pattern = (std::filesystem::temp_directory_path(error) / "vexo_read_XXXXXX").string();
    if (error) pattern = "/tmp/vexo_read_XXXXXX";
    return ::mkdtemp(pattern.data()) ? pattern : std::string();
}

void remove_scratch_folder(const std::string& folder) {
    if (folder.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
}

// most is raised to at least 1 so take can start a worker. owner_ keeps the creating pid for the
// fork checks.
WorkerPool::WorkerPool(std::vector<std::string> command, std::size_t most)
    : command_(std::move(command)), most_(std::max<std::size_t>(most, 1)), owner_(::getpid()) {}

// Only idle workers are ended here.
WorkerPool::~WorkerPool() {
    if (::getpid() != owner_) return;  // a forked copy of the host: the workers are its parent's
    std::lock_guard<std::mutex> lock(mutex_);
    for (Worker& worker : idle_) end_worker(worker);
}

// The worker is ended outside the lock, since waitpid may block; only the change to the pid list
// is locked. The wait status is returned.
int WorkerPool::retire(Worker& worker) {
    const pid_t pid = worker.pid;
    const int status = end_worker(worker);
    std::lock_guard<std::mutex> lock(mutex_);
    alive_.erase(std::remove(alive_.begin(), alive_.end(), pid), alive_.end());
    return status;
}

std::vector<pid_t> WorkerPool::workers() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return alive_;
}

// The host closes its copy of the worker's end right after the spawn, so the worker's exit closes
// the connection. The pid joins alive_ before the hello wait, so workers() lists a starting
// worker. Any failure retires it, which also removes its scratch folder.
std::optional<WorkerPool::Worker> WorkerPool::start(const std::vector<std::string>& environment,
                                                    const std::function<bool()>& should_stop) {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return std::nullopt;
    Worker worker;
    worker.scratch = make_scratch_folder();
    worker.fd = ends[0];
    worker.pid = spawn_worker(command_, environment, worker.scratch, ends[1]);
    ::close(ends[1]);
    if (worker.pid > 0) {
        std::lock_guard<std::mutex> lock(mutex_);
        alive_.push_back(worker.pid);
    }
    if (worker.pid <= 0 || !worker_protocol::await_hello(worker.fd, kStartSeconds, should_stop)) {
        retire(worker);
        return std::nullopt;
    }
    return worker;
}

// give_back does not lower running_, so running_ counts every live worker, idle ones included. A
// new worker starts only when none is idle and running_ is below most_; otherwise the take waits
// up to 100 ms and checks should_stop outside the lock. The idle worker returned last is taken
// first.
WorkerPool::Take WorkerPool::take(Worker& worker, const std::vector<std::string>& environment,
                                  const std::function<bool()>& should_stop) {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        if (broken_) return Take::none;
        if (!idle_.empty()) {
            worker = idle_.back();
            idle_.pop_back();
            return Take::worker;
        }
        if (running_ < most_) break;
        freed_.wait_for(lock, std::chrono::milliseconds(100));
        lock.unlock();  // the stop request may wait for the host's interpreter lock
        const bool stop = should_stop && should_stop();
        lock.lock();
        if (stop) return Take::stopped;
    }
    // The slot is counted before the lock is released, so concurrent takes cannot start more than
    // most_ workers.
    ++running_;
    lock.unlock();
    std::optional<Worker> started = start(environment, should_stop);
    // A start that failed because a stop was asked for does not mark the pool broken.
    const bool stopped = !started && should_stop && should_stop();
    lock.lock();
    if (!started) {
        --running_;
        // Any other start failure sets broken_, so later takes return none instead of starting
        // again. notify_all wakes every waiter to see the freed slot or the flag.
        if (!stopped) broken_ = true;
        freed_.notify_all();
        return Take::none;
    }
    worker = *started;
    return Take::worker;
}

// Wakes one take that is waiting for a worker.
void WorkerPool::give_back(Worker worker) {
    std::lock_guard<std::mutex> lock(mutex_);
    idle_.push_back(worker);
    freed_.notify_one();
}

// The socket is closed first. The process group and then the pid itself get SIGKILL, and waitpid,
// retried on EINTR, reaps the worker. Its scratch folder is removed before its fields are reset.
int WorkerPool::end_worker(Worker& worker) {
    int status = 0;
    if (worker.fd >= 0) ::close(worker.fd);
    if (worker.pid > 0) {
        ::kill(-worker.pid, SIGKILL);
        ::kill(worker.pid, SIGKILL);
        while (::waitpid(worker.pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    remove_scratch_folder(worker.scratch);
    worker = Worker{};
    return status;
}

std::optional<WorkerOutcome> WorkerPool::run(const PoolRequest& request, const ReadBudget& budget,
                                             const std::function<bool()>& should_stop) {
    if (::getpid() != owner_) return std::nullopt;  // a forked copy of the host has no workers of its own
    const std::string message = encode(request);
    std::vector<int> descriptors;
    // Descriptors go folders first, then the pinned file, which is the order parse_request takes
    // them in.
    for (const auto& folder : request.folders) descriptors.push_back(folder.fd);
    if (request.pinned_fd >= 0) descriptors.push_back(request.pinned_fd);
    // A second attempt is made only when the taken worker was found dead or the send failed; two
    // such failures give none.
    for (int attempt = 0; attempt < 2; ++attempt) {
        Worker worker;
        switch (take(worker, request.environment, should_stop)) {
            case Take::none:
                return std::nullopt;
            case Take::stopped: {
                WorkerOutcome outcome;
                outcome.end = WorkerEnd::interrupted;
                return outcome;
            }
            case Take::worker:
                break;
        }
        if (!idle_and_alive(worker.fd) || !send_all(worker.fd, message, descriptors)) {  // it died while idle: another one
            retire(worker);
            // The slot is given up after retiring, so a take may start a replacement.
            std::lock_guard<std::mutex> lock(mutex_);
            --running_;
            freed_.notify_one();
            continue;
        }
        WorkerOutcome outcome;
        const auto wait = worker_protocol::watch(worker.fd, budget, should_stop, outcome,
                                                 MemoryWatch{worker.pid, request.memory_limit, 0});
        ++worker.reads;
        // The worker is kept only after a clean end with no memory refusal, no interruption and
        // fewer than kReadsPerWorker reads. Otherwise it is ended, and end_of_watch completes the
        // outcome from its exit status.
        const bool keep = wait == worker_protocol::Wait::ended && !outcome.memory_refused &&
                          outcome.end != WorkerEnd::interrupted && worker.reads < kReadsPerWorker;
        if (keep) {
            give_back(worker);
            return outcome;
        }
        const int status = retire(worker);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            --running_;
            freed_.notify_one();
        }
        end_of_watch(wait, status, outcome);
        return outcome;
    }
    return std::nullopt;
}

void serve_pool_requests(const std::function<ReadResult(const PoolRequest&)>& read) {
    const char* scratch = std::getenv(kScratchVariable);
    // prepare and follow_host run before the hello, which the host's start is waiting for.
    worker_protocol::prepare(kWorkerFd, {0, scratch ? scratch : ""});
    worker_protocol::follow_host(kWorkerFd);
    worker_protocol::send_hello(kWorkerFd);
    for (;;) {
        std::optional<PoolRequest> request = receive_request(kWorkerFd);
        if (!request) {  // the host closed its end
            remove_scratch_folder(progress::scratch_folder());
            // _exit skips exit handlers and static destructors.
            _exit(0);
        }
        take_on_environment(request->environment);
        // The host's guard and the file it opened hold here too, for this read; their descriptors
        // close with them.
        std::optional<beneath::Guard> guard;
        // The guard takes over the received folder descriptors. The guard and the pinned file are
        // destroyed at the end of each loop pass.
        if (request->guarded) guard.emplace(std::move(request->folders));
        std::optional<beneath::Pinned> pinned;
        if (request->pinned_fd >= 0) pinned.emplace(request->path, request->pinned_fd);
        // The request's memory limit is set just for this read, and set back to 0 once the read is
        // reported.
        worker_protocol::limit_memory(request->memory_limit);
        worker_protocol::run_and_report(kWorkerFd, [&] { return read(*request); });
        worker_protocol::limit_memory(0);
    }
}

}  // namespace vexo::readers
