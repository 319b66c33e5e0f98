#include "query/excluded_terms.hpp"

#include <algorithm>

#include "engine/tokenizer.hpp"

namespace vexo::query {

namespace {

bool holds_run(const std::vector<int>& words, const std::vector<int>& run) {
    return std::search(words.begin(), words.end(), run.begin(), run.end()) != words.end();
}

}  // namespace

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
    if (ids_.empty()) return 0;
    std::vector<int> title_ids, text_ids;
    stem_ids(title, title_ids);
    stem_ids(text, text_ids);
    std::size_t found = 0;
    for (const std::vector<int>& term : terms_)
        if (!term.empty() && (holds_run(title_ids, term) || holds_run(text_ids, term))) ++found;
    return found;
}

}  // namespace vexo::query
