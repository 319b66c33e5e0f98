// Source identity: which rows a source holds. What a path means is the path rule, written at the
// top of store/place.hpp.
//
// What is kept (corpus.db), every name as its text (store/stored_names.hpp):
// - `chunks`: the rows. A file place has one copy of its rows, stored under one file text (the
//   path it was read by, absolute), whichever source read it; `source_name` is the source that
//   read it last, nothing more.
// - `source_places` (name, place, path): the roots of each source. A source is a set of roots; the
//   place is what the path named when it was ingested, by the path rule (store/place.hpp: the
//   operating system's real path, resolved once, at the call, in the calling process); `path` is
//   the text the road handed over, which every road makes that place. A root an older version
//   stored relative has the place "?" + text until it is adopted (below).
// - `file_places` (source_file, place, root): the place of each stored file text and the root it
//   was read under, so a file is found by its place, never by resolving its text again.
// - `file_stamps`: size, time, inode and change time (and hash when the time was racy) of each file
//   place and the generation of the reader that read it, with the count of rows the file held when
//   it was stamped; one rule says whether a stamp still vouches (store/file_stamps.hpp). A stamp belongs to the file, not to a source: an
//   unchanged file is unchanged for every source that claims it and nothing reads it again.
//
// Claims: a source claims a file when the file's place is one of its roots or lies below one
// (`/a/b` claims `/a/b/x`, never `/a/bc`), or when the source read it last (rows of addresses,
// repositories and the public add have no root over them). Counts follow claims: a source's
// `chunks` and `files` are the rows and distinct files it claims, so one file under two names
// counts under both.
//
// Invariants, and why:
// - Reading a file again (any road that reads whole files) replaces every row of its place in one
//   transaction, whichever source held them: two copies of one file would answer twice.
// - Removing a source releases its claims: the rows of files no other source claims go; a file
//   another source claims stays, findable and counted there (its last reader becomes one of them).
// - Nothing is emptied on a guess: a root that is missing, holds no entries at all while files are
//   stored under it, or cannot be listed keeps its rows, whichever name's walk meets them; the
//   change check, the refresh, the watcher and the ingest say so in one line. Ingesting a name at a
//   new place releases the name's roots that no longer exist (nothing there, or a link left): their
//   files go with them, unless another name claims them and, for a file gone too, keeps it on a
//   guess (else the old place would answer beside the new). Nothing else stays of a file that is
//   gone, whatever took its place (a folder, a link): one decision, source_identity, says what
//   every walk removes.
// - A file that gives no text now is a change: its rows go on every reading road.
// - Decide, then write: an ingest that will report failure writes nothing.
// - A summary counts rows that changed (id, title, text, file, line): a file read again unchanged
//   adds and removes nothing, on every road.
// - The public add (`add_chunks` without the reading roads' file lists) inserts or replaces by doc
//   id and deletes nothing it does not repeat; replacing a file's rows whole is the reading roads'
//   step, as only they know they read the whole file.
// - Old stores: a root stored relative is adopted as the place today's path names when the files
//   it holds match the files there (size and time); otherwise it stays apart, and one line says so.
//   Places of addresses recorded by an older rule take today's place (their texts stay), so a page
//   read again under any spelling replaces what it held; where two spellings held two copies of one
//   page, the copy written last stays and the other goes.
// - Reading needs no write lock: opening takes it only when there is something to adopt.
// - Identity rows of places no source holds any more are pruned with the rows.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "store/corpus_db.hpp"
#include "store/file_stamps.hpp"
#include "store/folder_walk.hpp"
#include "store/source_identity.hpp"
#include "store/place.hpp"
#include "store/sqlite.hpp"

namespace vexo::store {

// One path of a source as an ingest hands it over.
struct PathWrite {
    std::string name;
    std::string path;        // as passed
    std::string entry_json;  // the manifest entry (type, path, ingested_at, watch); counts are filled in here
    std::vector<ChunkRow> rows;        // rows of the files read
    std::vector<std::string> read;     // files read this time, also those that gave no rows
    // Files left unread because they did not change (their rows stay); none: the rows are the
    // path's whole content, and whatever else the name held under this path goes.
    std::optional<std::vector<std::string>> kept;
    std::optional<std::vector<FileStamp>> stamps;  // the stamps of the path's files, when kept
    // A reading road's write: every file read is replaced whole (its rows under any source and
    // spelling go first), and what the path held that is gone goes. Without it (the public add)
    // rows are inserted or replaced by doc id and nothing else is deleted.
    bool whole_files = false;
    // Folders below the path that could not be listed: what the name holds below them stays.
    std::vector<std::string> unlisted = {};
    // What the walks of the other roots take (the chunker's selection): a file this read passed
    // over stays while another root's own walk would take it. None: every root covering it does.
    std::optional<WalkSelection> selection = std::nullopt;
};

// Rows that differ between before and after, a row being its id, title, text, source, file and
// line: a file read again unchanged adds and removes nothing.
struct RowChange {
    std::int64_t added = 0, removed = 0;
    bool operator==(const RowChange&) const = default;
};

struct PathWritten {
    RowChange change;
    std::int64_t path_chunks = 0, path_files = 0;  // what the name now holds under this path
    std::vector<std::string> recounted;            // every source whose entry was recounted
    std::vector<std::string> released;             // the name's paths let go because they are gone
    std::vector<identity::KeptRoot> kept;          // roots, of any name, that kept files the walk did not find
};

// A file a refresh read: its text as the rows store it, its place, and the place of the
// source's path it lies under.
struct FileRead {
    std::string text, place, root;
    // The stamp of the bytes read, taken from the read's descriptor before the read, so an edit
    // made while it was read is seen by the next check. None: the read had none (the file could
    // not be opened), and the file keeps no stamp.
    std::optional<FileStamp> stamp = std::nullopt;
};

// A refresh of a directory source: files read again (new and changed) and files gone.
struct RefreshRows {
    std::string name;
    std::vector<ChunkRow> rows;
    std::vector<FileRead> read;
    std::vector<std::string> gone;
    std::string ingested_at;  // the entry's new time ("": left as it is)
};

struct Refreshed {
    std::int64_t rows_removed = 0;  // every row of the read and gone files, whichever source held it
    RowChange change;
    std::vector<std::string> recounted;
};

// A file as a source's rows hold it, with its newest stamp, or without one its rows' time.
struct StoredFile {
    std::string source_file;
    std::optional<double> mtime;
    std::string place;
    bool rows = true;  // false: the file gave no text, only its stamp is kept
    std::optional<FileStamp> stamp = std::nullopt;
};

// A path a name holds, with the place it named when it was ingested.
struct SourcePlace {
    std::string path, place;
    bool walked = true;  // identity::Root::walked
};

class FileRows {
public:
    explicit FileRows(std::shared_ptr<sql::Connection> conn) : conn_(std::move(conn)) {}
    // The tables of places; commits. Databases of older versions get theirs from the manifest
    // (adopt) and, for files, from their stored texts as they are met.
    static void create(sql::Connection& db);
    // Marks places as not walked (identity::Root::walked), in one transaction; commits.
    static void mark_unwalked(sql::Connection& db, const std::vector<std::string>& places);
    // The trigger that forgets a source's places when its manifest entry goes (the manifest table
    // must exist); in the caller's transaction.
    static void forget_with_manifest(sql::Connection& db);
    // Gives every listed source without recorded places the place of its manifest path, and
    // adopts a root stored relative as the place its text names from here when the files it holds
    // are there with their stored times, and gives the places of addresses an older version
    // recorded under another spelling ("." segments, a port's zeros) today's place, keeping the
    // newest copy where two spellings held one page apart. Takes the
    // write lock only when there is something to look at. Returns one line for each relative root
    // left apart because the files differ.
    std::vector<std::string> adopt();

    // One ingested path, in one transaction: every row of the files read goes (whichever source
    // held it), and so do the name's other rows under this path unless kept; the new rows, the
    // manifest entry and the recounts of every source that changed follow.
    PathWritten write_path(PathWrite write);
    // A refresh's rows in one transaction, with the same rules.
    Refreshed write_refresh(RefreshRows rows);
    // Removes the source's entry and places and releases its claims: the rows of files no other
    // source claims go (their number), the others pass to a source whose roots cover them.
    struct SourceRemoved {
        std::int64_t rows_removed = 0;
        std::vector<std::string> recounted;  // the sources that took over rows
    };
    SourceRemoved remove_source(const std::string& name);

    // Whether a write's rows were committed and a command ended before what is built from them
    // (the index, the term graph) was brought up to them; `finished` clears it once they are.
    bool unfinished();
    void finished();

    std::vector<SourcePlace> places(const std::string& name);
    std::vector<identity::Root> roots();  // every source's, in the order they were recorded
    // True when the name holds the place of `path`, or, from an older version, holds that text
    // unplaced.
    bool holds(const std::string& name, const std::string& path);
    // The name's files under one of its paths, with their newest stamps (or their rows' times).
    std::vector<StoredFile> files_under(const std::string& name, const SourcePlace& root);
    // Whether rows of files at or below the place `path` names are stored, whoever read them: what a
    // reading road's write of that path may remove, even when the path now gives no text.
    bool holds_rows_under(const std::string& path);

private:
    void adopt_root(const std::string& name, const std::string& path, const std::string& old_place,
                    const std::string& place, const std::vector<std::pair<std::string, std::string>>& files);
    std::shared_ptr<sql::Connection> conn_;
};

// (rows, distinct non-empty file names) a source claims.
std::pair<std::int64_t, std::int64_t> count_source_rows(sql::Connection& db, const std::string& source_name);
// (rows, distinct non-empty file names) any of the sources claims: a file two of them claim counts once.
std::pair<std::int64_t, std::int64_t> count_claimed_rows(sql::Connection& db, const std::vector<std::string>& names);
// (rows, distinct non-empty file names) stored at or below any of the places, or read under one
// (an address's pages): what the paths of one ingest hold together, a file two of them reach
// counted once.
std::pair<std::int64_t, std::int64_t> count_rows_under(sql::Connection& db, const std::vector<std::string>& places);

}  // namespace vexo::store
