// XML files as "name: text" entries. The element walk of the host's tree reader visits an
// element's own text, then its tail, then its children: that is the order in which start tags
// occur, so the entries are written from one streaming pass without building a tree.
// Entities declared inside the document expand under expat's amplification guard; nothing
// outside the file is ever fetched.
#include <expat.h>
#include <iconv.h>

#include <cerrno>

#include <stdexcept>

#include "common/text.hpp"
#include "readers/labelled_read.hpp"
#include "readers/build_options.hpp"
#include "readers/charset.hpp"
#include "readers/extensions.hpp"
#include "readers/file_bytes.hpp"
#include "readers/flatten.hpp"
#include "readers/xml_namespaces.hpp"

namespace vexo::readers {

ReadResult read_xml(const std::string& path, const ReadContext& ctx);

namespace {

const Registration kReader{ReaderEntry{"read_xml", {".xml"}, &read_xml}};

// An element's name, text and tail as ranges of one shared buffer: each is written in one
// stretch (an element's text ends where its first child starts, a tail where the next tag does),
// so appending to the buffer keeps them whole without a string per element.
struct Span {
    std::size_t begin = 0, size = 0;
};
struct Element {
    Span name, text, tail;
};

struct Walk {
    XML_Parser parser = nullptr;
    std::uint64_t max_depth = 0;
    std::string buffer;
    std::vector<Element> elements;  // in start-tag order
    std::vector<std::size_t> open;
    NamespaceScope prefixes;  // declared namespace prefixes in scope, one frame per open element
    Span* target = nullptr;  // where character data goes now
    std::string refusal;
    bool encoding_declared = false;  // whether the XML declaration names an encoding

    void stop(std::string reason) {
        if (refusal.empty()) refusal = std::move(reason);
        XML_StopParser(parser, XML_FALSE);
    }

    void aim(Span* span) {
        target = span;
        if (span) span->begin = buffer.size();
    }

    // Whether a qualified name's prefix is declared in scope ("xml" always is).
    bool bound(std::string_view qualified) const {
        const auto colon = qualified.find(':');
        if (colon == std::string_view::npos) return true;
        const std::string_view prefix = qualified.substr(0, colon);
        return prefix == "xml" || prefix == "xmlns" || prefixes.lookup(prefix);
    }

    static void on_start(void* data, const XML_Char* name, const XML_Char** attributes) {
        auto& w = *static_cast<Walk*>(data);
        if (!w.refusal.empty()) return;
        if (w.open.size() >= w.max_depth)
            return w.stop("XML nesting deeper than " + std::to_string(w.max_depth) + " levels");
        w.prefixes.open();
        for (int i = 0; attributes[i]; i += 2) {
            const std::string_view key(attributes[i]);
            if (key.starts_with("xmlns:")) {
                if (!*attributes[i + 1]) return w.stop("unbound prefix in " + std::string(key));
                w.prefixes.declare(key.substr(6), attributes[i + 1]);
            }
        }
        std::string_view qualified(name);
        if (!w.bound(qualified)) return w.stop("unbound prefix: " + std::string(qualified));
        for (int i = 0; attributes[i]; i += 2)
            if (!w.bound(attributes[i])) return w.stop("unbound prefix: " + std::string(attributes[i]));
        const auto colon = qualified.find(':');
        if (colon != std::string_view::npos) qualified.remove_prefix(colon + 1);
        Element& e = w.elements.emplace_back();
        e.name = {w.buffer.size(), qualified.size()};
        w.buffer.append(qualified);
        w.open.push_back(w.elements.size() - 1);
        w.aim(&e.text);
    }

    static void on_end(void* data, const XML_Char*) {
        auto& w = *static_cast<Walk*>(data);
        if (!w.refusal.empty() || w.open.empty()) return;
        const std::size_t closed = w.open.back();
        w.open.pop_back();
        w.prefixes.close();
        // The root has no tail: text after it is not part of the document.
        w.aim(w.open.empty() ? nullptr : &w.elements[closed].tail);
    }

    static void on_text(void* data, const XML_Char* s, int len) {
        auto& w = *static_cast<Walk*>(data);
        if (!w.target) return;
        w.buffer.append(s, static_cast<std::size_t>(len));
        w.target->size += static_cast<std::size_t>(len);
    }

    static int on_external_entity(XML_Parser parser, const XML_Char*, const XML_Char*, const XML_Char*,
                                  const XML_Char*) {
        auto& w = *static_cast<Walk*>(XML_GetUserData(parser));
        if (w.refusal.empty()) w.refusal = "external entities are not read";
        return XML_STATUS_ERROR;
    }

    static void on_declaration(void* data, const XML_Char*, const XML_Char* encoding, int) {
        static_cast<Walk*>(data)->encoding_declared = encoding != nullptr;
    }

    static void on_skipped_entity(void* data, const XML_Char* name, int) {
        static_cast<Walk*>(data)->stop(std::string("undefined entity &") + name + ";");
    }
};

// Single-byte encodings beyond expat's own (windows-1252, ISO-8859-15, KOI8-R, ...), as the
// host's parser accepts them through its codecs: a byte-to-character table made with iconv.
// Multi-byte encodings stay unsupported and end in the "unknown encoding" failure.
int on_unknown_encoding(void*, const XML_Char* name, XML_Encoding* info) {
    if (!is_charset_name(name)) return XML_STATUS_ERROR;
    iconv_t cd = iconv_open("UTF-32LE", name);
    if (cd == reinterpret_cast<iconv_t>(-1)) return XML_STATUS_ERROR;
    bool single_byte = true;
    for (int byte = 0; byte < 256; ++byte) {
        char in = static_cast<char>(byte);
        char out[8];
        char* in_ptr = &in;
        char* out_ptr = out;
        std::size_t in_left = 1, out_left = sizeof out;
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
        const std::size_t rc = iconv(cd, &in_ptr, &in_left, &out_ptr, &out_left);
        if (rc == static_cast<std::size_t>(-1)) {
            if (errno == EINVAL) single_byte = false;  // a lead byte of a longer sequence
            info->map[byte] = -1;
            continue;
        }
        if (sizeof out - out_left != 4) {
            info->map[byte] = -1;
            continue;
        }
        const auto* u = reinterpret_cast<const unsigned char*>(out);
        info->map[byte] = static_cast<int>(u[0] | (u[1] << 8) | (u[2] << 16) | (u[3] << 24));
    }
    iconv_close(cd);
    if (!single_byte) return XML_STATUS_ERROR;
    info->data = nullptr;
    info->convert = nullptr;
    info->release = nullptr;
    return XML_STATUS_OK;
}

struct ParserHandle {
    XML_Parser parser;
    ~ParserHandle() {
        if (parser) XML_ParserFree(parser);
    }
};

std::string parse_error(XML_Parser parser) {
    return std::string(XML_ErrorString(XML_GetErrorCode(parser))) + ": line " +
           std::to_string(XML_GetCurrentLineNumber(parser)) + ", column " +
           std::to_string(XML_GetCurrentColumnNumber(parser));
}

// `encoding` overrides what the document declares (none: its mark or declaration, else UTF-8).
void parse_elements(const std::string& bytes, const Limits& limits, Walk& walk, const char* encoding = nullptr) {
    // Namespace resolution is ours (names need only their local part and a bound prefix):
    // expat's own namespace mode doubles the parse time.
    ParserHandle handle{XML_ParserCreate(encoding)};
    if (!handle.parser) throw std::runtime_error("cannot create XML parser");
    walk.parser = handle.parser;
    walk.max_depth = limits.xml_max_depth;
    XML_SetUserData(handle.parser, &walk);
    XML_SetElementHandler(handle.parser, &Walk::on_start, &Walk::on_end);
    XML_SetCharacterDataHandler(handle.parser, &Walk::on_text);
    XML_SetExternalEntityRefHandler(handle.parser, &Walk::on_external_entity);
    XML_SetSkippedEntityHandler(handle.parser, &Walk::on_skipped_entity);
    XML_SetXmlDeclHandler(handle.parser, &Walk::on_declaration);
    XML_SetParamEntityParsing(handle.parser, XML_PARAM_ENTITY_PARSING_NEVER);
    XML_SetUnknownEncodingHandler(handle.parser, &on_unknown_encoding, nullptr);
    constexpr std::size_t kPiece = 1 << 30;  // XML_Parse takes an int length
    std::size_t offset = 0;
    do {
        const std::size_t n = std::min(kPiece, bytes.size() - offset);
        const bool last = offset + n == bytes.size();
        if (XML_Parse(handle.parser, bytes.data() + offset, static_cast<int>(n), last) == XML_STATUS_ERROR) {
            if (!walk.refusal.empty()) throw std::runtime_error(walk.refusal);
            throw std::runtime_error(parse_error(handle.parser));
        }
        offset += n;
    } while (offset < bytes.size());
}

// The document parsed in its own encoding. One that names none (no mark, no encoding in its XML
// declaration) and is not the UTF-8 that XML then means is read as the text reader reads such
// bytes (the one decision: UTF-16 by its NULs, UTF-8 with a stray byte, windows-1252) instead
// of giving no text at all.
void parse_document(const std::string& bytes, const Limits& limits, Walk& walk) {
    walk.elements.reserve(bytes.size() / 64);
    walk.buffer.reserve(bytes.size());
    try {
        parse_elements(bytes, limits, walk);
    } catch (const std::runtime_error&) {
        if (walk.encoding_declared || !walk.refusal.empty() || byte_order_mark(bytes)) throw;
        const std::string text = decode_text(bytes).text;
        if (text == bytes) throw;  // UTF-8 already: the failure is the document's own
        walk = Walk{};
        parse_elements(text, limits, walk, "UTF-8");
    }
}

ReadResult read_xml_guarded(const std::string& path, const ReadContext& ctx) {
    const std::string bytes = file_bytes_or_throw(path, ctx.limits.max_file_bytes);
    Walk walk;
    parse_document(bytes, ctx.limits, walk);
    const std::string_view buffer = walk.buffer;
    auto view = [&buffer](const Span& span) { return buffer.substr(span.begin, span.size); };
    std::string out;
    bool any = false;
    for (const Element& e : walk.elements) {
        const std::string_view text = trimmed(view(e.text));
        if (!text.empty()) {
            if (any) out.push_back('\n');
            any = true;
            out += view(e.name);
            out += ": ";
            out += text;
        }
        const std::string_view tail = trimmed(view(e.tail));
        if (!tail.empty()) {
            if (any) out.push_back('\n');
            any = true;
            out += tail;
        }
    }
    return {std::move(out), "xml"};
}

}  // namespace

ReadResult read_xml(const std::string& path, const ReadContext& ctx) {
    return labelled_read("xml", [&] { return read_xml_guarded(path, ctx); });
}

}  // namespace vexo::readers
