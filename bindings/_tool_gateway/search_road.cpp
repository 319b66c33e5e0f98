#include "search_road.hpp"

#include <nanobind/stl/string.h>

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

std::string field_text(nb::handle chunk, const char* key) {
    nb::object value = chunk.attr("get")(key, "");
    return nb::isinstance<nb::str>(value) ? nb::cast<std::string>(value) : std::string();
}

std::vector<std::optional<q::ChunkFields>> chunks_of(nb::handle store, const std::vector<q::Candidate>& pool) {
    nb::list ids;
    for (const auto& c : pool) ids.append(nb::str(c.doc_id.data(), c.doc_id.size()));
    nb::object found = store.attr("get_chunks_batch")(ids);
    std::vector<std::optional<q::ChunkFields>> out;
    for (nb::handle id : ids) {
        nb::object chunk = found.attr("get")(id);
        if (chunk.is_none()) {
            out.emplace_back();
            continue;
        }
        out.push_back(q::ChunkFields{field_text(chunk, "title"), field_text(chunk, "source_file"),
                                     field_text(chunk, "source_name"), field_text(chunk, "text")});
    }
    return out;
}

}  // namespace

nb::object retrieve_for_tools(nb::handle engine, nb::handle store, nb::handle query, nb::handle top_k) {
    nb::object retrieve = engine.attr("retrieve");
    if (!nb::isinstance<nb::str>(query) || !PyLong_Check(top_k.ptr())) return retrieve(query, "top_k"_a = top_k);
    std::string text = nb::cast<std::string>(query);
    q::SearchPlan plan;
    {
        nb::gil_scoped_release unlocked;
        plan = q::plan_search(text);
    }
    if (!plan.structured) return retrieve(query, "top_k"_a = top_k);

    long long wanted = nb::cast<long long>(top_k);
    if (wanted <= 0 || text::strip(plan.retrieval_text).empty()) return nb::list();
    std::size_t pool_size = q::candidate_pool(static_cast<std::size_t>(wanted));
    std::vector<q::Candidate> pool;
    for (nb::handle hit : retrieve(nb::str(plan.retrieval_text.data(), plan.retrieval_text.size()),
                                   "top_k"_a = pool_size))
        pool.push_back({nb::cast<std::string>(hit["doc_id"]), nb::cast<double>(hit["score"])});
    std::vector<std::optional<q::ChunkFields>> chunks = chunks_of(store, pool);

    std::vector<q::Candidate> ranked;
    {
        nb::gil_scoped_release unlocked;
        ranked = q::refine(plan, std::move(pool), chunks, static_cast<std::size_t>(wanted));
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
