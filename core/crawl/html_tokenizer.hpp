// An event-driven HTML tokenizer with the events of Python's html.parser (character references
// converted in text and attribute values, script and style content as raw text, a self-closing
// tag as a start and an end event, comments and declarations reported to no handler), fed one
// whole document and never told that the input has ended: an unfinished tag or character
// reference at the very end is held back, as that parser holds it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vexo::crawl {

struct HtmlAttribute {
    std::string name;                  // lower-cased
    std::optional<std::string> value;  // absent for an attribute written without one
};

class HtmlHandler {
public:
    virtual ~HtmlHandler() = default;
    virtual void start_tag(const std::string& tag, const std::vector<HtmlAttribute>& attributes) {}
    virtual void end_tag(const std::string& tag) {}
    virtual void text(std::string_view data) {}
};

// Feeds the document (valid UTF-8) to the handler. Returns false when tokenizing stopped on
// malformed markup that the host parser raises on (an unknown marked section); what was
// delivered before stands.
bool tokenize_html(std::string_view document, HtmlHandler& handler);

}  // namespace vexo::crawl
