// How bytes become text: the one decoding decision for plain text, HTML, tables and mail bodies,
// on the file road and the page road alike (decode_text), and the decoders it picks from.
//
// The decision, first rule that holds:
//  1. A byte-order mark, the longest first: UTF-32 (FF FE 00 00, 00 00 FE FF) before UTF-16
//     (FF FE, FE FF), and UTF-8 (EF BB BF). The mark settles the encoding: a sequence that is
//     ill-formed in it becomes U+FFFD, and the file never goes to another rule. The mark is no
//     text, so the first word is found.
//  2. The charset the document declares, when a decoder knows its name: a served page's header
//     charset, a mail part's charset, an HTML meta or an XML declaration. A label is resolved by
//     the WHATWG Encoding Standard's label table (charset_labels.inc) before any other name:
//     "gb2312" is GBK, "euc-kr" windows-949, "x-sjis" Shift_JIS, a Latin-1 label windows-1252, as
//     browsers read them; a name the table lacks goes to iconv (mail programs use many). An ASCII
//     label says nothing of 8-bit bytes, so it counts as no declaration (a mail program writes it
//     by default). What a web document declares is read as a browser reads it (the HTML
//     standard's prescan, one reader of "charset=" for a meta's content and a Content-Type
//     header): only names of the label table count, a UTF-16 name in a meta is UTF-8, and UTF-7 or
//     an unknown name is no declaration, so a later meta, or the bytes, decide.
//  3. UTF-16 without a mark, by the balance of NULs in the even and odd bytes of its first
//     kSniffBytes (looks_like_utf16): at least half the code units hold a NUL in their high byte
//     (ASCII and Latin-1 letters), and the low bytes hold at most a quarter as many NULs. A few
//     U+xx00 characters (U+2500, U+3000, U+4E00) and a cut last byte leave that balance; ASCII
//     with a few NULs, and UTF-32 (a NUL in half its low bytes), are not UTF-16.
//  4. UTF-8, when the bytes are well-formed UTF-8, or when they hold well-formed multi-byte
//     sequences and at most half as many ill-formed ones (mostly_utf8): a UTF-8 file with a
//     stray byte (a pasted windows-1252 quote) keeps every word, the stray byte one U+FFFD. At
//     that ratio the UTF-8 reading keeps at least two characters for each it loses, where
//     windows-1252 would garble every one; and windows-1252 text seldom holds a well-formed
//     sequence at all (an accented letter right before one of the symbols of 80-BF: "Gruß“",
//     "café »"), never twice as many as its other accented letters.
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

#include "common/utf8.hpp"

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

// The bytes as UTF-8 text. A name of the label table is decoded as the table says (UTF-8 repaired
// as the host repairs it, windows-1252 by from_windows_1252, UTF-16 here, the others by the
// converter glibc has for them); another name goes through iconv. Throws
// UnknownCharset for a name that is no charset name (is_charset_name) or that iconv cannot open
// under any of its spellings.
std::string decode_charset(std::string_view bytes, std::string_view charset);

// The text parts of a message are decoded by the decision (decode_text) with the part's charset as
// its declaration: a part whose charset no decoder knows, like one that names none, is still read
// whole. A part labelled "utf-16" without a mark is big-endian, as RFC 2781 says of mail (the
// label table's "utf-16" is a browser's, little-endian). The label's note says which charsets were unknown and how their parts were read; .eml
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

// Whether the bytes are UTF-16 without a mark, by the balance of NULs in their first kSniffBytes
// (rule 3 above); a last byte without its pair does not count.
enum class Utf16Pattern { none, little_endian, big_endian };
constexpr std::size_t kSniffBytes = 4096;
Utf16Pattern looks_like_utf16(std::string_view bytes);

// Whether undeclared bytes of these counts (utf8::count_sequences) are read as UTF-8 (rule 4
// above): well-formed, or holding well-formed multi-byte sequences at least kWellFormedPerIllFormed
// times as many as the ill-formed ones.
constexpr std::size_t kWellFormedPerIllFormed = 2;
bool mostly_utf8(const utf8::SequenceCounts& counts);

// The encoding the label table gives a label, by its standard name ("windows-1252", "GBK",
// "UTF-16LE"): ASCII white space at either end removed, letters compared in lower case, as the
// Encoding Standard's "get an encoding" does; none for a label the table lacks.
std::optional<std::string_view> encoding_for_label(std::string_view label);

// The value of the "charset=" in a meta's content attribute or a Content-Type header, as the HTML
// standard extracts it from a meta (the first "charset" followed by "=", blanks allowed around
// it, the name quoted or up to a blank or ";"); none when there is no such parameter.
std::optional<std::string> charset_parameter(std::string_view value);

// The charset a Content-Type header declares: its charset parameter when the label table knows
// it, stripped; none otherwise (no parameter, "bogus", "utf8mb4", "utf-7").
std::optional<std::string> header_declared_charset(std::string_view content_type);

// What an HTML document declares in its first kSniffBytes, read by the HTML standard's prescan:
// comments are passed over; a meta counts by its own charset attribute, or by a content
// attribute's charset parameter when the same meta has http-equiv="Content-Type"; the first meta
// whose name the label table knows wins, a UTF-16 name read as "utf-8". Else the encoding of an
// XML declaration at its start, by the same rules. The name as the document spells it, stripped.
std::optional<std::string> html_declared_charset(std::string_view bytes);

// The decision above. `fell_back` is set when a declared charset was no name a decoder knows, and
// says how the bytes were read then ("UTF-8", "UTF-16", "windows-1252").
struct DecodedText {
    std::string text;
    const char* fell_back = nullptr;
};
DecodedText decode_text(std::string bytes, const std::optional<std::string>& declared = std::nullopt);

}  // namespace vexo::readers
