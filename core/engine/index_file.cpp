#include "engine/index_file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <span>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

#include "common/files.hpp"
#include "common/mapped_file.hpp"
#include "engine/stages.hpp"

#ifndef VEXO_PACKAGE_VERSION
#define VEXO_PACKAGE_VERSION "dev"
#endif

namespace vexo::engine {

const char* package_version() { return VEXO_PACKAGE_VERSION; }

namespace {

constexpr char kMagic[8] = {'V', 'E', 'X', 'O', 'I', 'D', 'X', '\n'};
constexpr std::size_t kBufferBytes = 1 << 20;

// A 64-bit checksum over a byte stream, fed in pieces of any size: a multiply-rotate mix per
// eight bytes, the words dealt in turn to four independent lanes so that the mixes overlap in the
// processor (one chain was most of a load's time), fast enough not to show beside the disk.
class Checksum {
public:
    void update(const void* data, std::size_t n) {
        auto p = static_cast<const uint8_t*>(data);
        total_ += n;
        while (n && have_) {
            carry_ |= uint64_t{*p++} << (8 * have_);
            --n;
            if (++have_ == 8) {
                word(carry_);
                carry_ = 0;
                have_ = 0;
            }
        }
        for (; n >= 8 && lane_ != 0; n -= 8, p += 8) word(load(p));
        // The lanes in registers: the bytes are chars, which the compiler must assume may alias them.
        uint64_t h0 = h_[0], h1 = h_[1], h2 = h_[2], h3 = h_[3];
        for (; n >= 32; n -= 32, p += 32) {
            h0 = mix(h0, load(p));
            h1 = mix(h1, load(p + 8));
            h2 = mix(h2, load(p + 16));
            h3 = mix(h3, load(p + 24));
        }
        h_[0] = h0, h_[1] = h1, h_[2] = h2, h_[3] = h3;
        for (; n >= 8; n -= 8, p += 8) word(load(p));
        for (; n; --n) carry_ |= uint64_t{*p++} << (8 * have_++);
    }
    uint64_t digest() const {
        uint64_t h = mix(mix(mix(h_[0], h_[1]), h_[2]), h_[3]);
        h ^= (carry_ * 0x9E3779B97F4A7C15ull) ^ (total_ * 0xC2B2AE3D27D4EB4Full);
        h ^= h >> 33;
        h *= 0xFF51AFD7ED558CCDull;
        h ^= h >> 33;
        return h;
    }

private:
    static uint64_t load(const uint8_t* p) {
        uint64_t w;
        std::memcpy(&w, p, 8);
        return w;
    }
    static uint64_t mix(uint64_t h, uint64_t w) {
        h ^= w * 0x87C37B91114253D5ull;
        return ((h << 31) | (h >> 33)) * 0x4CF5AD432745937Full;
    }
    void word(uint64_t w) {
        h_[lane_] = mix(h_[lane_], w);
        lane_ = (lane_ + 1) & 3;
    }
    uint64_t h_[4] = {0x243F6A8885A308D3ull, 0x13198A2E03707344ull, 0xA4093822299F31D0ull, 0x082EFA98EC4E6C89ull};
    uint64_t carry_ = 0, total_ = 0;
    unsigned have_ = 0, lane_ = 0;
};

[[noreturn]] void fail(const std::string& what, const std::string& path) {
    throw std::system_error(errno, std::generic_category(), what + " " + path);
}

// Buffered writes to a file descriptor, checksummed as they go.
class Writer {
public:
    // base: where in the file the first byte written lands.
    Writer(int fd, std::string path, uint64_t base) : fd_(fd), path_(std::move(path)), base_(base) {
        buffer_.reserve(kBufferBytes);
    }
    void bytes(const void* data, std::size_t n) {
        (apart_ ? apart_sum_ : sum_).update(data, n);
        written_ += n;
        auto p = static_cast<const char*>(data);
        if (buffer_.size() + n > kBufferBytes) flush();
        if (n >= kBufferBytes) {
            write_all(p, n);
            return;
        }
        buffer_.insert(buffer_.end(), p, p + n);
    }
    template <class T>
    void value(T v) { bytes(&v, sizeof v); }
    template <class T>
    void array(std::span<const T> v) {
        value<uint64_t>(v.size());
        bytes(v.data(), v.size() * sizeof(T));
    }
    template <class T>
    void array(const std::vector<T>& v) { array(std::span<const T>(v)); }
    // An array that a reader leaves in the file, so placed that its elements are aligned there;
    // where in the file they start.
    template <class T>
    uint64_t mapped_array(std::span<const T> v) {
        static constexpr char zeros[alignof(T)] = {};
        bytes(zeros, (alignof(T) - at() % alignof(T)) % alignof(T));
        value<uint64_t>(v.size());
        const uint64_t start = at();
        bytes(v.data(), v.size() * sizeof(T));
        return start;
    }
    // Where in the file the next byte lands.
    uint64_t at() const { return base_ + written_; }
    void text(std::string_view s) {
        value<uint64_t>(s.size());
        bytes(s.data(), s.size());
    }
    void flush() {
        write_all(buffer_.data(), buffer_.size());
        buffer_.clear();
    }
    uint64_t written() const { return written_; }
    // The bytes written between these two calls are checksummed apart (Reader::skip_apart).
    void begin_apart() { apart_ = true; }
    void end_apart() { apart_ = false; }
    // The checksum of everything: the rest's, then the digest of the part apart.
    Checksum checksum() const {
        Checksum sum = sum_;
        const uint64_t apart = apart_sum_.digest();
        sum.update(&apart, sizeof apart);
        return sum;
    }

private:
    void write_all(const char* p, std::size_t n) {
        while (n) {
            ssize_t w = ::write(fd_, p, n);
            if (w < 0) {
                if (errno == EINTR) continue;
                fail("cannot write", path_);
            }
            p += w;
            n -= static_cast<std::size_t>(w);
        }
    }
    int fd_;
    std::string path_;
    uint64_t base_;
    std::vector<char> buffer_;
    Checksum sum_, apart_sum_;
    bool apart_ = false;
    uint64_t written_ = 0;
};

// Reads from the mapped file, checksummed as they go; every size is checked against the bytes
// left, so a damaged count can never ask for more memory than the file holds. The pages passed
// over are let go every few megabytes, so reading the whole file never holds it all in memory.
class Reader {
public:
    Reader(std::shared_ptr<const common::MappedFile> file, uint64_t begin, uint64_t end)
        : file_(std::move(file)), at_(begin), end_(end), released_(begin) {}
    bool ok() const { return ok_; }
    uint64_t left() const { return end_ - at_; }
    // Where in the file the next byte is.
    uint64_t at() const { return at_; }
    // Passes over the next n bytes in pieces of whole `unit`s, each checksummed and then handed to
    // visit(piece, length); where they start (null when the file is shorter).
    template <class Visit>
    const uint8_t* pass(uint64_t n, std::size_t unit, Visit&& visit) {
        if (!ok_ || n > left()) {
            ok_ = false;
            return nullptr;
        }
        const uint8_t* start = file_->data() + at_;
        const std::size_t piece = kPieceBytes / unit * unit;
        while (n) {
            const std::size_t take = static_cast<std::size_t>(std::min<uint64_t>(n, piece));
            const uint8_t* p = file_->data() + at_;
            sum_.update(p, take);
            visit(p, take);
            at_ += take;
            n -= take;
            if (at_ - released_ >= kReleaseBytes) {
                file_->release(released_, at_);
                released_ = at_;
            }
        }
        return start;
    }
    void skip(uint64_t n) {
        pass(n, 1, [](const uint8_t*, std::size_t) {});
    }
    // Passes over the next n bytes, which the writer checksummed apart (the texts, half the file),
    // on a thread of their own while the rest is read: their checksum is ready at checksum().
    void skip_apart(uint64_t n) {
        if (!ok_ || n > left() || apart_.joinable()) {
            ok_ = false;
            return;
        }
        auto sum_apart = [this, begin = at_, n] {
            for (uint64_t at = begin, end = begin + n; at < end;) {
                const uint64_t take = std::min<uint64_t>(end - at, kReleaseBytes);
                apart_sum_.update(file_->data() + at, static_cast<std::size_t>(take));
                file_->release(at, at + take);
                at += take;
            }
        };
        try {
            apart_ = std::thread(sum_apart);
        } catch (const std::system_error&) {
            sum_apart();  // no thread to be had: the same pass, in turn
        }
        at_ += n;
        released_ = at_;
    }
    ~Reader() { finish_apart(); }
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;
    void bytes(void* out, std::size_t n) {
        auto dst = static_cast<uint8_t*>(out);
        pass(n, 1, [&](const uint8_t* p, std::size_t k) { dst = std::copy(p, p + k, dst); });
    }
    // Passes over the padding that puts the next byte at a multiple of `alignment` in the file.
    void align(std::size_t alignment) { skip((alignment - at_ % alignment) % alignment); }
    template <class T>
    T value() {
        T v{};
        bytes(&v, sizeof v);
        return v;
    }
    // A count of items of `size` bytes each, refused when the rest of the file cannot hold them.
    uint64_t count(std::size_t size) {
        const uint64_t n = value<uint64_t>();
        if (!ok_ || (size && n > left() / size)) ok_ = false;
        return ok_ ? n : 0;
    }
    // room: leave space for later additions (mapped pages, not resident until used).
    template <class T>
    bool array(std::vector<T>& out, bool room = false) {
        const uint64_t n = count(sizeof(T));
        if (!ok_) return false;
        if (room) out.reserve(n + n / 4 + 1024);
        out.resize(n);
        bytes(out.data(), n * sizeof(T));
        return ok_;
    }
    // An aligned array left in the file: out reads it there. check(elements, count) sees it piece
    // by piece, in order.
    template <class T, class Check>
    bool mapped_array(common::MappedArray<T>& out, Check&& check) {
        align(alignof(T));
        const uint64_t n = count(sizeof(T));
        return ok_ && mapped_elements(out, n, check);
    }
    // The next n elements, left in the file as mapped_array leaves them (no count before them).
    template <class T, class Check>
    bool mapped_elements(common::MappedArray<T>& out, uint64_t n, Check&& check) {
        if (n > left() / sizeof(T)) ok_ = false;
        if (!ok_) return false;
        if (n == 0) {
            out = std::vector<T>();
            return true;
        }
        const uint8_t* p = pass(n * sizeof(T), sizeof(T), [&](const uint8_t* piece, std::size_t bytes) {
            check(reinterpret_cast<const T*>(piece), bytes / sizeof(T));
        });
        if (!ok_) return false;
        out.map(file_, reinterpret_cast<const T*>(p), static_cast<std::size_t>(n));
        return true;
    }
    bool text(std::string& out) {
        const uint64_t n = count(1);
        if (!ok_) return false;
        out.resize(n);
        bytes(out.data(), n);
        return ok_;
    }
    // The checksum of everything read: the rest's, then the digest of the part apart.
    Checksum checksum() {
        finish_apart();
        Checksum sum = sum_;
        const uint64_t apart = apart_sum_.digest();
        sum.update(&apart, sizeof apart);
        return sum;
    }
    const std::shared_ptr<const common::MappedFile>& file() const { return file_; }

private:
    static constexpr std::size_t kPieceBytes = 1 << 20;
    static constexpr uint64_t kReleaseBytes = 16 << 20;
    std::shared_ptr<const common::MappedFile> file_;
    void finish_apart() {
        if (apart_.joinable()) apart_.join();
    }

    uint64_t at_, end_, released_;
    Checksum sum_, apart_sum_;
    std::thread apart_;
    bool ok_ = true;
};

// The header's fields in file order; the checksum covers the payload and then these fields.
struct Header {
    uint32_t format = kIndexFileFormat;
    std::string version;
    Position position;
    uint64_t documents = 0;
    uint64_t payload_bytes = 0;

    std::string encode() const {
        std::string out(kMagic, sizeof kMagic);
        auto put = [&](const void* p, std::size_t n) { out.append(static_cast<const char*>(p), n); };
        put(&format, 4);
        const uint64_t version_size = version.size(), epoch_size = position.epoch.size();
        put(&version_size, 8);
        out += version;
        put(&epoch_size, 8);
        out += position.epoch;
        put(&position.seq, 8);
        put(&documents, 8);
        put(&payload_bytes, 8);
        return out;
    }
};

// written: where the texts and the large arrays land, for an index that reads them from there.
void write_payload(Writer& w, const Index& index, WrittenFile& written) {
    const bool rows = index.wave_rows_current && index.stages.wave && index.stages.wave->power &&
                      index.stages.wave->rows == index.size();
    w.value<uint64_t>(index.terms.size());
    w.value<uint64_t>(index.size());
    w.value<uint64_t>(index.live_docs);
    w.value<uint64_t>(index.deleted_rows);
    w.value<uint64_t>(index.total_length);
    for (const std::string& t : index.terms) w.text(t);
    w.array(index.live_df);
    w.array(index.first_seen);
    w.array(index.term_order);
    written.docs_at.reserve(index.postings.size());
    written.tfs_at.reserve(index.postings.size());
    for (const Postings& p : index.postings) {
        written.docs_at.push_back(w.mapped_array<uint32_t>(p.docs));
        written.tfs_at.push_back(w.at());
        w.bytes(p.tfs.data(), p.tfs.size());
        w.array(p.large);
        w.array(p.frontier);
    }
    for (std::size_t d = 0; d < index.size(); ++d) {
        w.text(index.ids[d]);
        w.text(index.titles[d]);
    }
    // The texts apart from the rest, lengths first: a loaded index leaves them in the file.
    std::vector<uint64_t> lengths(index.size());
    for (std::size_t d = 0; d < index.size(); ++d) lengths[d] = index.texts.length(d);
    w.array(lengths);
    written.text_offsets.resize(index.size());
    w.begin_apart();
    for (std::size_t d = 0; d < index.size(); ++d) {
        written.text_offsets[d] = w.at();
        const std::string text = index.texts.at(d);
        w.bytes(text.data(), text.size());
    }
    w.end_apart();
    w.array(index.doc_length);
    w.array(index.title_lengths);
    w.array(index.deleted);
    w.value<uint64_t>(index.tokens.width());
    w.value<uint64_t>(index.tokens.byte_count());
    written.tokens_at = w.at();
    for (auto run : {index.tokens.mapped_bytes(), index.tokens.held_bytes()}) w.bytes(run.data(), run.size());
    w.array(index.tokens.raw_offsets());
    w.value<uint8_t>(rows ? 1 : 0);
    if (rows) {
        written.rows_written = index.stages.wave->power.get();
        written.power_at = w.mapped_array<float>(*index.stages.wave->power);
        written.phases_at = w.mapped_array<wave::Complex64>(*index.stages.wave->phases);
    }
}

struct WaveRows {
    wave::Rows<float> power;
    wave::Rows<wave::Complex64> phases;
    bool present = false;
};

// Everything the payload holds, checked so that no query can read outside an array.
// The texts stay in `file`.
bool read_payload(Reader& r, Index& index, WaveRows& wave_rows, const std::shared_ptr<const TextFile>& file) {
    const uint64_t n_terms = r.count(8), n_docs = r.count(24);
    index.live_docs = r.value<uint64_t>();
    index.deleted_rows = r.value<uint64_t>();
    index.total_length = r.value<uint64_t>();
    if (!r.ok() || n_docs > UINT32_MAX || n_terms > UINT32_MAX || index.live_docs + index.deleted_rows != n_docs)
        return false;
    index.terms.resize(n_terms);
    for (auto& t : index.terms)
        if (!r.text(t)) return false;
    if (!r.array(index.live_df) || !r.array(index.first_seen) || !r.array(index.term_order)) return false;
    if (index.live_df.size() != n_terms || index.first_seen.size() != n_terms || index.term_order.size() > n_terms)
        return false;
    for (uint32_t t : index.term_order)
        if (t >= n_terms || index.live_df[t] == 0) return false;
    // Room for new terms, so that the first one does not move every term's postings.
    index.postings.reserve(n_terms + n_terms / 4 + 1024);
    index.postings.resize(n_terms);
    for (Postings& p : index.postings) {
        int64_t previous = -1;
        bool ascending = true;
        const bool docs_ok = r.mapped_array(p.docs, [&](const uint32_t* docs, std::size_t n) {
            for (std::size_t k = 0; k < n; ++k) {
                ascending &= docs[k] > previous;
                previous = docs[k];
            }
        });
        if (!docs_ok || !ascending || (!p.docs.empty() && p.docs.back() >= n_docs)) return false;
        std::size_t large_tfs = 0;
        const bool tfs_ok = r.mapped_elements(p.tfs, p.docs.size(), [&](const uint8_t* tfs, std::size_t n) {
            for (std::size_t k = 0; k < n; ++k) large_tfs += tfs[k] == Postings::kLargeTf;
        });
        if (!tfs_ok) return false;
        if (!r.array(p.large) || !r.array(p.frontier)) return false;
        if (large_tfs != p.large.size()) return false;
        for (std::size_t k = 0; k < p.large.size(); ++k)
            if (p.large[k].first >= p.docs.size() || p.tfs[p.large[k].first] != Postings::kLargeTf ||
                (k && p.large[k].first <= p.large[k - 1].first))
                return false;
    }
    for (auto* column : {&index.ids, &index.titles}) {
        column->reserve(n_docs + n_docs / 4 + 1024);
        column->resize(n_docs);
    }
    for (std::size_t d = 0; d < n_docs; ++d)
        if (!r.text(index.ids[d]) || !r.text(index.titles[d])) return false;
    std::vector<uint64_t> lengths;
    if (!r.array(lengths) || lengths.size() != n_docs) return false;
    uint64_t text_bytes = 0;
    for (uint64_t length : lengths) {
        if (length > r.left() - text_bytes) return false;
        text_bytes += length;
    }
    index.texts.reserve(n_docs + n_docs / 4 + 1024);
    uint64_t at = r.at();
    for (uint64_t length : lengths) {
        index.texts.push_back_in_file(file, at, static_cast<std::size_t>(length));
        at += length;
    }
    r.skip_apart(text_bytes);
    if (!r.array(index.doc_length, true) || !r.array(index.title_lengths, true) || !r.array(index.deleted, true))
        return false;
    index.norm.reserve(index.doc_length.capacity());
    if (index.doc_length.size() != n_docs || index.title_lengths.size() != n_docs || index.deleted.size() != n_docs)
        return false;
    const uint64_t width = r.value<uint64_t>();
    const uint64_t token_bytes = r.count(1);
    if (!r.ok() || (width != 3 && width != 4)) return false;
    // Every token is a term id, whichever document it belongs to: checked as the bytes pass
    // (each piece holds whole tokens; the last one also the padding byte).
    uint32_t largest = 0;
    const uint8_t* tokens = r.pass(token_bytes, width, [&](const uint8_t* p, std::size_t n) {
        uint32_t top = 0;
        if (width == 3) {
            for (std::size_t k = 0; k + 3 <= n; k += 3)
                top = std::max(top, uint32_t{p[k]} | uint32_t{p[k + 1]} << 8 | uint32_t{p[k + 2]} << 16);
        } else {
            for (std::size_t k = 0; k + 4 <= n; k += 4) {
                uint32_t t;
                std::memcpy(&t, p + k, 4);
                top = std::max(top, t);
            }
        }
        largest = std::max(largest, top);
    });
    const bool terms_known = token_bytes <= width || largest < n_terms;
    std::vector<uint64_t> offsets;
    if (!tokens || !terms_known || !r.array(offsets, true) || offsets.size() != n_docs + 1) return false;
    if (!index.tokens.restore_mapped(r.file(), tokens, static_cast<std::size_t>(token_bytes), std::move(offsets), width))
        return false;
    for (uint32_t d = 0; d < n_docs; ++d)
        if (index.tokens.count(d) != index.doc_length[d] || index.title_lengths[d] > index.doc_length[d]) return false;
    wave_rows.present = r.value<uint8_t>() == 1;
    if (wave_rows.present) {
        auto any = [](const auto*, std::size_t) {};
        if (!r.mapped_array(wave_rows.power, any) || !r.mapped_array(wave_rows.phases, any)) return false;
        if (wave_rows.power.size() != n_docs * wave::kPowerBins || wave_rows.phases.size() != n_docs * wave::kPhaseBands)
            return false;
    }
    return r.ok() && r.left() == 0;
}

// What is derived rather than saved: the stem and id tables, norms and bounds, the stages.
bool finish_loaded(Index& index, WaveRows& rows) {
    for (uint32_t t = 0; t < index.terms.size(); ++t) {
        if (index.term_id.assign(index.terms, t)) return false;  // a stem given twice
    }
    std::size_t live = 0;
    for (uint32_t d = 0; d < index.size(); ++d) {
        if (index.deleted[d]) continue;
        ++live;
        if (index.index_of_id.assign(index.ids, d)) return false;  // an id given twice
    }
    if (live != index.live_docs) return false;
    index.sort_terms_by_stem();
    index.refresh_statistics();
    update_wave_map(index);
    index.wave_rows_current = false;
    if (rows.present) {
        wave::State state = *index.stages.wave;
        state.power = std::make_shared<const wave::Rows<float>>(std::move(rows.power));
        state.phases = std::make_shared<const wave::Rows<wave::Complex64>>(std::move(rows.phases));
        state.rows = index.size();
        index.stages.wave = wave::publish_state(std::move(state));
        index.wave_rows_current = true;
    }
    // Spatial candidates and routes are made when a query first asks for them.
    index.stages_current = false;
    return true;
}

class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

}  // namespace

WrittenFile write_index_file(const std::string& path, const Index& index, const Position& position) {
    WrittenFile written;
    files::write_atomic_with(path, 0600, [&](int fd, const std::string& temp) {
        // Held until the file is closed, just before its rename: a temporary file nobody holds
        // is a killed write's, which the next writer removes.
        ::flock(fd, LOCK_EX | LOCK_NB);
        written.file = std::make_shared<const TextFile>(::open(temp.c_str(), O_RDONLY | O_CLOEXEC));
        if (written.file->fd() < 0) fail("cannot open", temp);
        Header header;
        header.version = package_version();
        header.position = position;
        header.documents = index.live_docs;
        const std::string placeholder = header.encode();
        if (::pwrite(fd, placeholder.data(), placeholder.size(), 0) != static_cast<ssize_t>(placeholder.size()))
            fail("cannot write", temp);
        if (::lseek(fd, static_cast<off_t>(placeholder.size()), SEEK_SET) < 0) fail("cannot seek", temp);
        Writer w(fd, temp, placeholder.size());
        write_payload(w, index, written);
        w.flush();
        header.payload_bytes = w.written();
        const std::string head = header.encode();
        Checksum sum = w.checksum();
        sum.update(head.data(), head.size());
        const uint64_t digest = sum.digest();
        // The checksum sits after the payload, so a file cut anywhere lacks it.
        if (::write(fd, &digest, 8) != 8) fail("cannot write", temp);
        if (::pwrite(fd, head.data(), head.size(), 0) != static_cast<ssize_t>(head.size())) fail("cannot write", temp);
    });
    return written;
}

std::unique_ptr<Index> read_index_file(const std::string& path, Position& position, std::string* why) {
    auto refuse = [why](const char* reason) -> std::unique_ptr<Index> {
        if (why) *why = reason;
        return nullptr;
    };
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return refuse("it cannot be opened");
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return refuse("it is not a regular file");
    const uint64_t file_size = static_cast<uint64_t>(st.st_size);
    auto mapped = common::MappedFile::map(fd.get(), file_size);
    if (!mapped) return refuse("it cannot be mapped into memory");
    Reader head(mapped, 0, file_size);
    char magic[sizeof kMagic];
    head.bytes(magic, sizeof magic);
    if (!head.ok() || std::memcmp(magic, kMagic, sizeof kMagic) != 0) return refuse("it is not an index file");
    Header header;
    header.format = head.value<uint32_t>();
    if (!head.ok() || header.format != kIndexFileFormat) return refuse("it was written in another format");
    if (!head.text(header.version) || header.version != package_version())
        return refuse("it was written by another version");
    if (!head.text(header.position.epoch)) return refuse("its header is damaged");
    header.position.seq = head.value<int64_t>();
    header.documents = head.value<uint64_t>();
    header.payload_bytes = head.value<uint64_t>();
    const uint64_t head_bytes = header.encode().size();
    if (!head.ok() || header.payload_bytes + head_bytes + 8 != file_size)
        return refuse("it is cut short, or longer than its header says");

    Reader r(mapped, head_bytes, head_bytes + header.payload_bytes);
    auto index = std::make_unique<Index>();
    WaveRows rows;
    try {
        // The index keeps the file open for its texts.
        auto file = std::make_shared<const TextFile>(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0));
        if (file->fd() < 0 || !read_payload(r, *index, rows, file)) return refuse("its contents are damaged");
    } catch (const std::bad_alloc&) {
        return refuse("its contents are damaged");
    } catch (const std::length_error&) {
        return refuse("its contents are damaged");
    }
    uint64_t stored = 0;
    std::memcpy(&stored, mapped->data() + head_bytes + header.payload_bytes, 8);
    Checksum sum = r.checksum();
    mapped->release(0, file_size);
    const std::string head_text = header.encode();
    sum.update(head_text.data(), head_text.size());
    if (sum.digest() != stored || index->live_docs != header.documents)
        return refuse("its checksum does not match its contents");
    if (!finish_loaded(*index, rows)) return refuse("its contents are damaged");
    position = header.position;
    return index;
}

bool read_from_written(Index& index, const WrittenFile& written, bool rows) {
    index.texts.move_to(written.file, written.text_offsets);
    struct stat st {};
    if (::fstat(written.file->fd(), &st) != 0) return false;
    auto mapped = common::MappedFile::map(written.file->fd(), static_cast<uint64_t>(st.st_size));
    if (!mapped || written.docs_at.size() != index.postings.size()) return false;
    auto at = [&](uint64_t offset) { return mapped->data() + offset; };
    for (std::size_t t = 0; t < index.postings.size(); ++t) {
        Postings& p = index.postings[t];
        if (p.docs.empty()) continue;
        p.docs.map(mapped, reinterpret_cast<const uint32_t*>(at(written.docs_at[t])), p.docs.size());
        p.tfs.map(mapped, at(written.tfs_at[t]), p.tfs.size());
    }
    index.tokens.move_to(mapped, at(written.tokens_at));
    const auto& wave_state = index.stages.wave;
    if (rows && wave_state && wave_state->power && wave_state->power.get() == written.rows_written) {
        wave::State state = *wave_state;
        auto power = std::make_shared<wave::Rows<float>>();
        power->map(mapped, reinterpret_cast<const float*>(at(written.power_at)), state.power->size());
        auto phases = std::make_shared<wave::Rows<wave::Complex64>>();
        phases->map(mapped, reinterpret_cast<const wave::Complex64*>(at(written.phases_at)), state.phases->size());
        state.power = std::move(power);
        state.phases = std::move(phases);
        index.stages.wave = wave::publish_state(std::move(state));
    }
    return true;
}

}  // namespace vexo::engine
