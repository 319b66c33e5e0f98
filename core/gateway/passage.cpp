#include "gateway/passage.hpp"

#include <algorithm>
#include <map>
#include <string>

#include "common/text.hpp"
#include "engine/tokenizer.hpp"
#include "query/search_road.hpp"

namespace vexo::gateway {

namespace {

constexpr std::u32string_view kContextOpening = U"[Context:";
constexpr std::u32string_view kEllipsis = U"...";

struct Match {
    std::size_t start, end;  // code points in the collapsed body
    std::size_t term;        // index of the query stem it matched
};

// The chunk without its context line, whitespace runs as one space, trimmed.
std::u32string collapsed_body(std::string_view chunk) {
    std::u32string text = text::decode_utf8(chunk);
    std::size_t from = 0;
    if (text.compare(0, kContextOpening.size(), kContextOpening) == 0) {
        std::size_t line_end = text.find(U'\n');
        from = line_end == std::u32string::npos ? text.size() : line_end + 1;
    }
    std::u32string out;
    bool space = false;
    for (std::size_t i = from; i < text.size(); ++i) {
        if (text::is_space(text[i])) {
            space = !out.empty();
            continue;
        }
        if (space) out += U' ';
        space = false;
        out += text[i];
    }
    return out;
}

// The stems of the words the search road looks for: what the query excludes (NOT x, -x, !x,
// -title:x) is no match.
std::vector<std::string> query_stems(std::string_view query) {
    std::string wanted = query::plan_search(query).retrieval_text;
    std::vector<std::string> stems = engine::thread_tokenizer().tokenize(wanted);
    std::sort(stems.begin(), stems.end());
    stems.erase(std::unique(stems.begin(), stems.end()), stems.end());
    return stems;
}

// Every word of the body whose stem is a query stem. Words are runs of letters and digits, as the
// pipeline's tokenizer reads them.
std::vector<Match> matches_in(const std::u32string& body, const std::vector<std::string>& stems) {
    std::vector<Match> out;
    if (stems.empty()) return out;
    engine::Tokenizer& tokenizer = engine::thread_tokenizer();
    for (std::size_t i = 0; i < body.size();) {
        if (!text::is_alnum(body[i])) {
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < body.size() && text::is_alnum(body[end])) ++end;
        std::string word = text::lower(text::encode_utf8(body.substr(i, end - i)));
        if (end - i > 1 && !engine::is_stop_word(word) && word.size() <= engine::kMaxTokenBytes) {
            std::string_view stem = tokenizer.stem(word);
            auto found = std::lower_bound(stems.begin(), stems.end(), stem);
            if (found != stems.end() && *found == stem)
                out.push_back({i, end, static_cast<std::size_t>(found - stems.begin())});
        }
        i = end;
    }
    return out;
}

// [first, last) of the matches in the best window: most distinct terms, then most matches.
std::pair<std::size_t, std::size_t> best_window(const std::vector<Match>& matches, std::size_t terms,
                                                std::size_t width) {
    std::vector<std::size_t> seen(terms, 0);
    std::size_t distinct = 0, best_distinct = 0, best_count = 0, best_first = 0, best_last = 0, last = 0;
    for (std::size_t first = 0; first < matches.size(); ++first) {
        while (last < matches.size() && matches[last].end - matches[first].start <= width)
            if (seen[matches[last++].term]++ == 0) ++distinct;
        std::size_t count = last - first;
        if (distinct > best_distinct || (distinct == best_distinct && count > best_count))
            best_distinct = distinct, best_count = count, best_first = first, best_last = last;
        if (last > first && --seen[matches[first].term] == 0) --distinct;
        if (last == first) ++last;  // a single word longer than the window
    }
    return {best_first, best_last};
}

}  // namespace

Passage best_passage(std::string_view chunk, std::string_view query, std::size_t width) {
    std::u32string body = collapsed_body(chunk);
    std::vector<std::string> stems = query_stems(query);
    std::vector<Match> matches = matches_in(body, stems);
    std::size_t start = 0, end = body.size();
    std::vector<Match> shown = matches;
    if (body.size() > width) {
        std::size_t span_start = 0, span_end = 0;
        if (!matches.empty()) {
            auto [first, last] = best_window(matches, stems.size(), width);
            shown.assign(matches.begin() + first, matches.begin() + last);
            span_start = shown.front().start;
            span_end = shown.back().end;
        }
        // The matches sit in the middle of the window, with what leads up to them before.
        std::size_t slack = width > span_end - span_start ? width - (span_end - span_start) : 0;
        start = span_start > slack / 2 ? span_start - slack / 2 : 0;
        end = std::min(body.size(), start + width);
        if (end == body.size()) start = end > width ? end - width : 0;
        // Whole words at both cut ends, never cutting into the matches.
        if (start > 0 && body[start - 1] != U' ') {
            std::size_t space = body.find(U' ', start);
            if (space != std::u32string::npos && space + 1 <= span_start) start = space + 1;
        }
        if (end < body.size() && body[end] != U' ') {
            std::size_t space = body.rfind(U' ', end);
            if (space != std::u32string::npos && space > start && space >= span_end) end = space;
        }
        std::erase_if(shown, [&](const Match& m) { return m.start < start || m.end > end; });
    }
    std::u32string out;
    if (start > 0) out += kEllipsis;
    std::size_t offset = out.size();
    out += body.substr(start, end - start);
    if (end < body.size()) out += kEllipsis;
    Passage passage{text::encode_utf8(out), {}};
    for (const auto& m : shown) passage.marks.emplace_back(m.start - start + offset, m.end - start + offset);
    return passage;
}

}  // namespace vexo::gateway
