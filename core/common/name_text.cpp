/*
 * Converts file names between the system's bytes and their reversible text form. text_of walks the
 * bytes one UTF-8 sequence at a time: it copies valid sequences, doubles backslashes and writes
 * every other byte as an escape. For labels it first asks refused_offsets where the refused
 * characters start and escapes those too. name_bytes reverses the form by reading doubled
 * backslashes and \xNN escapes back into bytes.
 */
#include "common/name_text.hpp"

#include "common/hex.hpp"
#include "common/text.hpp"
#include "common/utf8.hpp"

#include <vector>

namespace vexo::names {

namespace {

// Each byte gets its own escape, so a refused character of several bytes becomes several \xNN
// escapes, which name_bytes reads back as the same bytes.
void append_escapes(std::string& out, std::string_view bytes) {
    for (char c : bytes) {
        out += "\\x";
        text::append_hex(out, std::string_view(&c, 1));
    }
}

// Where the characters no name may hold begin, in bytes, in order.
std::vector<std::size_t> refused_offsets(std::string_view bytes) {
    std::u32string code_points;
    std::vector<std::size_t> starts;
    for (std::size_t i = 0; i < bytes.size();) {
        bool valid = false;
        std::size_t n = utf8::sequence_length(bytes, i, valid);
        std::size_t at = i;
        // A stray byte is escaped anyway; it stands as a character that is neither refused nor
        // a base for tags.
        code_points.push_back(valid ? text::next_code_point(bytes, at) : U'\uFFFF');
        // starts[k] is the byte offset of code_points[k]; pushing a code point even for a stray
        // byte keeps both vectors the same length, so the indices name_refusals returns map
        // straight to offsets.
        starts.push_back(i);
        i += n;
    }
    std::vector<std::size_t> offsets;
    for (std::size_t k : text::name_refusals(code_points)) offsets.push_back(starts[k]);
    return offsets;
}

std::string text_of(std::string_view bytes, bool escape_controls) {
    const std::vector<std::size_t> refused = escape_controls ? refused_offsets(bytes) : std::vector<std::size_t>{};
    auto next_refused = refused.begin();
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        bool valid = false;
        std::size_t n = utf8::sequence_length(bytes, i, valid);
        std::string_view sequence = bytes.substr(i, n);
        bool as_itself = valid;
        // Both loops step by the same sequence lengths and the offsets come in order, so comparing
        // only the next refused offset with i is enough.
        if (next_refused != refused.end() && *next_refused == i) {
            as_itself = false;
            ++next_refused;
        }
        if (as_itself) {
            if (bytes[i] == '\\') out += '\\';
            out.append(sequence);
        } else {
            append_escapes(out, sequence);
        }
        i += n;
    }
    return out;
}

}  // namespace

std::string name_text(std::string_view bytes) { return text_of(bytes, false); }

std::string label_text(std::string_view bytes) { return text_of(bytes, true); }

std::string name_bytes(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size()) {
            if (text[i + 1] == '\\') {
                out += '\\';
                ++i;
                continue;
            }
            // Trace of the text a\\x41.txt: the doubled backslash gives one backslash and skips
            // both characters, then x41 is copied as plain characters, giving the bytes a\x41.txt.
            // The text \x41 alone gives the one byte hex_byte_at reads and consumes four
            // characters.
            if (const int byte = text[i + 1] == 'x' ? text::hex_byte_at(text, i + 2) : -1; byte >= 0) {
                out += static_cast<char>(byte);
                i += 3;
                continue;
            }
        }
        // A backslash that starts neither form, including a final one, is kept as it is.
        out += text[i];
    }
    return out;
}

}  // namespace vexo::names
