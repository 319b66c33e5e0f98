// E-mail messages (.eml): the address, subject and date headers as they stand in the message,
// then every plain-text and HTML part in walk order, each decoded by its declared charset (one no
// decoder knows falls back, and the label says so).
#include <stdexcept>
#include <string>
#include <vector>

#include "common/text.hpp"
#include "readers/charset.hpp"
#include "readers/extensions.hpp"
#include "readers/file_bytes.hpp"
#include "readers/labelled_read.hpp"
#include "readers/mime_message.hpp"
#include "readers/plain_text.hpp"

namespace vexo::readers {

ReadResult read_eml(const std::string& path, const ReadContext& ctx);

namespace {

const Registration kReader{ReaderEntry{"read_eml", {".eml"}, &read_eml}};

constexpr const char* kHeaderNames[] = {"From", "To", "Cc", "Subject", "Date"};

bool is_body_type(const std::string& type) { return type == "text/plain" || type == "text/html"; }

ReadResult read_eml_guarded(const std::string& path, const ReadContext& ctx) {
    // The host reads a message file in text mode: every CR LF and lone CR arrive as LF.
    const MimeMessage message =
        parse_mime(normalise_line_ends(file_bytes_or_throw(path, ctx.limits.max_file_bytes)), is_body_type);

    CharsetFallbacks charsets;
    std::vector<std::string> pieces;
    for (const char* name : kHeaderNames) {
        const std::string value = message.header(name).value_or("");
        if (!value.empty()) pieces.push_back(std::string(name) + ": " + value);
    }
    if (message.multipart) {
        for (const auto& part : message.walk) {
            if (!part.payload || part.payload->empty()) continue;
            if (part.content_type == "text/plain") pieces.push_back(charsets.text(*part.payload, part.charset));
            else if (part.content_type == "text/html") pieces.push_back(strip_html(charsets.text(*part.payload, part.charset)));
        }
    } else if (!message.walk.empty() && message.walk.front().payload && !message.walk.front().payload->empty()) {
        const MimePart& body = message.walk.front();
        std::string text = charsets.text(*body.payload, body.charset);
        pieces.push_back(body.content_type == "text/html" ? strip_html(text) : std::move(text));
    }
    return {text::join(pieces, "\n\n"), "eml" + charsets.label_note()};
}

}  // namespace

ReadResult read_eml(const std::string& path, const ReadContext& ctx) {
    return labelled_read("eml", [&] { return read_eml_guarded(path, ctx); });
}

}  // namespace vexo::readers
