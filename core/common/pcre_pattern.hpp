// A compiled PCRE2 pattern with Python re's matching semantics for the patterns this code base
// uses: text patterns over UTF-8 with Unicode \s and \w, or byte patterns over raw bytes.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

struct pcre2_real_code_8;

namespace vexo::text {

struct PatternMatch {
    std::size_t start = 0, end = 0;
    // Group i (0 is the whole match) as offsets; npos when the group did not take part.
    std::vector<std::pair<std::size_t, std::size_t>> groups;
    bool has(std::size_t i) const { return i < groups.size() && groups[i].first != std::string_view::npos; }
    std::string_view group(std::string_view subject, std::size_t i) const {
        if (!has(i)) return {};
        return subject.substr(groups[i].first, groups[i].second - groups[i].first);
    }
};

class Pattern {
public:
    enum Flags { None = 0, Caseless = 1, Verbose = 2, Bytes = 4 };
    explicit Pattern(std::string_view pattern, int flags = None);
    ~Pattern();
    Pattern(const Pattern&) = delete;
    Pattern& operator=(const Pattern&) = delete;

    // re.match at offset (anchored there) and re.search from offset. A text pattern's subject must
    // be valid UTF-8 (it is not checked again on every call, which would make scans quadratic).
    std::optional<PatternMatch> match(std::string_view subject, std::size_t offset = 0) const;
    std::optional<PatternMatch> search(std::string_view subject, std::size_t offset = 0) const;

private:
    std::optional<PatternMatch> run(std::string_view subject, std::size_t offset, bool anchored) const;
    pcre2_real_code_8* code_;
    bool text_;
};

}  // namespace vexo::text
