/*
 * Builds a stem-to-id map over the stems the Vocabulary owns; find returns -1 for an unknown stem.
 */
#include "spatial/corpus.hpp"

namespace vexo::spatial {

Vocabulary::Vocabulary(std::vector<std::string> stems) : stems_(std::move(stems)) {
    id_of_.reserve(stems_.size());
    // A stem listed twice keeps the id of its first position.
    for (std::size_t i = 0; i < stems_.size(); ++i) id_of_.try_emplace(stems_[i], static_cast<int32_t>(i));
}

int32_t Vocabulary::find(std::string_view stem) const {
    auto it = id_of_.find(stem);
    return it == id_of_.end() ? -1 : it->second;
}

}  // namespace vexo::spatial
