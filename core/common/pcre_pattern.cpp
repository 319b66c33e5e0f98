#define PCRE2_CODE_UNIT_WIDTH 8
#include "common/pcre_pattern.hpp"

#include <pcre2.h>

#include <memory>
#include <stdexcept>
#include <string>

namespace vexo::text {

Pattern::Pattern(std::string_view pattern, int flags) : text_(!(flags & Bytes)) {
    uint32_t options = 0;
    if (text_) options |= PCRE2_UTF | PCRE2_UCP;
    if (flags & Caseless) options |= PCRE2_CASELESS;
    if (flags & Verbose) options |= PCRE2_EXTENDED;
    int error = 0;
    PCRE2_SIZE offset = 0;
    code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), options, &error, &offset, nullptr);
    if (!code_) throw std::invalid_argument("bad pattern: " + std::string(pattern));
    pcre2_jit_compile(code_, PCRE2_JIT_COMPLETE);  // a failure leaves the interpreter, which is fine
}

Pattern::~Pattern() { pcre2_code_free(code_); }

std::optional<PatternMatch> Pattern::run(std::string_view subject, std::size_t offset, bool anchored) const {
    std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> data(
        pcre2_match_data_create_from_pattern(code_, nullptr), pcre2_match_data_free);
    uint32_t options = anchored ? PCRE2_ANCHORED : 0;
    if (text_) options |= PCRE2_NO_UTF_CHECK;
    int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), offset, options,
                         data.get(), nullptr);
    if (rc < 0) return std::nullopt;
    PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data.get());
    uint32_t pairs = pcre2_get_ovector_count(data.get());
    PatternMatch m;
    m.start = ovector[0];
    m.end = ovector[1];
    for (uint32_t i = 0; i < pairs; ++i) {
        if (ovector[2 * i] == PCRE2_UNSET)
            m.groups.emplace_back(std::string_view::npos, std::string_view::npos);
        else
            m.groups.emplace_back(ovector[2 * i], ovector[2 * i + 1]);
    }
    return m;
}

std::optional<PatternMatch> Pattern::match(std::string_view subject, std::size_t offset) const {
    return run(subject, offset, true);
}

std::optional<PatternMatch> Pattern::search(std::string_view subject, std::size_t offset) const {
    return run(subject, offset, false);
}

}  // namespace vexo::text
