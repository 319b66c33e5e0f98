#include "gateway/tool_steps.hpp"

#include <algorithm>

#include "gateway/gateway.hpp"

namespace vexo::gateway {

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

void require_utf8(const std::optional<std::vector<TextArg>>& args, const char* what) {
    if (!args) return;
    for (const TextArg& arg : *args) require_utf8(arg, what);
}

std::optional<std::string> optional_text(const TextArg& arg, const char* what) {
    require_utf8(arg, what);
    if (arg.kind == TextArg::Kind::NotText) throw ArgumentTypeError(std::string(what) + " must be text");
    if (arg.kind == TextArg::Kind::Null) return std::nullopt;
    return arg.text;
}

std::optional<std::vector<std::string>> optional_texts(const std::optional<std::vector<TextArg>>& args,
                                                       const char* what) {
    if (!args) return std::nullopt;
    require_utf8(args, what);
    std::vector<std::string> out;
    for (const TextArg& arg : *args) {
        if (!arg.is_text()) throw ArgumentTypeError(std::string(what) + " must be text");
        out.push_back(arg.text);
    }
    return out;
}

long long bounded(CountArg count, long long most, const char* what) {
    if (!count.integer) throw ArgumentTypeError(std::string(what) + " must be an integer");
    return std::min(count.value, most);
}

}  // namespace vexo::gateway
