// Stem -> term id over the vocabulary's own strings: an open-addressing table of ids, at most half
// full, so 8 bytes or less a term where a hash map of strings kept every stem a second time
// (some 70 bytes a term, most of the vocabulary's memory).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace vexo::engine {

class TermTable {
public:
    // The id of stem in terms, or null.
    const uint32_t* find(const std::vector<std::string>& terms, std::string_view stem) const {
        if (slots_.empty()) return nullptr;
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t i = hash(stem) & mask;; i = (i + 1) & mask) {
            const uint32_t& id = slots_[i];
            if (id == kEmpty) return nullptr;
            if (terms[id] == stem) return &id;
        }
    }
    // Adds terms[id], which the table must not hold yet.
    void insert(const std::vector<std::string>& terms, uint32_t id) {
        if (2 * (count_ + 1) > slots_.size()) grow(terms);
        place(terms, id);
        ++count_;
    }
    // The id of stem, appending it to terms (and the table) when it is new; `fresh` says which.
    uint32_t intern(std::vector<std::string>& terms, std::string_view stem, bool& fresh) {
        fresh = false;
        if (const uint32_t* found = find(terms, stem)) return *found;
        const uint32_t id = static_cast<uint32_t>(terms.size());
        terms.emplace_back(stem);
        insert(terms, id);
        fresh = true;
        return id;
    }
    std::size_t memory() const { return slots_.capacity() * sizeof(uint32_t); }

private:
    static constexpr uint32_t kEmpty = UINT32_MAX;
    static std::size_t hash(std::string_view s) { return std::hash<std::string_view>{}(s); }

    void place(const std::vector<std::string>& terms, uint32_t id) {
        const std::size_t mask = slots_.size() - 1;
        std::size_t i = hash(terms[id]) & mask;
        while (slots_[i] != kEmpty) i = (i + 1) & mask;
        slots_[i] = id;
    }
    void grow(const std::vector<std::string>& terms) {
        std::vector<uint32_t> old = std::move(slots_);
        slots_.assign(old.empty() ? 16 : old.size() * 2, kEmpty);
        for (uint32_t id : old)
            if (id != kEmpty) place(terms, id);
    }

    std::vector<uint32_t> slots_;
    std::size_t count_ = 0;
};

}  // namespace vexo::engine
