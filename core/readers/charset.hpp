// Decoding bytes by a charset name that a message or a document declares, the way the host's
// codecs do with errors="replace": bytes that don't decode become U+FFFD, never a failure.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace vexo::readers {

// A charset name that no decoder here knows, e.g. "unknown encoding: x-martian".
struct UnknownCharset : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The bytes as UTF-8 text. UTF-8 itself is repaired as the host repairs it; other charsets go
// through iconv. Throws UnknownCharset for a name iconv cannot open under any of its spellings.
std::string decode_charset(std::string_view bytes, std::string_view charset);

// UTF-16-LE code units as UTF-8; a lone surrogate or an odd trailing byte becomes U+FFFD.
std::string decode_utf16le(std::string_view bytes);

}  // namespace vexo::readers
