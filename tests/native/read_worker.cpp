// The worker process of one read: a result comes back whole, a read past its deadline is killed
// with the processes it started, a crash is reported, and nothing is left to reap.
#include "check.hpp"

#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "readers/read_worker.hpp"

namespace {

using namespace vexo::readers;

bool no_children_left() { return ::waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD; }

WorkerOutcome run(const std::function<ReadResult()>& work, double seconds) {
    ReadWorker worker = ReadWorker::start(work, {});
    return worker.await(seconds, [] { return false; });
}

void results_come_back_whole() {
    const std::string big(3'000'000, 'x');
    const WorkerOutcome outcome = run([&] { return ReadResult{big, "label"}; }, 30);
    check(outcome.end == WorkerEnd::finished && outcome.result.text == big && outcome.result.format_name == "label",
          "a result larger than a pipe arrives whole");
    check(no_children_left(), "finished worker reaped");
}

// Whether the process is gone or only waits to be reaped by whoever adopted it.
bool ended(pid_t pid) {
    for (int i = 0; i < 200; ++i) {
        if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
        std::FILE* stat = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
        if (!stat) return true;
        char state = 0;
        const int got = std::fscanf(stat, "%*d %*s %c", &state);
        std::fclose(stat);
        if (got == 1 && (state == 'Z' || state == 'X')) return true;
        ::usleep(10'000);
    }
    return false;
}

void deadline_kills_the_group() {
    // The worker starts a process of its own that would outlive it; the kill reaches both.
    auto* grandchild = static_cast<volatile pid_t*>(
        ::mmap(nullptr, sizeof(pid_t), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    *grandchild = 0;
    const WorkerOutcome outcome = run(
        [&] {
            const pid_t pid = ::fork();
            if (pid == 0) {
                ::pause();
                _exit(0);
            }
            *grandchild = pid;
            ::pause();
            return ReadResult{};
        },
        0.3);
    check(outcome.end == WorkerEnd::deadline, "deadline reported");
    check(*grandchild > 0 && ended(*grandchild), "the worker's own child is gone too");
    ::munmap(const_cast<pid_t*>(grandchild), sizeof(pid_t));
    check(no_children_left(), "killed worker reaped");
}

void crashes_are_reported() {
    const WorkerOutcome outcome = run(
        []() -> ReadResult {
            ::raise(SIGKILL);
            return {};
        },
        30);
    check(outcome.end == WorkerEnd::crashed && outcome.detail == "the reader stopped on signal 9 (Killed)",
          "crash: " + outcome.detail);
    const WorkerOutcome exited = run([]() -> ReadResult { _exit(7); }, 30);
    check(exited.end == WorkerEnd::crashed && exited.detail == "the reader exited with status 7", exited.detail);
}

void stop_requests_end_the_wait() {
    ReadWorker worker = ReadWorker::start(
        [] {
            ::pause();
            return ReadResult{};
        },
        {});
    int asked = 0;
    const WorkerOutcome outcome = worker.await(30, [&] { return ++asked == 2; });
    check(outcome.end == WorkerEnd::interrupted, "stop request");
    check(no_children_left(), "stopped worker reaped");
}

void labels() {
    check(unfinished_read_label("read_pdf", "m") == "pdf_error: m", "pdf");
    check(unfinished_read_label("read_csv_file", "m") == "csv_error: m", "csv");
    check(unfinished_read_label("read_image", "m") == "image_error: m", "image");
    check(unfinished_read_label("_read_text", "m") == "read_error", "plain text is bare");
    check(deadline_message(60) == "no result within the read deadline of 60 s", deadline_message(60));
    check(deadline_message(1.5) == "no result within the read deadline of 1.5 s", deadline_message(1.5));
}

}  // namespace

int main() {
    results_come_back_whole();
    deadline_kills_the_group();
    crashes_are_reported();
    stop_requests_end_the_wait();
    labels();
    return native_test::finish("read worker");
}
