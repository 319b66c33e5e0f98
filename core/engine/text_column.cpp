/*
 * Implements TextFile's reads and TextColumn's entries, each of which names either a place in
 * owned_ or an offset and length in the single file the column shares. push_back holds text in
 * memory, push_back_in_file and move_to point entries into the file, select copies entries for
 * chosen rows without reading any text, and at and equals read a file text on demand.
 */
#include "engine/text_column.hpp"

#include "engine/memory_bytes.hpp"

#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

namespace vexo::engine {

TextFile::~TextFile() {
    if (fd_ >= 0) ::close(fd_);
}

std::string TextFile::read(std::uint64_t offset, std::size_t length) const {
    std::string out(length, '\0');
    std::size_t done = 0;
    while (done < length) {
        // A short read resumes at offset + done; EINTR is retried, and zero bytes before length is
        // reached means the file ends early, reported as EIO.
        const ssize_t got = ::pread(fd_, out.data() + done, length - done, static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) throw std::system_error(errno, std::generic_category(), "cannot read a text from the index file");
        if (got == 0) throw std::system_error(EIO, std::generic_category(), "the index file lost a text it held");
        done += static_cast<std::size_t>(got);
    }
    return out;
}

std::string TextColumn::at(std::size_t d) const {
    const Entry& e = entries_[d];
    if (!e.in_file) return owned_[e.at];
    return file_->read(e.at, e.length);
}

bool TextColumn::equals(std::size_t d, std::string_view text) const {
    // Comparing lengths first means a text of the wrong size never touches the file.
    if (length(d) != text.size()) return false;
    try {
        return at(d) == text;
    } catch (const std::system_error&) {
        return false;  // unknown is unequal: the caller then works from the text it was given
    }
}

void TextColumn::push_back(std::string_view text) {
    // owned_.size() before the append is the new string's place.
    entries_.push_back({owned_.size(), text.size(), 0});
    owned_.emplace_back(text);
}

void TextColumn::push_back_in_file(const std::shared_ptr<const TextFile>& file, std::uint64_t offset,
                                   std::size_t length) {
    if (file_ && file_ != file) throw std::logic_error("a text column reads one file");
    file_ = file;
    entries_.push_back({offset, length, 1});
}

TextColumn TextColumn::select(const std::vector<std::uint32_t>& rows) const {
    TextColumn out;
    out.entries_.reserve(rows.size());
    out.file_ = file_;
    for (std::uint32_t d : rows) {
        const Entry& e = entries_[d];
        // File entries are copied as they are, sharing file_; held texts are copied into out's own
        // owned_ at fresh places.
        if (e.in_file) out.entries_.push_back(e);
        else out.push_back(owned_[e.at]);
    }
    return out;
}

void TextColumn::move_to(const std::shared_ptr<const TextFile>& file, const std::vector<std::uint64_t>& offsets) {
    if (offsets.size() != entries_.size()) throw std::logic_error("a text column moves to a file holding all its texts");
    for (std::size_t d = 0; d < entries_.size(); ++d) entries_[d] = {offsets[d], entries_[d].length, 1};
    // Swapping with an empty vector releases owned_'s memory, which clear would keep.
    std::vector<std::string>().swap(owned_);
    file_ = file;
}

std::size_t TextColumn::memory() const {
    // The file's texts are not counted, only entries and held strings.
    return memory_bytes::bytes_of(entries_) + memory_bytes::bytes_of(owned_);
}

}  // namespace vexo::engine
