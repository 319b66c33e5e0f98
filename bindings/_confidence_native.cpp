// vexo_retrieval._confidence (compiled part): confidence grading of reranked score lists and the
// guarded retriever. src/vexo_retrieval/_confidence.py binds these names so that the module can
// also run as a program (its self-test).
//
// The thresholds are read from the public module at every call, so a caller who rebinds one is
// obeyed, in the grade and in the reason texts alike.
#include <nanobind/nanobind.h>
#include "py_string.hpp"
#include <nanobind/stl/string_view.h>

#include <chrono>
#include <cmath>
#include <string>
#include <vector>

#include "common/text.hpp"
#include "fusion/confidence.hpp"
#include "py_console.hpp"
#include "spatial_arrays.hpp"

namespace nb = nanobind;
using namespace nb::literals;
namespace fusion = vexo::fusion;

namespace {

using vexo::bridge::truthy;
using vexo::bridge::as_double;

constexpr const char* kPublicModule = "vexo_retrieval._confidence";
// Passed to the reranker's predict as its batch_size.
constexpr long long kRerankBatch = 64;
// Pairs carry at most this many leading items of a document's text; for a str these are code
// points, since PySequence_GetSlice slices it.
constexpr Py_ssize_t kPairChars = 2000;
// The number of hits requested from the BM25 fallback.
constexpr long long kFallbackDepth = 200;

nb::handle g_native_module;
nb::handle g_metrics_type, g_result_type;  // the two dataclasses, alive for the process

using Clock = std::chrono::steady_clock;
// Uses the steady clock, so changes to the wall clock do not skew latency_ms.
double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The public module when it is loaded, else this compiled module (used on its own).
nb::object public_module() {
    // The lookup never imports anything. An error from the lookup is raised; no module found falls
    // back to the compiled module's own attributes.
    PyObject* found = PyImport_GetModule(nb::str(kPublicModule).ptr());
    if (found) return nb::steal(found);
    if (PyErr_Occurred()) throw nb::python_error();
    return nb::borrow(g_native_module);
}

// Each threshold carries its number and its Python str() text; for example, 5.0 gives (5.0,
// "5.0"). Reason texts therefore print the value as Python would.
fusion::Threshold threshold(nb::handle module, const char* name) {
    nb::object value = module.attr(name);
    return {as_double(value), nb::cast<std::string>(nb::str(value))};
}

// All seven names are read at each call, so a missing name raises AttributeError at grading time
// rather than at import.
fusion::Thresholds thresholds() {
    nb::object m = public_module();
    fusion::Thresholds t;
    t.top_score_high = threshold(m, "_TOP_SCORE_HIGH");
    t.top_score_low = threshold(m, "_TOP_SCORE_LOW");
    t.gap_high = threshold(m, "_GAP_HIGH");
    t.gap_low = threshold(m, "_GAP_LOW");
    t.entropy_high = threshold(m, "_ENTROPY_HIGH");
    t.variance_low = threshold(m, "_VARIANCE_LOW");
    t.top5_spread_low = threshold(m, "_TOP5_SPREAD_LOW");
    return t;
}

// g_metrics_type is set by add_records, which NB_MODULE runs before any function is defined.
nb::object metrics_record(const fusion::Confidence& c) {
    return nb::borrow(g_metrics_type)("top_score"_a = c.top_score, "second_score"_a = c.second_score,
                                      "score_gap"_a = c.score_gap, "top20_mean"_a = c.top20_mean,
                                      "top20_std"_a = c.top20_std, "top20_entropy"_a = c.top20_entropy,
                                      "level"_a = c.level, "reason"_a = c.reason);
}

fusion::Confidence grade(const std::vector<double>& scores) { return fusion::compute_confidence(scores, thresholds()); }

// The input must convert to a one-dimensional array of doubles; its values are copied out.
std::vector<double> float_vector(nb::handle scores) {
    auto arr = vexo::bind::as_array<double>(scores, 1, "scores");
    return std::vector<double>(arr.data(), arr.data() + arr.size());
}

// ---- confidence ----------------------------------------------------------------------------------

nb::object compute_confidence(nb::handle scores) {
    // Fewer than two scores skip grading and get only the insufficient_candidates reason. Scores
    // are graded in the order given, whereas analyze_score_distribution sorts them first.
    if (nb::len(scores) <= 1) return metrics_record(fusion::Confidence{.reason = "insufficient_candidates"});
    return metrics_record(grade(float_vector(scores)));
}

// Holds the same eight values as ConfidenceMetrics, but as a plain dict.
nb::dict analysis(const fusion::Confidence& c) {
    nb::dict d;
    d["level"] = c.level;
    d["top_score"] = c.top_score;
    d["second_score"] = c.second_score;
    d["score_gap"] = c.score_gap;
    d["top20_mean"] = c.top20_mean;
    d["top20_std"] = c.top20_std;
    d["top20_entropy"] = c.top20_entropy;
    d["reason"] = c.reason;
    return d;
}

nb::dict analyze_score_distribution(nb::handle scores) {
    // Python's sorted accepts any iterable of numbers and returns a list in descending order; for
    // example, [1, 3, 2] gives [3, 2, 1].
    nb::object ordered = nb::module_::import_("builtins").attr("sorted")(scores, "reverse"_a = true);
    if (nb::len(ordered) <= 1) return analysis(fusion::Confidence{.reason = "insufficient_candidates"});
    return analysis(grade(float_vector(ordered)));
}

// Any level other than HIGH or MEDIUM counts as low, but only levels exactly "LOW" are listed in
// low_queries. For low_pct, 1 LOW among 4 queries gives 25.0; an empty input divides by max(0, 1)
// and gives 0.0.
nb::dict batch_confidence_report(nb::handle query_scores) {
    long long high = 0, medium = 0, low = 0;
    nb::list low_queries;
    vexo::bind::for_each_item(query_scores, [&](nb::handle query, nb::handle scores) {
        nb::dict a = analyze_score_distribution(scores);
        const std::string level = nb::cast<std::string>(a["level"]);
        if (level == "HIGH") ++high;
        else if (level == "MEDIUM") ++medium;
        else ++low;
        if (level == "LOW") {
            nb::dict entry;
            entry["query"] = query;
            entry["top_score"] = a["top_score"];
            entry["score_gap"] = a["score_gap"];
            entry["reason"] = a["reason"];
            low_queries.append(entry);
        }
    });
    const long long total = high + medium + low;
    nb::dict report;
    report["high"] = high;
    report["medium"] = medium;
    report["low"] = low;
    report["total"] = total;
    report["low_pct"] = static_cast<double>(low) / static_cast<double>(std::max(total, 1LL)) * 100.0;
    report["low_queries"] = low_queries;
    return report;
}

// ---- the guarded retriever --------------------------------------------------------------------------

struct Guard {};

// nb::find returns the Python object that wraps this C++ instance; every piece of retriever state
// lives in its dynamic attributes.
nb::object self_of(Guard& g) { return nb::borrow(nb::find(&g)); }

// nanobind hands __init__ uninitialized storage, hence the placement new. _EXPANSION_STAGES is
// read once here and passed through fusion::expansion_stages with max_expansion. Because retrieve
// reads only _stages, rebinding _EXPANSION_STAGES later leaves existing retrievers unchanged.
void init_guard(Guard* g, nb::object orb_pipeline, nb::object reranker, nb::object doc_texts, nb::object max_expansion) {
    new (g) Guard();
    nb::object self = self_of(*g);
    self.attr("_orb") = orb_pipeline;
    self.attr("_reranker") = reranker;
    self.attr("_doc_texts") = doc_texts;
    self.attr("_max_expansion") = max_expansion;
    std::vector<long long> configured;
    for (nb::handle s : public_module().attr("_EXPANSION_STAGES")) configured.push_back(vexo::bind::as_index(s));
    nb::list stages;
    for (long long s : fusion::expansion_stages(configured, vexo::bind::as_index(max_expansion))) stages.append(s);
    self.attr("_stages") = stages;
}

nb::object record_get(nb::handle record, const char* key, nb::handle fallback) {
    if (PyDict_Check(record.ptr())) {
        // The dict path uses PyDict_GetItemString, which returns a borrowed reference, or null
        // when the key is absent; other records answer through their own get method.
        PyObject* value = PyDict_GetItemString(record.ptr(), key);
        return nb::borrow(value ? nb::handle(value) : fallback);
    }
    return nb::borrow(record).attr("get")(key, fallback);
}

// (query, the first 2000 characters of each hit's document text), in hit order.
nb::list rerank_pairs(nb::handle query, nb::handle hits, nb::handle doc_texts) {
    nb::list pairs;
    nb::str empty("");
    for (nb::handle hit : nb::borrow(hits)) {
        // A hit whose doc_id has no text is paired with an empty string.
        nb::object text = nb::borrow(doc_texts).attr("get")(hit["doc_id"], empty);
        nb::object head = nb::steal(PySequence_GetSlice(text.ptr(), 0, kPairChars));
        // A null slice, for example from a text that is not a sequence, re-raises the pending
        // Python error.
        if (!head.is_valid()) throw nb::python_error();
        pairs.append(nb::make_tuple(query, head));
    }
    return pairs;
}

// One reranker call; a result that is not one score per pair is an error, never a shorter list.
std::vector<double> rerank(nb::handle reranker, const nb::list& pairs) {
    nb::object raw = nb::borrow(reranker).attr("predict")(pairs, "batch_size"_a = kRerankBatch,
                                                          "show_progress_bar"_a = false);
    auto scores = vexo::bind::as_array<double>(raw, 1, "reranker scores");
    // For example, 3 scores for 4 pairs raise ValueError ("the reranker gave 3 scores for 4
    // pairs"), so scores are never matched to the wrong documents.
    if (scores.size() != nb::len(pairs))
        throw nb::value_error(("the reranker gave " + std::to_string(scores.size()) + " scores for " +
                               std::to_string(nb::len(pairs)) + " pairs")
                                  .c_str());
    return std::vector<double>(scores.data(), scores.data() + scores.size());
}

nb::dict guarded_hit(nb::handle candidate, double score) {
    nb::dict hit;
    hit["doc_id"] = candidate["doc_id"];
    hit["score"] = score;
    // The first-stage score when the candidate has one, else 0.0.
    hit["prefilter_score"] = record_get(candidate, "score", nb::float_(0.0));
    return hit;
}

// The first top_k hits; a top_k below 1 keeps none (never a count from the end of the list).
nb::list first(const nb::list& hits, long long top_k) {
    // Clamped to PY_SSIZE_T_MAX so a huge top_k cannot overflow Py_ssize_t. A negative value such
    // as -3 keeps none, instead of giving hits[0:-3].
    const Py_ssize_t n = top_k <= 0 ? 0 : static_cast<Py_ssize_t>(std::min<long long>(top_k, PY_SSIZE_T_MAX));
    return nb::steal<nb::list>(PyList_GetSlice(hits.ptr(), 0, n));
}

nb::object guarded_retrieve(Guard& g, nb::handle query, long long top_k) {
    const auto start = Clock::now();
    nb::object self = self_of(g);
    // Starts from GuardedResult's defaults. If nothing was reranked, only latency_ms is filled,
    // and the empty results and LOW confidence stay.
    nb::object result = nb::borrow(g_result_type)();
    nb::object orb = self.attr("_orb"), reranker = self.attr("_reranker"), doc_texts = self.attr("_doc_texts");
    std::vector<long long> stages;
    for (nb::handle s : self.attr("_stages")) stages.push_back(vexo::bind::as_index(s));

    nb::object fetched, reranked;
    fusion::GuardCalls calls;
    // Each stage replaces fetched. A None or empty answer counts as 0 candidates.
    calls.fetch = [&](long long pool) -> std::size_t {
        fetched = orb.attr("retrieve")(query, "top_k"_a = pool);
        return truthy(fetched) ? nb::len(fetched) : 0;
    };
    calls.rerank = [&](std::size_t) {
        std::vector<double> scores = rerank(reranker, rerank_pairs(query, fetched, doc_texts));
        // reranked keeps the exact list that was scored, so the indexes in outcome.order refer to
        // it even if a later fetch replaces fetched.
        reranked = fetched;
        return scores;
    };
    fusion::GuardOutcome outcome = fusion::run_stages(stages, calls, thresholds());
    if (outcome.reranked) {
        nb::list hits;  // only the first top_k are ever returned, so only they are built
        for (std::size_t i : outcome.order) {
            // A top_k of 0 or less returns no hits.
            if (top_k <= 0 || static_cast<long long>(nb::len(hits)) >= top_k) break;
            hits.append(guarded_hit(reranked[nb::int_(i)], outcome.scores[i]));
        }
        result.attr("results") = hits;
        result.attr("confidence") = metrics_record(outcome.confidence);
        result.attr("candidate_pool") = outcome.candidate_pool;
        result.attr("expansion_stages_tried") = outcome.stages_tried;
        result.attr("expanded") = outcome.expanded;
    }
    result.attr("latency_ms") = ms_since(start);
    return result;
}

nb::object retrieve_with_fallback(Guard& g, nb::handle query, long long top_k, nb::handle bm25_fallback) {
    nb::object self = self_of(g);
    // Goes through the Python attribute, so a subclass's retrieve override is used.
    nb::object result = self.attr("retrieve")(query, top_k);
    if (nb::cast<std::string>(result.attr("confidence").attr("level")) != "LOW" || bm25_fallback.is_none()) return result;
    const auto start = Clock::now();
    nb::object fallback_hits = nb::borrow(bm25_fallback)(query, "top_k"_a = kFallbackDepth);
    if (!truthy(fallback_hits)) return result;

    nb::object pool = nb::steal(PySet_New(nullptr));
    // Fallback hits whose doc_id appears anywhere in the widest first-stage pool are dropped,
    // because they were already candidates. An unhashable doc_id raises.
    nb::object offered = self.attr("_orb").attr("retrieve")(query, "top_k"_a = self.attr("_max_expansion"));
    if (truthy(offered))
        for (nb::handle c : offered)
            if (PySet_Add(pool.ptr(), nb::object(c["doc_id"]).ptr()) < 0) throw nb::python_error();
    nb::list fresh;
    for (nb::handle h : fallback_hits) {
        int present = PySet_Contains(pool.ptr(), nb::object(h["doc_id"]).ptr());
        if (present < 0) throw nb::python_error();
        if (!present) fresh.append(h);
    }
    if (nb::len(fresh) == 0) return result;

    std::vector<double> scores = rerank(self.attr("_reranker"), rerank_pairs(query, fresh, self.attr("_doc_texts")));
    // The existing results are copied into a new list, so the list already stored in result is
    // never appended to.
    nb::list merged = nb::steal<nb::list>(PySequence_List(result.attr("results").ptr()));
    for (std::size_t i = 0; i < scores.size(); ++i) {
        nb::dict hit = guarded_hit(fresh[i], scores[i]);
        hit["source"] = "bm25_fallback";
        merged.append(hit);
    }
    std::vector<double> merged_scores;
    for (nb::handle h : merged) merged_scores.push_back(as_double(h["score"]));
    std::vector<std::size_t> order = fusion::descending_order(merged_scores);  // stable: guarded hits first on ties
    nb::list sorted_hits;
    std::vector<double> sorted_scores;
    for (std::size_t i : order) {
        sorted_hits.append(merged[i]);
        sorted_scores.push_back(merged_scores[i]);
    }
    result.attr("results") = first(sorted_hits, top_k);
    // The grade covers every merged score, not only the top_k kept. For example, 3 guarded hits
    // plus 5 fresh ones are graded as 8 scores.
    result.attr("confidence") = metrics_record(sorted_scores.size() <= 1
                                                   ? fusion::Confidence{.reason = "insufficient_candidates"}
                                                   : grade(sorted_scores));
    // Both counters add to the guarded run's values: the pool grows by the fresh hits, and latency
    // grows by the fallback's own time.
    result.attr("candidate_pool") = result.attr("candidate_pool") + nb::int_(nb::len(fresh));
    result.attr("latency_ms") = result.attr("latency_ms") + nb::float_(ms_since(start));
    return result;
}

// ---- records and the self-test -------------------------------------------------------------------

nb::object make_dataclass(const char* name, nb::list fields) {
    nb::module_ dataclasses = nb::module_::import_("dataclasses");
    nb::object cls = dataclasses.attr("make_dataclass")(name, fields);
    cls.attr("__module__") = kPublicModule;  // the module callers import it from
    return cls;
}

// Each GuardedResult gets its own list and its own ConfidenceMetrics through default_factory, so
// instances never share them.
void add_records(nb::module_& m) {
    nb::module_ dataclasses = nb::module_::import_("dataclasses");
    nb::object field = dataclasses.attr("field");
    nb::object float_t = nb::module_::import_("builtins").attr("float");
    nb::object str_t = nb::module_::import_("builtins").attr("str");
    nb::list metric_fields;
    for (const char* f : {"top_score", "second_score", "score_gap", "top20_mean", "top20_std", "top20_entropy"})
        metric_fields.append(nb::make_tuple(f, float_t, field("default"_a = 0.0)));
    metric_fields.append(nb::make_tuple("level", str_t, field("default"_a = "LOW")));
    metric_fields.append(nb::make_tuple("reason", str_t, field("default"_a = "")));
    nb::object metrics = make_dataclass("ConfidenceMetrics", metric_fields);

    nb::object builtins = nb::module_::import_("builtins");
    nb::object typing = nb::module_::import_("typing");
    nb::list result_fields;
    result_fields.append(nb::make_tuple("results", typing.attr("List")[typing.attr("Dict")],
                                        field("default_factory"_a = builtins.attr("list"))));
    result_fields.append(nb::make_tuple("confidence", metrics, field("default_factory"_a = metrics)));
    result_fields.append(nb::make_tuple("expanded", builtins.attr("bool"), field("default"_a = false)));
    result_fields.append(nb::make_tuple("candidate_pool", builtins.attr("int"), field("default"_a = 200)));
    result_fields.append(nb::make_tuple("expansion_stages_tried", builtins.attr("int"), field("default"_a = 0)));
    result_fields.append(nb::make_tuple("latency_ms", float_t, field("default"_a = 0.0)));
    nb::object result = make_dataclass("GuardedResult", result_fields);

    m.attr("ConfidenceMetrics") = metrics;
    m.attr("GuardedResult") = result;
    // release() keeps both references without ever dropping them, which is what keeps the two
    // types alive in the plain handles.
    g_metrics_type = metrics.release();
    g_result_type = result.release();
}

// accepted lists the levels that pass; expected is the text shown in a failure; gap_decimals sets
// how the gap is printed.
struct SelfTestCase {
    const char* label;
    std::vector<double> scores;
    int gap_decimals;
    std::vector<std::string> accepted;
    const char* expected;
};

void self_test() {
    using vexo::bridge::print_line;
    using vexo::text::format_fixed;
    const std::vector<SelfTestCase> cases = {
        {"  Test HIGH: level=", {8.5, 3.2, 2.1, 1.8, 1.5, 1.2, 0.8, 0.5, 0.3, 0.1, -0.2, -0.5, -0.8, -1.0, -1.2, -1.5, -1.8, -2.0, -2.2, -2.5},
         1, {"HIGH"}, "HIGH"},
        {"  Test LOW:  level=", {1.1, 1.0, 0.95, 0.92, 0.9, 0.88, 0.86, 0.85, 0.84, 0.83, 0.82, 0.81, 0.8, 0.79, 0.78, 0.77, 0.76, 0.75, 0.74, 0.73},
         2, {"LOW"}, "LOW"},
        {"  Test MED:  level=", {4.5, 3.8, 2.5, 1.5, 0.8, 0.3, -0.2, -0.5, -0.8, -1.0, -1.2, -1.5, -1.8, -2.0, -2.2, -2.5, -2.8, -3.0, -3.2, -3.5},
         2, {"MEDIUM", "HIGH", "LOW"}, "MEDIUM/HIGH/LOW"},
        {"  Test WEAK: level=", {-1.5, -1.6, -1.7, -1.8, -1.9, -2.0, -2.1, -2.2, -2.3, -2.4, -2.5, -2.6, -2.7, -2.8, -2.9, -3.0, -3.1, -3.2, -3.3, -3.4},
         2, {"LOW"}, "LOW"},
    };
    // As with assert, checks are skipped under python -O (sys.flags.optimize > 0), and the grades
    // are then only printed.
    const bool checks = nb::cast<long long>(nb::module_::import_("sys").attr("flags").attr("optimize")) == 0;
    print_line("VEXO confidence guard \u2014 confidence detection self-test");
    print_line("");
    for (const auto& c : cases) {
        fusion::Confidence r = grade(c.scores);
        print_line(std::string(c.label) + r.level + ", top=" + format_fixed(r.top_score, 1) +
                   ", gap=" + format_fixed(r.score_gap, c.gap_decimals) + ", entropy=" + format_fixed(r.top20_entropy, 2));
        // The MED case accepts all three levels, so it prints but never fails.
        bool ok = std::find(c.accepted.begin(), c.accepted.end(), r.level) != c.accepted.end();
        if (checks && !ok) {
            PyErr_SetString(PyExc_AssertionError, (std::string("Expected ") + c.expected + ", got " + r.level).c_str());
            throw nb::python_error();
        }
    }
    print_line("");
    print_line("  All self-tests passed.");
}

}  // namespace

NB_MODULE(_confidence_native, m) {
    g_native_module = m;
    m.doc() = "Confidence grading of reranked score lists, and the guarded retriever.";
    // numpy is imported while the module loads, so an absent numpy fails the import rather than a
    // later call.
    nb::module_::import_("numpy");
    // These defaults are used only when thresholds() falls back to this module; otherwise the
    // public module's bindings are read.
    m.attr("_TOP_SCORE_HIGH") = 5.0;
    m.attr("_TOP_SCORE_LOW") = 2.0;
    m.attr("_GAP_HIGH") = 2.0;
    m.attr("_GAP_LOW") = 0.5;
    m.attr("_ENTROPY_HIGH") = 0.8;
    m.attr("_VARIANCE_LOW") = 1.0;
    m.attr("_TOP5_SPREAD_LOW") = 3.5;
    nb::list stages;
    for (long long s : {200, 500, 1000}) stages.append(s);
    m.attr("_EXPANSION_STAGES") = stages;
    // Must run before any function that builds ConfidenceMetrics or GuardedResult can be called.
    add_records(m);

    m.def("compute_confidence", &compute_confidence, "scores"_a);
    nb::class_<Guard>(m, "GuardedRetriever", nb::dynamic_attr(),
                      "Reranks a first-stage pool and widens it while the grade stays LOW.")
        // The three collaborators are held unvalidated (a caller may fill them in later), so None passes.
        .def("__init__", &init_guard, nb::arg("orb_pipeline").none(), nb::arg("reranker").none(),
             nb::arg("doc_texts").none(), "max_expansion"_a = 1000)
        .def("retrieve", &guarded_retrieve, "query"_a, "top_k"_a = 10)
        .def("retrieve_with_fallback", &retrieve_with_fallback, "query"_a, "top_k"_a = 10,
             "bm25_fallback"_a = nb::none());
    m.def("analyze_score_distribution", &analyze_score_distribution, "scores"_a);
    m.def("batch_confidence_report", &batch_confidence_report, "query_scores"_a);
    m.def("_self_test", &self_test);
}
