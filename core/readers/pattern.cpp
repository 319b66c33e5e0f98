// Wraps PCRE2's 8-bit API: the constructor compiles each pattern with UTF and Unicode properties
// on and keeps the code behind an opaque pointer. search and full run that code through one
// helper, which turns the match vector into byte offsets for every group. The width macro must
// come before <pcre2.h> so that it selects the 8-bit functions.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "readers/pattern.hpp"

#include <pcre2.h>

#include <stdexcept>

namespace vexo::readers {

namespace {
pcre2_code* code_of(void* p) { return static_cast<pcre2_code*>(p); }
}  // namespace

Pattern::Pattern(const char* pattern, unsigned options) {
    int error = 0;
    PCRE2_SIZE offset = 0;
    code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED,
                          PCRE2_UTF | PCRE2_UCP | options, &error, &offset, nullptr);
    // The error code and offset are dropped; the message names only the pattern.
    if (!code_) throw std::invalid_argument(std::string("bad pattern: ") + pattern);
}

Pattern::~Pattern() { pcre2_code_free(code_of(code_)); }

int Pattern::group_number(const char* name) const {
    // A name the pattern lacks gives PCRE2's negative error code rather than a group number.
    return pcre2_substring_number_from_name(code_of(code_), reinterpret_cast<PCRE2_SPTR>(name));
}

namespace {

std::optional<Pattern::Match> run(pcre2_code* code, std::string_view subject, std::size_t start, std::uint32_t flags) {
    // One match block per thread, large enough for every pattern here.
    struct Block {
        // Thirty-two offset pairs cover the whole match and up to 31 groups.
        pcre2_match_data* data = pcre2_match_data_create(32, nullptr);
        ~Block() { pcre2_match_data_free(data); }
    };
    thread_local Block block;
    pcre2_match_data* data = block.data;
    const int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), start,
                               flags | PCRE2_NO_UTF_CHECK, data, nullptr);
    std::optional<Pattern::Match> out;
    // Zero, which PCRE2 returns when the offsets do not fit, counts as no match along with the
    // negative codes.
    if (rc > 0) {
        const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data);
        std::uint32_t count = 0;
        pcre2_pattern_info(code, PCRE2_INFO_CAPTURECOUNT, &count);
        Pattern::Match match;
        match.begin = ovector[0];
        match.end = ovector[1];
        // Every capture group gets an entry so that group() and has() can index by number; groups
        // at or past rc are marked unset.
        for (std::uint32_t g = 0; g <= count; ++g) {
            if (static_cast<int>(g) < rc && ovector[2 * g] != PCRE2_UNSET)
                match.groups.emplace_back(ovector[2 * g], ovector[2 * g + 1]);
            else
                match.groups.emplace_back(std::string_view::npos, std::string_view::npos);
        }
        out = std::move(match);
    }
    return out;
}

}  // namespace

std::optional<Pattern::Match> Pattern::search(std::string_view subject, std::size_t start) const {
    return run(code_of(code_), subject, start, 0);
}

std::optional<Pattern::Match> Pattern::full(std::string_view subject) const {
    // Anchoring at both start and end makes only a match of the whole subject count.
    auto m = run(code_of(code_), subject, 0, PCRE2_ANCHORED | PCRE2_ENDANCHORED);
    return m;
}

bool Pattern::full_match(std::string_view subject) const { return full(subject).has_value(); }

}  // namespace vexo::readers
