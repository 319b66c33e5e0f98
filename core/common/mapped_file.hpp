// A file mapped read-only into memory, and arrays that read from such a mapping until they are
// first changed. The index file's large arrays (postings, token sequences) stay in the file this
// way: a process pays memory only for the pages its queries touch, and a command that changes a
// few documents copies only the arrays it changes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace vexo::common {

// The whole of an open file, mapped shared and read-only; unmapped when the last holder goes.
// The index files it maps are replaced by renaming, never rewritten in place, so the mapping
// keeps the contents it was made with. Where the file system cannot map files, the file is read
// into memory of the process's own instead.
class MappedFile {
public:
    // Null when the file is empty or can be neither mapped nor read.
    static std::shared_ptr<const MappedFile> map(int fd, std::uint64_t size);
    ~MappedFile();
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;

    const std::uint8_t* data() const { return data_; }
    std::uint64_t size() const { return size_; }
    // Lets go of the resident pages of [begin, end) (rounded inward to whole pages); a later read
    // maps them again from the file. Keeps a pass over the whole file from holding it all.
    void release(std::uint64_t begin, std::uint64_t end) const;

private:
    MappedFile(const std::uint8_t* data, std::uint64_t size, bool copied)
        : data_(data), size_(size), copied_(copied) {}
    const std::uint8_t* data_;
    std::uint64_t size_;
    bool copied_;  // read into anonymous memory, whose released pages would come back as zeros
};

// A vector that starts out reading elements in a mapping and becomes a vector of its own at its
// first change. Reads go through one pointer either way, so a scan costs what a vector's costs.
template <class T>
class MappedArray {
public:
    MappedArray() = default;
    explicit MappedArray(std::vector<T> values) : owned_(std::move(values)) { sync(); }
    MappedArray(const MappedArray& other) : owned_(other.begin(), other.end()) { sync(); }
    MappedArray(MappedArray&& other) noexcept
        : owned_(std::move(other.owned_)), data_(other.data_), size_(other.size_), keep_(std::move(other.keep_)) {
        if (!keep_) sync();
        other.owned_.clear();
        other.sync();
    }
    MappedArray& operator=(MappedArray other) noexcept {
        owned_ = std::move(other.owned_);
        keep_ = std::move(other.keep_);
        data_ = other.data_;
        size_ = other.size_;
        if (!keep_) sync();
        return *this;
    }
    MappedArray& operator=(std::vector<T> values) {
        keep_.reset();
        owned_ = std::move(values);
        sync();
        return *this;
    }

    // Reads n elements at p, which `file` holds, until the first change.
    void map(std::shared_ptr<const MappedFile> file, const T* p, std::size_t n) {
        owned_ = {};
        keep_ = std::move(file);
        data_ = p;
        size_ = n;
    }
    bool mapped() const { return static_cast<bool>(keep_); }

    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    const T* data() const { return data_; }
    const T& operator[](std::size_t k) const { return data_[k]; }
    const T* begin() const { return data_; }
    const T* end() const { return data_ + size_; }
    const T& back() const { return data_[size_ - 1]; }
    operator std::span<const T>() const { return {data_, size_}; }

    void push_back(const T& value) {
        own();
        owned_.push_back(value);
        sync();
    }
    void reserve(std::size_t n) {
        own();
        owned_.reserve(n);
        sync();
    }
    // Bytes held in memory (a mapped array holds none).
    std::size_t memory() const { return owned_.capacity() * sizeof(T); }

private:
    void own() {
        if (!keep_) return;
        owned_.assign(data_, data_ + size_);
        keep_.reset();
        sync();
    }
    void sync() {
        data_ = owned_.data();
        size_ = owned_.size();
    }

    std::vector<T> owned_;
    const T* data_ = nullptr;
    std::size_t size_ = 0;
    std::shared_ptr<const MappedFile> keep_;
};

}  // namespace vexo::common
