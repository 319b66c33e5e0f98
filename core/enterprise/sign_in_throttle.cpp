#include "enterprise/sign_in_throttle.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <vector>

namespace vexo::enterprise {

namespace {

// A flood of made-up names must not grow the records without bound.
constexpr std::size_t kMaxRecords = 100000;

std::string user_key(const std::string& name) { return "user:" + name; }
std::string client_key(const std::string& client) { return "client:" + client; }

}  // namespace

std::optional<double> SignInThrottle::wait(const std::string& username, const std::string& client, double now,
                                           const ThrottleSchedule& schedule) {
    std::lock_guard lock(m_);
    double until = 0;
    for (const auto& key : {user_key(username), client_key(client)}) {
        auto it = records_.find(key);
        if (it != records_.end()) until = std::max(until, it->second.blocked_until);
    }
    (void)schedule;
    if (until > now) return until - now;
    return std::nullopt;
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

void SignInThrottle::failed(const std::string& username, const std::string& client, double now,
                            const ThrottleSchedule& schedule) {
    std::lock_guard lock(m_);
    forget_old(now, schedule);
    fail(user_key(username), now, schedule);
    fail(client_key(client), now, schedule);
}

void SignInThrottle::succeeded(const std::string& username) {
    std::lock_guard lock(m_);
    records_.erase(user_key(username));
}

}  // namespace vexo::enterprise
