/*
 * Caches API-key identities and user organisation and role pairs for one database connection, all
 * under one mutex. Every lookup and store first compares the connection, and a different one
 * empties both maps and bumps the generation. Callers take generation() before querying and pass
 * it back as began_under, so results read across an invalidate are dropped.
 */
#include "enterprise/credential_cache.hpp"

namespace vexo::enterprise {

std::uint64_t CredentialCache::generation(const std::shared_ptr<sql::Connection>& conn) {
    std::lock_guard lock(m_);
    same_connection(conn);
    return generation_;
}

void CredentialCache::invalidate() {
    std::lock_guard lock(m_);
    ++generation_;
    keys_.clear();
    users_.clear();
}

bool CredentialCache::same_connection(const std::shared_ptr<sql::Connection>& conn) {
    // conn_ is weak, so an expired earlier connection reads as null and counts as different,
    // resetting the cache.
    if (conn_.lock() == conn) return true;
    ++generation_;
    keys_.clear();
    users_.clear();
    conn_ = conn;
    return false;
}

std::optional<Record> CredentialCache::key(const std::shared_ptr<sql::Connection>& conn, const std::string& key_hash) {
    std::lock_guard lock(m_);
    if (!same_connection(conn)) return std::nullopt;
    auto it = keys_.find(key_hash);
    if (it == keys_.end() || !fresh(it->second.stored)) return std::nullopt;
    return it->second.value;
}

void CredentialCache::remember_key(const std::shared_ptr<sql::Connection>& conn, const std::string& key_hash,
                                   Record identity, std::uint64_t began_under) {
    std::lock_guard lock(m_);
    // A query that began under generation 3 and finished after an invalidate (now 4) is not
    // stored.
    if (!same_connection(conn) || began_under != generation_) return;
    keys_[key_hash] = {std::move(identity), Clock::now()};
}

std::optional<std::pair<std::string, std::string>> CredentialCache::user(const std::shared_ptr<sql::Connection>& conn,
                                                                         const std::string& user_id) {
    std::lock_guard lock(m_);
    if (!same_connection(conn)) return std::nullopt;
    auto it = users_.find(user_id);
    if (it == users_.end() || !fresh(it->second.stored) || !it->second.value) return std::nullopt;
    return it->second.value;
}

void CredentialCache::remember_user(const std::shared_ptr<sql::Connection>& conn, const std::string& user_id,
                                    std::optional<std::pair<std::string, std::string>> org_role,
                                    std::uint64_t began_under) {
    std::lock_guard lock(m_);
    // A user with no organisation is never cached, so each lookup queries again.
    if (!same_connection(conn) || began_under != generation_ || !org_role) return;
    users_[user_id] = {std::move(org_role), Clock::now()};
}

}  // namespace vexo::enterprise
