// The audit log: one row per audited request, newest first when read, capped in size.
//
// At the cap a write drops the oldest rows of refused requests before any other row, so a flood
// of failed requests churns only its own rows and cannot push out the trail of authenticated
// work. The partial index idx_audit_refused finds those rows without a scan.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "enterprise/store.hpp"

namespace vexo::enterprise {

struct AuditEntry {
    sql::Value action, resource, detail, org_id, user_id, username, ip;
};

class AuditLog {
public:
    // Inserts the row, then trims the log to `cap` rows (a negative cap keeps everything).
    void write(const std::shared_ptr<sql::Connection>& conn, const AuditEntry& entry, std::int64_t cap);
    std::vector<Record> query(sql::Connection& conn, const sql::Value& action, const sql::Value& username,
                              std::int64_t limit, std::int64_t offset);

private:
    std::int64_t rows(const std::shared_ptr<sql::Connection>& conn);
    // Row count of the log, known after the first write; kept per connection (a replaced
    // connection is counted afresh) and forgotten when a write fails, so a rolled-back insert
    // never skews it.
    std::weak_ptr<sql::Connection> counted_;
    std::optional<std::int64_t> rows_;
};

// The CSV export: header line, one quoted line per entry, lines joined by "\n". A cell that
// starts with = + - @ tab or CR gets a leading apostrophe, so no spreadsheet runs it as a formula.
std::string audit_csv(const std::vector<Record>& entries);

}  // namespace vexo::enterprise
