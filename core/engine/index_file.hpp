// The index saved to one file and read back straight into its structures (no tokenizing), so a
// new process answers at once. The file names the package version that wrote it and the source
// position the index reflects, and carries a checksum over everything: a file that is cut short,
// damaged or from another version is refused whole, never half loaded.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/index.hpp"

namespace vexo::engine {

// Where in its source's change journal an index stands: the journal's epoch (one per database)
// and the last entry the index holds.
struct Position {
    std::string epoch;
    std::int64_t seq = 0;
    bool operator==(const Position&) const = default;
};

inline constexpr std::uint32_t kIndexFileFormat = 3;

// Where a written file holds the texts and the large arrays of the index that wrote it, so that
// the index can read them from there (read_from_written).
struct WrittenFile {
    std::shared_ptr<const TextFile> file;
    std::vector<std::uint64_t> text_offsets;
    std::vector<std::uint64_t> docs_at, tfs_at;  // each term's postings
    std::uint64_t tokens_at = 0;
    // The fingerprint rows written (none: the index had no current ones) and where they are.
    const void* rows_written = nullptr;
    std::uint64_t power_at = 0, phases_at = 0;
};

// Writes index (its documents, vocabulary, postings, tokens and wave rows) to path: a temporary
// file beside it, flushed and renamed over it, then the folder flushed. Throws std::system_error.
WrittenFile write_index_file(const std::string& path, const Index& index, const Position& position);

// Points an index that has not changed since write_index_file wrote it at that file for its texts,
// postings and tokens (caller holds the unique lock), so that the file it read before is let go
// and what it held in memory leaves; the fingerprint rows too when `rows` is the index's published
// wave state, which is then published again. False when the file cannot be mapped (only the texts
// move).
bool read_from_written(Index& index, const WrittenFile& written, bool rows);

// The index saved at path, with its stage states published, and its position; null when the
// file cannot be read, is cut short or damaged, or was written by another format or version.
// Every byte is checked, but the texts are left in the file, which the index keeps open. `why`,
// when given, hears why a file was refused.
std::unique_ptr<Index> read_index_file(const std::string& path, Position& position, std::string* why = nullptr);

// The package version written into and expected from index files.
const char* package_version();

}  // namespace vexo::engine
