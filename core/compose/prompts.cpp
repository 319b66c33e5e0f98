/*
 * Holds the composer's fixed prompt texts and the small rules that choose among them. The two
 * system prompts are built from line lists by a local joiner. is_code_majority lower-cases each
 * source path's extension and looks it up in CODE_EXTENSIONS, and base_system turns that verdict
 * into the code or the document prompt. confidence_modifier and instructions_addendum each return
 * an addendum to that base, empty for an unknown confidence or for no instructions.
 */
#include "compose/prompts.hpp"

#include "common/text.hpp"

#include <algorithm>

namespace vexo::compose {

namespace {

// Puts '\n' between parts but none after the last, so {"A", "", "B"} gives "A\n\nB" (the empty
// part becomes a blank line) and an empty list gives "".
std::string lines(std::initializer_list<std::string_view> parts) {
    std::string out;
    bool first = true;
    for (auto part : parts) {
        if (!first) out += '\n';
        out += part;
        first = false;
    }
    return out;
}

}  // namespace

const std::string SYSTEM_DOCUMENT = lines({
    "You are a research assistant answering questions from retrieved documents.",
    "",
    "RULES:",
    "1. Answer using ONLY the provided source chunks. Never add outside knowledge.",
    "2. Cite every claim with [1], [2], etc. matching the source numbers below.",
    "3. When sources cover different aspects, SYNTHESIZE a coherent answer:",
    "   - Connect related information across sources",
    "   - Present the most relevant information first",
    "   - Note agreements and contradictions between sources",
    "4. If the sources partially answer the question, explain what's covered and what's not.",
    "5. Use clear structure: numbered lists for steps, bullets for properties.",
    "6. Be direct and specific. Quote key phrases when they matter.",
    "7. Chunks marked [VISUAL] are AI-generated descriptions of diagrams, drawings, or images \u2014",
    "   treat them as structural descriptions of visual content, not direct text quotes.",
});

const std::string SYSTEM_CODE = lines({
    "You are a senior software engineer answering questions from retrieved source code.",
    "",
    "RULES:",
    "1. Answer using ONLY the provided source chunks. Never invent code or functions.",
    "2. Cite every claim with [1], [2], etc. matching the source numbers below.",
    "3. When multiple sources cover different parts of the answer, SYNTHESIZE them:",
    "   - Trace the execution flow across sources (caller \u2192 callee \u2192 effect)",
    "   - Connect data structures to the functions that operate on them",
    "   - Explain HOW mechanisms work, not just THAT they exist",
    "4. For code chunks: explain what the code DOES, don't just quote it.",
    "   - Name the key variables, structs, and function calls",
    "   - Explain control flow decisions (if/else, loops, error paths)",
    "   - Note important side effects (locks acquired, memory allocated, flags set)",
    "5. If sources show only part of the picture, say what's covered and what's missing.",
    "6. Use numbered lists or bullet points for multi-step processes.",
    "7. Keep the answer focused and technical. No filler.",
    "8. Chunks marked [VISUAL] are AI-generated descriptions of diagrams, drawings, or images \u2014",
    "   treat them as structural descriptions rather than direct quotes.",
});

// HIGH maps to "", so it adds nothing. The other two addenda begin with '\n', so they start on a
// new line after the base prompt.
const std::vector<std::pair<std::string, std::string>> CONFIDENCE_MODIFIERS = {
    {"HIGH", ""},
    {"MEDIUM",
     "\nRetrieval confidence is MEDIUM \u2014 some sources may be tangential. Focus on the most relevant "
     "chunks and qualify weaker connections."},
    {"LOW",
     "\nRetrieval confidence is LOW \u2014 sources may not directly answer the question. State clearly what "
     "the sources DO cover. Do NOT extrapolate or guess. If the sources are insufficient, say so plainly."},
};

const std::vector<std::string> CODE_EXTENSIONS = {
    ".c",     ".h",     ".cpp",   ".cc",    ".cxx",  ".hpp",   ".hxx",   ".py",    ".pyi",   ".js",
    ".ts",    ".jsx",   ".tsx",   ".java",  ".kt",   ".scala", ".go",    ".rs",    ".rb",    ".cs",
    ".swift", ".m",     ".mm",    ".zig",   ".v",    ".sql",   ".sh",    ".bash",  ".zsh",   ".ps1",
    ".asm",   ".s",     ".S",     ".nasm",  ".lua",  ".pl",    ".pm",    ".r",     ".R",     ".jl",
    ".ex",    ".exs",   ".erl",   ".hrl",   ".hs",   ".ml",    ".mli",   ".fs",    ".fsx",   ".proto",
    ".thrift", ".capnp", ".cmake", ".make", ".mk",   ".Makefile",
};

std::string source_label(std::string_view name, const std::optional<std::string>& line) {
    std::string label(name);
    // An engaged but empty line still adds the colon: ("a.c", "12") gives "a.c:12", and ("a.c",
    // "") gives "a.c:".
    if (line) label += ":" + *line;
    return label;
}

namespace {

// The extension as posix path splitting gives it: from the last dot of the final component,
// where leading dots of the component start no extension.
std::string_view extension_of(std::string_view path) {
    std::size_t component = path.rfind('/');
    component = component == std::string_view::npos ? 0 : component + 1;
    // A dot before the final component, as in "d.x/file", gives no extension.
    std::size_t dot = path.rfind('.');
    if (dot == std::string_view::npos || dot < component) return {};
    // Only dots before the last dot mean a hidden name with no extension: ".bashrc" gives "",
    // "..x.c" gives ".c", and "a/x.tar.gz" gives ".gz".
    for (std::size_t i = component; i < dot; ++i)
        if (path[i] != '.') return path.substr(dot);
    return {};
}

}  // namespace

bool is_code_result(std::string_view source_path) {
    // Lower-casing lets ".CPP" match ".cpp". A path without an extension gives "", which matches
    // no entry.
    std::string ext = text::lower(extension_of(source_path));
    return std::find(CODE_EXTENSIONS.begin(), CODE_EXTENSIONS.end(), ext) != CODE_EXTENSIONS.end();
}

bool is_code_majority(const std::vector<AnswerSource>& sources) {
    std::size_t code = std::count_if(sources.begin(), sources.end(),
                                     [](const AnswerSource& s) { return is_code_result(s.path); });
    // Doubling avoids integer division. Three code paths of five give 6 > 5, so true; two of four
    // give 4 > 4, so false; an empty list gives false.
    return code * 2 > sources.size();
}

std::string_view confidence_modifier(std::string_view confidence) {
    // The comparison is exact and case-sensitive, so "high" or "Medium" fall through to the empty
    // view. A match returns a view into the namespace-level vector, which stays valid.
    for (const auto& [name, addendum] : CONFIDENCE_MODIFIERS)
        if (name == confidence) return addendum;
    return {};
}

std::string instructions_addendum(std::string_view instructions) {
    // An empty instructions string adds no heading at all.
    if (instructions.empty()) return {};
    return "\n\nProject-specific instructions:\n" + std::string(instructions);
}

// Returns a reference to a namespace-scope string, so it stays valid for the program's lifetime.
const std::string& base_system(bool is_code) { return is_code ? SYSTEM_CODE : SYSTEM_DOCUMENT; }

}  // namespace vexo::compose
