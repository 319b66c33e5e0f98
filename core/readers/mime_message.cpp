#include "readers/mime_message.hpp"

#include <algorithm>
#include <iterator>
#include <mutex>

#include "common/text.hpp"
#include "common/utf8.hpp"
#include "readers/build_options.hpp"
#include "readers/charset.hpp"
#include "readers/mime_bounds.hpp"

#if VEXO_HAVE_GMIME
#include <gmime/gmime.h>
#endif

namespace vexo::readers {

std::optional<std::string> MimeMessage::header(std::string_view name) const {
    const std::string wanted = text::lower(name);
    for (const auto& [key, value] : headers) {
        if (text::lower(key) == wanted) return value;
    }
    return std::nullopt;
}

#if VEXO_HAVE_GMIME

namespace {

// GMime itself stops nesting at 512 attached messages; refusing earlier makes such a message a
// clear failure instead of a silently cut walk.
constexpr int kMaxDepth = 500;

void init_gmime() {
    static std::once_flag once;
    std::call_once(once, [] { g_mime_init(); });
}

template <typename T>
struct Unref {
    T* object;
    ~Unref() {
        if (object) g_object_unref(object);
    }
};

// As the host's legacy header policy gives a value: leading blanks and the final line end go,
// folding inside the value stays. Bytes outside ASCII written as they are (raw UTF-8, or an older
// mailer's Latin-1) take the decision a body naming no charset takes: a header has nothing to
// declare its bytes by, and repairing them as UTF-8 lost every accented letter of a Latin-1 one.
std::string raw_header_value(const char* raw) {
    std::string_view value = raw ? raw : "";
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.remove_suffix(1);
    return decode_text(std::string(value)).text;
}

std::string content_type_of(GMimeObject* object) {
    GMimeContentType* type = g_mime_object_get_content_type(object);
    const char* media = type ? g_mime_content_type_get_media_type(type) : nullptr;
    const char* sub = type ? g_mime_content_type_get_media_subtype(type) : nullptr;
    if (!media || !sub || !*media || !*sub) return "text/plain";
    return text::lower(std::string(media) + "/" + sub);
}

std::optional<std::string> charset_of(GMimeObject* object) {
    const char* charset = g_mime_object_get_content_type_parameter(object, "charset");
    if (!charset || !*charset) return std::nullopt;
    return text::lower(charset);
}

std::string decoded_content(GMimePart* part) {
    GMimeDataWrapper* content = g_mime_part_get_content(part);
    if (!content) return {};
    Unref<GMimeStream> sink{g_mime_stream_mem_new()};
    g_mime_data_wrapper_write_to_stream(content, sink.object);
    GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(sink.object));
    return bytes ? std::string(reinterpret_cast<const char*>(bytes->data), bytes->len) : std::string();
}

// The hidden fields GMime reads as headers. A header is paired with the line it stands on, never
// with a line spelled like it: a real field named like a hidden one ("~o:") is no hidden field,
// and a hidden line in a body belongs to no header.
struct HiddenFields {
    std::string_view handed;            // the bytes GMime parsed
    const std::vector<std::size_t>& at;  // where the hidden fields start, in order
    std::vector<std::size_t> read;       // those GMime read as headers

    // The start of the line a header stands on. GMime gives a header's offset as where it began
    // to look for it: the first header after "From " lines is placed at the first of them. So it
    // is the first line from there that opens a field of the header's name, before the blank line
    // that ends the block.
    std::optional<std::size_t> own_line(std::string_view name, std::size_t offset) const {
        for (std::size_t pos = offset; pos < handed.size();) {
            const std::string_view line = mime_bounds::line_at(handed, pos);
            if (line == "\n" || line == "\r\n") return std::nullopt;
            if (mime_bounds::field_name_length(line) == name.size() && line.starts_with(name)) return pos;
            pos += line.size();
        }
        return std::nullopt;
    }

    std::optional<std::size_t> field_of(GMimeHeader* header) const {
        const char* name = g_mime_header_get_name(header);
        const gint64 offset = g_mime_header_get_offset(header);
        if (!name || name[0] != mime_bounds::kHiddenMark || offset < 0) return std::nullopt;
        const auto line = own_line(name, static_cast<std::size_t>(offset));
        if (!line || !std::binary_search(at.begin(), at.end(), *line)) return std::nullopt;
        return line;
    }

    void note(GMimeObject* object) {
        GMimeHeaderList* headers = g_mime_object_get_header_list(object);
        const int count = headers ? g_mime_header_list_get_count(headers) : 0;
        for (int i = 0; i < count; ++i)
            if (auto field = field_of(g_mime_header_list_get_header_at(headers, i))) read.push_back(*field);
    }
};

void walk_parts(GMimeObject* object, int depth, const WantsPayload& wants, std::vector<MimePart>& out,
                HiddenFields& hidden) {
    if (depth > kMaxDepth)
        throw MimeError("message nested too deeply (more than " + std::to_string(kMaxDepth) + " levels)");
    hidden.note(object);
    MimePart part{content_type_of(object), charset_of(object), std::nullopt};
    if (GMIME_IS_PART(object) && wants(part.content_type)) part.payload = decoded_content(GMIME_PART(object));
    out.push_back(std::move(part));
    if (GMIME_IS_MULTIPART(object)) {
        GMimeMultipart* multipart = GMIME_MULTIPART(object);
        const int count = g_mime_multipart_get_count(multipart);
        for (int i = 0; i < count; ++i)
            walk_parts(g_mime_multipart_get_part(multipart, i), depth + 1, wants, out, hidden);
    } else if (GMIME_IS_MESSAGE_PART(object)) {
        GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(object));
        if (inner) hidden.note(GMIME_OBJECT(inner));
        GMimeObject* body = inner ? g_mime_message_get_mime_part(inner) : nullptr;
        if (body) walk_parts(body, depth + 1, wants, out, hidden);
    }
}

// A header's name as it stands in the message: a hidden field gets its first byte back.
std::string field_name(GMimeHeader* header, std::string_view original, const HiddenFields& hidden) {
    const char* name = g_mime_header_get_name(header);
    std::string out = name ? name : "";
    if (auto field = hidden.field_of(header)) out[0] = original[*field];
    return utf8::repaired(out);
}

struct Parse {
    MimeMessage message;
    std::vector<std::size_t> hidden_headers;  // the hidden fields GMime read as headers, sorted
};

// One parse of `original` by GMime with the address fields at `hidden` renamed.
Parse parse_with_hidden_fields(std::string_view original, const std::vector<std::size_t>& hidden,
                               const WantsPayload& wants_payload) {
    const std::string renamed = hidden.empty() ? std::string() : mime_bounds::with_fields_hidden(original, hidden);
    const std::string_view handed = hidden.empty() ? original : std::string_view(renamed);
    HiddenFields fields{handed, hidden, {}};
    Parse result;
    MimeMessage& out = result.message;
    Unref<GMimeStream> stream{g_mime_stream_mem_new_with_buffer(handed.data(), handed.size())};
    Unref<GMimeParser> parser{g_mime_parser_new_with_stream(stream.object)};
    Unref<GMimeMessage> message{g_mime_parser_construct_message(parser.object, nullptr)};
    if (!message.object) {
        // Nothing that starts like a header: the host's parser takes it all as the body.
        out.walk.push_back(MimePart{"text/plain", std::nullopt, std::string(original)});
        return result;
    }
    GMimeHeaderList* headers = g_mime_object_get_header_list(GMIME_OBJECT(message.object));
    const int count = headers ? g_mime_header_list_get_count(headers) : 0;
    for (int i = 0; i < count; ++i) {
        GMimeHeader* header = g_mime_header_list_get_header_at(headers, i);
        out.headers.emplace_back(field_name(header, original, fields), raw_header_value(g_mime_header_get_raw_value(header)));
    }
    fields.note(GMIME_OBJECT(message.object));
    GMimeObject* body = g_mime_message_get_mime_part(message.object);
    if (!body) {
        out.walk.push_back(MimePart{"text/plain", std::nullopt, std::string()});
    } else {
        out.multipart = GMIME_IS_MULTIPART(body) || GMIME_IS_MESSAGE_PART(body);
        const WantsPayload everything = [](const std::string&) { return true; };
        walk_parts(body, 0, out.multipart ? wants_payload : everything, out.walk, fields);
    }
    result.hidden_headers = std::move(fields.read);
    std::sort(result.hidden_headers.begin(), result.hidden_headers.end());
    result.hidden_headers.erase(std::unique(result.hidden_headers.begin(), result.hidden_headers.end()),
                                result.hidden_headers.end());
    return result;
}

}  // namespace

bool mime_parser_built_in() { return true; }

std::string mime_charset_alias(const std::string& charset) {
    init_gmime();
    const char* name = g_mime_charset_iconv_name(charset.c_str());
    return name ? name : charset;
}

// Every line that could be an address field is hidden from GMime first; GMime's parse then tells
// which of them are headers. Those that are not stand in a body, whose text must stay as it was:
// they are shown again in a second parse, which hides the headers alone.
MimeMessage parse_mime(std::string_view bytes, const WantsPayload& wants_payload) {
    init_gmime();
    if (mime_bounds::part_line_count(bytes) > mime_bounds::kMaxPartLines)
        throw MimeError("message has too many parts (more than " + std::to_string(mime_bounds::kMaxPartLines) +
                        " boundary lines)");
    const std::vector<std::size_t> candidates = mime_bounds::address_field_starts(bytes);
    Parse first = parse_with_hidden_fields(bytes, candidates, wants_payload);
    std::vector<std::size_t> headers;
    std::set_intersection(candidates.begin(), candidates.end(), first.hidden_headers.begin(),
                          first.hidden_headers.end(), std::back_inserter(headers));
    if (headers.size() == candidates.size()) return std::move(first.message);
    return parse_with_hidden_fields(bytes, headers, wants_payload).message;
}

#else

bool mime_parser_built_in() { return false; }

std::string mime_charset_alias(const std::string& charset) { return charset; }

MimeMessage parse_mime(std::string_view, const WantsPayload&) {
    throw MimeError("built without GMime: install libgmime-3.0-dev, then re-run scripts/setup.sh");
}

#endif

}  // namespace vexo::readers
