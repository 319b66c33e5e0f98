// Answer composition (`answer_composer`): an answer a language model writes from a search's
// hits, citing its sources by number.
//
// How it fits together:
// - Three modes. Standard: one backend call over every source, and the labels of the sources it
//   cited. Exhaustive: the sources in batches, each call adding to running notes, then a
//   synthesis and a pass over the sources only the keyword search found. Comprehensive: the
//   exhaustive notes, an outline of section titles, then one section per title (written on the
//   section pool, or streamed token by token); short notes, a failed outline or no section
//   written end it with the exhaustive answer, saying why in its statistics.
// - prompts.hpp holds the fixed texts, each source's label and the style a source list asks for
//   (code or prose); markers.hpp reads the citation markers ([N], [KN]) and the outline's titles
//   in what the model wrote.
// - What the modes need from outside they see through the small interfaces below: Model (the
//   configured backend), Callbacks (progress, cancellation, streamed tokens) and SectionPool
//   (threads for sections), so the core runs and is tested without Python; the binding lends the
//   host's backend, callbacks and thread pool, taking the GIL only for their moments.
//
// Invariants, and why:
// - A backend's failure is raised, never returned as the answer's text: an error must not read
//   as an answer. A failing pooled section raises on the caller's thread when it is collected.
// - Sources are numbered once, in the order given, and a label names the source the model saw
//   under that number, so a citation always leads to the passage it came from.
// - A cancelled run stops before its next batch or phase and returns what it has.
// - Statistics keep their keys in the order they were set (Stats), as the host's map shows them.
// - The modes keep nothing between calls; a backend that does not say it is thread-safe is
//   called from one thread at a time (the binding's lock per backend).
//
// This header: the modes. The language model, the callbacks and the section pool are the
// caller's; the modes assemble prompts, number sources, batch, read citation markers and
// outlines, and keep the statistics.
#pragma once

#include "compose/prompts.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace vexo::compose {

// The configured backend as the modes reach it.
class Model {
public:
    virtual ~Model() = default;
    virtual bool configured() = 0;
    virtual std::string generate(const std::string& prompt, const std::string& system) = 0;
    // Hands each piece to on_piece in order; stops reading when on_piece returns false.
    virtual void stream(const std::string& prompt, const std::string& system,
                        const std::function<bool(const std::string&)>& on_piece) = 0;
};

struct SectionText {
    long index = 0;
    std::string title;
    std::string text;
};

// Runs section work on other threads.
class SectionPool {
public:
    virtual ~SectionPool() = default;
    virtual void submit(std::function<SectionText()> work) = 0;
    // The next section to finish, in completion order; a section's error is raised here.
    virtual SectionText next_finished() = 0;
};

using StatValue = std::variant<long long, bool, std::string>;

// A statistics map with its keys in insertion order.
class Stats {
public:
    void set(const std::string& key, StatValue value);
    const StatValue* find(const std::string& key) const;
    const std::vector<std::pair<std::string, StatValue>>& entries() const { return entries_; }

private:
    std::vector<std::pair<std::string, StatValue>> entries_;
};

struct Answer {
    std::string text;
    std::vector<std::string> labels;
    Stats stats;
};

struct Callbacks {
    std::function<void(long, long, const std::string&)> on_batch;
    std::function<bool()> cancelled;
    std::function<void(long)> on_phase2;
    std::function<void(long, long, const std::string&, const std::string&)> on_section;
    std::function<void(long, long, const std::string&, const std::string&)> on_token;

    bool is_cancelled() const { return cancelled && cancelled(); }
};

struct Request {
    std::string query;
    std::vector<AnswerSource> results;
    std::vector<KeywordSource> keyword_results;
    std::string extra_system;                // empty: no project instructions
    std::string confidence = "HIGH";         // standard mode
    std::string cmd_context;                 // standard mode; empty: none
    long batch_size = 10;                    // exhaustive and comprehensive modes
    std::optional<std::string> provider;     // the composer's provider name
};

extern const char* const NOT_CONFIGURED_STANDARD;
extern const char* const NOT_CONFIGURED;
extern const char* const NO_INFORMATION;
extern const char* const NO_RESULTS;

// One backend call over all sources; labels of the cited sources in source order.
Answer standard_answer(Model& model, const Request& request);

// Batches with running notes, a final synthesis and a keyword-only pass.
Answer exhaustive_answer(Model& model, const Request& request, const Callbacks& callbacks);

// Exhaustive notes, an outline, then one section per title (pooled, or streamed when on_token).
Answer comprehensive_answer(const std::shared_ptr<Model>& model, SectionPool& pool, const Request& request,
                            const Callbacks& callbacks);

// The batch size after the provider's floor.
long effective_batch_size(const std::optional<std::string>& provider, long batch_size);

}  // namespace vexo::compose
