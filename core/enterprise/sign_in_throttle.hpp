// Slows password guessing: after `allowed_failures` failed sign-ins for one user name, or from one
// client, further attempts are refused for a delay that doubles with each further failure, up to
// `max_delay`. The delay always ends, so the rightful user is never locked out for good.
//
// An attempt takes its place in the counts before its password is checked (reserve): it counts as
// a failure from the start, so attempts sent at once get no more checks than attempts sent one
// after another. A success then clears the name's record and gives the client back the place its
// attempt took, nothing more: a guesser who also holds an account of their own must not wipe
// their client's count by signing in to it between guesses. Times are the caller's clock (seconds).
// Names are kept as the audit log keeps them (cut to a bounded length), so a flood of huge names
// costs a bounded amount of memory.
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
    // Seconds an attempt must wait now, or none when it may go ahead. Counts nothing.
    std::optional<double> wait(const std::string& username, const std::string& client, double now);
    // Seconds the attempt must wait (nothing counted), or none: it may go ahead, and it is
    // counted as a failure of the name and of the client already.
    std::optional<double> reserve(const std::string& username, const std::string& client, double now,
                                  const ThrottleSchedule& schedule);
    // The reserved attempt had the right password.
    void succeeded(const std::string& username, const std::string& client, const ThrottleSchedule& schedule);
    // A sign-in that names nobody (its body is no sign-in at all): a failure of the client.
    void failed_without_name(const std::string& client, double now, const ThrottleSchedule& schedule);

private:
    struct Record {
        int failures = 0;
        double last_failure = 0;
        double blocked_until = 0;
        // The record as it was before its latest reservation, and the count that reservation
        // left: a success that finds the count unchanged since puts the record back exactly.
        int reserved_at = -1;
        double before_last_failure = 0, before_blocked_until = 0;
    };
    std::optional<double> wait_locked(const std::string& user_key, const std::string& client_key, double now);
    void fail(const std::string& key, double now, const ThrottleSchedule& schedule);
    void forget_old(double now, const ThrottleSchedule& schedule);

    std::mutex m_;
    std::map<std::string, Record> records_;  // "user:" + name, "client:" + address
};

}  // namespace vexo::enterprise
