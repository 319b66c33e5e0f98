#include "enterprise/audit.hpp"

#include "common/timestamp.hpp"

namespace vexo::enterprise {

namespace {

const char* const kEntryKeys[] = {"timestamp", "org_id", "user_id", "username", "action", "resource", "detail", "ip"};

// Same expression as the partial index, so the planner reads the index.
const char* const kRefused = "detail = 'unauthorized' OR detail GLOB 'forbidden (*'";

sql::Params args(std::vector<sql::Value> values) {
    sql::Params p;
    p.positional = std::move(values);
    return p;
}

bool is_given(const sql::Value& v) {
    if (std::holds_alternative<std::monostate>(v)) return false;
    if (auto* s = std::get_if<std::string>(&v)) return !s->empty();
    if (auto* i = std::get_if<std::int64_t>(&v)) return *i != 0;
    if (auto* d = std::get_if<double>(&v)) return *d != 0.0;
    return !std::get<sql::Blob>(v).bytes.empty();
}

std::int64_t delete_oldest(sql::Connection& conn, const std::string& where, std::int64_t n) {
    std::string sql = "DELETE FROM audit_log WHERE id IN (SELECT id FROM audit_log" + where + " ORDER BY id LIMIT ?)";
    return conn.execute(sql, args({n}))->rowcount();
}

std::string cell_text(const sql::Value& v) {
    if (auto* s = std::get_if<std::string>(&v)) return *s;
    if (auto* i = std::get_if<std::int64_t>(&v)) return std::to_string(*i);
    if (std::holds_alternative<std::monostate>(v)) return "None";
    if (auto* d = std::get_if<double>(&v)) return std::to_string(*d);
    return std::get<sql::Blob>(v).bytes;
}

void append_cell(std::string& out, std::string cell) {
    if (!cell.empty() && std::string_view("=+-@\t\r").find(cell[0]) != std::string_view::npos) cell.insert(0, "'");
    out += '"';
    for (char c : cell) {
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
}

}  // namespace

std::int64_t AuditLog::rows(const std::shared_ptr<sql::Connection>& conn) {
    if (counted_.lock() != conn || !rows_) {
        rows_ = std::get<std::int64_t>((*conn->execute("SELECT COUNT(*) FROM audit_log")->fetchone())[0]);
        counted_ = conn;
    }
    return *rows_;
}

void AuditLog::write(const std::shared_ptr<sql::Connection>& connection, const AuditEntry& e, std::int64_t cap) {
    sql::Connection& conn = *connection;
    sql::Connection::Transaction txn(conn);
    try {
        std::int64_t count = rows(connection);
        conn.execute(
            "INSERT INTO audit_log (timestamp, org_id, user_id, username, action, resource, detail, ip) "
            "VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
            args({timestamp::now_iso_utc(), e.org_id, e.user_id, e.username, e.action, e.resource, e.detail, e.ip}));
        ++count;
        if (cap >= 0 && count > cap) {
            count -= delete_oldest(conn, std::string(" WHERE ") + kRefused, count - cap);
            if (count > cap) count -= delete_oldest(conn, "", count - cap);
        }
        txn.commit();
        rows_ = count;
    } catch (...) {
        rows_.reset();
        throw;
    }
}

std::vector<Record> AuditLog::query(sql::Connection& conn, const sql::Value& action, const sql::Value& username,
                                    std::int64_t limit, std::int64_t offset) {
    std::string sql = "SELECT timestamp, org_id, user_id, username, action, resource, detail, ip FROM audit_log";
    sql::Params p;
    std::vector<std::string> conditions;
    if (is_given(action)) {
        conditions.push_back("action = ?");
        p.positional.push_back(action);
    }
    if (is_given(username)) {
        conditions.push_back("username = ?");
        p.positional.push_back(username);
    }
    for (std::size_t i = 0; i < conditions.size(); ++i) sql += (i ? " AND " : " WHERE ") + conditions[i];
    sql += " ORDER BY id DESC LIMIT ? OFFSET ?";
    p.positional.push_back(limit);
    p.positional.push_back(offset);
    std::vector<Record> out;
    for (auto& row : conn.execute(sql, p)->fetchall()) {
        Record r;
        for (std::size_t i = 0; i < row.size(); ++i) r.push_back({kEntryKeys[i], std::move(row[i])});
        out.push_back(std::move(r));
    }
    return out;
}

std::string audit_csv(const std::vector<Record>& entries) {
    std::string out = "timestamp,org_id,user_id,username,action,resource,detail,ip";
    for (const auto& entry : entries) {
        out += '\n';
        for (std::size_t i = 0; i < entry.size(); ++i) {
            if (i) out += ',';
            append_cell(out, cell_text(entry[i].value));
        }
    }
    return out;
}

}  // namespace vexo::enterprise
