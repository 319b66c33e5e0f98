// vexo_retrieval._negation_native: query negation (core/query/negation). The public module
// vexo_retrieval._negation binds these names, so that `python -m vexo_retrieval._negation` runs
// the self-checks. _PENALTY_PER_TERM is read from the public module at each call.
#include <nanobind/nanobind.h>
#include "py_string.hpp"

#include <cmath>
#include <string>
#include <vector>

#include "py_console.hpp"
#include "query/negation.hpp"

namespace nb = nanobind;
using namespace nb::literals;
namespace neg = vexo::query::negation;

namespace {

using vexo::bridge::truthy;
using vexo::bridge::py_str;
using vexo::bridge::text_arg;

nb::tuple pair_result(const neg::Parsed& parsed) {
    nb::list terms;
    for (const auto& t : parsed.negated) terms.append(py_str(t));
    return nb::make_tuple(py_str(parsed.clean_query), terms);
}

nb::tuple parse_negation(nb::handle query) {
    if (query.is_none()) return nb::make_tuple(nb::str(""), nb::list());
    std::string text = text_arg(query, "query");
    neg::Parsed parsed;
    {
        nb::gil_scoped_release unlocked;
        parsed = neg::parse_negation(text);
    }
    // A query that comes back as typed is returned as the very text given.
    if (parsed.negated.empty() && parsed.clean_query == text) return nb::make_tuple(query, nb::list());
    return pair_result(parsed);
}

// The public module's penalty factor, read at each call so that a caller may rebind it.
double penalty_per_term() {
    nb::object module = nb::module_::import_("vexo_retrieval._negation");
    return nb::cast<double>(nb::float_(nb::getattr(module, "_PENALTY_PER_TERM", nb::float_(neg::kPenaltyPerTerm))));
}

// A membership test on a document's token-count map; empty when there is no usable map.
std::function<bool(std::string_view)> token_count_test(nb::handle counts) {
    if (!counts.is_valid() || counts.is_none() || !truthy(counts)) return {};
    return [counts](std::string_view term) {
        int r = PySequence_Contains(counts.ptr(), nb::str(term.data(), term.size()).ptr());
        if (r < 0) throw nb::python_error();
        return r == 1;
    };
}

bool term_in_doc(nb::handle term, nb::handle text_lower, nb::handle token_counts) {
    return neg::term_in_doc(text_arg(term, "term"), text_arg(text_lower, "text"), token_count_test(token_counts));
}

nb::list apply_negation_penalty(nb::handle candidates, nb::handle negated_terms, nb::handle doc_texts,
                                nb::handle doc_token_counts) {
    nb::list out;
    if (negated_terms.is_none() || !truthy(negated_terms) || !truthy(candidates)) {
        for (nb::handle c : candidates) out.append(c);
        return out;
    }
    std::vector<std::string> negated;
    for (nb::handle t : negated_terms) negated.push_back(text_arg(t, "negated term"));
    const double per_term = penalty_per_term();
    const long long text_count = static_cast<long long>(nb::len(doc_texts));
    const bool have_counts = !doc_token_counts.is_none() && truthy(doc_token_counts);
    const long long count_count = have_counts ? static_cast<long long>(nb::len(doc_token_counts)) : 0;
    for (nb::handle candidate : candidates) {
        nb::object items = nb::steal(PySequence_Tuple(candidate.ptr()));
        if (!items.is_valid()) throw nb::python_error();
        if (nb::len(items) != 2) throw nb::value_error("a candidate is a pair (document index, score)");
        nb::object index = items[0], score = items[1];
        long long d = nb::cast<long long>(index);
        // A negative index names no document (it would read another document from the end).
        std::string text = d >= 0 && d < text_count ? text_arg(doc_texts[index], "document text") : std::string();
        nb::object counts = d >= 0 && d < count_count ? nb::object(doc_token_counts[index]) : nb::none();
        std::size_t found = neg::penalty_count(negated, text, token_count_test(counts));
        if (found > 0) {
            nb::object factor = nb::float_(neg::penalty_factor(found, per_term));
            score = nb::steal(PyNumber_Multiply(score.ptr(), factor.ptr()));
            if (!score.is_valid()) throw nb::python_error();
        }
        out.append(nb::make_tuple(index, score));
    }
    return out;
}

void self_test() {
    try {
        neg::run_self_test([](const std::string& line) { vexo::bridge::print_line(line); });
    } catch (const neg::SelfTestFailure& failure) {
        PyErr_SetString(PyExc_AssertionError, failure.message.c_str());
        throw nb::python_error();
    }
}

}  // namespace

NB_MODULE(_negation_native, m) {
    m.doc() = "Query negation: NOT, minus and exclamation-mark terms and phrases, and the score penalty.";
    m.attr("_PENALTY_PER_TERM") = neg::kPenaltyPerTerm;
    m.def("parse_negation", &parse_negation, "query"_a = nb::none(),
          "Split a query into its clean text and the list of negated terms.");
    // An absent negated list leaves the candidates as they are; the texts are read only when needed.
    m.def("apply_negation_penalty", &apply_negation_penalty, "candidates"_a, nb::arg("negated_terms").none(),
          nb::arg("doc_texts").none(),
          "doc_token_counts"_a = nb::none(),
          "Multiply each candidate's score by the penalty once per negated term its document holds.");
    m.def("_extract_negated_quoted", [](nb::handle query) { return pair_result(neg::extract_negated_quoted(text_arg(query, "query"))); },
          "query"_a);
    m.def("_extract_negated_terms", [](nb::handle query) { return pair_result(neg::extract_negated_terms(text_arg(query, "query"))); },
          "query"_a);
    m.def("_term_in_doc", &term_in_doc, "term"_a, "text_lower"_a, "token_counts"_a = nb::none());
    m.def("_phrase_in_text",
          [](nb::handle phrase, nb::handle text_lower) {
              return neg::phrase_in_text(text_arg(phrase, "phrase"), text_arg(text_lower, "text"));
          },
          "phrase"_a, "text_lower"_a);
    m.def("_self_test", &self_test, "Run the six self-checks, printing a line for each that passes.");
}
