// A journaled `chunks` table in memory, for the tests of what replays the journal.
#pragma once

#include <memory>
#include <string>

#include "store/chunk_log.hpp"
#include "store/sql_values.hpp"

namespace journal_fixture {

inline std::shared_ptr<vexo::sql::Connection> fresh_db() {
    auto db = vexo::sql::Connection::open(":memory:");
    db->execute("CREATE TABLE chunks (doc_id TEXT PRIMARY KEY, title TEXT NOT NULL, text TEXT NOT NULL)");
    db->commit();
    vexo::store::chunk_log::create(*db);
    return db;
}

// Adds or replaces one row, committed.
inline void put(vexo::sql::Connection& db, const std::string& id, const std::string& text) {
    db.execute("INSERT OR REPLACE INTO chunks (doc_id, title, text) VALUES (?, '', ?)",
               vexo::store::positional({id, text}));
    db.commit();
}

}  // namespace journal_fixture
