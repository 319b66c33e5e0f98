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
    // The time limit passed before the program ended: it was killed, with its process group.
    bool timed_out = false;
};

// Runs argv[0] (looked up on PATH) with the caller's environment plus env_overrides.
// Throws std::system_error when the program cannot be started (errno as its code).
// A positive timeout_seconds kills the program (and whatever it started) when it runs longer.
Result run(const std::vector<std::string>& argv,
           const std::vector<std::pair<std::string, std::string>>& env_overrides = {},
           double timeout_seconds = 0);

}  // namespace vexo::process
