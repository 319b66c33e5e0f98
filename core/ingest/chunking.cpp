/*
 * Cuts a code-point document into chunks of about target_tokens words: the text is split at
 * blank-line paragraph separators, each piece is trimmed, and Chunker gathers paragraphs until the
 * next would pass the target. It then records the chunk and opens the next with a "[Context: ...]"
 * line and an overlap taken from the last paragraph. Paragraphs far over the target are cut into
 * sentence pieces by split_long_paragraph_spans, and each piece is found again in the text by a
 * bounded search to get its offset. Every recorded chunk feeds its proper names into an
 * EntityWindow, which supplies the context line of the chunks after it and forgets names older
 * than kEntityWindowDepth chunks.
 */
#include "ingest/chunking.hpp"

#include "common/text.hpp"

#include <algorithm>
#include <array>
#include <functional>
#include <stdexcept>
#include <unordered_set>

namespace vexo::ingest {

namespace {

// ASCII answers of the shared text rules, taken from them once: most text is ASCII and these
// run per character. Other characters go to the shared helpers.
std::array<bool, 128> ascii_table(bool (*rule)(char32_t)) {
    std::array<bool, 128> table{};
    for (char32_t c = 0; c < 128; ++c) table[c] = rule(c);
    return table;
}

// Built during static initialisation, so the inline is_space and is_word_char below answer ASCII
// with one table read.
const std::array<bool, 128> kAsciiSpace = ascii_table(text::is_space);
const std::array<bool, 128> kAsciiWord = ascii_table(text::is_word_char);

inline bool is_space(char32_t c) { return c < 128 ? kAsciiSpace[c] : text::is_space(c); }
inline bool is_word_char(char32_t c) { return c < 128 ? kAsciiWord[c] : text::is_word_char(c); }

bool is_ascii_upper(char32_t c) { return c >= 'A' && c <= 'Z'; }
bool is_ascii_lower(char32_t c) { return c >= 'a' && c <= 'z'; }

// Half-open offsets [begin, end) into the whole document, so positions survive trimming and
// splitting.
struct Span {
    std::size_t begin = 0;
    std::size_t end = 0;
    bool empty() const { return begin == end; }
    std::size_t size() const { return end - begin; }
};

// The span of text[begin, end) without leading and trailing whitespace.
Span trim(std::u32string_view text, Span s) {
    while (s.begin < s.end && is_space(text[s.begin])) ++s.begin;
    while (s.end > s.begin && is_space(text[s.end - 1])) --s.end;
    return s;
}

// Pieces between paragraph separators: a line feed, any whitespace, and a line feed. The
// whitespace run is greedy, so a separator reaches the last line feed of the run that follows it.
std::vector<Span> split_paragraphs(std::u32string_view text) {
    // Example "a\n\n\n b": the line feed at 1 starts a run whose last feed is at 3, so the pieces
    // are {0,1} and {4,6}; " b" is trimmed later by run().
    std::vector<Span> pieces;
    std::size_t piece_begin = 0, i = 0;
    while (i < text.size()) {
        if (text[i] != U'\n') {
            ++i;
            continue;
        }
        std::size_t run_end = i + 1, last_feed = std::u32string_view::npos;
        while (run_end < text.size() && is_space(text[run_end])) {
            if (text[run_end] == U'\n') last_feed = run_end;
            ++run_end;
        }
        if (last_feed == std::u32string_view::npos) {
            i = run_end;  // no second line feed before the next non-space: no separator here
            continue;
        }
        pieces.push_back({piece_begin, i});
        piece_begin = i = last_feed + 1;
    }
    // The piece after the last separator is always pushed, even when empty (text ending in a
    // separator), and run() skips it after trimming.
    pieces.push_back({piece_begin, text.size()});
    return pieces;
}

// Split at runs of whitespace that follow ".", "!" or "?".
std::vector<std::u32string_view> split_sentences(std::u32string_view text) {
    // Each sentence keeps its end mark and the whitespace run after it is dropped: "Hi. Yo!  Ok"
    // gives "Hi.", "Yo!" and "Ok". Every result is a view into text, which
    // split_long_paragraph_spans relies on to compute offsets.
    std::vector<std::u32string_view> sentences;
    std::size_t begin = 0, i = 0;
    while (i < text.size()) {
        bool boundary = is_space(text[i]) && i > 0 &&
                        (text[i - 1] == U'.' || text[i - 1] == U'!' || text[i - 1] == U'?');
        if (!boundary) {
            ++i;
            continue;
        }
        std::size_t run_end = i;
        while (run_end < text.size() && is_space(text[run_end])) ++run_end;
        sentences.push_back(text.substr(begin, i - begin));
        begin = i = run_end;
    }
    sentences.push_back(text.substr(begin));
    return sentences;
}

// The sentences of a paragraph; an over-long sentence (more than kOverLongFactor x the target)
// is cut at word boundaries into runs of target words: text without sentence ends (a log, a
// dump) still makes pieces of chunk size instead of one piece of all its words.
std::vector<std::u32string_view> bounded_sentences(std::u32string_view text, long target_tokens) {
    std::vector<std::u32string_view> out;
    // At least one word per run, so the cut below always moves forward.
    const std::size_t limit = static_cast<std::size_t>(std::max(1L, target_tokens));
    for (auto sentence : split_sentences(text)) {
        // Example target 500: a sentence of 1200 words is over 1000, so it becomes runs of 500,
        // 500 and 200 words, each a view from its first word's start to its last word's end with
        // the inner whitespace kept.
        if (static_cast<double>(estimate_tokens(sentence)) <= kOverLongFactor * target_tokens) {
            out.push_back(sentence);
            continue;
        }
        std::size_t i = 0, words = 0, run_begin = 0;
        while (i < sentence.size()) {
            while (i < sentence.size() && is_space(sentence[i])) ++i;
            if (i == sentence.size()) break;
            if (words == 0) run_begin = i;
            while (i < sentence.size() && !is_space(sentence[i])) ++i;
            if (++words == limit) {
                out.push_back(sentence.substr(run_begin, i - run_begin));
                words = 0;
            }
        }
        if (words > 0) out.push_back(sentence.substr(run_begin, i - run_begin));
    }
    return out;
}

std::u32string join(const std::vector<std::u32string_view>& pieces, std::u32string_view sep) {
    std::u32string out;
    for (std::size_t k = 0; k < pieces.size(); ++k) {
        if (k) out += sep;
        out += pieces[k];
    }
    return out;
}

std::vector<std::u32string_view> split_words(std::u32string_view text) {
    std::vector<std::u32string_view> words;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && is_space(text[i])) ++i;
        std::size_t begin = i;
        while (i < text.size() && !is_space(text[i])) ++i;
        if (i > begin) words.push_back(text.substr(begin, i - begin));
    }
    return words;
}

// Removes every "[Context:...]" whose closing bracket exists.
std::u32string strip_context_lines(std::u32string_view text) {
    // "a [Context: X] b" gives "a  b"; an unclosed "[Context:" and all text after it are kept, so
    // names in a chunk's own context line are not counted again as its names.
    static constexpr std::u32string_view kOpen = U"[Context:";
    std::u32string out;
    std::size_t pos = 0;
    while (true) {
        std::size_t open = text.find(kOpen, pos);
        std::size_t close = open == std::u32string_view::npos ? open : text.find(U']', open + kOpen.size());
        if (close == std::u32string_view::npos) break;
        out += text.substr(pos, open - pos);
        pos = close + 1;
    }
    out += text.substr(pos);
    return out;
}

// A name word at i: an ASCII capital not preceded by a word character, then two or more ASCII
// lower-case letters. Returns the end of the lower-case run, or npos.
std::size_t name_word_end(std::u32string_view text, std::size_t i, bool need_boundary_before) {
    // "Paris" at 0 gives 5; "Al" (one lower-case letter) and "IBM" give npos. Continuation words
    // pass need_boundary_before false, since whitespace already precedes them.
    if (!is_ascii_upper(text[i])) return std::u32string_view::npos;
    if (need_boundary_before && i > 0 && is_word_char(text[i - 1])) return std::u32string_view::npos;
    std::size_t end = i + 1;
    while (end < text.size() && is_ascii_lower(text[end])) ++end;
    return end - i - 1 >= 2 ? end : std::u32string_view::npos;
}

bool word_boundary_after(std::u32string_view text, std::size_t end) {
    return end == text.size() || !is_word_char(text[end]);
}

// Longest run of two or more name words separated by whitespace starting at i, ending on a word
// boundary; returns its end, or npos.
std::size_t multi_word_name_end(std::u32string_view text, std::size_t i) {
    // Example "New York City." yields the end of "City". When the last word is directly followed
    // by a word character it is dropped, and the run must still hold two words.
    std::size_t end = name_word_end(text, i, true);
    if (end == std::u32string_view::npos) return end;
    std::vector<std::size_t> word_ends{end};
    while (end < text.size() && is_space(text[end])) {
        std::size_t next = end;
        while (next < text.size() && is_space(text[next])) ++next;
        if (next == text.size()) break;
        std::size_t next_end = name_word_end(text, next, false);
        if (next_end == std::u32string_view::npos) break;
        word_ends.push_back(end = next_end);
    }
    // Words that continue the run end at whitespace; only the last may miss the boundary.
    if (!word_boundary_after(text, word_ends.back())) word_ends.pop_back();
    return word_ends.size() >= 2 ? word_ends.back() : std::u32string_view::npos;
}

// A match moves i past the whole run, so its inner words never start a second run. Runs of only
// stop words are skipped ("The New"), but a mixed run like "The Old Bailey" is kept whole. The
// words of each kept name enter consumed, so find_single_names does not list them again.
std::vector<std::u32string> find_multi_word_names(std::u32string_view text,
                                                  std::unordered_set<std::u32string>& consumed) {
    std::vector<std::u32string> names;
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t end = is_ascii_upper(text[i]) ? multi_word_name_end(text, i) : std::u32string_view::npos;
        if (end == std::u32string_view::npos) {
            ++i;
            continue;
        }
        std::u32string name(text.substr(i, end - i));
        auto words = split_words(name);
        bool all_stop = std::all_of(words.begin(), words.end(), is_context_stop_word);
        if (!all_stop && std::find(names.begin(), names.end(), name) == names.end()) {
            for (auto w : words) consumed.emplace(w);
            names.push_back(std::move(name));
        }
        i = end;
    }
    return names;
}

// Only whole words count: a capitalised word followed by a word character is skipped. Setting i to
// end - 1 makes the loop resume at end.
std::vector<std::u32string> find_single_names(std::u32string_view text,
                                              const std::unordered_set<std::u32string>& consumed) {
    std::vector<std::u32string> names;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (!is_ascii_upper(text[i])) continue;
        std::size_t end = name_word_end(text, i, true);
        if (end == std::u32string_view::npos || !word_boundary_after(text, end)) continue;
        std::u32string word(text.substr(i, end - i));
        if (!is_context_stop_word(word) && !consumed.count(word) &&
            std::find(names.begin(), names.end(), word) == names.end())
            names.push_back(std::move(word));
        i = end - 1;
    }
    return names;
}

// First offset of needle in text[from, until) (the whole needle inside the range), or npos.
// Bounded so that a missed search never rescans the rest of the text.
std::size_t find_within(std::u32string_view text, std::u32string_view needle, std::size_t from,
                        std::size_t until) {
    // Returns npos instead of throwing when the range is inverted, leaves the text or is shorter
    // than the needle.
    if (from > until || until > text.size() || needle.size() > until - from) return std::u32string_view::npos;
    auto begin = text.begin() + from, end = text.begin() + until;
    auto hit = std::search(begin, end, std::boyer_moore_horspool_searcher(needle.begin(), needle.end()));
    return hit == end ? std::u32string_view::npos : static_cast<std::size_t>(hit - text.begin());
}

// The opening of a continuing chunk: the last paragraph, or its last overlap_tokens words.
std::u32string take_overlap(std::u32string_view paragraph, long overlap_tokens) {
    // Example overlap 75, a 200-word paragraph: the last 75 words joined by single spaces. A
    // paragraph of at most 75 words is returned as written, so it can be found again verbatim.
    auto words = split_words(paragraph);
    if (words.size() <= static_cast<std::size_t>(overlap_tokens)) return std::u32string(paragraph);
    words.erase(words.begin(), words.end() - overlap_tokens);
    return join(words, U" ");
}

std::u32string with_context(const std::u32string& context, std::u32string_view body) {
    if (context.empty()) return std::u32string(body);
    return context + U"\n" + std::u32string(body);
}

// Running state of one chunk_text call.
struct Chunker {
    // State lives only for one run(); chunks is moved out at its end.
    Chunker(std::u32string_view text, long target_tokens, long overlap_tokens)
        : text(text), target_tokens(target_tokens), overlap_tokens(overlap_tokens) {}

    std::u32string_view text;
    long target_tokens;
    long overlap_tokens;
    std::vector<TextChunk> chunks;
    // The texts joined into the running chunk: an optional context line, an optional overlap, then
    // paragraphs.
    std::vector<std::u32string> current_parts;
    std::size_t current_tokens = 0;
    // Offset of the running chunk's first document text; char_pos is the end of the last paragraph
    // used and is the fallback offset when a search fails.
    std::size_t chunk_char_start = 0;
    std::size_t char_pos = 0;
    EntityWindow window;
    std::vector<std::size_t> line_starts;

    // Each piece becomes its own chunk with the current context line in front, and its names enter
    // the window at once so the next piece's context line sees them. Pieces are joined by single
    // spaces, so when the original spacing differs the search misses and start falls back to
    // char_pos.
    void cut_by_sentences(Span paragraph) {
        auto para = text.substr(paragraph.begin, paragraph.size());
        for (auto& piece : split_long_paragraph_spans(para, target_tokens, overlap_tokens)) {
            // A piece is looked for where its sentences stand, so that cutting one huge
            // paragraph never rescans it from the start for every piece.
            std::size_t found =
                find_within(text, piece.text, paragraph.begin + piece.begin, paragraph.begin + piece.end);
            std::size_t start = found == std::u32string_view::npos ? char_pos : found;
            chunks.push_back({with_context(make_context_prefix(window), piece.text), start,
                              line_at_char(line_starts, static_cast<long long>(start))});
            update_entity_window(window, extract_entity_names(piece.text),
                                 static_cast<long long>(chunks.size()) - 1);
        }
        char_pos = paragraph.end;
    }

    // The context line is made after emit_chunk has entered the recorded chunk's names, so it
    // names them. Its words count toward the new chunk's target.
    void record_and_open_next() {
        emit_chunk(current_parts, chunk_char_start, chunks, line_starts, window);
        std::u32string overlap = take_overlap(current_parts.back(), overlap_tokens);
        std::u32string context = make_context_prefix(window);
        current_parts.clear();
        current_tokens = 0;
        if (!context.empty()) {
            current_tokens += estimate_tokens(context);
            current_parts.push_back(std::move(context));
        }
        current_tokens += estimate_tokens(overlap);
        // The overlap lies inside the chunk just recorded, which ends at char_pos.
        std::size_t found = find_within(text, overlap, chunk_char_start, char_pos);
        // A miss happens when the overlap was rejoined with single spaces and the original spacing
        // differs; the chunk then starts at the end of the recorded one.
        chunk_char_start = found == std::u32string_view::npos ? char_pos : found;
        current_parts.push_back(std::move(overlap));
    }

    // Paragraph offsets come from the split: the search "at or after char_pos" always lands on
    // the paragraph itself, since only whitespace lies between char_pos and its first character.
    void add_paragraph(Span paragraph) {
        // Example target 500: a 1500-word paragraph (over 1000) is cut when it opens a chunk, but
        // after other paragraphs it closes the running chunk and is kept whole. One of 12000 words
        // (over 10000) is always cut.
        std::size_t para_tokens = estimate_tokens(text.substr(paragraph.begin, paragraph.size()));
        const bool over_long = para_tokens > kOverLongFactor * target_tokens;
        if (over_long && (current_parts.empty() || para_tokens > kHugeFactor * target_tokens)) {
            // A paragraph of many chunks' words is never kept whole: the running chunk ends here.
            if (!current_parts.empty()) {
                // Emitted without opening a next chunk, so no overlap or context part carries into
                // the sentence pieces.
                emit_chunk(current_parts, chunk_char_start, chunks, line_starts, window);
                current_parts.clear();
                current_tokens = 0;
            }
            cut_by_sentences(paragraph);
            return;
        }
        // Example target 500: 450 tokens running plus a 100-token paragraph gives 550 > 500, so
        // the running chunk is recorded and a new one opened first.
        if (!current_parts.empty() && current_tokens + para_tokens > static_cast<std::size_t>(target_tokens))
            record_and_open_next();
        // The parts list is empty only at the start or after a sentence cut, since
        // record_and_open_next always leaves the overlap in it; otherwise chunk_char_start was set
        // there.
        if (current_parts.empty()) chunk_char_start = paragraph.begin;
        current_parts.emplace_back(text.substr(paragraph.begin, paragraph.size()));
        current_tokens += para_tokens;
        char_pos = paragraph.end;
    }

    std::vector<TextChunk> run() {
        line_starts = build_line_starts(text);
        for (Span piece : split_paragraphs(text)) {
            Span paragraph = trim(text, piece);
            // An empty piece moves the fallback offset two characters on and adds nothing.
            if (paragraph.empty())
                char_pos += 2;
            else
                add_paragraph(paragraph);
        }
        // The final chunk is recorded without an overlap being opened after it.
        if (!current_parts.empty()) emit_chunk(current_parts, chunk_char_start, chunks, line_starts, window);
        return std::move(chunks);
    }
};

}  // namespace

const std::vector<std::string>& context_stop_words() {
    static const std::vector<std::string> words = {
        "The", "A", "An", "This", "That", "These", "Those", "It", "Its", "He", "She", "His", "Her",
        "They", "Their", "We", "Our", "My", "You", "Your", "I", "In", "On", "At", "By", "To", "For",
        "Of", "And", "But", "Or", "So", "If", "As", "Is", "Was", "Are", "Were", "Be", "Been", "Has",
        "Had", "Have", "Do", "Did", "Does", "Not", "No", "All", "With", "From", "When", "Where",
        "What", "Who", "How", "Will", "Would", "Could", "Should", "May", "Might", "There", "Here",
        "Then", "Than", "Some", "Any", "Each", "Every", "Also", "Just", "Now", "Still", "Even",
        "Very", "Much", "Many", "Such", "Only", "Well", "Too", "Yet", "Once", "After", "Before",
        "About", "Over", "Under", "Into", "Through", "During", "Between", "Both", "Other", "More",
        "Most", "New", "Old", "First", "Last", "Chapter", "Part", "Section", "Page", "Figure",
        "Table", "Note", "However", "Although", "Because", "Since", "While", "Until", "Without",
        "Within", "Against", "Among", "Along", "Across"};
    return words;
}

bool is_context_stop_word(std::u32string_view word) {
    // Decoded once, on the first call, into code-point form so words can be checked without
    // converting them back to UTF-8.
    static const std::unordered_set<std::u32string> stop = [] {
        std::unordered_set<std::u32string> set;
        for (const auto& w : context_stop_words()) set.insert(text::decode_utf8(w));
        return set;
    }();
    return stop.count(std::u32string(word)) > 0;
}

// Example "a  b\nc" gives 3: a count is added at each switch from whitespace to non-whitespace.
std::size_t estimate_tokens(std::u32string_view text) {
    std::size_t count = 0;
    bool in_word = false;
    for (char32_t c : text) {
        bool space = is_space(c);
        if (!space && !in_word) ++count;
        in_word = !space;
    }
    return count;
}

// Example "ab\ncd\n" gives {0, 3, 6}; a trailing line feed adds a start just past the text.
std::vector<std::size_t> build_line_starts(std::u32string_view text) {
    std::vector<std::size_t> starts{0};
    for (std::size_t i = 0; i < text.size(); ++i)
        if (text[i] == U'\n') starts.push_back(i + 1);
    return starts;
}

// upper_bound counts the entries at or below the offset, which is the 1-based line: with {0,3,6},
// offset 4 gives 2 and offset 0 gives 1.
std::size_t line_at_char(const std::vector<std::size_t>& line_starts, long long char_offset) {
    if (char_offset < 0) return 1;
    auto after = std::upper_bound(line_starts.begin(), line_starts.end(),
                                  static_cast<std::size_t>(char_offset));
    return std::max<std::size_t>(1, after - line_starts.begin());
}

// Sentences are packed greedily; when the next would pass the target, the piece is recorded and
// its last sentence is carried on only if it has at most overlap_tokens words. Example target 500,
// overlap 75, sentences of 300, 250, 60 and 400 words: pieces [300], [250, 60], [60, 400].
std::vector<SentencePiece> split_long_paragraph_spans(std::u32string_view text, long target_tokens,
                                                      long overlap_tokens) {
    std::vector<SentencePiece> pieces;
    std::vector<std::u32string_view> current;
    std::size_t count = 0;
    // Valid only because every sentence is a view into text, so the pointer difference is its
    // offset in the paragraph.
    auto offset = [&](std::u32string_view sentence) { return static_cast<std::size_t>(sentence.data() - text.data()); };
    auto add_piece = [&] {
        pieces.push_back({join(current, U" "), offset(current.front()), offset(current.back()) + current.back().size()});
    };
    for (auto sentence : bounded_sentences(text, target_tokens)) {
        std::size_t words = estimate_tokens(sentence);
        if (!current.empty() && static_cast<long long>(count + words) > target_tokens) {
            add_piece();
            auto last = current.back();
            std::size_t last_words = estimate_tokens(last);
            current.clear();
            count = 0;
            if (static_cast<long long>(last_words) <= overlap_tokens) {
                current.push_back(last);
                count = last_words;
            }
        }
        current.push_back(sentence);
        count += words;
    }
    if (!current.empty()) add_piece();
    return pieces;
}

std::vector<std::u32string> split_long_paragraph(std::u32string_view text, long target_tokens,
                                                 long overlap_tokens) {
    std::vector<std::u32string> texts;
    for (auto& piece : split_long_paragraph_spans(text, target_tokens, overlap_tokens))
        texts.push_back(std::move(piece.text));
    return texts;
}

// Multi-word names come first, so a cap of kNameLimit drops single names before them.
std::vector<std::u32string> extract_entity_names(std::u32string_view text) {
    if (text.empty()) return {};
    std::u32string clean = strip_context_lines(text);
    std::unordered_set<std::u32string> consumed;
    std::vector<std::u32string> names = find_multi_word_names(clean, consumed);
    for (auto& single : find_single_names(clean, consumed)) names.push_back(std::move(single));
    if (names.size() > kNameLimit) names.resize(kNameLimit);
    return names;
}

// Sorting by negated index puts the latest chunk's names first, ties in name order: {Paris:3,
// Rome:5, Oslo:5} gives "[Context: Oslo, Rome, Paris]".
std::u32string make_context_prefix(const EntityWindow& window) {
    if (window.empty()) return {};
    std::vector<std::pair<long long, std::u32string_view>> entries;
    for (const auto& [name, index] : window) entries.emplace_back(-index, name);
    std::sort(entries.begin(), entries.end());
    std::u32string line = U"[Context: ";
    for (std::size_t k = 0; k < entries.size() && k < kNameLimit; ++k) {
        if (k) line += U", ";
        line += entries[k].second;
    }
    return line + U"]";
}

// Example k = 7: entries under index 2 are dropped, so names from chunks 2 to 7 remain. A name
// seen again moves to the newer index.
void update_entity_window(EntityWindow& window, const std::vector<std::u32string>& names, long long k) {
    for (const auto& name : names) window[name] = k;
    std::erase_if(window, [k](const auto& entry) { return entry.second < k - kEntityWindowDepth; });
}

std::u32string join_chunk_parts(const std::vector<std::u32string>& parts) {
    std::vector<std::u32string_view> views(parts.begin(), parts.end());
    return join(views, U"\n\n");
}

void emit_chunk(const std::vector<std::u32string>& parts, std::size_t char_start,
                std::vector<TextChunk>& chunks, const std::vector<std::size_t>& line_starts,
                EntityWindow& window) {
    // The joined text includes the context line and overlap; extract_entity_names strips the
    // context line, so only the overlap's names carry over from the previous chunk.
    std::u32string chunk_text = join_chunk_parts(parts);
    auto names = extract_entity_names(chunk_text);
    chunks.push_back({std::move(chunk_text), char_start,
                      line_at_char(line_starts, static_cast<long long>(char_start))});
    update_entity_window(window, names, static_cast<long long>(chunks.size()) - 1);
}

std::vector<TextChunk> chunk_text(std::u32string_view text, long target_tokens, long overlap_tokens) {
    if (target_tokens < 1 || overlap_tokens < 1)
        throw std::invalid_argument("target_tokens and overlap_tokens must be at least 1");
    // An empty or all-whitespace text gives no chunks without building a Chunker.
    if (trim(text, {0, text.size()}).empty()) return {};
    return Chunker(text, target_tokens, overlap_tokens).run();
}

}  // namespace vexo::ingest
