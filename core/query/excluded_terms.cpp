/*
 * Tells whether a chunk's title or text holds any excluded term by turning both into stem ids and
 * matching them against each term's run of ids.
 */
#include "query/excluded_terms.hpp"

#include "engine/tokenizer.hpp"
#include "engine/word_runs.hpp"

namespace vexo::query {

// Each distinct stem gets one id, by first appearance, shared by every term holding it:
// "well-known" and "known" give well=0, known=1 and runs {0,1} and {1}.
ExcludedTerms::ExcludedTerms(const std::vector<std::string>& terms) {
    for (const std::string& term : terms) {
        std::vector<int>& ids = terms_.emplace_back();
        for (const std::string& stem : stems_.emplace_back(engine::thread_tokenizer().tokenize(term)))
            ids.push_back(ids_.try_emplace(stem, static_cast<int>(ids_.size())).first->second);
    }
}

void ExcludedTerms::stem_ids(std::string_view text, std::vector<int>& out) const {
    out.clear();
    engine::Tokenizer& tokenizer = engine::thread_tokenizer();
    tokenizer.for_each_word(text, [&](std::string_view word) {
        auto found = ids_.find(tokenizer.stem(word));
        out.push_back(found == ids_.end() ? -1 : found->second);
    });
}

std::size_t ExcludedTerms::found_in(std::string_view title, std::string_view text) const {
    // With no stem among the terms nothing can match, so neither text is tokenized.
    if (ids_.empty()) return 0;
    std::vector<int> title_ids, text_ids;
    stem_ids(title, title_ids);
    stem_ids(text, text_ids);
    return engine::runs_held_in<int>(title_ids, text_ids, terms_);
}

}  // namespace vexo::query
