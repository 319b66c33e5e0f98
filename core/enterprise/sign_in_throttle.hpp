// Slows password guessing: after `allowed_failures` failed sign-ins for one user name, or from one
// client, further attempts are refused for a delay that doubles with each further failure, up to
// `max_delay`. The delay always ends, so the rightful user is never locked out for good. A success
// clears the name's record only: a guesser who also holds an account of their own must not wipe
// their client's count by signing in to it between guesses. Times are the caller's clock (seconds).
#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace vexo::enterprise {

struct ThrottleSchedule {
    int allowed_failures = 5;
    double first_delay = 1.0;      // seconds, after the last allowed failure
    double max_delay = 900.0;
    double forget_after = 3600.0;  // a record this long without a failure starts over
};

class SignInThrottle {
public:
    // Seconds the attempt must wait, or none when it may go ahead.
    std::optional<double> wait(const std::string& username, const std::string& client, double now,
                               const ThrottleSchedule& schedule);
    void failed(const std::string& username, const std::string& client, double now, const ThrottleSchedule& schedule);
    void succeeded(const std::string& username);

private:
    struct Record {
        int failures = 0;
        double last_failure = 0;
        double blocked_until = 0;
    };
    void fail(const std::string& key, double now, const ThrottleSchedule& schedule);
    void forget_old(double now, const ThrottleSchedule& schedule);

    std::mutex m_;
    std::map<std::string, Record> records_;  // "user:" + name, "client:" + address
};

}  // namespace vexo::enterprise
