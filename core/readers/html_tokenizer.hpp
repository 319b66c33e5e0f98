// An event-driven HTML tokenizer with the events of Python's html.parser: character references
// converted in text and attribute values, script and style content as raw text (those elements
// exactly: a custom element named "style-box" is an ordinary one) up to the element's end tag,
// whose attributes or slash are ignored ("</script foo>" ends a script, as browsers and recent
// releases of that parser read it), a self-closing tag as a start and an end event, a comment
// ending at "-->" and an attribute value at its closing quote, as that parser and browsers read
// them. A start tag too large for the pattern matcher (a million attributes) is read to its real
// end by hand, quoted values and all: its attributes are never text. The crawler feeds it a page
// the way that parser is fed, and the readers a whole file (HtmlEnd).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vexo::readers {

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
    // The content of a script or style element, as it stands (no reference converted).
    virtual void raw_text(std::string_view data) { text(data); }
    // A comment, declaration, processing instruction or marked section: only that one stood here.
    virtual void other_markup() {}
};

// How the tokenizer takes the end of the document.
enum class HtmlEnd {
    // Never told that the input has ended, as the host parser is when only fed: an unfinished tag
    // or character reference at the very end, or the content of a script never closed, is held
    // back, and markup that parser raises on (an unknown marked section) stops tokenizing.
    held,
    // The document is whole, so markup that never ends is not markup: like a tag, it runs to the
    // next ">" (the text it hid before stays hidden, as it always was), and with no ">" after it,
    // the rest is text; an unknown marked section is such markup. A script or style element never
    // closed runs to the end of the document, all of it raw text (code, never words), as browsers
    // and the host parser when closed read it; so does a start tag too large to match that never
    // ends. A reference at the very end is converted.
    whole,
};

// Feeds the document (valid UTF-8) to the handler. Returns false when tokenizing stopped on
// malformed markup (HtmlEnd::held only); what was delivered before stands.
bool tokenize_html(std::string_view document, HtmlHandler& handler, HtmlEnd end = HtmlEnd::held);

}  // namespace vexo::readers
