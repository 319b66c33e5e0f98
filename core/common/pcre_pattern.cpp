// Compiles a PCRE2 pattern once and runs anchored, searching or full matches on it. match, search
// and full differ only in the anchoring options they hand to run. run borrows a match block of 64
// pairs belonging to the calling thread, so one Pattern can be shared by several threads without
// locking. It turns the result's offset vector into a PatternMatch in which every group unset by
// PCRE2 holds npos.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "common/pcre_pattern.hpp"

#include <pcre2.h>

#include <memory>
#include <stdexcept>
#include <string>

namespace vexo::text {

namespace {

// Pair 0 holds the whole match, so a block of 64 pairs serves up to 63 capture groups.
constexpr uint32_t kSharedBlockPairs = 64;

// One match block per thread, large enough for every pattern with up to 63 groups.
pcre2_match_data* thread_block() {
    struct Block {
        pcre2_match_data* data = pcre2_match_data_create(kSharedBlockPairs, nullptr);
        ~Block() { pcre2_match_data_free(data); }
    };
    // Created at the thread's first match and freed by Block's destructor when the thread ends.
    thread_local Block block;
    return block.data;
}

}  // namespace

Pattern::Pattern(std::string_view pattern, int flags, unsigned extra_options) : text_(!(flags & Bytes)) {
    uint32_t options = extra_options;
    // Without the Bytes flag the pattern works on UTF-8 characters, and \s and \w follow Unicode
    // properties.
    if (text_) options |= PCRE2_UTF | PCRE2_UCP;
    if (flags & Caseless) options |= PCRE2_CASELESS;
    if (flags & Verbose) options |= PCRE2_EXTENDED;
    int error = 0;
    PCRE2_SIZE offset = 0;
    code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), options, &error, &offset, nullptr);
    if (!code_) throw std::invalid_argument("bad pattern: " + std::string(pattern));
    pcre2_jit_compile(code_, PCRE2_JIT_COMPLETE);  // a failure leaves the interpreter, which is fine
    // Read once here so each run knows how many groups to report and whether the shared block is
    // large enough.
    pcre2_pattern_info(code_, PCRE2_INFO_CAPTURECOUNT, &group_count_);
}

Pattern::~Pattern() { pcre2_code_free(code_); }

int Pattern::group_number(const char* name) const {
    return pcre2_substring_number_from_name(code_, reinterpret_cast<PCRE2_SPTR>(name));
}

std::optional<PatternMatch> Pattern::run(std::string_view subject, std::size_t offset, unsigned options) const {
    std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> own(nullptr, pcre2_match_data_free);
    pcre2_match_data* data = thread_block();
    // A pattern with more groups than the shared block holds gets a block of its own, which the
    // unique_ptr frees when run returns.
    if (group_count_ + 1 > kSharedBlockPairs) {
        own.reset(pcre2_match_data_create_from_pattern(code_, nullptr));
        data = own.get();
    }
    if (text_) options |= PCRE2_NO_UTF_CHECK;
    int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), offset, options, data,
                         nullptr);
    if (rc < 0) return std::nullopt;
    PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data);
    PatternMatch m;
    m.begin = ovector[0];
    m.end = ovector[1];
    // Groups at or above rc did not take part in the match, nor did pairs PCRE2 left unset; both
    // get npos so that has() reports them absent.
    for (uint32_t i = 0; i <= group_count_; ++i) {
        if (static_cast<int>(i) < rc && ovector[2 * i] != PCRE2_UNSET)
            m.groups.emplace_back(ovector[2 * i], ovector[2 * i + 1]);
        else
            m.groups.emplace_back(std::string_view::npos, std::string_view::npos);
    }
    return m;
}

std::optional<PatternMatch> Pattern::match(std::string_view subject, std::size_t offset) const {
    // PCRE2_ANCHORED pins the start of the match to offset, as re.match does.
    return run(subject, offset, PCRE2_ANCHORED);
}

std::optional<PatternMatch> Pattern::search(std::string_view subject, std::size_t offset) const {
    return run(subject, offset, 0);
}

std::optional<PatternMatch> Pattern::full(std::string_view subject) const {
    // Anchoring both ends requires the match to cover the whole subject, as re.fullmatch does.
    return run(subject, 0, PCRE2_ANCHORED | PCRE2_ENDANCHORED);
}

}  // namespace vexo::text
