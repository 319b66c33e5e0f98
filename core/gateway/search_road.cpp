/*
 * Gathers the hits and their chunks for the search tools. A plain query goes straight to the given
 * retrieve, and its hits' chunks are then fetched. A structured query is retrieved in widening
 * pools: each pool's chunks are fetched and refined in pool order until wider_pool says to stop,
 * and the last pool's ranking is returned with its signals. Every chunk lookup passes through
 * fetch_chunks, so no store call is given more than kIdsPerLookup ids.
 */
#include "gateway/search_road.hpp"

#include <algorithm>
#include <optional>
#include <unordered_map>

#include "common/text.hpp"
#include "query/pool_widening.hpp"
#include "query/search_road.hpp"

namespace vexo::gateway {

namespace q = vexo::query;

namespace {

constexpr std::size_t kIdsPerLookup = 1000;

// The chunks of the ids, looked up in slices: the store binds one SQL variable per id.
ChunkMap fetch_chunks(const Services& services, const std::vector<std::string>& doc_ids) {
    // Up to 1000 ids go in one call. For example, 2500 ids make three calls of 1000, 1000 and 500,
    // merged into one map, where merge keeps the entry already in `out` for a repeated id.
    if (doc_ids.size() <= kIdsPerLookup) return services.store.chunks(doc_ids);
    ChunkMap out;
    for (std::size_t start = 0; start < doc_ids.size(); start += kIdsPerLookup) {
        std::vector<std::string> slice(doc_ids.begin() + start,
                                       doc_ids.begin() + std::min(doc_ids.size(), start + kIdsPerLookup));
        out.merge(services.store.chunks(slice));
    }
    return out;
}

// One entry per candidate, aligned by index with the pool. A candidate whose id has no chunk gets
// an empty entry instead of being dropped, so refine sees every position of the pool.
std::vector<std::optional<q::ChunkFields>> chunks_in_pool_order(const ChunkMap& chunks,
                                                               const std::vector<q::Candidate>& pool) {
    std::vector<std::optional<q::ChunkFields>> out;
    out.reserve(pool.size());
    for (const auto& c : pool) {
        auto found = chunks.find(c.doc_id);
        if (found == chunks.end()) out.emplace_back();
        else out.emplace_back(found->second);
    }
    return out;
}

FoundHits structured_hits(const Services& services, const q::SearchPlan& plan, long long top_k,
                          const Retrieve& retrieve) {
    FoundHits out;
    // A non-positive top_k, or a plan whose retrieval text is only whitespace, gives no hits and
    // no chunks.
    if (top_k <= 0 || text::strip(plan.retrieval_text).empty()) return out;
    const auto top = static_cast<std::size_t>(top_k);
    std::vector<q::Candidate> ranked;
    std::unordered_map<std::string, Carried> signals;  // of the last pool
    // widen_pool starts from candidate_pool(top) and calls the lambda with each pool size; the
    // lambda answers with wider_pool's verdict, taken from how many hits were retrieved and how
    // many survived refining.
    q::widen_pool(q::candidate_pool(top), [&](std::size_t pool_size) {
        std::vector<q::Candidate> pool;
        std::vector<std::string> ids;
        // Signals, like out.chunks below, are replaced on each round, so only the final pool's
        // remain for the returned hits.
        signals.clear();
        for (Hit& hit : retrieve(plan.retrieval_text, static_cast<long long>(pool_size))) {
            ids.push_back(hit.doc_id);
            // A hit without signals leaves no entry, and its returned hit carries null signals.
            if (hit.signals) signals.emplace(hit.doc_id, std::move(hit.signals));
            pool.push_back({std::move(hit.doc_id), hit.score});
        }
        out.chunks = fetch_chunks(services, ids);
        // The count is taken here because `pool` is moved into refine on the next line but one.
        const std::size_t retrieved = pool.size();
        auto chunks = chunks_in_pool_order(out.chunks, pool);
        // Each round overwrites `ranked`, so what is left after widen_pool is the ranking of the
        // final pool only.
        ranked = q::refine(plan, std::move(pool), chunks, top, services.pipeline.known_words);
        return q::wider_pool(plan, pool_size, retrieved, ranked.size(), top);
    });
    for (auto& c : ranked) {
        auto found = signals.find(c.doc_id);
        out.hits.push_back({std::move(c.doc_id), c.score, found == signals.end() ? nullptr : found->second});
    }
    return out;
}

}  // namespace

// The hits keep their given order; their chunks are fetched once, in slices.
FoundHits with_chunks(const Services& services, std::vector<Hit> hits) {
    std::vector<std::string> ids;
    ids.reserve(hits.size());
    for (const Hit& hit : hits) ids.push_back(hit.doc_id);
    return {std::move(hits), fetch_chunks(services, ids)};
}

FoundHits find_for_tools(const Services& services, const std::string& query, long long top_k,
                         const Retrieve& retrieve) {
    q::SearchPlan plan = q::plan_search(query);
    // A query that is not structured goes to retrieve as typed, not as the plan's retrieval text,
    // and its only_exclusions stays false.
    if (!plan.structured) return with_chunks(services, retrieve(query, top_k));
    FoundHits found = structured_hits(services, plan, top_k, retrieve);
    found.only_exclusions = plan.only_exclusions;
    return found;
}

FoundHits find_for_tools(const Services& services, const std::string& query, long long top_k) {
    return find_for_tools(services, query, top_k, services.pipeline.retrieve);
}

}  // namespace vexo::gateway
