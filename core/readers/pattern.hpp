// A compiled PCRE2 pattern with Python's re semantics for str subjects (UTF-8, Unicode \w and
// \s). Compiled once and shared: matching takes its own match data, so any thread may use it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vexo::readers {

class Pattern {
public:
    // `options` are extra PCRE2 compile options (PCRE2_DOTALL, PCRE2_MULTILINE, ...).
    explicit Pattern(const char* pattern, unsigned options = 0);
    ~Pattern();
    Pattern(const Pattern&) = delete;
    Pattern& operator=(const Pattern&) = delete;

    struct Match {
        std::size_t begin = 0;
        std::size_t end = 0;
        // Byte ranges of the numbered groups; an unset group has begin == npos.
        std::vector<std::pair<std::size_t, std::size_t>> groups;
        std::string_view group(std::string_view subject, int number) const {
            const auto& [b, e] = groups[static_cast<std::size_t>(number)];
            return b == std::string_view::npos ? std::string_view() : subject.substr(b, e - b);
        }
        bool has(int number) const { return groups[static_cast<std::size_t>(number)].first != std::string_view::npos; }
    };

    // The first match at or after `start`.
    std::optional<Match> search(std::string_view subject, std::size_t start = 0) const;
    // A match of the whole subject.
    bool full_match(std::string_view subject) const;
    std::optional<Match> full(std::string_view subject) const;
    // The number of a named group.
    int group_number(const char* name) const;

private:
    void* code_;
};

}  // namespace vexo::readers
