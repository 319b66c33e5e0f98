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

// Deletes every chunk row of the document by plain SQL and commits at once, so each call becomes
// its own journal step.
void remove(vexo::sql::Connection& db, const std::string& id) {
    db.execute("DELETE FROM chunks WHERE doc_id = ?", positional({id}));
    db.commit();
}

// Flattens journal rows to "doc_id=text" in their given order, so one comparison checks which rows
// came back, with what text and in what order.
std::vector<std::string> ids_of(const auto& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.doc_id + "=" + r.text);
    return out;
}

// The journal nets out its entries after a position into rows removed and rows added, and reports
// where it stopped.
void net_changes() {
    auto db = fresh_db();
    check(chunk_log::last_seq(*db) == 0, "a new journal starts at 0");
    put(*db, "a", "one");
    put(*db, "b", "two");
    // Each new row draws one entry, so the mark is 2 here.
    const std::int64_t mark = chunk_log::last_seq(*db);
    put(*db, "c", "three");   // added after the mark
    put(*db, "a", "uno");     // replaced: old text removed, new row added
    put(*db, "d", "gone");    // added and removed within the stretch: nothing
    remove(*db, "d");
    remove(*db, "b");         // existed before: removed

    // After the mark come entries 3 to 8: c added, a's old row removed and new row added, d added
    // and removed, b removed. d cancels out and leaves nothing in the delta.
    auto delta = chunk_log::changes_after(*db, mark);
    check(!delta.needs_rebuild, "a kept stretch replays");
    check(ids_of(delta.removed) == std::vector<std::string>{"a=one", "b=two"}, "removed rows keep their old text");
    check(ids_of(delta.added) == std::vector<std::string>{"c=three", "a=uno"}, "added rows in row order");
    check(delta.to_seq == chunk_log::last_seq(*db), "the delta reaches the newest entry");
    // Asking from the newest entry gives an empty delta that needs no rebuild.
    check(chunk_log::changes_after(*db, delta.to_seq).empty(), "nothing after the newest entry");
}

void rebuild_signals() {
    auto db = fresh_db();
    put(*db, "a", "one");
    // After one put the newest entry is 1, so position 99 cannot come from this journal.
    check(chunk_log::changes_after(*db, 99).needs_rebuild, "a position past the journal belongs to other rows");
    db->execute("UPDATE chunks SET text = 'edited' WHERE doc_id = 'a'");
    db->commit();
    // An edit in place has no old and new row to hand over, so even a replay from the start asks
    // for a rebuild.
    check(chunk_log::changes_after(*db, 0).needs_rebuild, "an edited text cannot be replayed");

    auto pruned = fresh_db();
    put(*pruned, "a", "one");
    put(*pruned, "b", "two");
    put(*pruned, "c", "three");
    chunk_log::set_consumer_seq(*pruned, "index_file", 2);
    pruned->commit();
    // With the consumer at 2, prune drops entry 1 only. Positions 1 and 2 need entries 2 and 3
    // onward, which are kept. Position 0 needs the dropped entry 1.
    chunk_log::prune(*pruned);
    check(!chunk_log::changes_after(*pruned, 2).needs_rebuild, "a consumer at the pruned mark still replays");
    check(!chunk_log::changes_after(*pruned, 1).needs_rebuild, "the entry a consumer stands on is kept");
    check(chunk_log::changes_after(*pruned, 0).needs_rebuild, "a consumer behind the pruned entries rebuilds");
    check(chunk_log::consumer_seq(*pruned, "index_file") == 2, "a consumer's position is kept");
    // A consumer that never set a position gets an empty result, not 0.
    check(!chunk_log::consumer_seq(*pruned, "term_graph"), "an unknown consumer has no position");
}

// Lists the seq of every entry the journal still stores, ascending, to show what prune left.
std::vector<std::int64_t> kept_seqs(vexo::sql::Connection& db) {
    std::vector<std::int64_t> out;
    for (const auto& row : db.execute("SELECT seq FROM chunk_log ORDER BY seq")->fetchall())
        out.push_back(vexo::store::int_of(row[0]));
    return out;
}

// Two consumers at different positions: pruning keeps what the one behind still needs, and the
// one behind replays exactly the rows it lacks instead of rebuilding.
void consumers_at_different_positions() {
    auto db = fresh_db();
    for (const char* id : {"a", "b", "c", "d"}) put(*db, id, std::string("text ") + id);  // entries 1-4
    chunk_log::set_consumer_seq(*db, "index_file", 4);
    chunk_log::set_consumer_seq(*db, "term_graph", 2);
    db->commit();
    put(*db, "e", "text e");  // 5
    remove(*db, "b");         // 6
    // The lower of the two consumers, term_graph at 2, bounds the prune, so entry 1 goes and entry
    // 2 stays.
    chunk_log::prune(*db);
    check(kept_seqs(*db) == std::vector<std::int64_t>{2, 3, 4, 5, 6}, "pruned up to the one behind, its entry kept");
    auto behind = chunk_log::changes_after(*db, 2);
    // from_seq echoes the position asked for, and to_seq is the newest entry, 6.
    check(!behind.needs_rebuild && behind.from_seq == 2 && behind.to_seq == 6, "the one behind replays 3 to 6");
    check(ids_of(behind.removed) == std::vector<std::string>{"b=text b"}, "it loses b");
    // b came in at entry 2, which the consumer already has, so its removal shows. c and d come
    // from entries 3 and 4, and e from entry 5.
    check(ids_of(behind.added) == std::vector<std::string>{"c=text c", "d=text d", "e=text e"}, "it gains c, d, e");
    auto ahead = chunk_log::changes_after(*db, 4);
    check(!ahead.needs_rebuild && ids_of(ahead.removed) == std::vector<std::string>{"b=text b"} &&
              ids_of(ahead.added) == std::vector<std::string>{"e=text e"},
          "the one ahead replays 5 and 6");
    // Position 0 would need entry 1, which prune dropped.
    check(chunk_log::changes_after(*db, 0).needs_rebuild, "a position before the kept entries rebuilds");

    // Moving term_graph past index_file makes index_file, at 4, the lower bound for the next
    // prune.
    chunk_log::set_consumer_seq(*db, "term_graph", 6);
    db->commit();
    chunk_log::prune(*db);
    check(kept_seqs(*db) == std::vector<std::int64_t>{4, 5, 6}, "the one behind caught up: pruned to the other");
    check(!chunk_log::changes_after(*db, 4).needs_rebuild, "the one now behind still replays");
}

// Tags: drawn per entry, so two copies of one journal that went on apart differ at equal seq.
void tags() {
    auto db = fresh_db();
    check(chunk_log::tag_at(*db, 0) == std::string(), "no entry, no tag");
    put(*db, "a", "one");
    auto first = chunk_log::tag_at(*db, 1);
    // A tag is read back as 16 characters for 8 bytes.
    check(first && first->size() == 16, "an entry's tag is 8 random bytes");
    put(*db, "a", "uno");  // a replacement: the removal and the addition each draw one
    check(chunk_log::tag_at(*db, 2) != chunk_log::tag_at(*db, 3) && chunk_log::tag_at(*db, 2) != first,
          "every entry its own tag");
    // The journal ends at entry 3 here.
    check(!chunk_log::tag_at(*db, 9), "no tag for an entry not kept");

    // A journal from before the tags: the migration draws a new epoch and a tagged entry to stand on.
    auto old = fresh_db();
    put(*old, "a", "one");
    // Dropping the four triggers and the tag column after emptying the journal leaves a database
    // shaped as before tags.
    for (const char* name : {"chunk_log_added", "chunk_log_replaced", "chunk_log_removed", "chunk_log_edited"})
        old->execute(std::string("DROP TRIGGER ") + name);
    old->execute("DELETE FROM chunk_log");
    old->execute("ALTER TABLE chunk_log DROP COLUMN tag");
    old->commit();
    // The epoch is read before create migrates, so the two can be compared.
    const std::string epoch = chunk_log::epoch(*old);
    chunk_log::create(*old);
    check(chunk_log::epoch(*old) != epoch, "a new epoch");
    // Seq keeps counting past the deleted entry 1, so the migration's own entry is 2.
    check(chunk_log::last_seq(*old) == 2 && chunk_log::tag_at(*old, 2), "a tagged newest entry");
    check(chunk_log::changes_after(*old, 1).needs_rebuild == false && chunk_log::changes_after(*old, 1).empty(),
          "which changes no row");
    // create restored the triggers, so b's addition is journaled again, as entry 3.
    put(*old, "b", "two");
    check(chunk_log::tag_at(*old, 3).has_value() && chunk_log::tag_at(*old, 3)->size() == 16, "new entries are tagged");
}

void epochs() {
    auto db = fresh_db();
    std::string first = chunk_log::epoch(*db);
    check(first.size() == 32, "an epoch is 32 hex digits");
    // Calling create on a journal that already exists leaves its epoch as it was.
    chunk_log::create(*db);
    check(chunk_log::epoch(*db) == first, "opening again keeps the epoch");
    chunk_log::new_epoch(*db);
    db->commit();
    check(chunk_log::epoch(*db) != first, "a new epoch differs");
}

}  // namespace

// Each group records its failures without stopping. finish returns 1 if any check failed,
// otherwise prints the suite name and returns 0.
int main() {
    net_changes();
    rebuild_signals();
    consumers_at_different_positions();
    tags();
    epochs();
    return native_test::finish("chunk_log");
}
