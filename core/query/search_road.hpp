// How the search tools use the query syntax. Exclusions are read first, by one rule for every
// spelling: -x, !x and NOT x leave out a word, the same before a "quoted phrase" and each
// alternative of an (a OR b) group, and before a field filter (-title:x) they leave out what the
// filter names. Phrases, field filters and OR
// groups are then read from what is left; BM25 retrieves a deeper pool with the positive words,
// and the pool is filtered, boosted and penalised before the best are kept. A query without any
// of that goes to the pipeline exactly as typed; a query of exclusions alone finds nothing.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "query/search_syntax.hpp"

namespace vexo::query {

struct SearchPlan {
    bool structured = false;       // false: retrieve the query as typed, nothing else
    bool only_exclusions = false;  // it leaves things out and names nothing to look for
    std::string retrieval_text;    // the positive words BM25 searches; may be empty
    ParsedQuery parsed;
    std::vector<std::string> negated;  // what the penalty scores down
    std::vector<std::pair<std::string, std::string>> excluded_filters;  // hits they hold for are dropped
};

SearchPlan plan_search(std::string_view query);

// What a road says when a query only leaves things out (its hits are none).
inline constexpr const char* ONLY_EXCLUSIONS =
    "a query needs a word to look for: NOT, - and ! only leave out what the other words find";

// How many hits a structured query retrieves so that filtering and re-ranking still leave top_k.
std::size_t candidate_pool(std::size_t top_k);
// A larger pool to retrieve when field filters left fewer than top_k of a full pool (the
// pipeline may hold more that pass), or 0 when the pool cannot usefully grow.
std::size_t wider_pool(const SearchPlan& plan, std::size_t pool_size, std::size_t retrieved, std::size_t kept,
                       std::size_t top_k);

struct Candidate {
    std::string doc_id;
    double score;
};

// Where the words of chunks are known already (an index that kept the stems it made of each
// document): for each chunk, named by its id, title and text, how many of the runs of stems it
// holds one after another in its title or in its text; none for a chunk it does not hold as it
// stands, whose words are then read from its text.
struct PooledChunk {
    std::string_view id, title, text;
};
using KnownWords = std::function<std::vector<std::optional<std::size_t>>(
    const std::vector<std::vector<std::string>>& runs, const std::vector<PooledChunk>& chunks)>;

// The pool in ranking order with each hit's chunk (none when the store has no such chunk), to the
// best top_k after the filters, the phrase and OR boosts and the negation penalty. A chunk's
// title and text together are what phrases and alternatives are looked for in, and the words the
// search makes of them what excluded terms are (query/excluded_terms). A
// hit holding excluded terms keeps its penalised score and ranks after every hit holding fewer:
// an exclusion never lifts what it names over what it does not. `known`, when given, answers for
// the chunks whose words it knows.
std::vector<Candidate> refine(const SearchPlan& plan, std::vector<Candidate> pool,
                              const std::vector<std::optional<ChunkFields>>& chunks, std::size_t top_k,
                              const KnownWords& known = nullptr);

}  // namespace vexo::query
