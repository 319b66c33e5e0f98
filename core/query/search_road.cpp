#include "query/search_road.hpp"

#include <algorithm>

#include "common/text.hpp"
#include "query/excluded_terms.hpp"
#include "query/negation.hpp"

namespace vexo::query {

namespace {

constexpr std::size_t kMinPool = 100;
constexpr std::size_t kPoolFactor = 5;
constexpr std::size_t kMaxPool = 1000;
constexpr std::size_t kMaxFilteredPool = 16000;  // how deep a filter may look for its top_k
constexpr std::size_t kWidenFactor = 4;

bool excluded_by(const std::vector<std::pair<std::string, std::string>>& filters, const ChunkFields& chunk) {
    for (const auto& filter : filters)
        if (filter_holds(filter, chunk)) return true;
    return false;
}

void sort_by_score(std::vector<std::size_t>& order, const std::vector<double>& scores) {
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return scores[a] > scores[b]; });
}

struct Exclusions {
    std::string rest;  // the query with every exclusion taken out
    bool found = false;
    std::vector<std::string> negated;  // words and phrases
    std::vector<std::pair<std::string, std::string>> filters;
};

// The one reading of exclusions on the search road. Phrases, filters and groups first, so that
// -title:x is no word "title:x", -(a OR b) no word "(a" beside a positive "b)" and the words of
// an excluded quote nobody closed are never looked for; then the negation reading's pass over
// bare words on its own, since the whole negation reading gives a query of exclusions alone back
// as typed, which would search for what it excludes.
Exclusions read_exclusions(std::string_view query) {
    Exclusions out;
    ExcludedElements elements = take_excluded_elements(query);
    negation::Parsed bare = negation::extract_negated_terms(elements.rest);
    out.negated = std::move(elements.phrases);
    out.negated.insert(out.negated.end(), bare.negated.begin(), bare.negated.end());
    out.negated.insert(out.negated.end(), elements.alternatives.begin(), elements.alternatives.end());
    out.filters = std::move(elements.filters);
    out.found = elements.found || !out.negated.empty();
    out.rest = out.found ? std::move(bare.clean_query) : std::string(query);
    return out;
}

}  // namespace

SearchPlan plan_search(std::string_view query) {
    SearchPlan plan;
    Exclusions excluded = read_exclusions(query);
    plan.parsed = parse_query(excluded.rest);
    plan.negated = std::move(excluded.negated);
    plan.excluded_filters = std::move(excluded.filters);

    // The negation reading decides what is an exclusion: a minus before a number (-5) is a word
    // to it, so the structured reading's exclusion of that number goes back into the words.
    std::vector<std::string> words;
    if (!plan.parsed.clean_query.empty()) words.push_back(plan.parsed.clean_query);
    for (const std::string& word : plan.parsed.negated) {
        if (negation::reads_as_number(word))
            words.push_back(word);
        else
            plan.negated.push_back(word);
    }
    const ParsedQuery& p = plan.parsed;
    const bool excludes = excluded.found || !plan.negated.empty();
    plan.structured = excludes || !p.phrases.empty() || !p.field_filters.empty() || !p.or_groups.empty();
    plan.retrieval_text = text::join(words, " ");
    // A query of filters alone searches for the filter values, so that title:x finds titles with x.
    if (plan.structured && text::strip(plan.retrieval_text).empty()) {
        words.clear();
        for (const auto& [field, value] : p.field_filters) words.push_back(value);
        plan.retrieval_text = text::join(words, " ");
    }
    plan.only_exclusions = excludes && text::strip(plan.retrieval_text).empty();
    return plan;
}

std::size_t candidate_pool(std::size_t top_k) {
    std::size_t pool = std::clamp(top_k * kPoolFactor, kMinPool, kMaxPool);
    return std::max(pool, top_k);
}

std::size_t wider_pool(const SearchPlan& plan, std::size_t pool_size, std::size_t retrieved, std::size_t kept,
                       std::size_t top_k) {
    const bool filtered = !plan.parsed.field_filters.empty() || !plan.excluded_filters.empty();
    if (!filtered || kept >= top_k || retrieved < pool_size) return 0;
    if (pool_size >= kMaxFilteredPool) return 0;
    return std::min(pool_size * kWidenFactor, kMaxFilteredPool);
}

std::vector<Candidate> refine(const SearchPlan& plan, std::vector<Candidate> pool,
                              const std::vector<std::optional<ChunkFields>>& chunks, std::size_t top_k,
                              const KnownWords& known) {
    const ParsedQuery& p = plan.parsed;
    // Only the boosts read the lower-cased texts: a query of filters alone needs none.
    const bool reads_text = !p.phrases.empty() || !p.or_groups.empty();
    std::vector<std::string> texts;  // lower-cased title and text of each kept hit
    std::vector<double> scores;
    std::vector<std::size_t> kept;
    for (std::size_t i = 0; i < pool.size(); ++i) {
        const auto& chunk = i < chunks.size() ? chunks[i] : std::nullopt;
        if (!chunk) continue;  // the store no longer has it
        if (!p.field_filters.empty() && !passes_filters(p.field_filters, *chunk)) continue;
        if (excluded_by(plan.excluded_filters, *chunk)) continue;
        if (reads_text) texts.push_back(text::lower(chunk->title + "\n" + chunk->text));
        scores.push_back(pool[i].score);
        kept.push_back(i);
    }
    std::vector<std::size_t> order(kept.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;

    if (!p.phrases.empty()) {
        const std::vector<std::string> phrases = lowered_phrases(p.phrases);
        for (std::size_t i = 0; i < texts.size(); ++i)
            if (holds_a_phrase(phrases, texts[i])) scores[i] *= kPhraseBoost;
        sort_by_score(order, scores);
    }
    if (!p.or_groups.empty()) {
        for (std::size_t i = 0; i < texts.size(); ++i)
            for (const auto& group : p.or_groups)
                if (std::size_t m = or_matches(group, texts[i])) scores[i] *= or_factor(m, kOrBoost);
        sort_by_score(order, scores);
    }
    if (!plan.negated.empty()) {
        const ExcludedTerms excluded(plan.negated);
        std::vector<std::optional<std::size_t>> known_found;
        if (known) {
            std::vector<PooledChunk> texts_of_kept;
            texts_of_kept.reserve(kept.size());
            for (std::size_t i : kept) texts_of_kept.push_back({pool[i].doc_id, chunks[i]->title, chunks[i]->text});
            known_found = known(excluded.stems(), texts_of_kept);
        }
        std::vector<std::size_t> found(kept.size());
        for (std::size_t i = 0; i < kept.size(); ++i) {
            const ChunkFields& chunk = *chunks[kept[i]];
            const bool is_known = i < known_found.size() && known_found[i];
            found[i] = is_known ? *known_found[i] : excluded.found_in(chunk.title, chunk.text);
            if (found[i]) scores[i] *= negation::penalty_factor(found[i]);
        }
        std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
            return found[a] != found[b] ? found[a] < found[b] : scores[a] > scores[b];
        });
    }

    std::vector<Candidate> out;
    for (std::size_t i : order) {
        if (out.size() == top_k) break;
        out.push_back({std::move(pool[kept[i]].doc_id), scores[i]});
    }
    return out;
}

}  // namespace vexo::query
