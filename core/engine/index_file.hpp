// The index file (`index.bin` in a data directory): the retrieval index saved whole and read back
// straight into its structures (no tokenizing), so a new process answers at once, replaying only
// the journal entries written since.
//
// What is kept, in file order (numbers in the host's byte order, 8-byte counts; a "text" is an
// 8-byte length and its bytes, an "array" an 8-byte count and its elements):
// - Header: the magic "VEXOIDX\n"; the format (4 bytes, kIndexFileFormat); the package version
//   (text); the position (the journal's label as text, the last entry's number, 8 bytes); the live
//   documents; the payload's length.
// - Payload:
//   - counts: terms, rows (live and removed), live rows, removed rows, the total length;
//   - the vocabulary: each stem (text) in term-id order; each term's live document frequency,
//     first sighting and the live terms in first-seen order (arrays);
//   - per term, its postings: the rows (32-bit, ascending; padded so the array starts at a
//     multiple of 4 in the file, its count first), one-byte term frequencies (255: see the large
//     list), the large frequencies (pairs) and the frontier (the (tf, length) pairs no other beats);
//   - per row, its doc id and title (texts);
//   - the texts: their lengths (array), then their bytes back to back, checksummed apart;
//   - per row: length, title length, removed flag (arrays);
//   - the token sequences: width (3 or 4 bytes a token), byte count, the packed tokens, each
//     row's offset (array);
//   - the wave rows: a flag byte, then the power and phase rows (aligned arrays) when current.
// - The checksum (8 bytes, last): a four-lane 64-bit mix over the payload (the texts' own digest
//   in their place) and then the header.
//
// Invariants, and why:
// - Refused whole, never half loaded: a file cut short (its length disagrees with the header),
//   damaged (a count larger than the bytes left, a posting out of order or past the rows, a token
//   no term has, a stem or live id given twice, a wrong checksum), or of another format or package
//   version leaves the index in use as it was, and the caller builds from the rows.
// - Written beside its name and renamed over it, never rewritten in place: a reader maps the
//   postings, tokens and wave rows and reads the texts through its descriptor until they change,
//   so the bytes under a live mapping must never move. The header is written first as a
//   placeholder and last for real, and the checksum comes after the payload: a write cut anywhere
//   leaves a file that is refused.
// - The position is the index's, not the rows': the file serves only the journal it names (label
//   and number), and an index loaded from it replays what came after.
// - Only what cannot be derived cheaply is saved: the stem and id tables, norms, MaxScore bounds,
//   the wave's frequency map and the spatial and routing stages are made again at load (the
//   latter two at a query's first use).
// - The file is read where it was written (host byte order): a file from a machine of the other
//   byte order fails its checks and the index is built again.
// - Reading passes over every byte once, letting the pages go every 16 MB, so a load never holds
//   the whole file resident; the texts, half the file, are checksummed on a thread of their own.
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
