// The search road's plan and re-ranking, with scores worked out by hand.
#include <cmath>

#include "check.hpp"
#include "engine/engine.hpp"
#include "query/excluded_terms.hpp"
#include "query/search_road.hpp"

using namespace vexo::query;

// Builds the fields of one stored chunk for `refine` from a title, a text and a source name, which
// is "s" unless a case needs a particular one for a `type:` filter.
static ChunkFields chunk(std::string title, std::string text, std::string source_name = "s") {
    return {std::move(title), "/f/" + title, std::move(source_name), std::move(text)};
}

// Checks what `plan_search` makes of a query: whether it counts as structured, the text left for
// retrieval, and the exclusions in the order they are listed.
static void plans() {
    // Two spaces, mixed case and a group of one word in parentheses are still plain words, so the
    // plan is not structured.
    SearchPlan p = plan_search("alpha  Beta (MEDLARS)");
    check(!p.structured, "plain words and a one-word group are no structure");
    // "-5" and "!5" are read as numbers, not exclusions, so neither query becomes structured.
    for (const char* number : {"temperature -5 degrees", "temperature !5 degrees"}) {
        p = plan_search(number);
        check(!p.structured, std::string("a minus or ! before a number is part of it: ") + number);
    }
    // From "cats NOT java !tea -\"java coffee\"" only "cats" is left to retrieve; the quoted
    // phrase is listed before the two single terms although it comes last in the query.
    p = plan_search("cats NOT java !tea -\"java coffee\"");
    check(p.structured && p.retrieval_text == "cats", "exclusions leave the positive words: " + p.retrieval_text);
    check(p.negated == std::vector<std::string>{"java coffee", "java", "tea"}, "negated phrases first, then terms");
    // The quoted phrase is lower-cased into the retrieval words, and the "-5" that is not an
    // exclusion is put back as "5" at the end: "x exact words 5".
    p = plan_search("x -5 \"Exact Words\"");
    check(p.structured && p.retrieval_text == "x exact words 5", "numbers go back to the words: " + p.retrieval_text);
    p = plan_search("title:zoo");
    check(p.structured && p.retrieval_text == "zoo", "filters alone search for their values");
    // An empty retrieval text is what the other tests take as a query made only of exclusions.
    p = plan_search("NOT beta");
    check(p.structured && p.retrieval_text.empty() && p.negated == std::vector<std::string>{"beta"},
          "a query of exclusions alone has nothing to retrieve");
}

using Filters = std::vector<std::pair<std::string, std::string>>;

// Every spelling of an exclusion means the same, alone and beside words to look for.
static void exclusion_spellings() {
    // One query and everything its plan should hold: the text left to retrieve, the negated words
    // and phrases, the filters it excludes, and the filters it keeps.
    struct Case {
        const char* query;
        const char* retrieval;
        std::vector<std::string> negated;
        Filters excluded;
        Filters kept;
    };
    // The cases cover `-`, `NOT` and `!` before a word, a quoted phrase, a `field:value` filter
    // and a parenthesised group, with odd spacing, case, gluing and unclosed quotes; lower-case
    // "not" and a `-` inside a word are no operators.
    const std::vector<Case> cases = {
        {"violet -hazel", "violet", {"hazel"}, {}, {}},
        {"violet NOT hazel", "violet", {"hazel"}, {}, {}},
        {"violet !hazel", "violet", {"hazel"}, {}, {}},
        {"-hazel", "", {"hazel"}, {}, {}},
        {"NOT hazel", "", {"hazel"}, {}, {}},
        {"!hazel", "", {"hazel"}, {}, {}},
        {"-\"violet harbor\"", "", {"violet harbor"}, {}, {}},
        {"NOT \"violet harbor\"", "", {"violet harbor"}, {}, {}},
        {"!\"Violet Harbor\"", "", {"violet harbor"}, {}, {}},
        {"violet -title:hazel", "violet", {}, {{"title", "hazel"}}, {}},
        {"violet NOT title:hazel", "violet", {}, {{"title", "hazel"}}, {}},
        {"violet NOT  title : Hazel", "violet", {}, {{"title", "hazel"}}, {}},
        {"violet !title:hazel", "violet", {}, {{"title", "hazel"}}, {}},
        {"violet -title:\"Hazel Grove\"", "violet", {}, {{"title", "hazel grove"}}, {}},
        {"violet -type:notes -source:a/b -tag:x", "violet", {}, {{"type", "notes"}, {"source", "a/b"}, {"tag", "x"}}, {}},
        {"violet title:hazel -title:grove", "violet", {}, {{"title", "grove"}}, {{"title", "hazel"}}},
        {"title:hazel -title:grove", "hazel", {}, {{"title", "grove"}}, {{"title", "hazel"}}},
        {"-title:hazel", "", {}, {{"title", "hazel"}}, {}},
        {"violet x-title:hazel", "violet x-", {}, {}, {{"title", "hazel"}}},  // no operator: a filter
        {"violet not title:hazel", "violet", {}, {}, {{"title", "hazel"}}},    // lower-case not is no operator
        {"violet -title:\"\"", "violet", {}, {}, {}},
        {"violet -(tea OR Coffee)", "violet", {"tea", "coffee"}, {}, {}},
        {"violet NOT (tea or coffee) -harbor", "violet", {"harbor", "tea", "coffee"}, {}, {}},
        {"violet !(green tea)", "violet", {"green tea"}, {}, {}},
        {"violet NOT 5", "violet", {"5"}, {}, {}},
        {"NOT (tea OR coffee) violet", "violet", {"tea", "coffee"}, {}, {}},
        {"-(tea OR coffee)", "", {"tea", "coffee"}, {}, {}},
        {"violet (tea OR coffee)", "violet tea coffee", {}, {}, {}},  // no operator: alternatives to look for
        // NOT glued to a group or a quote, not before a quote, and quotes nobody closes
        {"violet NOT(tea OR Coffee)", "violet", {"tea", "coffee"}, {}, {}},
        {"violet NOT\"Violet Harbor\"", "violet", {"violet harbor"}, {}, {}},
        {"violet not\"violet harbor\" tea", "violet tea", {"violet harbor"}, {}, {}},
        {"violet Not  \"violet harbor\"", "violet", {"violet harbor"}, {}, {}},
        {"violet -\"violet harbor", "violet", {"violet harbor"}, {}, {}},
        {"violet !\"Violet  Harbor tea ", "violet", {"violet  harbor tea"}, {}, {}},
        {"violet NOT \"violet harbor", "violet", {"violet harbor"}, {}, {}},
        {"violet -title:hazel -\"", "violet", {}, {{"title", "hazel"}}, {}},
        {"-\"violet harbor", "", {"violet harbor"}, {}, {}},
    };
    // Every case is expected to be structured, including those with no exclusion at all, such as
    // the empty excluded title and the OR group of alternatives.
    for (const Case& c : cases) {
        SearchPlan p = plan_search(c.query);
        // A case with an empty expected retrieval is the one whose plan must say it holds only
        // exclusions, so `only_exclusions` is checked against this value.
        const bool alone = std::string(c.retrieval).empty();
        check(p.structured, std::string("structured: ") + c.query);
        check(p.retrieval_text == c.retrieval, std::string("retrieves: ") + c.query + " -> " + p.retrieval_text);
        check(p.negated == c.negated, std::string("negated: ") + c.query);
        check(p.excluded_filters == c.excluded, std::string("excluded filters: ") + c.query);
        // The filters that are kept are read from the parsed query, and the excluded ones from the
        // plan itself.
        check(p.parsed.field_filters == c.kept, std::string("kept filters: ") + c.query);
        check(p.only_exclusions == alone, std::string("only exclusions: ") + c.query);
    }
}

// An excluded term is found as the search's own words of the title or the text, never inside
// another word; a phrase as its words one after another.
struct ExcludedWordCase {
    // The excluded terms: single words, phrases, or symbols that hold no word.
    std::vector<std::string> terms;
    const char* title;
    const char* text;
    // How many of `terms` the title and text should be found to hold; a term listed twice counts
    // twice.
    std::size_t found;
    const char* why;
};
// These cases are shared by the text matcher test and the index test below, so both must give the
// same count for each case.
static const std::vector<ExcludedWordCase> kExcludedWords = {
    {{"quartz"}, "two.txt", "zebra with quartz", 1, "a word"},
    {{"q"}, "two.txt", "zebra with quartz", 0, "one letter is no word, and no prefix"},
    {{"uartz"}, "two.txt", "zebra with quartz", 0, "no suffix"},
    {{"al"}, "one.txt", "zebra alone here", 0, "no prefix"},
    {{"uar"}, "two.txt", "zebra with quartz", 0, "no infix"},
    {{"QUARTZES"}, "two.txt", "zebra with Quartz", 1, "the search's folding: case and stem"},
    {{"the"}, "t", "the zebra", 0, "a stop word is no word of the search"},
    {{"zebra"}, "zebra_notes.txt", "quartz", 1, "the title's words count"},
    {{"quartz fjord"}, "four.txt", "zebra quartz, fjord", 1, "a phrase"},
    {{"fjord quartz"}, "four.txt", "zebra quartz fjord", 0, "a phrase in another order"},
    {{"quartz fjord"}, "quartz", "fjord", 0, "a phrase does not run from the title into the text"},
    {{"quartz the fjord"}, "four.txt", "quartz fjord", 1, "the words the search drops do not count"},
    {{"well-known"}, "w", "a well known fact", 1, "a hyphenated word is its words in a row"},
    {{"well-known"}, "w", "known well", 0, "in their order"},
    {{"java", "java", "tea"}, "j", "java", 2, "a term listed twice counts twice"},
    {{"c++", "-"}, "c", "c++ and - signs", 0, "terms without a word find nothing"},
    {{"quartz fjord"}, "four.txt", "zebra quartz glacier", 0, "a phrase one of whose words no document holds"},
};

// Each case builds its own `ExcludedTerms` and asks `found_in` for the count over that case's
// title and text.
static void excluded_words() {
    for (const ExcludedWordCase& c : kExcludedWords) {
        ExcludedTerms terms(c.terms);
        check(terms.found_in(c.title, c.text) == c.found, std::string("excluded words: ") + c.why);
    }
}

// The index answers the same from the stems it kept of each document, without reading the text
// again, and nothing for a document it does not hold as the chunk stands.
static void excluded_words_from_the_index() {
    // Fills an engine with one document per case, with ids "doc0", "doc1" and so on, so that
    // document i holds case i's title and text.
    vexo::engine::Engine engine;
    std::vector<vexo::engine::DocumentInput> docs;
    // The id is left empty here and set once all the ids are made.
    for (std::size_t i = 0; i < kExcludedWords.size(); ++i)
        docs.push_back({"", kExcludedWords[i].title, kExcludedWords[i].text});
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < docs.size(); ++i) ids.push_back("doc" + std::to_string(i));
    for (std::size_t i = 0; i < docs.size(); ++i) docs[i].id = ids[i];
    engine.rebuild(docs);
    for (std::size_t i = 0; i < kExcludedWords.size(); ++i) {
        const ExcludedWordCase& c = kExcludedWords[i];
        // Asks the index about case i's own document, passing the terms' stems; the single answer
        // must equal the count the text matcher gives.
        auto held = engine.runs_held(ExcludedTerms(c.terms).stems(), {docs[i]});
        check(held.size() == 1 && held[0] == c.found, std::string("excluded words from the index: ") + c.why);
    }
    // The stems of "quartz", used for the questions asked of doc0 below.
    const std::vector<std::vector<std::string>> quartz = ExcludedTerms({"quartz"}).stems();
    // Each of the three inputs differs from what the index holds: doc0 with a longer text, doc0
    // under another title, and an id never added.
    const auto unknown = engine.runs_held(quartz, {{"doc0", "two.txt", "zebra with quartz and more"},
                                                   {"doc0", "other.txt", "zebra with quartz"},
                                                   {"nobody", "two.txt", "zebra with quartz"}});
    // Three empty optionals: the index gives no answer for any of them.
    check(unknown == std::vector<std::optional<std::size_t>>(3), "a changed text, a changed title, an unknown id");
    // Replaces doc0 with a text that has no "quartz"; the new text must then answer 0, and the old
    // text must get no answer.
    engine.apply({"doc0"}, {{"doc0", "two.txt", "zebra alone"}});
    check(engine.runs_held(quartz, {{"doc0", "two.txt", "zebra alone"}})[0] == 0u &&
              !engine.runs_held(quartz, {{"doc0", "two.txt", "zebra with quartz"}})[0],
          "a replaced document answers for its new text only");

    // refine takes what the index knows, and reads the text of the chunks it does not.
    SearchPlan p = plan_search("x -java");
    // Three hits with falling scores: a 10, b 8, c 6.
    std::vector<Candidate> pool = {{"a", 10.0}, {"b", 8.0}, {"c", 6.0}};
    std::vector<std::optional<ChunkFields>> chunks = {chunk("A", "x"), chunk("B", "x java"), chunk("C", "x")};
    std::vector<std::string> asked;
    KnownWords known = [&](const std::vector<std::vector<std::string>>& runs, const std::vector<PooledChunk>& texts) {
        check(runs == std::vector<std::vector<std::string>>{{"java"}}, "the runs are the terms' stems");
        std::vector<std::optional<std::size_t>> out;
        for (const PooledChunk& t : texts) {
            asked.emplace_back(t.id);
            out.push_back(t.id == "a" ? std::optional<std::size_t>(1) : std::nullopt);  // a's index copy holds java
        }
        return out;
    };
    // c holds no excluded term and comes first; a, counted by the index, and b, whose text holds
    // java, are both scored down, and a stays ahead of b by its higher score.
    std::vector<Candidate> out = refine(p, pool, chunks, 10, known);
    check(asked == std::vector<std::string>{"a", "b", "c"}, "every kept chunk is asked about once");
    check(out.size() == 3 && out[0].doc_id == "c" && out[1].doc_id == "a" && out[2].doc_id == "b",
          "the index's count for a, the text's for b and c");
}

// Works out the scores by hand for four plans: a quoted phrase and an excluded word, an OR group
// with a type filter, negated filters, and the order by how many excluded terms a hit holds.
static void reranking() {
    SearchPlan p = plan_search("cats \"chase mice\" -java");
    // d has no stored chunk (nullopt), so refine has nothing to judge it by.
    std::vector<Candidate> pool = {{"a", 10.0}, {"b", 8.0}, {"c", 6.0}, {"d", 4.0}};
    std::vector<std::optional<ChunkFields>> chunks = {chunk("A", "Java cats"), chunk("B", "cats"),
                                                      chunk("C", "cats CHASE MICE"), std::nullopt};
    std::vector<Candidate> out = refine(p, pool, chunks, 10);
    check(out.size() == 3, "a hit the store lacks is dropped");
    if (out.size() != 3) return;
    // c holds the phrase "chase mice", with the case ignored, and goes from 6 to 12.
    check(out[0].doc_id == "c" && out[0].score == 12.0, "the phrase doubles c");
    check(out[1].doc_id == "b" && out[1].score == 8.0, "b keeps its score");
    // a holds "Java" and goes from 10 to 1.0; b holds neither the phrase nor java and stays at 8.
    check(out[2].doc_id == "a" && std::fabs(out[2].score - 1.0) < 1e-12, "java scores a down by 0.1");
    // With top_k of 1 only the best hit is kept.
    check(refine(p, pool, chunks, 1).size() == 1, "only top_k are kept");

    p = plan_search("x (gpu OR tpu) type:notes");
    pool = {{"a", 10.0}, {"b", 10.0}, {"c", 10.0}};
    // b's source "papers" fails the type:notes filter and is dropped; c's source "my notes"
    // passes.
    chunks = {chunk("A", "x gpu tpu", "notes"), chunk("B", "x tpu", "papers"), chunk("C", "x", "my notes")};
    out = refine(p, pool, chunks, 10);
    // a holds both "gpu" and "tpu" of the one group: 10 x 1.3 x 1.1 = 14.3. c holds neither and
    // stays at 10.
    check(out.size() == 2 && out[0].doc_id == "a" && std::fabs(out[0].score - 14.3) < 1e-9,
          "two alternatives of one group: 1.3 x 1.1");
    check(out.size() == 2 && out[1].doc_id == "c" && out[1].score == 10.0, "the type filter keeps notes sources only");

    p = plan_search("x -title:b -type:papers");
    pool = {{"a", 10.0}, {"b", 9.0}, {"c", 8.0}, {"d", 7.0}};
    // The title "B" is dropped by -title:b, and c's source "papers" by -type:papers.
    chunks = {chunk("A", "x"), chunk("B", "x"), chunk("C", "x", "papers"), chunk("D", "x")};
    out = refine(p, pool, chunks, 10);
    check(out.size() == 2 && out[0].doc_id == "a" && out[1].doc_id == "d" && out[1].score == 7.0,
          "negated filters drop what they name and touch no score");

    // 100 x 0.1 = 10 would still outrank 5; 100 x 0.01 = 1 would outrank 0.5.
    p = plan_search("x -java -tea");
    // Two hits at 100 with excluded terms and two low hits, so the order cannot come from the
    // scores alone.
    pool = {{"a", 100.0}, {"b", 100.0}, {"c", 5.0}, {"d", 0.5}};
    chunks = {chunk("A", "x java"), chunk("B", "x java tea"), chunk("C", "x"), chunk("D", "x tea")};
    out = refine(p, pool, chunks, 10);
    check(out.size() == 4 && out[0].doc_id == "c" && out[0].score == 5.0, "what holds no excluded term comes first");
    check(out.size() == 4 && out[1].doc_id == "a" && std::fabs(out[1].score - 10.0) < 1e-12 && out[2].doc_id == "d" &&
              std::fabs(out[2].score - 0.05) < 1e-12,
          "then what holds one, by its penalised score");
    // b holds both java and tea: 100 x 0.01 = 1.0, last although that score is above d's 0.05.
    check(out.size() == 4 && out[3].doc_id == "b" && std::fabs(out[3].score - 1.0) < 1e-9, "then what holds two");
}

// Checks the size of the first candidate pool and when a filtered search asks again with a wider
// one.
static void pools() {
    SearchPlan filtered = plan_search("x title:y");
    SearchPlan boosted = plan_search("x \"y z\"");
    // Five times top_k, kept between 100 and 1,000: 10 gives 50, raised to 100; 100 gives 500;
    // 1000 gives 5000, cut to 1000.
    check(candidate_pool(10) == 100 && candidate_pool(100) == 500 && candidate_pool(1000) == 1000,
          "a pool of five times top_k between 100 and 1,000");
    // Going by the cases, the arguments are the plan, the pool asked for, the hits it brought, how
    // many passed the filters, and top_k; a full pool of 100 with only 3 passing out of 10 wanted
    // grows to 400.
    check(wider_pool(filtered, 100, 100, 3, 10) == 400, "a full pool that the filter thinned grows");
    // Only 60 of the 100 asked for came back, so a wider pool would bring nothing more.
    check(wider_pool(filtered, 100, 60, 3, 10) == 0, "the pipeline had no more");
    check(wider_pool(filtered, 100, 100, 10, 10) == 0, "enough passed");
    check(wider_pool(boosted, 100, 100, 3, 10) == 0, "only filters remove hits");
    // An excluded filter thins the pool just as a kept one does, so the pool grows from 100 to 400
    // here too.
    check(wider_pool(plan_search("x -title:y"), 100, 100, 3, 10) == 400, "a negated filter thins the pool too");
    // At 16000 no wider pool is given, even with none passing.
    check(wider_pool(filtered, 16000, 16000, 0, 10) == 0, "the pool stops growing");
}

// Runs every check in turn, then reports the result under the name "query_road".
int main() {
    plans();
    exclusion_spellings();
    excluded_words();
    excluded_words_from_the_index();
    reranking();
    pools();
    return native_test::finish("query_road");
}
