// RFC 2047 encoded words in the header lines the mail readers show (.eml and .mbox): a subject
// or a sender's name outside ASCII is written "=?utf-8?q?Gr=C3=BC=C3=9Fe?=" in almost every real
// message, and only its decoded text is found by a search.
#pragma once

#include <string>
#include <string_view>

#include "readers/charset.hpp"

namespace vexo::readers {

// The header value with every well-formed encoded word replaced by its text:
// "=?" charset ["*" language (RFC 2231)] "?" B or Q "?" encoded text "?=", with no white space,
// control or "?" inside. B is base64 (padding may be missing); Q is quoted-printable with "_" for
// a space and "=XX" for a byte ("=" before anything else stays "="). The bytes are decoded by
// `charsets` with the word's charset as their declaration, as a body part is, so an unknown
// charset is read by the bytes and named in the label. White space that only separates two
// encoded words goes; everything else (plain words, folding, addresses) stays as it stands. A
// word that is not well formed (base64 of an impossible length or with a character outside its
// alphabet, no charset) is kept as it stands.
std::string decode_encoded_words(std::string_view value, CharsetFallbacks& charsets);

}  // namespace vexo::readers
