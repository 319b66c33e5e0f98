/*
 * Registers three Python functions on the binding module, each a thin wrapper over a core text
 * helper. best_passage returns a window of a chunk together with the (start, end) offsets of the
 * matched words in it. shown_text escapes text for printing on a terminal. no_hits_reason reports
 * whether a query can match nothing because it only excludes. Core results are turned into Python
 * tuples, lists, strings or None.
 */
#include "passage.hpp"

#include "py_string.hpp"

#include "common/terminal_text.hpp"
#include "gateway/passage.hpp"
#include "query/search_road.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace vexo::gateway_binding {

void register_passage(nb::module_& m) {
    m.def(
        "best_passage",
        [](const std::string& text, const std::string& query, std::size_t width) {
            gateway::Passage passage;
            {
                // The GIL is released only around the core call, which touches no Python objects.
                // It is taken back when the block ends, before the list and tuples are built.
                nb::gil_scoped_release unlocked;
                passage = gateway::best_passage(text, query, width);
            }
            nb::list marks;
            // Each mark pair from the core becomes one (start, end) tuple, in the core's order.
            for (const auto& [start, end] : passage.marks) marks.append(nb::make_tuple(start, end));
            return nb::make_tuple(vexo::py::text(passage.text), marks);
        },
        "text"_a, "query"_a, "width"_a = gateway::PASSAGE_CHARS,
        "The passage of about `width` characters of a chunk that holds most of the query's words, as "
        "(text, [(start, end), ...] of the matched words in it).");
    m.def(
        "shown_text",
        [](const std::string& text, bool keep_lines) {
            // The flag picks the core layout: KeepLines keeps line ends and tabs, otherwise
            // OneLine.
            std::string shown = text::shown_on_terminal(text, keep_lines ? text::Layout::KeepLines : text::Layout::OneLine);
            return vexo::py::text(shown);
        },
        "text"_a, "keep_lines"_a = false,
        "The text with its control characters (and direction overrides) escaped, so that printing it "
        "cannot drive a terminal; `keep_lines` keeps line ends and tabs.");
    m.def(
        "no_hits_reason",
        [](const std::string& query) -> nb::object {
            // A query that is not purely exclusions gives None. Otherwise the core's fixed
            // ONLY_EXCLUSIONS message is returned.
            if (!query::plan_search(query).only_exclusions) return nb::none();
            return nb::str(query::ONLY_EXCLUSIONS);
        },
        "query"_a,
        "Why the search tools find nothing for the query whatever the corpus holds (it only leaves "
        "things out), or None.");
}

}  // namespace vexo::gateway_binding
