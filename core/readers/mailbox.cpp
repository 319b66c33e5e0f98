// Mailboxes (.mbox): per message a summary line and its plain-text parts, at most 5000 messages.
// Messages are split the way the host's mbox reader splits them: every line that begins
// "From " opens a message, and the empty line before it belongs to no message.
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/text.hpp"
#include "common/utf8.hpp"
#include "readers/charset.hpp"
#include "readers/extensions.hpp"
#include "readers/file_bytes.hpp"
#include "readers/mime_message.hpp"

namespace vexo::readers {

ReadResult read_mbox(const std::string& path, const ReadContext& ctx);

namespace {

const Registration kReader{ReaderEntry{"read_mbox", {".mbox"}, &read_mbox}};

constexpr std::size_t kMaxMessages = 5000;

// Each message's bytes after its "From " line, in file order; bytes before the first such line
// belong to no message. Stops once `limit` messages are found.
std::vector<std::string_view> split_mbox(std::string_view file, std::size_t limit) {
    std::vector<std::string_view> messages;
    std::size_t start = std::string_view::npos;  // where the open message's bytes begin
    bool last_was_empty = false;
    auto close_at = [&](std::size_t stop) {
        if (start != std::string_view::npos) messages.push_back(file.substr(start, stop - start));
    };
    std::size_t pos = 0;
    while (pos < file.size() && messages.size() < limit) {
        std::size_t end = file.find('\n', pos);
        end = end == std::string_view::npos ? file.size() : end + 1;
        const std::string_view line = file.substr(pos, end - pos);
        if (line.starts_with("From ")) {
            close_at(last_was_empty ? pos - 1 : pos);
            start = end;  // the "From " line itself is no header of the message
            last_was_empty = false;
        } else {
            last_was_empty = line == "\n";
        }
        pos = end;
    }
    if (messages.size() < limit) close_at(last_was_empty ? file.size() - 1 : file.size());
    return messages;
}

bool is_plain_text(const std::string& type) { return type == "text/plain"; }

// Declared charsets are honoured; a name no decoder knows falls back to UTF-8 rather than
// losing the whole mailbox.
std::string body_text(const MimePart& part) {
    if (!part.charset) return utf8::repaired(*part.payload);
    try {
        return decode_charset(*part.payload, *part.charset);
    } catch (const UnknownCharset&) {
        return utf8::repaired(*part.payload);
    }
}

std::string message_text(std::string_view bytes) {
    const MimeMessage message = parse_mime(bytes, is_plain_text);
    std::vector<std::string> pieces{"From: " + message.header("From").value_or("") +
                                    " | Subject: " + message.header("Subject").value_or("(no subject)") +
                                    " | Date: " + message.header("Date").value_or("")};
    if (message.multipart) {
        for (const auto& part : message.walk) {
            if (part.content_type == "text/plain" && part.payload && !part.payload->empty())
                pieces.push_back(body_text(part));
        }
    } else if (!message.walk.empty() && message.walk.front().payload && !message.walk.front().payload->empty()) {
        pieces.push_back(body_text(message.walk.front()));
    }
    return text::join(pieces, "\n");
}

std::string read_mbox_guarded(const std::string& path, const ReadContext& ctx) {
    // Opening for reading only: a missing path is an error, never a new empty mailbox.
    const FileBytes file = read_file_bytes(path, ctx.limits.max_file_bytes);
    if (!file.ok) throw std::runtime_error(file.error);
    const auto messages = split_mbox(file.bytes, kMaxMessages + 1);
    std::vector<std::string> elements;
    for (std::size_t i = 0; i < messages.size(); ++i) {
        if (i >= kMaxMessages) {
            elements.push_back("[...truncated at 5000 messages]");
            break;
        }
        elements.push_back(message_text(messages[i]));
    }
    return text::join(elements, "\n\n---\n\n");
}

}  // namespace

ReadResult read_mbox(const std::string& path, const ReadContext& ctx) {
    try {
        return {read_mbox_guarded(path, ctx), "mbox"};
    } catch (const std::exception& error) {
        return {"", std::string("mbox_error: ") + error.what()};
    }
}

}  // namespace vexo::readers
