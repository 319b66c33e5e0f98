// Replay or rebuild: what an index at a given position needs to equal the rows, and when its
// file is due again.
#include <unistd.h>

#include <string>
#include <vector>

#include "check.hpp"
#include "journal_fixture.hpp"
#include "store/chunk_log.hpp"
#include "store/index_sync.hpp"
#include "store/sql_values.hpp"

namespace {

using vexo::store::positional;
namespace chunk_log = vexo::store::chunk_log;
using journal_fixture::fresh_db;
using journal_fixture::put;
namespace sync = vexo::store::index_sync;

// The journal's current position: its epoch, its last entry number and that entry's tag. value()
// throws std::bad_optional_access if tag_at finds no tag, so this is called only after puts.
sync::Position now(vexo::sql::Connection& db) {
    const auto seq = chunk_log::last_seq(db);
    return {chunk_log::epoch(db), seq, chunk_log::tag_at(db, seq).value()};
}

std::vector<std::string> ids(const std::vector<sync::Row>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.doc_id + "=" + r.text);
    return out;
}

// held is taken after two puts. Every later plan is measured against it, so the order of the puts
// below fixes what removed and added must hold.
void steps() {
    auto db = fresh_db();
    put(*db, "a", "one");
    put(*db, "b", "two");
    sync::Position held = now(*db);

    auto same = sync::plan(*db, held);
    check(same.step == sync::Step::UpToDate && same.rows == 2 && same.target == held, "an index at the newest entry");

    put(*db, "c", "three");
    put(*db, "a", "uno");
    // Only a is removed, because c is new. a's replacement row gets a new rowid after c, so
    // arrivals read c then a, each with its current text.
    auto replay = sync::plan(*db, held);
    check(replay.step == sync::Step::Replay, "a kept stretch replays");
    check(replay.removed == std::vector<std::string>{"a"}, "the replaced row leaves");
    check(ids(replay.added) == std::vector<std::string>{"c=three", "a=uno"}, "arrivals in row order, current text");
    check(replay.rows == 3 && replay.target == now(*db), "the target names the rows the change leads to");

    // Each of these positions forces a rebuild: none at all, a foreign epoch, an entry past
    // last_seq, a mismatched tag, and a position made by from_label from the bare epoch, which has
    // no tag to check.
    check(sync::plan(*db, std::nullopt).step == sync::Step::Rebuild, "an index of unknown origin is rebuilt");
    check(sync::plan(*db, sync::Position{"other", held.seq, held.tag}).step == sync::Step::Rebuild, "another epoch");
    check(sync::plan(*db, sync::Position{held.epoch, now(*db).seq + 1, held.tag}).step == sync::Step::Rebuild,
          "a position past the journal belongs to other rows");
    check(sync::plan(*db, sync::Position{held.epoch, held.seq, "0000000000000000"}).step == sync::Step::Rebuild,
          "an entry with another tag is another history");
    check(sync::plan(*db, sync::Position::from_label(held.epoch, held.seq)).step == sync::Step::Rebuild,
          "a position from before the tags cannot be checked");
    // A label together with its entry number gives back the whole position, tag included.
    check(sync::Position::from_label(held.label(), held.seq) == held, "a position goes through its label");
    // Changing a row's text in place with UPDATE, instead of replacing the row, leaves plan unable
    // to replay, so it rebuilds.
    db->execute("UPDATE chunks SET text = 'edited' WHERE doc_id = 'b'");
    db->commit();
    check(sync::plan(*db, held).step == sync::Step::Rebuild, "an edited text cannot be replayed");
}

// Replacing b after a gives b a new rowid, so read_all lists a first.
void full_read_and_file_position() {
    auto db = fresh_db();
    put(*db, "b", "two");
    put(*db, "a", "one");
    put(*db, "b", "deux");  // moves last
    auto all = sync::read_all(*db);
    check(ids(all.rows) == std::vector<std::string>{"a=one", "b=deux"}, "every row in row order");
    check(all.at == now(*db), "with the position the rows stand at");

    check(!sync::file_seq(*db), "no file before the first write");
    // Recording the file at the last of three entries prunes the journal to the one entry the file
    // stands on, which the COUNT check confirms.
    sync::file_written(*db, all.at.seq);
    check(sync::file_seq(*db) == all.at.seq, "the file's position is kept");
    check(vexo::store::int_of(db->execute("SELECT COUNT(*) FROM chunk_log")->fetchone().value()[0]) == 1,
          "entries the file holds are pruned, all but the one it stands on");
    check(sync::plan(*db, all.at).step == sync::Step::UpToDate, "an index at the file's position still serves");
    // Entry 1 lies before the pruned entries, so no replay can reach the rows from it.
    check(sync::plan(*db, sync::Position{all.at.epoch, 1, all.at.tag}).step == sync::Step::Rebuild,
          "an index behind the pruned entries cannot replay");
    sync::file_rejected(*db);
    check(!sync::file_seq(*db), "a rejected file is forgotten");
}

// Two copies of one database that changed apart to the same entry number and row count: an
// index of the one never serves the other, while an index from before they parted replays.
void copies_that_parted() {
    // VACUUM INTO copies the database after one put, and each copy then takes one put of its own.
    // Both reach the same epoch, entry number and two rows; only the tag tells them apart.
    auto mine = fresh_db();
    put(*mine, "a", "one");
    const sync::Position parted = now(*mine);
    const std::string copy = "/tmp/vexo_index_sync_copy_" + std::to_string(::getpid()) + ".db";
    ::unlink(copy.c_str());
    mine->execute("VACUUM INTO ?", positional({copy}));
    auto theirs = vexo::sql::Connection::open(copy);
    put(*mine, "b", "mine");
    put(*theirs, "c", "theirs");
    const sync::Position their_index = now(*theirs);
    check(their_index.epoch == now(*mine).epoch && their_index.seq == now(*mine).seq, "same epoch and position");
    auto plan = sync::plan(*mine, their_index);
    check(plan.step == sync::Step::Rebuild && plan.rows == 2, "the other copy's index is rebuilt");
    auto replay = sync::plan(*mine, parted);
    check(replay.step == sync::Step::Replay && ids(replay.added) == std::vector<std::string>{"b=mine"},
          "an index from before the copies parted replays this copy's change");
    theirs.reset();
    ::unlink(copy.c_str());
}

void file_rule() {
    // Outcomes traced from the cases: a file is due when none exists, when its position is past
    // seq, or when seq minus the file's position exceeds the larger of 200 and rows/500, capped at
    // 20,000.
    sync::FileRule rule;  // 200 to 20,000 entries, one entry for 500 rows between
    struct Case {
        std::optional<std::int64_t> file;
        std::int64_t seq, rows;
        bool due;
        const char* what;
    };
    // For example, 1,000,000 rows / 500 = 2000, so 2000 entries are not due and 2001 are. 100,000
    // rows / 500 = 200, which equals the floor, so 201 entries are due.
    const Case cases[] = {
        {std::nullopt, 5, 10, true, "no file yet"},
        {100, 90, 10, true, "a file ahead of the journal"},
        {0, 200, 10, false, "the floor"},
        {0, 201, 10, true, "past the floor"},
        {0, 2000, 1000000, false, "one entry for 500 of 1,000,000 rows"},
        {0, 2001, 1000000, true, "past that share"},
        {0, 201, 100000, true, "at 100,000 rows the floor decides"},
        {0, 20000, 10000000, false, "the cap"},
        {0, 20001, 10000000, true, "past the cap, however many rows"},
    };
    for (const auto& c : cases) check(sync::file_due(rule, c.file, c.seq, c.rows) == c.due, c.what);
}

}  // namespace

int main() {
    steps();
    full_read_and_file_position();
    copies_that_parted();
    file_rule();
    return native_test::finish("index_sync");
}
