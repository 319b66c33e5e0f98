#include "common/utf8.hpp"

#include <algorithm>
#include <bit>

#include "common/text.hpp"

namespace vexo::utf8 {
namespace {

// How the bytes at s[i] begin: the length of the well-formed sequence there (valid), or the length
// of its maximal ill-formed subpart, the prefix that could still have begun one (at least 1).
struct Sequence {
    std::size_t length;
    bool valid;
};

Sequence sequence_at(std::string_view s, std::size_t i) {
    const auto at = [&](std::size_t k) -> unsigned { return static_cast<unsigned char>(s[k]); };
    const unsigned c = at(i);
    if (c < 0x80) return {1, true};
    std::size_t need;
    unsigned lo = 0x80, hi = 0xBF;  // the range of the second byte, narrower after some leads
    if (c >= 0xC2 && c <= 0xDF) need = 2;
    else if (c >= 0xE0 && c <= 0xEF) need = 3, lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
    else if (c >= 0xF0 && c <= 0xF4) need = 4, lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
    else return {1, false};
    std::size_t k = 1;
    for (; k < need && i + k < s.size(); ++k) {
        const unsigned b = at(i + k);
        if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) break;
    }
    return {k, k == need};
}

// The length of a sequence in UTF-8's original, wider form (up to six bytes, any value up to
// 2^31), or 0 when the bytes at s[i] are not one.
std::size_t wide_sequence_length(std::string_view s, std::size_t i) {
    const unsigned c = static_cast<unsigned char>(s[i]);
    const std::size_t length = c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF7 ? 4 : c >= 0xF8 && c <= 0xFB ? 5
                               : c >= 0xFC && c <= 0xFD                           ? 6
                                                                                   : 0;
    if (length == 0 || i + length > s.size()) return 0;
    for (std::size_t k = 1; k < length; ++k)
        if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 0;
    return length;
}

}  // namespace

std::size_t sequence_length(std::string_view bytes, std::size_t i, bool& valid) {
    const Sequence sequence = sequence_at(bytes, i);
    valid = sequence.valid;
    return sequence.length;
}

namespace {

// The offset of the first byte above 127 from i on (the size when there is none): ASCII is passed
// eight bytes at a time.
std::size_t past_ascii(std::string_view bytes, std::size_t i) {
    while (i + 8 <= bytes.size()) {
        unsigned long long word;
        __builtin_memcpy(&word, bytes.data() + i, 8);
        if (const unsigned long long high = word & 0x8080808080808080ULL) {
            const bool little = std::endian::native == std::endian::little;  // the first byte is the lowest
            return i + (little ? std::countr_zero(high) : std::countl_zero(high)) / 8;
        }
        i += 8;
    }
    while (i < bytes.size() && static_cast<unsigned char>(bytes[i]) < 0x80) ++i;
    return i;
}

}  // namespace

bool is_valid(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size();) {
        i = past_ascii(bytes, i);
        if (i >= bytes.size()) break;
        const Sequence sequence = sequence_at(bytes, i);
        if (!sequence.valid) return false;
        i += sequence.length;
    }
    return true;
}

SequenceCounts count_sequences(std::string_view bytes) {
    SequenceCounts counts;
    for (std::size_t i = 0; i < bytes.size();) {
        i = past_ascii(bytes, i);
        if (i >= bytes.size()) break;
        const Sequence sequence = sequence_at(bytes, i);
        if (!sequence.valid) ++counts.ill_formed;
        else if (sequence.length > 1) ++counts.multi_byte;
        i += sequence.length;
    }
    return counts;
}

namespace {

// Each maximal ill-formed subpart becomes one U+FFFD, as the host's codec does.
void append_each_sequence(std::string& out, std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size();) {
        const Sequence sequence = sequence_at(bytes, i);
        if (sequence.valid) out.append(bytes.substr(i, sequence.length));
        else out += "\xEF\xBF\xBD";
        i += sequence.length;
    }
}

}  // namespace

std::string repaired(std::string_view bytes) {
    if (is_valid(bytes)) return std::string(bytes);
    std::string out;
    out.reserve(bytes.size() + 16);
    append_each_sequence(out, bytes);
    return out;
}

void append_repaired(std::string& out, std::string_view bytes) {
    if (is_valid(bytes)) out.append(bytes);
    else append_each_sequence(out, bytes);
}

std::string repaired_code_points(std::string_view bytes) {
    if (is_valid(bytes)) return std::string(bytes);
    std::string out;
    out.reserve(bytes.size() + 16);
    for (std::size_t i = 0; i < bytes.size();) {
        const Sequence sequence = sequence_at(bytes, i);
        if (sequence.valid) {
            out.append(bytes.substr(i, sequence.length));
            i += sequence.length;
            continue;
        }
        out += "\xEF\xBF\xBD";
        const std::size_t wide = wide_sequence_length(bytes, i);
        i += wide ? wide : sequence.length;
    }
    return out;
}

std::string from_utf16(const unsigned short* units, std::size_t count) {
    std::string out;
    out.reserve(count + count / 2);
    for (std::size_t i = 0; i < count; ++i) {
        char32_t cp = units[i];
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < count && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (units[++i] - 0xDC00);
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            cp = 0xFFFD;
        }
        text::append_utf8(out, cp);
    }
    return out;
}

}  // namespace vexo::utf8
