// Names as the store keeps them: their text (common/name_text.hpp), in every column and manifest
// entry that holds a file's name or what is made of one (a row's file, title and document id, a
// source's path and places, a file's place and stamp, the files citations and authority weights
// are kept by, a source name taken from a folder's name). The store's code holds and compares
// these texts; it asks the system about a name through its bytes (place_of_name, and the looks
// of directory_sources and source_identity).
//
// Data directories of the last version kept such names as the system's bytes in TEXT columns, so
// that a reader which decodes UTF-8 (Python's sqlite3, pandas) failed on every query touching the
// row. PRAGMA user_version says which form a corpus.db holds: below kNamesAsText its names are
// bytes, and the first open rewrites them as text, once, in one transaction (an interrupted open
// leaves the last version's file as it was, and the next open does it again); a restore does the
// same to a fresh file made from an older archive.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "store/corpus_db.hpp"
#include "store/sqlite.hpp"

namespace vexo::store {

inline constexpr std::int64_t kNamesAsText = 1;

// The place a name's text names, by the path rule (place_of), as text.
std::string place_of_name(const std::string& text);

// The name a path (the system's bytes) gives its source when none is given: its last component,
// after every closing "/" and "\", as text with any control character escaped (label_text);
// "unnamed" when there is none.
std::string source_name_of_path(std::string_view path);

// Rewrites the names of a database written with PRAGMA user_version `written_with` as text, once,
// and marks it: from the last version's bytes every name is rewritten; in a database already in
// this form only a value that is not UTF-8 (put there by hand) is. In one transaction of its own.
void take_names_of(sql::Connection& db, std::int64_t written_with);

// take_names_of with the database's own mark: what opening a corpus.db does.
void store_names_as_text(sql::Connection& db);

// The bytes a JSON string of the last version stood for: Python wrote a name's stray bytes as
// surrogate escapes (U+DC80..U+DCFF, read in their three-byte form); any other text is itself.
std::string surrogate_escaped_bytes(const std::string& s);

// An entry of the last version's sources.json (a data directory from before the manifest lived in
// corpus.db) as text: its source name, path and the entry's path, as take_names_of rewrites them.
ManifestRow manifest_entry_as_text(const ManifestRow& entry);

// An entry of a manifest that lies beside a database written with PRAGMA user_version
// `written_with` (the sources.json of a backup archive), as take_names_of rewrites that database's
// own manifest rows: so both name a source and its path by the same text.
ManifestRow manifest_entry_beside(const ManifestRow& entry, std::int64_t written_with);

}  // namespace vexo::store
