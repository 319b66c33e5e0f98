#include "store/stored_names.hpp"

#include <functional>
#include <optional>
#include <unordered_map>
#include <vector>

#include "common/json.hpp"
#include "common/json_writer.hpp"
#include "common/name_text.hpp"
#include "common/utf8.hpp"
#include "store/corpus_db.hpp"
#include "store/place.hpp"
#include "store/sql_values.hpp"

namespace vexo::store {

using names::name_bytes;
using names::name_text;

std::string place_of_name(const std::string& text) {
    if (is_address(text)) return place_of(text);
    return name_text(place_of(name_bytes(text)));
}

std::string source_name_of_path(std::string_view path) {
    std::size_t end = path.size();
    while (end > 0 && (path[end - 1] == '/' || path[end - 1] == '\\')) --end;
    std::string_view trimmed = path.substr(0, end);
    std::size_t slash = trimmed.rfind('/');
    std::string_view last = slash == std::string_view::npos ? trimmed : trimmed.substr(slash + 1);
    return last.empty() ? "unnamed" : names::label_text(last);
}

std::string surrogate_escaped_bytes(const std::string& s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
        if (b(i) == 0xED && i + 2 < s.size() && (b(i + 1) == 0xB2 || b(i + 1) == 0xB3) && (b(i + 2) & 0xC0) == 0x80) {
            unsigned cp = 0xD000 | ((b(i + 1) & 0x3F) << 6) | (b(i + 2) & 0x3F);
            if (cp >= 0xDC80) {
                out += static_cast<char>(cp - 0xDC00);
                i += 2;
                continue;
            }
        }
        out += s[i];
    }
    return out;
}

namespace {

// How one database's values become text.
struct Conversion {
    bool from_bytes = false;  // the last version's form: every name is rewritten

    // Text that names no file: only a value that is no UTF-8 is rewritten.
    static std::string other(const std::string& v) { return utf8::is_valid(v) ? v : name_text(v); }
    // A file's name, or a text taken from one (a title).
    std::string name(const std::string& v) const { return from_bytes ? name_text(v) : other(v); }
    // A path, place or file column: an address, an empty text and a memory's "memory" name no
    // file; an older version's unplaced text keeps its mark.
    std::string file(const std::string& v) const {
        if (v.empty() || is_address(v) || v == "memory") return other(v);
        if (is_unplaced(v)) return kUnplaced + name(v.substr(1));
        return name(v);
    }
    // A source name: a name that is no UTF-8 was taken from a folder's name, and so was one
    // that is its path's last component (a backslash in it is escaped now, as a new source's is).
    std::string source(const std::string& v, const std::optional<std::string>& path) const {
        if (!utf8::is_valid(v)) return name_text(v);
        if (from_bytes && path && v.find('\\') != std::string::npos && !is_address(*path) &&
            source_name_of_path(*path) == name_text(v))
            return name_text(v);
        return v;
    }
    // A manifest entry: its path as a file's, the entry's own path with it, its name as a source's,
    // told by that path where `by_path` (the way a database's own manifest rows are rewritten).
    ManifestRow entry(const ManifestRow& row, bool by_path) const {
        std::string path = file(row.path);
        std::string json = path == row.path ? row.entry_json : entry_with_text(row.entry_json, "path", path);
        return {source(row.name, by_path ? std::optional<std::string>(row.path) : std::nullopt), path, other(json)};
    }
};

bool has_table(sql::Connection& db, const char* table) {
    return db.execute("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?", positional({std::string(table)}))
        ->fetchone()
        .has_value();
}

using Row = std::vector<sql::Value>;

// Rewrites `columns` of every row of `table` that `convert` changes (it gets and returns the
// values in column order). A changed row first takes a placeholder in its first column, so no row
// meets another's old value under a unique key on the way.
void rewrite(sql::Connection& db, const char* table, const std::vector<std::string>& columns,
             const std::function<Row(const Row&)>& convert) {
    if (!has_table(db, table)) return;
    std::string list;
    for (const auto& c : columns) list += ", " + c;
    std::vector<std::pair<std::int64_t, Row>> changed;
    for (auto& row : db.execute(std::string("SELECT rowid") + list + " FROM " + table)->fetchall()) {
        Row values(row.begin() + 1, row.end());
        Row now = convert(values);
        if (now != values) changed.emplace_back(std::get<std::int64_t>(row[0]), std::move(now));
    }
    if (changed.empty()) return;
    std::string set;
    for (std::size_t i = 0; i < columns.size(); ++i) set += (i ? ", " : "") + columns[i] + " = ?";
    for (const auto& [rowid, values] : changed)
        db.execute(std::string("UPDATE ") + table + " SET " + columns[0] + " = ? WHERE rowid = ?",
                   positional({"\x01" + std::to_string(rowid), rowid}));
    for (const auto& [rowid, values] : changed) {
        Row params = values;
        params.emplace_back(rowid);
        db.execute(std::string("UPDATE ") + table + " SET " + set + " WHERE rowid = ?", positional(std::move(params)));
    }
}

// A text column's value through `convert`; NULL and numbers stay.
sql::Value through(const sql::Value& v, const std::function<std::string(const std::string&)>& convert) {
    if (const auto* s = std::get_if<std::string>(&v)) return convert(*s);
    return v;
}

class NameRewrite {
public:
    NameRewrite(sql::Connection& db, bool from_bytes) : db_(db) { conv_.from_bytes = from_bytes; }

    void run() {
        source_names();
        chunks();
        manifest();
        rewrite(db_, "source_places", {"name", "place", "path"}, [&](const Row& r) {
            return Row{through(r[0], [&](const std::string& n) { return renamed(n); }), through(r[1], file()),
                       through(r[2], file())};
        });
        rewrite(db_, "file_places", {"source_file", "place", "root"},
                [&](const Row& r) { return Row{through(r[0], file()), through(r[1], file()), through(r[2], file())}; });
        rewrite(db_, "file_stamps", {"source_name", "path"}, [&](const Row& r) {
            return Row{through(r[0], [&](const std::string& n) { return renamed(n); }), through(r[1], file())};
        });
        for (const char* table : {"file_citations", "source_authority"})
            rewrite(db_, table, {"source_file"}, [&](const Row& r) { return Row{through(r[0], file())}; });
        // The journal's texts of rows gone: the rows' own rewrite above is an edit, which every
        // reader of the journal takes by building from the rows again.
        rewrite(db_, "chunk_log", {"doc_id", "title"},
                [&](const Row& r) { return Row{through(r[0], Conversion::other), through(r[1], Conversion::other)}; });
        remembered();
    }

private:
    std::function<std::string(const std::string&)> file() const {
        return [this](const std::string& v) { return conv_.file(v); };
    }

    std::string renamed(const std::string& name) const {
        auto found = sources_.find(name);
        return found == sources_.end() ? Conversion::other(name) : found->second;
    }

    void source_names() {
        if (has_table(db_, "source_manifest"))
            for (auto& row : db_.execute("SELECT name, path FROM source_manifest")->fetchall()) {
                std::string name = text_of(row[0]);
                sources_[name] = conv_.source(name, text_of(row[1]));
            }
        for (auto& row : db_.execute("SELECT DISTINCT source_name FROM chunks")->fetchall()) {
            std::string name = text_of(row[0]);
            if (!sources_.count(name)) sources_[name] = conv_.source(name, std::nullopt);
        }
    }

    // A file row's title is its file's name, and its id holds it ("hash:title:n"): both become
    // text with the file. Other rows (pages, memories, a caller's own) keep theirs unless no UTF-8.
    void chunks() {
        rewrite(db_, "chunks", {"doc_id", "title", "source_name", "source_file"}, [&](const Row& r) {
            const std::string* path = std::get_if<std::string>(&r[3]);
            const std::string* title = std::get_if<std::string>(&r[1]);
            const std::string* id = std::get_if<std::string>(&r[0]);
            bool named_by_file = false;
            if (path && title && !path->empty() && !is_address(*path) && *path != "memory") {
                std::size_t slash = path->rfind('/');
                named_by_file = *title == (slash == std::string::npos ? *path : path->substr(slash + 1));
            }
            bool id_holds_title = named_by_file && id && id->size() > 9 && (*id)[8] == ':' &&
                                  id->compare(9, title->size() + 1, *title + ":") == 0;
            Row out{through(r[0], [&](const std::string& v) { return id_holds_title ? conv_.name(v) : Conversion::other(v); }),
                    through(r[1], [&](const std::string& v) { return named_by_file ? conv_.name(v) : Conversion::other(v); }),
                    through(r[2], [&](const std::string& n) { return renamed(n); }), through(r[3], file())};
            if (id && out[0] != r[0]) ids_[*id] = std::get<std::string>(out[0]);
            return out;
        });
    }

    void manifest() {
        rewrite(db_, "source_manifest", {"name", "path", "entry"}, [&](const Row& r) {
            ManifestRow row = conv_.entry({text_of(r[0]), text_of(r[1]), text_of(r[2])}, true);
            return Row{row.name, row.path, row.entry_json};
        });
    }

    // Remembered queries keep the ids of their hits, as JSON: each takes its row's new id.
    void remembered() {
        if (ids_.empty() && !conv_.from_bytes) return;
        rewrite(db_, "remembered", {"top_doc_ids"}, [&](const Row& r) {
            const std::string* text = std::get_if<std::string>(&r[0]);
            if (!text) return r;
            std::optional<json::Value> ids = json::parse(*text);
            if (!ids || !ids->array()) return r;
            auto out = std::make_shared<json::Array>();
            bool changed = false;
            for (const auto& id : *ids->array()) {
                if (!id.string()) return r;
                std::string raw = surrogate_escaped_bytes(*id.string());
                auto found = ids_.find(raw);
                std::string now = found != ids_.end() ? found->second : Conversion::other(raw);
                changed = changed || now != *id.string();
                out->push_back(json::Value{now});
            }
            return changed ? Row{json_writer::dumps(json::Value{out})} : r;
        });
    }

    sql::Connection& db_;
    Conversion conv_;
    std::unordered_map<std::string, std::string> sources_, ids_;
};

std::int64_t user_version(sql::Connection& db) {
    auto row = db.execute("PRAGMA user_version")->fetchone();
    return row ? int_of((*row)[0]) : 0;
}

}  // namespace

void take_names_of(sql::Connection& db, std::int64_t written_with) {
    sql::Connection::Transaction txn(db);
    db.execute("BEGIN IMMEDIATE");
    // Another process may have rewritten them while this one waited for the lock.
    if (user_version(db) < kNamesAsText) {
        NameRewrite(db, written_with < kNamesAsText).run();
        db.execute("PRAGMA user_version = " + std::to_string(kNamesAsText));
    }
    txn.commit();
}

ManifestRow manifest_entry_as_text(const ManifestRow& entry) { return Conversion{true}.entry(entry, false); }

ManifestRow manifest_entry_beside(const ManifestRow& entry, std::int64_t written_with) {
    return Conversion{written_with < kNamesAsText}.entry(entry, true);
}

void store_names_as_text(sql::Connection& db) {
    std::int64_t version = user_version(db);
    if (version >= kNamesAsText) return;  // the usual open: nothing to write, no lock taken
    take_names_of(db, version);
}

}  // namespace vexo::store
