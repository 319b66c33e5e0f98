// Text formats with a structure (YAML, TOML, subtitles) that the reader cannot take apart are
// still text: such a file is read as plain text instead, from the bytes already read. A second
// read of the path could find other bytes (a file being rewritten, a pipe already drained) and
// would cost the read deadline twice.
#pragma once

#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "readers/context.hpp"
#include "readers/file_bytes.hpp"
#include "readers/plain_text.hpp"

namespace vexo::readers {

// Reads the file once (the plain-text reader's "read_error" when it cannot be read) and gives its bytes to `parse`, which
// returns the structured reading, or no value when the bytes are better read as plain text; a
// parse that throws std::exception gets the plain-text reading too.
template <class Parse>
ReadResult parsed_or_plain_text(const std::string& path, const ReadContext& ctx, Parse&& parse) {
    const FileBytes file = read_file_bytes(path, ctx.limits.max_file_bytes);
    if (!file.ok) return {"", plain_text_read_error(file, ctx.limits.max_file_bytes)};
    try {
        std::optional<ReadResult> parsed = parse(std::string_view(file.bytes));
        if (parsed) return std::move(*parsed);
    } catch (const std::exception&) {
        // Refused by the parser or over one of its bounds: the plain text below.
    }
    return text_from_bytes(file.bytes, path);
}

}  // namespace vexo::readers
