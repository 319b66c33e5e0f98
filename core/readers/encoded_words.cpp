#include "readers/encoded_words.hpp"

#include <algorithm>
#include <optional>

#include "common/text.hpp"
#include "common/hex.hpp"

namespace vexo::readers {
namespace {

struct EncodedWord {
    std::size_t length;       // from "=?" to "?=" inclusive
    std::string_view charset;  // the language suffix removed
    char encoding;             // 'b' or 'q'
    std::string_view encoded;
};

bool is_word_character(char c) { return c > ' ' && c < 0x7F && c != '?'; }

bool is_white_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool all_white_space(std::string_view text) { return std::all_of(text.begin(), text.end(), is_white_space); }

// Where the run of word characters from `from` ends.
std::size_t run_end(std::string_view value, std::size_t from) {
    while (from < value.size() && is_word_character(value[from])) ++from;
    return from;
}

// The word that opens at value[at] (where "=?" stands), when it is one. Its charset and its text
// are runs of word characters, so no byte is looked at again for a later "=?" and a header of
// many unfinished words costs one pass.
std::optional<EncodedWord> word_at(std::string_view value, std::size_t at) {
    const std::size_t charset_start = at + 2;
    const std::size_t charset_end = run_end(value, charset_start);
    if (charset_end + 2 >= value.size() || value[charset_end] != '?' || value[charset_end + 2] != '?')
        return std::nullopt;
    const char encoding = static_cast<char>(value[charset_end + 1] | 0x20);
    const std::size_t text_start = charset_end + 3;
    const std::size_t text_end = run_end(value, text_start);
    if ((encoding != 'b' && encoding != 'q') || value.substr(text_end, 2) != "?=") return std::nullopt;
    const std::string_view labelled = value.substr(charset_start, charset_end - charset_start);
    const std::string_view charset = labelled.substr(0, labelled.find('*'));
    if (charset.empty()) return std::nullopt;
    return EncodedWord{text_end + 2 - at, charset, encoding, value.substr(text_start, text_end - text_start)};
}

int base64_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

std::optional<std::string> from_base64(std::string_view encoded) {
    for (int padding = 0; padding < 2 && encoded.ends_with('='); ++padding) encoded.remove_suffix(1);
    if (encoded.size() % 4 == 1) return std::nullopt;  // no whole byte in its last character
    std::string bytes;
    unsigned bits = 0;
    int held = 0;
    for (char c : encoded) {
        const int value = base64_value(c);
        if (value < 0) return std::nullopt;
        bits = (bits << 6) | static_cast<unsigned>(value);
        held += 6;
        if (held >= 8) {
            held -= 8;
            bytes.push_back(static_cast<char>((bits >> held) & 0xFF));
        }
    }
    return bytes;
}

std::string from_q(std::string_view encoded) {
    std::string bytes;
    for (std::size_t i = 0; i < encoded.size(); ++i) {
        const char c = encoded[i];
        const int byte = c == '=' ? text::hex_byte_at(encoded, i + 1) : -1;
        if (byte >= 0) {
            bytes.push_back(static_cast<char>(byte));
            i += 2;
        } else {
            bytes.push_back(c == '_' ? ' ' : c);
        }
    }
    return bytes;
}

std::optional<std::string> word_text(const EncodedWord& word, CharsetFallbacks& charsets) {
    std::optional<std::string> bytes = word.encoding == 'b' ? from_base64(word.encoded) : from_q(word.encoded);
    if (!bytes) return std::nullopt;
    return charsets.text(*bytes, text::lower(word.charset));
}

}  // namespace

std::string decode_encoded_words(std::string_view value, CharsetFallbacks& charsets) {
    std::string out;
    std::size_t plain_from = 0;  // where the text not yet copied starts
    bool after_word = false;     // whether the text from plain_from follows a decoded word
    for (std::size_t at = value.find("=?"); at != std::string_view::npos; at = value.find("=?", at)) {
        const auto word = word_at(value, at);
        const auto text = word ? word_text(*word, charsets) : std::nullopt;
        if (!text) {
            ++at;
            continue;
        }
        const std::string_view between = value.substr(plain_from, at - plain_from);
        if (!(after_word && all_white_space(between))) out.append(between);
        out.append(*text);
        at += word->length;
        plain_from = at;
        after_word = true;
    }
    out.append(value.substr(plain_from));
    return out;
}

}  // namespace vexo::readers
