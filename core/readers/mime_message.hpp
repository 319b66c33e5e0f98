// Internet messages (RFC 5322 with MIME) as the e-mail and mailbox readers see them, parsed by
// GMime: header values as they stand in the message (encoded words stay encoded), and the walk
// of the message's parts with their content types, charsets and transfer-decoded payloads.
#pragma once

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vexo::readers {

// A message the readers refuse: nested deeper, or cut into more parts, than any real mail program
// writes (GMime would hold an object per part, ~2 KB each, before anyone can look at them).
struct MimeError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct MimePart {
    std::string content_type;        // "type/subtype", lower case; "text/plain" when unusable
    std::optional<std::string> charset;  // lower case; none when the part names none
    std::optional<std::string> payload;  // transfer-decoded body; none for containers or unwanted parts
};

struct MimeMessage {
    std::vector<std::pair<std::string, std::string>> headers;  // in message order, values as written (folding kept), as text
    bool multipart = false;     // a multipart body or an attached message
    std::vector<MimePart> walk;  // the message itself first, then every part depth first

    // The first header of that name, case-insensitively.
    std::optional<std::string> header(std::string_view name) const;
};

// Decides, by content type, whose payload the caller wants decoded (attachments are skipped).
using WantsPayload = std::function<bool(const std::string& content_type)>;

// Always succeeds for bytes that hold no message (the bytes become the body of a message without
// headers); throws MimeError when parts are nested too deeply or too many.
MimeMessage parse_mime(std::string_view bytes, const WantsPayload& wants_payload);

bool mime_parser_built_in();

// GMime's name for a charset that mail programs spell their own way ("ks_c_5601-1987" is
// EUC-KR); the name unchanged when GMime knows no other.
std::string mime_charset_alias(const std::string& charset);

}  // namespace vexo::readers
