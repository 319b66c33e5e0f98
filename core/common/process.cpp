#include "common/process.hpp"

#include <algorithm>
#include <cmath>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <mutex>
#include <set>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <system_error>
#include <unistd.h>

extern char** environ;

namespace vexo::process {

namespace {

struct Pipe {
    int fd[2] = {-1, -1};
    Pipe() {
        if (pipe2(fd, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
    }
    ~Pipe() { close_all(); }
    void close_end(int k) {
        if (fd[k] >= 0) ::close(fd[k]);
        fd[k] = -1;
    }
    void close_all() { close_end(0), close_end(1); }
};

std::vector<std::string> merged_environment(const std::vector<std::pair<std::string, std::string>>& overrides) {
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
        std::string entry(*e);
        bool replaced = false;
        for (const auto& [key, value] : overrides) replaced |= entry.rfind(key + "=", 0) == 0;
        if (!replaced) env.push_back(std::move(entry));
    }
    for (const auto& [key, value] : overrides) env.push_back(key + "=" + value);
    return env;
}

thread_local const std::function<bool()>* t_stop_requested = nullptr;  // the thread's innermost StopCheck

std::mutex g_running_mutex;
std::set<pid_t> g_running;  // children whose process groups kill_running() ends

struct Running {
    pid_t pid;
    explicit Running(pid_t p) : pid(p) {
        std::lock_guard lock(g_running_mutex);
        g_running.insert(pid);
    }
    ~Running() {
        std::lock_guard lock(g_running_mutex);
        g_running.erase(pid);
    }
};

std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> out;
    for (auto& s : strings) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

// Reads both pipes until both are closed, so neither child stream can fill up and block it.
// Past the deadline, or when the caller asks to stop, the child's process group is killed,
// which closes the pipes.
void kill_group(pid_t pid) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
}

// Keeps what standard output may bring; past that the group is killed and the rest is read away.
void keep_output(Result& result, const char* data, std::size_t size, std::uint64_t max_bytes, pid_t pid) {
    if (max_bytes == 0) {
        result.out.append(data, size);
        return;
    }
    const std::uint64_t room = max_bytes - std::min<std::uint64_t>(max_bytes, result.out.size());
    result.out.append(data, static_cast<std::size_t>(std::min<std::uint64_t>(room, size)));
    if (size > room && !result.output_cut) {
        result.output_cut = true;
        kill_group(pid);
    }
}

void drain(Pipe& out_pipe, Pipe& err_pipe, Result& result, pid_t pid, const Options& options,
           const std::function<bool()>* stop_requested) {
    const double timeout_seconds = options.timeout_seconds;
    using clock = std::chrono::steady_clock;
    struct pollfd fds[2] = {{out_pipe.fd[0], POLLIN, 0}, {err_pipe.fd[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    char buffer[65536];
    int open = 2;
    auto deadline = clock::now() + std::chrono::duration_cast<clock::duration>(
                                       std::chrono::duration<double>(timeout_seconds > 0 ? timeout_seconds : 0));
    constexpr auto stop_check_interval = std::chrono::milliseconds(200);
    auto next_stop_check = clock::now();
    while (open > 0) {
        bool killed = result.timed_out || result.stopped || result.output_cut;
        if (stop_requested && !killed && clock::now() >= next_stop_check) {
            next_stop_check = clock::now() + stop_check_interval;
            if ((*stop_requested)()) {
                result.stopped = true;
                kill_group(pid);
                continue;
            }
        }
        int wait_ms = -1;
        if (timeout_seconds > 0 && !killed) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
            if (left <= 0) {
                result.timed_out = true;
                kill_group(pid);
                continue;
            }
            wait_ms = static_cast<int>(std::min<long long>(left, 1000));
        } else if (killed) {
            wait_ms = 2000;  // a killed group closes its pipes at once; never wait on a stray holder
        }
        if (stop_requested && !killed)
            wait_ms = wait_ms < 0 ? static_cast<int>(stop_check_interval.count())
                                  : std::min(wait_ms, static_cast<int>(stop_check_interval.count()));
        int ready = poll(fds, 2, wait_ms);
        if (ready < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "poll");
        }
        if (ready == 0) {
            if (killed) break;
            continue;
        }
        for (int k = 0; k < 2; ++k) {
            if (fds[k].fd < 0 || !(fds[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t n = ::read(fds[k].fd, buffer, sizeof buffer);
            if (n > 0 && k == 0) {
                keep_output(result, buffer, static_cast<std::size_t>(n), options.max_output_bytes, pid);
            } else if (n > 0) {
                sinks[k]->append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                fds[k].fd = -1;
                --open;
            }
        }
    }
}

int wait_for(pid_t pid) {
    int wstatus = 0;
    while (waitpid(pid, &wstatus, 0) < 0) {
        if (errno != EINTR) throw std::system_error(errno, std::generic_category(), "waitpid");
    }
    return WIFSIGNALED(wstatus) ? -WTERMSIG(wstatus) : WEXITSTATUS(wstatus);
}

// Collects the started program's output and status; its process group goes on a timeout.
Result finish(pid_t pid, Pipe& out_pipe, Pipe& err_pipe, const Options& options) {
    Running running(pid);
    out_pipe.close_end(1);
    err_pipe.close_end(1);
    Result result;
    try {
        drain(out_pipe, err_pipe, result, pid, options,
              t_stop_requested && *t_stop_requested ? t_stop_requested : nullptr);
    } catch (...) {
        ::kill(-pid, SIGKILL);
        wait_for(pid);  // never leave the child behind as a zombie
        throw;
    }
    result.status = wait_for(pid);
    return result;
}

// argv[0] as execve needs it: looked up on PATH the way posix_spawnp would, a file found there
// that may not be run (EACCES) reported as such when nothing further on can.
std::string find_program(const std::string& name) {
    if (name.find('/') != std::string::npos) return name;
    const char* path = ::getenv("PATH");
    std::string dirs = path && *path ? path : "/usr/local/bin:/usr/bin:/bin";
    int error = ENOENT;
    std::size_t start = 0;
    while (start <= dirs.size()) {
        std::size_t colon = dirs.find(':', start);
        std::string dir = dirs.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
        std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
        struct stat st;
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            if (::access(candidate.c_str(), X_OK) == 0) return candidate;
            error = EACCES;
        }
        if (colon == std::string::npos) break;
        start = colon + 1;
    }
    throw std::system_error(error, std::generic_category(), name);
}

void end_the_group(int) { ::kill(0, SIGKILL); }

void set_limit(int resource, std::uint64_t value) {
    if (value == 0) return;
    struct rlimit limit{};
    if (::getrlimit(resource, &limit) != 0) return;
    const rlim_t wanted = static_cast<rlim_t>(value);
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < wanted) return;  // already tighter
    limit.rlim_cur = limit.rlim_max = wanted;
    ::setrlimit(resource, &limit);
}

// Soft and hard CPU limits alike: the kernel sends SIGKILL at the hard limit, where a soft limit
// alone would send SIGXCPU, which the program may catch or answer with a core file.
void set_limits(const Limits& limits) {
    set_limit(RLIMIT_AS, limits.address_space_bytes);
    set_limit(RLIMIT_DATA, limits.data_bytes);
    if (limits.cpu_seconds > 0) set_limit(RLIMIT_CPU, static_cast<std::uint64_t>(std::ceil(limits.cpu_seconds)));
    if (limits.file_bytes > 0) {
        set_limit(RLIMIT_FSIZE, limits.file_bytes);
        struct sigaction ignored{};
        ignored.sa_handler = SIG_IGN;
        sigaction(SIGXFSZ, &ignored, nullptr);
    }
}

struct Launch {
    const char* exe;
    char* const* argv;
    char* const* envp;
    Limits limits;
};

// The program itself: it dies with the guardian too (should the guardian be killed outright,
// nothing else would end it), under its own limits.
[[noreturn]] void exec_program(pid_t guardian, const Launch& launch) {
    struct sigaction plain{};
    plain.sa_handler = SIG_DFL;
    sigaction(SIGTERM, &plain, nullptr);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != guardian) ::_exit(127);
    set_limits(launch.limits);
    ::execve(launch.exe, launch.argv, launch.envp);
    ::_exit(127);
}

// The guardian: leader of the program's own session, it runs the program as its child and
// kills the whole group (itself included) when the caller dies (the kernel's parent-death
// signal). Only async-signal-safe calls here: the caller may have had threads.
[[noreturn]] void guard_and_exec(pid_t caller, int in_fd, int out_fd, int err_fd, const Launch& launch) {
    ::setsid();
    sigset_t none;
    sigemptyset(&none);
    struct sigaction on_death{};
    on_death.sa_handler = end_the_group;
    sigaction(SIGTERM, &on_death, nullptr);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != caller) end_the_group(0);  // the caller died before the watch began
    int input = in_fd >= 0 ? in_fd : ::open("/dev/null", O_RDONLY);
    if (input < 0 || ::dup2(input, 0) < 0 || ::dup2(out_fd, 1) < 0 || ::dup2(err_fd, 2) < 0) ::_exit(127);
    ::close_range(3, ~0U, 0);  // the caller's files (its listening socket among them) stay with it
    const pid_t guardian = ::getpid();
    pid_t program = ::fork();
    if (program < 0) ::_exit(127);
    if (program == 0) exec_program(guardian, launch);
    ::close(0), ::close(1), ::close(2);  // the pipes close when the program and its children are done
    int wstatus = 0;
    while (::waitpid(program, &wstatus, 0) < 0)
        if (errno != EINTR) ::_exit(127);
    if (WIFSIGNALED(wstatus)) {
        struct sigaction plain{};
        plain.sa_handler = SIG_DFL;
        sigaction(WTERMSIG(wstatus), &plain, nullptr);
        ::kill(::getpid(), WTERMSIG(wstatus));  // reported to the caller as the program's own end
    }
    ::_exit(WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 127);
}

pid_t start_guarded(std::vector<std::string>& args, std::vector<std::string>& env, const Limits& limits, int in_fd,
                    int out_fd, int err_fd) {
    std::string exe = find_program(args[0]);
    auto arg_ptrs = pointers(args), env_ptrs = pointers(env);
    const Launch launch{exe.c_str(), arg_ptrs.data(), env_ptrs.data(), limits};
    pid_t caller = ::getpid();
    pid_t pid = ::fork();
    if (pid < 0) throw std::system_error(errno, std::generic_category(), "fork");
    if (pid == 0) guard_and_exec(caller, in_fd, out_fd, err_fd, launch);
    return pid;
}

}  // namespace

Result run(const std::vector<std::string>& argv, const Options& options) {
    Pipe out_pipe, err_pipe;
    std::vector<std::string> args(argv), env = merged_environment(options.env_overrides);
    pid_t pid = start_guarded(args, env, options.limits, options.input_fd, out_pipe.fd[1], err_pipe.fd[1]);
    return finish(pid, out_pipe, err_pipe, options);
}

StopCheck::StopCheck(std::function<bool()> stop_requested)
    : stop_requested_(std::move(stop_requested)), outer_(t_stop_requested) {
    t_stop_requested = &stop_requested_;
}

StopCheck::~StopCheck() { t_stop_requested = outer_; }

void kill_running() {
    std::lock_guard lock(g_running_mutex);
    for (pid_t pid : g_running) ::kill(-pid, SIGKILL);
}

}  // namespace vexo::process
