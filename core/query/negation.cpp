/*
 * Splits a search query into the query to run and the terms it excludes, then measures how far a
 * text should be marked down for holding them. Quoted exclusions (NOT "...", -"...", !"...") are
 * taken out of the decoded code points first. The bare pass then reads the remaining whitespace
 * tokens for NOT word, -word and !word, keeping negative numbers. Each excluded term a text holds
 * multiplies its factor by one per-term rate, and a self-test prints its checks and throws on the
 * first that fails.
 */
#include "query/negation.hpp"

#include <cmath>

#include "common/hex.hpp"
#include "common/text.hpp"

namespace vexo::query::negation {

// Requires at to be at most s.size(), or the unsigned subtraction wraps. Only ASCII capitals are
// lowered, so "NOT", "Not" and "not" all match.
bool is_not_any_case(const std::u32string& s, std::size_t at) {
    if (s.size() - at < 3) return false;
    auto lower = [](char32_t c) { return c >= U'A' && c <= U'Z' ? c + 32 : c; };
    return lower(s[at]) == U'n' && lower(s[at + 1]) == U'o' && lower(s[at + 2]) == U't';
}

namespace {

using text::is_space;

// One quoted negation starting at p: NOT\s+"..." (any letter case) or [-!]"...". Returns the end
// of the match (0 when none) and the bounds of the phrase.
std::size_t quoted_negation_at(const std::u32string& s, std::size_t p, std::size_t& phrase_begin,
                               std::size_t& phrase_end) {
    std::size_t quote = std::u32string::npos;
    // NOT needs at least one blank before its quote, while - and ! need the quote right after
    // them.
    if (is_not_any_case(s, p) && p + 3 < s.size() && is_space(s[p + 3])) {
        std::size_t i = p + 3;
        while (i < s.size() && is_space(s[i])) ++i;
        if (i < s.size() && s[i] == U'"') quote = i;
    }
    if (quote == std::u32string::npos && (s[p] == U'-' || s[p] == U'!') && p + 1 < s.size() && s[p + 1] == U'"')
        quote = p + 1;
    if (quote == std::u32string::npos) return 0;
    std::size_t close = s.find(U'"', quote + 1);
    // An unclosed quote or an empty pair gives no match and is left for the bare pass; returning
    // close + 1, never 0, keeps 0 free as the no-match value.
    if (close == std::u32string::npos || close == quote + 1) return 0;  // the phrase needs a character
    phrase_begin = quote + 1;
    phrase_end = close;
    return close + 1;
}

// Python's repr() of a text, for the self-test's messages.
std::string py_repr(std::string_view s) {
    bool has_single = s.find('\'') != std::string_view::npos;
    bool has_double = s.find('"') != std::string_view::npos;
    // Double quotes are chosen only when the text holds a single quote and no double quote; bytes
    // from 0x80 up pass through unescaped.
    char quote = has_single && !has_double ? '"' : '\'';
    std::string out(1, quote);
    for (char c : s) {
        unsigned char u = static_cast<unsigned char>(c);
        if (c == '\\' || c == quote) {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (u < 0x20 || u == 0x7f) {
            out += "\\x";
            text::append_hex(out, std::string_view(&c, 1));
        } else {
            out += c;
        }
    }
    out += quote;
    return out;
}

std::string py_list_repr(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += ", ";
        out += py_repr(items[i]);
    }
    return out + "]";
}

bool is_digit_at(const std::u32string& s, std::size_t i) { return i < s.size() && text::decimal_value(s[i]) >= 0; }

std::size_t skip_digits(const std::u32string& s, std::size_t i) {
    while (is_digit_at(s, i)) ++i;
    return i;
}

}  // namespace

Parsed extract_negated_quoted(std::string_view query) {
    std::u32string s = text::decode_utf8(query);
    Parsed out;
    std::u32string kept;
    std::size_t at = 0;
    for (std::size_t p = 0; p < s.size();) {
        std::size_t begin = 0, end = 0, stop = 0;
        // A negation is tried only at the start or after whitespace, so x-"y" inside a word is
        // left alone. On a match the text before it is kept, the match dropped, and the scan
        // resumes after the closing quote.
        if (p == 0 || is_space(s[p - 1])) stop = quoted_negation_at(s, p, begin, end);
        if (stop == 0) {
            ++p;
            continue;
        }
        // Example: python -"Visual Basic" x gives the phrase "visual basic" and the clean query
        // "python  x", whose double blank the bare pass later collapses.
        std::string phrase = text::lower(text::encode_utf8(std::u32string_view(s).substr(begin, end - begin)));
        out.negated.emplace_back(text::strip(phrase));
        kept.append(s, at, p - at);
        at = p = stop;
    }
    kept.append(s, at, std::u32string::npos);
    out.clean_query = text::encode_utf8(kept);
    return out;
}

bool reads_as_number(std::string_view text_in) {
    std::u32string raw = text::decode_utf8(text_in);
    // Underscores only between two digits, then dropped.
    std::u32string s;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == U'_') {
            if (i == 0 || !is_digit_at(raw, i - 1) || !is_digit_at(raw, i + 1)) return false;
            continue;
        }
        s.push_back(raw[i]);
    }
    // Accepted: an optional sign, then inf, infinity or nan in any case, or digits with an
    // optional fraction and at least one digit in all, then an optional exponent that needs
    // digits. "5", ".5", "1.e3" and "1_000" pass; ".", "1e" and "1__0" fail.
    std::size_t i = 0;
    if (i < s.size() && (s[i] == U'+' || s[i] == U'-')) ++i;
    std::string word = text::lower(text::encode_utf8(std::u32string_view(s).substr(i)));
    if (word == "inf" || word == "infinity" || word == "nan") return true;
    std::size_t int_end = skip_digits(s, i);
    bool digits = int_end > i;
    i = int_end;
    if (i < s.size() && s[i] == U'.') {
        std::size_t frac_end = skip_digits(s, i + 1);
        digits = digits || frac_end > i + 1;
        i = frac_end;
    }
    if (!digits) return false;
    if (i < s.size() && (s[i] == U'e' || s[i] == U'E')) {
        ++i;
        if (i < s.size() && (s[i] == U'+' || s[i] == U'-')) ++i;
        std::size_t exp_end = skip_digits(s, i);
        if (exp_end == i) return false;
        i = exp_end;
    }
    return i == s.size();
}

Parsed extract_negated_terms(std::string_view query) {
    std::vector<std::string_view> tokens = text::split_whitespace(query);
    std::vector<std::string> remaining;
    Parsed out;
    for (std::size_t i = 0; i < tokens.size();) {
        std::string_view token = tokens[i];
        // Only upper-case NOT is an operator, so "whether or not" stays plain text. Before another
        // operator or a quoted token only the NOT is dropped, and a NOT at the end stays in the
        // query.
        if (token == "NOT" && i + 1 < tokens.size()) {
            std::string_view next = tokens[i + 1];
            if (next != "NOT" && next != "-" && next != "!" && next.front() != '"') {
                out.negated.push_back(text::lower(next));
                i += 2;
            } else {
                i += 1;  // the next token is judged by itself
            }
            continue;
        }
        // A lone - or ! stays as a word. A rest that reads as a number keeps the token, so -5 is
        // searched for, not excluded; "-Java" excludes "java".
        if (text::code_point_count(token) >= 2 && (token.front() == '-' || token.front() == '!')) {
            std::string_view rest = token.substr(1);
            if (rest.front() == '"') {
                // an operator before an unclosed quote: the token goes
            } else if (reads_as_number(rest)) {
                remaining.emplace_back(token);
            } else {
                out.negated.push_back(text::lower(rest));
            }
            ++i;
            continue;
        }
        remaining.emplace_back(token);
        ++i;
    }
    out.clean_query = text::join(remaining, " ");
    return out;
}

Parsed parse_negation(std::string_view query) {
    // A blank query comes back as it was, with no exclusions.
    if (text::strip(query).empty()) return {std::string(query), {}};
    Parsed quoted = extract_negated_quoted(query);
    // The quoted pass runs first so the words of a quoted phrase are not read as bare tokens; its
    // phrases lead the negated list.
    Parsed bare = extract_negated_terms(quoted.clean_query);
    Parsed out;
    out.negated = std::move(quoted.negated);
    out.negated.insert(out.negated.end(), bare.negated.begin(), bare.negated.end());
    out.clean_query = std::move(bare.clean_query);  // already its words joined by single blanks
    // A query made only of exclusions, such as "-java", would leave nothing to search, so it is
    // searched as written with nothing excluded.
    if (out.clean_query.empty() && !out.negated.empty()) return {std::string(query), {}};
    return out;
}

// text_lower must already be lower-cased. Matching is by substring, not whole words: "java" is
// found in "javascript". A one-word phrase is looked up with surrounding blanks trimmed; a longer
// one needs its own spacing.
bool phrase_in_text(std::string_view phrase, std::string_view text_lower) {
    std::string lowered = text::lower(phrase);
    std::vector<std::string_view> words = text::split_whitespace(lowered);
    if (words.size() == 1) return text_lower.find(words.front()) != std::string_view::npos;
    return text_lower.find(lowered) != std::string_view::npos;
}

bool term_in_doc(std::string_view term, std::string_view text_lower,
                 const std::function<bool(std::string_view)>& in_token_counts) {
    // A term with a blank is a phrase; otherwise the token lookup, which may be empty, is asked
    // first and the substring search decides when it says no.
    if (term.find(' ') != std::string_view::npos) return phrase_in_text(term, text_lower);
    if (in_token_counts && in_token_counts(term)) return true;
    return text_lower.find(term) != std::string_view::npos;
}

std::size_t penalty_count(const std::vector<std::string>& negated, std::string_view text_lower,
                          const std::function<bool(std::string_view)>& in_token_counts) {
    std::size_t count = 0;
    for (const std::string& term : negated)
        if (term_in_doc(term, text_lower, in_token_counts)) ++count;
    return count;
}

// At a rate of 0.1, two terms give 0.01 and none gives 1.
double penalty_factor(std::size_t count, double penalty_per_term) {
    return std::pow(penalty_per_term, static_cast<double>(count));
}

void run_self_test(const std::function<void(const std::string&)>& print) {
    // The first failed check throws SelfTestFailure, so later checks and the closing line do not
    // run.
    auto check = [](bool condition, const std::string& message) {
        if (!condition) throw SelfTestFailure{message};
    };
    print("Negation handler \xE2\x80\x94 self-test");
    print("");

    Parsed p = parse_negation("python NOT java");
    check(p.clean_query == "python", "Expected 'python', got '" + p.clean_query + "'");
    check(p.negated == std::vector<std::string>{"java"}, "Expected ['java'], got " + py_list_repr(p.negated));
    print("  PASS: basic NOT parsing");

    p = parse_negation("python -java -c++");
    check(p.clean_query == "python", "Expected 'python', got '" + p.clean_query + "'");
    bool both = p.negated.size() == 2 && ((p.negated[0] == "java" && p.negated[1] == "c++") ||
                                          (p.negated[0] == "c++" && p.negated[1] == "java"));
    check(both, "Expected ['java', 'c++'], got " + py_list_repr(p.negated));
    print("  PASS: hyphen negation");

    p = parse_negation("python -\"visual basic\"");
    check(text::strip(p.clean_query) == "python", "Expected 'python', got '" + p.clean_query + "'");
    check(p.negated == std::vector<std::string>{"visual basic"},
          "Expected ['visual basic'], got " + py_list_repr(p.negated));
    print("  PASS: quoted phrase negation");

    p = parse_negation("whether or not to use python");
    check(p.negated.empty(), "Expected [], got " + py_list_repr(p.negated));
    check(text::lower(p.clean_query).find("not") != std::string::npos,
          "Expected 'not' preserved in query, got '" + p.clean_query + "'");
    print("  PASS: lowercase 'not' preserved");

    const std::vector<std::string> docs = {"python java tutorial", "python only guide", "python c++ java book"};
    // Each document scores 10, or 10 times the penalty factor when any excluded term is found,
    // with its whitespace words as the token lookup.
    auto scores = [&](const std::vector<std::string>& negated) {
        std::vector<double> out;
        for (const std::string& doc : docs) {
            std::vector<std::string_view> words = text::split_whitespace(doc);
            auto in_counts = [&](std::string_view term) {
                for (std::string_view w : words)
                    if (w == term) return true;
                return false;
            };
            std::size_t count = penalty_count(negated, doc, in_counts);
            out.push_back(count > 0 ? 10.0 * penalty_factor(count) : 10.0);
        }
        return out;
    };
    std::vector<double> s = scores({"java"});
    check(s[0] < 10.0, "Doc with 'java' should be penalized");
    check(s[1] == 10.0, "Doc without 'java' should keep score");
    print("  PASS: penalty application");

    s = scores({"java", "c++"});
    // The third document holds java and c++, so this expects 10 times a factor of 0.01 at the
    // default rate.
    check(std::fabs(s[2] - 0.1) < 0.001, "Doc with both should get 0.01x penalty");
    print("  PASS: compounding penalty");

    print("");
    print("  All self-tests passed.");
}

}  // namespace vexo::query::negation
