// The anchor build driven straight from the pipeline's own index: its IDF table and, for every
// document the pipeline holds with the same title and text, the stems it already tokenized.
#pragma once

#include <span>
#include <string_view>

#include "engine/index.hpp"
#include "fusion/anchor_index.hpp"

namespace vexo::fusion {

struct DocText {
    std::string_view id, title, text;
};

enum class BuildStatus { NoQualifiedStems, NoAnchors, Built };

struct BuildResult {
    BuildStatus status = BuildStatus::NoQualifiedStems;
    AnchorIndex index;
};

// Anchors for docs (fusion document index = position in docs) over the pipeline's IDF table.
// A document the pipeline does not hold as given is tokenized afresh. Runs on several threads
// for a large corpus.
BuildResult build_over_engine(const engine::Index& index, std::span<const DocText> docs, double min_idf,
                              std::size_t anchors_per_doc);

}  // namespace vexo::fusion
