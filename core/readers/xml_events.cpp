/*
 * Turns expat's callbacks into XmlHandler events with namespace-resolved names. XmlPieceParser
 * owns an expat parser and an EventDriver that is registered as its user data. feed passes bytes
 * to expat, which calls the driver's static handlers; those resolve names through the driver's
 * NameResolver and then call the handler. When the driver refuses input, it records a reason and
 * stops expat, and parse turns the error status into an XmlError carrying that reason, or else
 * expat's message and position. finish must follow the last feed.
 */
#include "readers/xml_events.hpp"

#include <algorithm>
#include "readers/build_options.hpp"
#include "readers/xml_namespaces.hpp"

#if VEXO_HAVE_EXPAT
#include <expat.h>
#endif

namespace vexo::readers {

// Linear scan that returns the first attribute whose resolved name matches. The pointer aims into
// the vector, so it is valid only while that vector is unchanged.
const std::string_view* find_attribute(const XmlAttributes& attributes, std::string_view name) {
    for (const auto& [key, value] : attributes) {
        if (key == name) return &value;
    }
    return nullptr;
}

#if VEXO_HAVE_EXPAT

namespace {

struct EventDriver {
    XML_Parser parser;
    XmlHandler& handler;
    std::uint64_t max_depth;
    NameResolver names;
    std::vector<bool> reported;  // per open element, whether the handler saw its start
    XmlAttributes attributes;
    std::string refusal;  // set when the driver stops the parser itself

    // Keeps the first reason only. A refused start can still be followed by callbacks, such as its
    // end, that call stop again.
    void stop(std::string reason) {
        if (refusal.empty()) refusal = std::move(reason);
        XML_StopParser(parser, XML_FALSE);
    }

    // An unbound prefix both returns nullptr and stops the parser, so callers need only return on
    // nullptr.
    const std::string* resolve(std::string_view qualified, bool element) {
        const std::string* name = names.resolve(qualified, element);
        if (!name) stop("unbound prefix in " + std::string(qualified));
        return name;
    }

    // Declarations are consumed by open_frame and left out of the attributes the handler sees.
    static bool is_declaration(std::string_view key) { return key == "xmlns" || key.starts_with("xmlns:"); }

    // Every start opens a frame, a refused one too (without its declarations): expat still
    // reports the end of an empty element whose start was refused, and that end must close the
    // element's own frame, not its parent's.
    void open_frame(const XML_Char** declarations) {
        names.scope().open();
        reported.push_back(false);
        // declarations is expat's null-terminated name/value array. A null array means a refused
        // start that opens a frame with no bindings.
        for (int i = 0; declarations && declarations[i]; i += 2) {
            const std::string_view key = declarations[i];
            if (key == "xmlns") names.scope().declare("", declarations[i + 1]);
            else if (key.starts_with("xmlns:")) names.scope().declare(key.substr(6), declarations[i + 1]);
        }
    }

    static void on_start(void* data, const XML_Char* name, const XML_Char** raw_attributes) {
        auto& d = *static_cast<EventDriver*>(data);
        // Depth is the number of open frames. With max_depth 3, a fourth nested start finds size 3
        // and is refused.
        if (d.reported.size() >= d.max_depth) {
            d.open_frame(nullptr);
            return d.stop("XML nesting deeper than " + std::to_string(d.max_depth) + " levels");
        }
        d.open_frame(raw_attributes);
        // The element's name is resolved after its own declarations are in scope, so <a:x
        // xmlns:a="u"> gives "{u}x".
        const std::string* element = d.resolve(name, true);
        if (!element) return;
        // The vector is reused on every start. Its views point at names owned by the resolver and
        // at expat's values, so they are valid only during the call.
        d.attributes.clear();
        for (int i = 0; raw_attributes[i]; i += 2) {
            if (is_declaration(raw_attributes[i])) continue;
            const std::string* key = d.resolve(raw_attributes[i], false);
            // Returning here leaves reported false, so the handler hears neither this start nor
            // its end.
            if (!key) return;
            d.attributes.emplace_back(*key, raw_attributes[i + 1]);
        }
        d.handler.start(*element, d.attributes);
        // Set only after start has been delivered, so on_end calls end for exactly these elements.
        d.reported.back() = true;
    }

    static void on_end(void* data, const XML_Char*) {
        auto& d = *static_cast<EventDriver*>(data);
        // The handler hears only ends of the starts it heard.
        if (d.reported.empty()) return;
        if (d.reported.back()) d.handler.end();
        d.names.scope().close();
        d.reported.pop_back();
    }

    static void on_text(void* data, const XML_Char* s, int len) {
        // Once a refusal is recorded, text is dropped, so the handler gets nothing past the point
        // of refusal.
        if (!static_cast<EventDriver*>(data)->refusal.empty()) return;
        static_cast<EventDriver*>(data)->handler.text(std::string_view(s, static_cast<std::size_t>(len)));
    }

    // Untrusted documents never need entities; refusing their declarations rules out both
    // external entities and expansion bombs.
    static void on_entity_declaration(void* data, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                                      const XML_Char*, const XML_Char*, const XML_Char*) {
        // Any entity declaration stops the parse, whether internal or external.
        static_cast<EventDriver*>(data)->stop("XML entity declarations are not allowed");
    }
};

struct ParserHandle {
    XML_Parser parser;
    ~ParserHandle() { XML_ParserFree(parser); }
};

}  // namespace

struct XmlPieceParser::Impl {
    // handle is declared first so it is constructed before driver, whose initializer copies
    // handle.parser.
    ParserHandle handle;
    EventDriver driver;

    Impl(const Limits& limits, XmlHandler& handler)
        : handle{XML_ParserCreate(nullptr)}, driver{handle.parser, handler, limits.xml_max_depth, {}, {}, {}, {}} {
        if (!handle.parser) throw XmlError("cannot create XML parser");
        XML_SetUserData(handle.parser, &driver);
        XML_SetElementHandler(handle.parser, &EventDriver::on_start, &EventDriver::on_end);
        XML_SetCharacterDataHandler(handle.parser, &EventDriver::on_text);
        XML_SetEntityDeclHandler(handle.parser, &EventDriver::on_entity_declaration);
        // Parameter entities are never parsed, so no external DTD subset is read.
        XML_SetParamEntityParsing(handle.parser, XML_PARAM_ENTITY_PARSING_NEVER);
    }

    void parse(const char* data, std::size_t size, bool last) {
        // OK and suspended statuses return. On error, the driver's refusal wins over expat's code,
        // which would only say the parse was stopped.
        if (XML_Parse(handle.parser, data, static_cast<int>(size), last) != XML_STATUS_ERROR) return;
        if (!driver.refusal.empty()) throw XmlError(driver.refusal);
        throw XmlError(std::string(XML_ErrorString(XML_GetErrorCode(handle.parser))) + ": line " +
                       std::to_string(XML_GetCurrentLineNumber(handle.parser)) + ", column " +
                       std::to_string(XML_GetCurrentColumnNumber(handle.parser)));
    }
};

XmlPieceParser::XmlPieceParser(const Limits& limits, XmlHandler& handler)
    : impl_(std::make_unique<Impl>(limits, handler)) {}
XmlPieceParser::~XmlPieceParser() = default;

void XmlPieceParser::feed(std::string_view piece) {
    // Fed in pieces: XML_Parse takes an int length.
    constexpr std::size_t kPiece = 1 << 30;
    for (std::size_t offset = 0; offset < piece.size(); offset += kPiece)
        impl_->parse(piece.data() + offset, std::min(kPiece, piece.size() - offset), false);
}

// An empty final call lets expat report an unclosed element or a missing root.
void XmlPieceParser::finish() { impl_->parse(nullptr, 0, true); }

void parse_xml(std::string_view document, const Limits& limits, XmlHandler& handler) {
    XmlPieceParser parser(limits, handler);
    parser.feed(document);
    parser.finish();
}

#else

struct XmlPieceParser::Impl {};
// Without expat, construction throws, so feed and finish are never reached on a live object.
XmlPieceParser::XmlPieceParser(const Limits&, XmlHandler&) { throw XmlError("built without expat"); }
XmlPieceParser::~XmlPieceParser() = default;
void XmlPieceParser::feed(std::string_view) {}
void XmlPieceParser::finish() {}
void parse_xml(std::string_view, const Limits&, XmlHandler&) { throw XmlError("built without expat"); }

#endif

}  // namespace vexo::readers
