// The search road of the search and query tools: structured queries (phrases, field filters,
// OR groups, exclusions) retrieve a deeper pool and re-rank it (core/query/search_road); a query
// of plain words goes to the pipeline's retrieve exactly as typed.
#pragma once

#include <nanobind/nanobind.h>

namespace vexo::gateway {

// The hits (doc_id and score maps, best first) for a tool's query; `top_k` as the caller gave it
// after the gateway's bound.
nanobind::object retrieve_for_tools(nanobind::handle engine, nanobind::handle store, nanobind::handle query,
                                    nanobind::handle top_k);

}  // namespace vexo::gateway
