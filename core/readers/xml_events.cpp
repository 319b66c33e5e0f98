#include "readers/xml_events.hpp"

#include <algorithm>
#include <unordered_map>

#include "readers/build_options.hpp"

#if VEXO_HAVE_EXPAT
#include <expat.h>
#endif

namespace vexo::readers {

const std::string_view* find_attribute(const XmlAttributes& attributes, std::string_view name) {
    for (const auto& [key, value] : attributes) {
        if (key == name) return &value;
    }
    return nullptr;
}

#if VEXO_HAVE_EXPAT

namespace {

constexpr std::string_view kXmlNamespace = "http://www.w3.org/XML/1998/namespace";

// Namespace prefixes in scope and the "{uri}local" form of qualified names. expat's own
// namespace mode costs twice the parse time; documents declare their prefixes once at the root,
// so resolved names are cached until a declaration changes the bindings.
class Namespaces {
public:
    // Adds the element's declarations to the scope; returns how many it added.
    std::size_t declare(const XML_Char** attributes) {
        std::size_t added = 0;
        for (int i = 0; attributes[i]; i += 2) {
            const std::string_view key = attributes[i];
            if (key == "xmlns") {
                bindings_.emplace_back("", attributes[i + 1]);
            } else if (key.starts_with("xmlns:")) {
                bindings_.emplace_back(std::string(key.substr(6)), attributes[i + 1]);
            } else {
                continue;
            }
            ++added;
        }
        if (added) forget_resolved();
        return added;
    }

    void release(std::size_t count) {
        if (!count) return;
        bindings_.resize(bindings_.size() - count);
        forget_resolved();
    }

    static bool is_declaration(std::string_view key) { return key == "xmlns" || key.starts_with("xmlns:"); }

    // The resolved name (stable until the bindings change); element names take the default
    // namespace, attribute names do not. Returns nullptr for an undeclared prefix.
    const std::string* resolve(std::string_view qualified, bool element) {
        // Runs of one name (rows, cells, paragraphs, their one attribute) skip the lookup.
        Last& last = last_[element];
        if (last.name && last.qualified == qualified) return last.name;
        const std::string* name = lookup_resolved(qualified, element);
        if (name) {
            last.name = name;
            last.qualified.assign(qualified);
        }
        return name;
    }

private:
    struct Last {
        const std::string* name = nullptr;
        std::string qualified;
    };

    void forget_resolved() {
        resolved_.clear();
        last_[0].name = last_[1].name = nullptr;
    }

    const std::string* lookup_resolved(std::string_view qualified, bool element) {
        key_.assign(element ? "E" : "A");
        key_.append(qualified);
        const auto found = resolved_.find(key_);
        if (found != resolved_.end()) return &found->second;
        const auto colon = qualified.find(':');
        const bool prefixed = colon != std::string_view::npos;
        const std::string_view prefix = prefixed ? qualified.substr(0, colon) : std::string_view();
        const std::string_view local = prefixed ? qualified.substr(colon + 1) : qualified;
        std::string uri;
        if (prefix == "xml" && prefixed) {
            uri = kXmlNamespace;
        } else if (prefixed || element) {
            const std::string* bound = lookup(prefix);
            if (!bound && prefixed) return nullptr;
            if (bound) uri = *bound;
        }
        std::string name = uri.empty() ? std::string(local) : "{" + uri + "}" + std::string(local);
        return &resolved_.emplace(key_, std::move(name)).first->second;
    }

    const std::string* lookup(std::string_view prefix) const {
        for (auto it = bindings_.rbegin(); it != bindings_.rend(); ++it) {
            if (it->first == prefix) return &it->second;
        }
        return nullptr;
    }

    std::vector<std::pair<std::string, std::string>> bindings_;
    std::unordered_map<std::string, std::string> resolved_;
    std::string key_;
    Last last_[2];  // the last name resolved, for attributes [0] and elements [1]
};

struct EventDriver {
    XML_Parser parser;
    XmlHandler& handler;
    std::uint64_t max_depth;
    Namespaces namespaces;
    std::vector<std::size_t> declared;  // per open element, how many bindings it added
    std::vector<bool> reported;         // per open element, whether the handler saw its start
    XmlAttributes attributes;
    std::string refusal;  // set when the driver stops the parser itself

    void stop(std::string reason) {
        if (refusal.empty()) refusal = std::move(reason);
        XML_StopParser(parser, XML_FALSE);
    }

    const std::string* resolve(std::string_view qualified, bool element) {
        const std::string* name = namespaces.resolve(qualified, element);
        if (!name) stop("unbound prefix in " + std::string(qualified));
        return name;
    }

    static void on_start(void* data, const XML_Char* name, const XML_Char** raw_attributes) {
        auto& d = *static_cast<EventDriver*>(data);
        if (d.declared.size() >= d.max_depth) {
            return d.stop("XML nesting deeper than " + std::to_string(d.max_depth) + " levels");
        }
        d.declared.push_back(d.namespaces.declare(raw_attributes));
        d.reported.push_back(false);
        const std::string* element = d.resolve(name, true);
        if (!element) return;
        d.attributes.clear();
        for (int i = 0; raw_attributes[i]; i += 2) {
            if (Namespaces::is_declaration(raw_attributes[i])) continue;
            const std::string* key = d.resolve(raw_attributes[i], false);
            if (!key) return;
            d.attributes.emplace_back(*key, raw_attributes[i + 1]);
        }
        d.handler.start(*element, d.attributes);
        d.reported.back() = true;
    }

    static void on_end(void* data, const XML_Char*) {
        auto& d = *static_cast<EventDriver*>(data);
        // expat still reports the end of an element whose start the driver refused (an empty
        // element after a stop); the handler hears only ends of the starts it heard.
        if (d.declared.empty()) return;
        if (d.reported.back()) d.handler.end();
        d.namespaces.release(d.declared.back());
        d.declared.pop_back();
        d.reported.pop_back();
    }

    static void on_text(void* data, const XML_Char* s, int len) {
        if (!static_cast<EventDriver*>(data)->refusal.empty()) return;
        static_cast<EventDriver*>(data)->handler.text(std::string_view(s, static_cast<std::size_t>(len)));
    }

    // Untrusted documents never need entities; refusing their declarations rules out both
    // external entities and expansion bombs.
    static void on_entity_declaration(void* data, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                                      const XML_Char*, const XML_Char*, const XML_Char*) {
        static_cast<EventDriver*>(data)->stop("XML entity declarations are not allowed");
    }
};

struct ParserHandle {
    XML_Parser parser;
    ~ParserHandle() { XML_ParserFree(parser); }
};

}  // namespace

struct XmlPieceParser::Impl {
    ParserHandle handle;
    EventDriver driver;

    Impl(const Limits& limits, XmlHandler& handler)
        : handle{XML_ParserCreate(nullptr)}, driver{handle.parser, handler, limits.xml_max_depth, {}, {}, {}, {}, {}} {
        if (!handle.parser) throw XmlError("cannot create XML parser");
        XML_SetUserData(handle.parser, &driver);
        XML_SetElementHandler(handle.parser, &EventDriver::on_start, &EventDriver::on_end);
        XML_SetCharacterDataHandler(handle.parser, &EventDriver::on_text);
        XML_SetEntityDeclHandler(handle.parser, &EventDriver::on_entity_declaration);
        XML_SetParamEntityParsing(handle.parser, XML_PARAM_ENTITY_PARSING_NEVER);
    }

    void parse(const char* data, std::size_t size, bool last) {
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

void XmlPieceParser::finish() { impl_->parse(nullptr, 0, true); }

void parse_xml(std::string_view document, const Limits& limits, XmlHandler& handler) {
    XmlPieceParser parser(limits, handler);
    parser.feed(document);
    parser.finish();
}

#else

struct XmlPieceParser::Impl {};
XmlPieceParser::XmlPieceParser(const Limits&, XmlHandler&) { throw XmlError("built without expat"); }
XmlPieceParser::~XmlPieceParser() = default;
void XmlPieceParser::feed(std::string_view) {}
void XmlPieceParser::finish() {}
void parse_xml(std::string_view, const Limits&, XmlHandler&) { throw XmlError("built without expat"); }

#endif

}  // namespace vexo::readers
