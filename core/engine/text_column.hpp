// Every document's text, by document index. Texts an index file held stay in that file and are
// read when asked for: they are the index's largest part (half of it), and no query reads them,
// since hits carry ids and the store holds the texts; texts added since are held in memory.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vexo::engine {

// An open index file whose texts a column reads. The descriptor keeps the file's contents for as
// long as the column lives, even after a newer file was renamed over its name.
class TextFile {
public:
    explicit TextFile(int fd) : fd_(fd) {}
    ~TextFile();
    TextFile(const TextFile&) = delete;
    TextFile& operator=(const TextFile&) = delete;

    int fd() const { return fd_; }
    // The bytes at offset; throws std::system_error when the file no longer holds them.
    std::string read(std::uint64_t offset, std::size_t length) const;

private:
    int fd_;
};

class TextColumn {
public:
    std::size_t size() const { return entries_.size(); }
    std::size_t length(std::size_t d) const { return entries_[d].length; }
    // Document d's text; throws std::system_error when its file cannot be read.
    std::string at(std::size_t d) const;
    // Whether document d's text is `text`; false when its file cannot be read.
    bool equals(std::size_t d, std::string_view text) const;

    void push_back(std::string_view text);
    // Appends a text that `file` holds at offset.
    void push_back_in_file(const std::shared_ptr<const TextFile>& file, std::uint64_t offset, std::size_t length);
    void reserve(std::size_t n) { entries_.reserve(n); }
    // The texts of these rows, in this order, where each is (no text is read).
    TextColumn select(const std::vector<std::uint32_t>& rows) const;
    // Reads every text from `file` from now on, text d at offsets[d]: the file holds them all.
    void move_to(const std::shared_ptr<const TextFile>& file, const std::vector<std::uint64_t>& offsets);
    // Bytes held in memory.
    std::size_t memory() const;

private:
    struct Entry {
        std::uint64_t at;     // offset in the file, or place in owned_
        std::uint64_t length : 63;
        std::uint64_t in_file : 1;
    };
    std::vector<Entry> entries_;
    std::vector<std::string> owned_;
    // A column reads at most one file: an index is loaded from one, and later texts are held.
    std::shared_ptr<const TextFile> file_;
};

}  // namespace vexo::engine
