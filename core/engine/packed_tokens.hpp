// Every document's token sequence (term ids in text order), packed document after document in
// three bytes a token (four once the vocabulary passes 2^24 stems). A fixed width keeps the
// signals' scan free of the serial length decoding that variable-length integers need: each
// token's place is known before the one before it is read. A loaded index file's tokens are read
// where the file is mapped; documents added later are packed in memory after them.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "common/mapped_file.hpp"

namespace vexo::engine {

class PackedTokens {
public:
    // Adds one token to the document being written.
    void push(uint32_t term) {
        if (term > mask_) widen();
        const std::size_t at = tail_used();
        tail_.resize(at + width_ + kPadding);
        std::memcpy(&tail_[at], &term, 4);  // little-endian: the low bytes, then padding
    }
    // Closes the document being written.
    void end_document() { offsets_.push_back(base_tokens_ + tail_used() / width_); }
    void reserve(std::size_t tokens, std::size_t documents) {
        tail_.reserve(tokens * width_ + kPadding);
        offsets_.reserve(documents + 1);
    }
    void shrink_to_fit() {
        tail_.shrink_to_fit();
        offsets_.shrink_to_fit();
    }

    std::size_t documents() const { return offsets_.size() - 1; }
    std::size_t count(uint32_t d) const { return offsets_[d + 1] - offsets_[d]; }
    // Token k of document d.
    uint32_t at(uint32_t d, std::size_t k) const { return read(begin(d) + k * width_); }
    // Document d's first token, and the bytes from one token to the next, for scans. A document
    // lies wholly in the mapped file or wholly in memory.
    const uint8_t* begin(uint32_t d) const { return place(offsets_[d]); }
    std::size_t width() const { return width_; }
    // The token at p (a place that begin() and width() lead to).
    uint32_t read(const uint8_t* p) const {
        uint32_t value;
        std::memcpy(&value, p, 4);
        return value & mask_;
    }

    // Calls fn(term) for every token of document d, in order.
    template <class Fn>
    void for_each(uint32_t d, Fn&& fn) const {
        const std::size_t n = count(d);
        const uint8_t* p = begin(d);
        for (std::size_t k = 0; k < n; ++k, p += width_) fn(read(p));
    }
    // Document d's tokens into out (replacing its contents).
    template <class T>
    void decode(uint32_t d, std::vector<T>& out) const {
        out.clear();
        for_each(d, [&](uint32_t t) { out.push_back(static_cast<T>(t)); });
    }
    // Document d's bytes, for prefetching.
    std::span<const uint8_t> bytes(uint32_t d) const { return {begin(d), count(d) * width_}; }
    // Bytes held in memory (the mapped tokens hold none).
    std::size_t memory() const { return tail_.capacity() + offsets_.capacity() * sizeof(uint64_t); }

    // For saving: every token's bytes are the mapped ones and then the held ones (whose last
    // byte is padding); raw_offsets() gives each document's first token.
    std::span<const uint8_t> mapped_bytes() const { return {base_, static_cast<std::size_t>(base_tokens_) * width_}; }
    std::span<const uint8_t> held_bytes() const { return tail_; }
    std::size_t byte_count() const { return base_tokens_ * width_ + tail_.size(); }
    const std::vector<uint64_t>& raw_offsets() const { return offsets_; }

    // Reads the tokens from bytes that `file` holds (the token bytes then the padding byte, as
    // saved), with these document offsets; false (and nothing taken) when they do not fit
    // together. Tokens are not checked against a vocabulary here.
    bool restore_mapped(std::shared_ptr<const common::MappedFile> file, const uint8_t* bytes, std::size_t size,
                        std::vector<uint64_t> offsets, std::size_t width) {
        if ((width != 3 && width != 4) || offsets.empty() || offsets.front() != 0 || size < kPadding) return false;
        for (std::size_t d = 1; d < offsets.size(); ++d)
            if (offsets[d] < offsets[d - 1]) return false;
        if (offsets.back() * width + kPadding != size) return false;
        keep_ = std::move(file);
        base_ = bytes;
        base_tokens_ = offsets.back();
        tail_.assign(kPadding, 0);
        offsets_ = std::move(offsets);
        width_ = width;
        mask_ = width == 3 ? 0xffffffu : 0xffffffffu;
        return true;
    }

    // Reads every token from bytes that `file` holds from now on (the same tokens, saved there).
    void move_to(std::shared_ptr<const common::MappedFile> file, const uint8_t* bytes) {
        base_tokens_ += tail_used() / width_;
        base_ = bytes;
        keep_ = std::move(file);
        tail_.assign(kPadding, 0);
        tail_.shrink_to_fit();
    }

private:
    // The bytes holding tokens; one more byte follows, so that a four-byte read of the last
    // three-byte token stays inside the array.
    static constexpr std::size_t kPadding = 1;
    std::size_t tail_used() const { return tail_.size() - kPadding; }
    const uint8_t* place(uint64_t token) const {
        return token < base_tokens_ ? base_ + token * width_ : tail_.data() + (token - base_tokens_) * width_;
    }

    // Repacks every token in four bytes in memory (once, when a term id first needs them).
    void widen() {
        const std::size_t n = base_tokens_ + tail_used() / width_;
        std::vector<uint8_t> wide(n * 4 + kPadding);
        for (std::size_t k = 0; k < n; ++k) {
            const uint32_t value = read(place(k));
            std::memcpy(&wide[k * 4], &value, 4);
        }
        tail_ = std::move(wide);
        keep_.reset();
        base_ = nullptr;
        base_tokens_ = 0;
        width_ = 4;
        mask_ = 0xffffffffu;
    }

    // Tokens [0, base_tokens_) are read at base_, in a mapping that keep_ holds; the rest in tail_.
    std::shared_ptr<const common::MappedFile> keep_;
    const uint8_t* base_ = nullptr;
    uint64_t base_tokens_ = 0;
    std::vector<uint8_t> tail_ = std::vector<uint8_t>(kPadding);
    std::vector<uint64_t> offsets_{0};  // in tokens
    std::size_t width_ = 3;
    uint32_t mask_ = 0xffffffu;
};

}  // namespace vexo::engine
