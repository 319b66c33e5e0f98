// Backup and restore of a data directory: corpus.db, enterprise.db and sources.json in one zip.
//
// Backups take each database through SQLite (VACUUM INTO), so rows committed but still in the
// write-ahead log are in the image, and the live files are only read. A restore never writes
// over a live database file, and never lets an archive's schema go live: it checks the whole
// archive first (names, sizes, CRC), rebuilds each database image into a fresh file beside the
// target with this server's own schema and the image's checked rows (restore_rows.hpp), and
// only then copies each fresh file into its database in one write transaction per database: the
// corpus through SQLite's backup API, enterprise.db by replacing its organisations, users and keys
// and merging the archive's audit rows with the live ones in time order (an older archive never
// wipes the trail written since, and the archive's trail comes back too). Every
// open connection, in this process or another, keeps working and sees the restored content after
// that commit; a crash during the copy leaves the old content. The caps weigh what really unpacks
// as it streams, never only the sizes the archive states.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace vexo::enterprise::backup {

// The members of an archive, in archive order.
inline constexpr const char* kMembers[] = {"corpus.db", "enterprise.db", "sources.json"};

// The archive is refused before anything is written: not a zip, a damaged or encrypted member,
// an image SQLite does not accept, or one whose tables or values are not this system's (HTTP 400).
class ArchiveRefused : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A member, the members together or their compression ratio break a cap, or the disk lacks the
// room to unpack them (HTTP 413). Nothing is written.
class ArchiveTooLarge : public ArchiveRefused {
public:
    using ArchiveRefused::ArchiveRefused;
};

struct Limits {
    std::uint64_t member_bytes;  // unpacked size of one member
    std::uint64_t total_bytes;   // unpacked size of all selected members
    std::uint64_t ratio;         // unpacked / packed, checked above 1 MiB unpacked
};

// Writes the archive of data_dir to out_path (created or truncated).
void write_archive(const std::string& data_dir, const std::string& out_path);

struct RestoreSummary {
    // The selected member names in archive order, once per occurrence (a repeated name: the later
    // member wins).
    std::vector<std::string> restored;
    // One line for each root of a source kept as restored and never walked (restored_places.hpp).
    std::vector<std::string> kept_unwalked;
    // The archive's audit rows left out for being dated after the restore.
    std::int64_t audit_rows_left_out = 0;
};

// Restores from a zip archive held in memory or in a file.
RestoreSummary restore_from_bytes(const std::string& data_dir, const std::string& archive, const Limits& limits);
RestoreSummary restore_from_file(const std::string& data_dir, const std::string& archive_path, const Limits& limits);

}  // namespace vexo::enterprise::backup
