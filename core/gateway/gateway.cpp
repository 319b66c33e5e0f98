/*
 * Implements the gateway's rules that need no Python: text helpers for blanks, cuts and reported
 * scores; the checks and messages of ingestion (source names, path types, distinct names,
 * authority weights); the answer prompt and the fitting of hits into a token budget; confidence
 * labels; parsing weights from text; and working-memory keys. Most functions only build text or
 * check values, while path_type also asks the file system through stat. fit_context renders
 * answer_prompt again for each set of hits it tries and counts it through the caller's token
 * counter, so both follow the same prompt shape.
 */
#include "gateway/gateway.hpp"

#include "common/beneath.hpp"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <sys/stat.h>

#include "common/files.hpp"
#include "common/name_text.hpp"
#include "common/text.hpp"
#include "store/corpus_db.hpp"
#include "store/data_directory.hpp"
#include "store/stored_names.hpp"
#include "store/place.hpp"

namespace vexo::gateway {

bool is_blank(std::string_view text) { return text::strip(text).empty(); }

// Counts code points, not bytes, so a multi-byte character is never split.
std::string cut(std::string_view text, std::size_t n) { return text::code_point_substr(text, 0, n); }

// Rounds to 4 places: 0.123456 is reported as 0.1235.
double report_score(double score) { return text::py_round(score, 4); }

// ---- ingestion ---------------------------------------------------------------------------------

std::string source_name(std::string_view path, const std::optional<std::string>& name) {
    // An empty given name counts as none, so the path's own name is used.
    if (name && !name->empty()) return *name;
    return store::source_name_of_path(path);
}

namespace {

bool ends_with(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// stat() follows symbolic links. A path with a NUL byte names nothing: the system call would
// otherwise see only the part before it.
std::optional<mode_t> file_mode(const std::string& path) {
    if (path.empty() || path.find('\0') != std::string::npos) return std::nullopt;
    struct stat st;
    // Any stat failure, such as a missing file, gives no mode, so the path is then typed by its
    // address form alone.
    if (beneath::stat(path, st) != 0) return std::nullopt;
    return st.st_mode;
}

}  // namespace

std::optional<std::string> path_type(const std::string& path, std::string_view code_host) {
    bool is_url = store::is_address(path);
    // The git test comes before stat, so such an address never reaches the file checks.
    if (is_url && (ends_with(path, ".git") || path.find(code_host) != std::string::npos)) return "git";
    auto mode = file_mode(path);
    if (mode && S_ISDIR(*mode)) return "directory";
    if (mode && S_ISREG(*mode)) return "file";
    // An address that is neither git nor a local path is web; a local path that stat cannot see
    // gives nullopt.
    if (is_url) return "web";
    return std::nullopt;
}


std::string distinct_source_name(const std::string& base, const std::vector<std::string>& taken,
                                 const std::function<bool(const std::string& name)>& holds_place) {
    std::string stem = is_blank(base) ? "unnamed" : base;
    // Tries stem, stem-2, stem-3, ... in order and returns the first candidate that is not taken
    // or whose source already holds this place. Example: base "docs" with taken {"docs", "docs-2"}
    // and holds_place false for both gives "docs-3".
    for (long long n = 1;; ++n) {
        std::string candidate = n == 1 ? stem : stem + "-" + std::to_string(n);
        // The memory namespace is skipped at every n, so it is never returned even when it is not
        // taken.
        if (candidate == store::MEMORY_SOURCE) continue;
        if (std::find(taken.begin(), taken.end(), candidate) == taken.end() || holds_place(candidate)) return candidate;
    }
}

std::optional<std::string> source_name_problem(const std::string& name) {
    if (is_blank(name)) return "Source name cannot be blank";
    if (auto problem = text::control_character_problem("Source name", name)) return problem;
    if (name == store::MEMORY_SOURCE)
        return std::string("Source name '") + store::MEMORY_SOURCE + "' is reserved for agent memories";
    return std::nullopt;
}

std::optional<std::string> authority_weight_problem(std::optional<double> weight) {
    // A missing weight, NaN and the infinities share one message; the negative check follows and
    // accepts zero.
    if (!weight || !std::isfinite(*weight)) return "Weight must be a finite number";
    if (*weight < 0) return "Weight must be >= 0";
    return std::nullopt;
}

std::string invalid_text_message(std::string_view what) {
    return std::string(what) + " is not valid text: it holds an unpaired surrogate";
}

std::string path_not_found_message(std::string_view path) {
    return "Path not found or unsupported: " + std::string(path);
}

std::optional<std::string> data_directory_refusal(const std::string& place, const std::string& type) {
    // Only directories are checked, so a single file inside a data directory is not refused here.
    if (type == "directory" && store::is_data_directory(place))
        return names::name_text(place) + " is a data directory; its files are never read as documents";
    return std::nullopt;
}

std::string ingest_failure_message(std::string_view path, std::string_view error) {
    return "Failed to ingest " + std::string(path) + ": " + std::string(error);
}

std::string nothing_ingested_message(const std::vector<std::string>& without_files,
                                     const std::vector<std::string>& all_failed, const std::string& passed_over) {
    std::vector<std::string> parts;
    if (!without_files.empty()) parts.push_back("no readable files in " + text::join(without_files, ", "));
    if (!all_failed.empty()) parts.push_back("every file failed: " + text::join(all_failed, ", "));
    std::string message = "nothing ingested: " + text::join(parts, "; ");
    // Parts keep a fixed order. Example: without_files {"a"}, all_failed {"b"} and no passed_over
    // give "nothing ingested: no readable files in a; every file failed: b".
    return passed_over.empty() ? message : message + " (" + passed_over + ")";
}

std::string source_not_found_message(std::string_view name) { return "Source not found: " + std::string(name); }

// ---- search and query --------------------------------------------------------------------------

std::string answer_prompt(std::string_view query, const std::vector<ContextHit>& hits) {
    std::string context;
    // Hits past ANSWER_CONTEXT_HITS are ignored; markers count from 1, so [N] in an answer points
    // at the Nth block.
    std::size_t n = std::min(hits.size(), ANSWER_CONTEXT_HITS);
    for (std::size_t i = 0; i < n; ++i) {
        if (i) context += "\n\n";
        context += "[" + std::to_string(i + 1) + "] " + hits[i].label + ":\n" + hits[i].text;
    }
    return "Question: " + std::string(query) + "\n\nContext:\n" + context +
           "\n\nAnswer the question using ONLY the context above. Cite sources with [N] markers.";
}

std::string model_failed_message(std::string_view error) {
    return "the language model failed: " + std::string(error);
}

std::string builtin_model_problem(std::string_view error) {
    return "the built-in model could not be loaded: " + std::string(error);
}

std::string question_too_long_message(long long prompt_tokens, long long budget) {
    return "the question is too long for the language model: with the prompt's fixed text it takes " +
           text::format_thousands(prompt_tokens) + " tokens, and the model's context window leaves room for " +
           text::format_thousands(budget < 0 ? 0 : budget) + "; ask it shorter";
}

std::string saved_settings_problem(std::string_view error) {
    return "the saved language-model settings cannot be used: " + std::string(error);
}

FittedContext fit_context(std::string_view query, std::vector<ContextHit> hits, long long budget,
                          const std::function<long long(const std::string&)>& tokens) {
    // Hits past the prompt's limit are dropped first, so hits_given is at most
    // ANSWER_CONTEXT_HITS.
    if (hits.size() > ANSWER_CONTEXT_HITS) hits.resize(ANSWER_CONTEXT_HITS);
    FittedContext out{std::move(hits), 0, 0};
    out.hits_given = out.hits.size();
    // Each test renders the whole prompt with the current hits and costs one call of the caller's
    // counter.
    auto fits = [&] { return tokens(answer_prompt(query, out.hits)) <= budget; };
    // Whole hits go from the end while more than one remains, and left_out gains the code points
    // of their text; the first hit is never dropped here.
    while (out.hits.size() > 1 && !fits()) {
        out.left_out += text::code_point_count(out.hits.back().text);
        out.hits.pop_back();
    }
    // What is left is a single hit that is too long; it is cut rather than dropped.
    if (out.hits.empty() || fits()) return out;
    // The longest start of the last hit's text that fits, found by halving.
    std::string whole = out.hits.back().text;
    std::size_t length = text::code_point_count(whole), low = 0, high = length;
    while (low < high) {
        // The upper middle (+1) makes low move on every fit, so the loop ends; the search relies
        // on a shorter text never costing more tokens. Example: length 10 where 6 code points fit:
        // middles 5 (fits), 8 (no, high 7), 6 (fits), 7 (no, high 6), giving low 6.
        std::size_t middle = (low + high + 1) / 2;
        out.hits.back().text = text::code_point_substr(whole, 0, middle);
        if (fits()) low = middle;
        else high = middle - 1;
    }
    // Set again because the last probe may have left a different cut.
    out.hits.back().text = text::code_point_substr(whole, 0, low);
    out.left_out += length - low;
    // With no text left the prompt can still overflow; unfit_tokens then says what the bare
    // question and fixed text take.
    if (low == 0) {
        long long needed = tokens(answer_prompt(query, out.hits));
        if (needed > budget) out.unfit_tokens = needed;
    }
    return out;
}

const char* confidence(std::size_t hit_count, double best_score) {
    // Both must hold: fewer than 3 hits, or a best score of exactly 5, gives MEDIUM. No other
    // label is returned.
    return hit_count >= 3 && best_score > 5 ? "HIGH" : "MEDIUM";
}

// ---- weights -----------------------------------------------------------------------------------

std::optional<double> finite(double value) {
    if (std::isfinite(value)) return value;
    return std::nullopt;
}

// The shape is checked by hand because from_chars alone would stop at a valid prefix, refuse a
// leading '+' and accept words such as inf and nan.
std::optional<double> weight_from_text(std::string_view raw) {
    std::string_view s = text::strip(raw);
    std::size_t i = 0;
    auto digits = [&] {
        std::size_t from = i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
        return i - from;
    };
    // Shape: optional sign, digits, optional '.' and digits, with at least one digit in all; ".5"
    // and "5." pass, "." alone does not.
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t whole = digits();
    std::size_t fraction = 0;
    if (i < s.size() && s[i] == '.') {
        ++i;
        fraction = digits();
    }
    if (whole + fraction == 0) return std::nullopt;
    // An exponent needs a digit after its optional sign, so "1e" and "1e+" are refused.
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        if (digits() == 0) return std::nullopt;
    }
    if (i != s.size()) return std::nullopt;
    // The '+' is removed since from_chars does not take it; a '-' stays.
    std::string number(s[0] == '+' ? s.substr(1) : s);
    double value = 0;
    auto res = std::from_chars(number.data(), number.data() + number.size(), value);
    if (res.ec == std::errc::result_out_of_range) {
        // Overflow is no number here; underflow reads as zero, as float() gives.
        bool huge = number.find_first_of("eE") != std::string::npos &&
                    number[number.find_first_of("eE") + 1] != '-';
        // Example: "1e400" gives nullopt, while "1e-400", with '-' after the e, gives 0.0.
        if (huge) return std::nullopt;
        return 0.0;
    }
    if (res.ec != std::errc()) return std::nullopt;
    // Negative values are returned as parsed; only non-finite ones are refused here.
    return finite(value);
}

std::string unknown_weight_message(std::string_view name, std::vector<std::string> valid_names) {
    // valid_names is a copy, so sorting leaves the caller's list alone. Example: name "x" with
    // {"b", "a"} gives "Unknown weight: x. Valid: ['a', 'b']".
    std::sort(valid_names.begin(), valid_names.end());
    std::string list = "[";
    for (std::size_t i = 0; i < valid_names.size(); ++i) {
        if (i) list += ", ";
        list += "'" + valid_names[i] + "'";
    }
    list += "]";
    return "Unknown weight: " + std::string(name) + ". Valid: " + list;
}

std::string weight_not_number_message(std::string_view name) {
    return "Weight '" + std::string(name) + "' must be a number";
}

std::string weight_negative_message(std::string_view name) {
    return "Weight '" + std::string(name) + "' must be >= 0";
}

// ---- working memory ----------------------------------------------------------------------------

std::string session_part(const std::optional<std::string>& session_id) {
    // An empty id counts as absent, so "" and no id share the "default" session.
    return session_id && !session_id->empty() ? *session_id : "default";
}

std::string working_memory_key(std::string_view session, std::string_view key) {
    // Example: session "default" and key "plan" give "wm:default:plan".
    return "wm:" + std::string(session) + ":" + std::string(key);
}

}  // namespace vexo::gateway
