// The search road's plan and re-ranking, with scores worked out by hand.
#include <cmath>

#include "check.hpp"
#include "query/search_road.hpp"

using namespace vexo::query;

static ChunkFields chunk(std::string title, std::string text, std::string source_name = "s") {
    return {std::move(title), "/f/" + title, std::move(source_name), std::move(text)};
}

static void plans() {
    SearchPlan p = plan_search("alpha  Beta (MEDLARS)");
    check(!p.structured, "plain words and a one-word group are no structure");
    p = plan_search("temperature -5 degrees");
    check(!p.structured, "a minus before a number is a word to the negation reading");
    p = plan_search("cats NOT java !tea -\"java coffee\"");
    check(p.structured && p.retrieval_text == "cats", "exclusions leave the positive words: " + p.retrieval_text);
    check(p.negated == std::vector<std::string>{"java coffee", "java", "tea"}, "negated phrases first, then terms");
    p = plan_search("x -5 \"Exact Words\"");
    check(p.structured && p.retrieval_text == "x exact words 5", "numbers go back to the words: " + p.retrieval_text);
    p = plan_search("title:zoo");
    check(p.structured && p.retrieval_text == "zoo", "filters alone search for their values");
    p = plan_search("NOT beta");
    check(p.structured && p.retrieval_text.empty() && p.negated == std::vector<std::string>{"beta"},
          "a query of exclusions alone has nothing to retrieve");
}

static void reranking() {
    SearchPlan p = plan_search("cats \"chase mice\" -java");
    std::vector<Candidate> pool = {{"a", 10.0}, {"b", 8.0}, {"c", 6.0}, {"d", 4.0}};
    std::vector<std::optional<ChunkFields>> chunks = {chunk("A", "Java cats"), chunk("B", "cats"),
                                                      chunk("C", "cats CHASE MICE"), std::nullopt};
    std::vector<Candidate> out = refine(p, pool, chunks, 10);
    check(out.size() == 3, "a hit the store lacks is dropped");
    if (out.size() != 3) return;
    check(out[0].doc_id == "c" && out[0].score == 12.0, "the phrase doubles c");
    check(out[1].doc_id == "b" && out[1].score == 8.0, "b keeps its score");
    check(out[2].doc_id == "a" && std::fabs(out[2].score - 1.0) < 1e-12, "java scores a down by 0.1");
    check(refine(p, pool, chunks, 1).size() == 1, "only top_k are kept");

    p = plan_search("x (gpu OR tpu) type:notes");
    pool = {{"a", 10.0}, {"b", 10.0}, {"c", 10.0}};
    chunks = {chunk("A", "x gpu tpu", "notes"), chunk("B", "x tpu", "papers"), chunk("C", "x", "my notes")};
    out = refine(p, pool, chunks, 10);
    check(out.size() == 2 && out[0].doc_id == "a" && std::fabs(out[0].score - 14.3) < 1e-9,
          "two alternatives of one group: 1.3 x 1.1");
    check(out.size() == 2 && out[1].doc_id == "c" && out[1].score == 10.0, "the type filter keeps notes sources only");
}

static void pools() {
    SearchPlan filtered = plan_search("x title:y");
    SearchPlan boosted = plan_search("x \"y z\"");
    check(candidate_pool(10) == 100 && candidate_pool(100) == 500 && candidate_pool(1000) == 1000,
          "a pool of five times top_k between 100 and 1,000");
    check(wider_pool(filtered, 100, 100, 3, 10) == 400, "a full pool that the filter thinned grows");
    check(wider_pool(filtered, 100, 60, 3, 10) == 0, "the pipeline had no more");
    check(wider_pool(filtered, 100, 100, 10, 10) == 0, "enough passed");
    check(wider_pool(boosted, 100, 100, 3, 10) == 0, "only filters remove hits");
    check(wider_pool(filtered, 16000, 16000, 0, 10) == 0, "the pool stops growing");
}

int main() {
    plans();
    reranking();
    pools();
    return native_test::finish("query_road");
}
