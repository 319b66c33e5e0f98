// A data directory of this system (corpus.db, sources.json, enterprise.db, the index file) is never
// a document, whichever process or version made it: every walk knows one by its own files, from
// the listing it reads anyway. The store writes a marker file into every data directory it opens;
// one that an older version made is known by corpus.db beside sources.json.
#pragma once

#include <string>
#include <vector>

namespace vexo::store {

inline constexpr const char* kDataDirectoryMarker = ".vexo-data-directory";
// Why a walk passes a data directory by, as it lists it.
inline constexpr const char* kDataDirectoryReason = "a data directory";

// Why a walk passes over a link whose file lies in a data directory.
inline constexpr const char* kLinkedIntoDataDirectory = "a link to a file in a data directory";

// Whether a folder whose entries have these names is a data directory.
bool is_data_directory_listing(const std::vector<std::string>& names);
// Whether the folder is a data directory, looking into it through a descriptor opened as every
// input is (beneath the guard's folder under a guard; false when it cannot be opened).
bool is_data_directory(const std::string& folder);
// Whether the file at `place` lies in a data directory below the folder `top`: a folder between
// them (`top` itself not included) is one. A link's file is read at its own place: a walk of `top`
// that passes the data directory by passes a link into it by too.
bool inside_data_directory(const std::string& top, const std::string& place);
// Writes the marker into a data directory that lacks it; a folder that cannot be written (a
// read-only copy) goes without: corpus.db beside sources.json still tells.
void mark_data_directory(const std::string& dir);

}  // namespace vexo::store
