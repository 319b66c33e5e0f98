#include "crawl/page_text.hpp"

#include <algorithm>
#include <set>

#include "common/address_place.hpp"
#include "common/pcre_pattern.hpp"
#include "common/text.hpp"
#include "common/url.hpp"
#include "readers/charset.hpp"
#include "readers/extensions.hpp"
#include "readers/html_tokenizer.hpp"

namespace vexo::crawl {

namespace {

using readers::HtmlAttribute;
using readers::HtmlHandler;
using readers::tokenize_html;
using text::Pattern;

bool contains(const std::vector<std::string>& set, const std::string& value) {
    return std::find(set.begin(), set.end(), value) != set.end();
}

// The title is words of its own, as are the head and the body: their edges end a line, so that
// a title is never glued to the body's first word (a minified page has no block tag between).
bool is_boundary(const std::string& tag) { return tag == "title" || tag == "head" || tag == "body"; }

class TextHandler : public HtmlHandler {
public:
    explicit TextHandler(TextExtraction& state) : s_(state) {}
    void start_tag(const std::string& tag, const std::vector<HtmlAttribute>&) override {
        if (is_boundary(tag)) s_.after_boundary = true;
        if (contains(skip_tags(), tag))
            ++s_.skip_depth;
        else if (tag == "title")
            s_.in_title = true;
        else if (contains(block_tags(), tag))
            add("\n");
        else if (contains(cell_tags(), tag))
            separate();
    }
    void end_tag(const std::string& tag) override {
        if (is_boundary(tag)) s_.after_boundary = true;
        if (contains(skip_tags(), tag))
            s_.skip_depth = std::max(0, s_.skip_depth - 1);
        else if (tag == "title")
            s_.in_title = false;
        else if (contains(block_tags(), tag))
            add("\n");
        else if (contains(cell_tags(), tag))
            separate();
    }
    void text(std::string_view data) override {
        if (s_.skip_depth > 0) return;
        if (s_.after_boundary && !data.empty()) {
            // Only where the words would touch: a block tag's line feed or white space already parts them.
            if (!s_.ends_in_white_space && !is_white_space(data.front())) add("\n");
            s_.after_boundary = false;
        }
        if (s_.in_title) s_.title += data;
        add(data);
    }

private:
    static bool is_white_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

    // An empty piece (a dropped character reference) leaves the end as it was.
    void add(std::string_view part) {
        if (!part.empty()) s_.ends_in_white_space = is_white_space(part.back());
        s_.parts.emplace_back(part);
    }

    // Cells and definition terms are written side by side with no white space between them: each
    // starts and ends a word, unless white space already stands there.
    void separate() {
        if (!s_.ends_in_white_space) add(" ");
    }

    TextExtraction& s_;
};

class LinkHandler : public HtmlHandler {
public:
    explicit LinkHandler(std::vector<std::string>& links) : links_(links) {}
    void start_tag(const std::string& tag, const std::vector<HtmlAttribute>& attributes) override {
        if (tag != "a") return;
        for (const auto& a : attributes)
            if (a.name == "href" && a.value && !a.value->empty()) links_.push_back(*a.value);
    }

private:
    std::vector<std::string>& links_;
};

std::optional<std::string> header_charset(const std::optional<std::string>& content_type) {
    if (!content_type) return std::nullopt;
    return readers::header_declared_charset(*content_type);
}

// The header's charset, when the label table knows it, wins over what the page declares itself.
std::optional<std::string> declared_charset(const std::optional<std::string>& content_type, std::string_view html_bytes) {
    if (auto named = header_charset(content_type)) return named;
    return readers::html_declared_charset(html_bytes);
}

// By the readers' one decision, so that a page and the same bytes in an .html file give one text.
std::string decoded_document(std::string_view html_bytes, const std::optional<std::string>& content_type) {
    return readers::decode_text(std::string(html_bytes), declared_charset(content_type, html_bytes)).text;
}

}  // namespace

const std::vector<std::string>& skip_tags() {
    static const std::vector<std::string> tags{"script", "style", "nav", "footer", "header", "noscript"};
    return tags;
}

const std::vector<std::string>& block_tags() {
    static const std::vector<std::string> tags{"p",  "br", "div", "h1", "h2", "h3",         "h4",  "h5",
                                               "h6", "li", "tr",  "blockquote", "pre", "hr", "section", "article"};
    return tags;
}

const std::vector<std::string>& cell_tags() {
    static const std::vector<std::string> tags{"td", "th", "dt", "dd"};
    return tags;
}

// Every suffix the readers take but HTML's, which is a page: a linked document is read as the same
// file on disk would be.
const std::vector<std::string>& file_extensions() {
    static const std::vector<std::string> extensions = [] {
        std::vector<std::string> out;
        for (std::string_view suffix : readers::all_extensions())
            if (!readers::is_html_extension(suffix)) out.emplace_back(suffix);
        return out;
    }();
    return extensions;
}

std::string decoded_plain_text(std::string_view bytes, const std::optional<std::string>& content_type) {
    return readers::decode_text(std::string(bytes), header_charset(content_type)).text;
}

void extract_text(std::string_view document, TextExtraction& state) {
    TextHandler handler(state);
    tokenize_html(document, handler);
}

void extract_link_values(std::string_view document, std::vector<std::string>& links) {
    LinkHandler handler(links);
    tokenize_html(document, handler);
}

std::pair<std::string, std::string> strip_html(std::string_view html_bytes, const std::optional<std::string>& content_type) {
    static const Pattern blanks(R"([ \t]+)");
    static const Pattern line_feeds(R"(\n{3,})");
    TextExtraction state;
    extract_text(decoded_document(html_bytes, content_type), state);
    std::string joined;
    for (const auto& part : state.parts) joined += part;
    std::string collapsed;
    std::size_t at = 0;
    while (auto m = blanks.search(joined, at)) {
        collapsed.append(joined, at, m->begin - at);
        collapsed += ' ';
        at = m->end;
    }
    collapsed.append(joined, at, std::string::npos);
    std::string text;
    at = 0;
    while (auto m = line_feeds.search(collapsed, at)) {
        text.append(collapsed, at, m->begin - at);
        text += "\n\n";
        at = m->end;
    }
    text.append(collapsed, at, std::string::npos);
    return {std::string(text::strip(state.title)), std::string(text::strip(text))};
}

std::vector<std::string> extract_links(std::string_view html_bytes, std::string_view base_url,
                                       const std::optional<std::string>& content_type) {
    std::vector<std::string> values;
    extract_link_values(decoded_document(html_bytes, content_type), values);
    // Hosts compared by their place: user information, letter case and a default port make no other site.
    std::string base_host = url::split_url(url::address_place(base_url)).netloc;
    std::set<std::string> seen;
    for (const auto& value : values) {
        bool skipped = false;
        for (const char* prefix : {"mailto:", "tel:", "javascript:", "#", "data:"})
            skipped = skipped || value.compare(0, std::char_traits<char>::length(prefix), prefix) == 0;
        if (skipped) continue;
        std::string absolute = url::resolve_url(base_url, value);
        url::UrlParts resolved = url::split_url(absolute);
        if (url::split_url(url::address_place(absolute)).netloc != base_host) continue;
        if (resolved.scheme != "http" && resolved.scheme != "https") continue;
        resolved.fragment.clear();
        seen.insert(url::join_url(resolved));
    }
    return {seen.begin(), seen.end()};  // std::set orders UTF-8 text by code point
}

bool is_file_url(std::string_view address) {
    std::string extension = text::lower(url::path_extension(text::lower(url::split_url(address).path)));
    return contains(file_extensions(), extension);
}

}  // namespace vexo::crawl
