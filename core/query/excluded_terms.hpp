// Whether a chunk holds what a search excludes, read as the search itself reads words. Each
// excluded term is cut by the pipeline's tokenizer (core/engine/tokenizer: runs of letters and
// digits, lower-cased, single characters and stop words dropped, stemmed). A term of one stem is
// found where the title or the text holds a word of that stem; a longer one (a phrase, or a word
// the tokenizer cuts in two, as "well-known") where its stems stand one after another in the
// title or in the text, the words the tokenizer drops not counting between them. A term that
// leaves no stem (one letter, a stop word, punctuation) is found nowhere, as the search cannot
// look for it either: a word means the same to an exclusion as to the words looked for, and "q"
// is never found inside "quartz".
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace vexo::query {

class ExcludedTerms {
public:
    explicit ExcludedTerms(const std::vector<std::string>& terms);

    // How many of the terms the chunk holds; a term listed twice counts twice.
    std::size_t found_in(std::string_view title, std::string_view text) const;
    // Each term's stems, in order (none for a term that leaves no stem): what an index that kept
    // a text's stems needs to answer found_in without reading the text again.
    const std::vector<std::vector<std::string>>& stems() const { return stems_; }

private:
    // Each word of the text as the id of its stem among the terms' stems, -1 for any other.
    void stem_ids(std::string_view text, std::vector<int>& out) const;

    std::vector<std::vector<std::string>> stems_;
    std::vector<std::vector<int>> terms_;  // each term's stems, as ids
    std::map<std::string, int, std::less<>> ids_;
};

}  // namespace vexo::query
