// Rich Text (.rtf): a tokenizer of our own over control words, control symbols, hex escapes and
// groups. Text in destinations that hold no visible text (font tables, pictures, metadata, field
// instructions) is dropped; \'hh bytes are decoded by the document's ANSI code page. Groups are
// kept on an explicit stack, so nesting depth costs memory, never the call stack.
#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "common/hex.hpp"
#include "common/text.hpp"
#include "common/utf8.hpp"
#include "readers/charset.hpp"
#include "readers/extensions.hpp"
#include "readers/file_bytes.hpp"
#include "readers/labelled_read.hpp"
#include "readers/plain_text.hpp"

namespace vexo::readers {

// Declared ahead so that the reader entry below can take its address.
ReadResult read_rtf(const std::string& path, const ReadContext& ctx);

namespace {

const Registration kCapability{"HAS_STRIPRTF", true, "needs: striprtf"};
const Registration kReader{ReaderEntry{"read_rtf", {".rtf"}, &read_rtf}};

// Destinations whose content is not document text.
const std::unordered_set<std::string_view>& skipped_destinations() {
    // A function-local static, built once on first use; the views point at string literals, so
    // they never dangle. A control word listed here marks the rest of its group as ignorable until
    // that group closes.
    static const std::unordered_set<std::string_view> set = {
        "aftncn", "aftnsep", "aftnsepc", "annotation", "atnauthor", "atndate", "atnicn", "atnid", "atnparent",
        "atnref", "atntime", "atrfend", "atrfstart", "author", "background", "bkmkend", "bkmkstart", "blipuid",
        "buptim", "category", "colorschememapping", "colortbl", "comment", "company", "creatim", "datafield",
        "datastore", "defchp", "defpap", "do", "doccomm", "docvar", "dptxbxtext", "ebcend", "ebcstart",
        "factoidname", "falt", "fchars", "ffdeftext", "ffentrymcr", "ffexitmcr", "ffformat", "ffhelptext",
        "ffl", "ffname", "ffstattext", "file", "filetbl", "fldinst", "fldtype", "fname", "fontemb",
        "fontfile", "fonttbl", "footer", "footerf", "footerl", "footerr", "footnote", "formfield", "ftncn",
        "ftnsep", "ftnsepc", "g", "generator", "gridtbl", "header", "headerf", "headerl", "headerr", "hl",
        "hlfr", "hlinkbase", "hlloc", "hlsrc", "hsv", "htmltag", "info", "keycode", "keywords",
        "latentstyles", "lchars", "levelnumbers", "leveltext", "lfolevel", "linkval", "list", "listlevel",
        "listname", "listoverride", "listoverridetable", "listpicture", "liststylename", "listtable",
        "listtext", "lsdlockedexcept", "mailmerge", "manager", "mmath", "nesttableprops", "nextfile",
        "nonesttables", "objalias", "objclass", "objdata", "object", "objname", "objsect", "objtime",
        "oldcprops", "oldpprops", "oldsprops", "oldtprops", "oleclsid", "operator", "panose", "password",
        "passwordhash", "pgp", "pgptbl", "picprop", "pict", "pn", "pnseclvl", "pntext", "pntxta", "pntxtb",
        "printim", "private", "propname", "protend", "protstart", "protusertbl", "pxe", "result", "revtbl",
        "revtim", "rsidtbl", "rxe", "shp", "shpgrp", "shpinst", "shppict", "shprslt", "shptxt", "sn", "sp",
        "staticval", "stylesheet", "subject", "sv", "svb", "tc", "template", "themedata", "title", "txe", "ud",
        "upr", "userprops", "wgrffmtfilter", "windowcaption", "writereservation", "writereservhash", "xe",
        "xform", "xmlattrname", "xmlattrvalue", "xmlclose", "xmlname", "xmlnstbl", "xmlopen"};
    return set;
}

std::string_view special_character(std::string_view word) {
    // Linear scan of a small table, where an empty result means the word is not special, so no
    // entry may map to an empty string. For example, "a\cell b\cell\row" gives "a|b|\n", because
    // one space after \cell is eaten as its delimiter.
    static const std::pair<std::string_view, std::string_view> table[] = {
        {"par", "\n"},         {"sect", "\n\n"},           {"page", "\n\n"},          {"line", "\n"},
        {"tab", "\t"},         {"emdash", "\u2014"},       {"endash", "\u2013"},      {"emspace", "\u2003"},
        {"enspace", "\u2002"}, {"qmspace", "\u2005"},      {"bullet", "\u2022"},      {"lquote", "\u2018"},
        {"rquote", "\u2019"},  {"ldblquote", "\u201C"},    {"rdblquote", "\u201D"},   {"row", "\n"},
        {"cell", "|"},         {"nestcell", "|"}};
    for (const auto& [name, value] : table)
        if (name == word) return value;
    return {};
}

// ASCII only, so bytes of a UTF-8 sequence never start or extend a control word's name.
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Holds state across a whole document, so each conversion needs a fresh instance, as rtf_to_text
// makes.
class RtfText {
public:
    std::string convert(std::string_view rtf) {
        std::size_t i = 0;
        // Consecutive \'hh escapes collect in bytes_, and every other token flushes them first, so
        // a double-byte code page decodes both bytes of a character together.
        while (i < rtf.size()) {
            const char c = rtf[i];
            // A backslash that is the last byte falls through to the literal branch and is emitted
            // as text.
            if (c == '\\' && i + 1 < rtf.size()) {
                i = control(rtf, i + 1);
            } else if (c == '{' || c == '}') {
                flush_bytes();
                group(c == '{');
                ++i;
            } else if (c == '\n' || c == '\r') {
                flush_bytes();  // line ends in the source are not text
                ++i;
            } else {
                flush_bytes();
                bool valid = true;
                const std::size_t length = utf8::sequence_length(rtf, i, valid);
                literal(valid ? rtf.substr(i, length) : std::string_view("\xEF\xBF\xBD"));
                i += length;
            }
        }
        flush_bytes();
        return out_;
    }

private:
    struct State {
        int uc_skip;
        bool ignorable;
    };
    // One entry per open brace. Groups still open at the end are left as they are, and a stray '}'
    // with an empty stack changes nothing.
    std::vector<State> stack_;
    bool ignorable_ = false;
    int uc_skip_ = 1;
    int skip_left_ = 0;
    // Stays cp1252 until \ansicpg gives "cp" plus its number.
    std::string code_page_ = "cp1252";
    std::string bytes_;  // \'hh bytes waiting to be decoded together
    char16_t high_surrogate_ = 0;
    std::string out_;

    // The single gate on ignorable_. flush_bytes writes to out_ directly, but bytes are only
    // collected while not ignorable, and every change to ignorable_ comes right after a flush.
    void emit(std::string_view s) {
        if (!ignorable_) out_.append(s);
    }

    void literal(std::string_view ch) {
        if (skip_left_ > 0) {
            --skip_left_;
            return;
        }
        emit(ch);
    }

    void group(bool open) {
        skip_left_ = 0;
        if (open) {
            stack_.push_back({uc_skip_, ignorable_});
        } else if (!stack_.empty()) {
            uc_skip_ = stack_.back().uc_skip;
            ignorable_ = stack_.back().ignorable;
            stack_.pop_back();
        }  // a stray closing brace closes nothing
    }

    // When the \ansicpg name is unknown, decode_charset throws UnknownCharset and the same bytes
    // are decoded as cp1252 instead.
    void flush_bytes() {
        if (bytes_.empty()) return;
        std::string decoded;
        try {
            decoded = decode_charset(bytes_, code_page_);
        } catch (const UnknownCharset&) {
            decoded = decode_charset(bytes_, "cp1252");
        }
        out_.append(decoded);
        bytes_.clear();
    }

    void unicode(long value) {
        if (value < 0) value += 0x10000;
        const auto unit = static_cast<char32_t>(value);
        // A high half emits nothing until its low half arrives, and a second high half replaces
        // the first.
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            high_surrogate_ = static_cast<char16_t>(unit);
            return;
        }
        // A low half pairs with the stored high one: D83D then DE00 gives 0x10000 + (0x3D << 10) +
        // 0x200 = 0x1F600. A low half with nothing stored becomes U+FFFD, and a stored high half
        // followed by a non-surrogate is dropped.
        char32_t cp = unit;
        if (unit >= 0xDC00 && unit <= 0xDFFF)
            cp = high_surrogate_ ? 0x10000 + ((high_surrogate_ - 0xD800) << 10) + (unit - 0xDC00) : 0xFFFD;
        else if (high_surrogate_ || unit > 0x10FFFF)
            cp = unit > 0x10FFFF ? 0xFFFD : unit;
        high_surrogate_ = 0;
        std::string encoded;
        text::append_utf8(encoded, cp);
        emit(encoded);
    }

    void word(std::string_view name, std::optional<long> argument) {
        skip_left_ = 0;
        if (skipped_destinations().count(name)) {
            ignorable_ = true;
        } else if (name == "ansicpg") {
            if (argument) code_page_ = "cp" + std::to_string(*argument);
        } else if (ignorable_) {
        } else if (const auto special = special_character(name); !special.empty()) {
            emit(special);
        } else if (name == "uc") {
            uc_skip_ = argument ? static_cast<int>(std::max(0L, *argument)) : 1;
        } else if (name == "u") {
            if (argument) unicode(*argument);
            skip_left_ = uc_skip_;
        }
    }

    // Handles what follows a backslash at `i`; returns the position after the token.
    std::size_t control(std::string_view rtf, std::size_t i) {
        const char c = rtf[i];
        if (is_letter(c)) {
            flush_bytes();
            std::size_t end = i;
            while (end < rtf.size() && end - i < 32 && is_letter(rtf[end])) ++end;
            const std::string_view name = rtf.substr(i, end - i);
            std::optional<long> argument;
            std::size_t digits = end + (end < rtf.size() && rtf[end] == '-' ? 1 : 0);
            std::size_t stop = digits;
            while (stop < rtf.size() && stop - digits < 10 && is_digit(rtf[stop])) ++stop;
            if (stop > digits) {
                argument = std::stol(std::string(rtf.substr(end, stop - end)));
                end = stop;
            }
            // One space after a control word is its delimiter, not text.
            if (end < rtf.size() && rtf[end] == ' ') ++end;
            // \binN: N raw bytes follow, which may hold braces and backslashes of no meaning.
            if (name == "bin" && argument && *argument > 0)
                return std::min<std::size_t>(rtf.size(), end + static_cast<std::size_t>(*argument));
            word(name, argument);
            return end;
        }
        // A \' escape whose next two characters are not hex goes on to the control-symbol path
        // below, which consumes only the quote and emits nothing.
        if (const int byte = c == '\'' ? text::hex_byte_at(rtf, i + 1) : -1; byte >= 0) {
            if (skip_left_ > 0) {
                --skip_left_;
            } else if (!ignorable_) {
                bytes_ += static_cast<char>(byte);
            }
            return i + 3;
        }
        // Control symbols cover any single character after the backslash; an unlisted one, such as
        // \- or \_, emits nothing.
        flush_bytes();
        skip_left_ = 0;
        bool valid = true;
        std::size_t next = i + utf8::sequence_length(rtf, i, valid);
        // A backslash before a line end emits a newline, like \par, and CR LF counts as one line
        // end.
        if (c == '\r' && next < rtf.size() && rtf[next] == '\n') ++next;  // one line end, as read in text mode
        if (c == '~') emit("\u00A0");
        else if (c == '{' || c == '}' || c == '\\') emit(std::string_view(&c, 1));
        else if (c == '*') ignorable_ = true;
        else if (c == '\n' || c == '\r') emit("\n");
        return next;
    }
};

}  // namespace

// A fresh converter per call, so no group, code page or surrogate state carries over between
// documents.
std::string rtf_to_text(std::string_view rtf) { return RtfText().convert(rtf); }

ReadResult read_rtf(const std::string& path, const ReadContext& ctx) {
    // Without the capability flag nothing is read: the result is empty text with the needs label.
    if (!ctx.flags.has_striprtf) return {"", needs_label("HAS_STRIPRTF")};
    return labelled_read("rtf", [&]() -> ReadResult {
        const std::string bytes = file_bytes_or_throw(path, ctx.limits.max_file_bytes);
        // Tokenised as raw bytes, so that \bin data cannot break the groups; text characters are
        // read as UTF-8 with U+FFFD for bytes that start no character.
        return {rtf_to_text(bytes), "rtf"};
    });
}

}  // namespace vexo::readers
