// Who owns which rows. A file's rows belong to the file: reading it again, by any road, replaces
// every row of it in one transaction, whichever source held them, and every source whose rows
// changed is recounted in that transaction. A source name may hold several paths, and a path
// means the place it named when it was ingested (decided then, in the ingesting process), never
// its text resolved again later against another working folder.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "store/corpus_db.hpp"
#include "store/file_stamps.hpp"
#include "store/sqlite.hpp"

namespace vexo::store {

// The place a path text names, from the working folder of the call: an address (http, https)
// as it is; a path that exists, its real path; another, its absolute form with "." and ".."
// taken out. Relative texts stored by older versions have no known place: they are kept as
// kUnplaced followed by the text, which matches nothing but that same text.
std::string place_of(const std::string& path);
inline constexpr const char* kUnplaced = "?";
// The place recorded for a text that older versions stored without one: an absolute path
// stands for itself; a relative one is unplaced.
std::string legacy_place(const std::string& text);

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
};

// A file a refresh read: its text as the rows store it, its place, and the place of the
// source's path it lies under.
struct FileRead {
    std::string text, place, root;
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

// A file as a source's rows hold it, with its stored modification time.
struct StoredFile {
    std::string source_file;
    std::optional<double> mtime;
};

// A path a name holds, with the place it named when it was ingested.
struct SourcePlace {
    std::string path, place;
};

class FileRows {
public:
    explicit FileRows(std::shared_ptr<sql::Connection> conn) : conn_(std::move(conn)) {}
    // The tables of places; commits. Databases of older versions get theirs from the manifest
    // (adopt_manifest) and, for files, from their stored texts as they are met.
    static void create(sql::Connection& db);
    // Gives every listed source without recorded places the place of its manifest path; commits.
    void adopt_manifest();

    // One ingested path, in one transaction: every row of the files read goes (whichever source
    // held it), and so do the name's other rows under this path unless kept; the new rows, the
    // manifest entry and the recounts of every source that changed follow.
    PathWritten write_path(PathWrite write);
    // A refresh's rows in one transaction, with the same rules.
    Refreshed write_refresh(RefreshRows rows);

    std::vector<SourcePlace> places(const std::string& name);
    // True when the name holds the place of `path`, or, from an older version, holds that text
    // unplaced.
    bool holds(const std::string& name, const std::string& path);
    // The name's files under one of its paths, with their stored modification times.
    std::vector<StoredFile> files_under(const std::string& name, const SourcePlace& root);

private:
    std::shared_ptr<sql::Connection> conn_;
};

// (rows, distinct non-empty file names) of a source.
std::pair<std::int64_t, std::int64_t> count_source_rows(sql::Connection& db, const std::string& source_name);

}  // namespace vexo::store
