/*
 * Implements the enterprise store over SQLite: it creates the schema, runs a one-time bootstrap
 * that makes a default organisation with an admin user and a key, authenticates API keys and
 * passwords, and manages users, keys and organisations. Input checks (role, text lengths, control
 * characters, password length) run before any transaction is opened, so refused input touches
 * nothing. Each write runs inside a sql::Connection::Transaction that the method commits itself,
 * and an Integrity error from a constraint is turned into a ValueError with a readable message.
 * Listings come back as Records that the records helper builds in column order.
 */
#include "enterprise/store.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "common/text.hpp"
#include "common/timestamp.hpp"
#include "store/sql_values.hpp"
#include "enterprise/audit.hpp"
#include "enterprise/credentials.hpp"

namespace vexo::enterprise {

// The accepted roles, in the order that is_role walks them and that create_user's error message
// lists them.
const char* const kRoles[3] = {"viewer", "editor", "admin"};

namespace {

// Every CREATE uses IF NOT EXISTS, so running the script on an existing file changes nothing. The
// DROP INDEX statements remove those three indexes from a file that has them and do nothing
// otherwise.
const char* const kSchema = R"sql(
CREATE TABLE IF NOT EXISTS organizations (
    org_id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    created_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS users (
    user_id TEXT PRIMARY KEY,
    org_id TEXT NOT NULL REFERENCES organizations(org_id),
    username TEXT UNIQUE NOT NULL,
    password_hash TEXT NOT NULL,
    salt TEXT NOT NULL,
    role TEXT NOT NULL DEFAULT 'viewer',
    created_at TEXT NOT NULL,
    last_login TEXT
);
CREATE TABLE IF NOT EXISTS api_keys (
    key_hash TEXT PRIMARY KEY,
    key_prefix TEXT NOT NULL,
    org_id TEXT NOT NULL REFERENCES organizations(org_id),
    user_id TEXT NOT NULL REFERENCES users(user_id),
    name TEXT NOT NULL,
    permissions TEXT,
    created_at TEXT NOT NULL,
    last_used TEXT,
    revoked INTEGER DEFAULT 0
);
CREATE TABLE IF NOT EXISTS audit_log (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    timestamp TEXT NOT NULL,
    org_id TEXT,
    user_id TEXT,
    username TEXT,
    action TEXT NOT NULL,
    resource TEXT,
    detail TEXT,
    ip TEXT,
    role TEXT
);
CREATE INDEX IF NOT EXISTS idx_audit_ts ON audit_log(timestamp);
CREATE INDEX IF NOT EXISTS idx_audit_action ON audit_log(action);
CREATE INDEX IF NOT EXISTS idx_api_keys_prefix ON api_keys(key_prefix);
DROP INDEX IF EXISTS idx_audit_refused;
DROP INDEX IF EXISTS idx_audit_reads;
DROP INDEX IF EXISTS idx_audit_unchanging;
)sql";

// Wraps a string as a SQL text value, for binding in store::positional.
sql::Value text(std::string s) { return sql::Value(std::move(s)); }

// True only for a non-empty string. Null, numbers and "" all count as no filter in list_users and
// list_api_keys.
bool has_text(const sql::Value& v) {
    auto* s = std::get_if<std::string>(&v);
    return s && !s->empty();
}

// Text form of a value in an error message, as Python's str() shows it.
std::string shown(const sql::Value& v) {
    if (auto* s = std::get_if<std::string>(&v)) return *s;
    if (auto* i = std::get_if<std::int64_t>(&v)) return std::to_string(*i);
    if (std::holds_alternative<std::monostate>(v)) return "None";
    // std::to_string prints six decimals, so 1.5 shows as "1.500000".
    if (auto* d = std::get_if<double>(&v)) return std::to_string(*d);
    // Every remaining alternative shows as b'', whatever it holds.
    return "b''";
}

// Pairs the i-th key with the i-th column of each fetched row, so keys must list the columns in
// SELECT order. The field named bool_key gets as_bool set: list_api_keys marks "revoked" this way.
std::vector<Record> records(sql::Cursor& cur, std::initializer_list<const char*> keys,
                            const char* bool_key = nullptr) {
    std::vector<Record> out;
    for (auto& row : cur.fetchall()) {
        Record r;
        std::size_t i = 0;
        for (const char* k : keys) {
            r.push_back({k, row[i], bool_key && std::string_view(k) == bool_key});
            ++i;
        }
        out.push_back(std::move(r));
    }
    return out;
}

// Returns empty when the variable is unset or empty, so choose_admin_password can then refuse. A
// named file that cannot be opened throws instead of falling through.
std::string fallback_admin_password() {
    // The deployment supplies the fallback as a file (a mounted secret), never as a built-in.
    const char* file = std::getenv("VEXO_ADMIN_PASSWORD_FILE");
    if (!file || !*file) return {};
    std::ifstream in(file, std::ios::binary);
    if (!in) throw std::runtime_error(std::string("cannot read VEXO_ADMIN_PASSWORD_FILE: ") + file);
    std::string password((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    while (!password.empty() && (password.back() == '\n' || password.back() == '\r')) password.pop_back();
    return password;
}

// Precedence runs from a non-empty given password, to VEXO_ADMIN_PASSWORD, to the file. Whichever
// source wins, its length is checked the same way.
std::string choose_admin_password(const std::optional<std::string>& given) {
    std::string password;
    if (given && !given->empty()) {
        password = *given;
    } else if (const char* env = std::getenv("VEXO_ADMIN_PASSWORD"); env && *env) {
        password = env;
    } else {
        password = fallback_admin_password();
        if (password.empty())
            throw ValueError(
                "No admin password: send one, or set VEXO_ADMIN_PASSWORD or VEXO_ADMIN_PASSWORD_FILE");
    }
    check_password_length(password);
    return password;
}

// Counts every byte that is not a UTF-8 continuation byte (10xxxxxx). For example, "é" is bytes
// 0xC3 0xA9 and counts as 1, while "abc" counts as 3.
std::size_t code_points(const std::string& s) {
    std::size_t n = 0;
    for (unsigned char c : s) n += (c & 0xC0) != 0x80;
    return n;
}

}  // namespace

void check_text_length(const sql::Value& value, std::size_t max, const std::string& what) {
    auto* s = std::get_if<std::string>(&value);
    // The byte-size test comes first because code points never outnumber bytes: a text of at most
    // max bytes passes without being counted. Values that are not strings always pass.
    if (s && s->size() > max && code_points(*s) > max)
        throw ValueError(what + " must be at most " + std::to_string(max) + " characters");
}

// Length is checked before control characters. A value that is not a string (a null, for example)
// passes both checks.
void check_new_name(const sql::Value& value, const std::string& what) {
    check_text_length(value, kMaxNameChars, what);
    if (auto* s = std::get_if<std::string>(&value))
        if (auto problem = text::control_character_problem(what, *s)) throw ValueError(*problem);
}

void check_password_length(const std::string& password) {
    // Measured in code points, not bytes: twelve two-byte characters pass, and eleven ASCII
    // characters fail.
    if (code_points(password) < kMinPasswordChars)
        throw ValueError("Password must be at least " + std::to_string(kMinPasswordChars) + " characters");
}

// Only an exact, case-sensitive text match is a role. A null or an integer never is.
bool is_role(const sql::Value& role) {
    auto* s = std::get_if<std::string>(&role);
    if (!s) return false;
    for (const char* r : kRoles)
        if (*s == r) return true;
    return false;
}

std::shared_ptr<sql::Connection> Store::open(const std::string& data_dir) {
    // SQLite would create the file but not its directory; a missing directory is an error.
    std::error_code ec;
    if (!std::filesystem::is_directory(data_dir, ec))
        throw sql::Error(sql::ErrorKind::Operational, "unable to open database file");
    auto path = (std::filesystem::path(data_dir) / "enterprise.db").string();
    auto conn = sql::Connection::open(path);
    conn->execute("PRAGMA journal_mode=WAL")->fetchall();
    conn->execute("PRAGMA foreign_keys=ON")->fetchall();
    // Every audited request commits twice (the key's stamp, the audit row). In WAL mode NORMAL
    // syncs at checkpoints instead of at every commit: the file never corrupts, and a power cut
    // can lose only the last moments of stamps and rows. Ten times fewer microseconds a request.
    conn->execute("PRAGMA synchronous=NORMAL")->fetchall();
    // A temporary Store exists only to create the tables; the caller gets the connection.
    Store(conn).create_tables();
    return conn;
}

void Store::create_tables() {
    // The base schema is created first, the audit schema second, and then one commit covers both.
    conn_->executescript(kSchema);
    create_audit_schema(*conn_);
    conn_->commit();
}

// LIMIT 1 stops at the first row: only whether any user exists matters.
bool Store::has_any_user() { return conn_->execute("SELECT 1 FROM users LIMIT 1")->fetchone().has_value(); }

bool Store::is_user(const std::string& username) {
    return conn_->execute("SELECT 1 FROM users WHERE username = ?", store::positional({text(username)}))
        ->fetchone()
        .has_value();
}

bool Store::was_bootstrapped() {
    // A missing row or a value that is not an integer counts as unmarked. The answer then depends
    // only on whether a user exists.
    auto row = conn_->execute("PRAGMA user_version")->fetchone();
    auto* mark = row ? std::get_if<std::int64_t>(&(*row)[0]) : nullptr;
    // Only the kBootstrappedMark bit is tested. For example, a user_version of 3 counts as set up,
    // and 2 does not.
    return (mark && (*mark & kBootstrappedMark)) || has_any_user();
}

std::optional<Record> Store::bootstrap(const std::optional<std::string>& admin_password) {
    // The password is chosen and hashed before the guard is taken, so the slow derivation holds
    // nothing. When no password source exists, this throws even on a database that is already set
    // up, before the none answer is reached.
    std::string password = choose_admin_password(admin_password);
    auto [hash_hex, salt_hex] = hash_password(password, random_bytes(kSaltBytes));
    std::string now = timestamp::now_iso_utc();
    std::string user_id = new_user_id();
    std::string key = new_api_key("default");
    std::string prefix = key_prefix(key);

    // Tested again under the guard: of two overlapping first runs, the second finds the first's
    // rows and answers like every later call.
    sql::Connection::Transaction txn(*conn_);
    if (was_bootstrapped()) return std::nullopt;
    // OR IGNORE keeps an existing "default" organisation instead of failing on its primary key.
    conn_->execute("INSERT OR IGNORE INTO organizations (org_id, name, created_at) VALUES (?, ?, ?)",
                   store::positional({text("default"), text("Default Organization"), text(now)}));
    conn_->execute(
        "INSERT INTO users (user_id, org_id, username, password_hash, salt, role, created_at) "
        "VALUES (?, ?, ?, ?, ?, ?, ?)",
        store::positional({text(user_id), text("default"), text("admin"), text(hash_hex), text(salt_hex), text("admin"),
              text(now)}));
    conn_->execute("INSERT INTO api_keys (key_hash, key_prefix, org_id, user_id, name, created_at) "
                   "VALUES (?, ?, ?, ?, ?, ?)",
                   store::positional({text(hash_api_key(key)), text(prefix), text("default"), text(user_id),
                         text("bootstrap"), text(now)}));
    // This sets user_version to the mark as a whole, inside the same transaction, so the mark and
    // the rows commit together.
    conn_->execute("PRAGMA user_version = " + std::to_string(kBootstrappedMark));
    txn.commit();
    // Only the hash of the key was stored, so this is the one place the plain key is ever
    // returned.
    return Record{{"org_id", text("default")},
                  {"user_id", text(user_id)},
                  {"username", text("admin")},
                  {"api_key", text(key)},
                  {"key_prefix", text(prefix)}};
}

std::optional<Record> Store::authenticate_key(const std::string& api_key) {
    std::string key_hash = hash_api_key(api_key);
    sql::Connection::Transaction txn(*conn_);
    // The join means a key whose user row is gone matches nothing. The role comes from the user
    // row, so a role change applies at the key's next use.
    auto row = conn_->execute(
                        "SELECT k.key_hash, k.org_id, k.user_id, k.revoked, u.username, u.role "
                        "FROM api_keys k JOIN users u ON k.user_id = u.user_id WHERE k.key_hash = ?",
                        store::positional({text(key_hash)}))
                   ->fetchone();
    if (!row) return std::nullopt;
    // Only a zero or a null flag (the column has no NOT NULL) is an active key.
    const sql::Value& revoked = (*row)[3];
    auto* flag = std::get_if<std::int64_t>(&revoked);
    if (!std::holds_alternative<std::monostate>(revoked) && !(flag && *flag == 0)) return std::nullopt;
    // The last_used stamp is written in the same transaction as the lookup that approved the key.
    conn_->execute("UPDATE api_keys SET last_used = ? WHERE key_hash = ?",
                   store::positional({text(timestamp::now_iso_utc()), text(key_hash)}));
    txn.commit();
    return Record{{"org_id", (*row)[1]}, {"user_id", (*row)[2]}, {"username", (*row)[4]}, {"role", (*row)[5]}};
}

std::optional<Record> Store::authenticate_password(const sql::Value& username, const std::string& password) {
    // The lookup runs outside any transaction. Only the last_login stamp below takes the guard.
    auto row = conn_->execute("SELECT user_id, org_id, password_hash, salt, role FROM users WHERE username = ?",
                              store::positional({username}))
                   ->fetchone();
    if (!row) {
        // The same derivation for a name that no row holds, so the answer's time tells nothing
        // about which names exist.
        verify_password(password, std::string(64, '0'), std::string(64, '0'));
        return std::nullopt;
    }
    // The slow derivation runs without the connection held, so sign-ins never stall requests.
    if (!verify_password(password, store::text_of((*row)[2]), store::text_of((*row)[3]))) return std::nullopt;
    sql::Connection::Transaction txn(*conn_);
    conn_->execute("UPDATE users SET last_login = ? WHERE user_id = ?",
                   store::positional({text(timestamp::now_iso_utc()), (*row)[0]}));
    txn.commit();
    // The username is returned as the caller gave it, and it matched the row exactly.
    return Record{{"user_id", (*row)[0]}, {"org_id", (*row)[1]}, {"username", username}, {"role", (*row)[4]}};
}

std::optional<std::pair<std::string, std::string>> Store::user_org_role(const std::string& user_id) {
    auto row = conn_->execute("SELECT org_id, role FROM users WHERE user_id = ?", store::positional({text(user_id)}))->fetchone();
    if (!row) return std::nullopt;
    // text_of turns both columns into plain strings for the caller.
    return std::make_pair(store::text_of((*row)[0]), store::text_of((*row)[1]));
}

Record Store::create_user(const sql::Value& username, const std::string& password, const sql::Value& role,
                          const sql::Value& org_id) {
    // Validation order is role, password, username, then organisation id. All of it runs before
    // the salted hash is computed.
    if (!is_role(role))
        throw ValueError("Invalid role: " + shown(role) + ". Must be one of ('viewer', 'editor', 'admin')");
    check_password_length(password);
    check_new_name(username, "Username");
    check_text_length(org_id, kMaxNameChars, "Organization id");
    std::string now = timestamp::now_iso_utc();
    std::string user_id = new_user_id();
    auto [hash_hex, salt_hex] = hash_password(password, random_bytes(kSaltBytes));
    try {
        sql::Connection::Transaction txn(*conn_);
        conn_->execute(
            "INSERT INTO users (user_id, org_id, username, password_hash, salt, role, created_at) "
            "VALUES (?, ?, ?, ?, ?, ?, ?)",
            store::positional({text(user_id), org_id, username, text(hash_hex), text(salt_hex), role, text(now)}));
        txn.commit();
    } catch (const sql::Error& e) {
        // Only Integrity errors are rewritten into "already exists". Every other kind propagates
        // unchanged.
        if (e.kind != sql::ErrorKind::Integrity) throw;
        throw ValueError("Username '" + shown(username) + "' already exists");
    }
    return Record{{"user_id", text(user_id)}, {"username", username}, {"role", role}, {"org_id", org_id}};
}

std::vector<Record> Store::list_users(const sql::Value& org_id) {
    const char* cols = "SELECT user_id, org_id, username, role, created_at, last_login FROM users";
    // An empty or null org_id lists every organisation's users.
    auto cur = has_text(org_id) ? conn_->execute(std::string(cols) + " WHERE org_id = ?", store::positional({org_id}))
                                : conn_->execute(cols);
    return records(*cur, {"user_id", "org_id", "username", "role", "created_at", "last_login"});
}

bool Store::delete_user(const sql::Value& user_id) {
    // The schema lets no key row outlive its user, so the user's keys go with the user: nothing
    // could authenticate with them or list them afterwards anyway.
    sql::Connection::Transaction txn(*conn_);
    // Runs first inside the transaction, so LastAdmin is thrown before either DELETE executes.
    keep_an_admin(user_id);
    conn_->execute("DELETE FROM api_keys WHERE user_id = ?", store::positional({user_id}));
    auto cur = conn_->execute("DELETE FROM users WHERE user_id = ?", store::positional({user_id}));
    // False when no user row had that id; the key DELETE then matched nothing either.
    bool removed = cur->rowcount() > 0;
    txn.commit();
    return removed;
}

bool Store::update_user_role(const sql::Value& user_id, const sql::Value& role) {
    if (!is_role(role)) throw ValueError("Invalid role: " + shown(role));
    sql::Connection::Transaction txn(*conn_);
    // Only a change away from admin needs the check. std::get cannot throw here because is_role
    // has already proved the role is a string.
    if (std::get<std::string>(role) != "admin") keep_an_admin(user_id);
    auto cur = conn_->execute("UPDATE users SET role = ? WHERE user_id = ?", store::positional({role, user_id}));
    bool matched = cur->rowcount() > 0;
    txn.commit();
    return matched;
}

void Store::keep_an_admin(const sql::Value& user_id) {
    // One query returns both values: the target's role (null when no such user exists) and the
    // number of admins.
    auto row = conn_->execute(
                        "SELECT (SELECT role FROM users WHERE user_id = ?), "
                        "(SELECT COUNT(*) FROM users WHERE role = 'admin')",
                        store::positional({user_id}))
                   ->fetchone();
    auto* role = std::get_if<std::string>(&(*row)[0]);
    // Throws only when the target is an admin and is at most the only one. For example, with two
    // admins the count is 2 and the change goes ahead.
    if (role && *role == "admin" && std::get<std::int64_t>((*row)[1]) <= 1)
        throw LastAdmin("This is the last admin: make another user admin first, so someone can still manage users");
}

Record Store::create_api_key(const sql::Value& user_id, const sql::Value& name, const sql::Value& org_id,
                             const sql::Value& permissions_json) {
    check_new_name(name, "Key name");
    check_text_length(org_id, kMaxNameChars, "Organization id");
    check_text_length(user_id, kMaxNameChars, "User id");
    check_text_length(permissions_json, kMaxPermissionsChars, "Permissions");
    // The new key is built from org_id's text. Like in bootstrap, only its hash and prefix are
    // stored.
    std::string key = new_api_key(store::text_of(org_id));
    std::string prefix = key_prefix(key);
    sql::Connection::Transaction txn(*conn_);
    conn_->execute(
        "INSERT INTO api_keys (key_hash, key_prefix, org_id, user_id, name, permissions, created_at) "
        "VALUES (?, ?, ?, ?, ?, ?, ?)",
        store::positional({text(hash_api_key(key)), text(prefix), org_id, user_id, name, permissions_json,
              text(timestamp::now_iso_utc())}));
    txn.commit();
    return Record{{"api_key", text(key)}, {"prefix", text(prefix)}, {"name", name}};
}

std::vector<Record> Store::list_api_keys(const sql::Value& org_id) {
    std::string sql =
        "SELECT k.key_prefix, k.org_id, k.user_id, k.name, k.created_at, k.last_used, k.revoked, u.username "
        "FROM api_keys k JOIN users u ON k.user_id = u.user_id";
    auto cur = has_text(org_id) ? conn_->execute(sql + " WHERE k.org_id = ?", store::positional({org_id})) : conn_->execute(sql);
    // "revoked" is flagged as_bool so the caller sees it as a boolean.
    return records(*cur, {"prefix", "org_id", "user_id", "name", "created_at", "last_used", "revoked", "username"},
                   "revoked");
}

bool Store::revoke_api_key(const sql::Value& key_prefix) {
    sql::Connection::Transaction txn(*conn_);
    // Every key sharing the prefix is revoked. The result is true when at least one row matched.
    auto cur = conn_->execute("UPDATE api_keys SET revoked = 1 WHERE key_prefix = ?", store::positional({key_prefix}));
    bool matched = cur->rowcount() > 0;
    txn.commit();
    return matched;
}

Record Store::create_org(const sql::Value& org_id, const sql::Value& name) {
    check_new_name(org_id, "Organization id");
    check_new_name(name, "Organization name");
    std::string now = timestamp::now_iso_utc();
    try {
        sql::Connection::Transaction txn(*conn_);
        conn_->execute("INSERT INTO organizations (org_id, name, created_at) VALUES (?, ?, ?)",
                       store::positional({org_id, name, text(now)}));
        txn.commit();
    } catch (const sql::Error& e) {
        if (e.kind != sql::ErrorKind::Integrity) throw;
        // A null name breaks the NOT NULL constraint rather than the primary key, so it gets its
        // own message.
        if (std::holds_alternative<std::monostate>(name)) throw ValueError("Organization name is required");
        throw ValueError("Organization '" + shown(org_id) + "' already exists");
    }
    return Record{{"org_id", org_id}, {"name", name}, {"created_at", text(now)}};
}

std::vector<Record> Store::list_orgs() {
    auto cur = conn_->execute("SELECT org_id, name, created_at FROM organizations");
    return records(*cur, {"org_id", "name", "created_at"});
}

Record Store::get_stats() {
    // Each count runs as its own query. A result that is not an integer would make std::get throw.
    auto count = [&](const char* sql) {
        auto row = conn_->execute(sql)->fetchone();
        return std::get<std::int64_t>((*row)[0]);
    };
    return Record{{"users", count("SELECT COUNT(*) FROM users")},
                  {"active_api_keys", count("SELECT COUNT(*) FROM api_keys WHERE revoked = 0")},
                  {"organizations", count("SELECT COUNT(*) FROM organizations")},
                  {"audit_entries", count("SELECT COUNT(*) FROM audit_log")}};
}

}  // namespace vexo::enterprise
