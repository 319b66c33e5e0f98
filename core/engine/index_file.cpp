#include "engine/index_file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "common/files.hpp"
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
// eight bytes, fast enough not to show beside the disk.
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
        for (; n >= 8; n -= 8, p += 8) {
            uint64_t w;
            std::memcpy(&w, p, 8);
            word(w);
        }
        for (; n; --n) carry_ |= uint64_t{*p++} << (8 * have_++);
    }
    uint64_t digest() const {
        uint64_t h = h_ ^ (carry_ * 0x9E3779B97F4A7C15ull) ^ (total_ * 0xC2B2AE3D27D4EB4Full);
        h ^= h >> 33;
        h *= 0xFF51AFD7ED558CCDull;
        h ^= h >> 33;
        return h;
    }

private:
    void word(uint64_t w) {
        h_ ^= w * 0x87C37B91114253D5ull;
        h_ = ((h_ << 31) | (h_ >> 33)) * 0x4CF5AD432745937Full;
    }
    uint64_t h_ = 0x243F6A8885A308D3ull, carry_ = 0, total_ = 0;
    unsigned have_ = 0;
};

[[noreturn]] void fail(const std::string& what, const std::string& path) {
    throw std::system_error(errno, std::generic_category(), what + " " + path);
}

// Buffered writes to a file descriptor, checksummed as they go.
class Writer {
public:
    Writer(int fd, std::string path) : fd_(fd), path_(std::move(path)) { buffer_.reserve(kBufferBytes); }
    void bytes(const void* data, std::size_t n) {
        sum_.update(data, n);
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
    void array(const std::vector<T>& v) {
        value<uint64_t>(v.size());
        bytes(v.data(), v.size() * sizeof(T));
    }
    void text(std::string_view s) {
        value<uint64_t>(s.size());
        bytes(s.data(), s.size());
    }
    void flush() {
        write_all(buffer_.data(), buffer_.size());
        buffer_.clear();
    }
    uint64_t written() const { return written_; }
    const Checksum& checksum() const { return sum_; }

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
    std::vector<char> buffer_;
    Checksum sum_;
    uint64_t written_ = 0;
};

// Buffered reads, checksummed as they go; every size is checked against the bytes left, so a
// damaged count can never ask for more memory than the file holds.
class Reader {
public:
    Reader(int fd, uint64_t limit) : fd_(fd), limit_(limit), left_(limit) { buffer_.resize(kBufferBytes); }
    bool ok() const { return ok_; }
    uint64_t left() const { return left_ + (end_ - at_); }
    uint64_t consumed() const { return limit_ - left(); }
    // Passes over n bytes, checksummed like the rest straight from the buffer.
    void skip(uint64_t n) {
        if (!ok_ || n > left()) {
            ok_ = false;
            return;
        }
        while (n) {
            if (at_ == end_ && !fill()) return;
            const std::size_t take = static_cast<std::size_t>(std::min<uint64_t>(n, end_ - at_));
            sum_.update(buffer_.data() + at_, take);
            at_ += take;
            n -= take;
        }
    }
    void bytes(void* out, std::size_t n) {
        if (!ok_ || n > left()) {
            ok_ = false;
            return;
        }
        auto dst = static_cast<char*>(out);
        std::size_t todo = n;
        while (todo) {
            if (at_ == end_) {
                if (todo >= kBufferBytes) {  // large arrays go straight into place
                    const std::size_t got = read_some(dst, todo);
                    if (!got) return;
                    sum_.update(dst, got);
                    dst += got;
                    todo -= got;
                    continue;
                }
                if (!fill()) return;
            }
            const std::size_t take = std::min(todo, end_ - at_);
            std::memcpy(dst, buffer_.data() + at_, take);
            sum_.update(dst, take);
            at_ += take;
            dst += take;
            todo -= take;
        }
    }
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
    bool text(std::string& out) {
        const uint64_t n = count(1);
        if (!ok_) return false;
        out.resize(n);
        bytes(out.data(), n);
        return ok_;
    }
    const Checksum& checksum() const { return sum_; }

private:
    std::size_t read_some(char* dst, std::size_t n) {
        const std::size_t want = static_cast<std::size_t>(std::min<uint64_t>(n, left_));
        for (;;) {
            ssize_t got = ::read(fd_, dst, want);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) {
                ok_ = false;
                return 0;
            }
            left_ -= static_cast<uint64_t>(got);
            return static_cast<std::size_t>(got);
        }
    }
    bool fill() {
        at_ = 0;
        end_ = read_some(buffer_.data(), buffer_.size());
        return end_ > 0;
    }
    int fd_;
    uint64_t limit_;
    uint64_t left_;  // bytes of the file not yet in the buffer
    std::vector<char> buffer_;
    std::size_t at_ = 0, end_ = 0;
    Checksum sum_;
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

// text_offsets: where each text lands in the file, for an index that reads its texts from there.
void write_payload(Writer& w, const Index& index, uint64_t payload_offset, std::vector<uint64_t>& text_offsets) {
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
    for (const Postings& p : index.postings) {
        w.array(p.docs);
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
    text_offsets.resize(index.size());
    for (std::size_t d = 0; d < index.size(); ++d) {
        text_offsets[d] = payload_offset + w.written();
        const std::string text = index.texts.at(d);
        w.bytes(text.data(), text.size());
    }
    w.array(index.doc_length);
    w.array(index.title_lengths);
    w.array(index.deleted);
    w.value<uint64_t>(index.tokens.width());
    w.array(index.tokens.raw_bytes());
    w.array(index.tokens.raw_offsets());
    w.value<uint8_t>(rows ? 1 : 0);
    if (rows) {
        w.array(*index.stages.wave->power);
        w.array(*index.stages.wave->phases);
    }
}

struct WaveRows {
    std::vector<float> power;
    std::vector<wave::Complex64> phases;
    bool present = false;
};

// Everything the payload holds, checked so that no query can read outside an array.
// The texts stay in `file`, whose payload starts at payload_offset.
bool read_payload(Reader& r, Index& index, WaveRows& wave_rows, const std::shared_ptr<const TextFile>& file,
                  uint64_t payload_offset) {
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
    index.postings.resize(n_terms);
    for (Postings& p : index.postings) {
        if (!r.array(p.docs)) return false;
        p.tfs.resize(p.docs.size());
        r.bytes(p.tfs.data(), p.tfs.size());
        if (!r.array(p.large) || !r.array(p.frontier)) return false;
        for (std::size_t k = 0; k < p.docs.size(); ++k)
            if (p.docs[k] >= n_docs || (k && p.docs[k] <= p.docs[k - 1])) return false;
        std::size_t large_tfs = 0;
        for (uint8_t tf : p.tfs) large_tfs += tf == Postings::kLargeTf;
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
    uint64_t at = payload_offset + r.consumed();
    for (uint64_t length : lengths) {
        index.texts.push_back_in_file(file, at, static_cast<std::size_t>(length));
        at += length;
    }
    r.skip(text_bytes);
    if (!r.array(index.doc_length, true) || !r.array(index.title_lengths, true) || !r.array(index.deleted, true))
        return false;
    index.norm.reserve(index.doc_length.capacity());
    if (index.doc_length.size() != n_docs || index.title_lengths.size() != n_docs || index.deleted.size() != n_docs)
        return false;
    const uint64_t width = r.value<uint64_t>();
    std::vector<uint8_t> token_bytes;
    std::vector<uint64_t> offsets;
    if (!r.array(token_bytes, true) || !r.array(offsets, true) || offsets.size() != n_docs + 1) return false;
    if (!index.tokens.restore(std::move(token_bytes), std::move(offsets), width)) return false;
    for (uint32_t d = 0; d < n_docs; ++d) {
        if (index.tokens.count(d) != index.doc_length[d] || index.title_lengths[d] > index.doc_length[d]) return false;
        bool bad = false;
        index.tokens.for_each(d, [&](uint32_t t) { bad |= t >= n_terms; });
        if (bad) return false;
    }
    wave_rows.present = r.value<uint8_t>() == 1;
    if (wave_rows.present) {
        if (!r.array(wave_rows.power) || !r.array(wave_rows.phases)) return false;
        if (wave_rows.power.size() != n_docs * wave::kPowerBins || wave_rows.phases.size() != n_docs * wave::kPhaseBands)
            return false;
    }
    return r.ok() && r.left() == 0;
}

// What is derived rather than saved: the stem and id tables, norms and bounds, the stages.
bool finish_loaded(Index& index, WaveRows& rows) {
    for (uint32_t t = 0; t < index.terms.size(); ++t) {
        if (index.term_id.find(index.terms, index.terms[t])) return false;  // a stem given twice
        index.term_id.insert(index.terms, t);
    }
    std::size_t live = 0;
    for (uint32_t d = 0; d < index.size(); ++d) {
        if (index.deleted[d]) continue;
        ++live;
        if (!index.index_of_id.emplace(index.ids[d], d).second) return false;
    }
    if (live != index.live_docs) return false;
    index.sort_terms_by_stem();
    index.refresh_statistics();
    update_wave_map(index);
    index.wave_rows_current = false;
    if (rows.present) {
        wave::State state = *index.stages.wave;
        state.power = std::make_shared<const std::vector<float>>(std::move(rows.power));
        state.phases = std::make_shared<const std::vector<wave::Complex64>>(std::move(rows.phases));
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

WrittenTexts write_index_file(const std::string& path, const Index& index, const Position& position) {
    WrittenTexts written;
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
        Writer w(fd, temp);
        write_payload(w, index, placeholder.size(), written.offsets);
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

std::unique_ptr<Index> read_index_file(const std::string& path, Position& position) {
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return nullptr;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
    const uint64_t file_size = static_cast<uint64_t>(st.st_size);
    Reader head(fd.get(), file_size);
    char magic[sizeof kMagic];
    head.bytes(magic, sizeof magic);
    if (!head.ok() || std::memcmp(magic, kMagic, sizeof kMagic) != 0) return nullptr;
    Header header;
    header.format = head.value<uint32_t>();
    if (!head.ok() || header.format != kIndexFileFormat) return nullptr;
    if (!head.text(header.version) || header.version != package_version()) return nullptr;
    if (!head.text(header.position.epoch)) return nullptr;
    header.position.seq = head.value<int64_t>();
    header.documents = head.value<uint64_t>();
    header.payload_bytes = head.value<uint64_t>();
    const uint64_t head_bytes = header.encode().size();
    if (!head.ok() || header.payload_bytes + head_bytes + 8 != file_size) return nullptr;

    // The payload, read afresh from just after the header (the header's reader buffered ahead).
    if (::lseek(fd.get(), static_cast<off_t>(head_bytes), SEEK_SET) < 0) return nullptr;
    Reader r(fd.get(), header.payload_bytes);
    auto index = std::make_unique<Index>();
    WaveRows rows;
    try {
        // The index keeps the file open for its texts.
        auto file = std::make_shared<const TextFile>(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0));
        if (file->fd() < 0 || !read_payload(r, *index, rows, file, head_bytes)) return nullptr;
    } catch (const std::bad_alloc&) {
        return nullptr;
    } catch (const std::length_error&) {
        return nullptr;
    }
    uint64_t stored = 0;
    if (::pread(fd.get(), &stored, 8, static_cast<off_t>(head_bytes + header.payload_bytes)) != 8) return nullptr;
    Checksum sum = r.checksum();
    const std::string head_text = header.encode();
    sum.update(head_text.data(), head_text.size());
    if (sum.digest() != stored || index->live_docs != header.documents) return nullptr;
    if (!finish_loaded(*index, rows)) return nullptr;
    position = header.position;
    return index;
}

}  // namespace vexo::engine
