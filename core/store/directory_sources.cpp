#include "store/directory_sources.hpp"
#include "store/sql_values.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <unordered_map>

#include "ingest/ingest.hpp"

namespace vexo::store {

namespace {

struct DirCloser {
    void operator()(DIR* d) const { closedir(d); }
};

enum class TimeRead { found, absent, unknown };

TimeRead read_mtime(const std::string& path, double& mtime) {
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) {
        mtime = static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) * 1e-9;
        return TimeRead::found;
    }
    // Gone (or a dangling link) is an absence; anything else says nothing about the file.
    return errno == ENOENT || errno == ENOTDIR || errno == ELOOP ? TimeRead::absent : TimeRead::unknown;
}

struct Walk {
    const FileSelection& selection;
    std::string tree_root;
    std::vector<std::pair<std::string, double>> current;  // walk order
    std::vector<std::string> unreadable;                  // folders and files we could not see into

    void visit(const std::string& dir) {
        std::unique_ptr<DIR, DirCloser> handle(opendir(dir.c_str()));
        if (!handle) {
            unreadable.push_back(dir);
            return;
        }
        std::vector<std::string> subdirs;
        while (dirent* entry = readdir(handle.get())) {
            std::string name = entry->d_name;
            if (name == "." || name == "..") continue;
            std::string path = ingest::join_path(dir, name);
            switch (ingest::classify(path, entry->d_type, tree_root)) {
                case ingest::EntryKind::directory: subdirs.push_back(name); break;
                case ingest::EntryKind::file: take_file(path, name); break;
                case ingest::EntryKind::other: break;
            }
        }
        handle.reset();
        for (const auto& name : subdirs) {
            if (name.front() == '.' || selection.skip_dirs.count(name)) continue;
            visit(ingest::join_path(dir, name));
        }
    }

    void take_file(const std::string& path, const std::string& name) {
        if (!selection.extensions.count(ingest::lower_extension(name))) return;
        double mtime = 0;
        switch (read_mtime(path, mtime)) {
            case TimeRead::found: current.emplace_back(path, mtime); break;
            case TimeRead::unknown: unreadable.push_back(path); break;
            case TimeRead::absent: break;
        }
    }

    bool hidden(const std::string& stored_path) const {
        for (const auto& place : unreadable) {
            if (stored_path == place) return true;
            std::string prefix = place.back() == '/' ? place : place + "/";
            if (stored_path.compare(0, prefix.size(), prefix) == 0) return true;
        }
        return false;
    }
};

bool is_directory(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::optional<double> file_mtime(const std::string& path) {
    double mtime = 0;
    if (read_mtime(path, mtime) == TimeRead::found) return mtime;
    return std::nullopt;
}

ChangeSet detect_changes(const std::string& root, const std::vector<StoredFile>& stored,
                         const FileSelection& selection) {
    ChangeSet changes;
    if (!is_directory(root)) return changes;  // a vanished folder reports nothing
    Walk walk{selection, ingest::real_path(root), {}, {}};
    walk.visit(root);

    std::unordered_map<std::string, std::optional<double>> stored_times;
    std::vector<std::string> stored_order;
    for (const auto& file : stored) {
        if (!stored_times.count(file.source_file)) stored_order.push_back(file.source_file);
        stored_times[file.source_file] = file.mtime;  // a later pair for the same file decides
    }
    std::unordered_set<std::string> on_disk;
    for (const auto& [path, mtime] : walk.current) {
        on_disk.insert(path);
        auto found = stored_times.find(path);
        if (found == stored_times.end())
            changes.added.push_back(path);
        else if (found->second && std::abs(mtime - *found->second) > kMtimeTolerance)
            changes.changed.push_back(path);
    }
    for (const auto& path : stored_order)
        if (!on_disk.count(path) && !walk.hidden(path)) changes.deleted.push_back(path);
    return changes;
}

std::vector<StoredFile> DirectorySourceDb::stored_files(const std::string& source_name) {
    std::vector<StoredFile> out;
    for (auto& row : conn_->execute("SELECT DISTINCT source_file, file_mtime FROM chunks WHERE source_name = ?",
                                    positional({source_name}))
                         ->fetchall()) {
        StoredFile file;
        if (const auto* s = std::get_if<std::string>(&row[0])) file.source_file = *s;
        if (const auto* d = std::get_if<double>(&row[1])) file.mtime = *d;
        if (const auto* i = std::get_if<std::int64_t>(&row[1])) file.mtime = static_cast<double>(*i);
        out.push_back(std::move(file));
    }
    return out;
}

RefreshWrite DirectorySourceDb::replace_files(const std::string& source_name,
                                              const std::vector<std::string>& removed_files,
                                              std::vector<ChunkRow> rows) {
    sql::Connection::Transaction txn(*conn_);  // all of a refresh's rows change together, or none
    RefreshWrite out;
    out.recounted = sources_losing_rows_locked(*conn_, source_name, rows);
    std::vector<sql::Params> params;
    params.reserve(rows.size());
    for (auto& r : rows) {
        sql::Params& p = params.emplace_back();
        for (sql::Value* v : {&r.doc_id, &r.title, &r.text}) p.positional.push_back(std::move(*v));
        p.positional.emplace_back(source_name);
        for (sql::Value* v : {&r.source_file, &r.line, &r.file_mtime}) p.positional.push_back(std::move(*v));
    }
    for (const auto& file : removed_files) {
        auto count = conn_->execute("SELECT COUNT(*) FROM chunks WHERE source_name = ? AND source_file = ?",
                                    positional({source_name, file}))
                         ->fetchone();
        out.removed += count ? int_of((*count)[0]) : 0;
        conn_->execute("DELETE FROM chunks WHERE source_name = ? AND source_file = ?", positional({source_name, file}));
    }
    // A file whose rows went is read again by the next ingest, whatever its size and time.
    FileStampDb::forget_locked(*conn_, source_name, removed_files);
    if (!params.empty())
        conn_->executemany(
            "INSERT OR REPLACE INTO chunks (doc_id, title, text, source_name, source_file, line, file_mtime) "
            "VALUES (?, ?, ?, ?, ?, ?, ?)",
            params);
    recount_entries_locked(*conn_, out.recounted);
    txn.commit();
    return out;
}

std::pair<std::int64_t, std::int64_t> DirectorySourceDb::source_counts(const std::string& source_name) {
    return count_source_rows(*conn_, source_name);
}

}  // namespace vexo::store
