/*
 * Counts pair occurrences within a memory budget. PairTable is a linear-probing hash table of
 * power-of-two size that doubles until it reaches its slot budget. When it refuses an add,
 * Impl::spill sorts its live slots in place, appends them to the unlinked SpillFile as one run and
 * empties the table. finish must follow the last add: with no run the sorted slots stay in memory,
 * otherwise the remainder is spilled and the runs are merged down to at most kMaxFanIn. for_each
 * then walks either the in-memory vector or a k-way merge of the runs that sums each key's counts
 * and keeps its least first ordinal.
 */
#include "query/term_graph_spill.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <queue>
#include <stdexcept>
#include <string>

#include "common/interruption.hpp"

namespace vexo::query {

namespace {

// find keeps only the low bits of the hash, which on a raw key would be the second term's rank
// alone; mixing spreads keys sharing that rank across the table.
std::uint64_t mix(std::uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

constexpr std::size_t kMinSlots = 1024;

}  // namespace

// ---- table ----------------------------------------------------------------------------------------

PairTable::PairTable(std::size_t max_bytes) : max_slots_(std::max(max_bytes / sizeof(Slot), kMinSlots)) {}

// The loop ends because inserts keep the load at or below 70%, so a free slot always exists; the
// table must not be empty.
std::size_t PairTable::find(std::uint64_t key) const {
    std::size_t mask = slots_.size() - 1;
    for (std::size_t i = mix(key) & mask;; i = (i + 1) & mask)
        if (slots_[i].key == key || slots_[i].key == kEmpty) return i;
}

bool PairTable::add(std::uint64_t key, std::uint64_t ordinal) {
    // Checked before the look-up, so even an add of a key already present can grow the table or be
    // refused. Example: at 4096 slots, 2867 keys fit; the 2868th gives 28680 > 28672 and doubles
    // the table. An empty table always grows here.
    if ((size_ + 1) * 10 > slots_.size() * 7 && !grow()) return false;
    Slot& s = slots_[find(key)];
    // Only a new key takes the ordinal; since ordinals only grow, the slot keeps the pair's first
    // one.
    if (s.key == kEmpty) {
        s = {key, ordinal, 0};
        ++size_;
    }
    ++s.n;
    return true;
}

void PairTable::reserve_key(std::uint64_t key) {
    // Grows past max_slots_ if needed; an empty table starts at 1024 slots.
    if ((size_ + 1) * 10 > slots_.size() * 7) rehash(std::max(slots_.size() * 2, kMinSlots));
    Slot& s = slots_[find(key)];
    if (s.key == kEmpty) {
        s = {key, 0, 0};
        ++size_;
    }
}

void PairTable::count_if_present(std::uint64_t key) {
    if (slots_.empty()) return;
    Slot& s = slots_[find(key)];
    if (s.key == key) ++s.n;
}

std::uint32_t PairTable::count(std::uint64_t key) const {
    if (slots_.empty()) return 0;
    const Slot& s = slots_[find(key)];
    return s.key == key ? s.n : 0;
}

const PairTable::Slot* PairTable::sort_in_place() {
    // remove_if packs the live slots to the front and leaves the tail unspecified, which is why
    // the table needs reset before reuse.
    auto end = std::remove_if(slots_.begin(), slots_.end(), [](const Slot& s) { return s.key == kEmpty; });
    std::sort(slots_.begin(), end, [](const Slot& x, const Slot& y) { return x.key < y.key; });
    return slots_.data();
}

std::vector<PairTable::Slot> PairTable::take_sorted() {
    sort_in_place();
    // Drops the unspecified tail so only the size_ live pairs are handed over.
    slots_.resize(size_);
    size_ = 0;
    return std::move(slots_);
}

void PairTable::reset() {
    std::fill(slots_.begin(), slots_.end(), Slot{kEmpty, 0, 0});
    size_ = 0;
}

void PairTable::release() {
    std::vector<Slot>().swap(slots_);
    size_ = 0;
}

bool PairTable::grow() {
    // The first size is a power of two no larger than the budget (4096 at most); later sizes
    // double. Example: with a 43690-slot budget it grows 4096, 8192, 16384, 32768 and then refuses
    // 65536.
    std::size_t next = slots_.empty() ? std::min<std::size_t>(1 << 12, std::bit_floor(max_slots_)) : slots_.size() * 2;
    if (!slots_.empty() && next > max_slots_) return false;
    rehash(next);
    return true;
}

// A key's home slot depends on the mask, so every live slot is placed again.
void PairTable::rehash(std::size_t capacity) {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(capacity, Slot{kEmpty, 0, 0});
    for (const auto& s : old)
        if (s.key != kEmpty) slots_[find(s.key)] = s;
}

// ---- file -----------------------------------------------------------------------------------------

namespace {

constexpr std::size_t kWriteBuffer = std::size_t{1} << 20;

[[noreturn]] void spill_failed(const char* what) {
    // Reads errno, so it must run straight after the failing call.
    throw std::runtime_error(std::string("term graph: its temporary file ") + what + ": " + std::strerror(errno));
}

}  // namespace

SpillFile::SpillFile(std::size_t record_bytes) : record_bytes_(record_bytes) {
    const char* tmpdir = std::getenv("TMPDIR");
    // An unset or empty TMPDIR is skipped, and a failure there falls through to /tmp.
    for (std::string dir : {std::string(tmpdir ? tmpdir : ""), std::string("/tmp")}) {
        if (dir.empty()) continue;
        std::string path = dir + "/vexo-term-graph-XXXXXX";
        fd_ = mkostemp(path.data(), O_CLOEXEC);
        if (fd_ < 0) continue;
        // Unlinked at once: the data lives only as long as fd_.
        unlink(path.c_str());
        return;
    }
    spill_failed("cannot be made");
}

SpillFile::~SpillFile() {
    if (fd_ >= 0) close(fd_);
}

void SpillFile::append(const void* records, std::size_t count) {
    const char* bytes = static_cast<const char*>(records);
    pending_.insert(pending_.end(), bytes, bytes + count * record_bytes_);
    if (pending_.size() >= kWriteBuffer) flush();
}

void SpillFile::flush() {
    std::size_t done = 0;
    // New bytes go right after the records on disk; pending_ holds whole records only, since
    // append adds count * record_bytes_ at a time.
    const auto offset = static_cast<off_t>(written_ * record_bytes_);
    while (done < pending_.size()) {
        ssize_t n = pwrite(fd_, pending_.data() + done, pending_.size() - done, offset + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        // A write of zero bytes is a failure too, so the loop cannot spin.
        if (n <= 0) spill_failed("cannot be written");
        done += static_cast<std::size_t>(n);
    }
    written_ += pending_.size() / record_bytes_;
    pending_.clear();
}

SpillFile::Reader::Reader(const SpillFile& file, std::uint64_t begin, std::uint64_t end, std::size_t buffer_records)
    : file_(&file), at_(begin), end_(end), buffer_(std::max<std::size_t>(buffer_records, 1) * file.record_bytes_) {}

const void* SpillFile::Reader::next() {
    const std::size_t size = file_->record_bytes_;
    if (used_ == filled_) {
        if (at_ >= end_) return nullptr;
        // At most a buffer of whole records, never past end_.
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(end_ - at_, buffer_.size() / size)) * size;
        std::size_t got = 0;
        while (got < want) {
            ssize_t n = pread(file_->fd_, buffer_.data() + got, want - got, static_cast<off_t>(at_ * size + got));
            if (n < 0 && errno == EINTR) continue;
            // End of file before end_ is a failure: records not yet flushed cannot be read.
            if (n <= 0) spill_failed("cannot be read");
            got += static_cast<std::size_t>(n);
        }
        at_ += want / size;
        used_ = 0;
        filled_ = want;
    }
    // Valid until a later call refills the buffer.
    const void* record = buffer_.data() + used_;
    used_ += size;
    return record;
}

// ---- counter --------------------------------------------------------------------------------------

namespace {

// Runs merged at once: each holds a read buffer, so many runs are merged a group at a time first.
constexpr std::size_t kMaxFanIn = 64;
// 64 KiB of read buffer per run, so merging kMaxFanIn runs holds 4 MiB of buffers.
constexpr std::size_t kReadBufferRecords = (std::size_t{1} << 16) / sizeof(PairCount);
constexpr std::size_t kBatch = 4096;

struct Run {
    std::uint64_t begin, end;
};

}  // namespace

struct PairCounter::Impl {
    PairTable table;
    std::unique_ptr<SpillFile> file;
    std::vector<Run> runs;  // merged a group at a time once there are too many to read at once
    std::size_t spills = 0;
    std::vector<PairCount> sorted;  // the count when it stayed in memory

    explicit Impl(std::size_t bytes) : table(bytes) {}

    void spill() {
        if (!file) file = std::make_unique<SpillFile>(sizeof(PairCount));
        const std::uint64_t begin = file->records();
        file->append(table.sort_in_place(), table.size());
        // Flushed before the run's end is recorded, since readers use pread and see only records
        // on disk.
        file->flush();
        runs.push_back({begin, file->records()});
        ++spills;
        // The slots are kept, so the next fill needs no regrowth.
        table.reset();
    }

    // Merges runs [from, to) in key order, each pair once.
    template <class Emit>
    void merge(std::size_t from, std::size_t to, Emit&& emit) const {
        std::vector<SpillFile::Reader> readers;
        readers.reserve(to - from);
        using Head = std::pair<PairCount, std::size_t>;
        // priority_queue puts its greatest element on top, so ordering by later key makes the top
        // the least key.
        auto later = [](const Head& x, const Head& y) { return x.first.key > y.first.key; };
        std::priority_queue<Head, std::vector<Head>, decltype(later)> heads(later);
        for (std::size_t r = from; r < to; ++r) {
            readers.emplace_back(*file, runs[r].begin, runs[r].end, kReadBufferRecords);
            if (const void* p = readers.back().next()) heads.push({*static_cast<const PairCount*>(p), r - from});
        }
        std::vector<PairCount> batch;
        batch.reserve(kBatch);
        while (!heads.empty()) {
            auto [pair, from_run] = heads.top();
            heads.pop();
            // Each run holds a key once, so a key's copies from different runs leave the heap one
            // after another and are folded into the last batch entry.
            if (!batch.empty() && batch.back().key == pair.key) {
                batch.back().n += pair.n;
                batch.back().first = std::min(batch.back().first, pair.first);
            } else {
                if (batch.size() == kBatch) {  // a new key: every pair before it is whole
                    interruption_point();
                    emit(batch.data(), batch.size());
                    batch.clear();
                }
                batch.push_back(pair);
            }
            // Refills from the run just read, keeping one head per unfinished run.
            if (const void* p = readers[from_run].next()) heads.push({*static_cast<const PairCount*>(p), from_run});
        }
        if (!batch.empty()) emit(batch.data(), batch.size());
    }

    // Fewer runs than the fan-in: the first groups merged into runs of their own.
    void reduce_runs() {
        while (runs.size() > kMaxFanIn) {
            const std::uint64_t begin = file->records();
            // The merged run is appended to the same file; the old runs' records stay there but
            // are no longer listed. Example: 130 runs become 67, then 4.
            merge(0, kMaxFanIn, [&](const PairCount* p, std::size_t n) { file->append(p, n); });
            file->flush();
            runs.erase(runs.begin(), runs.begin() + kMaxFanIn);
            runs.push_back({begin, file->records()});
        }
    }
};

PairCounter::PairCounter(std::size_t memory_bytes) : impl_(std::make_unique<Impl>(memory_bytes)) {}
PairCounter::~PairCounter() = default;
PairCounter::PairCounter(PairCounter&&) noexcept = default;

void PairCounter::add(std::uint64_t key, std::uint64_t ordinal) {
    if (impl_->table.add(key, ordinal)) return;
    impl_->spill();
    // The table was just emptied with its slots kept, so this add always succeeds.
    impl_->table.add(key, ordinal);
}

void PairCounter::finish() {
    Impl& m = *impl_;
    if (m.runs.empty()) {
        m.sorted = m.table.take_sorted();
    } else {
        // The remainder becomes the last run; its keys may repeat earlier runs' keys, which the
        // merge folds.
        if (m.table.size() > 0) m.spill();
        m.reduce_runs();
    }
    m.table.release();
}

// Counts spills made, not the runs left once reduce_runs merges them.
std::size_t PairCounter::runs() const { return impl_->spills; }

void PairCounter::for_each(const std::function<void(const PairCount*, std::size_t)>& visit) const {
    const Impl& m = *impl_;
    if (m.runs.empty()) {
        for (std::size_t i = 0; i < m.sorted.size(); i += kBatch) {
            interruption_point();
            visit(m.sorted.data() + i, std::min(kBatch, m.sorted.size() - i));
        }
        return;
    }
    // After finish at most kMaxFanIn runs remain, so one merge reads them all.
    m.merge(0, m.runs.size(), visit);
}

std::uint32_t PairCounter::count(std::uint64_t key) const {
    const auto& sorted = impl_->sorted;
    // When the count went to disk, sorted is empty and every key gives 0.
    auto it = std::lower_bound(sorted.begin(), sorted.end(), key, [](const PairCount& p, std::uint64_t k) { return p.key < k; });
    return it != sorted.end() && it->key == key ? it->n : 0;
}

}  // namespace vexo::query
