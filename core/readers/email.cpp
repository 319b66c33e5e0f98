// E-mail messages (.eml): the address, subject and date headers as they stand in the message
// with their encoded words decoded (the default policy of the host's e-mail package decodes them
// too; its legacy policy kept "=?utf-8?q?K=C3=B6ln?=" where a search looks for "Köln"), then
// the body (mail_body.hpp: every plain-text and HTML part in walk order, each decoded by the one
// decision with its charset; one no decoder knows falls back, and the label says so).
#include <stdexcept>
#include <string>
#include <vector>

#include "common/text.hpp"
#include "readers/charset.hpp"
#include "readers/extensions.hpp"
#include "readers/file_bytes.hpp"
#include "readers/labelled_read.hpp"
#include "readers/mail_body.hpp"
#include "readers/mime_message.hpp"
#include "readers/plain_text.hpp"  // normalise_line_ends

namespace vexo::readers {

ReadResult read_eml(const std::string& path, const ReadContext& ctx);

namespace {

const Registration kReader{ReaderEntry{"read_eml", {".eml"}, &read_eml}};

constexpr const char* kHeaderNames[] = {"From", "To", "Cc", "Subject", "Date"};

ReadResult read_eml_guarded(const std::string& path, const ReadContext& ctx) {
    // The host reads a message file in text mode: every CR LF and lone CR arrive as LF.
    const MimeMessage message =
        parse_mime(normalise_line_ends(file_bytes_or_throw(path, ctx.limits.max_file_bytes)), is_body_type);

    CharsetFallbacks charsets;
    std::vector<std::string> pieces;
    for (const char* name : kHeaderNames) {
        const std::string value = shown_header(message, name, charsets).value_or("");
        if (!value.empty()) pieces.push_back(std::string(name) + ": " + value);
    }
    for (std::string& piece : body_pieces(message, charsets)) pieces.push_back(std::move(piece));
    return {text::join(pieces, "\n\n"), "eml" + charsets.label_note()};
}

}  // namespace

ReadResult read_eml(const std::string& path, const ReadContext& ctx) {
    return labelled_read("eml", [&] { return read_eml_guarded(path, ctx); });
}

}  // namespace vexo::readers
