// The header lines and the body of a parsed message as the mail readers (.eml, .mbox) take them:
// one road, so that a message reads alike in a file of its own and in a mailbox.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "readers/charset.hpp"
#include "readers/mime_message.hpp"

namespace vexo::readers {

// A header as the mail readers show it (Subject, From, To, Cc, Date; the mailbox's summary line):
// the value as it stands with its encoded words decoded (encoded_words.hpp) by `charsets`, the
// body's decoders; none when the message has no such header.
std::optional<std::string> shown_header(const MimeMessage& message, std::string_view name, CharsetFallbacks& charsets);

// The parts whose payload the body needs (parse_mime's WantsPayload).
bool is_body_type(const std::string& content_type);

// The body pieces in walk order: each plain-text and HTML part that has a payload (both renderings
// of an alternative, attachments too), HTML stripped to its words (strip_html); a single-part
// message's payload whatever its type, stripped when it is HTML. Every payload is decoded by
// `charsets` (the one decoding decision, its charset the declaration).
std::vector<std::string> body_pieces(const MimeMessage& message, CharsetFallbacks& charsets);

}  // namespace vexo::readers
