// Core pieces of the readers that the Python tests reach only indirectly: picture headers on
// every truncation of real headers, UTF-8 validation, part-name resolution, XML events on refused
// documents, text with a byte-order mark, mail field names as GMime reads them.
#include "check.hpp"
#include <algorithm>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "common/utf8.hpp"
#include "ocr/passes.hpp"
#include "readers/mime_bounds.hpp"
#include "readers/mime_message.hpp"
#include "readers/picture_header.hpp"
#include "readers/plain_text.hpp"
#include "readers/charset.hpp"
#include "readers/xml_events.hpp"
#include "readers/xml_namespaces.hpp"
#include "readers/zip_package.hpp"

namespace {


std::string bytes(std::initializer_list<int> values) {
    std::string out;
    for (int v : values) out.push_back(static_cast<char>(v));
    return out;
}

void picture_headers() {
    using vexo::readers::read_picture_header;
    const std::string png = bytes({0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0, 13, 'I', 'H', 'D', 'R',
                                   0, 0, 1, 0x41, 0, 0, 0, 0x7B, 8, 2, 0, 0, 0});
    const std::string jpeg = bytes({0xFF, 0xD8, 0xFF, 0xE0, 0, 4, 'J', 'F', 0xFF, 0xFF, 0xC0, 0, 11, 8, 0, 0x7B,
                                    1, 0x41, 3, 1, 0x22, 0});
    const std::string gif = std::string("GIF89a") + bytes({0x41, 1, 0x7B, 0});
    const std::string tiff = std::string("II*\0", 4) + bytes({8, 0, 0, 0, 2, 0, 0, 1, 3, 0, 1, 0, 0, 0, 0x41, 1, 0,
                                                              0, 1, 1, 4, 0, 1, 0, 0, 0, 0x7B, 0, 0, 0});
    const std::string big_tiff = std::string("II+\0", 4) + bytes({8, 0, 0, 0, 16, 0, 0, 0, 0, 0, 0, 0}) +
                                bytes({2, 0, 0, 0, 0, 0, 0, 0}) +
                                bytes({0, 1, 16, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0x41, 1, 0, 0, 0, 0, 0, 0}) +
                                bytes({1, 1, 4, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0x7B, 0, 0, 0, 0, 0, 0, 0});
    for (const std::string* sample : {&png, &jpeg, &gif, &tiff, &big_tiff}) {
        const auto header = read_picture_header(*sample);
        check(header && header->width == 321 && header->height == 123 && header->decoded_pixels == 321 * 123,
              "full header gives 321x123");
        for (std::size_t n = 0; n < sample->size(); ++n) {
            const auto cut = read_picture_header(sample->substr(0, n));
            check(!cut || (cut->width > 0 && cut->height > 0), "a truncated header is refused or sane");
        }
    }
    // A GIF decodes its screen and every frame: 2 x 2, then frames of 300 x 200 and 10 x 10 (the
    // first with a local colour table, after an extension block), each with its data sub-blocks.
    const std::string frames = std::string("GIF89a") + bytes({2, 0, 2, 0, 0x80, 0, 0}) + std::string(6, '\0') +
                               bytes({0x21, 0xF9, 4, 0, 0, 0, 0, 0}) +
                               bytes({0x2C, 0, 0, 0, 0, 0x2C, 1, 0xC8, 0, 0x80}) + std::string(6, '\0') +
                               bytes({2, 3, 1, 2, 3, 0}) + bytes({0x2C, 0, 0, 0, 0, 10, 0, 10, 0, 0, 2, 1, 9, 0, 0x3B});
    const auto gif_frames = read_picture_header(frames);
    check(gif_frames && gif_frames->width == 2 && gif_frames->decoded_pixels == 4 + 60000 + 100, "GIF frames add up");
    for (std::size_t n = 0; n < frames.size(); ++n) {
        const auto cut = read_picture_header(frames.substr(0, n));
        check(!cut || cut->decoded_pixels <= 4 + 60000 + 100, "a cut GIF counts at most its frames");
    }
    check(!read_picture_header("BM"), "bare bitmap signature");
    check(!read_picture_header(bytes({0xFF, 0xD8, 0xFF, 0xDA, 0, 2})), "JPEG scan before any frame");
}

void utf8_checks() {
    using vexo::utf8::is_valid;
    check(is_valid("plain ascii text that is long enough for the fast path"), "ascii");
    check(is_valid("\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"), "two, three and four byte forms");
    check(!is_valid("\xC0\xAF"), "overlong slash");
    check(!is_valid("\xED\xA0\x80"), "encoded surrogate");
    check(!is_valid("\xF4\x90\x80\x80"), "beyond U+10FFFF");
    check(!is_valid("abcdefgh\xE2\x82"), "truncated at the end after the fast path");
    check(vexo::utf8::repaired("a\xFF" "b") == "a\xEF\xBF\xBD" "b", "repair");
    const unsigned short units[] = {0x48, 0xD83D, 0xDE00, 0xDC00};
    check(vexo::utf8::from_utf16(units, 4) == "H\xF0\x9F\x98\x80\xEF\xBF\xBD", "UTF-16 pairs and a lone surrogate");
}

void part_names() {
    using vexo::readers::resolve_part_name;
    check(resolve_part_name("word/document.xml", "media/a.png") == "word/media/a.png", "relative");
    check(resolve_part_name("word/document.xml", "../customXml/item.xml") == "customXml/item.xml", "parent");
    check(resolve_part_name("word/document.xml", "/word/styles.xml") == "word/styles.xml", "absolute");
    check(resolve_part_name("", "word/document.xml") == "word/document.xml", "package relationship");
    check(resolve_part_name("word/document.xml", "../../../../etc/passwd") == "etc/passwd", "cannot climb out");
}

// Counts how deep the events go; an end without its start takes it below zero.
class Balance : public vexo::readers::XmlHandler {
public:
    int depth = 0, lowest = 0;
    void start(std::string_view, const vexo::readers::XmlAttributes&) override { ++depth; }
    void end() override { lowest = std::min(lowest, --depth); }
    void text(std::string_view) override {}
};

// A name with an undeclared prefix stops the parse; elements whose start was refused must not be
// ended (a handler's stack popped when empty: undefined behaviour).
void refused_xml() {
    const vexo::readers::Limits limits;
    for (const char* document : {"<u:document xmlns:w=\"urn:w\"><w:body/></u:document>", "<u:document/>",
                                 "<w:a xmlns:w=\"urn:w\"><u:b/></w:a>", "<a><b x:y=\"1\"/></a>"}) {
        std::string message;
        Balance balance;
        try {
            vexo::readers::parse_xml(document, limits, balance);
        } catch (const vexo::readers::XmlError& error) {
            message = error.what();
        }
        check(message.rfind("unbound prefix in ", 0) == 0, std::string("refused: ") + document);
        check(balance.lowest == 0, std::string("no end without its start: ") + document);
    }
}

// Events written as one text, to compare parses.
class EventLog : public vexo::readers::XmlHandler {
public:
    std::string log;
    void start(std::string_view name, const vexo::readers::XmlAttributes& attributes) override {
        log += "<" + std::string(name);
        for (const auto& [key, value] : attributes) log += " " + std::string(key) + "=" + std::string(value);
        log += ">";
    }
    void end() override { log += "</>"; }
    void text(std::string_view data) override { log += data; }
};

// A document fed in pieces, cut anywhere (inside a name, an entity, a UTF-8 sequence), gives the
// events of the whole; a malformed one fails alike.
void xml_in_pieces() {
    const vexo::readers::Limits limits;
    const std::string document =
        "<?xml version=\"1.0\"?><w:doc xmlns:w=\"urn:w\"><w:p w:a=\"x&amp;y\">caf\xC3\xA9 &lt;1&gt;"
        "<w:r/></w:p><p xmlns=\"urn:d\">t</p></w:doc>";
    EventLog whole;
    vexo::readers::parse_xml(document, limits, whole);
    check(whole.log.find("<{urn:w}p {urn:w}a=x&y>caf\xC3\xA9 <1><{urn:w}r></>") != std::string::npos, "whole: events");
    for (std::size_t size = 1; size <= document.size(); ++size) {
        EventLog pieces;
        vexo::readers::XmlPieceParser parser(limits, pieces);
        for (std::size_t at = 0; at < document.size(); at += size) parser.feed(std::string_view(document).substr(at, size));
        parser.finish();
        check(pieces.log == whole.log, "pieces of " + std::to_string(size));
    }
    for (const char* broken : {"<a><b></a>", "<a>", ""}) {
        std::string whole_error, piece_error;
        EventLog a, b;
        try {
            vexo::readers::parse_xml(broken, limits, a);
        } catch (const vexo::readers::XmlError& e) {
            whole_error = e.what();
        }
        try {
            vexo::readers::XmlPieceParser parser(limits, b);
            for (const char* c = broken; *c; ++c) parser.feed(std::string_view(c, 1));
            parser.finish();
        } catch (const vexo::readers::XmlError& e) {
            piece_error = e.what();
        }
        check(!whole_error.empty() && whole_error == piece_error, std::string("malformed alike: ") + broken);
    }
}

// A prefix, or the default namespace, declared again inside an element names the inner namespace
// there and the outer one again after the element's end.
void rebound_namespaces() {
    const vexo::readers::Limits limits;
    const std::pair<const char*, const char*> cases[] = {
        {"<w:a xmlns:w=\"urn:o\"><w:b xmlns:w=\"urn:i\"><w:c w:k=\"1\"/></w:b><w:d w:k=\"2\"/></w:a>",
         "<{urn:o}a><{urn:i}b><{urn:i}c {urn:i}k=1></></><{urn:o}d {urn:o}k=2></></>"},
        {"<a xmlns=\"urn:o\"><b xmlns=\"urn:i\"><c/></b><d/><e xmlns=\"\"><f/></e><g/></a>",
         "<{urn:o}a><{urn:i}b><{urn:i}c></></><{urn:o}d></><e><f></></><{urn:o}g></></>"},
        {"<v:a xmlns:v=\"urn:o\" xmlns:w=\"urn:w\"><w:b xmlns:v=\"urn:w\"><v:c/></w:b><v:c/></v:a>",
         "<{urn:o}a><{urn:w}b><{urn:w}c></></><{urn:o}c></></>"},
    };
    for (const auto& [document, expected] : cases) {
        EventLog log;
        vexo::readers::parse_xml(document, limits, log);
        check(log.log == expected, std::string("rebound: ") + document + " gave " + log.log);
    }
}

// However many prefixes are in scope, and however many elements declare more, a lookup examines
// one binding and each name is built once per namespace.
void namespace_lookup_cost() {
    vexo::readers::NameResolver names;
    auto& scope = names.scope();
    constexpr int kDeclared = 100000, kElements = 40000;
    scope.open();
    for (int k = 0; k < kDeclared; ++k) scope.declare("p" + std::to_string(k), "urn:p" + std::to_string(k));
    bool all = true;
    for (int k = 0; k < kElements; ++k) {
        scope.open();
        scope.declare("w", "urn:w");  // a paragraph that declares its prefix again
        all = all && names.resolve("w:p", true) && *names.resolve("p0:x", false) == "{urn:p0}x" &&
              *names.resolve("p99999:x", false) == "{urn:p99999}x";
        scope.close();
    }
    check(all, "names resolve under many declarations");
    check(scope.bindings_examined() <= 3u * kElements, "one binding examined per lookup: " +
                                                           std::to_string(scope.bindings_examined()));
    check(names.names_built() == 3, "each name built once: " + std::to_string(names.names_built()));
    scope.close();
    check(!scope.lookup("p0") && !names.resolve("p0:x", true), "bindings end with their element");
    // A namespace no format has (longer than any): its names cost their own length, not its.
    const std::string long_uri(100000, 'u');
    scope.open();
    scope.declare("v", long_uri);
    scope.declare("w", std::string(vexo::readers::NamespaceScope::kLongNamespace, 'w'));
    std::size_t longest = 0;
    for (int k = 0; k < 5000; ++k) longest = std::max(longest, names.resolve("v:e" + std::to_string(k), true)->size());
    check(longest < 64, "a long namespace is named by a stand-in: " + std::to_string(longest));
    check(*names.resolve("w:e", true) == "{" + std::string(256, 'w') + "}e", "a namespace of the longest kept whole");
    scope.close();
}

// A start refused past the depth bound, on an empty element: expat still reports its end, which
// must not end the parent (nor anything the handler heard).
void depth_refusal_keeps_frames() {
    vexo::readers::Limits limits;
    limits.xml_max_depth = 3;
    for (const char* document : {"<a><b><c><d/></c>after</b></a>", "<a><b xmlns:x=\"urn:x\"><c><x:d/></c></b></a>",
                                 "<a><b><c><d><e/></d></c></b></a>"}) {
        EventLog log;
        std::string message;
        try {
            vexo::readers::parse_xml(document, limits, log);
        } catch (const vexo::readers::XmlError& error) {
            message = error.what();
        }
        check(message == "XML nesting deeper than 3 levels", std::string("refused: ") + document);
        check(log.log.find("</>") == std::string::npos, std::string("no parent ended early: ") + document +
                                                              " gave " + log.log);
    }
}

void byte_order_marks() {
    const auto decoded = [](std::string data) { return vexo::readers::decode_text(std::move(data)).text; };
    check(decoded(bytes({0xFF, 0xFE, 'h', 0, 'i', 0})) == "hi", "UTF-16 LE");
    check(decoded(bytes({0xFE, 0xFF, 0, 'h', 0xD8, 0x3D, 0xDE, 0x00})) == "h\xF0\x9F\x98\x80", "UTF-16 BE pair");
    check(decoded(bytes({0xFF, 0xFE, 0, 0, 'A', 0, 0, 0})) == "A", "UTF-32 LE, not UTF-16");
    check(decoded(bytes({0, 0, 0xFE, 0xFF, 0, 0, 0, 'A', 0})) == "A\xEF\xBF\xBD", "UTF-32 BE, cut");
    check(decoded("plain") == "plain", "no mark");
    check(decoded(bytes({0xEF, 0xBB, 0xBF, 'x', 0xC3, 0xA9})) == "x\xC3\xA9", "a UTF-8 mark is no text");
    check(decoded(bytes({0xEF, 0xBB, 0xBF, 'x', 0xE9})) == "x\xEF\xBF\xBD", "a UTF-8 mark settles it: a stray byte is U+FFFD");
}

// The region pass reads at most kMaxAngledRegions cut-outs: the largest, kept in scan order.
void region_budget() {
    using vexo::ocr::Cutout;
    std::vector<Cutout> cutouts;
    for (int k = 0; k < 12; ++k) cutouts.push_back({k * 10, 0, k * 10 + 1 + (k % 4), 10});  // widths 1,2,3,4,1,...
    const auto kept = vexo::ocr::largest_cutouts(cutouts, vexo::ocr::kMaxAngledRegions);
    std::vector<int> starts;
    for (const auto& c : kept) starts.push_back(c.x0 / 10);
    check(vexo::ocr::kMaxAngledRegions == 8, "budget of 8 cut-outs");
    check(starts == std::vector<int>({1, 2, 3, 5, 6, 7, 10, 11}), "largest 8, earlier of equals, in scan order");
    check(vexo::ocr::largest_cutouts({cutouts[0]}, 8).size() == 1, "fewer than the budget: all");
}

// GMime reads a field name up to the colon, with blanks before it; a blank or control byte inside
// the name, or none before the colon, makes the line no field (checked against GMime 3.2).
void mail_field_names() {
    using vexo::readers::mime_bounds::address_field_starts;
    using vexo::readers::mime_bounds::field_name_length;
    const std::pair<const char*, std::size_t> cases[] = {
        {"To: a", 2}, {"To : a", 2}, {"Cc\t: a", 2}, {"cC \t \t:a", 2}, {"T\xc3\xa9: a", 3}, {"Reply-To  :", 8},
        {"T o: a", 0}, {"To\r: a", 0}, {"To\v: a", 0}, {" To: a", 0}, {": a", 0}, {"To a", 0}, {"To", 0},
    };
    for (const auto& [line, length] : cases)
        check(field_name_length(line) == length, std::string("field name of ") + line);
    const std::string message = "From: a\nTO : b\n folded\nSubject: s\nCc\t:\n\nbody\nbcc: c\nTo a\nX-To: d\n";
    check(address_field_starts(message) == std::vector<std::size_t>({0, 8, 34, 45}), "address fields wherever they stand");
    const std::string hidden = vexo::readers::mime_bounds::with_fields_hidden(message, {0, 8});
    check(hidden.size() == message.size() && hidden.starts_with("~rom: a\n~O : b"), hidden);
}

// Real fields spelled like masked ones, and body lines spelled like fields, at every length of
// name the mask handles: every header comes back once, with its own name and value, in order, and
// the body byte for byte.
void mail_mask_by_position() {
    using vexo::readers::parse_mime;
    if (!vexo::readers::mime_parser_built_in()) return;
    const auto everything = [](const std::string&) { return true; };
    for (const std::string name : {"to", "Cc", "bcc", "From", "Sender", "Reply-To", "Resent-To", "resent-cc",
                                   "Resent-Bcc", "Resent-From", "Resent-Sender", "Resent-Reply-To"}) {
        const std::string tilde = "~" + name.substr(1);
        const std::string body = name + ": body\n" + tilde + ": body-tilde\nTo: body-to\n" + name + " : again\n";
        const std::string raw = tilde + ": first\n" + name + ": real\n" + tilde + " : second\nSubject: s\n" +
                                name + ": last\n" + tilde + ": after\n\n" + body;
        const auto message = parse_mime(raw, everything);
        const std::vector<std::pair<std::string, std::string>> expected = {
            {tilde, "first"}, {name, "real"}, {tilde, "second"}, {"Subject", "s"}, {name, "last"}, {tilde, "after"}};
        check(message.headers == expected, "headers of " + name);
        check(message.walk.size() == 1 && message.walk[0].payload == body, "body of " + name);
    }
}

// Only lines that are a declared boundary count as part lines, in every spelling of the
// declaration GMime reads; a spelling not read here counts every line opening with "--". The
// count is never below the parts GMime makes.
void part_lines() {
    using vexo::readers::mime_bounds::part_line_count;
    const std::string lines = "--b\n\na\n--b \t\n\nb\n--bx\n-- b\n--\n--b--\n";
    const std::pair<std::string, std::size_t> cases[] = {
        {"Content-Type: multipart/mixed; boundary=\"b\"\n\n" + lines, 3},
        {"Content-Type: multipart/mixed; BOUNDARY = b\n\n" + lines, 3},
        {"Content-Type: multipart/mixed;\n boundary=\n b\n\n" + lines, 3},
        {"Content-Type: multipart/mixed; boundary=\"a\n b\"\n\n--a b\n\nx\n--a\n--a\tb\n--a b--\n", 2},
        {"Content-Type: multipart/mixed; boundary=\"a\\\"b\"\n\n--a\"b\n\nx\n--a\\\"b\n--ab\n", 2},
        {"Content-Type: multipart/mixed; boundary=b(c)\n\n--b\n\nx\n--b(c)\n--b(\n", 2},
        {"Content-Type: multipart/mixed; boundary(a (nested) \\) comment)= (b) b\n\n" + lines, 3},
        {"Content-Type: multipart/mixed; boundary=\n (a\n  comment) \"b\" (after)\n\n" + lines, 3},
        {"Content-Type: multipart/mixed; boundary (a comment the field never closes\n\n" + lines, 6},
        {"Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n\r\nx\r\n--b--\r\n", 2},
        {"Content-Type: multipart/mixed; boundary*0=\"b\"\n\n" + lines, 3},
        {"Content-Type: multipart/mixed; boundary*=us-ascii'en'b\n\n" + lines, 3},
        {"Content-Type: multipart/mixed; boundary * = ''%62\n\n" + lines, 3},
        {"Content-Type: multipart/mixed; boundary*=%62\n\n" + lines, 3},
        {"Content-Type: multipart/mixed; boundary*0*=utf-8''%62; boundary*1=x\n\n" + lines + "--bx--\n", 5},
        {"Content-Type: multipart/mixed; boundary*1=x; boundary*0*=utf-8''%62\n\n--utf-8''bx\n" + lines, 1},
        {"Content-Type: multipart/mixed; boundary*0=b; garbage!; boundary*1=x\n\n" + lines + "--bx--\n", 5},
        {"Content-Type: multipart/mixed; boundary*0=b; boundary*0=x\n\n" + lines, 6},
        {"Content-Type: multipart/mixed; boundary*=utf-16''b\n\n" + lines, 6},
        {"Content-Type: multipart/mixed; boundary*=utf-8''%C3%A9\n\n" + lines, 6},
        {"Content-Type: multipart/mixed; boundary*=\"=?utf-8?q?b?=\"\n\n" + lines, 6},
        {"Content-Type: multipart/mixed; boundary=a b\n\n--a b\n\nx\n--a\n--a b--\n", 3},
        {"Content-Type: multipart; boundary=b\n\n" + lines, 3},
        {"content-type : (a) MultiPart/mixed; boundary=b\n\n" + lines, 3},
        {"Content-Type: text/plain; boundary=b\n\n" + lines, 0},
        {"Content-Type: text/plain\nContent-Disposition: inline; boundary=b\n\nboundary=b\n" + lines, 0},
        {"Content-Type: text/plain\n\nContent-Type: multipart/mixed;\n boundary=b\n" + lines, 3},
        {"Content-Type: multipart/mixed; boundary=\"b\n\n" + lines, 6},
        {"Content-Type: multipart/mixed; boundary=\"=?utf-8?q?b?=\"\n\n" + lines, 6},
        {"Subject: sql\n\n-- one\n--two\n--\n", 0},
    };
    const auto everything = [](const std::string&) { return true; };
    for (const auto& [message, count] : cases) {
        check(part_line_count(message) == count, "part lines of " + message);
        if (!vexo::readers::mime_parser_built_in()) continue;
        const auto parsed = vexo::readers::parse_mime(message, everything);
        check(parsed.walk.size() - 1 <= part_line_count(message), "no more parts than part lines: " + message);
    }
}

}  // namespace

int main() {
    part_lines();
    mail_mask_by_position();
    mail_field_names();
    region_budget();
    refused_xml();
    xml_in_pieces();
    rebound_namespaces();
    namespace_lookup_cost();
    depth_refusal_keeps_frames();
    byte_order_marks();
    picture_headers();
    utf8_checks();
    part_names();
    return native_test::finish("readers core");
}
