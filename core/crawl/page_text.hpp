// From a fetched HTML document to what the crawl keeps: its character encoding, by the readers'
// one decoding decision (readers/charset.hpp: a byte-order mark; else the header's charset, else a
// meta or XML declaration in the first 4096 bytes, each only when the label table knows its name;
// else UTF-16 by its NUL pattern, UTF-8 or windows-1252), its decoded text, its title and visible text, and the same-site links it holds.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vexo::crawl {

// A text page that is no HTML, decoded by the same decision, the header's charset its declaration.
std::string decoded_plain_text(std::string_view bytes, const std::optional<std::string>& content_type);
// The visible text and the title of an HTML document (title first).
std::pair<std::string, std::string> strip_html(std::string_view html_bytes, const std::optional<std::string>& content_type);
// Absolute http and https links to the base URL's host, without fragments, each once, sorted.
std::vector<std::string> extract_links(std::string_view html_bytes, std::string_view base_url,
                                       const std::optional<std::string>& content_type);
// True when the URL's path ends in one of the downloadable document extensions: every suffix the
// readers take (readers/extensions.hpp) but HTML's.
bool is_file_url(std::string_view url);

const std::vector<std::string>& skip_tags();
const std::vector<std::string>& block_tags();
// Table cells and definition-list items: a word ends at their edges, as it does in a file's HTML.
const std::vector<std::string>& cell_tags();
const std::vector<std::string>& file_extensions();

// The parser states, also offered to callers that feed documents themselves.
struct TextExtraction {
    std::vector<std::string> parts;
    std::string title;
    int skip_depth = 0;
    bool in_title = false;
    // A title, head or body edge was passed since the last text: the next text starts a line.
    bool after_boundary = false;
    // Whether the text so far ends in white space (true before any): kept as the parts grow, since
    // a walk back over them at every cell would cost the square of a page of empty pieces.
    bool ends_in_white_space = true;
};
void extract_text(std::string_view document, TextExtraction& state);
void extract_link_values(std::string_view document, std::vector<std::string>& links);

}  // namespace vexo::crawl
