// What the request path remembers of credentials, so an accepted key or a live session costs no
// database call: the identity of each accepted key hash, and each user's organisation and role.
//
// Every change to keys or users made through the store calls invalidate(), which drops all of it
// at once; a lookup that started before a change can never store its stale answer afterwards
// (it carries the generation it began under). Entries also age out after kMaxAge, so an edit
// made to enterprise.db by another program reaches callers within that time.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "enterprise/store.hpp"

namespace vexo::enterprise {

class CredentialCache {
public:
    static constexpr std::chrono::seconds kMaxAge{10};

    // The generation a lookup begins under; hand it back to remember_*.
    std::uint64_t generation(const std::shared_ptr<sql::Connection>& conn);
    void invalidate();

    std::optional<Record> key(const std::shared_ptr<sql::Connection>& conn, const std::string& key_hash);
    void remember_key(const std::shared_ptr<sql::Connection>& conn, const std::string& key_hash, Record identity,
                      std::uint64_t began_under);

    // The user's (organisation, role), or none when not known here.
    std::optional<std::pair<std::string, std::string>> user(const std::shared_ptr<sql::Connection>& conn,
                                                            const std::string& user_id);
    void remember_user(const std::shared_ptr<sql::Connection>& conn, const std::string& user_id,
                       std::optional<std::pair<std::string, std::string>> org_role, std::uint64_t began_under);

private:
    using Clock = std::chrono::steady_clock;
    template <class T>
    struct Entry {
        T value;
        Clock::time_point stored;
    };
    // Drops everything when the store now works on another connection (a restored database).
    bool same_connection(const std::shared_ptr<sql::Connection>& conn);
    static bool fresh(Clock::time_point stored) { return Clock::now() - stored < kMaxAge; }

    std::mutex m_;
    std::uint64_t generation_ = 0;
    std::weak_ptr<sql::Connection> conn_;
    std::unordered_map<std::string, Entry<Record>> keys_;
    std::unordered_map<std::string, Entry<std::optional<std::pair<std::string, std::string>>>> users_;
};

}  // namespace vexo::enterprise
