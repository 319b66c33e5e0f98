// vexo_retrieval._shuntway: the block router's state as module attributes, over the core's
// published snapshot. Every function first brings the attributes up to the core's latest build,
// then reads them; a route over objects that are still the core's own runs natively, a route
// over objects a caller bound in their place is computed from those objects.
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include "py_string.hpp"

#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "spatial/block_router.hpp"
#include "py_console.hpp"
#include "spatial_arrays.hpp"

namespace nb = nanobind;
using namespace nb::literals;
using namespace vexo::routing;
using vexo::bind::as_array;
using vexo::bind::as_index;
using vexo::bind::distinct_stems;
using vexo::bridge::truthy;
using vexo::spatial::PointsView;

namespace {

// Records what `sync` last published: the core build's generation, its router, and the Python
// objects made from that router. When the module attributes are still these exact objects, routing
// can use the router natively.
struct Published {
    std::uint64_t generation = 0;
    std::shared_ptr<const Router> router;
    nb::object ranges, terms, powers;
};
// The instance is allocated on the heap and never destroyed by static destructors.
// `forget_published`, registered with atexit, drops the Python objects it holds while the
// interpreter is still alive.
Published& published() {
    static Published* p = new Published();  // emptied at exit, before the interpreter goes
    return *p;
}
// Assigning a fresh default value releases the router and all three Python references together.
void forget_published() { published() = Published(); }

// Importing by name returns the already-loaded module from `sys.modules`. Every function therefore
// sees the same attributes a caller may have rebound.
nb::module_ this_module() { return nb::module_::import_("vexo_retrieval._shuntway"); }

// `as_index` reads the attribute as an integer, and negatives are rejected here before the cast.
// For example, `_n_blocks = -1` raises "_n_blocks must not be negative" and does not wrap to a
// huge size.
std::size_t count_attr(nb::module_& m, const char* name) {
    long long v = as_index(m.attr(name));
    if (v < 0) throw nb::value_error((std::string(name) + " must not be negative").c_str());
    return static_cast<std::size_t>(v);
}

// The settings are read from the module attributes on every call, so a caller who reassigns
// `BLOCK_SIZE` or `MIN_BLOCKS` changes the next build. A block size of 0 is rejected.
Config config_of(nb::module_& m) {
    Config c;
    c.block_size = count_attr(m, "BLOCK_SIZE");
    if (c.block_size == 0) throw nb::value_error("BLOCK_SIZE must be positive");
    c.min_blocks = count_attr(m, "MIN_BLOCKS");
    c.term_limit = count_attr(m, "_BLOCK_TERM_LIMIT");
    return c;
}

// Each native (start, end) pair becomes a Python tuple, in the order of the vector.
nb::list wrap_ranges(const std::vector<BlockRange>& ranges) {
    nb::list out;
    for (const auto& [start, end] : ranges) out.append(nb::make_tuple(start, end));
    return out;
}

// Produces one dict per block, keyed by stem text. Term ids are turned back into stems through the
// vocabulary, and each value is the block's stored number for that term.
nb::list wrap_terms(const std::vector<BlockTerms>& blocks, const Vocabulary& vocabulary) {
    nb::list out;
    for (const BlockTerms& block : blocks) {
        nb::dict d;
        for (const auto& [term, value] : block) d[nb::str(vocabulary.stem(static_cast<std::size_t>(term)).c_str())] = value;
        out.append(d);
    }
    return out;
}

// Brings the module attributes up to the core's latest build, in the build's order, flag last.
void sync(nb::module_& m) {
    std::shared_ptr<const State> state = current();
    Published& pub = published();
    // An unchanged generation means nothing new was built. Attributes a caller rebound therefore
    // stay in place until the core builds again.
    if (state->generation == pub.generation) return;
    m.attr("_n_docs") = state->n_docs;
    m.attr("_n_blocks") = state->n_blocks;
    if (state->indexed && state->router) {
        const Router& r = *state->router;
        // Only a new router is re-wrapped. Repeated syncs for the same router keep handing out the
        // same objects, which is what the identity test in `attributes_are_published` depends on.
        if (state->router != pub.router) {
            pub.router = state->router;
            pub.ranges = wrap_ranges(r.ranges);
            pub.terms = wrap_terms(r.block_terms, *r.vocabulary);
            pub.powers = r.block_powers ? vexo::bind::shared_array(r.block_powers, {r.n_blocks, r.power_bins})
                                        : nb::none();
        }
        m.attr("_block_ranges") = pub.ranges;
        m.attr("_block_terms") = pub.terms;
        m.attr("_power_bins") = r.power_bins;
        m.attr("_block_powers") = pub.powers;
    } else {
        m.attr("_block_terms") = nb::list();
        m.attr("_block_powers") = nb::none();
        m.attr("_block_ranges") = nb::list();
    }
    // The flag is written after the data it describes. The generation is stored last, so if
    // anything above raises, the next call runs the sync again.
    m.attr("_shuntway_indexed") = state->indexed;
    pub.generation = state->generation;
}

// The caller's postings as the core reads them. Arrays are kept alive by this object.
struct PostingsInput {
    std::vector<std::string> stems;
    std::vector<vexo::bind::CArray<int32_t>> docs;
    std::vector<vexo::bind::CArray<float>> tfs;
    std::vector<double> idf;
    std::vector<TermPostings> postings;

    // Builds spans over the kept arrays; `postings` holds them so they stay valid while the core
    // reads them. `stems` is moved into the vocabulary, so call this once per input.
    CorpusTerms terms() {
        postings.assign(docs.size(), {});
        for (std::size_t t = 0; t < docs.size(); ++t) {
            // Negative indices become huge ones, which lie beyond every block and are skipped.
            postings[t].docs = {reinterpret_cast<const uint32_t*>(docs[t].data()), docs[t].shape(0)};
            // The frequency span runs parallel to the document span of the same term.
            postings[t].tf_real = {tfs[t].data(), tfs[t].shape(0)};
        }
        return {std::make_shared<const Vocabulary>(std::move(stems)), postings, idf};
    }
};

// Walks `postings_idx` item by item and fills the parallel vectors at the same index. A stem
// missing from `idf` gets 0.0.
PostingsInput read_postings(nb::handle postings_idx, nb::handle postings_tf, nb::handle idf) {
    PostingsInput in;
    vexo::bind::for_each_item(postings_idx, [&](nb::handle stem, nb::handle docs) {
        nb::object tf = nb::borrow(postings_tf)[stem];  // a stem without frequencies raises KeyError here
        in.stems.push_back(nb::cast<std::string>(stem));
        in.docs.push_back(as_array<int32_t>(docs, 1, "postings"));
        in.tfs.push_back(as_array<float>(tf, 1, "term frequencies"));
        in.idf.push_back(vexo::bind::float_get(idf, stem, 0.0));
    });
    return in;
}

// `doc_len` is accepted but not read.
void build_shuntway_index(nb::handle postings_idx, nb::handle postings_tf, nb::handle idf, nb::handle /*doc_len*/,
                          nb::handle n_docs_obj, nb::handle power_spectra) {
    nb::module_ m = this_module();
    sync(m);
    Config config = config_of(m);
    long long n_docs = as_index(n_docs_obj);
    if (n_docs < 0) throw nb::value_error("n_docs must not be negative");
    // Postings are read only when the corpus is large enough to be routed.
    const bool routed = block_count(static_cast<std::size_t>(n_docs), config.block_size) >= config.min_blocks;
    // An unrouted corpus still goes through `build`, with an empty term set, so the core records
    // its document count.
    PostingsInput input = routed ? read_postings(postings_idx, postings_tf, idf) : PostingsInput{};
    std::optional<vexo::bind::CArray<float>> power;
    if (!power_spectra.is_none()) power = as_array<float>(power_spectra, 2, "power_spectra");
    PointsView<float> view;
    // Without `power_spectra` the view stays default-constructed.
    if (power) view = {power->data(), power->shape(0), power->shape(1)};
    {
        // `input` and `power` are declared outside this block, so the arrays they own stay alive
        // while the core reads them without the GIL.
        nb::gil_scoped_release unlocked;
        build(input.terms(), static_cast<std::size_t>(n_docs), view, config);
    }
    // This second sync publishes the build that just finished.
    sync(m);
}

// Computes per-block term maps for the given postings against the current `_n_blocks`, without
// building or publishing. The result has the same shape as `_block_terms`.
nb::list build_term_fingerprints(nb::handle postings_idx, nb::handle postings_tf, nb::handle idf) {
    nb::module_ m = this_module();
    sync(m);
    Config config = config_of(m);
    std::size_t n_blocks = count_attr(m, "_n_blocks");
    PostingsInput input = read_postings(postings_idx, postings_tf, idf);
    // `terms` is held in a local so its vocabulary outlives `wrap_terms`.
    CorpusTerms terms = input.terms();
    std::vector<BlockTerms> blocks;
    {
        nb::gil_scoped_release unlocked;
        blocks = term_fingerprints(terms, n_blocks, config);
    }
    return wrap_terms(blocks, *terms.vocabulary);
}

// Reads only the first `n_blocks` entries through Python indexing. A shorter sequence fails in the
// lookup, and extra entries are ignored.
std::vector<BlockRange> read_ranges(nb::handle ranges, std::size_t n_blocks) {
    std::vector<BlockRange> out;
    out.reserve(n_blocks);
    for (std::size_t b = 0; b < n_blocks; ++b) {
        nb::object pair = ranges[nb::int_(b)];
        out.emplace_back(as_index(pair[nb::int_(0)]), as_index(pair[nb::int_(1)]));
    }
    return out;
}

// A router assembled from the module attributes a caller bound: the query's stems form its
// vocabulary, and a block holds a stem when the stem is a key of the block's map.
std::shared_ptr<Router> router_from_attributes(nb::module_& m, const std::vector<std::string>& stems) {
    // Counts and ranges come from the attributes as bound, not from the core.
    auto r = std::make_shared<Router>();
    r->n_docs = count_attr(m, "_n_docs");
    r->n_blocks = count_attr(m, "_n_blocks");
    r->ranges = read_ranges(m.attr("_block_ranges"), r->n_blocks);
    r->vocabulary = std::make_shared<const Vocabulary>(stems);
    // There is one block list per query stem. Blocks are visited in order, so each list is
    // ascending.
    r->blocks_of_term.resize(stems.size());
    nb::object blocks = m.attr("_block_terms");
    for (std::size_t b = 0; b < r->n_blocks; ++b) {
        nb::object block = blocks[nb::int_(b)];
        for (std::size_t t = 0; t < stems.size(); ++t) {
            // For a dict this tests keys. −1 signals a Python error, which is re-raised.
            int found = PySequence_Contains(block.ptr(), nb::str(stems[t].c_str()).ptr());
            if (found < 0) throw nb::python_error();
            if (found) r->blocks_of_term[t].push_back(static_cast<int32_t>(b));
        }
    }
    nb::object powers = m.attr("_block_powers");
    if (!powers.is_none()) {
        auto arr = as_array<float>(powers, 2, "_block_powers");
        // The powers are copied into native storage so routing can run without the GIL.
        r->block_powers = std::make_shared<const std::vector<float>>(arr.data(), arr.data() + arr.size());
        r->power_bins = arr.shape(1);
        if (arr.shape(0) != r->n_blocks) throw nb::value_error("_block_powers does not have one row per block");
    }
    return r;
}

// Compares by identity, not by value. Rebinding an attribute, even to an equal list, sends routing
// to `router_from_attributes`.
bool attributes_are_published(nb::module_& m) {
    Published& pub = published();
    return pub.router && m.attr("_block_terms").is(pub.terms) && m.attr("_block_ranges").is(pub.ranges) &&
           m.attr("_block_powers").is(pub.powers) && count_attr(m, "_n_blocks") == pub.router->n_blocks &&
           count_attr(m, "_n_docs") == pub.router->n_docs;
}

nb::object shuntway_route(nb::handle query_tokens, nb::handle idf, nb::handle power_query, nb::handle top_blocks) {
    nb::module_ m = this_module();
    sync(m);
    // An unindexed module routes to an empty int32 array.
    if (!truthy(m.attr("_shuntway_indexed"))) return vexo::bind::int32_array({});
    // When `top_blocks` is None, `TOP_BLOCKS` is read at call time.
    long long max_blocks = as_index(top_blocks.is_none() ? m.attr("TOP_BLOCKS") : nb::borrow(top_blocks));
    if (max_blocks < 0) throw nb::value_error("top_blocks must not be negative");

    std::vector<std::string> stems = distinct_stems(query_tokens);
    std::shared_ptr<const Router> router =
        attributes_are_published(m) ? published().router : router_from_attributes(m, stems);
    // The IDF lookups are done here, under the GIL, before routing is released.
    nb::object idf_get = nb::borrow(idf).attr("get");
    std::vector<QueryTerm> terms;
    for (const std::string& stem : stems) {
        // A stem unknown to the vocabulary is dropped. In the rebuilt router every query stem is
        // in the vocabulary.
        int32_t term = router->vocabulary->find(stem);
        if (term >= 0) terms.push_back({term, nb::cast<double>(idf_get(stem, 0.0))});
    }
    std::optional<vexo::bind::CArray<float>> query;
    if (!power_query.is_none()) query = as_array<float>(power_query, 1, "power_query");
    std::vector<int32_t> docs;
    {
        // `query` and `router` outlive this block, so the spans and references stay valid without
        // the GIL.
        nb::gil_scoped_release unlocked;
        std::optional<std::span<const float>> power;
        if (query) power = std::span<const float>(query->data(), query->shape(0));
        std::vector<double> scores = block_scores(*router, terms, power);
        docs = select_documents(scores, router->ranges, router->n_docs, static_cast<std::size_t>(max_blocks));
    }
    return vexo::bind::int32_array(std::move(docs));
}

nb::object shuntway_indexed() {
    nb::module_ m = this_module();
    sync(m);
    return m.attr("_shuntway_indexed");
}

nb::dict shuntway_stats() {
    nb::module_ m = this_module();
    sync(m);
    nb::dict out;
    StatsInput in;
    in.indexed = truthy(m.attr("_shuntway_indexed"));
    if (!in.indexed) {
        out["indexed"] = false;
        return out;
    }
    in.n_docs = count_attr(m, "_n_docs");
    in.n_blocks = count_attr(m, "_n_blocks");
    in.block_size = count_attr(m, "BLOCK_SIZE");
    in.top_blocks = count_attr(m, "TOP_BLOCKS");
    nb::object ranges = m.attr("_block_ranges");
    // The range count comes from the list's own length, not from `_n_blocks`.
    in.block_ranges = read_ranges(ranges, nb::len(ranges));
    // Sums the size of each block's map. For example, maps with 3 and 5 stems give 8.
    for (nb::handle block : m.attr("_block_terms")) in.total_terms_stored += nb::len(block);
    nb::object powers = m.attr("_block_powers");
    in.has_power_spectra = !powers.is_none();
    in.power_bins = count_attr(m, "_power_bins");
    // The byte count is read from the array's `nbytes`.
    if (in.has_power_spectra) in.block_power_bytes = static_cast<std::size_t>(as_index(powers.attr("nbytes")));
    Stats s = make_stats(in);
    out["indexed"] = true;
    out["n_docs"] = s.n_docs;
    out["n_blocks"] = s.n_blocks;
    out["block_size"] = s.block_size;
    out["block_ranges"] = wrap_ranges(s.block_ranges);
    out["top_blocks"] = s.top_blocks;
    out["total_terms_stored"] = s.total_terms_stored;
    out["avg_terms_per_block"] = s.avg_terms_per_block;
    out["has_power_spectra"] = s.has_power_spectra;
    out["power_bins"] = s.power_bins;
    out["estimated_bytes"] = s.estimated_bytes;
    return out;
}

}  // namespace

NB_MODULE(_shuntway, m) {
    // These tunables are plain attributes; `config_of` and routing read them back at call time.
    m.attr("BLOCK_SIZE") = kBlockSize;
    m.attr("MIN_BLOCKS") = kMinBlocks;
    m.attr("TOP_BLOCKS") = kTopBlocks;
    m.attr("_BLOCK_TERM_LIMIT") = kBlockTermLimit;

    // The state attributes start out matching an empty, unindexed build.
    m.attr("_n_docs") = 0;
    m.attr("_n_blocks") = 0;
    m.attr("_block_ranges") = nb::list();
    m.attr("_block_terms") = nb::list();
    m.attr("_block_powers") = nb::none();
    m.attr("_power_bins") = 0;
    m.attr("_shuntway_indexed") = false;

    // `.none()` lets None reach the function instead of being rejected by the binding layer.
    m.def("build_shuntway_index", &build_shuntway_index, "postings_idx"_a.none(), "postings_tf"_a.none(), "idf"_a.none(), "doc_len"_a.none(),
          "n_docs"_a.none(), "power_spectra"_a = nb::none());
    m.def("_build_term_fingerprints", &build_term_fingerprints, "postings_idx"_a.none(), "postings_tf"_a.none(), "idf"_a.none());
    m.def("shuntway_route", &shuntway_route, "query_tokens"_a.none(), "idf"_a.none(), "power_query"_a = nb::none(),
          "top_blocks"_a = nb::none());
    m.def("shuntway_indexed", &shuntway_indexed);
    m.def("shuntway_stats", &shuntway_stats);
    // Clears the published objects at interpreter exit.
    nb::module_::import_("atexit").attr("register")(nb::cpp_function(&forget_published));
}
