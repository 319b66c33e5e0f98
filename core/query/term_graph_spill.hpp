// The term graph's pair count within a memory budget: one file of many distinct terms has almost
// as many distinct pairs as window pairs (28 a token), far more than its bytes. Pairs are counted
// in an open-addressing table of bounded size; when it is full its pairs go, sorted by pair, to a
// temporary file as a run, and the table starts empty. Reading the count merges the runs, adding
// the counts of a pair found in several and keeping its earliest first count, so what comes out
// is the count an unbounded table would hold, in pair order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace vexo::query {

// A pair's key: the rank of its first term in the high 32 bits, of its second in the low.
inline std::uint64_t pair_key(std::uint32_t a, std::uint32_t b) { return (std::uint64_t{a} << 32) | b; }

// One pair's count: the windows it shares and the ordinal of its first count (window * 28 +
// the pair's place in the window).
struct PairCount {
    std::uint64_t key;
    std::uint64_t first;
    std::uint32_t n;
};

// Open-addressing table from pair key to count and first ordinal, growing up to a byte budget.
class PairTable {
public:
    using Slot = PairCount;  // key kEmpty: a free slot
    static constexpr std::uint64_t kEmpty = ~std::uint64_t{0};

    explicit PairTable(std::size_t max_bytes);
    std::size_t size() const { return size_; }
    // Counts one occurrence; false when the table would outgrow its budget.
    bool add(std::uint64_t key, std::uint64_t ordinal);
    // Adds a key with no count, whatever the budget (a look-up set, which is small).
    void reserve_key(std::uint64_t key);
    void count_if_present(std::uint64_t key);
    std::uint32_t count(std::uint64_t key) const;
    // The pairs, sorted by key, moved to the front of the slots in place (no second copy);
    // the table is unusable until reset.
    const Slot* sort_in_place();
    // The pairs sorted by key, the table's own storage handed over; the table is left empty.
    std::vector<Slot> take_sorted();
    // Empty again, keeping its slots.
    void reset();
    void release();

private:
    std::size_t find(std::uint64_t key) const;
    bool grow();
    void rehash(std::size_t capacity);

    std::vector<Slot> slots_;
    std::size_t size_ = 0;
    std::size_t max_slots_;
};

// A temporary file, unlinked as soon as it is made, so that nothing stays behind after a crash.
// It holds fixed-size records appended in runs and read back a run at a time.
class SpillFile {
public:
    // Made in $TMPDIR, else /tmp; throws std::runtime_error when it cannot be made.
    explicit SpillFile(std::size_t record_bytes);
    ~SpillFile();
    SpillFile(const SpillFile&) = delete;
    SpillFile& operator=(const SpillFile&) = delete;

    // Appends records (buffered); throws std::runtime_error when the disk refuses them.
    void append(const void* records, std::size_t count);
    void flush();
    std::uint64_t records() const { return written_ + pending_.size() / record_bytes_; }

    // Reads records [begin, end) in order through a buffer of its own.
    class Reader {
    public:
        Reader(const SpillFile& file, std::uint64_t begin, std::uint64_t end, std::size_t buffer_records);
        // The next record, or null at the end; valid until the next call.
        const void* next();

    private:
        const SpillFile* file_;
        std::uint64_t at_, end_;
        std::vector<char> buffer_;
        std::size_t used_ = 0, filled_ = 0;
    };

private:
    int fd_ = -1;
    std::size_t record_bytes_;
    std::uint64_t written_ = 0;  // records on disk
    std::vector<char> pending_;
};

class PairCounter {
public:
    // memory_bytes: the table's budget (at least a few thousand pairs).
    explicit PairCounter(std::size_t memory_bytes);
    ~PairCounter();
    PairCounter(PairCounter&&) noexcept;

    // Counts one occurrence of the pair at this ordinal (ordinals only grow).
    void add(std::uint64_t key, std::uint64_t ordinal);
    // After the last add: the count is read from here on.
    void finish();

    // Sorted runs written to disk (0: the count stayed in memory).
    std::size_t runs() const;
    // Visits every pair once, in key order, in batches; may be called any number of times.
    void for_each(const std::function<void(const PairCount* pairs, std::size_t n)>& visit) const;
    // The count of one pair (0 when never counted); only while nothing went to disk.
    std::uint32_t count(std::uint64_t key) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace vexo::query
