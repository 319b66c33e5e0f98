// search, query and search_explain, and the fine-score weights they explain with.
#include <algorithm>
#include <cstdlib>

#include "common/json_writer.hpp"
#include "common/text.hpp"
#include "gateway/gateway.hpp"
#include "gateway/search_road.hpp"
#include "gateway/tool_steps.hpp"
#include "gateway/tools.hpp"
#include "query/search_road.hpp"

namespace vexo::gateway {

namespace {

const query::ChunkFields* chunk_of(const ChunkMap& chunks, const std::string& doc_id) {
    auto found = chunks.find(doc_id);
    return found == chunks.end() ? nullptr : &found->second;
}

// The text is cut to text_chars and the source comes from the chunk. A hit whose chunk was not
// fetched gets empty text and source, but keeps its title, score and signals.
SearchHit hit_record(const ChunkMap& chunks, const Hit& hit, std::optional<std::string> title, std::size_t text_chars) {
    const query::ChunkFields* chunk = chunk_of(chunks, hit.doc_id);
    SearchHit out;
    out.title = std::move(title);
    out.text = chunk ? cut(chunk->text, text_chars) : std::string();
    out.score = report_score(hit.score);
    out.source = chunk ? chunk->source_file : std::string();
    out.signals = hit.signals;
    return out;
}

// All titles are asked for in one call; `at` throws if the pipeline gives fewer titles than there
// are hits.
std::vector<SearchHit> hit_records(const Services& services, const FoundHits& found, std::size_t text_chars) {
    std::vector<std::string> ids;
    for (const Hit& hit : found.hits) ids.push_back(hit.doc_id);
    std::vector<std::optional<std::string>> titles = services.pipeline.titles(ids);
    std::vector<SearchHit> out;
    out.reserve(found.hits.size());
    for (std::size_t i = 0; i < found.hits.size(); ++i)
        out.push_back(hit_record(found.chunks, found.hits[i], std::move(titles.at(i)), text_chars));
    return out;
}

// The title wins unless it is missing or empty; then the source file names the hit.
std::string label_of(const SearchHit& hit) { return hit.title && !hit.title->empty() ? *hit.title : hit.source; }

// The hits cut to the model's context window when it says how many tokens its prompt may hold
// (the built-in model): a prompt past the window would fail instead of answering. False, with the
// reason in `out`, when the question itself leaves no room.
bool fit_to_window(const Services& services, const std::string& question, std::vector<ContextHit>& context,
                   QueryAnswer& out) {
    // With no window, the context is never cut.
    std::optional<ModelWindow> window = services.composer.window();
    if (!window) return true;
    FittedContext fitted = fit_context(question, context, window->prompt_budget, window->count);
    // A count of unfit tokens means the question alone overruns the budget, so no answer is tried.
    if (fitted.unfit_tokens) {
        out.no_answer_reason = question_too_long_message(*fitted.unfit_tokens, window->prompt_budget);
        return false;
    }
    // When nothing was left out, the context stays as built and no context_cut is recorded.
    if (fitted.left_out == 0) return true;
    context = fitted.hits;
    out.context_cut = ContextCut{fitted.hits_given, fitted.hits.size(), fitted.left_out, window->context_window};
    return true;
}

// The answer, or why there is none; a failing model is reported, never raised.
void answer(const Services& services, const std::string& question, QueryAnswer& out) {
    // Without a composer, nothing else is checked.
    if (!services.composer.present()) {
        out.no_answer_reason = NO_COMPOSER;
        return;
    }
    try {
        if (!services.composer.configured()) {
            // The reason start-up noted is preferred over the generic message.
            out.no_answer_reason = services.composer.problem().value_or(NO_MODEL_CONFIGURED);
            return;
        }
        std::vector<ContextHit> context;
        for (const SearchHit& hit : out.results) {
            // At most ANSWER_CONTEXT_HITS hits go in, in rank order. Each text is cut again to
            // SEARCH_TEXT_CHARS, whatever text_chars the results were cut to.
            if (context.size() == ANSWER_CONTEXT_HITS) break;
            context.push_back({label_of(hit), cut(hit.text, SEARCH_TEXT_CHARS)});
        }
        if (!fit_to_window(services, question, context, out)) return;
        out.answer = services.composer.generate(answer_prompt(question, context), ANSWER_SYSTEM_PROMPT);
        // A blank text answers nothing: the caller is told so, as for no text at all.
        if (out.answer && text::strip(*out.answer).empty()) out.answer.reset();
        if (!out.answer) out.no_answer_reason = MODEL_GAVE_NO_TEXT;
    } catch (const ServiceFailure& failure) {
        out.answer.reset();
        out.no_answer_reason = model_failed_message(failure.what());
    }
}

json::Value number(double value) { return json::Value{json::Value::Number{json_writer::float_repr(value), false}}; }

json::Value weights_value(const std::vector<std::pair<std::string, double>>& weights) {
    auto object = std::make_shared<json::Object>();
    for (const auto& [name, value] : weights) object->emplace_back(name, number(value));
    return json::Value{object};
}

// The weights are written in vector order; this is the text saved under WEIGHTS_KEY.
std::string weights_text(const std::vector<std::pair<std::string, double>>& weights) {
    json_writer::Writer w(-1);
    w.begin_object();
    for (const auto& [name, value] : weights) {
        w.key(name);
        w.number(value);
    }
    w.end_object();
    return w.text();
}

// Python's truth of a JSON value: null, false, zero and empty texts, lists and maps are false.
bool truthy(const json::Value& v) {
    if (std::holds_alternative<json::Null>(v.data)) return false;
    if (auto* b = std::get_if<bool>(&v.data)) return *b;
    // Numbers compare by parsed value, so "0.0" and "-0" are false.
    if (auto* n = std::get_if<json::Value::Number>(&v.data)) return std::strtod(n->text.c_str(), nullptr) != 0.0;
    if (auto* s = v.string()) return !s->empty();
    if (auto* a = v.array()) return !a->empty();
    // Anything that is not null, a bool, a number, a string or an array is read as an object.
    return !v.object()->empty();
}

// The saved weights, parsed; none when there is no entry, it is empty or cannot be read or parsed.
std::optional<json::Value> saved_weights(const Services& services) {
    try {
        std::optional<std::string> text = services.store.config(WEIGHTS_KEY);
        if (!text || text->empty()) return std::nullopt;
        return json::parse(*text);
    } catch (const ServiceFailure&) {
        return std::nullopt;
    }
}

}  // namespace

// The start-up and catch-up run before the arguments are checked. With nothing indexed, the result
// is empty before top_k is even checked.
std::vector<SearchHit> search(Services& services, const TextArg& query, CountArg top_k, std::size_t text_chars) {
    start_up_current(services);
    const std::string& text = required_text(query, QUERY_EMPTY, "Query");
    if (!services.pipeline.indexed()) return {};
    // A top_k above MAX_TOP_K is cut down; a count that is not an integer raises
    // ArgumentTypeError.
    long long wanted = bounded(top_k, MAX_TOP_K, "top_k");
    return hit_records(services, find_for_tools(services, text, wanted), text_chars);
}

QueryAnswer query(Services& services, const TextArg& query, CountArg top_k, std::size_t text_chars) {
    start_up_current(services);
    const std::string& text = required_text(query, QUERY_EMPTY, "Query");
    QueryAnswer out;
    // "NONE" stays for every early return; the real confidence is set only after the answer step.
    out.confidence = "NONE";
    if (!services.pipeline.indexed()) {
        out.no_answer_reason = NOTHING_INDEXED;
        return out;
    }
    FoundHits found = find_for_tools(services, text, bounded(top_k, MAX_TOP_K, "top_k"));
    if (found.hits.empty()) {
        // A query made only of exclusions is told apart from one that simply found nothing.
        out.no_answer_reason = found.only_exclusions ? query::ONLY_EXCLUSIONS : NO_HITS;
        return out;
    }
    out.results = hit_records(services, found, text_chars);
    answer(services, text, out);
    // The confidence is taken from the hit count and the top score, whatever the answer step gave.
    out.confidence = confidence(found.hits.size(), found.hits.front().score);
    return out;
}

// The saved weights are read once and handed to every retrieve call, including each widened pool
// of a structured query.
Explained search_explain(Services& services, const TextArg& query, CountArg top_k) {
    start_up_current(services);
    const std::string& text = required_text(query, QUERY_EMPTY, "Query");
    Explained out;
    if (!services.pipeline.indexed()) {
        // With nothing indexed, the default weights are shown with no results.
        out.weights = weights_value(services.pipeline.default_weights());
        return out;
    }
    std::optional<json::Value> saved = saved_weights(services);
    FoundHits found = find_for_tools(services, text, bounded(top_k, MAX_TOP_K, "top_k"),
                                     [&](const std::string& words, long long k) {
                                         return services.pipeline.retrieve_explained(words, k, saved);
                                     });
    out.results = hit_records(services, found, EXPLAIN_TEXT_CHARS);
    // Saved weights are shown only when truthy; an empty map or false falls back to the defaults,
    // even though retrieval was given the saved value.
    out.weights = saved && truthy(*saved) ? *saved : weights_value(services.pipeline.default_weights());
    return out;
}

// Entries are laid over the defaults one by one. Any bad entry throws before set_config, so the
// store is written only when every entry passes; the early assignment to a slot touches only the
// local copy.
WeightsReport set_weights(Services& services, const std::optional<std::vector<WeightEntry>>& weights) {
    start_up(services);
    // The names are kept for the unknown-weight message, which lists what may be set.
    std::vector<std::pair<std::string, double>> merged = services.pipeline.default_weights();
    std::vector<std::string> names;
    for (const auto& entry : merged) names.push_back(entry.first);
    // Anything but a map of names to numbers (true, a list, a number) is refused whole.
    if (!weights) throw ToolError(WEIGHTS_NOT_MAP);
    for (const WeightEntry& entry : *weights) {
        auto slot = std::find_if(merged.begin(), merged.end(), [&](const auto& m) { return m.first == entry.name; });
        // A name must be text and one of the defaults' names.
        if (!entry.name_is_text || slot == merged.end()) throw ToolError(unknown_weight_message(entry.name, names));
        if (!entry.value) throw ToolError(weight_not_number_message(entry.name));
        slot->second = *entry.value;
        if (*entry.value < 0) throw ToolError(weight_negative_message(entry.name));
    }
    // The whole merged map is saved, with every default name and its value at this moment, not
    // only the entries given.
    services.store.set_config(WEIGHTS_KEY, weights_text(merged));
    return {weights_value(merged), false};
}

WeightsReport get_weights(Services& services) {
    start_up(services);
    std::vector<std::pair<std::string, double>> defaults = services.pipeline.default_weights();
    std::optional<json::Value> saved = saved_weights(services);
    // Saved weights are returned as parsed, even when empty, with the flag false; the flag is true
    // only for the defaults.
    if (saved) return {*saved, false};
    return {weights_value(defaults), true};
}

}  // namespace vexo::gateway
