// What comes from an archive is data, never schema. A restored database is a fresh file that this
// server's stores build with their own schema code; only the rows of the tables and columns the
// stores know are copied in, each value checked for its type and form. Nothing of the archive's
// schema (triggers, views, indexes, constraints, other tables or columns) reaches the fresh file.
#pragma once

#include <cstdint>
#include <string>

namespace vexo::enterprise::backup {

// Builds at fresh_path (an empty file) the database of member `name` ("corpus.db" or
// "enterprise.db") from the image at image_path, read through the SQLite VFS image_vfs (null:
// the default), with pages of page_size bytes (0: SQLite's default). Throws ArchiveRefused when
// the image is not a database of this system or one of its values does not fit; the fresh file
// is then the caller's to remove. Returns the PRAGMA user_version the image was written with: the
// form its store held names in, which the rest of the archive shares.
std::int64_t rebuild_database(const std::string& name, const std::string& image_path, const char* image_vfs,
                              const std::string& fresh_path, int page_size);

}  // namespace vexo::enterprise::backup
