// A plain SQLite handle for backup and restore, which need the raw connection (VACUUM INTO, the
// backup API, per-connection switches); the stores' own connections are never touched.
#pragma once

#include <sqlite3.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace vexo::enterprise::backup {

class Db {
public:
    static constexpr int kBusyTimeoutMs = 30000;  // a long index write may hold corpus.db

    Db(const std::string& path, int flags, const char* vfs = nullptr) {
        int rc = sqlite3_open_v2(path.c_str(), &db_, flags | SQLITE_OPEN_FULLMUTEX, vfs);
        if (rc != SQLITE_OK) {
            std::string msg = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
            sqlite3_close_v2(db_);
            db_ = nullptr;
            throw std::runtime_error(path + ": " + msg);
        }
        sqlite3_busy_timeout(db_, kBusyTimeoutMs);
    }
    ~Db() { sqlite3_close_v2(db_); }
    Db(const Db&) = delete;
    Db& operator=(const Db&) = delete;
    sqlite3* get() const { return db_; }

    void exec(const std::string& sql) {
        char* err = nullptr;
        if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
            std::string msg = err ? err : sqlite3_errmsg(db_);
            sqlite3_free(err);
            throw std::runtime_error(msg);
        }
    }
    // Runs a statement (its one parameter bound to `bind`, when given), calling `row` for each row.
    void each_row(const std::string& sql, const std::function<void(sqlite3_stmt*)>& row, const std::string& bind = {}) {
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK)
            throw std::runtime_error(sqlite3_errmsg(db_));
        std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> guard(stmt, sqlite3_finalize);
        if (!bind.empty()) sqlite3_bind_text(stmt, 1, bind.c_str(), -1, SQLITE_TRANSIENT);
        int rc;
        while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) row(stmt);
        if (rc != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db_));
    }
    // The first column of every row of a statement, as text.
    std::vector<std::string> column(const std::string& sql, const std::string& bind = {}) {
        std::vector<std::string> out;
        each_row(sql, [&](sqlite3_stmt* stmt) {
            auto* text = sqlite3_column_text(stmt, 0);
            out.emplace_back(text ? reinterpret_cast<const char*>(text) : "");
        }, bind);
        return out;
    }
    std::string pragma(const std::string& name) {
        auto rows = column("PRAGMA " + name);
        return rows.empty() ? std::string() : rows[0];
    }
    long pragma_number(const std::string& name) {
        std::string text = pragma(name);
        return text.empty() ? 0 : std::stol(text);
    }

private:
    sqlite3* db_ = nullptr;
};

}  // namespace vexo::enterprise::backup
