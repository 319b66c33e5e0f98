// Decoding bytes by a charset name that a message or a document declares, the way the host's
// codecs do with errors="replace": bytes that don't decode become U+FFFD, never a failure.
#pragma once

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vexo::readers {

// A charset name that no decoder here knows, e.g. "unknown encoding: x-martian".
struct UnknownCharset : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The longest name a decoder is asked about. Registered charset names are at most 45 bytes.
constexpr std::size_t kMaxCharsetNameBytes = 64;

// Whether a declared name can name a charset at all: at most kMaxCharsetNameBytes (blanks at
// either end aside) of the characters charset names are made of (ASCII letters and digits,
// "-_.:+" and the other marks a MIME charset name may hold, inner blanks as the host's codec
// lookup allows). Any other name is unknown at once, before the C library sees it: iconv_open
// takes time in the square of a name's length (a 120 KB name cost 1.5 s per spelling tried), and
// its options ("//IGNORE") are no part of a name a file may choose.
bool is_charset_name(std::string_view name);

// The bytes as UTF-8 text. UTF-8 itself is repaired as the host repairs it; other charsets go
// through iconv. Throws UnknownCharset for a name that is no charset name (is_charset_name) or
// that iconv cannot open under any of its spellings.
std::string decode_charset(std::string_view bytes, std::string_view charset);

// The bytes by the declared charset; without one, or with one no decoder knows, as UTF-8.
std::string decode_charset_or_utf8(std::string_view bytes, const std::optional<std::string>& charset);

// The text parts of a message whose charset no decoder knows are still read: as UTF-8 when their
// bytes are UTF-8, else as Latin-1, which maps every byte to a character, so no word is lost. The
// label's note says which charsets were unknown and how their parts were read; .eml and .mbox
// share it, a mailbox's note covering all its messages.
class CharsetFallbacks {
public:
    // The part's payload as text, by its charset ("utf-8" when it names none).
    std::string text(std::string_view payload, const std::optional<std::string>& charset);
    // "" when every charset was known, else e.g. "; unknown charset x-mac-unknown read as UTF-8":
    // at most kNamed names, each as printable ASCII of at most kNameBytes, then a count of parts,
    // so that the note costs the same whatever the file declares.
    std::string label_note() const;

private:
    static constexpr std::size_t kNamed = 3;
    static constexpr std::size_t kNameBytes = 60;
    void note_unknown(std::string name);

    std::vector<std::string> named_;
    std::size_t unnamed_parts_ = 0;
    bool read_as_utf8_ = false, read_as_latin1_ = false;
};

// UTF-16 code units (little- or big-endian) as UTF-8; a lone surrogate or an odd trailing byte
// becomes U+FFFD.
std::string decode_utf16(std::string_view bytes, bool big_endian);
inline std::string decode_utf16le(std::string_view bytes) { return decode_utf16(bytes, false); }

}  // namespace vexo::readers
