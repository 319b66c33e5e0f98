// The tool gateway's rules and the JSON writer, without Python.
#include <cmath>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "check.hpp"
#include "common/json_writer.hpp"
#include "gateway/gateway.hpp"
#include "gateway/passage.hpp"

namespace gw = vexo::gateway;
namespace jw = vexo::json_writer;

namespace {

// Checks the gateway's text rules and the JSON writer through check(). It covers source names from
// paths, weights parsed from text, small text helpers, float formatting and writer layout, and
// home-directory expansion. It also covers best-passage extraction with its marks and fitting hits
// into a token budget. Most groups loop over a table of cases, while passages and fitted_context
// build longer inputs and compare several derived results. home_expansion sets HOME with setenv,
// and the new value stays in place for every group that runs after it in main.
void source_names() {
    struct Case {
        const char* path;
        std::optional<std::string> name;
        const char* expected;
    };
    // Trailing slashes are dropped before the last segment is taken, and a bare "/" gives
    // "unnamed". Inner backslashes don't split the name and come back doubled. A non-UTF-8 byte
    // comes back as the text \xdf, and an empty given name counts as none.
    const std::vector<Case> cases = {
        {"/data/docs/", std::nullopt, "docs"},       {"/data/a.pdf", std::nullopt, "a.pdf"},
        {"https://h/u/repo.git", std::nullopt, "repo.git"}, {"https://h/page/", std::nullopt, "page"},
        {"/", std::nullopt, "unnamed"},              {"dir\\sub\\", std::nullopt, "dir\\\\sub"},  // as text
        {"/d/Stra\xdf" "e", std::nullopt, "Stra\\xdf" "e"},
        {"/x/y", std::string(""), "y"},              {"/x/y", std::string("given"), "given"},
    };
    for (const auto& c : cases) check(gw::source_name(c.path, c.name) == c.expected, std::string("name of ") + c.path);
}

void weights_from_text() {
    struct Case {
        const char* text;
        std::optional<double> value;
    };
    const std::vector<Case> cases = {
        {"0.5", 0.5}, {" 2 ", 2.0}, {"1e-1", 0.1}, {"+3.", 3.0}, {"-.25", -0.25}, {"1e-400", 0.0},
        {"", std::nullopt}, {".", std::nullopt}, {"abc", std::nullopt}, {"1e", std::nullopt},
        {"inf", std::nullopt}, {"nan", std::nullopt}, {"1e999", std::nullopt}, {"1_0", std::nullopt},
    };
    // Accepted: surrounding spaces, a sign, a bare leading or trailing point, exponents, and
    // underflow to 0.0. Refused: empty text, a lone point, letters, a dangling exponent, inf, nan,
    // overflow, and digit separators.
    for (const auto& c : cases) check(gw::weight_from_text(c.text) == c.value, std::string("weight ") + c.text);
    // A finite value comes back as it was; NaN and infinity give nothing.
    check(!gw::finite(NAN) && !gw::finite(INFINITY) && gw::finite(-1.0) == -1.0, "finite");
}

void texts() {
    // The ideographic space counts as blank, so blankness is not limited to ASCII whitespace.
    check(gw::is_blank(" \t\n\u3000") && !gw::is_blank(" x "), "blank");
    // The accented letter is two bytes, so cutting to 2 code points keeps three bytes.
    check(gw::cut("h\xC3\xA9llo", 2) == "h\xC3\xA9", "cut counts code points");
    // Scores round to four places, and 0.00005 rounds up to 0.0001.
    check(gw::report_score(3.14159265) == 3.1416 && gw::report_score(0.00005) == 0.0001, "rounding");
    // 3 with 5.00004 is HIGH, while 3 with exactly 5.0 and 2 with 9 are MEDIUM, so 5.0 itself is
    // not enough.
    check(std::string(gw::confidence(3, 5.00004)) == "HIGH" && std::string(gw::confidence(2, 9)) == "MEDIUM" &&
              std::string(gw::confidence(3, 5.0)) == "MEDIUM",
          "confidence");
    // With no session the key's middle part is "default".
    check(gw::working_memory_key(gw::session_part(std::nullopt), "k") == "wm:default:k", "working memory key");
    // The valid names are listed sorted, in Python list style.
    check(gw::unknown_weight_message("x", {"b", "a"}) == "Unknown weight: x. Valid: ['a', 'b']", "unknown weight");
    // An empty label still leaves a "[1] :" line above the text.
    check(gw::answer_prompt("q", {{"", "t"}}) ==
              "Question: q\n\nContext:\n[1] :\nt\n\nAnswer the question using ONLY the context above. Cite sources "
              "with [N] markers.",
          "prompt with an empty label");
    // The length 12 keeps the NUL inside the string; a path holding one gets no type.
    check(!gw::path_type(std::string("/etc\0/passwd", 12), "github.com"), "a NUL byte names nothing");
    check(gw::path_type("/", "github.com") == std::string("directory"), "root is a directory");
}

void float_reprs() {
    struct Case {
        double value;
        const char* text;
    };
    const std::vector<Case> cases = {
        {1.0, "1.0"},       {0.1, "0.1"},         {-0.0, "-0.0"},    {1e16, "1e+16"},
        {1e15, "1000000000000000.0"}, {0.0001, "0.0001"}, {0.00001, "1e-05"}, {1.5e-7, "1.5e-07"},
        {123456.789, "123456.789"}, {2.5e300, "2.5e+300"}, {NAN, "NaN"}, {-INFINITY, "-Infinity"},
    };
    // The strings follow Python's repr: integral values keep ".0", exponent form starts at 1e16
    // and below 1e-4 with at least two exponent digits, and non-finite values come out as NaN and
    // -Infinity.
    for (const auto& c : cases) check(jw::float_repr(c.value) == c.text, std::string("repr ") + c.text);
}

void writer_layout() {
    jw::Writer compact;
    compact.begin_object();
    compact.key("a");
    compact.number(2.0);
    compact.key("b");
    compact.begin_array();
    compact.end_array();
    compact.end_object();
    // Compact output still puts a space after ':' and ',', and an empty array stays "[]".
    check(compact.text() == "{\"a\": 2.0, \"b\": []}", "compact layout");

    jw::Writer indented(2);
    indented.begin_array();
    indented.string("\xC3\xA9\t");
    indented.begin_object();
    indented.key("k");
    indented.null();
    indented.end_object();
    indented.end_array();
    // Non-ASCII text and the tab are escaped, and each nesting level adds the 2 spaces given to
    // the constructor.
    check(indented.text() == "[\n  \"\\u00e9\\t\",\n  {\n    \"k\": null\n  }\n]", "indented layout");
}

void home_expansion() {
    // HOME ends with a slash here, yet expansion doesn't double it, and "~" alone drops it.
    setenv("HOME", "/home/ann/", 1);
    check(gw::expand_home("~/notes") == "/home/ann/notes", "~/notes");
    check(gw::expand_home("~") == "/home/ann", "~ alone");
    check(gw::expand_home("/srv/~/x") == "/srv/~/x" && gw::expand_home("notes~") == "notes~", "~ inside kept");
    // "~user" takes that account's home directory.
    check(gw::expand_home("~root/x") == "/root/x", "~user");
    // A name with no account leaves the text unchanged.
    check(gw::expand_home("~vexo-no-such-user/x") == "~vexo-no-such-user/x", "unknown user kept");
    check(gw::expand_home("https://h/~ann/") == "https://h/~ann/", "address kept");
    setenv("HOME", "/", 1);
    // With HOME at "/", the result is "/x", not "//x".
    check(gw::expand_home("~/x") == "/x", "home at the root");
}

}  // namespace

// What the marks cover in the passage's text (code points; these texts are ASCII).
std::vector<std::string> marked(const gw::Passage& p) {
    std::vector<std::string> out;
    // Each mark is a start and an end offset into p.text, with the end excluded.
    for (auto [start, end] : p.marks) out.push_back(p.text.substr(start, end - start));
    return out;
}

void passages() {
    std::string filler;
    for (int i = 0; i < 40; ++i) filler += "plain words here. ";  // 720 characters without a match
    // The one matching sentence sits between two 720-character filler runs, so a 120-wide passage
    // must be cut on both sides.
    std::string chunk = "[Context: Acme, Invoices]\nIntro line.  " + filler +
                        "Invoices are approved by the finance lead once approving managers sign. " + filler;
    auto p = gw::best_passage(chunk, "how are invoices approved", 120);
    check(p.text.find("Invoices are approved by the finance lead") != std::string::npos, "the matching stretch: " + p.text);
    check(p.text.rfind("...", 0) == 0 && p.text.size() >= 6 && p.text.compare(p.text.size() - 3, 3, "...") == 0,
          "cut at both ends");
    // The limit is 120 plus two three-character ellipses.
    check(p.text.size() <= 120 + 6, "at most the width plus the ellipses");
    // "how" and "are" are not marked, while "approving" is marked because it shares a stem with
    // "approved".
    check(marked(p) == std::vector<std::string>{"Invoices", "approved", "approving"},
          "stems match (approving ~ approved), stop words do not");
    // This chunk is short enough to keep whole: the context line is dropped, and runs of spaces
    // and newlines become single spaces.
    auto whole = gw::best_passage("[Context: A]\nShort   text\n\nabout invoices.", "invoices", 300);
    check(whole.text == "Short text about invoices." && marked(whole) == std::vector<std::string>{"invoices"},
          "a short chunk whole, without its context line, whitespace collapsed: " + whole.text);
    for (const char* query : {"invoices -receipts", "invoices !receipts", "NOT receipts invoices",
                              "invoices NOT  title : receipts", "invoices -source:\"and receipts\""}) {
        // Each query excludes receipts in a different syntax, and only "Invoices" may be marked.
        auto excluded = gw::best_passage("Invoices and receipts.", query, 300);
        check(marked(excluded) == std::vector<std::string>{"Invoices"}, std::string("an excluded word is no match: ") + query);
    }
    // With no term matching, the passage starts at the beginning of the text and has no marks.
    auto none = gw::best_passage(filler, "zebra", 50);
    check(none.text.rfind("plain words here.", 0) == 0 && none.marks.empty(), "no match: the start");
    // Two terms close together beat one term repeated far away.
    std::string both = "alpha " + filler + "alpha alpha alpha " + filler + "alpha beta " + filler;
    // Three repeats of alpha far from beta lose to the window holding both alpha and beta.
    auto best = gw::best_passage(both, "alpha beta", 60);
    check(marked(best) == std::vector<std::string>{"alpha", "beta"}, "most distinct words first: " + best.text);
}

void fitted_context() {
    std::vector<gw::ContextHit> hits = {{"a", std::string(100, 'x')}, {"b", std::string(100, 'y')},
                                        {"c", std::string(100, 'z')}};
    auto chars = [](const std::string& s) { return static_cast<long long>(s.size()); };  // one token a byte
    // whole is the token count of the full prompt, so a budget of whole keeps all three hits.
    long long whole = chars(gw::answer_prompt("q", hits));
    auto kept = gw::fit_context("q", hits, whole, chars);
    check(kept.hits.size() == 3 && kept.left_out == 0, "a prompt that fits is unchanged");
    // One token fewer drops the third hit entirely, leaving out its 100 characters, instead of
    // cutting it.
    auto two = gw::fit_context("q", hits, whole - 1, chars);
    check(two.hits.size() == 2 && two.hits[1].text.size() == 100 && two.left_out == 100, "the last hit left out");
    // This budget fits a prompt with one 50-character hit. The first hit is cut to 50, and
    // left_out counts its other 50 plus the dropped hits' 200, giving 250.
    long long one_and_half = chars(gw::answer_prompt("q", {{"a", std::string(50, 'x')}}));
    auto cut = gw::fit_context("q", hits, one_and_half, chars);
    check(cut.hits.size() == 1 && cut.hits[0].text == std::string(50, 'x') && cut.left_out == 250 &&
              cut.hits_given == 3,
          "the first hit cut to what fits");
    // A budget of 1 can't hold even the bare prompt, so one hit with empty text is kept.
    auto nothing = gw::fit_context("q", hits, 1, chars);
    check(nothing.hits.size() == 1 && nothing.hits[0].text.empty(), "a budget too small keeps one empty hit");
    long long bare = chars(gw::answer_prompt("q", {{"a", ""}}));
    // unfit_tokens is the size of the prompt with one empty hit, the least the prompt can shrink
    // to.
    check(nothing.unfit_tokens == bare, "and says what the prompt still takes");
    // A budget exactly equal to that bare size counts as fitting, so unfit_tokens is empty.
    check(!gw::fit_context("q", hits, bare, chars).unfit_tokens && !cut.unfit_tokens && !kept.unfit_tokens,
          "a prompt that fits with no hit text fits");
    std::string question(500, 'q');
    // whole was sized for a one-letter question, and a 500-letter question alone overflows it.
    auto long_question = gw::fit_context(question, hits, whole, chars);
    check(long_question.unfit_tokens == chars(gw::answer_prompt(question, {{"a", ""}})),
          "the question counts: one that alone overflows the budget does not fit");
}

int main() {
    passages();
    fitted_context();
    home_expansion();
    source_names();
    weights_from_text();
    texts();
    float_reprs();
    writer_layout();
    return native_test::finish("gateway");
}
