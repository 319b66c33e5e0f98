// The composer's fixed texts (system prompts, confidence addenda, code extensions) and the rules
// that turn a source into its label and a source list into a prompt style.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vexo::compose {

extern const std::string SYSTEM_DOCUMENT;
extern const std::string SYSTEM_CODE;
// Confidence text -> addendum of the system prompt, in the documented order.
extern const std::vector<std::pair<std::string, std::string>> CONFIDENCE_MODIFIERS;
// As written: ".S", ".R" and ".Makefile" hold capitals and so never match a lower-cased extension.
extern const std::vector<std::string> CODE_EXTENSIONS;

// A retrieved chunk as the modes read it. `path` decides code or document; `label` is what the
// prompt lists and what a citation returns.
struct AnswerSource {
    std::string label;
    std::string path;
    std::string text;
    double score = 0.0;
    std::string kind = "semantic";
};

// A chunk that matched the literal query terms only.
struct KeywordSource {
    std::string label;
    std::string text;
    std::vector<std::string> matched_terms;
};

// name, or name + ":" + line when the source has a line.
std::string source_label(std::string_view name, const std::optional<std::string>& line);

bool is_code_result(std::string_view source_path);
// Strictly more than half of the sources have code paths.
bool is_code_majority(const std::vector<AnswerSource>& sources);

std::string_view confidence_modifier(std::string_view confidence);
// "\n\nProject-specific instructions:\n" + instructions, or "" when there are none.
std::string instructions_addendum(std::string_view instructions);
// The base system prompt for a code or a document answer.
const std::string& base_system(bool is_code);

}  // namespace vexo::compose
