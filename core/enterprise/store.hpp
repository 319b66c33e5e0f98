// The enterprise store over enterprise.db: organisations, users, API keys and the audit log.
//
// Every operation runs under the connection's transaction guard and commits or rolls back its
// own work, so a failing statement never leaves half an operation pending for the next commit
// of another thread. Results are records: named values in the order the caller shows them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "store/sqlite.hpp"

namespace vexo::enterprise {

struct Field {
    std::string key;
    sql::Value value;
    bool as_bool = false;  // an integer column the caller sees as a boolean
};
using Record = std::vector<Field>;

struct Identity {
    std::string user_id, org_id, username, role;
};

// A store operation refused on the caller's input (the host's value error).
class ValueError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// A change that would leave no admin able to sign in (HTTP 409).
class LastAdmin : public ValueError {
public:
    using ValueError::ValueError;
};

extern const char* const kRoles[3];

// PRAGMA user_version bit that records a completed first-run set-up in the file itself, so the
// set-up stays closed after a restart even when every user has been deleted since. No other bit
// is ours.
inline constexpr std::int64_t kBootstrappedMark = 1;

// The longest texts the store takes, in code points: ids and names (organisation id and name,
// user id and name, key name) and a key's permissions as JSON; a key's prefix has its fixed
// length (kKeyPrefixChars). The store's operations refuse longer ones, and a restore refuses an
// archive that holds one: every listing then answers in a size bounded by its rows.
inline constexpr std::size_t kMaxNameChars = 256;
inline constexpr std::size_t kMaxPermissionsChars = 16384;
// ValueError("<what> must be at most <max> characters") for a text longer than max code points.
void check_text_length(const sql::Value& value, std::size_t max, const std::string& what);
// A name a caller gives to what it creates: at most kMaxNameChars, and no control characters.
void check_new_name(const sql::Value& value, const std::string& what);

// Passwords shorter than this (in characters) are refused when a user or the first admin is made.
inline constexpr std::size_t kMinPasswordChars = 12;
void check_password_length(const std::string& password);

bool is_role(const sql::Value& role);

class Store {
public:
    // Opens enterprise.db in data_dir (the directory must exist), switches on write-ahead logging
    // and foreign keys, and creates the schema when missing.
    static std::shared_ptr<sql::Connection> open(const std::string& data_dir);
    explicit Store(std::shared_ptr<sql::Connection> conn) : conn_(std::move(conn)) {}

    void create_tables();
    bool has_any_user();
    bool is_user(const std::string& username);
    // True once a bootstrap has run on this database file, or when it holds users.
    bool was_bootstrapped();

    // The first-run set-up; none when the database was set up already (answers once, ever).
    std::optional<Record> bootstrap(const std::optional<std::string>& admin_password);

    std::optional<Record> authenticate_key(const std::string& api_key);
    std::optional<Record> authenticate_password(const sql::Value& username, const std::string& password);
    // The user's current (organisation, role) as text, or none when the user is gone.
    std::optional<std::pair<std::string, std::string>> user_org_role(const std::string& user_id);

    Record create_user(const sql::Value& username, const std::string& password, const sql::Value& role,
                       const sql::Value& org_id);
    std::vector<Record> list_users(const sql::Value& org_id);
    bool delete_user(const sql::Value& user_id);
    bool update_user_role(const sql::Value& user_id, const sql::Value& role);

    Record create_api_key(const sql::Value& user_id, const sql::Value& name, const sql::Value& org_id,
                          const sql::Value& permissions_json);
    std::vector<Record> list_api_keys(const sql::Value& org_id);
    bool revoke_api_key(const sql::Value& key_prefix);
    Record create_org(const sql::Value& org_id, const sql::Value& name);
    std::vector<Record> list_orgs();

    Record get_stats();

    std::shared_ptr<sql::Connection> connection() const { return conn_; }

private:
    // Refuses to take the admin role from user_id when no other admin would be left (in txn).
    void keep_an_admin(const sql::Value& user_id);
    std::shared_ptr<sql::Connection> conn_;
};

}  // namespace vexo::enterprise
