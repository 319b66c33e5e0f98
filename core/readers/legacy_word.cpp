// Legacy Word documents (.doc): the text that the antiword program prints, or, when it is
// missing, too slow or prints nothing, the printable characters salvaged from the compound
// file's "WordDocument" stream.
#include <algorithm>
#include <stdexcept>
#include <sys/stat.h>
#include <string>
#include <system_error>

#include "common/beneath.hpp"
#include "common/process.hpp"
#include "common/text.hpp"
#include "common/utf8.hpp"
#include "readers/compound_file.hpp"
#include "readers/extensions.hpp"
#include "readers/file_bytes.hpp"
#include "readers/format_report.hpp"
#include "readers/plain_text.hpp"

namespace vexo::readers {

ReadResult read_doc(const std::string& path, const ReadContext& ctx);

namespace {

const Registration kReader{ReaderEntry{"read_doc", {".doc"}, &read_doc}};

constexpr double kAntiwordSeconds = 30;
// antiword needs little beyond its own image and a few times the document; a hostile document can
// make it claim gigabytes (a depot of billions of sectors). Past this its allocations fail and the
// salvage reads the file instead.
constexpr std::uint64_t kAntiwordBaseBytes = 128ULL << 20;
constexpr std::uint64_t kAntiwordBytesPerFileByte = 8;
constexpr std::size_t kMinSalvagedChars = 21;

// antiword prints a document's characters (at most 3 bytes of UTF-8 each, the file storing at least
// one) with line ends and the padding of table cells: 8 bytes a byte of the file, a file under
// 1 MB counting as 1 MB, is more than a real document prints, and as much text as an ingestion
// cuts into chunks, stores and indexes within 2 s and 256 MB per MB of the file. The general text
// budget, when smaller, holds.
constexpr std::uint64_t kAntiwordTextPerFileByte = 8;

std::uint64_t antiword_text_budget(std::uint64_t file_bytes, const Limits& limits) {
    const std::uint64_t megabyte = 1ULL << 20;
    return std::min(text_budget_bytes(file_bytes, limits), kAntiwordTextPerFileByte * std::max(file_bytes, megabyte));
}

constexpr std::size_t kMaxReasonChars = 200;

// What antiword gave: the text, or why there is none (empty when the program is missing), and
// whether the text stops at the budget because the program printed more.
struct AntiwordRun {
    std::optional<std::string> text;
    std::string refusal;
    std::uint64_t cut_at = 0;  // the budget the text was cut at, 0 when it is whole
};

// antiword's own words for a refusal, the file named as "the file" (the listing names it).
std::string refusal_of(const process::Result& run, const std::string& argument) {
    std::string line;  // the last line that says something
    std::size_t start = 0;
    while (start <= run.err.size()) {
        std::size_t end = run.err.find('\n', start);
        if (end == std::string::npos) end = run.err.size();
        std::string_view piece = text::strip(std::string_view(run.err).substr(start, end - start));
        if (!piece.empty()) line = std::string(piece);
        start = end + 1;
    }
    if (line.starts_with(argument)) line = "the file" + line.substr(argument.size());
    if (line.empty() || !utf8::is_valid(line)) line = "it ended with status " + std::to_string(run.status);
    return "antiword: " + text::code_point_substr(line, 0, kMaxReasonChars);
}

std::uint64_t file_size_or_zero(const std::string& path) {
    struct stat info {};
    return beneath::stat(path, info) == 0 && S_ISREG(info.st_mode) ? static_cast<std::uint64_t>(info.st_size) : 0;
}

// A document whose pieces all point at one span prints that span once per piece: 94 KB of file
// gave 130 MB of text. What it prints past the text budget is never read; the program is ended.
process::Options antiword_options(std::uint64_t file_size, std::uint64_t text_budget) {
    process::Options options;
    options.env_overrides = {{"LC_ALL", "C.UTF-8"}};
    options.max_output_bytes = text_budget;
    options.timeout_seconds = kAntiwordSeconds;
    options.limits.address_space_bytes = kAntiwordBaseBytes + kAntiwordBytesPerFileByte * file_size;
    options.limits.cpu_seconds = kAntiwordSeconds;
    return options;
}

// Output cut at the budget may end inside a character: that partial character goes.
std::string_view without_cut_character(std::string_view text) {
    for (std::size_t drop = 0; drop < 4 && drop <= text.size(); ++drop)
        if (utf8::is_valid(text.substr(0, text.size() - drop))) return text.substr(0, text.size() - drop);
    return text;
}

// antiword prints UTF-8 when its locale says so, which is the encoding its output is read in.
// No text when the program is missing, too slow, fails or prints only white space; text cut at
// the budget when it printed more (the program is ended there, so its status says nothing).
AntiwordRun antiword_text(const std::string& path, const ReadContext& ctx) {
    // Under a guard antiword reads the descriptor opened beneath its folder, as its standard input
    // (it reopens /dev/stdin, which names that file): it is never handed the text to open again.
    const beneath::NamedInput input(path);
    // A path that begins with "-" would be read as an option; "./" keeps it the same file.
    const std::string argument = input.fd() >= 0 ? "/dev/stdin" : path.starts_with("-") ? "./" + path : path;
    const std::uint64_t file_size = file_size_or_zero(path);
    const std::uint64_t text_budget = antiword_text_budget(file_size, ctx.limits);
    process::Options options = antiword_options(file_size, text_budget);
    options.input_fd = input.fd();
    process::Result run;
    try {
        run = process::run({"antiword", argument}, options);
    } catch (const std::system_error& error) {
        if (error.code().value() == ENOENT) return {};
        throw;  // present but cannot be started: the caller hears of it
    }
    if (run.output_cut) run.out.resize(without_cut_character(run.out).size());
    else if (run.timed_out) return {std::nullopt, "antiword did not finish within 30 s"};
    else if (run.status != 0) return {std::nullopt, refusal_of(run, argument)};
    // Reaches the caller as ValueError, the family of the host's decoding errors.
    if (!utf8::is_valid(run.out)) throw std::invalid_argument("antiword printed text that is not valid UTF-8");
    std::string text = normalise_line_ends(run.out);
    if (text::strip(text).empty()) return {std::nullopt, "antiword found no text"};
    return {std::move(text), {}, run.output_cut ? text_budget : 0};
}

// Printable ASCII, tabs and line ends stay; every other byte becomes a space, and runs of three
// or more spaces become one line feed.
std::string printable_runs(const std::string& stream) {
    std::string out;
    out.reserve(stream.size());
    std::size_t spaces = 0;
    auto flush_spaces = [&] {
        if (spaces >= 3) out += '\n';
        else out.append(spaces, ' ');
        spaces = 0;
    };
    for (const unsigned char c : stream) {
        const bool keep = (c >= 0x20 && c <= 0x7E) || c == '\n' || c == '\r' || c == '\t';
        if (!keep || c == ' ') {
            ++spaces;
            continue;
        }
        flush_spaces();
        out += static_cast<char>(c);
    }
    flush_spaces();
    return out;
}

std::optional<std::string> salvaged_text(const std::string& path, const ReadContext& ctx) {
    if (!ctx.flags.has_olefile) return std::nullopt;
    try {
        const FileBytes bytes = read_file_bytes(path, ctx.limits.max_file_bytes);
        if (!bytes.ok) return std::nullopt;
        const CompoundFile file(bytes.bytes);
        if (!file.has_stream("WordDocument")) return std::nullopt;
        std::string text(text::strip(printable_runs(file.read_stream("WordDocument"))));
        if (text.size() < kMinSalvagedChars) return std::nullopt;
        return text;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace

std::string legacy_word_needs_label() {
    return "needs: antiword (apt install antiword) or olefile";
}

// Where antiword ran and said why it gave nothing, that is the reason; an install hint would send
// the user after a program that is already there.
ReadResult read_doc(const std::string& path, const ReadContext& ctx) {
    if (auto refused = size_refusal(path, ctx.limits.max_file_bytes)) return {"", std::move(*refused)};  // before antiword sees it
    AntiwordRun antiword = antiword_text(path, ctx);
    if (antiword.text && antiword.cut_at)
        return {std::move(*antiword.text),
                "doc" + std::string(kLeftOutNote) + "the text past " + std::to_string(antiword.cut_at) + " bytes (over the text budget)"};
    if (antiword.text) return {std::move(*antiword.text), "doc"};
    if (auto text = salvaged_text(path, ctx)) return {std::move(*text), "doc"};
    if (!antiword.refusal.empty()) return {"", "doc_error: " + antiword.refusal};
    return {"", legacy_word_needs_label()};
}

}  // namespace vexo::readers
