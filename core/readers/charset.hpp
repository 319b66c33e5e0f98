// How bytes become text: the one decoding decision for plain text, HTML, tables and mail bodies,
// on the file road and the page road alike (decode_text), and the decoders it picks from.
//
// The decision, first rule that holds:
//  1. A byte-order mark, the longest first: UTF-32 (FF FE 00 00, 00 00 FE FF) before UTF-16
//     (FF FE, FE FF), and UTF-8 (EF BB BF; bytes after it that are no UTF-8 as in rule 5). The
//     mark is no text, so the first word is found.
//  2. The charset the document declares, when a decoder knows its name: a served page's header
//     charset, a mail part's charset, an HTML meta or an XML declaration (html_declared_charset).
//     A Latin-1 label is read as windows-1252, as browsers read it: real files so labelled are
//     Windows text, and bytes A0-FF are the same in both. An ASCII label says nothing of 8-bit
//     bytes, so it counts as no declaration (a mail program writes it by default).
//  3. UTF-16 without a mark, recognised by its NUL pattern: ASCII text with a NUL after (LE) or
//     before (BE) every letter (looks_like_utf16).
//  4. Strict UTF-8.
//  5. windows-1252, what Western Windows programs write (a spreadsheet's "CSV" among them), with
//     its five undefined bytes (81 8D 8F 90 9D) read as Latin-1: every byte is a character, so no
//     word is lost and nothing becomes U+FFFD.
// A declared charset decodes with replacement, the way the host's codecs do with
// errors="replace": bytes that don't decode become U+FFFD, never a failure.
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

// The bytes as UTF-8 text. UTF-8 itself is repaired as the host repairs it; windows-1252 and the
// Latin-1 labels are read by from_windows_1252; other charsets go through iconv. Throws
// UnknownCharset for a name that is no charset name (is_charset_name) or that iconv cannot open
// under any of its spellings.
std::string decode_charset(std::string_view bytes, std::string_view charset);

// The text parts of a message are decoded by the decision (decode_text) with the part's charset as
// its declaration: a part whose charset no decoder knows, like one that names none, is still read
// whole. The label's note says which charsets were unknown and how their parts were read; .eml
// and .mbox share it, a mailbox's note covering all its messages.
class CharsetFallbacks {
public:
    // The part's payload as text.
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
    std::vector<std::string> read_as_;  // in the decision's order
};

// UTF-16 code units (little- or big-endian) as UTF-8; a lone surrogate or an odd trailing byte
// becomes U+FFFD.
std::string decode_utf16(std::string_view bytes, bool big_endian);
inline std::string decode_utf16le(std::string_view bytes) { return decode_utf16(bytes, false); }

// Each byte as windows-1252 gives it, the five bytes it leaves undefined as Latin-1.
std::string from_windows_1252(std::string_view bytes);

// The byte-order mark the bytes open with: its length and the encoding it names ("utf-32-le",
// "utf-32-be", "utf-16-le", "utf-16-be", "utf-8"), the longest mark first.
struct ByteOrderMark {
    std::size_t length;
    const char* encoding;
};
std::optional<ByteOrderMark> byte_order_mark(std::string_view bytes);

// Whether the bytes are UTF-16 without a mark, by their NUL pattern: an even count and, in the
// first kSniffBytes, no NUL in the byte of each unit that holds an ASCII letter (the first for
// little-endian, the second for big-endian) and a NUL in at least half of the other bytes.
enum class Utf16Pattern { none, little_endian, big_endian };
constexpr std::size_t kSniffBytes = 4096;
Utf16Pattern looks_like_utf16(std::string_view bytes);

// The encoding the decision reads undeclared bytes in (rules 3 to 5): "utf-16-le", "utf-16-be",
// "utf-8" or "windows-1252".
std::string undeclared_encoding(std::string_view bytes);

// What an HTML document declares in its first kSniffBytes: a meta charset (the attribute, or the
// charset parameter of an http-equiv content), else the encoding of an XML declaration at its
// start. Bytes above 127 in the name become U+FFFD. None for a UTF-16 or UTF-32 name: a
// declaration that ASCII bytes spell is in no such encoding (browsers do not follow it either).
std::optional<std::string> html_declared_charset(std::string_view bytes);

// The decision above. `fell_back` is set when a declared charset was no name a decoder knows, and
// says how the bytes were read then ("UTF-8", "UTF-16", "windows-1252").
struct DecodedText {
    std::string text;
    const char* fell_back = nullptr;
};
DecodedText decode_text(std::string bytes, const std::optional<std::string>& declared = std::nullopt);

}  // namespace vexo::readers
