// Paragraph chunking with overlap and an entity context line. Texts are code-point strings so
// that every offset counts characters the way the Python host counts them.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace vexo::ingest {

struct TextChunk {
    std::u32string text;
    std::size_t char_start = 0;
    std::size_t line_start = 1;
};

// Name -> index (in the chunk list) of the latest chunk whose text held it.
using EntityWindow = std::map<std::u32string, long long>;

inline constexpr long long kEntityWindowDepth = 5;
inline constexpr double kOverLongFactor = 2.0;
// A paragraph past this many times the target is cut by sentences wherever it stands (a shorter
// over-long one only before the first ordinary paragraph, else it stays whole).
inline constexpr double kHugeFactor = 20.0;
inline constexpr std::size_t kNameLimit = 8;
inline constexpr long kDefaultTargetTokens = 500;
inline constexpr long kDefaultOverlapTokens = 75;

// Capitalised words that are never names on their own.
const std::vector<std::string>& context_stop_words();
bool is_context_stop_word(std::u32string_view word);

// Number of maximal runs of non-whitespace characters.
std::size_t estimate_tokens(std::u32string_view text);
// 0, then the offset just after every line feed.
std::vector<std::size_t> build_line_starts(std::u32string_view text);
// 1-based line holding the offset: entries of line_starts at most char_offset, never below 1.
std::size_t line_at_char(const std::vector<std::size_t>& line_starts, long long char_offset);

// One piece of an over-long paragraph: its sentences joined by single spaces, and the span of
// the paragraph from its first sentence's start to its last sentence's end.
struct SentencePiece {
    std::u32string text;
    std::size_t begin = 0;
    std::size_t end = 0;
};

std::vector<SentencePiece> split_long_paragraph_spans(std::u32string_view text, long target_tokens,
                                                      long overlap_tokens);
// Cuts one trimmed paragraph at sentence ends into pieces of about target_tokens words,
// carrying a short last sentence into the next piece; a sentence of more than kOverLongFactor x
// target_tokens words is first cut at word boundaries into runs of target_tokens words.
std::vector<std::u32string> split_long_paragraph(std::u32string_view text, long target_tokens,
                                                 long overlap_tokens);
// At most kNameLimit proper names: multi-word names first, then single ones, each in text order.
std::vector<std::u32string> extract_entity_names(std::u32string_view text);
// "[Context: A, B]" naming the most recent window entries, or empty for an empty window.
std::u32string make_context_prefix(const EntityWindow& window);
// Enters the names under chunk index k, then drops entries older than k - kEntityWindowDepth.
void update_entity_window(EntityWindow& window, const std::vector<std::u32string>& names, long long k);
// The parts of a chunk joined by one blank line.
std::u32string join_chunk_parts(const std::vector<std::u32string>& parts);
// Appends the chunk made of parts (joined by a blank line) and enters its names into the window.
void emit_chunk(const std::vector<std::u32string>& parts, std::size_t char_start,
                std::vector<TextChunk>& chunks, const std::vector<std::size_t>& line_starts,
                EntityWindow& window);

// Cuts a document into overlapping chunks of about target_tokens words at blank-line
// paragraph boundaries. Throws std::invalid_argument for counts below 1.
std::vector<TextChunk> chunk_text(std::u32string_view text, long target_tokens = kDefaultTargetTokens,
                                  long overlap_tokens = kDefaultOverlapTokens);

}  // namespace vexo::ingest
