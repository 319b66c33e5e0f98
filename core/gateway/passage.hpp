// The passage of a chunk a person reads first: the stretch of about `width` characters that holds
// most of the query's words. The command line shows it for each hit instead of the chunk's start,
// which is often its context line.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vexo::gateway {

inline constexpr std::size_t PASSAGE_CHARS = 300;

struct Passage {
    std::string text;  // whitespace runs as one space; "..." where the chunk goes on
    std::vector<std::pair<std::size_t, std::size_t>> marks;  // [start, end) code points of matched words
};

// The window of at most `width` code points (plus the "..." marks) that holds the most distinct
// query words, then the most matches, earliest first; words match by the pipeline's stems, so
// "approved" finds "approves". A leading "[Context: ...]" line is never part of it. Without a
// matching word the passage is the chunk's start.
Passage best_passage(std::string_view chunk, std::string_view query, std::size_t width = PASSAGE_CHARS);

}  // namespace vexo::gateway
