// A text -> its place in a vector of texts held elsewhere (the vocabulary's stems, the documents'
// ids): an open-addressing table of places, at most half full, so 8 bytes or less an entry where
// a hash map of strings kept every text a second time (some 70 to 100 bytes an entry, most of a
// loaded index's memory).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vexo::engine {

class StringTable {
public:
    using Texts = std::vector<std::string>;

    // The place that holds text, or null; valid until the table next changes.
    const uint32_t* find(const Texts& texts, std::string_view text) const {
        const auto slot = find_slot(texts, text);
        return slot ? &slots_[*slot] : nullptr;
    }
    bool contains(const Texts& texts, std::string_view text) const { return find_slot(texts, text).has_value(); }
    // Makes texts[at] lead to at; the place the same text led to before, if any.
    std::optional<uint32_t> assign(const Texts& texts, uint32_t at) {
        if (const auto slot = find_slot(texts, texts[at])) {
            const uint32_t previous = slots_[*slot];
            slots_[*slot] = at;
            return previous;
        }
        if (2 * (count_ + 1) > slots_.size()) grow(texts);
        place(texts, at);
        ++count_;
        return std::nullopt;
    }
    // The place of text, appending it to texts (and the table) when it is new; `fresh` says which.
    uint32_t intern(Texts& texts, std::string_view text, bool& fresh) {
        fresh = false;
        if (const uint32_t* found = find(texts, text)) return *found;
        const uint32_t at = static_cast<uint32_t>(texts.size());
        texts.emplace_back(text);
        assign(texts, at);
        fresh = true;
        return at;
    }
    // Forgets the text that leads to at (it must lead there).
    void erase(const Texts& texts, uint32_t at) {
        const std::size_t mask = slots_.size() - 1;
        std::size_t hole = home(texts[at]);
        while (slots_[hole] != at) hole = (hole + 1) & mask;
        slots_[hole] = kEmpty;
        --count_;
        // Moves back each later entry of the run whose home does not lie after the hole, so
        // that every entry stays reachable from its home without crossing an empty slot.
        for (std::size_t next = (hole + 1) & mask; slots_[next] != kEmpty; next = (next + 1) & mask) {
            const std::size_t h = home(texts[slots_[next]]);
            const bool stays = hole < next ? (hole < h && h <= next) : (hole < h || h <= next);
            if (stays) continue;
            slots_[hole] = slots_[next];
            slots_[next] = kEmpty;
            hole = next;
        }
    }
    std::size_t size() const { return count_; }
    std::size_t memory() const { return slots_.capacity() * sizeof(uint32_t); }

private:
    static constexpr uint32_t kEmpty = UINT32_MAX;
    std::size_t home(std::string_view text) const { return std::hash<std::string_view>{}(text) & (slots_.size() - 1); }

    std::optional<std::size_t> find_slot(const Texts& texts, std::string_view text) const {
        if (slots_.empty()) return std::nullopt;
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t i = home(text);; i = (i + 1) & mask) {
            const uint32_t at = slots_[i];
            if (at == kEmpty) return std::nullopt;
            if (texts[at] == text) return i;
        }
    }
    void place(const Texts& texts, uint32_t at) {
        const std::size_t mask = slots_.size() - 1;
        std::size_t i = home(texts[at]);
        while (slots_[i] != kEmpty) i = (i + 1) & mask;
        slots_[i] = at;
    }
    void grow(const Texts& texts) {
        std::vector<uint32_t> old = std::move(slots_);
        slots_.assign(old.empty() ? 16 : old.size() * 2, kEmpty);
        for (uint32_t at : old)
            if (at != kEmpty) place(texts, at);
    }

    std::vector<uint32_t> slots_;
    std::size_t count_ = 0;
};

}  // namespace vexo::engine
