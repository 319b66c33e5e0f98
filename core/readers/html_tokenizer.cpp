#include "readers/html_tokenizer.hpp"

#include "common/pcre_pattern.hpp"
#include "common/text.hpp"
#include "readers/plain_text.hpp"

namespace vexo::readers {

namespace {

using text::Pattern;

// The host parser's own patterns, so that what counts as a tag, an attribute or the end of a
// raw-text element is decided exactly as there. Where what follows a repeat can never fail, the
// first match is the greedy one, so the repeat is made possessive ("*+"): the same match, without
// a backtracking frame per repetition (a 4 MB run of attributes held gigabytes of them). The
// patterns the host matches at a place open with "\G" and are searched for from there: the same
// match, by the compiled matcher, which a match anchored only when it is run does not get.
const Pattern& tagfind() { static const Pattern p(R"(\G([a-zA-Z][^\t\n\r\f />\x00]*)(?:\s|/(?!>))*+)"); return p; }
const Pattern& attrfind() {
    static const Pattern p(R"(\G((?<=['"\s/])[^\s/>][^\s/=>]*)(\s*=+\s*('[^']*'|"[^"]*"|(?!['"])[^>\s]*))?(?:\s|/(?!>))*+)");
    return p;
}
// A tag after its opening "<" (or "</"): its name, attributes and the white space before its end.
constexpr std::string_view kTagAfterOpening = R"([a-zA-Z][^\t\n\r\f />\x00]*(?:[\s/]*(?:(?<=['"\s/])[^\s/>][^\s/=>]*(?:\s*=+\s*(?:'[^']*'|"[^"]*"|(?!['"])[^>\s]*)\s*)?(?:\s|/(?!>))*+)*+)?\s*)";
const Pattern& locate_starttag_end() { static const Pattern p(std::string(R"(\G<)").append(kTagAfterOpening)); return p; }
// The end tag of a script or style with attributes, read as its start tag would be (quoted values
// and all), as browsers read it.
const Pattern& locate_endtag_end() { static const Pattern p(std::string(R"(\G</)").append(kTagAfterOpening)); return p; }
const Pattern& endtagfind() { static const Pattern p(R"(\G</\s*([a-zA-Z][-.a-zA-Z0-9:_]*)\s*>)"); return p; }
const Pattern& commentclose() { static const Pattern p(R"(--\s*>)"); return p; }
const Pattern& declname() { static const Pattern p(R"(\G[a-zA-Z][-_.a-zA-Z0-9]*\s*)"); return p; }

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
const Pattern& marked_close() { static const Pattern p(R"(]\s*]\s*>)"); return p; }
const Pattern& ms_marked_close() { static const Pattern p(R"(]\s*>)"); return p; }
const Pattern& space_or_semicolon() { static const Pattern p(R"([\s;])"); return p; }
// The end of a script or style element: its end tag as the host parser reads one, or, as the HTML
// standard and browsers read it, the name followed by attributes or a slash ("</script foo>",
// "</script/>"), which the host parser of older releases took for more script.
const Pattern& script_end() { static const Pattern p(R"(</\s*script\s*>|</script[\t\n\r\f /])", Pattern::Caseless); return p; }
const Pattern& style_end() { static const Pattern p(R"(</\s*style\s*>|</style[\t\n\r\f /])", Pattern::Caseless); return p; }

constexpr std::size_t npos = std::string_view::npos;

// Markup the host parser raises on: a held tokenizing stops there, what was delivered standing; in
// a whole document it is markup that never ends.
struct ParseError {};

// A pattern searched for again and again from later and later places: once it is absent after
// one place it is absent after every later one, so that markup which never ends costs one scan
// of the document, not one per occurrence.
class ForwardSearch {
public:
    explicit ForwardSearch(const Pattern& pattern) : pattern_(pattern) {}
    std::optional<text::PatternMatch> search(std::string_view subject, std::size_t from) {
        if (from >= absent_from_) return std::nullopt;
        auto m = pattern_.search(subject, from);
        if (!m) absent_from_ = from;
        return m;
    }

private:
    const Pattern& pattern_;
    std::size_t absent_from_ = std::string_view::npos;
};

class Tokenizer {
public:
    Tokenizer(std::string_view raw, HtmlHandler& handler, HtmlEnd end) : raw_(raw), handler_(handler), end_(end) {}

    void run() {
        std::size_t i = 0, n = raw_.size();
        while (i < n) {
            std::size_t j;
            if (cdata_.empty()) {
                j = raw_.find('<', i);
                if (j == npos) {
                    if (end_ == HtmlEnd::held && holds_partial_reference(i)) break;  // wait for text that never comes
                    j = n;
                }
            } else {
                auto m = cdata_end().search(raw_, i);
                if (!m) {
                    // Never closed: held back, or in a whole document the element's own content to
                    // its end, as browsers and the host parser (when closed) hide it.
                    if (end_ == HtmlEnd::whole) handler_.raw_text(raw_.substr(i));
                    break;
                }
                j = m->begin;
            }
            if (i < j) emit_text(raw_.substr(i, j - i), cdata_.empty());
            i = j;
            if (i == n) break;
            std::ptrdiff_t k = markup_or_unfinished(i);
            if (k < 0) break;
            i = static_cast<std::size_t>(k);
        }
    }

private:
    std::ptrdiff_t markup_or_unfinished(std::size_t i) {
        std::ptrdiff_t k;
        try {
            k = markup(i);
        } catch (const ParseError&) {
            if (end_ == HtmlEnd::held) throw;
            k = -1;
        }
        if (k >= 0 || end_ == HtmlEnd::held) return k;
        if (!cdata_.empty()) {  // an end tag cut short: the element's content runs to the end
            handler_.raw_text(raw_.substr(i));
            return static_cast<std::ptrdiff_t>(raw_.size());
        }
        return unfinished_markup(i);
    }

    // Markup at i that never ends, in a whole document: it runs like a tag to the next ">"; with
    // no ">" after it, the rest is text.
    std::ptrdiff_t unfinished_markup(std::size_t i) {
        const std::size_t gt = raw_.find('>', i + 1);
        if (gt == npos) {
            emit_text(raw_.substr(i), true);
            return static_cast<std::ptrdiff_t>(raw_.size());
        }
        handler_.other_markup();
        return static_cast<std::ptrdiff_t>(gt + 1);
    }

    // An "&" near the end with neither white space nor ";" after it may be a reference cut short.
    bool holds_partial_reference(std::size_t i) const {
        std::size_t n = raw_.size();
        std::size_t from = n > code_units_back(34) ? code_units_back(34) : 0;
        from = std::max(from, i);
        std::size_t amp = raw_.rfind('&');
        if (amp == npos || amp < from) return false;
        return !space_or_semicolon().search(raw_, amp);
    }

    // The byte offset 34 code points before the end (the host counts characters).
    std::size_t code_units_back(std::size_t count) const {
        std::size_t at = raw_.size();
        while (count && at) {
            --at;
            while (at && (static_cast<unsigned char>(raw_[at]) & 0xC0) == 0x80) --at;
            --count;
        }
        return at;
    }

    void emit_text(std::string_view piece, bool convert) {
        if (convert)
            handler_.text(decode_character_references(piece));
        else if (!cdata_.empty())
            handler_.raw_text(piece);
        else
            handler_.text(piece);
    }

    ForwardSearch& cdata_end() { return cdata_ == "script" ? script_end_ : style_end_; }

    // Handles the markup at i (raw_[i] == '<'); the position after it, or -1 to stop.
    std::ptrdiff_t markup(std::size_t i) {
        std::size_t n = raw_.size();
        if (i + 1 < n && is_ascii_letter(raw_[i + 1])) return start_tag(i);  // "<" and a letter
        if (raw_.compare(i, 2, "</") == 0) return end_tag(i);
        if (raw_.compare(i, 4, "<!--") == 0) return comment(i);
        if (raw_.compare(i, 2, "<?") == 0) return bogus_comment(i);
        if (raw_.compare(i, 2, "<!") == 0) return declaration(i);
        if (i + 1 < n) {
            emit_text("<", false);
            return static_cast<std::ptrdiff_t>(i + 1);
        }
        return -1;
    }

    std::ptrdiff_t comment(std::size_t i) {
        auto m = comment_close_.search(raw_, i + 4);
        if (!m) return -1;
        handler_.other_markup();
        return static_cast<std::ptrdiff_t>(m->end);
    }

    std::ptrdiff_t bogus_comment(std::size_t i) {
        std::size_t close = raw_.find('>', i + 2);
        if (close == npos) return -1;
        handler_.other_markup();
        return static_cast<std::ptrdiff_t>(close + 1);
    }

    std::ptrdiff_t declaration(std::size_t i) {
        if (raw_.compare(i, 3, "<![") == 0) return marked_section(i);
        if (text::lower(raw_.substr(i, 9)) == "<!doctype") {
            std::size_t close = raw_.find('>', i + 9);
            if (close == npos) return -1;
            handler_.other_markup();
            return static_cast<std::ptrdiff_t>(close + 1);
        }
        return bogus_comment(i);
    }

    std::ptrdiff_t marked_section(std::size_t i) {
        std::size_t j = i + 3;
        if (j == raw_.size()) return -1;
        auto name_match = declname().search(raw_, j);
        if (!name_match) throw ParseError{};  // the host raises "expected name token"
        if (name_match->end == raw_.size()) return -1;
        std::string name = text::lower(text::strip(name_match->group(raw_, 0)));
        std::optional<text::PatternMatch> close;
        if (name == "temp" || name == "cdata" || name == "ignore" || name == "include" || name == "rcdata")
            close = marked_close_.search(raw_, i + 3);
        else if (name == "if" || name == "else" || name == "endif")
            close = ms_marked_close_.search(raw_, i + 3);
        else
            throw ParseError{};  // the host raises on an unknown keyword
        if (!close) return -1;
        handler_.other_markup();
        return static_cast<std::ptrdiff_t>(close->end);
    }

    // Where a tag ends, read from just after its name by the grammar of locate_starttag_end
    // (white space and slashes, attribute names, values after "=" quoted or bare), in one pass: the
    // position after its ">" or "/>" (self_closing), or npos when it never ends. For tags the
    // matcher gives up on.
    std::size_t scanned_tag_end(std::size_t at, bool& self_closing) const {
        const std::size_t n = raw_.size();
        // The character at p, and p moved past it (code points: white space is Python's).
        auto take = [&](std::size_t& p) { return text::next_code_point(raw_, p); };
        auto space_at = [&](std::size_t p) { return text::is_space(take(p)); };
        auto skip_spaces = [&](std::size_t& p) {
            while (p < n && space_at(p)) take(p);
        };
        auto ends_name = [&](std::size_t p) { return raw_[p] == '/' || raw_[p] == '=' || raw_[p] == '>' || space_at(p); };
        std::size_t p = at;
        while (p < n) {
            if (raw_[p] == '>') return p + 1;
            if (raw_.compare(p, 2, "/>") == 0) {
                self_closing = true;
                return p + 2;
            }
            if (raw_[p] == '/' || space_at(p)) {
                take(p);
                continue;
            }
            take(p);  // an attribute name, whose first character may be "="
            while (p < n && !ends_name(p)) take(p);
            std::size_t value = p;
            skip_spaces(value);
            if (value >= n || raw_[value] != '=') continue;
            while (value < n && raw_[value] == '=') ++value;
            skip_spaces(value);
            if (value < n && (raw_[value] == '"' || raw_[value] == '\'')) {
                std::size_t close = raw_.find(raw_[value], value + 1);
                if (close == npos) return npos;
                p = close + 1;
            } else {
                p = value;
                while (p < n && raw_[p] != '>' && !space_at(p)) take(p);
            }
        }
        return npos;
    }

    // Where a whole tag ends: the position after it, or -1 while it is unfinished; `scanned` when
    // the matcher gave up on it (a resource limit, such as a million attributes) and it was read to
    // its end by hand, which also tells whether it closed itself.
    struct TagEnd {
        std::ptrdiff_t end = -1;
        bool scanned = false, self_closing = false;
    };

    // The end of the tag at i, its opening "<" or "</" matched by `locate`.
    TagEnd whole_tag_end(const Pattern& locate, std::size_t i) const {
        auto m = locate.search(raw_, i);
        if (!m) {
            TagEnd scanned{-1, true, false};
            std::size_t name_end = raw_.find_first_of(std::string_view("\t\n\r\f />\0", 8), i + 2);
            std::size_t end = name_end == npos ? npos : scanned_tag_end(name_end, scanned.self_closing);
            if (end != npos) scanned.end = static_cast<std::ptrdiff_t>(end);
            return scanned;
        }
        return {matched_tag_end(i, m->end)};
    }

    // The end of a tag whose pattern matched up to j, as the host parser judges what follows.
    std::ptrdiff_t matched_tag_end(std::size_t i, std::size_t j) const {
        if (j >= raw_.size()) return -1;
        char next = raw_[j];
        if (next == '>') return static_cast<std::ptrdiff_t>(j + 1);
        if (next == '/') {
            if (raw_.compare(j, 2, "/>") == 0) return static_cast<std::ptrdiff_t>(j + 2);
            return -1;  // a "/" at the end of the buffer
        }
        bool letter = is_ascii_letter(next);
        if (letter || next == '=' || next == '/') return -1;
        return static_cast<std::ptrdiff_t>(j > i ? j : i + 1);
    }

    std::ptrdiff_t start_tag(std::size_t i) {
        const TagEnd tag_end = whole_tag_end(locate_starttag_end(), i);
        const std::ptrdiff_t end_pos = tag_end.end;
        if (end_pos < 0 && tag_end.scanned && end_ == HtmlEnd::whole) {
            // A tag too large to match that never ends: nothing of its inside is text.
            handler_.other_markup();
            return static_cast<std::ptrdiff_t>(raw_.size());
        }
        if (end_pos < 0) return end_pos;
        std::size_t endpos = static_cast<std::size_t>(end_pos);
        auto name = tagfind().search(raw_, i + 1);
        if (!name) return -1;
        std::string tag = text::lower(name->group(raw_, 1));
        if (tag_end.scanned) {  // too large to match: its attributes are not read either, and never text
            open_element(tag, {}, tag_end.self_closing);
            return end_pos;
        }
        std::size_t k = name->end;
        std::vector<HtmlAttribute> attributes;
        while (k < endpos) {
            auto m = attrfind().search(raw_, k);
            if (!m) break;
            HtmlAttribute attribute;
            attribute.name = text::lower(m->group(raw_, 1));
            if (m->has(2) && m->groups[2].first != m->groups[2].second) {
                std::string_view value = m->group(raw_, 3);
                // A lone quote is its own first and last character: its value is empty.
                if (!value.empty() && (value.front() == '\'' || value.front() == '"') && value.back() == value.front())
                    value = value.size() >= 2 ? value.substr(1, value.size() - 2) : std::string_view();
                attribute.value = value.empty() ? std::string(value) : decode_character_references(value);
            }
            attributes.push_back(std::move(attribute));
            k = m->end;
        }
        std::string_view rest = text::strip(raw_.substr(k, endpos - k));
        if (rest != ">" && rest != "/>") {
            emit_text(raw_.substr(i, endpos - i), false);
            return end_pos;
        }
        open_element(tag, attributes, rest == "/>");
        return end_pos;
    }

    void open_element(const std::string& tag, const std::vector<HtmlAttribute>& attributes, bool self_closing) {
        handler_.start_tag(tag, attributes);
        if (self_closing)
            handler_.end_tag(tag);
        else if (tag == "script" || tag == "style")
            cdata_ = tag;
    }

    std::ptrdiff_t end_tag(std::size_t i) {
        std::size_t gt = raw_.find('>', i + 1);
        if (gt == npos) return -1;
        std::size_t gtpos = gt + 1;
        auto m = endtagfind().search(raw_, i);
        if (!m) {
            if (!cdata_.empty()) {  // the element's end tag with attributes or a slash: they are ignored
                std::ptrdiff_t end = whole_tag_end(locate_endtag_end(), i).end;
                if (end < 0) return end;
                handler_.end_tag(cdata_);
                cdata_.clear();
                return end;
            }
            auto name = tagfind().search(raw_, i + 2);
            if (!name) {
                if (raw_.compare(i, 3, "</>") == 0) return static_cast<std::ptrdiff_t>(i + 3);  // no event at all
                return bogus_comment(i);
            }
            std::string tag = text::lower(name->group(raw_, 1));
            std::size_t close = raw_.find('>', name->end);
            handler_.end_tag(tag);
            return static_cast<std::ptrdiff_t>(close + 1);
        }
        std::string element = text::lower(m->group(raw_, 1));
        if (!cdata_.empty() && element != cdata_) {
            emit_text(raw_.substr(i, gtpos - i), false);
            return static_cast<std::ptrdiff_t>(gtpos);
        }
        handler_.end_tag(element);
        cdata_.clear();
        return static_cast<std::ptrdiff_t>(gtpos);
    }

    std::string_view raw_;
    HtmlHandler& handler_;
    HtmlEnd end_;
    std::string cdata_;  // "script" or "style" while inside one
    ForwardSearch script_end_{script_end()}, style_end_{style_end()};
    ForwardSearch comment_close_{commentclose()}, marked_close_{marked_close()}, ms_marked_close_{ms_marked_close()};
};

}  // namespace

bool tokenize_html(std::string_view document, HtmlHandler& handler, HtmlEnd end) {
    try {
        Tokenizer(document, handler, end).run();
        return true;
    } catch (const ParseError&) {
        return false;
    }
}

}  // namespace vexo::readers
