// Query negation: NOT x, -x, !x, and NOT / - / ! before a "quoted phrase" are taken out of a query,
// and the documents that hold a negated term are scored down by 0.1 per term found. A second,
// independent reading of exclusions beside the structured syntax; neither calls the other.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vexo::query::negation {

constexpr double kPenaltyPerTerm = 0.1;

struct Parsed {
    std::string clean_query;
    std::vector<std::string> negated;  // quoted phrases first, then bare terms
};

// An empty or blank query comes back as it is; a query of negations alone comes back as typed
// with nothing negated.
Parsed parse_negation(std::string_view query);

// Whether "not", in any letter case, stands at `at` (what follows it is not looked at).
bool is_not_any_case(const std::u32string& s, std::size_t at);

// The two passes on their own.
Parsed extract_negated_quoted(std::string_view query);
Parsed extract_negated_terms(std::string_view query);

// float() of Python accepts the text: decimal forms with single underscores between digits,
// exponents, inf, infinity and nan.
bool reads_as_number(std::string_view s);

// Whether a document holds a negated term: a term with a blank is searched as a phrase in the
// text; otherwise a key of the token counts, else a substring of the text. `in_token_counts`
// may be empty (no map).
bool phrase_in_text(std::string_view phrase, std::string_view text_lower);
bool term_in_doc(std::string_view term, std::string_view text_lower,
                 const std::function<bool(std::string_view)>& in_token_counts);

// The number of entries of the negated list that the document holds (a repeated entry counts
// once per repeat), and the factor that count gives: penalty^count.
std::size_t penalty_count(const std::vector<std::string>& negated, std::string_view text_lower,
                          const std::function<bool(std::string_view)>& in_token_counts = {});
double penalty_factor(std::size_t count, double penalty_per_term = kPenaltyPerTerm);

// The module's six self-checks. Each passed check's line goes to `print`; a failing condition
// throws SelfTestFailure with its message and stops the run.
struct SelfTestFailure {
    std::string message;
};
void run_self_test(const std::function<void(const std::string&)>& print);

}  // namespace vexo::query::negation
