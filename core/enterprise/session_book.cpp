/*
 * Keeps one set of sessions in four views under one mutex: sessions_ keyed by recency order, and
 * indexes by token, by (expiry, order) and by user. Each removal goes through erase, and use
 * re-keys a session to a fresh order in every view at once, so the four views always hold the same
 * sessions. begin removes a token drawn again, sweeps expired sessions, trims the user's least
 * recently used ones, then inserts, returning the tokens removed along the way.
 */
#include "enterprise/session_book.hpp"

namespace vexo::enterprise {

std::vector<std::string> SessionBook::begin(const std::string& token, const std::string& user, double expires,
                                            double now) {
    std::lock_guard lock(m_);
    std::vector<std::string> ended;
    // A token already booked leaves every index first, so the new entry is its only one and its
    // user's count holds it once.
    if (auto known = by_token_.find(token); known != by_token_.end()) erase(known->second, ended);
    ended.clear();  // a token drawn again replaces its own entry: it does not end
    for (std::size_t swept = 0; swept < kSweepPerSession && !by_expiry_.empty(); ++swept) {
        auto [earliest, order] = *by_expiry_.begin();
        // by_expiry_ orders by expiry, then order, so its first entry is the earliest expiry; a
        // session expiring exactly at now counts as expired.
        if (earliest > now) break;
        erase(order, ended);
    }
    // The user's set orders by recency, so its first order is the least recently used; erase drops
    // the set when it empties, hence the fresh find each turn.
    for (auto own = by_user_.find(user); own != by_user_.end() && own->second.size() >= kMaxPerUser;
         own = by_user_.find(user))
        erase(*own->second.begin(), ended);
    const Order order = next_++;
    sessions_.emplace(order, Session{token, user, expires});
    by_token_[token] = order;
    by_expiry_.emplace(expires, order);
    by_user_[user].insert(order);
    return ended;
}

void SessionBook::use(const std::string& token) {
    std::lock_guard lock(m_);
    auto known = by_token_.find(token);
    if (known == by_token_.end()) return;
    const Order was = known->second, now = next_++;
    // Moving the map node re-keys the session to the new order without rebuilding its Session.
    auto node = sessions_.extract(was);
    const Session& session = node.mapped();
    by_expiry_.erase({session.expires, was});
    by_expiry_.emplace(session.expires, now);
    auto& own = by_user_[session.user];
    own.erase(was);
    own.insert(now);
    known->second = now;
    node.key() = now;
    sessions_.insert(std::move(node));
}

void SessionBook::end(const std::string& token) {
    std::lock_guard lock(m_);
    auto known = by_token_.find(token);
    if (known == by_token_.end()) return;
    std::vector<std::string> ended;
    erase(known->second, ended);
}

std::size_t SessionBook::size() const {
    std::lock_guard lock(m_);
    return sessions_.size();
}

void SessionBook::erase(Order order, std::vector<std::string>& ended) {
    auto it = sessions_.find(order);
    if (it == sessions_.end()) return;
    Session& session = it->second;
    by_expiry_.erase({session.expires, order});
    by_token_.erase(session.token);
    if (auto own = by_user_.find(session.user); own != by_user_.end()) {
        own->second.erase(order);
        if (own->second.empty()) by_user_.erase(own);
    }
    // The token is moved out only after by_token_ has been erased by it, and before the map entry
    // goes.
    ended.push_back(std::move(session.token));
    sessions_.erase(it);
}

}  // namespace vexo::enterprise
