// The chunk journal: what a consumer replays after any mix of adds, replacements and removals.
#include <string>
#include <vector>

#include "check.hpp"
#include "journal_fixture.hpp"
#include "store/chunk_log.hpp"
#include "store/sql_values.hpp"

namespace {

using vexo::store::positional;
namespace chunk_log = vexo::store::chunk_log;
using journal_fixture::fresh_db;
using journal_fixture::put;

void remove(vexo::sql::Connection& db, const std::string& id) {
    db.execute("DELETE FROM chunks WHERE doc_id = ?", positional({id}));
    db.commit();
}

std::vector<std::string> ids_of(const auto& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.doc_id + "=" + r.text);
    return out;
}

void net_changes() {
    auto db = fresh_db();
    check(chunk_log::last_seq(*db) == 0, "a new journal starts at 0");
    put(*db, "a", "one");
    put(*db, "b", "two");
    const std::int64_t mark = chunk_log::last_seq(*db);
    put(*db, "c", "three");   // added after the mark
    put(*db, "a", "uno");     // replaced: old text removed, new row added
    put(*db, "d", "gone");    // added and removed within the stretch: nothing
    remove(*db, "d");
    remove(*db, "b");         // existed before: removed

    auto delta = chunk_log::changes_after(*db, mark);
    check(!delta.needs_rebuild, "a kept stretch replays");
    check(ids_of(delta.removed) == std::vector<std::string>{"a=one", "b=two"}, "removed rows keep their old text");
    check(ids_of(delta.added) == std::vector<std::string>{"c=three", "a=uno"}, "added rows in row order");
    check(delta.to_seq == chunk_log::last_seq(*db), "the delta reaches the newest entry");
    check(chunk_log::changes_after(*db, delta.to_seq).empty(), "nothing after the newest entry");
}

void rebuild_signals() {
    auto db = fresh_db();
    put(*db, "a", "one");
    check(chunk_log::changes_after(*db, 99).needs_rebuild, "a position past the journal belongs to other rows");
    db->execute("UPDATE chunks SET text = 'edited' WHERE doc_id = 'a'");
    db->commit();
    check(chunk_log::changes_after(*db, 0).needs_rebuild, "an edited text cannot be replayed");

    auto pruned = fresh_db();
    put(*pruned, "a", "one");
    put(*pruned, "b", "two");
    chunk_log::set_consumer_seq(*pruned, "index_file", 1);
    pruned->commit();
    chunk_log::prune(*pruned);
    check(!chunk_log::changes_after(*pruned, 1).needs_rebuild, "a consumer at the pruned mark still replays");
    check(chunk_log::changes_after(*pruned, 0).needs_rebuild, "a consumer behind the pruned entries rebuilds");
    check(chunk_log::consumer_seq(*pruned, "index_file") == 1, "a consumer's position is kept");
    check(!chunk_log::consumer_seq(*pruned, "term_graph"), "an unknown consumer has no position");
}

void epochs() {
    auto db = fresh_db();
    std::string first = chunk_log::epoch(*db);
    check(first.size() == 32, "an epoch is 32 hex digits");
    chunk_log::create(*db);
    check(chunk_log::epoch(*db) == first, "opening again keeps the epoch");
    chunk_log::new_epoch(*db);
    db->commit();
    check(chunk_log::epoch(*db) != first, "a new epoch differs");
}

}  // namespace

int main() {
    net_changes();
    rebuild_signals();
    epochs();
    return native_test::finish("chunk_log");
}
