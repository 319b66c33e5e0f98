// The tools' workflows with fake services: what each asks of the pipeline, the store, the chunker
// and the composer, in which order, and what it answers.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "check.hpp"
#include "gateway/gateway.hpp"
#include "gateway/start_up.hpp"
#include "gateway/tools.hpp"
#include "query/search_road.hpp"

namespace gw = vexo::gateway;

namespace {

// Wraps a string as a Carried value so services can hand it on as given.
gw::Carried carried(std::string value) { return std::make_shared<const std::string>(std::move(value)); }
std::string text_of(const gw::Carried& value) { return value ? *static_cast<const std::string*>(value.get()) : "<none>"; }

// A corpus of chunks "d0", "d1", ... whose score falls with the number, and a log of every call.
struct Fake {
    // Each service closure that records its call appends one line here, such as "retrieve q 3" or
    // "chunks 3". The exact-sequence checks and count() read it.
    std::vector<std::string> log;
    // Chunk fields by id: title "title dN", source "/src/dN.txt", then "src", and text "text of
    // dN" ending " red" for odd N and " blue" for even N. An exclusion of red therefore keeps only
    // even ids.
    std::map<std::string, vexo::query::ChunkFields> chunks;
    // Returned by pipeline.indexed; false makes search, query and stats behave as if nothing were
    // indexed.
    bool indexed = true;
    std::map<std::string, std::string> config;
    // Backs store.sources, source_count and holds_path. store.add appends to it, so a name taken
    // earlier in the same call is seen by later lookups.
    std::vector<gw::SourceRecord> sources;
    std::vector<std::string> added;  // "name type path count"
    bool composer_present = true, configured = true;
    // What generate returns; nullopt or a blank text counts as no model text.
    std::optional<std::string> answer = "the answer";
    // When set, each is thrown on every call until reset: model_failure by generate,
    // memory_failure by memory_count, chunk_failure by chunk.
    std::optional<gw::ServiceFailure> model_failure, memory_failure, chunk_failure;
    // When set, composer.window reports a window with this prompt budget, one token per byte and a
    // context of 4096. Unset means no window at all.
    std::optional<long long> prompt_budget;

    // Builds n chunks; Fake(0) holds none and is used where only sources and writes matter.
    explicit Fake(int n) {
        for (int i = 0; i < n; ++i) {
            std::string id = "d" + std::to_string(i);
            chunks[id] = {"title " + id, "/src/" + id + ".txt", "src", "text of " + id + (i % 2 ? " red" : " blue")};
        }
    }

    // Ignores the query and returns d0, d1, ... up to top_k or the chunk count, whichever is
    // smaller. Scores are 10 - 0.123456*i, so d1 scores 9.876544 and d2 9.753088, falling with the
    // number.
    std::vector<gw::Hit> ranked(const std::string& query, long long top_k) {
        std::vector<gw::Hit> out;
        for (long long i = 0; i < top_k && i < static_cast<long long>(chunks.size()); ++i)
            out.push_back({"d" + std::to_string(i), 10.0 - 0.123456 * static_cast<double>(i), nullptr});
        return out;
    }

    // Each closure captures this, so the returned Services must not outlive the Fake. Checks
    // replace single members of the result to change one behaviour.
    gw::Services services() {
        gw::Services s;
        s.start = [this] { log.push_back("start"); };
        s.catch_up = [this] { log.push_back("catch_up"); };
        s.pipeline.indexed = [this] { return indexed; };
        s.pipeline.documents = [this] { return static_cast<long long>(chunks.size()); };
        s.pipeline.retrieve = [this](const std::string& q, long long k) {
            log.push_back("retrieve " + q + " " + std::to_string(k));
            return ranked(q, k);
        };
        // Logs only whether saved weights were passed. It gives each hit signals made from its own
        // id, so a check can see that signals stay paired with their hit.
        s.pipeline.retrieve_explained = [this](const std::string& q, long long k, const std::optional<vexo::json::Value>& w) {
            log.push_back(std::string("explain ") + (w ? "saved" : "default"));
            auto hits = ranked(q, k);
            for (auto& h : hits) h.signals = carried("signals of " + h.doc_id);
            return hits;
        };
        // Titles come back in the order of the ids asked for.
        s.pipeline.titles = [this](const std::vector<std::string>& ids) {
            log.push_back("titles " + std::to_string(ids.size()));
            std::vector<std::optional<std::string>> out;
            for (const auto& id : ids) out.emplace_back(chunks[id].title);
            return out;
        };
        // These two names are the only valid weight names, and their order is the order listed in
        // the unknown-weight message.
        s.pipeline.default_weights = [] { return std::vector<std::pair<std::string, double>>{{"phrase", 0.5}, {"title", 1.0}}; };
        // One stage answers and one throws, so get_stats has to drop a failing stage rather than
        // fail as a whole.
        s.pipeline.stage_stats = {{"wave", [] { return carried("wave stats"); }},
                                  {"spatial", []() -> gw::Carried { throw gw::ServiceFailure("ValueError", "broken"); }}};
        // Returns only ids it holds, and logs one line per batch, not per id.
        s.store.chunks = [this](const std::vector<std::string>& ids) {
            log.push_back("chunks " + std::to_string(ids.size()));
            gw::ChunkMap out;
            for (const auto& id : ids)
                if (chunks.count(id)) out[id] = chunks[id];
            return out;
        };
        s.store.config = [this](const std::string& key) -> std::optional<std::string> {
            if (!config.count(key)) return std::nullopt;
            return config[key];
        };
        s.store.set_config = [this](const std::string& key, const std::string& value) { config[key] = value; };
        s.store.sources = [this] { return sources; };
        s.store.source_count = [this] { return static_cast<long long>(sources.size()); };
        s.store.holds_path = [this](const std::string& name, const std::string& path) {
            for (const auto& r : sources)
                if (r.name == name && r.path == path) return true;
            return false;
        };
        // Records the write and makes the path a known source. The 1.26 sums across writes: two
        // writes give 2.52, which ingest reports as 2.5.
        s.store.add = [this](const std::string& name, const std::string& type, const std::string& path,
                             const gw::Chunked& chunked) {
            added.push_back(name + " " + type + " " + path + " " + std::to_string(chunked.count));
            sources.push_back({name, path, nullptr});
            return gw::AddedSource{static_cast<long long>(chunked.count), 1, 1.26};
        };
        // Answers 7 unless memory_failure is set; get_stats must turn the throw into 0.
        s.store.memory_count = [this]() -> long long {
            if (memory_failure) throw *memory_failure;
            return 7;
        };
        s.store.data_dir = [] { return std::string("/nonexistent-data"); };
        s.chunker.code_host = "code.example";
        s.chunker.reads_changes = [](const std::string&) { return false; };
        // Logs type and source name. A path containing "empty" yields 0 chunks and any other
        // yields 3, so a folder counts as 3 whatever it holds.
        s.chunker.chunk = [this](const std::string& type, const std::string& path, const std::string& source,
                                 const std::string&) {
            log.push_back("chunk " + type + " " + source);
            if (chunk_failure) throw *chunk_failure;
            gw::Chunked out;
            out.count = path.find("empty") != std::string::npos ? 0 : 3;
            return out;
        };
        s.composer.present = [this] { return composer_present; };
        s.composer.configured = [this] { return configured; };
        s.composer.problem = [] { return std::optional<std::string>(); };
        s.composer.window = [this]() -> std::optional<gw::ModelWindow> {
            if (!prompt_budget) return std::nullopt;
            // The token count is the prompt's byte length, so a 300-character question alone
            // exceeds a budget of 200.
            return gw::ModelWindow{*prompt_budget, [](const std::string& p) { return static_cast<long long>(p.size()); }, 4096};
        };
        // The "generate" log line shows whether the model was asked at all, even when it then
        // throws.
        s.composer.generate = [this](const std::string& prompt, const std::string&) {
            log.push_back("generate");
            if (model_failure) throw *model_failure;
            return answer;
        };
        return s;
    }

    // Counts log lines that start with prefix; rfind from position 0 can match only at the start.
    long long count(const std::string& prefix) const {
        long long n = 0;
        for (const auto& l : log) n += l.rfind(prefix, 0) == 0;
        return n;
    }
};

// Returns the message of a ToolError thrown by fn, or "<no error>" if fn returns normally. Any
// other exception, such as ServiceFailure, passes through to the caller.
template <class Fn>
std::string tool_error_of(Fn&& fn) {
    try {
        fn();
    } catch (const gw::ToolError& e) {
        return e.what();
    }
    return "<no error>";
}

void search_fetches_each_chunk_once() {
    Fake fake(50);
    auto s = fake.services();
    // {true, 3} gives a top-k of 3 and 9 is the text cut. "text of d0 blue" cut to 9 code points
    // is "text of d", and d1's 9.876544 rounds to 9.8765.
    auto hits = gw::search(s, gw::TextArg::of("blue things"), {true, 3}, 9);
    check(fake.log == std::vector<std::string>{"start", "catch_up", "retrieve blue things 3", "chunks 3", "titles 3"},
          "a plain search: start-up, catch-up, one retrieve, one chunk fetch, one title lookup");
    check(hits.size() == 3 && hits[0].title == "title d0" && hits[0].text == "text of d" && hits[1].score == 9.8765 &&
              hits[2].source == "/src/d2.txt",
          "hits: title, text cut to 9 code points, score to 4 places, source file");

    // 400 chunks queried with "-red": every odd id carries red, so the five hits must all be even
    // ids. The check also counts chunk fetches against retrieves, one fetch per retrieved pool.
    Fake structured(400);
    auto t = structured.services();
    hits = gw::search(t, gw::TextArg::of("text -red"), {true, 5}, 100);
    check(structured.count("chunks") == structured.count("retrieve") && structured.count("retrieve") >= 1,
          "a structured search fetches the chunks of each pool once, and not again for its hits");
    bool none_red = true;
    for (const auto& h : hits) none_red = none_red && h.text.find("red") == std::string::npos;
    check(hits.size() == 5 && none_red, "the exclusion is applied to the pool");
}

// Each refusal gets a fresh Fake, so the log shows exactly start and catch_up before the
// ToolError, with no retrieve.
void checks_come_after_the_start_up() {
    struct Case {
        gw::TextArg query;
        const char* message;
    };
    // An empty TextArg, a whitespace-only one and one of kind NoUtf8 each give the message paired
    // with it.
    const std::vector<Case> cases = {{{}, "Query cannot be empty"},
                                     {gw::TextArg::of(" \t"), "Query cannot be empty"},
                                     {{gw::TextArg::Kind::NoUtf8, {}}, "Query is not valid text: it holds an unpaired surrogate"}};
    for (const auto& c : cases) {
        Fake fake(3);
        auto s = fake.services();
        check(tool_error_of([&] { gw::search(s, c.query, {true, 5}, 10); }) == c.message, c.message);
        check(fake.log == std::vector<std::string>{"start", "catch_up"}, "refused after the start-up, before any retrieve");
    }
    Fake fake(3);
    // With nothing indexed, search returns no hits without calling retrieve, and query answers
    // with confidence NONE and NOTHING_INDEXED as its reason.
    fake.indexed = false;
    auto s = fake.services();
    check(gw::search(s, gw::TextArg::of("x"), {true, 5}, 10).empty() && fake.count("retrieve") == 0,
          "nothing indexed: no retrieve");
    auto answered = gw::query(s, gw::TextArg::of("x"), {true, 5});
    check(answered.confidence == "NONE" && answered.no_answer_reason == gw::NOTHING_INDEXED, "query on nothing indexed");
}

// Walks query through each outcome on one Fake, resetting each switch before the next case so only
// one cause is active at a time.
void query_answers_or_says_why_not() {
    Fake fake(5);
    auto s = fake.services();
    auto a = gw::query(s, gw::TextArg::of("q"), {true, 5});
    // Confidence follows the hit count: 5 hits give HIGH, 2 give MEDIUM.
    check(a.answer == "the answer" && a.confidence == "HIGH" && !a.context_cut, "5 hits above 5: HIGH, answered");
    a = gw::query(s, gw::TextArg::of("q"), {true, 2});
    check(a.confidence == "MEDIUM", "2 hits: MEDIUM");

    // The reason joins the failure's kind and message as "the language model failed: kind:
    // message", and all five hits are still returned.
    fake.model_failure = gw::ServiceFailure("TimeoutError", "no reply");
    a = gw::query(s, gw::TextArg::of("q"), {true, 5});
    check(!a.answer && a.no_answer_reason == "the language model failed: TimeoutError: no reply" && a.results.size() == 5,
          "a failing model is reported, the hits stay");
    fake.model_failure.reset();

    // Both an empty and a whitespace-only text count as no text.
    for (const char* blank : {"", " \n\t"}) {
        fake.answer = blank;
        a = gw::query(s, gw::TextArg::of("q"), {true, 5});
        check(!a.answer && a.no_answer_reason == gw::MODEL_GAVE_NO_TEXT && a.results.size() == 5,
              "a blank model text is no answer, and the reason says so");
    }
    fake.answer.reset();
    a = gw::query(s, gw::TextArg::of("q"), {true, 5});
    check(!a.answer && a.no_answer_reason == gw::MODEL_GAVE_NO_TEXT, "no model text");
    fake.answer = "the answer";

    // Snapshot of retrieve calls, so the loop below can show that exclusion-only queries never
    // reach the pipeline.
    const long long asked = fake.count("retrieve");
    // One query for each exclusion form: minus, NOT, bang, a quoted phrase and a field-scoped
    // term. None of them leaves anything to search for.
    for (const char* excluding : {"-red", "NOT red", "!red", "-\"text of\"", "-title:d1"}) {
        a = gw::query(s, gw::TextArg::of(excluding), {true, 5});
        check(a.results.empty() && !a.answer && a.no_answer_reason == vexo::query::ONLY_EXCLUSIONS,
              std::string("a query of exclusions alone finds nothing and says why: ") + excluding);
    }
    check(fake.count("retrieve") == asked, "and asks the pipeline nothing for it");

    // configured stays false for the next case, so a missing composer is reported as NO_COMPOSER
    // even while nothing is configured either.
    fake.configured = false;
    a = gw::query(s, gw::TextArg::of("q"), {true, 5});
    check(a.no_answer_reason == gw::NO_MODEL_CONFIGURED, "no model configured");
    fake.composer_present = false;
    a = gw::query(s, gw::TextArg::of("q"), {true, 5});
    check(a.no_answer_reason == gw::NO_COMPOSER, "no composer");

    // A 200-byte budget cannot hold all five hits, so the context is cut. context_cut records 5
    // given, fewer used and the 4096 window, and the model still answers.
    Fake cut(5);
    cut.prompt_budget = 200;
    auto c = cut.services();
    a = gw::query(c, gw::TextArg::of("q"), {true, 5});
    check(a.context_cut && a.context_cut->hits_given == 5 && a.context_cut->hits_used < 5 &&
              a.context_cut->context_window == 4096 && a.answer,
          "a small window cuts the context and says so");

    // A 300-character question is 300 tokens under the byte count, over the 200 budget before any
    // hit is added. generate is never logged and context_cut stays empty, while the hits are still
    // returned.
    Fake tight(5);
    tight.prompt_budget = 200;
    auto t = tight.services();
    std::string question(300, 'q');
    a = gw::query(t, gw::TextArg::of(question), {true, 5});
    check(!a.answer && !a.context_cut && a.results.size() == 5 &&
              std::count(tight.log.begin(), tight.log.end(), "generate") == 0,
          "a question that alone overflows the window is not sent to the model");
    check(a.no_answer_reason.starts_with("the question is too long for the language model: with the prompt's fixed "
                                         "text it takes ") &&
              a.no_answer_reason.ends_with(" tokens, and the model's context window leaves room for 200; ask it shorter"),
          "and the reason says so: " + a.no_answer_reason);
}

void unabsorbed_failures_pass_through() {
    Fake fake(5);
    auto s = fake.services();
    // Replaces the chunk fetch with one that throws. search must let the ServiceFailure out as it
    // is, not as a ToolError.
    s.store.chunks = [](const std::vector<std::string>&) -> gw::ChunkMap { throw gw::ServiceFailure("OperationalError", "locked"); };
    bool passed = false;
    try {
        gw::search(s, gw::TextArg::of("q"), {true, 5}, 10);
    } catch (const gw::ServiceFailure& f) {
        passed = f.kind == "OperationalError";
    }
    check(passed, "a store error reaches the caller unchanged");
}

void stats_leave_out_what_fails() {
    Fake fake(4);
    fake.memory_failure = gw::ServiceFailure("OperationalError", "no such table");
    auto s = fake.services();
    // Both the spatial stage and memory_count throw, yet get_stats returns: the failing stage is
    // omitted and memories count 0.
    gw::Stats st = gw::get_stats(s);
    check(st.pipeline.size() == 1 && st.pipeline[0].first == "wave" && text_of(st.pipeline[0].second) == "wave stats",
          "a stage whose statistics fail is left out");
    // total_chunks comes from documents(), here 4.
    check(st.total_memories == 0 && st.total_chunks == 4 && st.indexed, "a failing memory count counts 0");
    fake.indexed = false;
    // documents() still says 4, but total_chunks is 0 once indexed is false.
    check(gw::get_stats(s).total_chunks == 0, "nothing indexed: 0 chunks");
}

void weights_are_checked_and_saved() {
    Fake fake(3);
    auto s = fake.services();
    struct Case {
        std::vector<gw::WeightEntry> given;
        const char* message;
    };
    // The refused entries are an unknown text name, a name not given as text (the false flag)
    // reported the same way, a missing number and a negative one.
    const std::vector<Case> cases = {
        {{{"colour", true, 1.0}}, "Unknown weight: colour. Valid: ['phrase', 'title']"},
        {{{"1", false, 1.0}}, "Unknown weight: 1. Valid: ['phrase', 'title']"},
        {{{"title", true, std::nullopt}}, "Weight 'title' must be a number"},
        {{{"title", true, -1.0}}, "Weight 'title' must be >= 0"},
    };
    for (const auto& c : cases)
        check(tool_error_of([&] { gw::set_weights(s, c.given); }) == c.message, c.message);
    check(tool_error_of([&] { gw::set_weights(s, std::nullopt); }) == gw::WEIGHTS_NOT_MAP, "not a map");
    // Refusals leave config untouched, so get_weights still reports the defaults.
    check(fake.config.empty(), "a refused call saves nothing");
    check(gw::get_weights(s).is_default, "no saved weights: the defaults");
    // Setting only title saves the full map, with phrase kept at its default 0.5, as JSON text
    // under WEIGHTS_KEY.
    gw::set_weights(s, std::vector<gw::WeightEntry>{{"title", true, 2.0}});
    check(fake.config[gw::WEIGHTS_KEY] == "{\"phrase\": 0.5, \"title\": 2.0}", "the whole merged map is saved");
    check(!gw::get_weights(s).is_default, "saved weights are reported");
    // search_explain then passes the saved weights, which the Fake logs as "explain saved".
    gw::search_explain(s, gw::TextArg::of("q"), {true, 2});
    check(fake.count("explain saved") == 1, "explain hands the saved weights to the pipeline");
}

// The explanation follows the search road: what an exclusion names is left out or ranks last.
void explain_takes_the_search_road() {
    Fake fake(8);
    auto s = fake.services();
    // With 8 chunks and top-k 3, -title:d0 drops d0 and NOT red drops every odd id, leaving d2, d4
    // and d6.
    gw::Explained explained = gw::search_explain(s, gw::TextArg::of("text -title:d0 NOT red"), {true, 3});
    std::vector<std::string> shown;
    for (const auto& hit : explained.results) shown.push_back(hit.title.value_or("") + " " + text_of(hit.signals));
    check(shown == std::vector<std::string>{"title d2 signals of d2", "title d4 signals of d4", "title d6 signals of d6"},
          "no title with d0, no red text, each hit with its own signals");
    // Only retrieve_explained is used, with no saved weights, and the call ends with one titles
    // lookup for the three hits.
    check(fake.count("explain default") == 1 && fake.count("retrieve") == 0 && fake.log.back() == "titles 3",
          "through the explain form");
    check(gw::search_explain(s, gw::TextArg::of("-title:d0"), {true, 3}).results.empty(),
          "a query of exclusions alone explains nothing");
}

// A folder of its own in /tmp holding the given files (name and content), removed whole when it goes.
struct TempFolder {
    // mkdtemp replaces the XXXXXX in place with a unique name and creates the folder. Each file
    // goes through a temporary ofstream that closes at the end of its statement, so the file is
    // complete before the constructor returns.
    explicit TempFolder(const std::vector<std::pair<std::string, std::string>>& files) {
        char pattern[] = "/tmp/vexo_gateway_tools_XXXXXX";
        path = mkdtemp(pattern);
        for (const auto& [name, content] : files) std::ofstream(path + "/" + name) << content;
    }
    // Removes the folder and all it holds; copies are deleted so only one object removes a given
    // folder.
    ~TempFolder() { std::filesystem::remove_all(path); }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    std::string path;
};

// Ingest looks at every path before writing any, so refusals and failures leave added empty. Each
// block uses a fresh Fake over the same folder holding a.txt and an empty empty.txt.
void ingest_classifies_every_path_first() {
    TempFolder folder({{"a.txt", "a"}, {"empty.txt", ""}});
    const std::string& dir = folder.path;
    {
        Fake fake(0);
        auto s = fake.services();
        std::string message = tool_error_of([&] {
            // The missing path comes after a valid one, yet nothing is added.
            gw::ingest(s, {gw::TextArg::of(dir + "/a.txt"), gw::TextArg::of(dir + "/missing")}, {});
        });
        check(message == "Path not found or unsupported: " + dir + "/missing" && fake.added.empty(),
              "a missing path anywhere in the list stores nothing");
    }
    {
        Fake fake(0);
        // The name a.txt already belongs to another path, so the new a.txt becomes a.txt-2.
        // empty.txt chunks to 0 and gets no name, and the folder is named by its last path
        // component.
        fake.sources.push_back({"a.txt", "/elsewhere/a.txt", nullptr});
        auto s = fake.services();
        gw::IngestSummary sum = gw::ingest(
            s, {gw::TextArg::of(dir + "/a.txt"), gw::TextArg::of(dir + "/empty.txt"), gw::TextArg::of(dir)}, {});
        check(sum.source_names == std::vector<std::string>{"a.txt-2", dir.substr(dir.rfind('/') + 1)},
              "a taken name gets a number; a path that gave nothing is not named");
        // sources_added counts all three paths and chunks are 3 + 0 + 3 = 6. Two writes of 1.26
        // give 2.52, reported as 2.5.
        check(sum.sources_added == 3 && sum.chunks == 6 && sum.index_time_ms == 2.5, "every path counts as added; sums, index time to one decimal");
        check(sum.chunks_added == 6 && sum.chunks_removed == 0, "new sources: everything added, nothing removed");
    }
    {
        Fake fake(0);
        // An existing source named docs at the same folder with 5 in its fourth field. Reading it
        // again gives 3 chunks added and 5 removed.
        fake.sources.push_back({"docs", dir, nullptr, 5});
        auto s = fake.services();
        gw::IngestSummary sum = gw::ingest(s, {gw::TextArg::of(dir)}, gw::TextArg::of("docs"));
        check(sum.chunks == 3 && sum.chunks_added == 3 && sum.chunks_removed == 5,
              "read again: what was written, what went, and the source's totals");
    }
    {
        Fake fake(0);
        // The ServiceFailure from chunking becomes a ToolError naming the path and the failure's
        // message. The reserved name below is refused while the failure is still set, so the name
        // is checked before chunking.
        fake.chunk_failure = gw::ServiceFailure("OSError", "denied");
        auto s = fake.services();
        check(tool_error_of([&] { gw::ingest(s, {gw::TextArg::of(dir)}, gw::TextArg::of("docs")); }) ==
                  "Failed to ingest " + dir + ": denied",
              "a chunking failure is the tool's error");
        check(tool_error_of([&] { gw::ingest(s, {gw::TextArg::of(dir)}, gw::TextArg::of("agent_memory")); }) ==
                  "Source name 'agent_memory' is reserved for agent memories",
              "the memory namespace is refused");
    }
    {
        Fake fake(0);
        auto s = fake.services();
        // A call whose only path chunks to nothing fails with a ToolError and writes nothing.
        std::string message = tool_error_of([&] { gw::ingest(s, {gw::TextArg::of(dir + "/empty.txt")}, {}); });
        check(message == "nothing ingested: no readable files in " + dir + "/empty.txt" && fake.added.empty(),
              "a call where no path gave anything fails and writes nothing: " + message);
    }
    {
        Fake fake(0);
        auto s = fake.services();
        // The store now holds rows under empty.txt, so its 0 chunks are written as type file and
        // the source is named.
        s.store.holds_rows_under = [&](const std::string& path) { return path == dir + "/empty.txt"; };
        gw::IngestSummary sum = gw::ingest(s, {gw::TextArg::of(dir + "/empty.txt")}, {});
        check(fake.added == std::vector<std::string>{"empty.txt file " + dir + "/empty.txt 0"} &&
                  sum.source_names == std::vector<std::string>{"empty.txt"},
              "a path that gave nothing where rows are held is a change: it is written, so its rows go");
    }
    {
        Fake fake(0);
        auto s = fake.services();
        // Keeps the Fake's chunker for files and fails only for directories. a.txt chunks fine but
        // is not written, because the folder later in the list fails.
        auto chunk = s.chunker.chunk;
        s.chunker.chunk = [chunk](const std::string& type, const std::string& path, const std::string& source,
                                  const std::string& clone_dir) {
            if (type == "directory") throw gw::ServiceFailure("OSError", "denied");
            return chunk(type, path, source, clone_dir);
        };
        std::string message = tool_error_of([&] {
            gw::ingest(s, {gw::TextArg::of(dir + "/a.txt"), gw::TextArg::of(dir)}, gw::TextArg::of("docs"));
        });
        check(message == "Failed to ingest " + dir + ": denied" && fake.added.empty(),
              "a later path that fails leaves the earlier one unwritten");
    }
}

// A store that leaves the term graph for the call's end gets one finish, after the last path, also
// when a later path's write fails; the call counts what its paths hold and names each source once.
void ingest_builds_the_term_graph_once() {
    TempFolder folder({{"a.txt", "a"}, {"b.txt", "b"}});
    const std::string& dir = folder.path;
    Fake fake(0);
    auto s = fake.services();
    // Wraps the Fake's add so the second write can be made to fail. Each result carries a turn
    // whose release lowers turns_held, so the log shows how many results ingest still holds when
    // finish_adds runs.
    auto add = s.store.add;
    int turns_held = 0;
    bool fail_second = false;
    s.store.add = [&](const std::string& name, const std::string& type, const std::string& path,
                      const gw::Chunked& chunked) {
        if (fail_second && fake.added.size() == 1) throw gw::ServiceFailure("OperationalError", "disk full");
        gw::AddedSource out = add(name, type, path, chunked);
        ++turns_held;
        // The shared_ptr points at the local counter without owning it. Its deleter only
        // decrements, and runs when ingest drops the last copy of the result.
        out.turn = std::shared_ptr<const void>(&turns_held, [&](const void*) { --turns_held; });
        fake.log.push_back("add");
        return out;
    };
    // Adds 4.0 to the index time: 1.26 + 1.26 + 4.0 = 6.52, reported as 6.5.
    s.store.finish_adds = [&] {
        fake.log.push_back("finish with " + std::to_string(turns_held) + " turns");
        return 4.0;
    };
    // Reports 4 chunks and 2 files for the paths, which the summary uses in place of the chunker's
    // 3 per path.
    s.store.held_under = [&](const std::vector<std::string>& paths) {
        fake.log.push_back("held under " + std::to_string(paths.size()));
        return std::optional<std::pair<long long, long long>>({4, 2});
    };
    auto sum = gw::ingest(s, {gw::TextArg::of(dir + "/a.txt"), gw::TextArg::of(dir + "/b.txt")}, gw::TextArg::of("n"));
    // The last four log lines are the writes and what follows them, coming after the chunk lines.
    std::vector<std::string> writes(fake.log.end() - 4, fake.log.end());
    check(writes == std::vector<std::string>{"add", "add", "finish with 2 turns", "held under 2"} && turns_held == 0,
          "both adds, then the graph once with both turns held; the turns let go after");
    check(sum.index_time_ms == 6.5 && sum.chunks == 4 && sum.files == 2 && sum.source_names == std::vector<std::string>{"n"},
          "the graph's time joins the adds'; the store's count of the paths; the name once");
    fake.added.clear();
    fake.log.clear();
    // added was cleared, so the wrapper throws on this call's second add. finish_adds still runs
    // once, holding the single turn from a.txt, before the failure reaches the caller.
    fail_second = true;
    bool failed = false;
    try {
        gw::ingest(s, {gw::TextArg::of(dir + "/a.txt"), gw::TextArg::of(dir + "/b.txt")}, gw::TextArg::of("n"));
    } catch (const gw::ServiceFailure& e) {
        failed = e.message == "disk full";
    }
    check(failed && fake.log.back() == "finish with 1 turns" && turns_held == 0,
          "a failing later write: what the first wrote gets its graph, and the call fails");
}

// Tags and the session id reach the store as the caller gave them, whatever they are: the store
// decides what it takes. Only text without a UTF-8 form is refused, after the start-up.
void memory_arguments_pass_unchanged() {
    Fake fake(0);
    auto s = fake.services();
    gw::Carried given_tags, given_session, recalled_tags;
    // Records what the store receives and returns a fixed id. The checks compare the shared
    // pointers themselves, so only the very objects given can pass.
    s.store.store_memory = [&](const std::string&, const gw::Carried& tags, const gw::Carried& session) {
        given_tags = tags, given_session = session;
        return std::string("0123456789abcdef");
    };
    s.store.supersedes = [](const std::string&) { return std::optional<std::string>(); };
    s.store.recall = [&](const std::string&, long long, const gw::Carried& tags) {
        recalled_tags = tags;
        return carried("recalled");
    };
    // Tags given as one text rather than a list still pass through unchanged.
    gw::PassedArg tags{carried("a text, not a list")}, session{carried("s1")};
    gw::StoredMemory stored = gw::store_memory(s, gw::TextArg::of("a fact"), tags, session);
    check(stored.memory_id == "0123456789abcdef" && given_tags == tags.value && given_session == session.value,
          "tags and session id are handed on as the very values given");
    check(text_of(gw::recall_memory(s, gw::TextArg::of("fact"), {true, 5}, tags)) == "recalled" &&
              recalled_tags == tags.value,
          "recall hands its tags on as given");
    // Empty PassedArgs reach the store as null Carried values.
    gw::store_memory(s, gw::TextArg::of("a fact"), {}, {});
    check(!given_tags && !given_session, "none given: none handed on");
    fake.log.clear();
    // The true flag marks a value with no UTF-8 form. The refusal names the argument, and the log
    // shows the start-up ran with no catch-up.
    gw::PassedArg bad{carried("x"), true};
    check(tool_error_of([&] { gw::store_memory(s, gw::TextArg::of("a fact"), {}, bad); }) ==
                  "Session id is not valid text: it holds an unpaired surrogate" &&
              fake.log == std::vector<std::string>{"start"},
          "text without a UTF-8 form is refused by name, after the start-up");
    check(tool_error_of([&] { gw::recall_memory(s, gw::TextArg::of("q"), {true, 5}, bad); }) ==
              "Tag is not valid text: it holds an unpaired surrogate",
          "the same for recall's tags");
}

// Working-memory keys compose as wm:session:key with colons kept. Session a:b with key c and
// session a with key b:c both land on wm:a:b:c.
void memory_tools_compose_keys() {
    Fake fake(0);
    auto s = fake.services();
    // The 150-character value is stored whole, while the answer's value is a 100-character
    // preview.
    gw::WorkingMemory set = gw::set_working_memory(s, gw::TextArg::of("c"), gw::TextArg::of(std::string(150, 'v')),
                                                   gw::TextArg::of("a:b"));
    check(fake.config.count("wm:a:b:c") && set.value->size() == 100 && set.session_id == "a:b",
          "colons are not escaped; the stored preview is 100 characters");
    check(gw::get_working_memory(s, gw::TextArg::of("b:c"), gw::TextArg::of("a")).value == std::string(150, 'v'),
          "another split of the same composed key reads the same entry");
    // Without a session, the session reported is "default".
    check(gw::get_working_memory(s, gw::TextArg::of("k"), {}).session_id == "default", "no session: default");
    check(tool_error_of([&] { gw::get_working_memory(s, gw::TextArg::of("   "), {}); }) == "Key cannot be empty", "blank key");
    // An empty source file is refused as required, while a space-only one with weight -1.0 gets
    // the weight message instead.
    check(tool_error_of([&] { gw::set_source_authority(s, gw::TextArg::of(""), 1.0, gw::TextArg::of("c")); }) ==
              "source_file is required",
          "an empty source file");
    check(tool_error_of([&] { gw::set_source_authority(s, gw::TextArg::of(" "), -1.0, gw::TextArg::of("c")); }) ==
              "Weight must be >= 0",
          "a negative authority weight");
}

// A start-up whose steps are logged; `failing` names the step that fails.
std::vector<std::string> start_up_log(const std::string& failing, bool builtin_ready, bool saved, int indexing_polls,
                                      gw::ComposerStep composer = gw::ComposerStep::Now, bool then_composer = false) {
    std::vector<std::string> log;
    bool configured = false;
    // Each step logs its name before deciding to throw, so a failing step still appears in the
    // log.
    auto step = [&](const std::string& name) {
        log.push_back(name);
        if (name == failing) throw gw::ServiceFailure("RuntimeError", name + " failed");
    };
    gw::StartUpServices s;
    s.open_store = [&](const std::string&) { step("open_store"); };
    // Answers true while polls remain and then false, so polls = 2 logs three polls. It decrements
    // the captured parameter copy.
    s.store_indexing = [&]() -> std::optional<bool> {
        log.push_back("poll");
        return indexing_polls-- > 0;
    };
    s.attach_term_graph = [&] { step("term_graph"); };
    s.make_composer = [&] { step("composer"); };
    s.drop_composer = [&] { log.push_back("drop_composer"); };
    s.builtin_model_ready = [&] { return builtin_ready; };
    s.configure_builtin = [&] {
        step("builtin");
        configured = true;
    };
    s.composer_configured = [&] { return configured; };
    s.has_saved_settings = [&] { return saved; };
    s.configure_saved = [&] {
        step("saved");
        configured = true;
    };
    // Logs each problem note, with none for a cleared problem.
    s.note_problem = [&](const std::optional<std::string>& p) { log.push_back("problem: " + p.value_or("none")); };
    s.mark_started = [&] { log.push_back("started"); };
    // composer decides whether the composer steps run now or are left out. then_composer then runs
    // set_up_composer as a later, separate call.
    gw::start_up(s, composer);
    if (then_composer) gw::set_up_composer(s);
    return log;
}

void start_up_goes_on_without_a_model() {
    using Log = std::vector<std::string>;
    struct Case {
        const char* what;
        std::string failing;
        bool builtin, saved;
        int polls;
        Log expected;
    };
    // Expected orders: a ready built-in model is configured and the saved settings are never
    // tried. A failing built-in leaves its reason and falls back to saved settings. A composer
    // that cannot be made is dropped, and the start-up still finishes.
    const std::vector<Case> cases = {
        {"the built-in model wins", "", true, true, 0,
         {"problem: none", "open_store", "poll", "term_graph", "composer", "builtin", "started"}},
        {"the saved settings when there is no built-in model", "", false, true, 2,
         {"problem: none", "open_store", "poll", "poll", "poll", "term_graph", "composer", "saved", "problem: none",
          "started"}},
        {"a failing built-in model leaves its reason, then the saved settings are tried", "builtin", true, true, 0,
         {"problem: none", "open_store", "poll", "term_graph", "composer", "builtin",
          "problem: the built-in model could not be loaded: builtin failed", "saved", "problem: none", "started"}},
        {"failing saved settings leave their reason", "saved", false, true, 0,
         {"problem: none", "open_store", "poll", "term_graph", "composer", "saved",
          "problem: the saved language-model settings cannot be used: saved failed", "started"}},
        {"a composer that cannot be made is dropped", "composer", false, false, 0,
         {"problem: none", "open_store", "poll", "term_graph", "composer", "drop_composer", "started"}},
    };
    for (const auto& c : cases) check(start_up_log(c.failing, c.builtin, c.saved, c.polls) == c.expected, c.what);
    bool raised = false;
    // A failing open_store is the one step here whose failure reaches the caller.
    try {
        start_up_log("open_store", false, false, 0);
    } catch (const gw::ServiceFailure&) {
        raised = true;
    }
    check(raised, "a store that cannot be opened fails the start-up");

    using gw::ComposerStep;
    // Deferred skips composer, builtin and saved. A later set_up_composer runs the same sequence,
    // starting with a cleared problem.
    check(start_up_log("", true, true, 0, ComposerStep::Deferred) ==
              Log{"problem: none", "open_store", "poll", "term_graph", "started"},
          "a deferred composer: no model is loaded");
    check(start_up_log("builtin", true, true, 0, ComposerStep::Deferred, true) ==
              Log{"problem: none", "open_store", "poll", "term_graph", "started", "problem: none", "composer", "builtin",
                  "problem: the built-in model could not be loaded: builtin failed", "saved", "problem: none"},
          "the deferred composer step, later, as the start-up would have made it");
}

}  // namespace

// Runs each group of checks in turn; the exit status is what native_test::finish returns.
int main() {
    start_up_goes_on_without_a_model();
    search_fetches_each_chunk_once();
    checks_come_after_the_start_up();
    query_answers_or_says_why_not();
    unabsorbed_failures_pass_through();
    stats_leave_out_what_fails();
    weights_are_checked_and_saved();
    explain_takes_the_search_road();
    ingest_classifies_every_path_first();
    ingest_builds_the_term_graph_once();
    memory_tools_compose_keys();
    memory_arguments_pass_unchanged();
    return native_test::finish("gateway_tools");
}
