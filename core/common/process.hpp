// Running an outside program without a shell and without a terminal: standard input is
// /dev/null, the child gets a session of its own (so it cannot open the caller's terminal),
// and its standard output and standard error are captured.
//
// Every program ends with the process that started it, however that process ends (SIGKILL
// included), and runs under limits of its own: a program handed a hostile file must not outlive
// the reader, nor take memory or CPU the reader was never given.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace vexo::process {

struct Result {
    // Exit status, or minus the signal number when a signal ended the program (as Python reports it).
    int status = 0;
    std::string out;
    std::string err;
    bool timed_out = false;  // the deadline passed and the program's process group was killed
    bool output_cut = false;  // standard output passed max_output_bytes: `out` holds that much, the group was killed
    bool stopped = false;    // the caller asked to stop (StopCheck) and the program's process group was killed
};

// What the program may use, set in it before it starts; 0 leaves a limit as inherited. A program
// past its address space or data limit sees its allocations fail; past its CPU time, it is killed.
struct Limits {
    std::uint64_t address_space_bytes = 0;  // everything it maps (RLIMIT_AS)
    std::uint64_t data_bytes = 0;           // its heap and private memory only, not the files it maps (RLIMIT_DATA)
    double cpu_seconds = 0;                 // per process of the program (RLIMIT_CPU)
    // The largest file it may write (RLIMIT_FSIZE); a write past it fails with EFBIG, the signal
    // that would otherwise end the program (and could leave a core file) being ignored.
    std::uint64_t file_bytes = 0;
};

struct Options {
    std::vector<std::pair<std::string, std::string>> env_overrides;  // added to the caller's environment
    double timeout_seconds = 0;  // above 0: the program and everything it started are killed then
    // Above 0: what standard output may bring; past it the program and everything it started are
    // killed, so a program that would print without end costs no more than this.
    std::uint64_t max_output_bytes = 0;
    Limits limits;
    int input_fd = -1;  // 0 or above: the program's standard input (else /dev/null)
};

// Runs argv[0] (looked up on PATH). Throws std::system_error when the program cannot be started
// (errno as its code). A small guardian process, leader of the program's session, watches the
// caller and kills the whole session when the caller dies; the program also dies with the guardian.
Result run(const std::vector<std::string>& argv, const Options& options = {});

// While one lives on a thread, run() on that thread asks stop_requested five times a second and,
// when it answers true, kills the program's process group as a timeout would (Result::stopped):
// a caller waiting on a program hears Ctrl-C without the program's own limit to wait for.
class StopCheck {
public:
    explicit StopCheck(std::function<bool()> stop_requested);
    ~StopCheck();
    StopCheck(const StopCheck&) = delete;
    StopCheck& operator=(const StopCheck&) = delete;

private:
    std::function<bool()> stop_requested_;
    const std::function<bool()>* outer_;
};

// Kills the process groups of every program run() is waiting for, so a server that is told to
// stop leaves nothing running behind it.
void kill_running();

}  // namespace vexo::process
