// Bounds the web server's sign-in sessions. The session map itself (token -> the caller's identity
// and expiry) is the web module's; this book keeps what bounding it needs, and says which tokens
// end when a new session begins:
//   - expired sessions of anyone, the earliest expiries first, at most kSweepPerSession of them
//     per new session: they are freed without being presented again, and since each new session
//     frees more than it adds, no backlog outlasts the sign-ins that follow it, while one sign-in
//     never pays for the whole map;
//   - the user's least recently used sessions past kMaxPerUser: a session is used when it begins
//     and whenever a request authenticates with it (`use`), so a script that signs in again and
//     again ends its own idle sessions, never the console someone is working in.
// A session that ends elsewhere (logout, an expired token presented, a user who changed) is
// told with `end`, and no longer counts toward its user's sessions. Every operation is O(log n)
// in the sessions held. Times are the caller's clock (seconds since the epoch).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vexo::enterprise {

class SessionBook {
public:
    static constexpr std::size_t kMaxPerUser = 100;
    static constexpr std::size_t kSweepPerSession = 64;

    // Records the session `token` of `user`, live until `expires`, and returns the tokens that end
    // with its beginning (never the new one).
    std::vector<std::string> begin(const std::string& token, const std::string& user, double expires, double now);
    // A request authenticated with `token`: its session becomes its user's most recently used.
    void use(const std::string& token);
    void end(const std::string& token);
    std::size_t size() const;

private:
    struct Session {
        std::string token, user;
        double expires;
    };
    using Order = std::uint64_t;  // when a session was last begun or used: a larger one is more recent

    void erase(Order order, std::vector<std::string>& ended);

    mutable std::mutex m_;
    Order next_ = 0;
    std::map<Order, Session> sessions_;
    std::unordered_map<std::string, Order> by_token_;
    std::set<std::pair<double, Order>> by_expiry_;
    std::unordered_map<std::string, std::set<Order>> by_user_;
};

}  // namespace vexo::enterprise
