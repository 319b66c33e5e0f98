/*
 * Gets and sets single values of the project_config table through a shared connection. Reads go
 * through its reading call, and writes go through a transaction.
 */
#include "store/project_config.hpp"

namespace vexo::store {

std::optional<sql::Value> ProjectConfig::get(const sql::Value& key) {
    sql::Params params;
    params.positional = {key};
    auto row = conn_->reading([&](sql::Connection& reads) {
        return reads.execute("SELECT value FROM project_config WHERE key = ?", params)->fetchone();
    });
    if (!row) return std::nullopt;
    return (*row)[0];
}

void ProjectConfig::set(const sql::Value& key, const sql::Value& value) {
    sql::Params params;
    params.positional = {key, value};
    sql::Connection::Transaction txn(*conn_);
    conn_->execute("INSERT OR REPLACE INTO project_config (key, value) VALUES (?, ?)", params);
    // Commit comes only after the statement returns, so a failing statement never commits.
    txn.commit();
}

}  // namespace vexo::store
