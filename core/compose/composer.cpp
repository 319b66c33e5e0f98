/*
 * Turns a search's sources into an answer written by a language model, in one of three modes, and
 * reads citation markers back out of the model's replies. Standard mode makes one call. Exhaustive
 * mode walks the sources in fixed-size batches: each call replaces a running summary, and every
 * number cited along the way is collected. Comprehensive mode runs exhaustive mode first and uses
 * its text as notes for an outline and one call per section. Each mode reports through a Stats
 * list whose keys keep the position they were first set in, so overwriting a key such as "mode"
 * never reorders it.
 */
#include "compose/composer.hpp"

#include "common/text.hpp"
#include "compose/markers.hpp"

#include <algorithm>
#include <set>
#include <stdexcept>

namespace vexo::compose {

// Fixed replies returned without calling the model, with empty labels and statistics, when no
// backend is configured or there is nothing to answer from.
const char* const NOT_CONFIGURED_STANDARD = "LLM not configured. Use POST /config to set up a provider.";
const char* const NOT_CONFIGURED = "LLM not configured.";
const char* const NO_INFORMATION = "I don't have information about that in the indexed sources.";
const char* const NO_RESULTS = "No results to process.";

// A linear scan. An existing key is overwritten where it stands, and only a new key is appended,
// so setting "mode" after "batches" leaves "mode" at its first position.
void Stats::set(const std::string& key, StatValue value) {
    for (auto& entry : entries_)
        if (entry.first == key) {
            entry.second = std::move(value);
            return;
        }
    entries_.emplace_back(key, std::move(value));
}

// The pointer aims into entries_, so a later set that appends a key may move the vector and leave
// it dangling; read it before changing the statistics.
const StatValue* Stats::find(const std::string& key) const {
    for (const auto& entry : entries_)
        if (entry.first == key) return &entry.second;
    return nullptr;
}

namespace {

using text::join;

// Follows the numbered sources in standard mode, so the model can tell the [KN] entries that
// follow apart from the semantic [N] ones.
const std::string KEYWORD_HEADER =
    "\n\n\u2550\u2550\u2550 KEYWORD-ONLY MATCHES \u2550\u2550\u2550\n"
    "These results contain the literal search terms as substrings but were NOT found by semantic search. "
    "They may include product names, compound words, author names, or tangential references. "
    "Classify them separately from semantic matches.\n\n";

const std::string FIRST_BATCH_PROMPT =
    "You are a research assistant processing search results in batches. This is batch 1. Read the sources "
    "carefully and produce a WORKING SUMMARY that captures all relevant information for answering the question. "
    "Cite sources with [N] markers. Be thorough \u2014 later batches will add to this.";

const std::string UPDATE_PROMPT =
    "You are a research assistant processing search results in batches. You have a running summary from "
    "previous batches. Read the NEW sources, then produce an UPDATED summary that integrates any new "
    "information. Keep all previous findings. Add new ones. Cite with [N] markers. Drop nothing from the "
    "previous summary unless contradicted by better evidence.";

const std::string FINAL_INSTRUCTION =
    "\n\nIMPORTANT: You have processed ALL search results across multiple batches. Below is your running "
    "summary from previous batches, plus the FINAL batch of sources. Produce a COMPREHENSIVE final answer. "
    "Cite with [N] markers. This is exhaustive \u2014 every relevant chunk has been read. Synthesize "
    "everything into a clear, well-structured answer.";

const std::string KEYWORD_PASS_INSTRUCTION =
    "\n\nYou have just completed an exhaustive semantic search. Below is your comprehensive summary, PLUS "
    "additional results that matched by KEYWORD ONLY (literal substring match). These were NOT found by "
    "semantic search \u2014 they include product names, compound words, or tangential references containing "
    "the search terms.\n\n"
    "TASK: Update your answer to include these keyword matches as a SEPARATE SECTION. Label them clearly "
    "(e.g., 'Keyword-only matches' or 'Also found by literal search'). Cite with [K1], [K2], etc. Explain WHY "
    "each appeared (e.g., 'contains \"dragon\" in product name Snapdragon'). Keep your full semantic analysis "
    "intact \u2014 just add the keyword findings.";

const std::string SECTION_INSTRUCTION =
    "\n\nYou are writing ONE SECTION of a multi-section document. CRITICAL: Write ONLY about the specific "
    "topic in this section's title. Do NOT repeat information that belongs in other sections. Do NOT provide "
    "introductory summaries of the whole topic. Do NOT re-list items covered in other sections. Jump straight "
    "into the specific details for THIS section only. Cite sources with [N] or [KN] markers from the research "
    "notes. Be detailed and precise about this section's narrow topic.";

// max_sections comes from outline_size and is always between 2 and 10, so the "2-N" range in the
// prompt is never inverted.
std::string outline_system(long max_sections) {
    return "You are organizing research notes into a structured document outline. Create a numbered list of "
           "section titles that would make a comprehensive answer to the question.\n"
           "\n"
           "CRITICAL RULES:\n"
           "- Each section MUST cover a DISTINCT, NON-OVERLAPPING aspect.\n"
           "- Do NOT have an 'Introduction' or 'Overview' section that summarizes everything \u2014 jump "
           "straight into specific topics.\n"
           "- Do NOT have a 'Conclusion' or 'Summary' section.\n"
           "- If two candidate sections would cover similar ground, MERGE them into one.\n"
           "- Each section title should be specific enough that its scope is unambiguous (e.g., "
           "'Co-occurrence Query Expansion' not 'Core Mechanisms').\n"
           "- Output ONLY the numbered list, nothing else.\n"
           "- Use 2-" +
           std::to_string(max_sections) +
           " sections. FEWER is better when sources are limited \u2014 never create more sections than you "
           "have distinct topics to fill them.";
}

// Counts code points, not bytes, so the limits used below (1000, 1500 and 2000) measure characters
// of text.
std::string cut(const std::string& text, std::size_t code_points) {
    return text::code_point_substr(text, 0, code_points);
}

// ---- standard mode ----

std::string numbered_block(std::size_t number, const AnswerSource& source) {
    // Only non-semantic sources name their kind. For example, source 3 of kind "x" with score
    // 0.871 renders as "[3] label (score: 0.87) [x]:" followed by its text.
    std::string suffix = source.kind == "semantic" ? "" : " [" + source.kind + "]";
    return "[" + std::to_string(number) + "] " + source.label + " (score: " + text::format_fixed(source.score, 2) +
           ")" + suffix + ":\n" + source.text;
}

std::string keyword_section(const std::vector<KeywordSource>& keyword_results) {
    // Returns an empty string rather than a bare header, so a request without keyword hits gets no
    // keyword section in its prompt.
    if (keyword_results.empty()) return {};
    std::vector<std::string> entries;
    for (std::size_t j = 0; j < keyword_results.size(); ++j) {
        // K numbers start at 1 and are counted separately from the [N] numbers, so [K1] and [1]
        // can both appear in one prompt.
        const auto& k = keyword_results[j];
        entries.push_back("[K" + std::to_string(j + 1) + "] " + k.label + " (keyword match: " +
                          join(k.matched_terms, ", ") + "):\n" + cut(k.text, 1000));
    }
    return KEYWORD_HEADER + join(entries, "\n\n");
}

// Labels of positions 1..labels.size() that are cited, in position order, each once.
void append_cited(std::vector<std::string>& out, const std::vector<std::string>& labels,
                  const std::set<long long>& cited) {
    // Numbers cited outside 1..labels.size() match no position and are dropped.
    for (std::size_t i = 0; i < labels.size(); ++i)
        if (cited.count(static_cast<long long>(i + 1))) out.push_back(labels[i]);
}

std::set<long long> numbers_in(std::string_view text, MarkerKind kind) {
    // A set, so a source cited several times is listed once and append_cited walks it in position
    // order.
    std::set<long long> numbers;
    for (const auto& digits : find_markers(text, kind)) numbers.insert(digits_value(digits));
    return numbers;
}

// ---- exhaustive mode ----

struct BatchPlan {
    long size = 0;
    long total = 0;
    std::size_t count = 0;
};

// Numbers are global rather than per batch: with a batch size of 25, the second batch starts at
// [26]. Because all_labels is appended in the same order, all_labels[n-1] is always the label the
// model saw as [n], provided the batches run in order from the first.
std::string batch_sources(const std::vector<AnswerSource>& results, std::size_t start, std::size_t end,
                          std::vector<std::string>& all_labels) {
    std::vector<std::string> blocks;
    for (std::size_t i = start; i < end; ++i) {
        const auto& r = results[i];
        all_labels.push_back(r.label);
        blocks.push_back("[" + std::to_string(i + 1) + "] " + r.label + " (score: " +
                         text::format_fixed(r.score, 2) + "):\n" + cut(r.text, 2000));
    }
    return join(blocks, "\n\n");
}

std::string chunk_range(std::size_t start, std::size_t end, std::size_t count) {
    // Shows 1-based bounds, with end left as it is because it is exclusive. For example, start 25,
    // end 45 and count 45 give " (chunks 26-45 of 45):".
    return " (chunks " + std::to_string(start + 1) + "-" + std::to_string(end) + " of " + std::to_string(count) +
           "):\n\n";
}

// Fills kw_labels in K order, so kw_labels[j] names [K(j+1)]. The text limit here is 1500, against
// 1000 in standard mode.
std::string keyword_pass_text(const std::vector<KeywordSource>& keyword_results, std::vector<std::string>& kw_labels) {
    std::vector<std::string> blocks;
    for (std::size_t j = 0; j < keyword_results.size(); ++j) {
        const auto& k = keyword_results[j];
        kw_labels.push_back(k.label);
        blocks.push_back("[K" + std::to_string(j + 1) + "] " + k.label + " (keyword: " + join(k.matched_terms, ", ") +
                         "):\n" + cut(k.text, 1500));
    }
    return join(blocks, "\n\n");
}

Answer single_pass(Model& model, const Request& request) {
    // Runs the request through standard mode on a copy: confidence forced to HIGH and terminal
    // context dropped. The batch statistics are then added so the result has the same keys as a
    // batched run.
    Request standard = request;
    standard.confidence = "HIGH";
    standard.cmd_context.clear();
    Answer answer = standard_answer(model, standard);
    answer.stats.set("batches", 1LL);
    answer.stats.set("chunks_processed", static_cast<long long>(request.results.size()));
    answer.stats.set("mode", std::string("single_pass"));
    return answer;
}

// ---- comprehensive mode ----

struct SectionCall {
    std::string query;
    std::string notes;
    long n_sec = 0;
    std::vector<std::string> other_lists;
    std::string section_system;
};

std::string section_prompt(const SectionCall& call, long sec_idx, const std::string& title,
                           const std::string& prior_block) {
    // other_lists must hold an entry for every index below n_sec. other_title_lists builds exactly
    // one per title.
    return "Question: " + call.query + "\n\nResearch notes:\n" + call.notes + "\n\nYou are writing section " +
           std::to_string(sec_idx + 1) + " of " + std::to_string(call.n_sec) + ": \"" + title +
           "\"\n\nOTHER sections (do NOT cover these topics \u2014 they have their own sections):\n" +
           call.other_lists[static_cast<std::size_t>(sec_idx)] + "\n" + prior_block + "\nWrite ONLY the \"" + title +
           "\" section now. Do NOT restate anything already written above.";
}

std::string already_written_block(const std::vector<std::string>& written) {
    // Empty until a section has been written, so the first section's prompt has no "already
    // written" block.
    if (written.empty()) return {};
    return "\n\n\u2550\u2550 ALREADY WRITTEN (do NOT repeat ANY of this) \u2550\u2550\n" + join(written, "\n\n") +
           "\n\u2550\u2550 END ALREADY WRITTEN \u2550\u2550\n";
}

// Each title gets the list of all the others. For titles A, B and C, index 1 gets "  - A\n  - C".
std::vector<std::string> other_title_lists(const std::vector<std::string>& titles) {
    std::vector<std::string> lists;
    for (std::size_t i = 0; i < titles.size(); ++i) {
        std::vector<std::string> lines;
        for (std::size_t j = 0; j < titles.size(); ++j)
            if (j != i) lines.push_back("  - " + titles[j]);
        lists.push_back(join(lines, "\n"));
    }
    return lists;
}

std::string heading(const std::string& title) { return "## " + title + "\n\n"; }

// Any non-zero number and any non-empty string count as true. The final get cannot throw because
// string is the variant's only remaining alternative.
bool stat_is_true(const Stats& stats, const std::string& key) {
    const StatValue* v = stats.find(key);
    if (!v) return false;
    if (auto b = std::get_if<bool>(v)) return *b;
    if (auto n = std::get_if<long long>(v)) return *n != 0;
    return !std::get<std::string>(*v).empty();
}

// A string value and a missing key both read as 0.
long long stat_number(const Stats& stats, const std::string& key) {
    const StatValue* v = stats.find(key);
    if (!v) return 0;
    if (auto n = std::get_if<long long>(v)) return *n;
    if (auto b = std::get_if<bool>(v)) return *b ? 1 : 0;
    return 0;
}

// Booleans read as "True" or "False", and a missing key gives the caller's text.
std::string stat_text(const Stats& stats, const std::string& key, const std::string& missing) {
    const StatValue* v = stats.find(key);
    if (!v) return missing;
    if (auto n = std::get_if<long long>(v)) return std::to_string(*n);
    if (auto b = std::get_if<bool>(v)) return *b ? "True" : "False";
    return std::get<std::string>(*v);
}

long outline_size(const std::string& notes) {
    // Counts distinct whole markers of either kind, so [3] repeated counts once but [3] and [K3]
    // count twice. The count is then clamped: 14 distinct gives 10, and 1 gives 2.
    auto markers = find_markers(notes, MarkerKind::Any);
    std::set<std::string> distinct(markers.begin(), markers.end());
    return std::max(2L, std::min(static_cast<long>(distinct.size()), 10L));
}

std::string section_system_prompt(bool is_code, const std::string& extra_system) {
    return base_system(is_code) + SECTION_INSTRUCTION + instructions_addendum(extra_system);
}

std::vector<std::string> streamed_sections(Model& model, const SectionCall& call, const std::vector<std::string>& titles,
                                           const Callbacks& callbacks) {
    std::vector<std::string> written;
    const long n = call.n_sec;
    // Sections run one after another so each prompt can carry everything written before it. That
    // is why this path needs no pool.
    for (long i = 0; i < n; ++i) {
        if (callbacks.is_cancelled()) break;
        const std::string& title = titles[static_cast<std::size_t>(i)];
        std::string prompt = section_prompt(call, i, title, already_written_block(written));
        // The heading goes out as a token first, so a streaming consumer sees "## title" before
        // the section's text. It is sent even if the model then writes nothing for that section.
        callbacks.on_token(i + 1, n, title, heading(title));
        std::string pieces;
        model.stream(prompt, call.section_system, [&](const std::string& piece) {
            // Returning false makes stream stop reading. Pieces received before cancellation stay
            // in pieces and are still kept below.
            if (callbacks.is_cancelled()) return false;
            pieces += piece;
            callbacks.on_token(i + 1, n, title, piece);
            return true;
        });
        std::string_view text = text::strip(pieces);
        // A section that stripped to nothing is left out of the answer, though its heading was
        // already streamed.
        if (!text.empty()) written.push_back(heading(title) + std::string(text));
    }
    return written;
}

std::vector<std::string> pooled_sections(const std::shared_ptr<Model>& model, SectionPool& pool,
                                         const std::shared_ptr<const SectionCall>& call,
                                         const std::vector<std::string>& titles, const Callbacks& callbacks) {
    // pending counts only the jobs actually submitted. Cancellation before submission keeps the
    // collection loop from waiting for sections that never started.
    std::size_t pending = 0;
    for (std::size_t i = 0; i < titles.size(); ++i) {
        if (callbacks.is_cancelled()) break;
        long index = static_cast<long>(i);
        // The lambda copies the model and call pointers and the title, so each job holds what it
        // reads for as long as the pool runs it. Jobs get no "already written" block, since they
        // run at the same time.
        pool.submit([model, call, index, title = titles[i]]() {
            std::string prompt = section_prompt(*call, index, title, "");
            std::string text(text::strip(model->generate(prompt, call->section_system)));
            return SectionText{index, title, text};
        });
        ++pending;
    }
    std::vector<std::optional<SectionText>> slots(titles.size());
    for (std::size_t k = 0; k < pending; ++k) {
        // Cancellation stops collecting. Sections not yet collected leave their slots empty and
        // are skipped.
        if (callbacks.is_cancelled()) break;
        // Sections arrive in completion order, and a failing section raises here. Storing each one
        // in the slot at its index restores outline order for the join below.
        SectionText done = pool.next_finished();
        if (callbacks.on_section) callbacks.on_section(done.index + 1, call->n_sec, done.title, done.text);
        slots[static_cast<std::size_t>(done.index)] = std::move(done);
    }
    std::vector<std::string> written;
    for (const auto& slot : slots)
        if (slot && !slot->text.empty()) written.push_back(heading(slot->title) + slot->text);
    return written;
}

// The "mode" key already exists in phase-one statistics, so set overwrites it in place rather than
// adding a second one.
Answer early_return(Answer phase1, const char* mode) {
    phase1.stats.set("mode", std::string(mode));
    return phase1;
}

}  // namespace

long effective_batch_size(const std::optional<std::string>& provider, long batch_size) {
    // The provider's floor only ever raises the batch size. For example, 10 with "openai" gives
    // 25, and an unknown or absent provider keeps the value given.
    long floor = 0;
    if (provider == "anthropic") floor = 40;
    else if (provider == "openai" || provider == "groq") floor = 25;
    else if (provider == "ollama") floor = 15;
    return std::max(batch_size, floor);
}

Answer standard_answer(Model& model, const Request& request) {
    if (!model.configured()) return {NOT_CONFIGURED_STANDARD, {}, {}};
    // Keyword hits alone are enough to make a model call.
    if (request.results.empty() && request.keyword_results.empty()) return {NO_INFORMATION, {}, {}};

    std::vector<std::string> blocks, labels, kw_labels;
    for (std::size_t i = 0; i < request.results.size(); ++i) {
        labels.push_back(request.results[i].label);
        blocks.push_back(numbered_block(i + 1, request.results[i]));
    }
    for (const auto& k : request.keyword_results) kw_labels.push_back(k.label);

    // The code-or-prose style is chosen from the semantic sources only.
    std::string system = base_system(is_code_majority(request.results)) +
                         std::string(confidence_modifier(request.confidence)) +
                         instructions_addendum(request.extra_system);
    std::string prompt =
        "Question: " + request.query + "\n\nSources:\n" + join(blocks, "\n\n") + keyword_section(request.keyword_results);
    if (!request.cmd_context.empty()) prompt += "\n\nRecent terminal commands:\n" + request.cmd_context;

    Answer answer;
    answer.text = model.generate(prompt, system);
    // Numbered labels come first in position order, then keyword labels in K order.
    append_cited(answer.labels, labels, numbers_in(answer.text, MarkerKind::Numbered));
    append_cited(answer.labels, kw_labels, numbers_in(answer.text, MarkerKind::Keyword));
    return answer;
}

Answer exhaustive_answer(Model& model, const Request& request, const Callbacks& callbacks) {
    if (!model.configured()) return {NOT_CONFIGURED, {}, {}};
    const auto& results = request.results;
    const auto& keyword_results = request.keyword_results;
    if (results.empty() && keyword_results.empty()) return {NO_RESULTS, {}, {}};

    const long size = effective_batch_size(request.provider, request.batch_size);
    // Checked after the floor, so a non-positive batch_size only fails for providers without a
    // floor.
    if (size < 1) throw std::invalid_argument("batch_size must be at least 1");
    const std::size_t count = results.size();
    // Only when every source fits in one batch and there is no keyword pass does the request
    // collapse to standard mode.
    if (count <= static_cast<std::size_t>(size) && keyword_results.empty()) return single_pass(model, request);

    const bool is_code = is_code_majority(results);
    // Ceiling division. For example, 45 sources with size 25 give total 2.
    const long total = static_cast<long>((count + size - 1) / size);
    const std::string& base = base_system(is_code);
    std::vector<std::string> all_labels, kw_labels;
    std::string summary;
    std::set<long long> cited;

    for (long b = 0; b < total; ++b) {
        if (callbacks.is_cancelled()) break;
        std::size_t start = static_cast<std::size_t>(b) * size;
        std::size_t end = std::min(start + size, count);
        std::string sources = batch_sources(results, start, end, all_labels);
        std::string range = std::to_string(b + 1) + "/" + std::to_string(total) + chunk_range(start, end, count);
        std::string system, message;
        // The first batch gets the bare batch prompt, without the base system or project
        // instructions. When total is 1 this branch wins over the final one.
        if (b == 0) {
            system = FIRST_BATCH_PROMPT;
            message = "Question: " + request.query + "\n\nBatch " + range + sources;
        } else {
            bool last = b == total - 1;
            // Only the last batch gets the base style, the synthesis instruction and the project
            // instructions. Middle batches only merge.
            system = last ? base + FINAL_INSTRUCTION + instructions_addendum(request.extra_system) : UPDATE_PROMPT;
            message = "Question: " + request.query + "\n\nRunning summary from batches 1-" + std::to_string(b) + ":\n" +
                      summary + "\n\n" + (last ? "FINAL \u2014 Batch " : "NEW \u2014 Batch ") + range + sources;
        }
        // Each reply replaces the summary, but citations are collected from every intermediate
        // reply. A source cited in batch 1 and dropped later still ends up in the labels.
        summary = model.generate(message, system);
        for (long long n : cited_numbers(summary)) cited.insert(n);
        if (callbacks.on_batch) callbacks.on_batch(b + 1, total, summary);
    }

    // Skipped when cancelled or when no summary exists to extend, in which case the last summary
    // is kept as the answer.
    if (!keyword_results.empty() && !summary.empty() && !callbacks.is_cancelled()) {
        std::string keyword_text = keyword_pass_text(keyword_results, kw_labels);
        std::string message = "Question: " + request.query + "\n\nSemantic analysis (complete):\n" + summary +
                              "\n\n\u2550\u2550\u2550 KEYWORD-ONLY MATCHES (" + std::to_string(keyword_results.size()) +
                              " results) \u2550\u2550\u2550\n\n" + keyword_text;
        summary = model.generate(message, base + KEYWORD_PASS_INSTRUCTION);
    }

    Answer answer;
    // The set yields numbers in ascending order. A number past all_labels, such as one the model
    // invented, is dropped.
    for (long long n : cited)
        if (n >= 1 && n <= static_cast<long long>(all_labels.size()))
            answer.labels.push_back(all_labels[static_cast<std::size_t>(n - 1)]);
    // K citations are read only from the final text, by a literal search for "[Kj]" for each
    // keyword source.
    for (std::size_t j = 0; j < kw_labels.size(); ++j)
        if (summary.find("[K" + std::to_string(j + 1) + "]") != std::string::npos) answer.labels.push_back(kw_labels[j]);
    answer.text = std::move(summary);
    // Adds one batch for the keyword pass whenever keyword hits were given.
    answer.stats.set("batches", static_cast<long long>(total + (keyword_results.empty() ? 0 : 1)));
    answer.stats.set("chunks_processed", static_cast<long long>(count + keyword_results.size()));
    answer.stats.set("keyword_only", static_cast<long long>(keyword_results.size()));
    answer.stats.set("sources_cited", static_cast<long long>(answer.labels.size()));
    answer.stats.set("mode", std::string("exhaustive"));
    answer.stats.set("is_code", is_code);
    return answer;
}

Answer comprehensive_answer(const std::shared_ptr<Model>& model, SectionPool& pool, const Request& request,
                            const Callbacks& callbacks) {
    if (!model->configured()) return {NOT_CONFIGURED, {}, {}};
    // Only progress and cancellation reach phase one. Without on_token, its batches are never
    // streamed.
    Callbacks phase1_callbacks;
    phase1_callbacks.on_batch = callbacks.on_batch;
    phase1_callbacks.cancelled = callbacks.cancelled;
    Answer phase1 = exhaustive_answer(*model, request, phase1_callbacks);
    const std::string& notes = phase1.text;

    // An empty phase-one text is returned as it is, with whatever mode phase one recorded.
    if (text::strip(notes).empty()) return phase1;
    // Fewer than 300 whitespace-separated words are judged too little to split into sections.
    if (text::split_whitespace(notes).size() < 300) return early_return(std::move(phase1), "comprehensive_skip");
    if (callbacks.is_cancelled()) return early_return(std::move(phase1), "cancelled");

    std::string outline_prompt = "Question: " + request.query + "\n\nResearch notes (from exhaustive analysis of " +
                                 stat_text(phase1.stats, "chunks_processed", "?") + " chunks):\n" + notes +
                                 "\n\nCreate a section outline for a comprehensive answer:";
    std::vector<std::string> titles = parse_outline(model->generate(outline_prompt, outline_system(outline_size(notes))));
    // Reports the title count even when it is 0, before the empty case is handled.
    if (callbacks.on_phase2) callbacks.on_phase2(static_cast<long>(titles.size()));
    if (titles.empty()) return early_return(std::move(phase1), "comprehensive_outline_failed");

    // Shared so that pooled jobs can keep it alive. The streamed path only reads it.
    auto call = std::make_shared<SectionCall>();
    call->query = request.query;
    call->notes = notes;
    call->n_sec = static_cast<long>(titles.size());
    call->other_lists = other_title_lists(titles);
    // Takes the code-or-prose style phase one recorded, rather than recomputing it.
    call->section_system = section_system_prompt(stat_is_true(phase1.stats, "is_code"), request.extra_system);

    // Having on_token is what selects sequential streaming. Otherwise sections run on the pool.
    std::vector<std::string> written = callbacks.on_token ? streamed_sections(*model, *call, titles, callbacks)
                                                          : pooled_sections(model, pool, call, titles, callbacks);
    if (written.empty()) return early_return(std::move(phase1), "comprehensive_expansion_failed");

    Answer answer;
    answer.text = join(written, "\n\n");
    // Labels and statistics come from phase one, since the sections only rewrite its notes and
    // read no sources.
    answer.labels = phase1.labels;
    answer.stats = phase1.stats;
    long long batches = stat_number(phase1.stats, "batches");
    answer.stats.set("mode", std::string("comprehensive"));
    answer.stats.set("outline_sections", static_cast<long long>(titles.size()));
    answer.stats.set("sections_expanded", static_cast<long long>(written.size()));
    answer.stats.set("phase1_batches", batches);
    // Phase-one batches (including its keyword pass), plus one outline call, plus one call per
    // title. For example, 3 + 1 + 5 = 9. Every title is counted, even one cancelled or left empty.
    answer.stats.set("total_llm_calls", batches + 1 + static_cast<long long>(titles.size()));
    // A whitespace word count, not a tokenizer's count.
    answer.stats.set("output_tokens_est", static_cast<long long>(text::split_whitespace(answer.text).size()));
    return answer;
}

}  // namespace vexo::compose
