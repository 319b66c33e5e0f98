/*
 * Decides which file suffixes are read, how a suffix is taken from a path, which reader generation
 * a suffix has, and which readers and capability flags the family sources registered at load time.
 * The suffix sets and registries are function-local statics that are built on first call and
 * returned by reference. path_suffix feeds suffix_label and lower_suffix, and lower_suffix feeds
 * reader_generation. Each Registration constructor either appends a reader entry or writes one
 * capability entry. registered_readers, capability and needs_label only read what those
 * constructors stored.
 */
#include "readers/extensions.hpp"

#include <algorithm>
#include <map>
#include <utility>

#include "common/text.hpp"

namespace vexo::readers {

const std::vector<std::string_view>& text_extensions() {
    static const std::vector<std::string_view> set = {
        ".txt", ".md",   ".log",  ".ini",  ".cfg",   ".csv",       ".tsv",        ".json", ".xml", ".yaml",
        ".yml", ".py",   ".js",   ".ts",   ".jsx",   ".tsx",       ".java",       ".c",    ".cpp", ".hpp",
        ".h",   ".go",   ".rs",   ".rb",   ".sh",    ".bash",      ".zsh",        ".fish", ".sql", ".html",
        ".htm", ".css",  ".scss", ".less", ".swift", ".kt",        ".scala",      ".r",    ".m",   ".pl",
        ".lua", ".toml", ".env",  ".gitignore", ".dockerfile", ".tex", ".bib",    ".srt",  ".vtt"};
    return set;
}

const std::vector<std::string_view>& document_extensions() {
    static const std::vector<std::string_view> set = {".pdf", ".docx", ".doc", ".xlsx", ".xls",
                                                      ".pptx", ".ppt", ".rtf", ".odt", ".ods",
                                                      ".odp", ".epub", ".eml", ".msg", ".mbox"};
    return set;
}

const std::vector<std::string_view>& image_extensions() {
    static const std::vector<std::string_view> set = {".png", ".jpg", ".jpeg", ".tiff",
                                                      ".tif", ".bmp", ".gif",  ".webp"};
    return set;
}

const std::vector<std::string_view>& archive_extensions() {
    static const std::vector<std::string_view> set = {".zip"};
    return set;
}

const std::vector<std::string_view>& all_extensions() {
    // Built once, on the first call, by concatenating the four sets in text, document, image,
    // archive order; insert does not drop duplicates.
    static const std::vector<std::string_view> all = [] {
        std::vector<std::string_view> out;
        for (const auto* set : {&text_extensions(), &document_extensions(), &image_extensions(), &archive_extensions()})
            out.insert(out.end(), set->begin(), set->end());
        return out;
    }();
    return all;
}

bool is_html_extension(std::string_view lower_suffix) { return lower_suffix == ".html" || lower_suffix == ".htm"; }

bool is_text_extension(std::string_view lower_suffix) {
    const auto& set = text_extensions();
    // Linear search that compares exactly, so the argument must already be lower-case with its
    // dot: ".TXT" is not found and ".txt" is.
    return std::find(set.begin(), set.end(), lower_suffix) != set.end();
}

namespace {

// The final component as pathlib sees it: empty and "." components do not count.
std::string_view final_component(std::string_view path) {
    // Trailing slashes and "." components are peeled off from the right. For example, "a/b.txt/"
    // gives "b.txt" and "dir/." gives "dir". "/" ends the loop with an empty path and gives "",
    // while ".." is returned as it is.
    while (!path.empty()) {
        const auto slash = path.rfind('/');
        const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
        if (!last.empty() && last != ".") return last;
        if (slash == std::string_view::npos) return {};
        path = path.substr(0, slash);
    }
    return {};
}

}  // namespace

std::string path_suffix(std::string_view path) {
    const std::string_view name = final_component(path);
    const auto dot = name.rfind('.');
    // A dot at position 0 or at the end gives no suffix. For example, ".bashrc" and "archive."
    // both give "", and "a.tar.gz" gives ".gz".
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return {};
    return std::string(name.substr(dot));
}

std::string suffix_label(std::string_view path) {
    const std::string suffix = path_suffix(path);
    // "Report.PDF" gives "PDF". A path with no suffix gives "", and substr(1) is never taken on an
    // empty string.
    return suffix.empty() ? suffix : suffix.substr(1);
}

std::string lower_suffix(std::string_view path) { return text::lower(path_suffix(path)); }

namespace {

// Every text suffix is decoded by the one decoding decision (charset.hpp), so the text readers
// (plain text, HTML, CSV, JSON, subtitles, the other text formats) move together.
constexpr int kTextGeneration = 2;

// The suffixes outside the text set whose reader changed since generation 1, one line each.
constexpr std::pair<std::string_view, int> kRaised[] = {
    {".eml", 2},   // mail bodies and headers: declared charsets, HTML mail
    {".mbox", 2},  // the same, per message
    {".msg", 2},   // the same decoding of Outlook bodies
    {".xls", 2},   // cell text through the code page's decoding
};

}  // namespace

// The kRaised lines are checked first, so a listed suffix takes its own number. Otherwise a text
// suffix takes kTextGeneration and anything else, including no suffix, takes 1. For example,
// "Mail.EML" lowers to ".eml" and gives 2, "notes.md" gives 2, and "a.pdf" gives 1.
int reader_generation(std::string_view path) {
    const std::string suffix = lower_suffix(path);
    for (const auto& [raised, generation] : kRaised)
        if (suffix == raised) return generation;
    return is_text_extension(suffix) ? kTextGeneration : 1;
}

const std::vector<std::string_view>& reader_table_order() {
    static const std::vector<std::string_view> order = {
        ".pdf",  ".docx", ".doc",  ".xlsx", ".xls",  ".pptx", ".rtf",  ".epub", ".odt",  ".ods", ".odp",
        ".eml",  ".msg",  ".mbox", ".csv",  ".tsv",  ".json", ".xml",  ".yaml", ".yml",  ".toml",
        ".png",  ".jpg",  ".jpeg", ".tiff", ".tif",  ".bmp",  ".gif",  ".webp", ".srt",  ".vtt", ".zip"};
    return order;
}

namespace {

// Entries are kept in registration order and are never removed; registered_readers hands out this
// same vector.
std::vector<ReaderEntry>& reader_registry() {
    static std::vector<ReaderEntry> entries;
    return entries;
}

struct Capability {
    bool built_in = false;
    std::string needs;
};

// std::less<> makes the comparator transparent, so find can look up a string_view without building
// a std::string.
std::map<std::string, Capability, std::less<>>& capability_registry() {
    static std::map<std::string, Capability, std::less<>> flags;
    return flags;
}

}  // namespace

const std::vector<ReaderEntry>& registered_readers() { return reader_registry(); }

bool capability(std::string_view flag) {
    const auto& flags = capability_registry();
    const auto it = flags.find(flag);
    // A flag nobody registered and a flag registered as not built both give false; needs_label is
    // what tells those two apart.
    return it != flags.end() && it->second.built_in;
}

std::string needs_label(std::string_view flag) {
    const auto& flags = capability_registry();
    const auto it = flags.find(flag);
    return it != flags.end() ? it->second.needs : std::string();
}

Registration::Registration(ReaderEntry entry) { reader_registry().push_back(std::move(entry)); }

Registration::Registration(std::string flag, bool built_in, std::string needs) {
    // operator[] overwrites, so a second registration of the same flag replaces the first one's
    // built_in and needs.
    capability_registry()[std::move(flag)] = Capability{built_in, std::move(needs)};
}

}  // namespace vexo::readers
