// Running an outside program without a shell and without a terminal: standard input is
// /dev/null, the child gets a session of its own (so it cannot open the caller's terminal),
// and its standard output and standard error are captured.
#pragma once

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
};

// Runs argv[0] (looked up on PATH) with the caller's environment plus env_overrides.
// With timeout_seconds above 0, the program and everything it started (its process group) are
// killed once that time has passed. Throws std::system_error when the program cannot be started
// (errno as its code).
// With end_with_caller, the program and everything it started are killed when the calling
// process ends in any way, SIGKILL included (a small guardian process watches for it).
Result run(const std::vector<std::string>& argv,
           const std::vector<std::pair<std::string, std::string>>& env_overrides = {},
           double timeout_seconds = 0, bool end_with_caller = false);

// Kills the process groups of every program run() is waiting for, so a server that is told to
// stop leaves nothing running behind it.
void kill_running();

}  // namespace vexo::process
