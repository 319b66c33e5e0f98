// The body of a parsed message as the mail readers (.eml, .mbox) take it: one road, so that a
// message reads alike in a file of its own and in a mailbox.
#pragma once

#include <string>
#include <vector>

#include "readers/charset.hpp"
#include "readers/mime_message.hpp"

namespace vexo::readers {

// The parts whose payload the body needs (parse_mime's WantsPayload).
bool is_body_type(const std::string& content_type);

// The body pieces in walk order: each plain-text and HTML part that has a payload (both renderings
// of an alternative, attachments too), HTML stripped to its words (strip_html); a single-part
// message's payload whatever its type, stripped when it is HTML. Every payload is decoded by
// `charsets` (the one decoding decision, its charset the declaration).
std::vector<std::string> body_pieces(const MimeMessage& message, CharsetFallbacks& charsets);

}  // namespace vexo::readers
