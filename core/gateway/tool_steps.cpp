/*
 * Implements the shared argument checks and the message of ServiceFailure. required_text checks in
 * a fixed order: null gives the blank refusal, a value that is not text gives a type error, text
 * with no UTF-8 form gives a named refusal, and only-whitespace text gives the blank refusal.
 */
#include "gateway/tool_steps.hpp"

#include <algorithm>

#include "gateway/gateway.hpp"

namespace vexo::gateway {

// For example, ("Timeout", "slow") gives what() "Timeout: slow"; an empty message gives "Timeout".
ServiceFailure::ServiceFailure(std::string kind_, std::string message_, std::exception_ptr original_)
    : std::runtime_error(message_.empty() ? kind_ : kind_ + ": " + message_),
      kind(std::move(kind_)),
      message(std::move(message_)),
      original(std::move(original_)) {}

const std::string& required_text(const TextArg& arg, const char* blank, const char* what) {
    if (arg.kind == TextArg::Kind::Null) throw ToolError(blank);
    if (arg.kind == TextArg::Kind::NotText) throw ArgumentTypeError("expected text");
    require_utf8(arg, what);
    if (is_blank(arg.text)) throw ToolError(blank);
    return arg.text;
}

void require_utf8(const TextArg& arg, const char* what) {
    if (arg.kind == TextArg::Kind::NoUtf8) throw ToolError(invalid_text_message(what));
}

long long bounded(CountArg count, long long most, const char* what) {
    if (!count.integer) throw ArgumentTypeError(std::string(what) + " must be an integer");
    // Counts are cut only from above: zero and negative counts pass through unchanged.
    return std::min(count.value, most);
}

}  // namespace vexo::gateway
