// Decoding bytes by a charset name that a message or a document declares, the way the host's
// codecs do with errors="replace": bytes that don't decode become U+FFFD, never a failure.
#pragma once

#include <optional>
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

// The bytes by the declared charset; without one, or with one no decoder knows, as UTF-8.
std::string decode_charset_or_utf8(std::string_view bytes, const std::optional<std::string>& charset);

// UTF-16 code units (little- or big-endian) as UTF-8; a lone surrogate or an odd trailing byte
// becomes U+FFFD.
std::string decode_utf16(std::string_view bytes, bool big_endian);
inline std::string decode_utf16le(std::string_view bytes) { return decode_utf16(bytes, false); }

}  // namespace vexo::readers
