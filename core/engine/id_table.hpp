// Document id -> its live row, over the index's own id strings: an open-addressing table of rows,
// at most half full, where a hash map of strings kept every id a second time (some 100 bytes a
// document, most of the memory a loaded index holds).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vexo::engine {

class IdTable {
public:
    // The row that holds id, or none.
    std::optional<uint32_t> find(const std::vector<std::string>& ids, std::string_view id) const {
        const auto slot = find_slot(ids, id);
        if (!slot) return std::nullopt;
        return slots_[*slot];
    }
    bool contains(const std::vector<std::string>& ids, std::string_view id) const { return find_slot(ids, id).has_value(); }
    // Makes ids[row] lead to row; the row the id led to before, if any.
    std::optional<uint32_t> assign(const std::vector<std::string>& ids, uint32_t row) {
        if (const auto slot = find_slot(ids, ids[row])) {
            const uint32_t previous = slots_[*slot];
            slots_[*slot] = row;
            return previous;
        }
        if (2 * (count_ + 1) > slots_.size()) grow(ids);
        place(ids, row);
        ++count_;
        return std::nullopt;
    }
    // Forgets the id that leads to row (it must lead there).
    void erase(const std::vector<std::string>& ids, uint32_t row) {
        const std::size_t mask = slots_.size() - 1;
        std::size_t hole = home(ids[row]);
        while (slots_[hole] != row) hole = (hole + 1) & mask;
        slots_[hole] = kEmpty;
        --count_;
        // Moves back each later entry of the run whose home does not lie after the hole, so
        // that every entry stays reachable from its home without crossing an empty slot.
        for (std::size_t next = (hole + 1) & mask; slots_[next] != kEmpty; next = (next + 1) & mask) {
            const std::size_t h = home(ids[slots_[next]]);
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
    std::size_t home(std::string_view id) const { return std::hash<std::string_view>{}(id) & (slots_.size() - 1); }

    std::optional<std::size_t> find_slot(const std::vector<std::string>& ids, std::string_view id) const {
        if (slots_.empty()) return std::nullopt;
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t i = home(id);; i = (i + 1) & mask) {
            const uint32_t row = slots_[i];
            if (row == kEmpty) return std::nullopt;
            if (ids[row] == id) return i;
        }
    }
    void place(const std::vector<std::string>& ids, uint32_t row) {
        const std::size_t mask = slots_.size() - 1;
        std::size_t i = home(ids[row]);
        while (slots_[i] != kEmpty) i = (i + 1) & mask;
        slots_[i] = row;
    }
    void grow(const std::vector<std::string>& ids) {
        std::vector<uint32_t> old = std::move(slots_);
        slots_.assign(old.empty() ? 16 : old.size() * 2, kEmpty);
        for (uint32_t row : old)
            if (row != kEmpty) place(ids, row);
    }

    std::vector<uint32_t> slots_;
    std::size_t count_ = 0;
};

}  // namespace vexo::engine
