/*
 * Reads an OLE2 compound file held in memory and hands out the streams directly under its root
 * storage. The constructor must run its steps in order: read_header sets the sector sizes that
 * sector_count and sector depend on, read_fat builds the table every chain walk uses,
 * read_directory reads the entries through that table, and find_root_children gathers the ids that
 * find searches. A stream below the header's cutoff is read from the mini stream, which is loaded
 * on the first such read; a larger one is read from its own sector chain. Every walk is bounded by
 * the file's size or a seen set.
 */
#include "readers/compound_file.hpp"

#include <cstdint>
#include <vector>

#include "common/text.hpp"
#include "readers/charset.hpp"
#include "readers/extensions.hpp"

namespace vexo::readers {
namespace {

const Registration kCapability{"HAS_OLEFILE", true, "needs: olefile"};

// kEndOfChain ends a chain walk; kNoStream marks a missing sibling or child link and an absent
// DIFAT or mini FAT start.
constexpr std::uint32_t kEndOfChain = 0xFFFFFFFE;
constexpr std::uint32_t kNoStream = 0xFFFFFFFF;
constexpr std::size_t kHeaderSize = 512;
constexpr std::size_t kEntrySize = 128;
constexpr std::uint8_t kStorage = 1, kStream = 2, kRoot = 5;

// Little-endian, bounds-checked so that a field past the end is damage rather than a read out of
// range; the top byte is widened before its shift of 24 so it cannot land in an int's sign bit.
std::uint32_t u32(std::string_view bytes, std::size_t at) {
    if (at + 4 > bytes.size()) throw CompoundFileError("compound file cut short");
    return static_cast<unsigned char>(bytes[at]) | (static_cast<unsigned char>(bytes[at + 1]) << 8) |
           (static_cast<unsigned char>(bytes[at + 2]) << 16) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 3])) << 24);
}

std::uint16_t u16(std::string_view bytes, std::size_t at) {
    if (at + 2 > bytes.size()) throw CompoundFileError("compound file cut short");
    return static_cast<unsigned char>(bytes[at]) | (static_cast<unsigned char>(bytes[at + 1]) << 8);
}

// left and right are the sibling links of the directory tree, child is a storage's first member,
// and start is the first sector of the entry's chain.
struct Entry {
    std::string name;
    std::uint8_t type = 0;
    std::uint32_t left = kNoStream, right = kNoStream, child = kNoStream;
    std::uint32_t start = 0;
    std::uint64_t size = 0;
};

}  // namespace

// The header, the sector allocation table, the directory and the root's children. Every chain
// and the directory tree are walked with loop checks and without recursion, so a hostile file
// costs at most its own size in time and memory.
struct CompoundFile::Impl {
    // A view of the caller's bytes, not a copy, so those bytes must outlive the reader.
    std::string_view file;
    std::size_t sector_size = 512;
    std::size_t mini_sector_size = 64;
    std::uint32_t mini_cutoff = 4096;
    std::vector<std::uint32_t> fat;
    std::vector<std::uint32_t> mini_fat;
    std::vector<Entry> entries;
    std::vector<std::size_t> root_children;
    // Filled on the first read of a small stream; mini_stream_loaded makes that happen once.
    std::string mini_stream;
    bool mini_stream_loaded = false;

    // Sector 0 follows the header, which fills the first sector-sized block of the file.
    std::size_t sector_count() const { return (file.size() + sector_size - 1) / sector_size - 1; }

    // One sector's bytes; the last sector of a file may be cut short.
    std::string_view sector(std::uint32_t id) const {
        // Sector 0 starts one sector_size in: id 0 with 512-byte sectors is at offset 512.
        const std::size_t offset = (static_cast<std::size_t>(id) + 1) * sector_size;
        if (id >= sector_count()) throw CompoundFileError("sector " + std::to_string(id) + " lies outside the file");
        return file.substr(offset, sector_size);
    }

    // The sectors of a chain, in order; a loop or an id out of the table is damage.
    std::vector<std::uint32_t> chain(std::uint32_t start, const std::vector<std::uint32_t>& table,
                                     std::size_t limit) const {
        std::vector<std::uint32_t> ids;
        // The limit stops a loop, since a cycle such as table[3] == 3 keeps adding ids until it
        // reaches limit; an id past the table also throws.
        for (std::uint32_t id = start; id != kEndOfChain;) {
            if (id >= table.size() || ids.size() >= limit) throw CompoundFileError("damaged sector chain");
            ids.push_back(id);
            id = table[id];
        }
        return ids;
    }

    std::string read_chain(std::uint32_t start) const {
        std::string out;
        // No chain can hold more sectors than the file has, so sector_count is its limit.
        for (std::uint32_t id : chain(start, fat, sector_count())) out.append(sector(id));
        return out;
    }

    void read_header() {
        if (file.size() < kHeaderSize || file.substr(0, 8) != std::string_view("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8))
            throw CompoundFileError("not an OLE2 structured storage file");
        const unsigned shift = u16(file, 0x1E), mini_shift = u16(file, 0x20);
        // Shifts 7 to 16 give sectors of 128 bytes to 64 KiB (9 gives 512); a mini sector is never
        // larger than a sector.
        if (shift < 7 || shift > 16 || mini_shift > shift) throw CompoundFileError("incorrect sector size");
        sector_size = std::size_t{1} << shift;
        mini_sector_size = std::size_t{1} << mini_shift;
        // Streams smaller than this many bytes live in the mini stream.
        mini_cutoff = u32(file, 0x38);
        // At least one sector must follow the header, so that sector 0 exists.
        if (file.size() <= sector_size) throw CompoundFileError("compound file cut short");
    }

    void read_fat() {
        const std::size_t count = sector_count();
        const std::uint32_t fat_sectors = u32(file, 0x2C);
        if (fat_sectors > count) throw CompoundFileError("incorrect number of FAT sectors");
        std::vector<std::uint32_t> fat_ids;
        // The header holds the first 109 FAT sector ids at 0x4C; only as many as fat_sectors are
        // taken.
        for (std::size_t i = 0; i < 109 && fat_ids.size() < fat_sectors; ++i) fat_ids.push_back(u32(file, 0x4C + 4 * i));
        std::size_t difat_seen = 0;
        // Each DIFAT sector gives sector_size / 4 - 1 ids and ends with the next DIFAT sector's id
        // (127 ids with 512-byte sectors); difat_seen caps the walk at the file's sector count to
        // stop a loop.
        for (std::uint32_t id = u32(file, 0x44); fat_ids.size() < fat_sectors && id != kEndOfChain && id != kNoStream;) {
            if (++difat_seen > count) throw CompoundFileError("damaged DIFAT chain");
            const std::string_view block = sector(id);
            const std::size_t per = sector_size / 4 - 1;
            for (std::size_t i = 0; i < per && fat_ids.size() < fat_sectors; ++i) fat_ids.push_back(u32(block, 4 * i));
            id = u32(block, 4 * per);
        }
        fat.reserve(fat_ids.size() * sector_size / 4);
        for (std::uint32_t id : fat_ids) {
            const std::string_view block = sector(id);
            // A cut last sector yields only its whole 4-byte entries.
            for (std::size_t i = 0; i + 4 <= block.size(); i += 4) fat.push_back(u32(block, i));
        }
    }

    void read_directory() {
        const std::string directory = read_chain(u32(file, 0x30));
        for (std::size_t at = 0; at + kEntrySize <= directory.size(); at += kEntrySize) {
            const std::string_view raw(directory.data() + at, kEntrySize);
            Entry entry;
            // The length counts the closing NUL and is capped at the 64-byte name field; "Root
            // Entry" gives 22, and its last 2 bytes are dropped.
            const std::size_t name_bytes = std::min<std::size_t>(u16(raw, 0x40), 64);
            entry.name = decode_utf16le(raw.substr(0, name_bytes >= 2 ? name_bytes - 2 : 0));
            entry.type = static_cast<std::uint8_t>(raw[0x42]);
            entry.left = u32(raw, 0x44);
            entry.right = u32(raw, 0x48);
            entry.child = u32(raw, 0x4C);
            entry.start = u32(raw, 0x74);
            // The high half of the size is read only when sectors are not 512 bytes.
            entry.size = u32(raw, 0x78) | (sector_size == 512 ? 0 : static_cast<std::uint64_t>(u32(raw, 0x7C)) << 32);
            entries.push_back(std::move(entry));
        }
        // Entry 0 must be the root: find_root_children and read_mini start from it.
        if (entries.empty() || entries[0].type != kRoot) throw CompoundFileError("no root entry");
    }

    // The entries of the root storage: the tree under its child link, walked with a stack.
    void find_root_children() {
        std::vector<bool> seen(entries.size(), false);
        std::vector<std::uint32_t> pending{entries[0].child};
        while (!pending.empty()) {
            const std::uint32_t id = pending.back();
            pending.pop_back();
            // kNoStream and any other id past the table are skipped, and seen stops a cycle or a
            // shared subtree from being walked twice.
            if (id >= entries.size() || seen[id]) continue;
            seen[id] = true;
            root_children.push_back(id);
            // Only sibling links are followed, never child, so members of inner storages are not
            // collected; pushing right before left pops the left subtree first.
            pending.push_back(entries[id].right);
            pending.push_back(entries[id].left);
        }
    }

    const Entry* find(std::string_view name) const {
        // Comparison is by lower case; when two names match, the first in walk order wins.
        const std::string wanted = text::lower(name);
        for (std::size_t id : root_children) {
            if (text::lower(entries[id].name) == wanted) return &entries[id];
        }
        return nullptr;
    }

    std::string read_mini(const Entry& entry) {
        if (!mini_stream_loaded) {
            // The mini stream is the root entry's own regular chain, and the mini FAT is a regular
            // chain starting at header offset 0x3C.
            mini_stream = read_chain(entries[0].start);
            const std::uint32_t first = u32(file, 0x3C);
            if (first != kEndOfChain && first != kNoStream) {
                const std::string table = read_chain(first);
                for (std::size_t i = 0; i + 4 <= table.size(); i += 4) mini_fat.push_back(u32(table, i));
            }
            mini_stream_loaded = true;
        }
        std::string out;
        // A chain cannot hold more mini sectors than fit in the mini stream, plus one.
        const std::size_t limit = mini_stream.size() / mini_sector_size + 1;
        for (std::uint32_t id : chain(entry.start, mini_fat, limit)) {
            const std::size_t offset = static_cast<std::size_t>(id) * mini_sector_size;
            if (offset >= mini_stream.size()) throw CompoundFileError("mini sector outside the mini stream");
            // append stops at the end of the mini stream, so a last mini sector may come out
            // short; read_stream then reports the stream as cut short.
            out.append(mini_stream, offset, mini_sector_size);
            // Reading ends once the entry's size is reached, whatever the chain still lists.
            if (out.size() >= entry.size) break;
        }
        return out;
    }
};

CompoundFile::CompoundFile(const std::string& bytes) : impl_(std::make_unique<Impl>()) {
    impl_->file = bytes;
    impl_->read_header();
    impl_->read_fat();
    impl_->read_directory();
    impl_->find_root_children();
}

CompoundFile::~CompoundFile() = default;

// True for a storage as well as a stream.
bool CompoundFile::has_stream(std::string_view name) const { return impl_->find(name) != nullptr; }

std::string CompoundFile::read_stream(std::string_view name) const {
    const Entry* entry = impl_->find(name);
    if (!entry) throw CompoundFileError("stream not found: " + std::string(name));
    if (entry->type != kStream) throw CompoundFileError("not a stream: " + std::string(name));
    // A stream's sectors all lie inside the file; a larger size is a damaged directory entry.
    if (entry->size > impl_->file.size()) throw CompoundFileError("stream larger than the file: " + std::string(name));
    // A zero-size entry returns without touching its start sector.
    if (entry->size == 0) return {};
    // With a cutoff of 4096, a size of 4095 is read from the mini stream and a size of 4096 from
    // the regular sectors.
    std::string data = entry->size < impl_->mini_cutoff ? impl_->read_mini(*entry) : impl_->read_chain(entry->start);
    if (data.size() < entry->size) throw CompoundFileError("stream cut short: " + std::string(name));
    // Chains end on sector boundaries, so the data is trimmed to the entry's size.
    data.resize(static_cast<std::size_t>(entry->size));
    return data;
}

bool compound_files_built_in() { return true; }

}  // namespace vexo::readers
