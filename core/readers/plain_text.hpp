// Plain text files and HTML markup: the two text services that the dispatcher and several
// readers share.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "readers/context.hpp"

namespace vexo::readers {

// The whole file as text (decoded_text; an HTML file by what it declares), labelled with the
// file's suffix as written. Failures
// give the bare labels "read_error"/"encoding_error", except a file over the size limit:
// "read_error: the file is larger than 512 MiB".
ReadResult read_text(const std::string& path, const ReadContext& ctx);
// The same reading of bytes already in memory (a reader's plain-text fallback).
ReadResult text_from_bytes(std::string_view bytes, const std::string& path);

// Bytes as the text reader reads them, and the delimited tables with it: by the one decoding
// decision (decode_text, charset.hpp) with what the file declares; line ends normalised to "\n".
std::string decoded_text(std::string bytes, const std::optional<std::string>& declared = std::nullopt);

// What a file of that name declares of its own encoding: an HTML file its meta or XML
// declaration; any other text nothing.
std::optional<std::string> file_declared_charset(std::string_view bytes, const std::string& path);

// Markup to one line of plain words, the page read as the host's html.parser and browsers read it
// (html_tokenizer.hpp, a whole document): tags, comments and declarations become a space, script
// and style elements go with their content, character references are decoded, white space is
// collapsed and trimmed. A "<" that opens no markup is text ("a < b", "<$5").
std::string strip_html(std::string_view html);

// Replaces "\r\n" and lone "\r" by "\n", as text-mode reading does.
std::string normalise_line_ends(std::string_view bytes);

// Decodes HTML character references the way the HTML standard (and the host's html.unescape) do.
std::string decode_character_references(std::string_view text);

}  // namespace vexo::readers
