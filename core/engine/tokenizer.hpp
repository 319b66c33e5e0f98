// The pipeline's tokenizer: Unicode-aware lower-casing and word splitting, an English stop
// list, and the Snowball English stemmer. Stems are what every index of the package keys on.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vexo::engine {

// The stop words, lower-case and unstemmed; tokens equal to one of them are dropped.
const std::vector<std::string>& stop_words();
bool is_stop_word(std::string_view lowered_word);

// Calls fn(stem) for every kept token of text, in text order (repeats kept).
// Tokens are runs of letters and digits; underscores and everything else separate them.
// Single letters, stop words and tokens longer than kMaxTokenBytes are dropped.
inline constexpr std::size_t kMaxTokenBytes = 64;

class Tokenizer {
public:
    Tokenizer();
    ~Tokenizer();
    Tokenizer(const Tokenizer&) = delete;
    Tokenizer& operator=(const Tokenizer&) = delete;

    // Stem of one lower-cased word (cached).
    std::string_view stem(std::string_view lowered_word);

    template <class Fn>
    void for_each_word(std::string_view text, Fn&& fn);  // lower-cased kept words, unstemmed

    std::vector<std::string> tokenize(std::string_view text);

private:
    struct Impl;
    Impl* impl_;
    std::string word_;
    bool next_word(std::string_view text, std::size_t& i);
};

// One tokenizer per thread (the stemmer is not thread-safe).
Tokenizer& thread_tokenizer();

template <class Fn>
void Tokenizer::for_each_word(std::string_view text, Fn&& fn) {
    std::size_t i = 0;
    while (next_word(text, i)) fn(std::string_view(word_));
}

}  // namespace vexo::engine
