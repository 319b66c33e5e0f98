/*
 * Parses an XML document with expat into a flat vector of elements that point at each other by
 * index, keeping character data as text and tail the way ElementTree does. The constructor wires a
 * Builder's static callbacks into the parser. on_start appends each element and links it under the
 * innermost open one, on_end pops the open stack, and on_text routes character data to the open
 * element's text or to its last child's tail. An entity declaration, or nesting past the depth
 * limit, stops the parser, and that reason is thrown in place of expat's own error. Built without
 * expat, construction always throws.
 */
#include "readers/xml_tree.hpp"

#include <algorithm>

#include "readers/build_options.hpp"

#if VEXO_HAVE_EXPAT
#include <expat.h>
#endif

namespace vexo::readers {

// Linear scan in stored order, so the first pair whose name matches wins. Namespaced attributes
// must be asked for in their "{uri}local" form.
const std::string* XmlTree::attribute(const XmlElement& element, std::string_view name) {
    for (const auto& [key, value] : element.attributes) {
        if (key == name) return &value;
    }
    return nullptr;
}

// Only direct children are searched, through the index list in document order. A deeper element of
// the same name is never returned.
const XmlElement* XmlTree::child(const XmlElement& element, std::string_view name) const {
    for (int index : element.children) {
        if (elements_[index].name == name) return &elements_[index];
    }
    return nullptr;
}

#if VEXO_HAVE_EXPAT

namespace {

// expat joins namespace and local name with this separator; it becomes "{uri}local".
constexpr char kNamespaceSeparator = '\x01';

// With the separator set, expat passes "uri\x01local" for a namespaced name. That becomes
// "{uri}local", and a name without the separator is returned unchanged.
std::string element_name(const XML_Char* raw) {
    std::string name(raw);
    const auto sep = name.find(kNamespaceSeparator);
    if (sep == std::string::npos) return name;
    return "{" + name.substr(0, sep) + "}" + name.substr(sep + 1);
}

// Holds the tree's element vector by reference, so parsing fills the XmlTree directly. open
// mirrors the stack of unclosed tags.
struct Builder {
    XML_Parser parser;
    std::vector<XmlElement>& elements;
    std::uint64_t max_depth;
    std::vector<int> open;  // indices of the open elements, innermost last
    std::string refusal;    // set when the builder stops the parser itself

    // Only the first reason is kept. Stopping without resume makes the pending XML_Parse return an
    // error, which the constructor reports using this reason.
    void stop(std::string reason) {
        if (refusal.empty()) refusal = std::move(reason);
        XML_StopParser(parser, XML_FALSE);
    }

    static void on_start(void* data, const XML_Char* name, const XML_Char** attributes) {
        auto& b = *static_cast<Builder*>(data);
        // The check runs before the element is added. With max_depth 2, the root (open size 0) and
        // its child (size 1) are kept and a grandchild (size 2) stops the parse.
        if (b.open.size() >= b.max_depth) {
            return b.stop("XML nesting deeper than " + std::to_string(b.max_depth) + " levels");
        }
        XmlElement element;
        element.name = element_name(name);
        // expat gives attributes as a null-terminated array of name, value pairs, so the loop
        // steps by two. Names go through the same "{uri}local" rule as elements.
        for (int i = 0; attributes[i]; i += 2) element.attributes.emplace_back(element_name(attributes[i]), attributes[i + 1]);
        element.parent = b.open.empty() ? -1 : b.open.back();
        // The index is taken before push_back so the parent's child list can name the element
        // before it exists. The parent is reached through the vector before the push that may
        // reallocate it.
        const int index = static_cast<int>(b.elements.size());
        if (element.parent >= 0) b.elements[element.parent].children.push_back(index);
        b.elements.push_back(std::move(element));
        b.open.push_back(index);
    }

    static void on_end(void* data, const XML_Char*) { static_cast<Builder*>(data)->open.pop_back(); }

    // Follows ElementTree's split: for <a>x<b/>y</a>, "x" becomes a's text and "y" becomes b's
    // tail. expat may deliver one run in several calls, so each piece is appended.
    static void on_text(void* data, const XML_Char* s, int len) {
        auto& b = *static_cast<Builder*>(data);
        // Character data with no open element has nowhere to go and is dropped.
        if (b.open.empty()) return;
        XmlElement& current = b.elements[b.open.back()];
        if (current.children.empty()) {
            current.text.append(s, len);
        } else {
            b.elements[current.children.back()].tail.append(s, len);
        }
    }

    // Untrusted documents never need entities; refusing their declarations rules out both
    // external entities and expansion bombs.
    static void on_entity_declaration(void* data, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                                      const XML_Char*, const XML_Char*, const XML_Char*) {
        static_cast<Builder*>(data)->stop("XML entity declarations are not allowed");
    }
};

// Frees the parser on every way out of the constructor, including each throw below.
struct ParserHandle {
    XML_Parser parser;
    ~ParserHandle() { XML_ParserFree(parser); }
};

}  // namespace

XmlTree::XmlTree(std::string_view document, const Limits& limits) {
    // Passing the separator makes expat report namespaced names joined by it, which element_name
    // then rewrites.
    ParserHandle handle{XML_ParserCreateNS(nullptr, kNamespaceSeparator)};
    if (!handle.parser) throw XmlError("cannot create XML parser");
    Builder builder{handle.parser, elements_, limits.xml_max_depth, {}, {}};
    XML_SetUserData(handle.parser, &builder);
    XML_SetElementHandler(handle.parser, &Builder::on_start, &Builder::on_end);
    XML_SetCharacterDataHandler(handle.parser, &Builder::on_text);
    XML_SetEntityDeclHandler(handle.parser, &Builder::on_entity_declaration);
    // Parameter entities are never parsed, so an external DTD subset is never loaded.
    XML_SetParamEntityParsing(handle.parser, XML_PARAM_ENTITY_PARSING_NEVER);
    // Feed in pieces: XML_Parse takes an int length.
    constexpr std::size_t kPiece = 1 << 30;
    std::size_t offset = 0;
    // The body runs at least once, so an empty document still reaches expat with the final flag
    // set.
    do {
        const std::size_t n = std::min(kPiece, document.size() - offset);
        // Only the piece that reaches the end of the document is passed as final, which lets expat
        // check that every tag was closed.
        const bool last = offset + n == document.size();
        if (XML_Parse(handle.parser, document.data() + offset, static_cast<int>(n), last) == XML_STATUS_ERROR) {
            // A stop from the builder also surfaces here as an error, so its own reason is
            // reported before expat's generic message.
            if (!builder.refusal.empty()) throw XmlError(builder.refusal);
            throw XmlError(std::string(XML_ErrorString(XML_GetErrorCode(handle.parser))) + ": line " +
                           std::to_string(XML_GetCurrentLineNumber(handle.parser)) + ", column " +
                           std::to_string(XML_GetCurrentColumnNumber(handle.parser)));
        }
        offset += n;
    } while (offset < document.size());
    // A fallback that keeps root() from ever reading an empty vector.
    if (elements_.empty()) throw XmlError("no element found: line 1, column 0");
}

#else

// Every construction fails in a build without expat, so callers always see XmlError.
XmlTree::XmlTree(std::string_view, const Limits&) { throw XmlError("built without expat"); }

#endif

}  // namespace vexo::readers
