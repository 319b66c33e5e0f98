// The process-wide BM25 pipeline (`_engine`): one retrieval index that every caller of the
// process reads (the pipeline module, the tool gateway's search road, the fusion anchors' build),
// with the ranking stages built for exactly its documents (stages.hpp: wave rescoring, spatial
// candidates, block routing).
//
// What it keeps:
// - The current Index (index.hpp): the vocabulary and the postings with term frequencies, each
//   document's id, title, text and token sequence, the norms and MaxScore bounds, and its stages.
//   A removed document stays as a flagged row that counts nowhere until a compaction.
// - The position the index reflects (index_file.hpp's Position: the chunk journal's epoch and the
//   last entry it holds), or none when its documents came from a map a caller gave.
//
// How it changes:
// - rebuild() builds a new Index over the documents and swaps it in whole; clear() swaps in an
//   empty one; load() swaps in the one a file holds, and refuses a damaged or foreign file whole.
// - apply() takes a change (removals, then additions) into the current Index in place, in time
//   that grows with the change; its texts are tokenized before any lock is taken.
// - The upkeep (on a thread of its own, after changes) brings the stored wave rows up to date and
//   compacts (a fresh Index from the live rows and their tokens) once removed rows pass
//   kCompactShare of all rows; it yields to a change waiting for the writer's lock.
// - save() writes the index file beside its name and renames it over (compacted first past that
//   share), then reads the texts from the new file.
//
// Invariants, and why:
// - After any sequence of changes every observable result (hits, scores, IDF, titles, stage
//   answers) equals a fresh build over the surviving documents in their order followed by the
//   added ones: incremental work must never change an answer, so the tests compare with a rebuild.
// - A query sees one whole index: read() takes the current snapshot with a shared lock on it,
//   apply() holds that index's exclusive lock, and a rebuild, compaction or load publishes a new
//   Index, so a query already running finishes on the one it started with.
// - One writer at a time (writer_mutex_): rebuilds, changes, loads, the upkeep's writes and
//   clears never interleave. The pointer's own lock is held only to read or swap the pointer, so a
//   query never waits for a build.
// - The position moves with the documents only: apply() and load() set it, rebuild() and clear()
//   drop it, so the index never claims a journal entry it does not reflect; the store replays the
//   entries after the position, or builds from the rows when there is none (store/index_sync.hpp).
// - The upkeep only speeds later queries: a process on its way out stops it (stop_maintenance),
//   and a command of the command line does not start it.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "engine/index.hpp"
#include "engine/index_file.hpp"
#include "engine/retrieval.hpp"

namespace vexo::engine {

// A hit with its document's id, as callers outside the index name documents.
struct IdHit {
    std::string id;
    Hit hit;
};

// A query's view of the index: the snapshot plus a shared lock against concurrent changes.
struct ReadView {
    std::shared_ptr<const Index> index;
    std::shared_lock<std::shared_mutex> lock;
};

class Engine {
public:
    Engine();
    ReadView read() const;
    // Replaces the index with one built over docs.
    void rebuild(const std::vector<DocumentInput>& docs);
    // Appends one document (a repeated id replaces the earlier document).
    void add(std::string_view id, std::string_view title, std::string_view text);
    // Removes the documents with these ids, then appends docs (a present id is replaced), in time
    // that grows with the change; position: the source position the index then reflects.
    void apply(const std::vector<std::string_view>& removed, const std::vector<DocumentInput>& docs,
               std::optional<Position> position = std::nullopt);
    // Drops every document.
    void clear();
    std::size_t live_documents() const;

    // The source position the index reflects; nullopt when its content came from elsewhere.
    std::optional<Position> position() const;
    // Writes the index to path atomically (compacted first when removed rows pass the upkeep's
    // share), and then reads its texts from there; throws std::system_error.
    void save(const std::string& path, const Position& position);
    // Replaces the index with the one saved at path and returns its position; nullopt (index
    // untouched) when the file is missing, damaged or from another version.
    std::optional<Position> load(const std::string& path, std::string* why = nullptr);

    // Background upkeep after changes: stored wave rows brought up to date, and a compaction
    // once removed rows pass a quarter of all rows. claim_maintenance() is true for the one
    // caller that should then run run_maintenance() (on a thread of its own).
    bool needs_maintenance() const;
    bool claim_maintenance();
    void run_maintenance();
    // The process is ending: an upkeep under way gives up at its next slice and none starts.
    // Upkeep only speeds later queries, which a process on its way out will not answer; it
    // would otherwise make every short-lived command pay for work over the whole index.
    void stop_maintenance();
    // Spatial candidates and routes built for exactly the current documents (a compaction when
    // a change made them out of date): for queries that switch those stages on.
    void make_stages_current();

    // The best documents for a query, with their ids: the one road of every caller of the
    // process-wide index (the pipeline module, the tool gateway).
    std::vector<IdHit> search(std::string_view query, const QueryOptions& options);
    // The documents' titles, in the order of the ids; empty for an id no document has.
    std::vector<std::string> titles_of(const std::vector<std::string>& ids) const;
    // How many of `runs` (each the stems of one term, in order) each document holds one after
    // another in its title or in its text, read from the tokens this index made of them, so no
    // text is tokenized again; none for a document the index does not hold under its id with
    // exactly this title and text. A run that is empty, or holds a stem no document has, is
    // held nowhere.
    std::vector<std::optional<std::size_t>> runs_held(const std::vector<std::vector<std::string>>& runs,
                                                      const std::vector<DocumentInput>& docs) const;

private:
    std::shared_ptr<Index> snapshot() const;
    void publish(std::shared_ptr<Index> index);
    void maintain_once();
    void compact_if_due();
    void refresh_wave_rows(const std::shared_ptr<Index>& index);
    void compact();
    static void release_free_memory();

    mutable std::mutex pointer_mutex_;
    std::mutex writer_mutex_;  // serialises rebuilds, changes, loads, upkeep and clears
    std::shared_ptr<Index> current_;
    std::optional<Position> position_;  // guarded by writer_mutex_ (and pointer_mutex_ for reads)
    std::atomic<bool> maintenance_claimed_{false};
    std::atomic<bool> maintenance_stopped_{false};
    std::atomic<int> changes_waiting_{0};  // changes about to take the writer lock: the upkeep yields
};

// Removed rows beyond this share of all rows make the upkeep compact the index.
inline constexpr double kCompactShare = 0.25;

Engine& global_engine();

}  // namespace vexo::engine
