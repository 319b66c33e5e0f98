// The structured query syntax: "exact phrases", field:value filters on four chunk fields,
// (a OR b) groups, NOT x and -x exclusions, and plain words; and the filter and the two boosts
// that apply a parsed query to a ranked result list.
//
// The patterns are small scanners over Python's text rules (common/text.hpp) rather than a
// regular expression engine: Python's \s holds U+001C..U+001F, which PCRE2's does not, and
// the group and separator patterns backtrack quadratically on long runs of "(" or blanks. Every
// pass is one left-to-right scan, so a query of any length parses in linear time.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vexo::query {

struct ParsedQuery {
    std::vector<std::string> terms;    // positive words, lower-cased
    std::vector<std::string> phrases;  // as written, stripped
    std::vector<std::pair<std::string, std::string>> field_filters;  // (field, value lower-cased)
    std::vector<std::vector<std::string>> or_groups;                 // two or more alternatives each
    std::vector<std::string> negated;  // lower-cased
    std::string clean_query;           // the positive words joined by blanks

    // Phrases, filters, groups or exclusions; plain words alone are no structure.
    bool has_structure() const {
        return !phrases.empty() || !field_filters.empty() || !or_groups.empty() || !negated.empty();
    }
};

ParsedQuery parse_query(std::string_view query);

// ---- applying a parsed query --------------------------------------------------------------------

// The chunk key that a field filter compares with.
enum class ChunkKey { Title, SourceFile, Tags, SourceName, None };
ChunkKey chunk_key_of(std::string_view field_name);
const char* chunk_key_name(ChunkKey key);

constexpr double kPhraseBoost = 2.0;
constexpr double kOrBoost = 1.3;
constexpr double kOrStep = 0.1;  // per further alternative found in one group

// Plain substring containment: no word boundaries, no normalisation.
inline bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// The phrases lower-cased, as holds_a_phrase compares them (done once per query, not per text).
std::vector<std::string> lowered_phrases(const std::vector<std::string>& phrases);
// True when a lower-cased text holds one of the lower-cased phrases.
bool holds_a_phrase(const std::vector<std::string>& phrases_lower, std::string_view text_lower);
// The number of a group's alternatives (compared as they stand) that a lower-cased text holds.
std::size_t or_matches(const std::vector<std::string>& group, std::string_view text_lower);
// The score factor of a group with `matches` > 0 alternatives found.
inline double or_factor(std::size_t matches, double boost) {
    return (kOrStep * static_cast<double>(matches - 1) + 1.0) * boost;
}

// A chunk as the tools see it, for the filter on the search road.
struct ChunkFields {
    std::string title;
    std::string source_file;
    std::string source_name;
    std::string text;
};
// The filter holds for the chunk. Chunks of the store carry no tags, so a "tag" filter with a
// non-empty value fails.
bool filter_holds(const std::pair<std::string, std::string>& filter, const ChunkFields& chunk);
// Every filter holds for the chunk.
bool passes_filters(const std::vector<std::pair<std::string, std::string>>& filters, const ChunkFields& chunk);

// Phrases, field filters and groups written as exclusions: -"a b", NOT "a b", not"a b",
// -title:x, !title:x, NOT title:x, -(a OR b), NOT(a OR b) (the operator at the start of the text
// or after whitespace; NOT in capitals, save before a quote), a filter's value and a group's
// alternatives read as parse_query reads them. A quote or a parenthesis that nothing closes runs
// to the end of the text. parse_query itself reads such elements as positive; a caller that means "leave out"
// takes them out first.
struct ExcludedElements {
    std::string rest;  // the query with each excluded element, operator included, replaced by a blank
    std::vector<std::string> phrases;                          // lower-cased and stripped, in order
    std::vector<std::pair<std::string, std::string>> filters;  // (field, value lower-cased)
    std::vector<std::string> alternatives;                     // of the groups, lower-cased, in order
    bool found = false;  // some were taken out (an empty value takes out its text but no filter)
};
ExcludedElements take_excluded_elements(std::string_view query);

}  // namespace vexo::query
