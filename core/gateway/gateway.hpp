// The tool gateway: the tools an agent calls (over MCP, the web server and the command line
// alike), as plain C++ workflows over the rest of the system.
//
// How it fits together:
// - Services (services.hpp): everything a tool needs from outside the gateway (the start-up, the
//   retrieval pipeline, the corpus store, the chunker, the answer composer) as a struct of
//   functions. The binding fills it per call: a service whose module attribute a caller replaced
//   is called through Python, an untouched one goes straight to the core; native tests fill it
//   with fakes. An ordinary failure of a service is a ServiceFailure; an interrupt never is one,
//   so it passes through every workflow to the caller.
// - Tools (tools.hpp; corpus_tools.cpp, search_tools.cpp, memory_tools.cpp): one workflow per
//   tool. Each runs the start-up first (start_up.hpp, once per process; then, for the tools that
//   read the corpus, what other processes committed to the data directory: tool_steps.hpp), then
//   checks its arguments (the binding records what it found, TextArg and CountArg, instead of
//   refusing, so a bad argument is reported after the start-up), then works through the services
//   and returns a plain record that the binding turns into the tool's map.
// - The search road (search_road.hpp): search, query and search_explain find their hits one way:
//   a query of plain words goes to the pipeline as typed; a structured one (phrases, field
//   filters, OR groups, exclusions) retrieves a deeper pool with its positive words and re-ranks
//   it (query/search_road.hpp). The hits' chunks are fetched once and serve every later step (the
//   cut text, the passage, the answer's prompt).
// - This header: the rules with no Python in them: argument checks, source names and path types
//   of ingestion, the shape of hits and prompts, confidence labels, fine-score weight checks and
//   working-memory keys (working memory itself is the store's configuration table).
//
// Invariants, and why:
// - Decide, then write: ingest classifies every path, then chunks every path, before it writes
//   any, so a call that reports failure has stored nothing; only a write that fails for a later
//   path leaves what the earlier paths wrote, with their term graph.
// - A local path is turned into its place once, at the call (store/place.hpp), and that place is
//   what is read and kept; messages show the path's name as text.
// - The workflows keep nothing between calls (what the start-up makes, the store and the composer,
//   is the binding's module state, which callers may rebind) and run without the GIL; a service
//   called through Python takes it for its call.
// - A tool's refusal is a ToolError whose message is written for the agent; an argument of the
//   wrong type is the host's type error (ArgumentTypeError).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vexo::gateway {

// The most hits a search may ask for, and the most memories a recall may ask for. Larger
// requests are cut to these: one batch lookup binds one SQL variable per hit.
inline constexpr long long MAX_TOP_K = 1000;
inline constexpr long long MAX_RECALL_LIMIT = 1000;

inline constexpr std::size_t SEARCH_TEXT_CHARS = 1000;
inline constexpr std::size_t EXPLAIN_TEXT_CHARS = 500;
inline constexpr std::size_t STORED_PREVIEW_CHARS = 100;
inline constexpr std::size_t ANSWER_CONTEXT_HITS = 10;

inline constexpr const char* QUERY_EMPTY = "Query cannot be empty";
inline constexpr const char* MEMORY_TEXT_EMPTY = "Memory text cannot be empty";
inline constexpr const char* KEY_EMPTY = "Key cannot be empty";
inline constexpr const char* SOURCE_FILE_REQUIRED = "source_file is required";
inline constexpr const char* WEIGHTS_NOT_MAP = "Weights must be a map of signal name to number";
inline constexpr const char* ANSWER_SYSTEM_PROMPT =
    "You are a research assistant. Answer based on the provided context only.";
inline constexpr const char* WEIGHTS_KEY = "fine_score_weights";

// True when nothing is left of the text after stripping whitespace at both ends.
bool is_blank(std::string_view text);
// The first `n` code points of the text.
std::string cut(std::string_view text, std::size_t n);
// A score as reported: rounded to 4 decimal places, ties to even.
double report_score(double score);

// ---- ingestion ---------------------------------------------------------------------------------

// The source name of one path: the given name when it is non-empty, else the path's last
// component after trailing slashes and backslashes are removed, as a name's text ("unnamed" when
// nothing is left).
std::string source_name(std::string_view path, const std::optional<std::string>& name);
// The path with a leading "~" or "~user" replaced by that user's home directory, as a shell
// would; any other path, and "~user" of an unknown user, unchanged.
std::string expand_home(const std::string& path);
// The data directory when the environment names none: ~/.vexo.
std::string default_data_dir();
// VEXO_DATA_DIR used unchanged (a leading "~" is not expanded), else the default.
std::string data_dir();
// For a data directory that begins with "~": one line saying where its data really goes (a folder
// named "~" under the working folder), since a "~" that reached the program unexpanded (quoted, or
// in a client's JSON settings) looks like the home folder to whoever wrote it. None otherwise.
std::optional<std::string> unexpanded_home_note(const std::string& dir);
// "git", "directory", "file" or "web"; nullopt when the path is none of them.
std::optional<std::string> path_type(const std::string& path, std::string_view code_host);
// A derived source name that no other place holds: `base` when it is free or its source already
// holds this same place (`holds_place`: ingesting it again), else base-2, base-3, ... `taken`
// lists the source names. The memory namespace is never free; a blank base becomes "unnamed".
std::string distinct_source_name(const std::string& base, const std::vector<std::string>& taken,
                                 const std::function<bool(const std::string& name)>& holds_place);
// Why a source name the caller gave cannot be used, or nullopt.
std::optional<std::string> source_name_problem(const std::string& name);
// Why a source authority weight cannot be stored (not a finite number, or negative), or nullopt.
std::optional<std::string> authority_weight_problem(std::optional<double> weight);
std::string path_not_found_message(std::string_view path);
// Why a local path is refused before anything is read: it is a data directory of this system, whose
// files are never documents (a walk passes one by). `type` is the path's type, `place` its place.
// None: read it.
std::optional<std::string> data_directory_refusal(const std::string& place, const std::string& type);
// A text argument with no UTF-8 form (an unpaired surrogate, which a lenient JSON reader lets in).
std::string invalid_text_message(std::string_view what);
std::string ingest_failure_message(std::string_view path, std::string_view error);
// Why an ingest whose every path gave nothing fails, before it writes anything: the paths where
// no file could be read ("no readable files in A, B"), those whose every file failed ("every
// file failed: C"), and what the walks passed over, when they passed over anything.
std::string nothing_ingested_message(const std::vector<std::string>& without_files,
                                     const std::vector<std::string>& all_failed, const std::string& passed_over);
std::string source_not_found_message(std::string_view name);

// ---- search and query --------------------------------------------------------------------------

struct ContextHit {
    std::string label;  // the hit's title, or its source when the title is empty
    std::string text;   // already cut
};

// Why the `query` tool's answer is null (its `no_answer_reason`).
inline constexpr const char* NOTHING_INDEXED = "nothing is indexed yet: ingest first";
inline constexpr const char* NO_HITS = "no results to answer from";
inline constexpr const char* NO_COMPOSER = "the answer composer could not be set up";
inline constexpr const char* NO_MODEL_CONFIGURED =
    "no language model is configured (download the built-in model or save a provider's settings)";
inline constexpr const char* MODEL_GAVE_NO_TEXT = "the language model returned no text";
std::string model_failed_message(std::string_view error);
std::string builtin_model_problem(std::string_view error);
std::string saved_settings_problem(std::string_view error);
// The question alone overflows the model's window: said before the model is asked.
std::string question_too_long_message(long long prompt_tokens, long long budget);

// The prompt of the `query` tool's answer from the first ANSWER_CONTEXT_HITS hits.
std::string answer_prompt(std::string_view query, const std::vector<ContextHit>& hits);
// The hits an answer's prompt can hold within `budget` tokens, as `tokens` counts them (the
// question and the prompt's fixed text included): hits are left out from the last one up, then the
// last one kept is cut to the characters that fit. A prompt that cannot fit even so keeps the
// first hit with no text and says in `unfit_tokens` how many tokens it still takes.
struct FittedContext {
    std::vector<ContextHit> hits;
    std::size_t hits_given = 0;
    std::size_t left_out = 0;
    std::optional<long long> unfit_tokens;
};
FittedContext fit_context(std::string_view query, std::vector<ContextHit> hits, long long budget,
                          const std::function<long long(const std::string&)>& tokens);

// "HIGH" when there are at least 3 hits and the best unrounded score is above 5, else "MEDIUM".
const char* confidence(std::size_t hit_count, double best_score);

// ---- weights -----------------------------------------------------------------------------------

// A weight given as text: a decimal or exponent number with optional whitespace around it.
// Not-a-number and infinite values are not numbers here.
std::optional<double> weight_from_text(std::string_view text);
// A finite number, or nullopt.
std::optional<double> finite(double value);
std::string unknown_weight_message(std::string_view name, std::vector<std::string> valid_names);
std::string weight_not_number_message(std::string_view name);
std::string weight_negative_message(std::string_view name);

// ---- working memory ----------------------------------------------------------------------------

// The session id when it is non-empty, else "default".
std::string session_part(const std::optional<std::string>& session_id);
// "wm:" + session part + ":" + key, nothing escaped.
std::string working_memory_key(std::string_view session, std::string_view key);

}  // namespace vexo::gateway
