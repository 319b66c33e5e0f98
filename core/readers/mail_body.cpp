/*
 * Turns a parsed message into what the mail readers show: headers with encoded words decoded, and
 * body text decoded through the shared `charsets`, with HTML stripped to words. A multipart
 * message gives one piece per text part in walk order; a single-part message gives its first
 * walked part whatever its type.
 */
#include "readers/mail_body.hpp"

#include "readers/encoded_words.hpp"
#include "readers/plain_text.hpp"

namespace vexo::readers {

std::optional<std::string> shown_header(const MimeMessage& message, std::string_view name, CharsetFallbacks& charsets) {
    const std::optional<std::string> value = message.header(name);
    if (!value) return std::nullopt;
    return decode_encoded_words(*value, charsets);
}

bool is_body_type(const std::string& type) { return type == "text/plain" || type == "text/html"; }

std::vector<std::string> body_pieces(const MimeMessage& message, CharsetFallbacks& charsets) {
    std::vector<std::string> pieces;
    if (message.multipart) {
        for (const auto& part : message.walk) {
            // Parts without a payload, with an empty one, or of another type add nothing.
            if (!part.payload || part.payload->empty() || !is_body_type(part.content_type)) continue;
            std::string text = charsets.text(*part.payload, part.charset);
            pieces.push_back(part.content_type == "text/html" ? strip_html(text) : std::move(text));
        }
    } else if (!message.walk.empty() && message.walk.front().payload && !message.walk.front().payload->empty()) {
        const MimePart& body = message.walk.front();
        std::string text = charsets.text(*body.payload, body.charset);
        pieces.push_back(body.content_type == "text/html" ? strip_html(text) : std::move(text));
    }
    return pieces;
}

}  // namespace vexo::readers
