/*
 * Routes a tool's query either straight to the engine's Python retrieve or through the core's
 * structured search. On the core road the query is planned and a pool of candidates is retrieved
 * with the plan's retrieval text. Their chunk fields are fetched from the store in slices, and the
 * core re-ranks them. The pool is widened until wider_pool returns zero. Only a str query with an
 * int top_k, whose text encodes as UTF-8 and plans as structured, takes the core road; results are
 * lists of dicts with doc_id and score.
 */
#include "search_road.hpp"

#include <nanobind/stl/string.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "common/text.hpp"
#include "query/search_road.hpp"

namespace nb = nanobind;
using namespace nb::literals;
namespace q = vexo::query;

namespace vexo::gateway {

namespace {

// A missing key and a non-string value both give an empty string, so a chunk with odd fields still
// yields a ChunkFields.
std::string field_text(nb::handle chunk, const char* key) {
    nb::object value = chunk.attr("get")(key, "");
    return nb::isinstance<nb::str>(value) ? nb::cast<std::string>(value) : std::string();
}

// The store binds one SQL variable per id, so a deep pool is looked up in slices.
constexpr std::size_t kIdsPerLookup = 1000;

// The output keeps the pool's order, one entry per candidate, with nullopt where the store
// returned no chunk for an id. For example, 2500 candidates make three store calls, with 1000,
// 1000 and 500 ids.
std::vector<std::optional<q::ChunkFields>> chunks_of(nb::handle store, const std::vector<q::Candidate>& pool) {
    std::vector<std::optional<q::ChunkFields>> out;
    for (std::size_t start = 0; start < pool.size(); start += kIdsPerLookup) {
        nb::list ids;
        for (std::size_t i = start; i < std::min(pool.size(), start + kIdsPerLookup); ++i)
            ids.append(nb::str(pool[i].doc_id.data(), pool[i].doc_id.size()));
        nb::object found = store.attr("get_chunks_batch")(ids);
        // Iterating the ids list rather than the store's answer keeps one output entry per
        // requested id, even when the store returns fewer.
        for (nb::handle id : ids) {
            nb::object chunk = found.attr("get")(id);
            if (chunk.is_none()) {
                out.emplace_back();
                continue;
            }
            out.push_back(q::ChunkFields{field_text(chunk, "title"), field_text(chunk, "source_file"),
                                         field_text(chunk, "source_name"), field_text(chunk, "text")});
        }
    }
    return out;
}

// The query's UTF-8, or none for a text that has none (a lone surrogate): such a query goes to the
// pipeline as before.
std::optional<std::string> utf8_of(nb::handle query) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(query.ptr(), &size);
    if (!data) {
        // The encoding error is cleared so that the fallback call to retrieve does not start with
        // a pending Python exception.
        PyErr_Clear();
        return std::nullopt;
    }
    return std::string(data, static_cast<std::size_t>(size));
}

}  // namespace

nb::object retrieve_for_tools(nb::handle engine, nb::handle store, nb::handle query, nb::handle top_k) {
    nb::object retrieve = engine.attr("retrieve");
    std::optional<std::string> text;
    // A non-str query or a non-int top_k leaves text empty, so it is handed to retrieve untouched.
    if (nb::isinstance<nb::str>(query) && PyLong_Check(top_k.ptr())) text = utf8_of(query);
    if (!text) return retrieve(query, "top_k"_a = top_k);
    q::SearchPlan plan;
    {
        nb::gil_scoped_release unlocked;
        plan = q::plan_search(*text);
    }
    // A plain-word plan is not structured and also goes to retrieve exactly as given.
    if (!plan.structured) return retrieve(query, "top_k"_a = top_k);

    long long wanted = nb::cast<long long>(top_k);
    // A zero or negative top_k, or a retrieval text that is only whitespace, gives an empty list
    // without calling retrieve at all.
    if (wanted <= 0 || text::strip(plan.retrieval_text).empty()) return nb::list();
    const auto top = static_cast<std::size_t>(wanted);
    nb::str retrieval_text(plan.retrieval_text.data(), plan.retrieval_text.size());
    std::vector<q::Candidate> ranked;
    // Each round retrieves pool_size hits, fetches their chunks and re-ranks them. wider_pool sees
    // how many came back and how many survived, and returns the next size, or zero to stop. ranked
    // holds the last round's result.
    for (std::size_t pool_size = q::candidate_pool(top); pool_size > 0;) {
        std::vector<q::Candidate> pool;
        for (nb::handle hit : retrieve(retrieval_text, "top_k"_a = pool_size))
            pool.push_back({nb::cast<std::string>(hit["doc_id"]), nb::cast<double>(hit["score"])});
        std::vector<std::optional<q::ChunkFields>> chunks = chunks_of(store, pool);
        // The count is taken before the pool is moved into refine.
        const std::size_t retrieved = pool.size();
        {
            nb::gil_scoped_release unlocked;
            // The core refinement runs with the GIL released, after all Python reads for this
            // round are done.
            ranked = q::refine(plan, std::move(pool), chunks, top);
        }
        pool_size = q::wider_pool(plan, pool_size, retrieved, ranked.size(), top);
    }
    nb::list out;
    for (const auto& c : ranked) {
        nb::dict hit;
        hit["doc_id"] = nb::str(c.doc_id.data(), c.doc_id.size());
        hit["score"] = c.score;
        out.append(hit);
    }
    return out;
}

}  // namespace vexo::gateway
