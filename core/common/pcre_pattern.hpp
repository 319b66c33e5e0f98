// A compiled PCRE2 pattern with Python re's matching semantics for the patterns this code base
// uses: text patterns over UTF-8 with Unicode \s and \w, or byte patterns over raw bytes.
// Compiled once and shared: matching uses a match block of the calling thread's own.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

struct pcre2_real_code_8;

namespace vexo::text {

struct PatternMatch {
    std::size_t begin = 0, end = 0;
    // Group i (0 is the whole match) as byte offsets; npos when the group did not take part.
    std::vector<std::pair<std::size_t, std::size_t>> groups;
    bool has(std::size_t i) const { return i < groups.size() && groups[i].first != std::string_view::npos; }
    std::string_view group(std::string_view subject, std::size_t i) const {
        if (!has(i)) return {};
        return subject.substr(groups[i].first, groups[i].second - groups[i].first);
    }
};

class Pattern {
public:
    using Match = PatternMatch;
    enum Flags { None = 0, Caseless = 1, Verbose = 2, Bytes = 4 };
    // extra_options are further PCRE2 compile options (PCRE2_DOTALL, PCRE2_MULTILINE, ...).
    explicit Pattern(std::string_view pattern, int flags = None, unsigned extra_options = 0);
    ~Pattern();
    Pattern(const Pattern&) = delete;
    Pattern& operator=(const Pattern&) = delete;

    // re.match at offset (anchored there), re.search from offset, and re.fullmatch. A text
    // pattern's subject must be valid UTF-8: it is not checked again on every call, which would
    // make scans quadratic.
    std::optional<Match> match(std::string_view subject, std::size_t offset = 0) const;
    std::optional<Match> search(std::string_view subject, std::size_t offset = 0) const;
    std::optional<Match> full(std::string_view subject) const;
    bool full_match(std::string_view subject) const { return full(subject).has_value(); }
    // The number of a named group.
    int group_number(const char* name) const;

private:
    std::optional<Match> run(std::string_view subject, std::size_t offset, unsigned options) const;
    pcre2_real_code_8* code_;
    bool text_;
    unsigned group_count_ = 0;
};

}  // namespace vexo::text
