// The project_config table of corpus.db: one text value per key, replaced on every write.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "store/sqlite.hpp"

namespace vexo::store {

class ProjectConfig {
public:
    explicit ProjectConfig(std::shared_ptr<sql::Connection> conn) : conn_(std::move(conn)) {}

    // The stored value as the database returns it, or none when the key has no row; read from
    // the last commit, without waiting for another thread's write.
    std::optional<sql::Value> get(const sql::Value& key);
    // Insert-or-replace and commit; rolled back when the statement fails (a null value, for one),
    // so the earlier value stays and nothing is left pending on the connection.
    void set(const sql::Value& key, const sql::Value& value);

private:
    std::shared_ptr<sql::Connection> conn_;
};

}  // namespace vexo::store
