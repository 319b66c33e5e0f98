// vexo_retrieval.tri_fusion: TriFusion, the three-signal fusion retriever over the pipeline,
// reached as the module attribute _orb at every call.
//
// Every attribute the callers read or rebind (_weights, enabled, the anchor arrays, _doc_ids,
// the counters) is a plain instance attribute, read at each call. The instance also remembers the
// arrays its last build published: while the attributes still hold them, the anchor search works
// on the build's own index (each distinct stem scored once); arrays a caller bound instead are
// read as they stand.
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include "py_string.hpp"
#include <nanobind/stl/string_view.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "common/text.hpp"
#include "engine/engine.hpp"
#include "fusion/anchor_index.hpp"
#include "fusion/engine_anchors.hpp"
#include "fusion/fused_ranking.hpp"
#include "py_console.hpp"
#include "spatial_arrays.hpp"

namespace nb = nanobind;
using namespace nb::literals;
namespace fusion = vexo::fusion;
using vexo::bind::as_array;
using vexo::bind::as_index;
using vexo::text::py_round;

namespace {

using vexo::bridge::truthy;
using vexo::bridge::as_double;

// The module object, kept at import so build_index and retrieve can read its _orb attribute at
// every call; rebinding tri_fusion._orb changes the pipeline that later calls use.
nb::handle g_module;

// Also used as the keyword_search limit in retrieve and as the default top_k of _bvh_query.
constexpr long long kSignalDepth = 500;  // candidates asked of each signal
// Default decay of _bvh_query, narrowed to float before it reaches the anchor accumulation.
constexpr double kDefaultDecay = 5.0;
// The IDF a query stem gets when the pipeline's table, or the query_idf passed to _bvh_query, has
// no entry for it.
constexpr double kUnknownIdf = 1.0;
// Compared with len() of the token, so for a str it counts code points; shorter stems are dropped
// unless nothing else survives.
constexpr long long kMinStemChars = 2;
// How many distinct tokens query_stems keeps, stop words included, when every token is a stop word
// or too short.
constexpr std::size_t kFallbackStems = 5;
// Only an estimate for _memory_mb: n anchors give n * 20 / 1048576 MB, so 100000 anchors report
// about 1.91 MB.
constexpr double kBytesPerAnchor = 20.0;

using Clock = std::chrono::steady_clock;
// Uses the steady clock, so a change of the wall clock during a query cannot make a timing
// negative.
double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The native half of the instance, invisible to Python: the shared index and the exact array
// objects it published, which bvh_query compares by identity with the current attributes.
struct TriFusion {
    // Null until a build succeeds; shared so a query already running keeps its index alive when a
    // later build replaces this pointer.
    std::shared_ptr<const fusion::AnchorIndex> built;
    nb::object positions, doc_idx, weights;  // the arrays the last build published
};

// The Python object that owns this native instance, so attribute reads and writes land on the
// instance's dynamic attributes.
nb::object self_of(TriFusion& t) { return nb::borrow(nb::find(&t)); }

// A read-only array over one column of the index, keeping the whole index alive.
template <class T>
nb::object published(const std::shared_ptr<const fusion::AnchorIndex>& index, const std::vector<T>& column,
                     std::initializer_list<std::size_t> shape) {
    // The shared_ptr aliasing constructor points at the column but shares ownership with the
    // index, so every published array keeps the whole index alive even after t.built moves on.
    return vexo::bind::shared_array(std::shared_ptr<const std::vector<T>>(index, &column), shape);
}

// ---- construction ------------------------------------------------------------------------------

void init(TriFusion* t, nb::object anchors_per_doc, nb::object min_idf, nb::object weights) {
    // The native part is constructed in the storage nanobind supplies before any attribute is set
    // on the Python object.
    new (t) TriFusion();
    nb::object self = self_of(*t);
    // The three settings are kept as given; they are converted only in build_index and retrieve,
    // so a bad value fails there, not here.
    self.attr("_anchors_per_doc") = anchors_per_doc;
    self.attr("_min_idf") = min_idf;
    self.attr("_weights") = weights;
    self.attr("_anchor_positions") = nb::none();
    self.attr("_anchor_doc_idx") = nb::none();
    self.attr("_anchor_idf") = nb::none();
    // Counters that get_metrics reports; build_index and retrieve overwrite or add to them.
    self.attr("_n_anchors") = 0;
    self.attr("_n_docs") = 0;
    self.attr("_build_time_ms") = 0.0;
    self.attr("_memory_mb") = 0.0;
    // While enabled is false, retrieve hands every query straight to the pipeline's own retrieve.
    self.attr("enabled") = false;
    self.attr("_query_count") = 0;
    // Totals that retrieve adds each query's milliseconds to; get_metrics divides them by
    // _query_count.
    for (const char* total : {"_total_bvh_ms", "_total_bm25_ms", "_total_keyword_ms", "_total_fusion_ms", "_total_ms"})
        self.attr(total) = 0.0;
    self.attr("_last_query") = nb::none();
}

// Places a stem with the same position function used for anchors and query points, returned as an
// owned float array of 3.
nb::object stem_to_pos(nb::str stem, double idf) {
    fusion::Point p = fusion::stem_position(nb::cast<std::string_view>(stem), idf);
    return vexo::bind::owned_array(std::vector<float>(p.begin(), p.end()), {3});
}

// ---- the build ----------------------------------------------------------------------------------

// corpus[id].get(key, "") as a str; a value that is not text fails the build, as joining it would.
nb::object field_text(nb::handle value, const char* key) {
    nb::object text;
    // A dict is read directly instead of through get; a missing key gives the empty string, as
    // get(key, "") would.
    if (PyDict_Check(value.ptr())) {
        PyObject* found = PyDict_GetItemString(value.ptr(), key);
        text = found ? nb::borrow(found) : nb::str("");
    } else {
        // Any other mapping goes through its own get, so its lookup rules apply.
        text = nb::borrow(value).attr("get")(key, "");
    }
    // A value stored for the key that is not str, such as None, raises TypeError naming the key
    // and the type.
    if (!PyUnicode_Check(text.ptr()))
        throw nb::type_error(("corpus " + std::string(key) + " must be str, not " + Py_TYPE(text.ptr())->tp_name).c_str());
    return text;
}

// Collects views of every document's id, title and text while holding the GIL, then builds over
// the engine's index without it.
fusion::BuildResult build_natively(nb::handle corpus, const nb::list& ids, double min_idf, std::size_t per_doc) {
    std::vector<nb::object> keep;  // the texts stay alive while the build reads them without the GIL
    std::vector<fusion::DocText> docs;
    // A deque keeps earlier elements in place as it grows, so views into the strings already
    // stored stay valid.
    std::deque<std::string> escaped;  // ids and titles of files whose names are not UTF-8
    // Two texts per document are held: title and text.
    keep.reserve(ids.size() * 2);
    docs.reserve(ids.size());
    for (nb::handle id : ids) {
        nb::object value = corpus[id];
        nb::object title = field_text(value, "title"), text = field_text(value, "text");
        // An id that is not str gets an empty view.
        std::string_view id_view = PyUnicode_Check(id.ptr()) ? vexo::py::utf8_view(id, escaped) : std::string_view();
        docs.push_back({id_view, vexo::py::utf8_view(title, escaped), vexo::py::utf8_view(text, escaped)});
        keep.push_back(std::move(title));
        keep.push_back(std::move(text));
    }
    // The GIL is released only after every Python object has been read; from here the build sees
    // only string views into texts that keep holds.
    nb::gil_scoped_release unlocked;
    // The engine's read view stays held until build_over_engine returns.
    auto view = vexo::engine::global_engine().read();
    return fusion::build_over_engine(*view.index, docs, min_idf, per_doc);
}

// Any pipeline object: its IDF table's items and one _tokenize call per document.
fusion::BuildResult build_through_python(nb::handle orb, nb::handle idf_table, nb::handle corpus, const nb::list& ids,
                                         double min_idf, std::size_t per_doc) {
    // Returned with its initial status when no stem qualifies; build_index disables fusion for any
    // status but Built.
    fusion::BuildResult result;
    std::vector<fusion::QualifiedStem> stems;
    // Only stems whose IDF qualifies against min_idf enter the selector, in the table's iteration
    // order.
    vexo::bind::for_each_item(idf_table, [&](nb::handle stem, nb::handle value) {
        double idf = as_double(value);
        if (fusion::qualifies(idf, min_idf)) stems.push_back({nb::cast<std::string>(stem), idf});
    });
    if (stems.empty()) return result;
    fusion::AnchorSelector selector(std::move(stems), per_doc);
    nb::object tokenize = orb.attr("_tokenize");
    // selected[d] receives the stems chosen for the d-th id of ids, so an anchor's document index
    // is that id's position in ids and later in _doc_ids.
    std::vector<std::vector<uint32_t>> selected(ids.size());
    // One flag per qualified stem, handed to every select call.
    std::vector<uint8_t> seen(selector.stems().size(), 0);
    std::vector<uint32_t> doc_stems;
    std::size_t d = 0;
    for (nb::handle id : ids) {
        nb::object value = corpus[id];
        // Title and text are joined by one space and stripped before tokenising, so a document
        // with an empty title does not start with a space.
        nb::object joined = field_text(value, "title") + nb::str(" ") + field_text(value, "text");
        doc_stems.clear();
        for (nb::handle token : tokenize(joined.attr("strip")())) {
            // Tokens that are not str are skipped, as are stems the selector does not know (id_of
            // below zero).
            if (!PyUnicode_Check(token.ptr())) continue;
            long long q = selector.id_of(nb::cast<std::string_view>(token));
            if (q >= 0) doc_stems.push_back(static_cast<uint32_t>(q));
        }
        selector.select(doc_stems, seen, selected[d++]);
    }
    result.index = selector.assemble(selected, ids.size());
    // If no document selected any anchor, the build reports NoAnchors and build_index disables
    // fusion.
    result.status = result.index.size() ? fusion::BuildStatus::Built : fusion::BuildStatus::NoAnchors;
    return result;
}

// Whether _orb offers the pipeline's own IDF table and tokenizer: then the build reads the
// pipeline's index directly instead of asking Python for every document's stems.
bool native_pipeline(nb::handle orb, nb::handle idf_table) {
    nb::object engine = nb::module_::import_("vexo_retrieval._engine");
    if (!idf_table.is(engine.attr("_idf")) || !idf_table.type().is(engine.attr("_IndexMapping"))) return false;
    nb::object tokenize = orb.attr("_tokenize");
    // True only for the engine's own _idf mapping and a _tokenize that reports the engine's module
    // and name while being neither a builtin function object nor a Python function; a Python
    // wrapper bound over _tokenize takes the Python path.
    return nb::getattr(tokenize, "__module__", nb::none()).equal(nb::str("vexo_retrieval._engine")) &&
           nb::getattr(tokenize, "__name__", nb::none()).equal(nb::str("_tokenize")) &&
           PyCFunction_Check(tokenize.ptr()) == 0 && !PyFunction_Check(tokenize.ptr());
}

// Scans the engine's terms without the GIL and stops at the first one whose IDF qualifies.
bool any_qualified_natively(double min_idf) {
    nb::gil_scoped_release unlocked;
    auto view = vexo::engine::global_engine().read();
    for (uint32_t t : view.index->term_order)
        if (fusion::qualifies(view.index->idf(t), min_idf)) return true;
    return false;
}

void build_index(TriFusion& t, nb::handle corpus) {
    const auto start = Clock::now();
    nb::object self = self_of(t);
    nb::object orb = g_module.attr("_orb");
    nb::object idf_table = orb.attr("_idf");
    // An empty or missing IDF table only clears enabled; attributes and the native index of an
    // earlier build are left as they were.
    if (!truthy(idf_table)) {
        vexo::bridge::print_line("  ORB BVH: skipped (BM25 index not ready yet)");
        self.attr("enabled") = false;
        return;
    }
    // Set before any outcome below, so a build that fails still records the corpus size that
    // bvh_query uses.
    self.attr("_n_docs") = nb::int_(nb::len(corpus));
    // list(corpus) fixes the document order; for a dict these are its keys, and index i of this
    // list is document i of the anchors.
    nb::list ids = nb::steal<nb::list>(PySequence_List(corpus.ptr()));
    if (!ids.is_valid()) throw nb::python_error();
    const double min_idf = as_double(self.attr("_min_idf"));
    // A negative anchors_per_doc is clamped to zero.
    const long long per_doc = std::max(0LL, as_index(self.attr("_anchors_per_doc")));

    fusion::BuildResult result;
    const bool native = native_pipeline(orb, idf_table);
    // On the native pipeline with no qualifying term, neither build runs and result keeps its
    // initial status, so the build disables fusion.
    if (native && any_qualified_natively(min_idf))
        result = build_natively(corpus, ids, min_idf, static_cast<std::size_t>(per_doc));
    else if (!native)
        result = build_through_python(orb, idf_table, corpus, ids, min_idf, static_cast<std::size_t>(per_doc));
    if (result.status != fusion::BuildStatus::Built) {
        self.attr("enabled") = false;
        return;
    }

    // The index becomes shared and const, so published columns and running queries can hold it
    // without copying.
    auto index = std::make_shared<const fusion::AnchorIndex>(std::move(result.index));
    const std::size_t n = index->size();
    t.positions = published(index, index->positions, {n, 3});
    t.doc_idx = published(index, index->doc_idx, {n});
    t.weights = published(index, index->weights, {n});
    // Set together with the three arrays; bvh_query takes the fast path only while all of them
    // still match.
    t.built = index;
    self.attr("_anchor_positions") = t.positions;
    self.attr("_anchor_doc_idx") = t.doc_idx;
    self.attr("_anchor_idf") = t.weights;
    self.attr("_n_anchors") = nb::int_(n);
    // Uses the per-anchor estimate, not the index's real size.
    self.attr("_memory_mb") = static_cast<double>(n) * kBytesPerAnchor / 1048576.0;
    self.attr("_build_time_ms") = ms_since(start);
    self.attr("enabled") = true;
    nb::dict positions_of;
    // Maps each id to its position in ids, the same index the anchors' document column holds.
    for (std::size_t i = 0; i < ids.size(); ++i) positions_of[ids[i]] = nb::int_(i);
    // retrieve maps anchor document indices back to ids through this list.
    self.attr("_doc_ids") = ids;
    self.attr("_doc_id_to_idx") = positions_of;
}

// ---- the anchor signal ----------------------------------------------------------------------------

nb::dict bvh_query(TriFusion& t, nb::handle query_stems, nb::handle query_idf, long long top_k, double decay) {
    nb::object self = self_of(t);
    nb::object positions = self.attr("_anchor_positions");
    nb::dict out;
    // With no published positions or no query stems, the result is an empty dict.
    if (positions.is_none() || nb::len(query_stems) == 0) return out;
    std::vector<fusion::QueryPoint> points;
    for (nb::handle stem : query_stems) {
        if (!PyUnicode_Check(stem.ptr()))
            throw nb::type_error(("query stems must be str, not " + std::string(Py_TYPE(stem.ptr())->tp_name)).c_str());
        // Looked up in query_idf with a default of 1.0 for stems it does not hold.
        const double idf = vexo::bind::float_get(query_idf, stem, kUnknownIdf);
        points.push_back({fusion::stem_position(nb::cast<std::string_view>(stem), idf), fusion::idf_weight(idf)});
    }
    const long long n_docs_value = as_index(self.attr("_n_docs"));
    // A negative _n_docs is treated as zero documents.
    const std::size_t n_docs = static_cast<std::size_t>(std::max(0LL, n_docs_value));
    nb::object doc_idx = self.attr("_anchor_doc_idx"), weights = self.attr("_anchor_idf");
    const float f_decay = static_cast<float>(decay);
    std::vector<std::pair<int32_t, double>> kept;
    // The fast path runs only when a build's index exists and all three attributes are still the
    // very objects it published; rebinding any one of them sends the query to the array path.
    if (t.built && positions.is(t.positions) && doc_idx.is(t.doc_idx) && weights.is(t.weights)) {
        std::shared_ptr<const fusion::AnchorIndex> index = t.built;  // a build on another thread may replace it
        nb::gil_scoped_release unlocked;
        kept = fusion::select_documents(fusion::accumulate(*index, points, n_docs, f_decay), top_k);
    } else {
        // Arrays a caller bound are converted with the given element type and dimension, naming
        // the attribute if conversion fails.
        auto p = as_array<float>(positions, 2, "_anchor_positions");
        auto d = as_array<int32_t>(doc_idx, 1, "_anchor_doc_idx");
        auto w = as_array<float>(weights, 1, "_anchor_idf");
        const std::size_t n = d.size();
        // For positions of shape (4, 3) with 4 document indices and 4 IDFs the check passes; shape
        // (4, 2) fails; with no anchors the column count is not checked.
        if ((n && p.shape(1) != 3) || p.shape(0) != n || w.size() != n)
            throw nb::value_error("the anchor arrays must hold one position of 3, one document and one IDF per anchor");
        fusion::AnchorArrays arrays{p.data(), d.data(), w.data(), n};
        nb::gil_scoped_release unlocked;
        // The same accumulation and top_k selection as the fast path, over raw pointers to the
        // caller's arrays.
        kept = fusion::select_documents(fusion::accumulate(arrays, points, n_docs, f_decay), top_k);
    }
    // Keys are document indices into _doc_ids, not document ids.
    for (const auto& [doc, score] : kept) out[nb::int_(doc)] = score;
    return out;
}

// Keys keep the mapping's iteration order, and each is paired with the normalised value at the
// same position.
nb::dict normalize_map(nb::handle scores) {
    std::vector<nb::object> keys;
    std::vector<double> values;
    vexo::bind::for_each_item(scores, [&](nb::handle key, nb::handle value) {
        keys.push_back(nb::borrow(key));
        values.push_back(as_double(value));
    });
    std::vector<double> normalised = fusion::normalize(values);
    nb::dict out;
    for (std::size_t i = 0; i < keys.size(); ++i) out[keys[i]] = normalised[i];
    return out;
}

// ---- fused retrieval --------------------------------------------------------------------------------

// The query's stems: distinct tokens in first-seen order, stop words and one-character tokens
// left out; when none is left, the first few distinct tokens as they are.
nb::list query_stems(nb::handle tokens, nb::handle stop) {
    nb::list distinct;
    nb::object seen = nb::steal(PySet_New(nullptr));
    for (nb::handle token : nb::borrow(tokens)) {
        // Duplicates are found by hash and equality, so an unhashable token raises.
        int found = PySet_Contains(seen.ptr(), token.ptr());
        if (found < 0) throw nb::python_error();
        if (found) continue;
        if (PySet_Add(seen.ptr(), token.ptr()) < 0) throw nb::python_error();
        distinct.append(token);
    }
    nb::list kept;
    for (nb::handle token : distinct) {
        // Membership is asked of _STOP as a sequence, so a set, list or tuple of stop words all
        // work.
        int stop_word = PySequence_Contains(stop.ptr(), token.ptr());
        if (stop_word < 0) throw nb::python_error();
        if (!stop_word && static_cast<long long>(nb::len(token)) >= kMinStemChars) kept.append(token);
    }
    if (nb::len(kept) > 0) return kept;
    // Tokens ["a", "the", "a"] with "the" a stop word keep nothing, so ["a", "the"] is returned.
    for (std::size_t i = 0; i < std::min(kFallbackStems, nb::len(distinct)); ++i) kept.append(distinct[i]);
    return kept;
}

// A signal map: doc id -> raw score, a later hit of the same document overwriting the earlier.
nb::dict signal_map(nb::handle hits) {
    nb::dict map;
    // Each hit must support ["doc_id"] and ["score"]; the score is stored as a float.
    for (nb::handle hit : nb::borrow(hits)) map[hit["doc_id"]] = nb::float_(as_double(hit["score"]));
    return map;
}

// Sums the raw scores of a signal map, before normalisation, for the contribution shares.
double sum_of(const nb::dict& map) {
    double total = 0.0;
    for (auto [key, value] : map) total += as_double(value);
    return total;
}

// Builds a dict from the pairs in the given order.
nb::dict counts(std::initializer_list<std::pair<const char*, nb::object>> items) {
    nb::dict d;
    for (const auto& [k, v] : items) d[k] = v;
    return d;
}

nb::object retrieve(TriFusion& t, nb::handle query, nb::handle top_k) {
    nb::object self = self_of(t);
    nb::object orb = g_module.attr("_orb");
    // A disabled instance forwards the query and the same top_k object unchanged; no counter or
    // statistic is touched.
    if (!truthy(self.attr("enabled"))) return orb.attr("retrieve")(query, "top_k"_a = top_k);
    // top_k is converted only after the disabled check, so a bad top_k fails only when fusion is
    // enabled.
    const long long k = as_index(top_k);
    const auto start = Clock::now();

    nb::list stems = query_stems(orb.attr("_tokenize")(query), orb.attr("_STOP"));
    nb::object idf_table = orb.attr("_idf");
    nb::dict query_idf;
    // Query IDFs come from the pipeline's table with 1.0 for unknown stems, the same default
    // _bvh_query uses.
    for (nb::handle stem : stems) query_idf[stem] = idf_table.attr("get")(stem, kUnknownIdf);
    // Any iterable is accepted for _weights; it must yield exactly three values, taken in anchor,
    // BM25, keyword order.
    nb::object weight_items = nb::steal(PySequence_Tuple(self.attr("_weights").ptr()));
    if (!weight_items.is_valid()) throw nb::python_error();
    if (nb::len(weight_items) != 3)
        throw nb::value_error(("_weights must hold 3 values (anchor, BM25, keyword), not " +
                               std::to_string(nb::len(weight_items))).c_str());
    const std::array<double, 3> weights{as_double(weight_items[0]), as_double(weight_items[1]), as_double(weight_items[2])};

    auto t0 = Clock::now();
    // Looked up on the instance, so a callable bound over _bvh_query is what runs.
    nb::object anchor_hits = self.attr("_bvh_query")(stems, query_idf, "top_k"_a = kSignalDepth);
    nb::dict anchor_map;
    nb::object doc_ids = self.attr("_doc_ids");
    const long long known = static_cast<long long>(nb::len(doc_ids));
    // Indices outside the range of _doc_ids are dropped; the others are turned into ids of the
    // last successful build.
    vexo::bind::for_each_item(anchor_hits, [&](nb::handle idx, nb::handle score) {
        long long i = as_index(idx);
        if (i >= 0 && i < known) anchor_map[doc_ids[nb::int_(i)]] = score;
    });
    const double bvh_ms = ms_since(t0);
    t0 = Clock::now();
    nb::dict bm25_map = signal_map(orb.attr("retrieve")(query, "top_k"_a = kSignalDepth));
    const double bm25_ms = ms_since(t0);
    t0 = Clock::now();
    nb::dict keyword_map = signal_map(orb.attr("keyword_search")(query, "limit"_a = kSignalDepth));
    const double keyword_ms = ms_since(t0);

    // Normalise each signal, then gather the fused set: every document of any signal.
    const nb::dict* maps[3] = {&anchor_map, &bm25_map, &keyword_map};
    // Maps a document id to its row in fused_ids and input.values; a row is made by the first
    // signal that meets the document, in anchor, BM25, keyword order.
    nb::dict position_of;
    std::vector<nb::object> fused_ids;
    fusion::FusedInput input;
    for (int s = 0; s < 3; ++s) {
        std::vector<double> raw;
        std::vector<nb::handle> keys;
        for (auto [key, value] : *maps[s]) {
            keys.push_back(key);
            raw.push_back(as_double(value));
        }
        std::vector<double> normalised = fusion::normalize(raw);
        for (std::size_t i = 0; i < keys.size(); ++i) {
            PyObject* found = PyDict_GetItemWithError(position_of.ptr(), keys[i].ptr());
            if (!found && PyErr_Occurred()) throw nb::python_error();
            std::size_t at;
            if (found) {
                at = nb::cast<std::size_t>(nb::handle(found));
            } else {
                at = fused_ids.size();
                position_of[keys[i]] = nb::int_(at);
                fused_ids.push_back(nb::borrow(keys[i]));
                // A new row starts at zero, so a document missing from a signal scores 0 there.
                input.values.push_back({0.0, 0.0, 0.0});
            }
            // The document's normalised score goes in the column of signal s.
            input.values[at][s] = normalised[i];
        }
    }
    t0 = Clock::now();
    // Fuses the rows with the three weights and keeps at most k hits.
    fusion::FusedRanking ranking = fusion::fuse(input, weights, k);
    const double fusion_ms = ms_since(t0);
    const double total_ms = ms_since(start);

    nb::list hits;
    for (const auto& h : ranking.hits)
        hits.append(counts({{"doc_id", fused_ids[h.doc]}, {"score", nb::float_(h.score)}, {"ray_hits", nb::int_(h.ray_hits)}}));

    // Counters are updated through Python addition, so they keep whatever number type the
    // attribute holds.
    self.attr("_query_count") = self.attr("_query_count") + nb::int_(1);
    const std::pair<const char*, double> timings[] = {{"_total_bvh_ms", bvh_ms},         {"_total_bm25_ms", bm25_ms},
                                                      {"_total_keyword_ms", keyword_ms}, {"_total_fusion_ms", fusion_ms},
                                                      {"_total_ms", total_ms}};
    for (const auto& [name, ms] : timings) self.attr(name) = self.attr(name) + nb::float_(ms);

    // The shares are computed from the raw score sums of the three signal maps, not from the
    // normalised values.
    auto shares = fusion::contributions({sum_of(anchor_map), sum_of(bm25_map), sum_of(keyword_map)});
    nb::dict stats;
    stats["bvh_ms"] = py_round(bvh_ms, 2);
    stats["bm25_ms"] = py_round(bm25_ms, 2);
    stats["keyword_ms"] = py_round(keyword_ms, 2);
    stats["fusion_ms"] = py_round(fusion_ms, 2);
    stats["total_ms"] = py_round(total_ms, 2);
    stats["ray_consensus"] = counts({{"three", nb::int_(ranking.consensus.three)},
                                     {"two", nb::int_(ranking.consensus.two)},
                                     {"one", nb::int_(ranking.consensus.one)}});
    stats["signal_contributions"] = counts({{"bvh_pct", nb::float_(py_round(shares[0], 1))},
                                            {"bm25_pct", nb::float_(py_round(shares[1], 1))},
                                            {"keyword_pct", nb::float_(py_round(shares[2], 1))}});
    stats["candidates"] = counts({{"bvh", nb::int_(nb::len(anchor_map))},
                                  {"bm25", nb::int_(nb::len(bm25_map))},
                                  {"keyword", nb::int_(nb::len(keyword_map))},
                                  {"fused", nb::int_(fused_ids.size())}});
    // Only the latest query's statistics are kept; get_metrics returns them as last_query.
    self.attr("_last_query") = stats;
    return hits;
}

nb::dict get_metrics(TriFusion& t) {
    nb::object self = self_of(t);
    // At least 1, so before any query each average is the total divided by 1, normally 0.0.
    const double qc = std::max(1.0, as_double(self.attr("_query_count")));
    // Each average is the total divided by the query count, rounded to two places.
    auto avg = [&](const char* total) { return nb::float_(py_round(as_double(self.attr(total)) / qc, 2)); };
    nb::dict m;
    m["enabled"] = self.attr("enabled");
    m["n_anchors"] = self.attr("_n_anchors");
    m["n_docs"] = self.attr("_n_docs");
    m["build_time_ms"] = nb::float_(py_round(as_double(self.attr("_build_time_ms")), 1));
    m["memory_mb"] = nb::float_(py_round(as_double(self.attr("_memory_mb")), 2));
    m["query_count"] = self.attr("_query_count");
    m["avg_bvh_ms"] = avg("_total_bvh_ms");
    m["avg_bm25_ms"] = avg("_total_bm25_ms");
    m["avg_keyword_ms"] = avg("_total_keyword_ms");
    m["avg_fusion_ms"] = avg("_total_fusion_ms");
    m["avg_total_ms"] = avg("_total_ms");
    m["last_query"] = self.attr("_last_query");
    return m;
}

}  // namespace

NB_MODULE(tri_fusion, m) {
    // Stored so that build_index and retrieve can read the module's _orb attribute at every call.
    g_module = m;
    m.doc() = "TriFusion: anchor proximity, BM25 and keyword results fused into one ranking.";
    nb::module_::import_("numpy");
    nb::module_ engine = nb::module_::import_("vexo_retrieval._engine");
    // The pipeline defaults to the engine module; assigning another object to _orb changes which
    // pipeline later calls use.
    m.attr("_orb") = engine;

    // dynamic_attr lets each instance hold the attributes that init sets and that the methods read
    // back.
    nb::class_<TriFusion>(m, "TriFusion", nb::dynamic_attr(),
                          "Fuses anchor proximity, BM25 and keyword results; passes queries to the pipeline until built.")
        // The settings are stored unvalidated, so None is as acceptable as any other value.
        .def("__init__", &init, nb::arg("anchors_per_doc").none() = 10, nb::arg("min_idf").none() = 0.5,
             nb::arg("weights").none() = nb::make_tuple(0.3, 0.5, 0.2))
        .def_static("_stem_to_pos", &stem_to_pos, "stem"_a, "idf"_a = 1.0)
        .def("build_index", &build_index, "corpus"_a)
        .def("_bvh_query", &bvh_query, "query_stems"_a, "query_idf"_a, "top_k"_a = kSignalDepth,
             "decay"_a = kDefaultDecay)
        .def_static("_normalize", &normalize_map, "scores"_a)
        .def("retrieve", &retrieve, "query"_a, "top_k"_a = 100)
        .def("get_metrics", &get_metrics);
}
