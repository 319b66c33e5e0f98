#include "enterprise/restored_places.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <unordered_map>

#include "common/beneath.hpp"
#include "common/files.hpp"
#include "common/json.hpp"
#include "common/name_text.hpp"
#include "common/text.hpp"
#include "common/utf8.hpp"
#include "enterprise/backup.hpp"
#include "enterprise/raw_db.hpp"
#include "store/place.hpp"
#include "store/source_identity.hpp"
#include "store/stored_names.hpp"

namespace vexo::enterprise::backup {

namespace {

// A text of the archive that must be a place: a NUL can name no file, whatever else it holds.
std::string checked(std::string text, const std::string& field) {
    if (text.find('\0') != std::string::npos)
        throw ArchiveRefused(field + " holds a NUL character, which names no file");
    return text;
}

std::string blob(sqlite3_stmt* stmt, int column) {
    const auto* bytes = static_cast<const char*>(sqlite3_column_blob(stmt, column));
    return {bytes ? bytes : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt, column))};
}

// Runs the query over the rebuilt database, when its table is there, calling `row` for each row.
void each_row(Db& db, const char* table, const std::string& sql, const std::function<void(sqlite3_stmt*)>& row) {
    if (db.column("SELECT name FROM sqlite_schema WHERE type = 'table' AND name = ?", table).empty()) return;
    db.each_row(sql, row);
}

// A name as JSON holds it: its text, or, in a manifest of the last version, the surrogate escapes
// Python wrote for its stray bytes, taken as those bytes' text.
std::string name_of_json(const std::string& string) {
    return utf8::is_valid(string) ? string : names::name_text(store::surrogate_escaped_bytes(string));
}

// The "path" of a manifest entry (a JSON map), as the JSON holds it; none when the entry has none.
// A path that is no text is a value that cannot be a place.
std::optional<std::string> entry_path(const json::Value& entry, const std::string& field) {
    const json::Object* fields = entry.object();
    if (!fields) throw ArchiveRefused(field + " is not a map");
    for (const auto& [key, value] : *fields) {
        if (key != "path") continue;
        if (!value.is_string()) throw ArchiveRefused(field + "'s path is not text");
        return checked(*value.string(), field + "'s path");
    }
    return std::nullopt;
}

void add_unique(std::vector<std::string>& to, std::string text) {
    if (std::find(to.begin(), to.end(), text) == to.end()) to.push_back(std::move(text));
}

// A file the restore need not look at: below a root its source may walk, by text, through no "..".
bool below_a_root(const std::string& file, const std::vector<std::string>& roots) {
    if (file.empty() || file.front() != '/' || beneath::has_parent_step(file)) return false;
    return std::any_of(roots.begin(), roots.end(), [&](const std::string& root) { return beneath::at_or_below(root, file); });
}

}  // namespace

void ArchivePlaces::read_corpus(const std::string& fresh_path, std::int64_t written_with) {
    corpus_.clear();
    unheld_.clear();
    corpus_written_with_ = written_with;
    Db db(fresh_path, SQLITE_OPEN_READONLY);
    const std::string member = "corpus.db: ";
    each_row(db, "source_places", "SELECT name, CAST(place AS BLOB), CAST(path AS BLOB) FROM source_places ORDER BY rowid",
             [&](sqlite3_stmt* row) {
                 Source& source = corpus_[blob(row, 0)];
                 add_unique(source.roots, checked(blob(row, 1), member + "source_places.place"));
                 std::string path = checked(blob(row, 2), member + "source_places.path");
                 add_unique(source.shown, path);
                 add_unique(source.paths, std::move(path));
             });
    each_row(db, "source_manifest", "SELECT name, CAST(path AS BLOB), entry FROM source_manifest ORDER BY position",
             [&](sqlite3_stmt* row) {
                 const std::string name = blob(row, 0);
                 Source& source = corpus_[name];
                 add_unique(source.paths, checked(blob(row, 1), member + "source_manifest.path"));
                 const std::string field = member + "source_manifest.entry of \"" + name + "\"";
                 auto entry = json::parse(blob(row, 2));
                 if (!entry) throw ArchiveRefused(field + " is not JSON");
                 if (auto path = entry_path(*entry, field)) add_unique(source.paths, name_of_json(*path));
             });
    // Files: the source whose rows or stamp name them, else every source whose roots cover them.
    std::unordered_map<std::string, std::vector<std::string>> read_by;  // a file's place -> the sources of its rows
    each_row(db, "chunks",
             "SELECT DISTINCT source_name, CAST(source_file AS BLOB) FROM chunks WHERE source_file != ''",
             [&](sqlite3_stmt* row) {
                 std::string name = blob(row, 0), file = checked(blob(row, 1), member + "chunks.source_file");
                 add_unique(read_by[file], name);
                 add_unique(corpus_[name].files, std::move(file));
             });
    const auto holders = [&](const std::string& place) {
        std::vector<std::string> names;
        for (const auto& [name, source] : corpus_)
            for (const auto& root : source.roots)
                if (beneath::at_or_below(root, place)) add_unique(names, name);
        if (auto read = read_by.find(place); read != read_by.end())
            for (const auto& name : read->second) add_unique(names, name);
        return names;
    };
    const auto add_file = [&](const std::string& file, const std::vector<std::string>& names) {
        for (const auto& name : names) add_unique(corpus_[name].files, file);
        if (names.empty()) add_unique(unheld_, file);
    };
    each_row(db, "file_stamps", "SELECT source_name, CAST(path AS BLOB) FROM file_stamps", [&](sqlite3_stmt* row) {
        std::string name = blob(row, 0), file = checked(blob(row, 1), member + "file_stamps.path");
        add_file(file, name.empty() ? holders(file) : std::vector<std::string>{name});
    });
    each_row(db, "file_places",
             "SELECT CAST(source_file AS BLOB), CAST(place AS BLOB), CAST(root AS BLOB) FROM file_places",
             [&](sqlite3_stmt* row) {
                 std::string text = checked(blob(row, 0), member + "file_places.source_file");
                 std::string place = checked(blob(row, 1), member + "file_places.place");
                 std::string root = checked(blob(row, 2), member + "file_places.root");
                 std::vector<std::string> names = holders(text);
                 for (const auto& name : holders(place)) add_unique(names, name);
                 for (const auto& [name, source] : corpus_)
                     if (std::find(source.roots.begin(), source.roots.end(), root) != source.roots.end())
                         add_unique(names, name);
                 for (const auto& file : {text, place, root}) add_file(file, names);
             });
}

void ArchivePlaces::read_manifest(const std::string& path) {
    manifest_.clear();
    std::string bytes = files::read_text_or_empty(path);
    auto manifest = json::parse(bytes);
    const json::Object* entries = manifest ? manifest->object() : nullptr;
    if (!entries) return;  // an empty or foreign manifest names no place (it is JSON: checked before)
    for (const auto& [name, entry] : *entries) {
        // The manifest's names are the sources' names, held to the rule of the routes that take them.
        if (auto problem = vexo::text::control_character_problem("sources.json: a source name", name))
            throw ArchiveRefused(*problem);
        const std::string field = "sources.json: the entry of \"" + name + "\"";
        if (auto place = entry_path(entry, field)) manifest_.push_back({name, std::move(*place)});
    }
}

std::map<std::string, ArchivePlaces::Source> ArchivePlaces::manifest_sources() const {
    std::map<std::string, Source> sources;
    const bool last_version = corpus_written_with_ && *corpus_written_with_ < store::kNamesAsText;
    for (const auto& [name, path] : manifest_) {
        // Beside a store of the last version: that version's bytes, made text as the store's are.
        store::ManifestRow row =
            last_version ? store::manifest_entry_beside(
                               {store::surrogate_escaped_bytes(name), store::surrogate_escaped_bytes(path), ""},
                               *corpus_written_with_)
                         : store::ManifestRow{name_of_json(name), name_of_json(path), ""};
        add_unique(sources[row.name].paths, std::move(row.path));
    }
    return sources;
}

ArchivePlaces::Kept ArchivePlaces::decide(const IngestRules& rules) const {
    std::map<std::string, bool> verdicts;
    const auto walked = [&](const std::string& place) {
        auto known = verdicts.find(place);
        if (known != verdicts.end()) return known->second;
        return verdicts[place] = restored_place_walked(rules, place);
    };
    const std::map<std::string, Source> manifest = manifest_sources();
    std::set<std::string> names;
    for (const auto* sources : {&corpus_, &manifest})
        for (const auto& [name, _] : *sources) names.insert(name);
    Kept kept;
    for (const auto& name : names) {
        Source source;
        for (const auto* sources : {&corpus_, &manifest})
            if (auto found = sources->find(name); found != sources->end()) {
                for (const auto& root : found->second.roots) add_unique(source.roots, root);
                for (const auto& path : found->second.shown) add_unique(source.shown, path);
                for (const auto& path : found->second.paths) add_unique(source.paths, path);
                for (const auto& file : found->second.files) add_unique(source.files, file);
            }
        bool all_walked = std::all_of(source.roots.begin(), source.roots.end(), walked) &&
                          std::all_of(source.paths.begin(), source.paths.end(), walked);
        for (std::size_t i = 0; all_walked && i < source.files.size(); ++i) {
            const std::string& file = source.files[i];
            all_walked = below_a_root(file, source.roots) || walked(file);
        }
        if (all_walked) continue;
        // The roots as the store will hold them: its places, or, for a source listed without them,
        // the places its listed paths get when the store first opens.
        std::vector<std::string> marks = source.roots;
        if (marks.empty())
            for (const auto& path : source.paths) add_unique(marks, store::legacy_place(path));
        kept.marks.insert(kept.marks.end(), marks.begin(), marks.end());
        for (const auto& path : source.shown.empty() ? source.paths : source.shown) {
            std::string line = store::identity::kept_line({name, path, store::identity::kKeptAsRestored});
            kept.lines.push_back(line.substr(line.find_first_not_of(' ')));
        }
    }
    for (const auto& place : unheld_)
        if (!walked(place)) kept.lines.push_back(place + " " + store::identity::kKeptAsRestored);
    return kept;
}

}  // namespace vexo::enterprise::backup
