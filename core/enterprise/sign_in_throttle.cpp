#include "enterprise/sign_in_throttle.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <vector>

#include "enterprise/audit.hpp"

namespace vexo::enterprise {

namespace {

// A flood of made-up names must not grow the records without bound.
constexpr std::size_t kMaxRecords = 100000;

std::string user_key(const std::string& name) { return "user:" + audit_text(name); }
std::string client_key(const std::string& client) { return "client:" + audit_text(client); }

}  // namespace

std::optional<double> SignInThrottle::wait_locked(const std::string& user, const std::string& client, double now) {
    double until = 0;
    for (const auto* key : {&user, &client}) {
        auto it = records_.find(*key);
        if (it != records_.end()) until = std::max(until, it->second.blocked_until);
    }
    if (until > now) return until - now;
    return std::nullopt;
}

std::optional<double> SignInThrottle::wait(const std::string& username, const std::string& client, double now) {
    std::lock_guard lock(m_);
    return wait_locked(user_key(username), client_key(client), now);
}

void SignInThrottle::fail(const std::string& key, double now, const ThrottleSchedule& schedule) {
    Record& r = records_[key];
    if (r.failures > 0 && now - r.last_failure > schedule.forget_after) r = Record{};
    ++r.failures;
    r.last_failure = now;
    int beyond = r.failures - schedule.allowed_failures;  // 0 at the last allowed failure
    if (beyond >= 0) {
        double delay = schedule.first_delay * std::pow(2.0, std::min(beyond, 60));
        r.blocked_until = now + std::min(delay, schedule.max_delay);
    }
}

void SignInThrottle::forget_old(double now, const ThrottleSchedule& schedule) {
    if (records_.size() < kMaxRecords) return;
    for (auto it = records_.begin(); it != records_.end();) {
        bool stale = now - it->second.last_failure > schedule.forget_after && it->second.blocked_until <= now;
        it = stale ? records_.erase(it) : std::next(it);
    }
    // Still full: the newest failures matter most; drop the oldest half.
    if (records_.size() >= kMaxRecords) {
        std::vector<double> times;
        for (const auto& [k, r] : records_) times.push_back(r.last_failure);
        std::nth_element(times.begin(), times.begin() + times.size() / 2, times.end());
        double median = times[times.size() / 2];
        for (auto it = records_.begin(); it != records_.end();)
            it = it->second.last_failure < median ? records_.erase(it) : std::next(it);
    }
}

std::optional<double> SignInThrottle::reserve(const std::string& username, const std::string& client, double now,
                                              const ThrottleSchedule& schedule) {
    std::string user = user_key(username), address = client_key(client);
    std::lock_guard lock(m_);
    if (auto seconds = wait_locked(user, address, now)) return seconds;
    forget_old(now, schedule);
    fail(user, now, schedule);
    Record& r = records_[address];
    if (r.failures > 0 && now - r.last_failure > schedule.forget_after) r = Record{};
    Record before = r;
    fail(address, now, schedule);
    r.reserved_at = r.failures;
    r.before_last_failure = before.last_failure;
    r.before_blocked_until = before.blocked_until;
    return std::nullopt;
}

void SignInThrottle::succeeded(const std::string& username, const std::string& client,
                               const ThrottleSchedule& schedule) {
    std::string user = user_key(username), address = client_key(client);
    std::lock_guard lock(m_);
    records_.erase(user);
    auto it = records_.find(address);
    if (it == records_.end()) return;
    Record& r = it->second;
    if (r.failures == r.reserved_at) {
        // Nothing counted since this attempt's own place: the record is put back as it was.
        r.last_failure = r.before_last_failure;
        r.blocked_until = r.before_blocked_until;
    } else if (r.failures - 1 < schedule.allowed_failures) {
        r.blocked_until = 0;  // under the allowed failures again; otherwise the later delay stands
    }
    r.failures = std::max(0, r.failures - 1);
    r.reserved_at = -1;
}

void SignInThrottle::failed_without_name(const std::string& client, double now, const ThrottleSchedule& schedule) {
    std::lock_guard lock(m_);
    forget_old(now, schedule);
    fail(client_key(client), now, schedule);
}

}  // namespace vexo::enterprise
