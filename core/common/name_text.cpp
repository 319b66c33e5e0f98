#include "common/name_text.hpp"

#include "common/hex.hpp"
#include "common/text.hpp"
#include "common/utf8.hpp"

namespace vexo::names {

namespace {

void append_escapes(std::string& out, std::string_view bytes) {
    for (char c : bytes) {
        out += "\\x";
        text::append_hex(out, std::string_view(&c, 1));
    }
}

std::string text_of(std::string_view bytes, bool escape_controls) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        bool valid = false;
        std::size_t n = utf8::sequence_length(bytes, i, valid);
        std::string_view sequence = bytes.substr(i, n);
        bool as_itself = valid;
        if (valid && escape_controls) {
            std::size_t at = 0;
            as_itself = !text::is_name_control(text::next_code_point(sequence, at));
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
            if (text[i + 1] == 'x' && i + 3 < text.size()) {
                int high = text::hex_digit_value(text[i + 2]), low = text::hex_digit_value(text[i + 3]);
                if (high >= 0 && low >= 0) {
                    out += static_cast<char>(high << 4 | low);
                    i += 3;
                    continue;
                }
            }
        }
        out += text[i];
    }
    return out;
}

}  // namespace vexo::names
