// The worker processes of reads: a result comes back whole, a read past its deadline is killed
// with the processes it started and keeps the parts it reported, a crash is reported, a read past
// its memory limit is told apart, a read of parts resumes after the part its worker died in, and
// nothing is left to reap. The pool's workers are this
// program itself, started with --serve.
#include "check.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/beneath.hpp"
#include "common/text.hpp"
#include "readers/read_progress.hpp"
#include "readers/read_worker.hpp"
#include "readers/resumed_read.hpp"
#include "readers/worker_pool.hpp"

namespace {

using namespace vexo::readers;

// `waitpid(-1, ..., WNOHANG)` fails with ECHILD only when this process has no child at all,
// running or unreaped, so a finished test has left nothing behind.
bool no_children_left() { return ::waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD; }

// Starts one forked worker for `work` and waits up to `seconds` for it, with a stop check that
// always answers no.
WorkerOutcome run(const std::function<ReadResult()>& work, double seconds) {
    ReadWorker worker = ReadWorker::start(work, {});
    return worker.await(seconds, [] { return false; });
}

void results_come_back_whole() {
    // 3,000,000 bytes is far more than a pipe's buffer holds, so the result must be read while the
    // worker is still writing it.
    const std::string big(3'000'000, 'x');
    const WorkerOutcome outcome = run([&] { return ReadResult{big, "label"}; }, 30);
    check(outcome.end == WorkerEnd::finished && outcome.result.text == big && outcome.result.format_name == "label",
          "a result larger than a pipe arrives whole");
    check(no_children_left(), "finished worker reaped");
}

// Whether the process is gone or only waits to be reaped by whoever adopted it.
bool ended(pid_t pid) {
    // Tries for about two seconds, 200 times 10 ms, since a killed process may still exist for a
    // moment after its kill.
    for (int i = 0; i < 200; ++i) {
        // `kill(pid, 0)` sends no signal; ESRCH means no such process is left.
        if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
        std::FILE* stat = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
        if (!stat) return true;
        char state = 0;
        // The third field of /proc/<pid>/stat is the state; 'Z' (zombie) or 'X' (dead) means the
        // process has ended and only waits to be reaped by whoever adopted it.
        const int got = std::fscanf(stat, "%*d %*s %c", &state);
        std::fclose(stat);
        if (got == 1 && (state == 'Z' || state == 'X')) return true;
        ::usleep(10'000);
    }
    return false;
}

// The grandchild's pid is kept in a shared anonymous mapping, because the worker runs in a forked
// process and an ordinary variable written there would not reach this one.
void deadline_kills_the_group() {
    // The worker starts a process of its own that would outlive it; the kill reaches both.
    auto* grandchild = static_cast<volatile pid_t*>(
        ::mmap(nullptr, sizeof(pid_t), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    *grandchild = 0;
    // The worker forks a child that pauses, records its pid, and pauses too, so only the 0.3 s
    // deadline ends it.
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
    // A pid above 0 shows the worker got as far as forking before it was killed.
    check(*grandchild > 0 && ended(*grandchild), "the worker's own child is gone too");
    ::munmap(const_cast<pid_t*>(grandchild), sizeof(pid_t));
    check(no_children_left(), "killed worker reaped");
}

void crashes_are_reported() {
    // The worker kills itself with SIGKILL; the test expects the detail to give the signal's
    // number and name.
    const WorkerOutcome outcome = run(
        []() -> ReadResult {
            ::raise(SIGKILL);
            return {};
        },
        30);
    check(outcome.end == WorkerEnd::crashed && outcome.detail == "the reader stopped on signal 9 (Killed)",
          "crash: " + outcome.detail);
    // A worker that calls `_exit(7)` sends no result; it is reported as a crash with its exit
    // status.
    const WorkerOutcome exited = run([]() -> ReadResult { _exit(7); }, 30);
    check(exited.end == WorkerEnd::crashed && exited.detail == "the reader exited with status 7", exited.detail);
}

void stop_requests_end_the_wait() {
    // A worker that would wait for ever, so only the stop check can end the wait.
    ReadWorker worker = ReadWorker::start(
        [] {
            ::pause();
            return ReadResult{};
        },
        {});
    int asked = 0;
    // The stop check answers yes the second time it is asked, and await must then end with
    // `interrupted`.
    const WorkerOutcome outcome = worker.await(30, [&] { return ++asked == 2; });
    check(outcome.end == WorkerEnd::interrupted, "stop request");
    check(no_children_left(), "stopped worker reaped");
}

// Memory the worker's data limit does not count (a shared mapping), touched and held.
[[noreturn]] void hold_shared_memory() {
    // 256 MiB, four times the 64 MiB limits the tests below set.
    const std::size_t size = 256ULL << 20;
    void* held = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    // `memset` touches every page so the memory is really held; if the mapping fails, the function
    // still pauses for ever.
    if (held != MAP_FAILED) std::memset(held, 'x', size);
    for (;;) ::pause();
}

void forked_worker_past_its_resident_limit() {
    // A forked worker with a setup whose first field is 64 MiB; the 256 MiB shared mapping goes
    // past it, and the test expects the outcome to say the memory was refused.
    ReadWorker worker = ReadWorker::start([]() -> ReadResult { hold_shared_memory(); }, {}, WorkerSetup{64ULL << 20, ""});
    const WorkerOutcome outcome = worker.await(30, [] { return false; });
    check(outcome.end == WorkerEnd::crashed && outcome.memory_refused, "forked: the host stops the worker at its limit");
    check(no_children_left(), "the worker stopped for its memory is reaped");
}

// A file of six parts whose worker dies in parts 2 and 4 (counted from 1): each run reports the
// parts it finishes after those it skips, and dies in a bad part.
std::optional<WorkerOutcome> six_parts(std::uint64_t skip, std::vector<std::uint64_t>& skips) {
    // Records the skip each run was given, so the test can check the sequence of resumes.
    skips.push_back(skip);
    WorkerOutcome outcome;
    std::vector<std::string> texts;
    // A run given skip s starts at part s + 1; with skip 0 it reads p1, then crashes in part 2
    // with text "p1" and done 1.
    for (std::uint64_t part = skip + 1; part <= 6; ++part) {
        if (part == 2 || part == 4) {
            outcome.end = WorkerEnd::crashed;
            outcome.progress.text = vexo::text::join(texts, "|");
            return outcome;
        }
        texts.push_back("p" + std::to_string(part));
        // `done` is the last part finished, which tells the resuming reader where the run stopped.
        outcome.progress.done = part;
    }
    // Only a run that gets past part 6 returns a whole result; from skip 4 that is "p5|p6".
    outcome.result = {vexo::text::join(texts, "|"), "mbox"};
    return outcome;
}

// A worker forked under a guard reads as its thread does: the allowed folder's descriptor and the
// pinned file stay open in it, whatever else it closes.
void forked_worker_keeps_the_guard_and_the_pin() {
    namespace fs = std::filesystem;
    // A folder named after this process's pid, holding x.txt with "pinned" and y.txt with
    // "another".
    const fs::path base = fs::temp_directory_path() / ("vexo_fork_guard_" + std::to_string(::getpid()));
    fs::create_directories(base / "allowed");
    std::ofstream(base / "allowed" / "x.txt") << "pinned";
    std::ofstream(base / "allowed" / "y.txt") << "another";
    const std::string x = (base / "allowed" / "x.txt").string(), y = (base / "allowed" / "y.txt").string();
    // Opens the path through `beneath::open`; on failure the error text goes in the format name,
    // so the failing check shows it.
    const auto read_through = [](const std::string& path) -> ReadResult {
        const int fd = vexo::beneath::open(path, O_RDONLY);
        if (fd < 0) return {"", std::strerror(errno)};
        char buffer[64];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        ::close(fd);
        // A failed read (n below 0) gives an empty text instead of a negative length.
        return {std::string(buffer, n > 0 ? static_cast<std::size_t>(n) : 0), "read"};
    };
    {
        vexo::beneath::Guard guard({(base / "allowed").string()});
        vexo::beneath::Pinned pin(x);
        // After the pin is taken, y.txt is renamed over x.txt, so the name x now holds "another";
        // the worker must still read "pinned".
        fs::rename(y, x);  // another file takes the pinned name
        const WorkerOutcome pinned = run([&] { return read_through(x); }, 30);
        check(pinned.end == WorkerEnd::finished && pinned.result.text == "pinned",
              "a forked worker reads the pinned file: " + pinned.result.format_name);
    }
    std::ofstream(base / "allowed" / "z.txt") << "beneath";
    {
        vexo::beneath::Guard guard({(base / "allowed").string()});
        // A file made after the first guard ended, opened under a new guard on the same folder.
        const WorkerOutcome beneath = run([&] { return read_through((base / "allowed" / "z.txt").string()); }, 30);
        check(beneath.end == WorkerEnd::finished && beneath.result.text == "beneath",
              "a forked worker opens beneath the allowed folder: " + beneath.result.format_name);
    }
    // Removes the test folder with everything in it.
    fs::remove_all(base);
}

void resumed_reads() {
    std::vector<std::uint64_t> skips;
    // The expected skips are 0, 2 and 4: the first run dies in part 2 after p1, the second in part
    // 4 after p3, the third reads p5 and p6, and the joined text is "p1|p3|p5|p6".
    auto whole = read_resuming([&](std::uint64_t skip) { return six_parts(skip, skips); }, "|");
    check(whole && whole->end == WorkerEnd::finished && whole->result.text == "p1|p3|p5|p6", "each bad part costs only itself");
    check(skips == std::vector<std::uint64_t>({0, 2, 4}), "each run passes over the parts before and the one that died");

    int runs = 0;
    // The first run crashes in part 2; every later call returns no outcome.
    auto no_worker_later = read_resuming(
        [&](std::uint64_t skip) { return ++runs == 1 ? six_parts(skip, skips) : std::nullopt; }, "|");
    check(no_worker_later && no_worker_later->end == WorkerEnd::crashed && no_worker_later->progress.text == "p1",
          "no worker for the rest: the death's outcome with the text read");

    runs = 0;
    // Every run crashes at once with no progress.
    auto always_dies = read_resuming([&](std::uint64_t) {
        ++runs;
        WorkerOutcome died;
        died.end = WorkerEnd::crashed;
        return std::optional<WorkerOutcome>(died);
    }, "|");
    // The first run plus kMaxResumes resumes: `runs` must be exactly kMaxResumes + 1.
    check(always_dies && always_dies->end == WorkerEnd::crashed && runs == kMaxResumes + 1, "resumes are bounded");
}

// ---- the pool, whose workers run `pool_read` ----

ReadResult pool_read(const PoolRequest& request) {
    // The request's path selects what the worker does; each test below sends one of these names.
    const std::string& what = request.path;
    if (what.starts_with("echo:")) return {what.substr(5), "echo"};
    if (what == "pid") return {std::to_string(::getpid()), "pid"};
    // Reports part 0 and then part 1 of 3 pages with the text "first page", then pauses, so a
    // deadline kill must keep that part and say "1 of 3".
    if (what == "hang") {
        progress::part_done(0, 3, "pages", "");
        progress::part_done(1, 3, "pages", "first page");
        ::pause();
    }
    if (what == "crash") ::raise(SIGKILL);  // not a fault: the sanitizer run would report one
    // Reads the variable as the worker sees it, to check that the request carries the caller's
    // environment.
    if (what == "env") return {std::getenv("VEXO_TEST_SEEN") ? std::getenv("VEXO_TEST_SEEN") : "", "env"};
    if (what == "swell") {
        // Holds 16 MiB blocks, filled with 'x', until an allocation fails.
        std::vector<std::vector<char>> held;
        for (;;) held.emplace_back(16 << 20, 'x');  // touched, as a reader's data would be
    }
    if (what == "shared-swell") hold_shared_memory();
    // Leaves a file in the scratch folder and reports the folder's path as the part's text, so the
    // test learns which folder to check after the kill.
    if (what == "scratch") {
        std::ofstream(progress::scratch_folder() + "/vexo_ocr_left.png") << "picture";
        progress::part_done(1, 2, "files", progress::scratch_folder());
        ::pause();
    }
    if (what == "ticking") {  // moving all the time, never done
        // Reports a new page every 10 ms out of 1000, so the read never stalls and only the whole
        // budget ends it.
        for (int page = 1;; ++page) {
            progress::part_done(page, 1000, "pages", "p");
            ::usleep(10'000);
        }
    }
    // Any other name throws; the pool test expects this as a value error with the exception's
    // message as the detail.
    throw std::invalid_argument("unknown request " + what);
}

// One pool for the whole program, made on first use; its workers run this same program with
// --serve.
WorkerPool& pool() {
    static WorkerPool instance({"/proc/self/exe", "--serve"}, 2);
    return instance;
}

// Sends a request of the given name with the caller's current environment; the stop check always
// answers no.
WorkerOutcome pool_run(const std::string& what, ReadBudget budget = {}, std::uint64_t memory = 0) {
    std::optional<WorkerOutcome> outcome =
        pool().run({"read_test", what, "", memory, current_environment()}, budget, [] { return false; });
    check(outcome.has_value(), "the pool ran " + what);
    // A missing outcome fails the check above and gives a default outcome, so the caller's checks
    // fail without touching an empty optional.
    return outcome.value_or(WorkerOutcome{});
}

// A budget with only its stall time set.
ReadBudget stall_after(double seconds) {
    ReadBudget budget;
    budget.stall_seconds = seconds;
    return budget;
}

void pool_workers_serve_many_reads() {
    // The worker's pid from the first read; the same pid from the next five reads shows one worker
    // kept serving.
    const std::string first = pool_run("pid").result.text;
    for (int i = 0; i < 5; ++i) check(pool_run("pid").result.text == first, "the same worker serves the next read");
    const std::string big(3'000'000, 'y');
    const WorkerOutcome echoed = pool_run("echo:" + big);
    check(echoed.end == WorkerEnd::finished && echoed.result.text == big, "a large result arrives whole");
    check(pool().workers().size() == 1, "one worker for reads one after another");
    const WorkerOutcome refused = pool_run("what");
    // An unknown request name gives a value error with the thrown message.
    check(refused.end == WorkerEnd::value_error && refused.detail == "unknown request what", "value error: " + refused.detail);
}

void pool_deadline_keeps_the_parts_read() {
    const std::string before = pool_run("pid").result.text;
    // "hang" pauses after its first page, so the 0.5 s stall limit ends the read.
    const WorkerOutcome outcome = pool_run("hang", stall_after(0.5));
    check(outcome.end == WorkerEnd::deadline && outcome.progress.text == "first page", "cut read keeps its part");
    // The label turns the deadline into "pdf_error: stopped at the read deadline after 1 of 3
    // pages", from the reader name "read_pdf" and the parts reported.
    const ReadResult shown = outcome_result(outcome, "read_pdf", stall_after(0.5), 0);
    check(shown.text == "first page" && shown.format_name == "pdf_error: stopped at the read deadline after 1 of 3 pages",
          shown.format_name);
    // The killed worker is gone; this read must be served by a new worker, and the pool must still
    // hold only one.
    const WorkerOutcome again = pool_run("pid");
    check(again.end == WorkerEnd::finished, "a new worker after the kill");
    check(pool().workers().size() == 1, "the killed worker is gone from the pool");
    (void)before;
}

void pool_budget_bounds_a_read_that_keeps_moving() {
    ReadBudget budget = stall_after(0.5);
    // Per the budget's comment, 0.5 s of stall plus 1000 pages at 0.001 s gives a whole budget of
    // 1.5 s.
    budget.seconds_per_part = 0.001;  // 1000 pages announced: a whole budget of 1.5 s
    const WorkerOutcome outcome = pool_run("ticking", budget);
    check(outcome.end == WorkerEnd::deadline, "cut at the whole budget although it kept moving");
    // At about 10 ms a page, 1.5 s gives far more than 10 parts and well under 1000; each part
    // adds one "p", so the text has as many p's as parts done.
    check(outcome.progress.done > 10 && outcome.progress.done < 1000 &&
              outcome.progress.text == std::string(outcome.progress.done, 'p'),
          "parts before the cut: " + std::to_string(outcome.progress.done));
}

void pool_crash_and_memory() {
    const WorkerOutcome crashed = pool_run("crash");
    check(crashed.end == WorkerEnd::crashed && crashed.detail == "the reader stopped on signal 9 (Killed)",
          "crash: " + crashed.detail);
#ifndef __SANITIZE_ADDRESS__  // the sanitizer's allocator reports a refused allocation and stops
    // A 64 MiB memory limit against a read that allocates without end.
    const WorkerOutcome swelled = pool_run("swell", {}, 64ULL << 20);
    check(swelled.memory_refused, "the memory limit is told apart");
    // The label gives the limit in MB: "xlsx_error: the reader needed more than 64 MB".
    const ReadResult shown = outcome_result(swelled, "read_xlsx", {}, 64ULL << 20);
    check(shown.text.empty() && shown.format_name == "xlsx_error: the reader needed more than 64 MB", shown.format_name);
#endif
    // Shared memory that the data limit does not count must still be reported as refused memory.
    const WorkerOutcome resident = pool_run("shared-swell", {}, 64ULL << 20);
    check(resident.end == WorkerEnd::crashed && resident.memory_refused,
          "memory the data limit does not count is watched by the host");
    const ReadResult resident_shown = outcome_result(resident, "read_eml", {}, 64ULL << 20);
    check(resident_shown.format_name == "eml_error: the reader needed more than 64 MB", resident_shown.format_name);
    check(pool_run("echo:fine").result.text == "fine", "reads go on after all three");
    ::setenv("VEXO_TEST_SEEN", "changed after the worker started", 1);
    check(pool_run("env").result.text == "changed after the worker started", "the host's environment now");
}

void pool_removes_what_a_killed_worker_left() {
    // Learns the scratch folder from the part text reported before the stall kill.
    const WorkerOutcome outcome = pool_run("scratch", stall_after(0.5));
    const std::string folder = outcome.progress.text;
    check(outcome.end == WorkerEnd::deadline && folder.find("vexo_read_") != std::string::npos, "scratch: " + folder);
    check(!std::filesystem::exists(folder), "the killed worker's folder is removed with its files");
}

void pool_without_a_worker_program() {
    // A pool whose worker program does not exist; its run returns no outcome.
    WorkerPool broken({"/nonexistent/worker"}, 1);
    check(!broken.run({"read_test", "pid", "", 0, {}}, {}, [] { return false; }), "no worker: the caller reads another way");
}

void labels() {
    check(unfinished_read_label("read_pdf", "m") == "pdf_error: m", "pdf");
    check(unfinished_read_label("read_csv_file", "m") == "csv_error: m", "csv");
    check(unfinished_read_label("read_image", "m") == "image_error: m", "image");
    // A reader name without its own format, "_read_text", gives the bare "read_error" with no
    // message.
    check(unfinished_read_label("_read_text", "m") == "read_error", "plain text is bare");
    check(deadline_message(60) == "no result within the read deadline of 60 s", deadline_message(60));
    check(deadline_message(1.5) == "no result within the read deadline of 1.5 s", deadline_message(1.5));
    // 2 << 30 bytes is 2 GiB, given as 2048 MB.
    check(memory_message(2ULL << 30) == "the reader needed more than 2048 MB", memory_message(2ULL << 30));
    ReadBudget budget;
    budget.stall_seconds = 60;
    budget.seconds_per_part = 10;
    budget.seconds_per_mib = 1;
    budget.file_bytes = 3ULL << 20;
    // 60 s of stall, plus 300 parts at 10 s each, plus 3 MiB at 1 s per MiB: 60 + 3000 + 3 = 3063.
    check(budget.whole(300) == 60 + 3000 + 3, "budget grows with pages and bytes");
}

}  // namespace

// A process started with --serve serves pool requests through `pool_read` before any test runs.
int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--serve") == 0) serve_pool_requests(&pool_read);
    results_come_back_whole();
    deadline_kills_the_group();
    crashes_are_reported();
    stop_requests_end_the_wait();
    forked_worker_past_its_resident_limit();
    forked_worker_keeps_the_guard_and_the_pin();
    resumed_reads();
    labels();
    // The pool tests come after the forked-worker tests, whose checks expect no child left, which
    // started pool workers would break.
    pool_workers_serve_many_reads();
    pool_deadline_keeps_the_parts_read();
    pool_budget_bounds_a_read_that_keeps_moving();
    pool_crash_and_memory();
    pool_removes_what_a_killed_worker_left();
    pool_without_a_worker_program();
    return native_test::finish("read worker");
}
