// The search road of the search tools: a query of plain words goes to the pipeline as typed; a
// structured one (phrases, field filters, OR groups, exclusions) retrieves a deeper pool with its
// positive words and re-ranks it (core/query/search_road). Either way the hits' chunks are
// fetched once and serve every later step.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "gateway/services.hpp"

namespace vexo::gateway {

struct FoundHits {
    std::vector<Hit> hits;  // best first
    ChunkMap chunks;        // of the hits (of the last pool, for a structured query)
    bool only_exclusions = false;  // none, since the query names nothing to look for
};

// How a tool asks the pipeline for hits: the plain form, or the explain form with its weights.
using Retrieve = std::function<std::vector<Hit>(const std::string& query, long long top_k)>;

FoundHits find_for_tools(const Services& services, const std::string& query, long long top_k);
// The same road over another form of the pipeline's retrieve; each hit keeps its signals.
FoundHits find_for_tools(const Services& services, const std::string& query, long long top_k,
                         const Retrieve& retrieve);

// The hits with their chunks, fetched once.
FoundHits with_chunks(const Services& services, std::vector<Hit> hits);

}  // namespace vexo::gateway
