/*
 * Splits text into lower-cased words, drops stop words, words under two code points and words
 * longer than kMaxTokenBytes, and stems the rest with the Snowball English stemmer. next_word
 * scans ASCII bytes directly and decodes other code points through the text helpers; tokenize
 * stems each kept word through a per-tokenizer cache. The stemmer and cache are unlocked
 * per-instance state, so thread_tokenizer gives each thread its own Tokenizer.
 */
#include "engine/tokenizer.hpp"

#include <libstemmer.h>
#include <utf8proc.h>

#include <unordered_map>
#include <unordered_set>

#include "common/text.hpp"

namespace vexo::engine {

namespace {

const char* const kStopWords[] = {
    "a", "about", "above", "after", "again", "against", "all", "am", "an", "and", "any", "are",
    "as", "at", "be", "because", "been", "before", "being", "below", "between", "both", "but",
    "by", "can", "could", "did", "do", "does", "doing", "down", "during", "each", "few", "for",
    "from", "further", "had", "has", "have", "having", "he", "her", "here", "hers", "herself",
    "him", "himself", "his", "how", "i", "if", "in", "into", "is", "it", "its", "itself", "just",
    "me", "more", "most", "my", "myself", "no", "nor", "not", "now", "of", "off", "on", "once",
    "only", "or", "other", "our", "ours", "ourselves", "out", "over", "own", "same", "she",
    "should", "so", "some", "such", "than", "that", "the", "their", "theirs", "them",
    "themselves", "then", "there", "these", "they", "this", "those", "through", "to", "too",
    "under", "until", "up", "very", "was", "we", "were", "what", "when", "where", "which",
    "while", "who", "whom", "why", "will", "with", "would", "you", "your", "yours", "yourself",
    "yourselves"};

struct StringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept {
        return std::hash<std::string_view>{}(s);
    }
};

const std::unordered_set<std::string, StringHash, std::equal_to<>>& stop_set() {
    static const std::unordered_set<std::string, StringHash, std::equal_to<>> set(
        std::begin(kStopWords), std::end(kStopWords));
    return set;
}

// Underscore never counts as part of a word, even where is_alnum would accept it.
bool is_word_code_point(char32_t cp) { return cp != '_' && text::is_alnum(cp); }

}  // namespace

const std::vector<std::string>& stop_words() {
    static const std::vector<std::string> words(std::begin(kStopWords), std::end(kStopWords));
    return words;
}

bool is_stop_word(std::string_view w) { return stop_set().find(w) != stop_set().end(); }

struct Tokenizer::Impl {
    sb_stemmer* stemmer = sb_stemmer_new("english", "UTF_8");
    std::unordered_map<std::string, std::string, StringHash, std::equal_to<>> cache;
    ~Impl() { sb_stemmer_delete(stemmer); }
};

Tokenizer::Tokenizer() : impl_(new Impl) {}
Tokenizer::~Tokenizer() { delete impl_; }

// The view points into the cache, so it stays valid only until the cache is next cleared.
std::string_view Tokenizer::stem(std::string_view w) {
    auto it = impl_->cache.find(w);
    if (it != impl_->cache.end()) return it->second;
    // Past 500000 entries the whole cache is dropped, bounding its memory.
    if (impl_->cache.size() > 500000) impl_->cache.clear();
    const sb_symbol* out = sb_stemmer_stem(
        impl_->stemmer, reinterpret_cast<const sb_symbol*>(w.data()), static_cast<int>(w.size()));
    // When the stemmer gives no output the word stands as its own stem.
    std::string stemmed = out ? std::string(reinterpret_cast<const char*>(out),
                                            static_cast<std::size_t>(sb_stemmer_length(impl_->stemmer)))
                              : std::string(w);
    return impl_->cache.emplace(std::string(w), std::move(stemmed)).first->second;
}

// Finds the next kept word starting at text[i]; leaves it lower-cased in word_.
bool Tokenizer::next_word(std::string_view text, std::size_t& i) {
    const std::size_t n = text.size();
    while (i < n) {
        word_.clear();
        std::size_t code_points = 0;
        bool too_long = false;
        // skip separators
        while (i < n) {
            unsigned char c = static_cast<unsigned char>(text[i]);
            if (c < 0x80) {
                // OR-ing 0x20 folds ASCII upper case to lower: 'A' (0x41) becomes 'a' (0x61).
                if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') break;
                if (c >= '0' && c <= '9') break;
                ++i;
                continue;
            }
            // A non-ASCII code point that is not a word character is skipped whole, j having
            // advanced past its bytes.
            std::size_t j = i;
            if (is_word_code_point(text::next_code_point(text, j))) break;
            i = j;
        }
        // take the word
        while (i < n) {
            unsigned char c = static_cast<unsigned char>(text[i]);
            if (c < 0x80) {
                bool letter = (c | 0x20) >= 'a' && (c | 0x20) <= 'z';
                if (!letter && !(c >= '0' && c <= '9')) break;
                // Bytes past kMaxTokenBytes are not stored, but the loop still consumes the rest
                // of the word so that it is dropped as one.
                if (word_.size() < kMaxTokenBytes) word_.push_back(static_cast<char>(letter ? (c | 0x20) : c));
                else too_long = true;
                ++i;
                ++code_points;
                continue;
            }
            std::size_t j = i;
            char32_t cp = text::next_code_point(text, j);
            if (!is_word_code_point(cp)) break;
            i = j;
            ++code_points;
            // Four bytes are reserved because a code point takes at most four in UTF-8.
            if (word_.size() + 4 <= kMaxTokenBytes) {
                text::append_utf8(word_, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(cp))));
            } else {
                too_long = true;
            }
        }
        // A one-code-point word such as "x" is dropped, as is any overlong one; "ab" goes on to
        // the stop-word check.
        if (too_long || code_points < 2 || word_.empty()) continue;
        // Stop words are matched against the lower-cased word before stemming.
        if (is_stop_word(word_)) continue;
        return true;
    }
    return false;
}

std::vector<std::string> Tokenizer::tokenize(std::string_view text) {
    std::vector<std::string> out;
    std::size_t i = 0;
    while (next_word(text, i)) out.emplace_back(stem(word_));
    return out;
}

Tokenizer& thread_tokenizer() {
    // One tokenizer per thread, created on first use and living until the thread ends.
    thread_local Tokenizer tokenizer;
    return tokenizer;
}

}  // namespace vexo::engine
