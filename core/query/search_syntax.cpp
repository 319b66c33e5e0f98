/*
 * Parses a query in successive passes over its UTF-32 decoding: field filters, then quoted
 * phrases, then parenthesised groups, then NOT and minus words. Each pass collects its parts and
 * replaces their spans with a blank before the next pass runs, so no part is read twice. The words
 * left over become plain terms, and clean_query joins the terms, the phrase words and the
 * alternatives. take_excluded_elements is a separate scan for exclusion operators at word starts;
 * it reuses field_at, next_marks and split_on_or, so an excluded filter or group is read exactly
 * as parse_query reads a positive one. The remaining functions apply a parsed query to chunks:
 * field filters by lower-cased substring, and phrase and alternative counts for the boosts.
 */
#include "query/search_syntax.hpp"

#include <array>

#include "common/text.hpp"
#include "query/negation.hpp"

namespace vexo::query {

namespace {

using text::is_space;
using text::is_word_char;

struct Span {
    std::size_t begin, end;
};

std::string utf8(std::u32string_view s) { return text::encode_utf8(s); }

// re.sub(pattern, " ", s) for the spans a scan found.
std::u32string replace_with_blank(const std::u32string& s, const std::vector<Span>& spans) {
    // Spans must be sorted and must not overlap, as every scan here yields them. Each span becomes
    // one blank, so neighbouring words stay apart. Example: "a title:x b" with span {2,9} becomes
    // "a " + " " + " b".
    if (spans.empty()) return s;
    std::u32string out;
    out.reserve(s.size());
    std::size_t at = 0;
    for (const Span& m : spans) {
        out.append(s, at, m.begin - at);
        out.push_back(U' ');
        at = m.end;
    }
    out.append(s, at, std::u32string::npos);
    return out;
}

std::size_t skip_spaces(const std::u32string& s, std::size_t i) {
    while (i < s.size() && is_space(s[i])) ++i;
    return i;
}

std::size_t skip_non_spaces(const std::u32string& s, std::size_t i) {
    while (i < s.size() && !is_space(s[i])) ++i;
    return i;
}

bool starts_with_at(const std::u32string& s, std::size_t at, std::u32string_view word) {
    return s.size() - at >= word.size() && std::u32string_view(s).substr(at, word.size()) == word;
}

// ---- _FIELD: \b(title|source|tag|type)\s*:\s*("([^"]*)"|(\S+)) ----------------------------------

struct FieldMatch {
    Span span;
    std::u32string_view name;
    std::u32string value;  // group 3 when non-empty, else group 4, else empty
};

constexpr std::array<std::u32string_view, 4> kFieldNames = {U"title", U"source", U"tag", U"type"};

// The next `mark` at or after each position (s.size() when none), so that no stretch between two
// marks is searched twice.
std::vector<std::size_t> next_marks(const std::u32string& s, char32_t mark) {
    // The table has one entry past the end, so next[i + 1] may be read for the last character, and
    // a missing mark reads as s.size(). Example: for a"b" the quote table is [1, 1, 3, 3, 4].
    std::vector<std::size_t> next(s.size() + 1, s.size());
    for (std::size_t i = s.size(); i-- > 0;) next[i] = s[i] == mark ? i : next[i + 1];
    return next;
}

std::vector<std::size_t> next_quotes(const std::u32string& s) { return next_marks(s, U'"'); }

bool field_at(const std::u32string& s, std::size_t p, const std::vector<std::size_t>& next_quote, FieldMatch& out) {
    // This is the \b before the name: a name preceded by a word character, as in subtitle:x, is no
    // filter.
    if (p > 0 && is_word_char(s[p - 1])) return false;
    // No name is a prefix of another, so at most one can match at p, and a missing colon ends the
    // search at once.
    for (std::u32string_view name : kFieldNames) {
        if (!starts_with_at(s, p, name)) continue;
        std::size_t i = skip_spaces(s, p + name.size());
        if (i >= s.size() || s[i] != U':') return false;
        std::size_t j = skip_spaces(s, i + 1);
        if (j >= s.size()) return false;  // nothing after the colon but blanks
        out.name = name;
        // A quoted value needs its closing quote. Without one, the value is read as a run of
        // non-blanks that starts at the quote, so title:"ab gives the value "ab with its quote.
        // title:"" gives an empty value whose span is still taken out.
        if (s[j] == U'"') {
            std::size_t close = next_quote[j + 1];
            if (close < s.size()) {
                out.span = {p, close + 1};
                out.value = s.substr(j + 1, close - j - 1);
                return true;
            }
        }
        std::size_t end = skip_non_spaces(s, j);
        out.span = {p, end};
        out.value = s.substr(j, end - j);
        return true;
    }
    return false;
}

std::vector<FieldMatch> scan_fields(const std::u32string& s) {
    std::vector<FieldMatch> found;
    std::vector<std::size_t> next_quote = next_quotes(s);
    FieldMatch m;
    for (std::size_t p = 0; p < s.size();) {
        // Only t and s can begin a name, which makes a cheap test before field_at. After a match
        // the scan resumes at the match's end, so matches never overlap.
        if ((s[p] == U't' || s[p] == U's') && field_at(s, p, next_quote, m)) {
            found.push_back(m);
            p = m.span.end;
        } else {
            ++p;
        }
    }
    return found;
}

// ---- _QUOTED: "([^"]*)" and _OR_GROUP: \(([^)]+)\) -------------------------------------------

// Spans from an opener to the next closer, left to right, as a non-greedy pattern finds them. An
// empty pair ("()" for groups) is passed over when empty ones cannot match.
std::vector<Span> scan_delimited(const std::u32string& s, char32_t open, char32_t close, bool allow_empty) {
    std::vector<Span> found;
    std::size_t p = s.find(open);
    while (p != std::u32string::npos) {
        std::size_t end = s.find(close, p + 1);
        // When no closer follows this opener, none follows any later opener either, so the scan
        // stops.
        if (end == std::u32string::npos) break;
        // An empty pair is passed over by looking for the next opener after it; the same closer
        // may still end a later opener's span.
        if (end == p + 1 && !allow_empty) {
            p = s.find(open, p + 1);
            continue;
        }
        found.push_back({p, end + 1});
        p = s.find(open, end + 1);
    }
    return found;
}

std::vector<Span> scan_quoted(const std::u32string& s) { return scan_delimited(s, U'"', U'"', true); }
std::vector<Span> scan_groups(const std::u32string& s) { return scan_delimited(s, U'(', U')', false); }

bool is_o(char32_t c) { return c == U'o' || c == U'O'; }
bool is_r(char32_t c) { return c == U'r' || c == U'R'; }

// re.split(r"\s+OR\s+", group, flags=re.IGNORECASE)
std::vector<std::u32string_view> split_on_or(std::u32string_view s) {
    std::vector<std::u32string_view> pieces;
    std::size_t piece_start = 0, i = 0;
    while (i < s.size()) {
        if (!is_space(s[i])) {
            ++i;
            continue;
        }
        std::size_t run_start = i;
        while (i < s.size() && is_space(s[i])) ++i;
        // A blank run is a separator only when OR in any case follows it with at least one blank
        // after. Those trailing blanks belong to the separator. Example: "a or  b" splits into a
        // and b, while "a orb" and a leading "OR b" stay whole. Pieces may be blank; callers strip
        // them and drop the empty ones.
        if (i + 2 < s.size() && is_o(s[i]) && is_r(s[i + 1]) && is_space(s[i + 2])) {
            std::size_t end = i + 2;
            while (end < s.size() && is_space(s[end])) ++end;
            pieces.push_back(s.substr(piece_start, run_start - piece_start));
            piece_start = end;
            i = end;
        }
    }
    pieces.push_back(s.substr(piece_start));
    return pieces;
}

// ---- _NEGATION: (?:^|\s)(?:NOT\s+|-(?=\w))(\w+) -----------------------------------------------

// The end of the word run of a negation whose operator starts at c, or 0 when none starts there.
std::size_t negation_word_at(const std::u32string& s, std::size_t c, std::size_t& word_begin) {
    std::size_t n = s.size();
    // NOT matches in capitals only and needs blanks, then a word, after it; -x needs a word
    // character right after the minus. A word run starts at c + 1 or later, so its end is never 0,
    // and 0 can mean none.
    if (starts_with_at(s, c, U"NOT") && c + 3 < n && is_space(s[c + 3])) {
        std::size_t w = skip_spaces(s, c + 3);
        if (w < n && is_word_char(s[w])) {
            word_begin = w;
            while (w < n && is_word_char(s[w])) ++w;
            return w;
        }
    }
    if (c + 1 < n && s[c] == U'-' && is_word_char(s[c + 1])) {
        std::size_t w = c + 1;
        word_begin = w;
        while (w < n && is_word_char(s[w])) ++w;
        return w;
    }
    return 0;
}

std::vector<Span> scan_negations(const std::u32string& s, std::vector<std::u32string>& words) {
    std::vector<Span> found;
    for (std::size_t p = 0; p < s.size();) {
        std::size_t begin = 0, end = 0;
        // A negation counts at the start of the text or after a blank. Its span starts at that
        // blank, so blanking it keeps the surrounding words apart. Example: "a -b -c" gives spans
        // {1,4} and {4,7}; the scan resumes at 4, so the blank that ends one match can open the
        // next.
        if (p == 0) end = negation_word_at(s, 0, begin);
        if (end == 0 && is_space(s[p])) end = negation_word_at(s, p + 1, begin);
        if (end == 0) {
            ++p;
            continue;
        }
        words.push_back(s.substr(begin, end - begin));
        found.push_back({p, end});
        p = end;
    }
    return found;
}

// Where the operand of an exclusion operator at p begins, or p when none stands there. - and !
// come right before their operand. NOT is an operator in capitals before blanks or "(", and in
// any letter case before a quote, blanks or none between: "not" is otherwise an ordinary word,
// and NOT glued to a word ("NOTE") is that word.
std::size_t exclusion_operand_at(const std::u32string& s, std::size_t p) {
    // Examples: NOTE and not title:x give p back; NOT(a OR b) gives the position of "("; not"x"
    // gives the quote; NOT followed only by blanks gives s.size(), which the caller skips.
    if (s[p] == U'-' || s[p] == U'!') return p + 1;
    if (!negation::is_not_any_case(s, p) || p + 3 >= s.size()) return p;
    std::size_t operand = skip_spaces(s, p + 3);
    if (operand < s.size() && s[operand] == U'"') return operand;
    if (!starts_with_at(s, p, U"NOT")) return p;
    return operand > p + 3 || s[p + 3] == U'(' ? operand : p;
}

// The phrase of the quote at `open`, lower-cased and stripped, and its end: the closing quote, or
// the end of the text when none closes it (what follows an excluding quote is left out as one
// phrase, never read as words to look for).
bool phrase_at(const std::u32string& s, std::size_t open, const std::vector<std::size_t>& next_quote,
               std::string& phrase, std::size_t& end) {
    if (s[open] != U'"') return false;
    std::size_t close = next_quote[open + 1];
    // With no closing quote, close is s.size() and the phrase runs to the end. Unlike
    // parse_query's phrases, these are lower-cased.
    phrase = text::lower(std::string(text::strip(utf8(std::u32string_view(s).substr(open + 1, close - open - 1)))));
    end = close < s.size() ? close + 1 : s.size();
    return true;
}

// Words are compared after the rest is lower-cased, so AND, Or and a trailing NOT are dropped as
// well.
bool is_dropped_word(std::string_view w) { return w == "and" || w == "or" || w == "not"; }

}  // namespace

ParsedQuery parse_query(std::string_view query) {
    ParsedQuery out;
    std::u32string remaining = text::decode_utf8(query);

    std::vector<Span> spans;
    // Fields come first, so a quoted value such as title:"a b" is not read again as a phrase.
    // Quotes come before groups, so parentheses inside a phrase form no group. Groups come before
    // negations, so a minus inside a group stays part of its alternative.
    for (const FieldMatch& m : scan_fields(remaining)) {
        spans.push_back(m.span);
        // An empty value such as title:"" adds no filter, but its span is still blanked.
        if (!m.value.empty()) out.field_filters.emplace_back(utf8(m.name), text::lower(utf8(m.value)));
    }
    remaining = replace_with_blank(remaining, spans);

    spans = scan_quoted(remaining);
    for (const Span& m : spans) {
        // The span holds both quotes, hence the -2. The phrase keeps its letter case.
        std::string phrase(text::strip(utf8(std::u32string_view(remaining).substr(m.begin + 1, m.end - m.begin - 2))));
        if (!phrase.empty()) out.phrases.push_back(std::move(phrase));
    }
    remaining = replace_with_blank(remaining, spans);

    spans = scan_groups(remaining);
    for (const Span& m : spans) {
        std::vector<std::string> alternatives;
        for (std::u32string_view piece : split_on_or(std::u32string_view(remaining).substr(m.begin + 1, m.end - m.begin - 2))) {
            std::string stripped(text::strip(utf8(piece)));
            if (!stripped.empty()) alternatives.push_back(text::lower(stripped));
        }
        // A group of one alternative becomes a plain term, placed ahead of the leftover words. A
        // group whose pieces are all blank adds nothing.
        if (alternatives.size() >= 2)
            out.or_groups.push_back(std::move(alternatives));
        else if (alternatives.size() == 1)
            out.terms.push_back(std::move(alternatives.front()));
    }
    remaining = replace_with_blank(remaining, spans);

    std::vector<std::u32string> negated;
    spans = scan_negations(remaining, negated);
    for (const auto& word : negated) out.negated.push_back(text::lower(utf8(word)));
    remaining = replace_with_blank(remaining, spans);

    std::string rest = text::lower(utf8(remaining));
    for (std::string_view word : text::split_whitespace(rest))
        if (!is_dropped_word(word)) out.terms.emplace_back(word);

    // Example: "Red Fox" (cat OR dog) run gives the term run, the phrase Red Fox and the group
    // [cat, dog], so clean_query is "run red fox cat dog". Filter values and negated words never
    // enter it.
    std::vector<std::string> clean_parts = out.terms;
    for (const std::string& phrase : out.phrases) {
        std::string lowered = text::lower(phrase);
        for (std::string_view word : text::split_whitespace(lowered)) clean_parts.emplace_back(word);
    }
    for (const auto& group : out.or_groups) clean_parts.insert(clean_parts.end(), group.begin(), group.end());
    out.clean_query = text::join(clean_parts, " ");
    return out;
}

ChunkKey chunk_key_of(std::string_view field_name) {
    if (field_name == "title") return ChunkKey::Title;
    if (field_name == "source") return ChunkKey::SourceFile;
    if (field_name == "tag") return ChunkKey::Tags;
    if (field_name == "type") return ChunkKey::SourceName;
    // Any other name maps to None.
    return ChunkKey::None;
}

const char* chunk_key_name(ChunkKey key) {
    switch (key) {
        case ChunkKey::Title: return "title";
        case ChunkKey::SourceFile: return "source_file";
        case ChunkKey::Tags: return "tags";
        case ChunkKey::SourceName: return "source_name";
        case ChunkKey::None: break;
    }
    return "";
}

std::vector<std::string> lowered_phrases(const std::vector<std::string>& phrases) {
    std::vector<std::string> out;
    out.reserve(phrases.size());
    for (const std::string& phrase : phrases) out.push_back(text::lower(phrase));
    return out;
}

bool holds_a_phrase(const std::vector<std::string>& phrases_lower, std::string_view text_lower) {
    for (const std::string& phrase : phrases_lower)
        if (contains(text_lower, phrase)) return true;
    return false;
}

std::size_t or_matches(const std::vector<std::string>& group, std::string_view text_lower) {
    std::size_t matches = 0;
    for (const std::string& alternative : group)
        if (contains(text_lower, alternative)) ++matches;
    return matches;
}

bool filter_holds(const std::pair<std::string, std::string>& filter, const ChunkFields& chunk) {
    const std::string& value = filter.second;
    switch (chunk_key_of(filter.first)) {
        case ChunkKey::Title: return contains(text::lower(chunk.title), value);
        case ChunkKey::SourceFile: return contains(text::lower(chunk.source_file), value);
        case ChunkKey::SourceName: return contains(text::lower(chunk.source_name), value);
        // Only an empty value holds here.
        case ChunkKey::Tags: return value.empty();
        case ChunkKey::None: break;
    }
    // A filter whose field maps to no chunk key holds for every chunk.
    return true;
}

// An empty filter list holds for every chunk.
bool passes_filters(const std::vector<std::pair<std::string, std::string>>& filters, const ChunkFields& chunk) {
    for (const auto& filter : filters)
        if (!filter_holds(filter, chunk)) return false;
    return true;
}

// The alternatives of the group at `open` as parse_query reads a group's pieces, and the group's
// end: the first closing parenthesis, or the end of the text when none closes it (what follows an
// excluding parenthesis is left out, never looked for); false when no group of one or more
// characters starts there.
bool group_at(const std::u32string& s, std::size_t open, const std::vector<std::size_t>& next_close,
              std::vector<std::string>& alternatives, std::size_t& end) {
    if (s[open] != U'(') return false;
    std::size_t close = next_close[open + 1];
    // An empty () is no group. When the opener is the last character, the table's extra entry
    // reads s.size(), which equals open + 1, so no group starts there either.
    if (close == open + 1) return false;
    // Unlike in parse_query, one or even zero alternatives still make an exclusion: -( ) is taken
    // out of the text but excludes nothing.
    alternatives.clear();
    for (std::u32string_view piece : split_on_or(std::u32string_view(s).substr(open + 1, close - open - 1))) {
        std::string stripped(text::strip(utf8(piece)));
        if (!stripped.empty()) alternatives.push_back(text::lower(stripped));
    }
    end = close < s.size() ? close + 1 : s.size();
    return true;
}

ExcludedElements take_excluded_elements(std::string_view query) {
    // Example: cat -"big dog" -title:draft gives the phrase big dog and the filter (title, draft);
    // rest keeps cat, with blanks where both exclusions stood.
    ExcludedElements out;
    std::u32string s = text::decode_utf8(query);
    std::vector<std::size_t> next_quote = next_quotes(s);
    std::vector<std::size_t> next_close = next_marks(s, U')');
    std::vector<Span> spans;
    FieldMatch m;
    std::vector<std::string> alternatives;
    std::string phrase;
    std::size_t end = 0;
    for (std::size_t p = 0; p < s.size(); ++p) {
        // An operator stands only at the start of the text or after a blank.
        if (p > 0 && !is_space(s[p - 1])) continue;
        std::size_t operand = exclusion_operand_at(s, p);
        // An operand equal to p means there is no operator here; an operand at the end means an
        // operator with nothing after it.
        if (operand == p || operand >= s.size()) continue;
        // The operand is tried as a phrase, then as a field filter, then as a group. Anything
        // else, such as -word, is left in rest.
        if (phrase_at(s, operand, next_quote, phrase, end)) {
            if (!phrase.empty()) out.phrases.push_back(phrase);
        } else if (field_at(s, operand, next_quote, m)) {
            end = m.span.end;
            if (!m.value.empty()) out.filters.emplace_back(utf8(m.name), text::lower(utf8(m.value)));
        } else if (group_at(s, operand, next_close, alternatives, end)) {
            out.alternatives.insert(out.alternatives.end(), alternatives.begin(), alternatives.end());
        } else {
            continue;
        }
        spans.push_back({p, end});
        // end lies past operand, which lies past p, so the loop's ++p resumes exactly at end. This
        // keeps the spans ordered and apart, as replace_with_blank needs.
        p = end - 1;
    }
    out.found = !spans.empty();
    // With nothing found, the query comes back byte for byte, without a decode and encode round
    // trip.
    out.rest = out.found ? utf8(replace_with_blank(s, spans)) : std::string(query);
    return out;
}

}  // namespace vexo::query
