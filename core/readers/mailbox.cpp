// Mailboxes (.mbox): per message a summary line and its body, read as an .eml's body is read
// (mail_body.hpp), at most 5000 messages.
// Messages are split the way the host's mbox reader splits them: every line that begins
// "From " opens a message. Each message is parsed on its own, so a message that cannot be read
// leaves only a mark and the rest of the mailbox keeps its text.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/beneath.hpp"
#include "common/text.hpp"
#include "readers/file_bytes.hpp"
#include "readers/charset.hpp"
#include "readers/extensions.hpp"
#include "readers/labelled_read.hpp"
#include "readers/mail_body.hpp"
#include "readers/mime_message.hpp"
#include "readers/read_progress.hpp"

namespace vexo::readers {

ReadResult read_mbox(const std::string& path, const ReadContext& ctx);

namespace {

constexpr std::size_t kMaxMessages = 5000;
constexpr std::string_view kRule = "\n\n---\n\n";

const Registration kReader{ReaderEntry{"read_mbox", {".mbox"}, &read_mbox, std::string(kRule)}};

// A name no decoder knows falls back as in an .eml, and the mailbox's label says so.
std::string message_text(std::string_view bytes, CharsetFallbacks& charsets) {
    const MimeMessage message = parse_mime(bytes, is_body_type);
    std::vector<std::string> pieces{"From: " + shown_header(message, "From", charsets).value_or("") +
                                    " | Subject: " + shown_header(message, "Subject", charsets).value_or("(no subject)") +
                                    " | Date: " + shown_header(message, "Date", charsets).value_or("")};
    for (std::string& piece : body_pieces(message, charsets)) pieces.push_back(std::move(piece));
    return text::join(pieces, "\n");
}

// A message that cannot be read leaves a mark in its place that says why, numbered from the
// file's first message.
std::string unread_mark(std::size_t number, std::string_view why) {
    return "[message " + std::to_string(number) + " not read: " + std::string(why) + "]";
}

std::string readable_message_text(std::string_view bytes, std::size_t number, CharsetFallbacks& charsets) {
    try {
        return message_text(bytes, charsets);
    } catch (const std::exception& error) {
        return unread_mark(number, error.what());
    }
}

// Streams the mailbox's lines and hands over each message's bytes as soon as it is complete, so
// a mailbox costs one message of memory and stops after the cap. A file over the size limit is
// refused as every reader refuses it (a pipe once it has passed the limit). Opened for reading
// only: a missing path is an error, never a new empty mailbox.
class MailboxSplitter {
public:
    MailboxSplitter(const std::string& path, std::uint64_t max_bytes)
        : path_(path), max_bytes_(max_bytes), fd_(beneath::open(path, O_RDONLY | O_NONBLOCK)) {
        if (fd_.get() < 0) throw std::runtime_error(errno_message(errno, path));
        struct stat info {};
        if (::fstat(fd_.get(), &info) != 0) throw std::runtime_error(errno_message(errno, path));
        if (S_ISDIR(info.st_mode)) throw std::runtime_error(errno_message(EISDIR, path));
        if (S_ISREG(info.st_mode) && static_cast<std::uint64_t>(info.st_size) > max_bytes) throw FileTooLarge(max_bytes);
    }

    // Calls on_message with each message's bytes after its "From " line, in file order, until it
    // returns false. Bytes before the first "From " line belong to no message; the empty line
    // before a "From " line belongs to neither message.
    template <typename OnMessage>
    void each_message(OnMessage on_message) {
        std::string line;
        while (next_line(line)) {
            if (line.starts_with("From ")) {
                if (open_ && !finish(on_message)) return;
                open_ = true;
                last_was_empty_ = false;
                continue;
            }
            if (open_) current_ += line;
            last_was_empty_ = line == "\n";
        }
        if (open_) finish(on_message);
    }

private:
    template <typename OnMessage>
    bool finish(OnMessage& on_message) {
        if (last_was_empty_) current_.pop_back();
        const bool more = on_message(std::string_view(current_));
        current_.clear();
        return more;
    }

    // A line is looked for only in the bytes not yet searched, so that a long line costs its
    // length, not its length times the pieces it arrives in (a 512 MiB file without a line feed
    // took minutes).
    bool next_line(std::string& line) {
        line.clear();
        std::size_t searched = scan_;
        for (;;) {
            const auto newline = buffer_.find('\n', searched);
            if (newline != std::string::npos) {
                line.assign(buffer_, scan_, newline + 1 - scan_);
                scan_ = newline + 1;
                return true;
            }
            if (eof_) {
                if (scan_ >= buffer_.size()) return false;
                line.assign(buffer_, scan_);
                scan_ = buffer_.size();
                return true;
            }
            buffer_.erase(0, scan_);
            scan_ = 0;
            searched = buffer_.size();
            fill();
        }
    }

    void fill() {
        char chunk[1 << 16];
        for (;;) {
            const ssize_t n = ::read(fd_.get(), chunk, sizeof chunk);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) throw std::runtime_error(errno_message(errno, path_));
            if (n == 0) eof_ = true;
            read_ += static_cast<std::uint64_t>(n);
            if (read_ > max_bytes_) throw FileTooLarge(max_bytes_);
            buffer_.append(chunk, static_cast<std::size_t>(n));
            return;
        }
    }

    std::string path_;
    std::uint64_t max_bytes_;
    std::uint64_t read_ = 0;
    beneath::Descriptor fd_;  // closed however the splitter goes, a constructor that throws too
    std::string buffer_;
    std::size_t scan_ = 0;
    bool eof_ = false;
    bool open_ = false;
    bool last_was_empty_ = false;
    std::string current_;
};

// One bad message costs only itself: a message that cannot be parsed or decoded adds its mark and
// the messages before and after it keep their text. In a worker each message is reported as it is
// taken (numbered from the file's first, with the text it adds), so that a read cut short keeps the
// messages before the cut, and a read run again after its worker died in a message passes over
// the messages before that one and leaves that one's mark (ctx.skip_parts).
ReadResult read_mbox_guarded(const std::string& path, const ReadContext& ctx) {
    MailboxSplitter mailbox(path, ctx.limits.max_file_bytes);
    CharsetFallbacks charsets;
    std::vector<std::string> elements;
    std::size_t taken = 0, past_cap = 0;
    const auto add = [&](std::string element) {
        progress::part_done(taken, 0, "messages", elements.empty() ? element : std::string(kRule) + element);
        elements.push_back(std::move(element));
    };
    mailbox.each_message([&](std::string_view message) {
        if (taken == kMaxMessages) {
            // Counted, never parsed: the label says how many the cap left out.
            if (past_cap++ == 0) add("[...truncated at 5000 messages]");
            return true;
        }
        ++taken;
        if (taken < ctx.skip_parts) return true;
        if (taken == ctx.skip_parts) {  // the message a worker stopped in, before this read ran again
            add(unread_mark(taken, "the read worker stopped inside it"));
            return true;
        }
        add(readable_message_text(message, taken, charsets));
        return true;
    });
    const std::string left_out = past_cap ? cap_note(past_cap, kMaxMessages, "message", "messages") : "";
    return {text::join(elements, kRule), "mbox" + charsets.label_note() + left_out};
}

}  // namespace

ReadResult read_mbox(const std::string& path, const ReadContext& ctx) {
    return labelled_read("mbox", [&] { return read_mbox_guarded(path, ctx); });
}

}  // namespace vexo::readers
