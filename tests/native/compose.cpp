// Core checks of the answer modes, without Python: a scripted model and a pool that runs each
// section on its own std::thread.
#include "check.hpp"
#include "common/text.hpp"
#include "compose/composer.hpp"
#include "compose/markers.hpp"

#include <climits>
#include <cstdio>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

using namespace vexo::compose;


// The model answers by matching text in the prompt or system. An outline request gets two parts.
// The "Second part" section prompt throws. Any other section prompt gets " body [1] ", and
// everything else gets notes. Every prompt is recorded under the mutex, since sections call in
// from several threads.
class ScriptedModel final : public Model {
public:
    std::string notes;
    std::mutex lock;
    std::vector<std::string> prompts;

    bool configured() override { return true; }

    std::string generate(const std::string& prompt, const std::string& system) override {
        std::lock_guard<std::mutex> guard(lock);
        prompts.push_back(prompt);
        if (system.find("organizing research notes") != std::string::npos) return "1. First part\n2. Second part";
        if (prompt.find("\"Second part\" section now") != std::string::npos) throw std::runtime_error("section failed");
        if (prompt.find("You are writing section") != std::string::npos) return " body [1] ";
        return notes;
    }

    // Ignores prompt and system and sends "a " then "b", stopping early when the callback returns
    // false.
    void stream(const std::string& prompt, const std::string& system,
                const std::function<bool(const std::string&)>& on_piece) override {
        for (const char* piece : {"a ", "b"})
            if (!on_piece(piece)) return;
    }
};

// Each submit starts its own async thread. next_finished hands results back in submission order
// rather than finishing order, and get() rethrows any exception a section raised.
class ThreadPool final : public SectionPool {
public:
    std::vector<std::future<SectionText>> pending;

    void submit(std::function<SectionText()> work) override { pending.push_back(std::async(std::launch::async, work)); }

    SectionText next_finished() override {
        auto next = std::move(pending.front());
        pending.erase(pending.begin());
        return next.get();
    }
};

// Builds n results labelled doc1.md to docN.md, so a cited [k] maps to dock.md.
static Request request_of(std::size_t n) {
    Request request;
    request.query = "q";
    for (std::size_t i = 1; i <= n; ++i)
        request.results.push_back({"doc" + std::to_string(i) + ".md", "doc.md", "text", 0.5, "semantic"});
    return request;
}

static void markers_and_digits() {
    check(vexo::text::decimal_value(U'\u0663') == 3, "Arabic-Indic three");
    check(vexo::text::decimal_value(U'\U0001D7D5') == 7, "mathematical bold seven in adjacent runs");
    check(vexo::text::decimal_value(U'x') == -1, "a letter is no digit");
    // [K3] is not a numbered marker. The 23-digit number overflows and saturates to LLONG_MAX
    // instead of failing.
    check(cited_numbers("[1] [[2]] [K3] [99999999999999999999999]") ==
              std::vector<long long>({1, 2, LLONG_MAX}),
          "numbered markers, nested bracket, saturation");
    check(find_markers("[K1][2][K03]", MarkerKind::Any) == std::vector<std::string>({"[K1]", "[2]", "[K03]"}),
          "any markers keep their text");
    // The first line loses both its "1)" and "-" prefixes. The blank line and "ab" yield no item,
    // and the last item keeps its "2." after its dash is stripped.
    check(parse_outline("1) - A title\n  \n- 2. Kept number\nab") ==
              std::vector<std::string>({"A title", "2. Kept number"}),
          "outline prefixes");
}

static void exhaustive_numbering() {
    ScriptedModel model;
    model.notes = "notes [12] [1]";
    // Twelve results go out in batches of ten, so two prompts. The notes cite [12] then [1], yet
    // the labels come back in source order.
    Answer answer = exhaustive_answer(model, request_of(12), Callbacks{});
    check(model.prompts.size() == 2, "two batches of ten and two");
    check(answer.labels == std::vector<std::string>({"doc1.md", "doc12.md"}), "cited labels in source order");
}

static void comprehensive_on_threads() {
    auto model = std::make_shared<ScriptedModel>();
    for (int i = 0; i < 300; ++i) model->notes += "word ";
    model->notes += "[1]";
    ThreadPool pool;
    bool raised = false;
    try {
        // Without on_token the sections are generated, so the "Second part" section throws on its
        // thread, and the error surfaces when the pool collects it.
        comprehensive_answer(model, pool, request_of(2), Callbacks{});
    } catch (const std::runtime_error& error) {
        raised = std::string(error.what()) == "section failed";
    }
    check(raised, "a failing section raises when collected");

    Callbacks streamed;
    std::string tokens;
    streamed.on_token = [&](long, long, const std::string&, const std::string& piece) { tokens += piece; };
    // With on_token set, each section streams "a b". The document joins sections with a blank
    // line, while on_token gets only the headings and pieces, without that separator.
    Answer answer = comprehensive_answer(model, pool, request_of(2), streamed);
    check(answer.text == "## First part\n\na b\n\n## Second part\n\na b", "streamed document");
    check(tokens == "## First part\n\na b## Second part\n\na b", "headings and pieces reach on_token");
}

int main() {
    markers_and_digits();
    exhaustive_numbering();
    comprehensive_on_threads();
    return native_test::finish("compose");
}
