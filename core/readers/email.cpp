// E-mail messages (.eml): the address, subject and date headers as they stand in the message,
// then every plain-text and HTML part in walk order, each decoded by its declared charset (one no
// decoder knows falls back, and the label says so).
#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/text.hpp"
#include "common/utf8.hpp"
#include "readers/charset.hpp"
#include "readers/extensions.hpp"
#include "readers/file_bytes.hpp"
#include "readers/labelled_read.hpp"
#include "readers/mime_message.hpp"
#include "readers/plain_text.hpp"

namespace vexo::readers {

ReadResult read_eml(const std::string& path, const ReadContext& ctx);

namespace {

const Registration kReader{ReaderEntry{"read_eml", {".eml"}, &read_eml}};

constexpr const char* kHeaderNames[] = {"From", "To", "Cc", "Subject", "Date"};

bool is_body_type(const std::string& type) { return type == "text/plain" || type == "text/html"; }

// Parts whose charset no decoder here knows are still read: as UTF-8 when their bytes are UTF-8,
// else as Latin-1, which maps every byte to a character, so no word is lost. The label says which
// charsets were unknown and how their parts were read.
class CharsetFallbacks {
public:
    std::string text(const MimePart& part) {
        const std::string charset = part.charset.value_or("utf-8");
        try {
            return decode_charset(*part.payload, charset);
        } catch (const UnknownCharset&) {
        }
        note_unknown(shortened(charset));
        if (utf8::is_valid(*part.payload)) {
            read_as_utf8_ = true;
            return *part.payload;
        }
        read_as_latin1_ = true;
        return utf8::from_latin1(*part.payload);
    }

    // "" when every charset was known, else "; unknown charset x-mac-unknown read as UTF-8".
    std::string label_note() const {
        if (named_.empty()) return {};
        std::string note = named_.size() == 1 ? "; unknown charset " : "; unknown charsets ";
        for (std::size_t i = 0; i < named_.size(); ++i) note += (i ? ", " : "") + named_[i];
        if (unnamed_parts_ > 0)
            note += " (and " + std::to_string(unnamed_parts_) + (unnamed_parts_ == 1 ? " more part)" : " more parts)");
        note += " read as ";
        note += read_as_utf8_ && read_as_latin1_ ? "UTF-8 and Latin-1" : read_as_utf8_ ? "UTF-8" : "Latin-1";
        return note;
    }

private:
    static constexpr std::size_t kNamed = 3;
    static constexpr std::size_t kNameBytes = 60;

    // A name as the label shows it: printable ASCII, at most kNameBytes of it.
    static std::string shortened(std::string_view name) {
        std::string out;
        for (char c : name) {
            if (out.size() == kNameBytes) return out + "...";
            out.push_back(c > ' ' && c < 0x7F ? c : '?');
        }
        return out;
    }

    // The first few names are kept; a message of many parts counts the rest, so that the note
    // costs the same whatever the message declares.
    void note_unknown(std::string name) {
        if (std::find(named_.begin(), named_.end(), name) != named_.end()) return;
        if (named_.size() < kNamed) named_.push_back(std::move(name));
        else ++unnamed_parts_;
    }

    std::vector<std::string> named_;
    std::size_t unnamed_parts_ = 0;
    bool read_as_utf8_ = false, read_as_latin1_ = false;
};

ReadResult read_eml_guarded(const std::string& path, const ReadContext& ctx) {
    FileBytes file = read_file_bytes(path, ctx.limits.max_file_bytes);
    if (!file.ok) throw std::runtime_error(file.error);
    // The host reads a message file in text mode: every CR LF and lone CR arrive as LF.
    const MimeMessage message = parse_mime(normalise_line_ends(file.bytes), is_body_type);
    file.bytes = std::string();

    CharsetFallbacks charsets;
    std::vector<std::string> pieces;
    for (const char* name : kHeaderNames) {
        const std::string value = message.header(name).value_or("");
        if (!value.empty()) pieces.push_back(std::string(name) + ": " + value);
    }
    if (message.multipart) {
        for (const auto& part : message.walk) {
            if (!part.payload || part.payload->empty()) continue;
            if (part.content_type == "text/plain") pieces.push_back(charsets.text(part));
            else if (part.content_type == "text/html") pieces.push_back(strip_html(charsets.text(part)));
        }
    } else if (!message.walk.empty() && message.walk.front().payload && !message.walk.front().payload->empty()) {
        const MimePart& body = message.walk.front();
        std::string text = charsets.text(body);
        pieces.push_back(body.content_type == "text/html" ? strip_html(text) : std::move(text));
    }
    return {text::join(pieces, "\n\n"), "eml" + charsets.label_note()};
}

}  // namespace

ReadResult read_eml(const std::string& path, const ReadContext& ctx) {
    return labelled_read("eml", [&] { return read_eml_guarded(path, ctx); });
}

}  // namespace vexo::readers
