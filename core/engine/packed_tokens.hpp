// Every document's token sequence (term ids in text order), packed document after document in
// three bytes a token (four once the vocabulary passes 2^24 stems). A fixed width keeps the
// signals' scan free of the serial length decoding that variable-length integers need: each
// token's place is known before the one before it is read.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

namespace vexo::engine {

class PackedTokens {
public:
    // Adds one token to the document being written.
    void push(uint32_t term) {
        if (term > mask_) widen();
        const std::size_t at = used();
        bytes_.resize(at + width_ + kPadding);
        std::memcpy(&bytes_[at], &term, 4);  // little-endian: the low bytes, then padding
    }
    // Closes the document being written.
    void end_document() { offsets_.push_back(used() / width_); }
    void reserve(std::size_t tokens, std::size_t documents) {
        bytes_.reserve(tokens * width_ + kPadding);
        offsets_.reserve(documents + 1);
    }
    void shrink_to_fit() {
        bytes_.shrink_to_fit();
        offsets_.shrink_to_fit();
    }

    std::size_t documents() const { return offsets_.size() - 1; }
    std::size_t count(uint32_t d) const { return offsets_[d + 1] - offsets_[d]; }
    // Token k of document d.
    uint32_t at(uint32_t d, std::size_t k) const { return read(bytes_.data() + (offsets_[d] + k) * width_); }
    // Document d's first token, and the bytes from one token to the next, for scans.
    const uint8_t* begin(uint32_t d) const { return bytes_.data() + offsets_[d] * width_; }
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
        for (std::size_t k = 0; k < n; ++k) fn(at(d, k));
    }
    // Document d's tokens into out (replacing its contents).
    template <class T>
    void decode(uint32_t d, std::vector<T>& out) const {
        out.clear();
        for_each(d, [&](uint32_t t) { out.push_back(static_cast<T>(t)); });
    }
    // Document d's bytes, for prefetching.
    std::span<const uint8_t> bytes(uint32_t d) const {
        return {bytes_.data() + offsets_[d] * width_, count(d) * width_};
    }
    std::size_t memory() const { return bytes_.capacity() + offsets_.capacity() * sizeof(uint64_t); }

    // The raw arrays, for saving to a file and loading back.
    const std::vector<uint8_t>& raw_bytes() const { return bytes_; }
    const std::vector<uint64_t>& raw_offsets() const { return offsets_; }
    // Takes arrays that raw_bytes/raw_offsets gave; false (and nothing taken) when they do not
    // fit together. Tokens are not checked against a vocabulary here.
    bool restore(std::vector<uint8_t> bytes, std::vector<uint64_t> offsets, std::size_t width) {
        if ((width != 3 && width != 4) || offsets.empty() || offsets.front() != 0 || bytes.size() < kPadding) return false;
        for (std::size_t d = 1; d < offsets.size(); ++d)
            if (offsets[d] < offsets[d - 1]) return false;
        if (offsets.back() * width + kPadding != bytes.size()) return false;
        bytes_ = std::move(bytes);
        offsets_ = std::move(offsets);
        width_ = width;
        mask_ = width == 3 ? 0xffffffu : 0xffffffffu;
        return true;
    }

private:
    // The bytes holding tokens; one more byte follows, so that a four-byte read of the last
    // three-byte token stays inside the array.
    static constexpr std::size_t kPadding = 1;
    std::size_t used() const { return bytes_.size() - kPadding; }

    // Repacks every token in four bytes (once, when a term id first needs them).
    void widen() {
        const std::size_t n = used() / width_;
        std::vector<uint8_t> wide(n * 4 + kPadding);
        for (std::size_t k = 0; k < n; ++k) {
            const uint32_t value = read(bytes_.data() + k * width_);
            std::memcpy(&wide[k * 4], &value, 4);
        }
        bytes_ = std::move(wide);
        width_ = 4;
        mask_ = 0xffffffffu;
    }

    std::vector<uint8_t> bytes_ = std::vector<uint8_t>(kPadding);
    std::vector<uint64_t> offsets_{0};  // in tokens
    std::size_t width_ = 3;
    uint32_t mask_ = 0xffffffu;
};

}  // namespace vexo::engine
