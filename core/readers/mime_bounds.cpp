#include "readers/mime_bounds.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <unordered_set>

#include "common/hex.hpp"
#include "common/text.hpp"

namespace vexo::readers::mime_bounds {

namespace {

// The fields GMime parses as addresses when it reads them (names compared without case).
bool is_address_field(std::string_view name) {
    static constexpr std::string_view kNames[] = {"from", "to", "cc", "bcc", "reply-to", "sender",
                                                  "resent-from", "resent-to", "resent-cc", "resent-bcc",
                                                  "resent-reply-to", "resent-sender"};
    if (name.size() > 15) return false;
    const std::string lower = text::lower(name);
    return std::find(std::begin(kNames), std::end(kNames), lower) != std::end(kNames);
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

std::string_view line_at(std::string_view bytes, std::size_t pos) {
    const std::size_t end = bytes.find('\n', pos);
    return bytes.substr(pos, end == std::string_view::npos ? std::string_view::npos : end + 1 - pos);
}

std::size_t field_name_length(std::string_view line) {
    std::size_t i = 0;
    while (i < line.size() && static_cast<unsigned char>(line[i]) > ' ' && line[i] != 0x7F && line[i] != ':') ++i;
    const std::size_t name = i;
    while (i < line.size() && is_blank(line[i])) ++i;
    return name > 0 && i < line.size() && line[i] == ':' ? name : 0;
}

std::vector<std::size_t> address_field_starts(std::string_view bytes) {
    std::vector<std::size_t> starts;
    for (std::size_t pos = 0; pos < bytes.size();) {
        const std::string_view line = line_at(bytes, pos);
        const std::size_t name = field_name_length(line);
        if (name && is_address_field(line.substr(0, name))) starts.push_back(pos);
        pos += line.size();
    }
    return starts;
}

std::string with_fields_hidden(std::string_view bytes, const std::vector<std::size_t>& starts) {
    std::string out(bytes);
    for (std::size_t start : starts) out[start] = kHiddenMark;
    return out;
}

namespace {

bool is_line_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view without_trailing_blanks(std::string_view s) {
    while (!s.empty() && is_line_blank(s.back())) s.remove_suffix(1);
    return s;
}

bool starts_ignoring_case(std::string_view bytes, std::size_t at, std::string_view lower_word) {
    if (bytes.size() - at < lower_word.size()) return false;
    for (std::size_t k = 0; k < lower_word.size(); ++k)
        if ((bytes[at + k] | 0x20) != lower_word[k]) return false;
    return true;
}

bool ends_field(std::string_view bytes, std::size_t at) {
    return bytes[at] == '\n' && (at + 1 == bytes.size() || !is_blank(bytes[at + 1]));
}

// Past blanks, line breaks and comments (nested, with escapes), as GMime passes over them around
// a parameter's name and value. None when a comment runs to the end of its field.
std::optional<std::size_t> after_cfws(std::string_view bytes, std::size_t at) {
    for (;;) {
        while (at < bytes.size() && is_line_blank(bytes[at])) ++at;
        if (at == bytes.size() || bytes[at] != '(') return at;
        for (int depth = 0;; ++at) {
            if (at == bytes.size() || ends_field(bytes, at)) return std::nullopt;
            if (bytes[at] == '\\' && at + 1 < bytes.size() && bytes[at + 1] != '\n') ++at;
            else if (bytes[at] == '(') ++depth;
            else if (bytes[at] == ')' && --depth == 0) break;
        }
        ++at;
    }
}

// A quoted value from its opening quote: raw and unescaped, line breaks of folding dropped; `at`
// ends on the closing quote. None when the field ends first.
std::optional<std::pair<std::string, std::string>> quoted_value(std::string_view bytes, std::size_t& at) {
    std::string raw, unescaped;
    for (++at; at < bytes.size() && bytes[at] != '"'; ++at) {
        const char c = bytes[at];
        if (ends_field(bytes, at)) return std::nullopt;
        if (c == '\r' || c == '\n') continue;
        raw.push_back(c);
        if (c == '\\' && at + 1 < bytes.size() && bytes[at + 1] != '\n') raw.push_back(bytes[++at]);
        unescaped.push_back(bytes[at]);
    }
    if (at == bytes.size()) return std::nullopt;
    return std::pair{std::move(raw), std::move(unescaped)};
}

bool equals_ignoring_case(std::string_view text, std::string_view lower_word) {
    return text.size() == lower_word.size() && starts_ignoring_case(text, 0, lower_word);
}

constexpr std::string_view kTokenSpecials = "()<>@,;:\\\"/[]?=";

// Whether a Content-Type value may name a multipart type: its first token is "multipart" (GMime
// takes a type without its subtype as "multipart/mixed"), or it has no token read here.
bool may_be_multipart(std::string_view value) {
    const std::optional<std::size_t> start = after_cfws(value, 0);
    if (!start) return true;
    std::size_t end = *start;
    while (end < value.size() && !is_line_blank(value[end]) && kTokenSpecials.find(value[end]) == std::string_view::npos)
        ++end;
    return end == *start || equals_ignoring_case(value.substr(*start, end - *start), "multipart");
}

// The boundary values that GMime may take from one Content-Type field's value, added to `out`.
// Each spelling GMime may read is added: a quoted string raw and unescaped, a token whole, cut at
// its first special byte and running on to the next ";" (as its loose parameter rule reads it),
// trailing blanks dropped; comments around the name and the value passed over. RFC 2231 values
// (boundary*=charset'language'value, and pieces boundary*0=, boundary*1*=, ...) are decoded as
// GMime joins them. Returns false when a value is spelled in a way not read exactly here (encoded
// words, a quote or a comment the field does not close, pieces given twice, a value that is not
// plain ASCII once decoded, a charset that could change it, more than 8 declarations): then every
// line opening with "--" must count. Each byte of the field is scanned a bounded number of times.
class FieldBoundaries {
public:
    FieldBoundaries(std::string_view field, std::unordered_set<std::string>& out) : field_(field), out_(out) {}

    bool read() {
        static constexpr std::string_view kName = "boundary";
        for (std::size_t at = 0; at < field_.size();) {
            if (!starts_ignoring_case(field_, at, kName)) {
                ++at;
                continue;
            }
            const std::optional<std::size_t> name_end = after_cfws(field_, at + kName.size());
            if (!name_end) return false;
            std::size_t next = *name_end;  // what the comments held is read once
            const bool declaration = next < field_.size() && (field_[next] == '*' || field_[next] == '=');
            // A value read loosely runs on to the next ";", so each declaration may add a spelling
            // as long as the field: past a few, a field of repeated declarations would cost its
            // length squared. No mail program writes more than one.
            if (declaration && ++declarations_ > kMaxDeclarations) return false;
            if (next < field_.size() && field_[next] == '*') {
                if (!piece(next + 1, next)) return false;
            } else if (next < field_.size() && field_[next] == '=') {
                if (!plain(next + 1, next)) return false;
            }
            at = std::max(next, at + 1);
        }
        return joined();
    }

private:
    struct Piece {
        std::string value;
        bool encoded;
    };

    bool add(std::string_view value) {
        out_.emplace(without_trailing_blanks(value));
        return value.find("=?") == std::string_view::npos;
    }

    // The spellings of the value that starts at `start` (just past "="); `at` is left just past it.
    bool value(std::size_t start, std::size_t& at, std::vector<std::string>& spellings) {
        const std::optional<std::size_t> value_start = after_cfws(field_, start);
        if (!value_start) return false;
        std::size_t i = *value_start;
        if (i < field_.size() && field_[i] == '"') {
            const auto quoted = quoted_value(field_, i);
            if (!quoted) return false;
            spellings = {quoted->first, quoted->second};
            at = i + 1;
            return true;
        }
        const std::size_t end = std::min(field_.find_first_of(" \t\r\n;\"", i), field_.size());
        const std::string_view token = field_.substr(i, end - i);
        const std::string_view cut = token.substr(0, std::min(token.find_first_of(kTokenSpecials), token.size()));
        spellings = {std::string(token), std::string(cut), std::string(without_trailing_blanks(loose_token(i)))};
        at = end;
        return true;
    }

    // The token as GMime's loose rule reads it: on to the next ";". The next ";" is kept, so that
    // the field is scanned for it once.
    std::string_view loose_token(std::size_t start) {
        if (!semicolon_ || *semicolon_ < start) semicolon_ = std::min(field_.find(';', start), field_.size());
        return field_.substr(start, *semicolon_ - start);
    }

    bool plain(std::size_t start, std::size_t& at) {
        std::vector<std::string> spellings;
        if (!value(start, at, spellings)) return false;
        for (const std::string& spelling : spellings)
            if (!add(spelling)) return false;
        return true;
    }

    // After "boundary*": "=" (one encoded value) or a piece number, an optional "*" (encoded),
    // then "=", blanks and comments allowed between, as GMime reads them.
    bool piece(std::size_t start, std::size_t& at) {
        std::optional<std::size_t> i = after_cfws(field_, start);
        if (!i) return false;
        std::optional<long> number;
        bool encoded = true;
        if (*i >= field_.size() || field_[*i] != '=') {
            std::size_t digits = *i;
            while (digits < field_.size() && digits - *i < 10 && field_[digits] >= '0' && field_[digits] <= '9') ++digits;
            if (digits - *i >= 10) return false;
            number = digits == *i ? 0 : std::stol(std::string(field_.substr(*i, digits - *i)));
            i = after_cfws(field_, digits);
            if (!i) return false;
            encoded = *i < field_.size() && field_[*i] == '*';
            if (encoded) i = after_cfws(field_, *i + 1);
            if (!i) return false;
        }
        at = *i;
        if (*i >= field_.size() || field_[*i] != '=') return true;  // no parameter
        std::vector<std::string> spellings;
        if (!value(*i + 1, at, spellings)) return false;
        // One reading only: a value GMime could read two ways is not read here.
        const std::string first(without_trailing_blanks(spellings.front()));
        for (const std::string& spelling : spellings)
            if (without_trailing_blanks(spelling) != first) return false;
        if (!number) return decoded({{first, true}}, 0);
        if (pieces_.size() == kMaxPieces || !pieces_.emplace(*number, Piece{first, encoded}).second) return false;
        met_.push_back(*number);
        return true;
    }

    // The pieces joined in the order of their numbers, the first one met giving the charset. GMime
    // stops reading a field's parameters at one it cannot read, so it may have met only the first
    // few: each such value counts.
    bool joined() {
        std::map<long, Piece> seen;
        for (long number : met_) {
            seen.emplace(number, pieces_.at(number));
            std::vector<Piece> ordered;
            std::size_t first = 0;
            for (const auto& [n, piece] : seen) {
                if (n == met_.front()) first = ordered.size();
                ordered.push_back(piece);
            }
            if (!decoded(std::move(ordered), first)) return false;
        }
        return true;
    }

    bool decoded(std::vector<Piece> pieces, std::size_t first) {
        std::string charset;
        if (pieces[first].encoded) {
            std::string& value = pieces[first].value;
            const std::size_t quote = value.find('\'');
            if (quote != std::string::npos) {
                charset = text::lower(value.substr(0, quote));
                const std::size_t language_end = value.find('\'', quote + 1);
                value = language_end == std::string::npos ? std::string() : value.substr(language_end + 1);
            }
        }
        if (!charset.empty() && charset != "us-ascii" && charset != "utf-8" && charset != "iso-8859-1") return false;
        std::string out;
        for (const Piece& piece : pieces) {
            for (std::size_t k = 0; k < piece.value.size(); ++k) {
                const int byte = piece.encoded && piece.value[k] == '%' ? text::hex_byte_at(piece.value, k + 1) : -1;
                if (byte >= 0) {
                    out.push_back(static_cast<char>(byte));
                    k += 2;
                } else {
                    out.push_back(piece.value[k]);
                }
            }
        }
        for (char c : out)
            if (static_cast<unsigned char>(c) >= 0x80 || c == '\0') return false;
        if (out.empty() || out.find("=?") != std::string::npos) return false;
        out_.emplace(without_trailing_blanks(out));
        return true;
    }

    std::string_view field_;
    std::unordered_set<std::string>& out_;
    static constexpr std::size_t kMaxPieces = 64;  // boundaries are at most 70 bytes
    static constexpr std::size_t kMaxDeclarations = 8;
    std::size_t declarations_ = 0;
    std::map<long, Piece> pieces_;
    std::vector<long> met_;  // piece numbers in the order met
    std::optional<std::size_t> semicolon_;
};

// The boundaries declared by every field named Content-Type whose type may be multipart, wherever
// the field stands (in a body too: which lines are headers is GMime's to say). None when one of
// them cannot be read exactly.
std::optional<std::unordered_set<std::string>> declared_boundaries(std::string_view bytes) {
    std::unordered_set<std::string> out;
    for (std::size_t pos = 0; pos < bytes.size();) {
        const std::string_view line = line_at(bytes, pos);
        const std::size_t name = field_name_length(line);
        const std::size_t start = pos;
        pos += line.size();
        if (!name || !equals_ignoring_case(line.substr(0, name), "content-type")) continue;
        while (pos < bytes.size() && is_blank(bytes[pos])) pos += line_at(bytes, pos).size();  // folded lines
        const std::size_t colon = line.find(':', name);
        const std::string_view value = bytes.substr(start + colon + 1, pos - start - colon - 1);
        if (!may_be_multipart(value)) continue;
        if (!FieldBoundaries(value, out).read()) return std::nullopt;
    }
    return out;
}

}  // namespace

std::size_t part_line_count(std::string_view bytes) {
    const auto boundaries = declared_boundaries(bytes);
    std::size_t count = 0;
    for (std::size_t pos = 0; pos < bytes.size();) {
        const std::string_view line = line_at(bytes, pos);
        pos += line.size();
        if (!line.starts_with("--")) continue;
        if (!boundaries) {
            ++count;
            continue;
        }
        const std::string_view value = without_trailing_blanks(line.substr(2));
        const bool closing = value.ends_with("--");
        if (boundaries->contains(std::string(value)) ||
            (closing && boundaries->contains(std::string(without_trailing_blanks(value.substr(0, value.size() - 2))))))
            ++count;
    }
    return count;
}

}  // namespace vexo::readers::mime_bounds
