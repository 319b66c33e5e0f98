// XML for untrusted documents as a stream of events, over expat: entity declarations are refused
// (no external entities, no expansion bombs) and nesting is bounded. Names are "{uri}local" for
// namespaced elements and attributes, "local" otherwise, as ElementTree writes them; namespace
// declarations are not reported as attributes. No tree is built: a reader keeps what it needs of
// the events, so a document of millions of empty elements costs its parse and nothing more.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "readers/context.hpp"

namespace vexo::readers {

struct XmlError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

using XmlAttributes = std::vector<std::pair<std::string_view, std::string_view>>;

// Receives parse events; the views are valid during the call only.
class XmlHandler {
public:
    virtual ~XmlHandler() = default;
    virtual void start(std::string_view name, const XmlAttributes& attributes) = 0;
    virtual void end() = 0;
    virtual void text(std::string_view data) = 0;
};

// Streams the document's events to the handler. Throws XmlError with the parser's message and
// position when the document is malformed or refused.
void parse_xml(std::string_view document, const Limits& limits, XmlHandler& handler);

// The same, for a document that arrives in pieces (inflated from a package, say), so that it is
// never held whole: feed() each piece in order, then finish().
class XmlPieceParser {
public:
    XmlPieceParser(const Limits& limits, XmlHandler& handler);
    ~XmlPieceParser();
    XmlPieceParser(const XmlPieceParser&) = delete;
    XmlPieceParser& operator=(const XmlPieceParser&) = delete;

    void feed(std::string_view piece);
    void finish();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Whether a resolved name ("{uri}local") is `local` in the namespace written as "{uri}", without
// building the name.
inline bool is_qualified(std::string_view name, std::string_view ns, std::string_view local) {
    return name.size() == ns.size() + local.size() && name.starts_with(ns) && name.ends_with(local);
}

// The value of an attribute among the event's attributes, or nullptr.
const std::string_view* find_attribute(const XmlAttributes& attributes, std::string_view name);

}  // namespace vexo::readers
