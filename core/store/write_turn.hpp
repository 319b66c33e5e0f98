// The write turn of a data directory: one process at a time writes rows and brings the term
// graph up to them. The graph lives in corpus.db, once for every process, and is built by the
// process that changed the rows, in its own call; a second writer that built it meanwhile would
// build it over the first one's changes too, twice over the same work, and could not tell a live
// writer's unfinished work from the work of one that ended before its graph was built.
//
// So a writer takes the turn before its rows' transaction and keeps it until the graph has taken
// them (for an ingest of several paths, until the graph built once after the last path). Another
// process's writer waits for the turn, its reading already done, and then builds the graph over
// its own changes alone. A writer that takes the turn and finds a write marked unfinished
// (FileRows::unfinished) knows that write's process ended: no live process holds the turn.
//
// The turn is an flock on `write.lock` in the data directory. flock belongs to an open file, and
// two descriptors of one file conflict even within one process, so a process keeps one
// descriptor per file (found by device and inode, whatever path led to it), which its threads
// share: the turn is the process's, and its threads are ordered by the store's own locks.
// Outermost in the lock order: nothing else is held while it is waited for.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace vexo::store {

struct WriteTurn {
    std::shared_ptr<void> held;  // the turn is this process's while any holder lives
    bool first = false;          // this take found no holder in the process: the file lock was taken here
};

struct TurnWait {
    // Said once when the wait grows noticeable (after notice_after seconds).
    std::function<void()> notice;
    double notice_after = 2.0;
    // Asked between tries: true ends the wait (an interrupt), and take_write_turn throws
    // WaitInterrupted.
    std::function<bool()> interrupted;
};

struct WaitInterrupted : std::runtime_error {
    WaitInterrupted() : std::runtime_error("the wait for the write turn was interrupted") {}
};

// The lock file of a data directory's write turn.
std::string write_turn_file(const std::string& data_dir);

// Takes the turn of the data directory whose lock file is `lock_file`, waiting for another process
// that holds it. A file that cannot be made (the directory removed, or read-only) gives a turn of
// this process alone. std::system_error when the file cannot be locked.
WriteTurn take_write_turn(const std::string& lock_file, const TurnWait& wait = {});

}  // namespace vexo::store
