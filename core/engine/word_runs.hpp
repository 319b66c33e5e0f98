// Where a term of several words is found: its words one after another within the title's words or
// within the text's, never running from the one into the other. Shared by the index, which reads
// the tokens it kept, and the search's exclusions, which read a text again, so the two never
// disagree on what a chunk holds.
#pragma once

#include <algorithm>
#include <cstddef>
#include <span>
#include <vector>

namespace vexo::engine {

// How many of `runs` (each a term's words as ids, in order) stand in the title or in the text; an
// empty run is held nowhere, and a run listed twice counts twice.
template <class Id>
std::size_t runs_held_in(std::span<const Id> title, std::span<const Id> text, const std::vector<std::vector<Id>>& runs) {
    auto holds = [](std::span<const Id> words, const std::vector<Id>& run) {
        return std::search(words.begin(), words.end(), run.begin(), run.end()) != words.end();
    };
    std::size_t held = 0;
    for (const auto& run : runs)
        if (!run.empty() && (holds(title, run) || holds(text, run))) ++held;
    return held;
}

}  // namespace vexo::engine
