// Core checks of the chunker and the process runner, without Python.
#include "check.hpp"
#include "common/process.hpp"
#include "common/terminal_text.hpp"
#include "common/text.hpp"
#include "ingest/chunking.hpp"
#include "ingest/ingest.hpp"
#include "ingest/report.hpp"

#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>
#include <system_error>


// Offsets count code points of the decoded text. The expected starts, line numbers and context
// prefix are fixed by this exact text and these arguments, so editing either changes them.
static void chunks_of_worked_example() {
    std::u32string text = vexo::text::decode_utf8(
        "Kestrel Bay lies north of Tolland.\nBoats leave at dawn.\n\n"
        "The harbour office keeps a ledger. Fees are paid at Kestrel Bay.\n\nTolland sends grain.\n");
    auto chunks = vexo::ingest::chunk_text(text, 12, 3);
    check(chunks.size() == 3, "three chunks");
    if (chunks.size() != 3) return;
    check(chunks[1].char_start == 41 && chunks[1].line_start == 2, "chunk 1 starts at 41 on line 2");
    check(chunks[2].char_start == 106 && chunks[2].line_start == 4, "chunk 2 starts at 106 on line 4");
    check(vexo::text::encode_utf8(chunks[2].text).rfind("[Context: Fees, Kestrel Bay, Boats, Tolland]", 0) == 0,
          "chunk 2 context line");
}

// Takes the last non-empty segment, strips a lower-case ".git" only, and gives an empty name when
// there is nothing but slashes.
static void repository_names() {
    using vexo::ingest::repository_name;
    check(repository_name("https://h/org/tool.git") == "tool", "tool.git");
    check(repository_name("https://h/org/tool//") == "tool", "trailing slashes");
    check(repository_name("https://h/org/tool.GIT") == "tool.GIT", ".GIT kept");
    check(repository_name("tool") == "tool", "no slash");
    check(repository_name("///").empty(), "only slashes");
}

static void process_runner() {
    // The child's read fails and prints no-input, which shows that run gives it an empty input.
    // Stdout and stderr are captured separately.
    auto r = vexo::process::run({"sh", "-c", "printf out; printf err >&2; read x || echo no-input; exit 7"});
    check(r.status == 7, "exit status");
    check(r.out == "outno-input\n" && r.err == "err", "captured streams, empty input");
    r = vexo::process::run({"sh", "-c", "printf \"$VEXO_PROBE\""}, {.env_overrides = {{"VEXO_PROBE", "set"}}});
    check(r.out == "set", "environment override");
    // A child killed by SIGTERM reports the negated signal number, -15.
    r = vexo::process::run({"sh", "-c", "kill -TERM $$"});
    check(r.status == -15, "signal as negative status");
    bool thrown = false;
    // A program that cannot be started throws std::system_error instead of returning a status.
    try {
        vexo::process::run({"vexo-no-such-program"});
    } catch (const std::system_error&) {
        thrown = true;
    }
    check(thrown, "missing program throws");
}

static void ingest_report() {
    using namespace vexo::ingest;
    IngestReport report;
    // Three files finish although two were expected; expected becomes 3 because c.txt was read
    // outside the walk. current stays "a.md", the last name passed to starting.
    report.expect(2);
    report.starting("a.md");
    report.finished("a.md", std::nullopt);
    report.finished("b.pdf", no_text_reason("pdf_error: damaged"));
    report.finished("c.txt", no_text_reason("txt"));  // read outside the walk: counted as expected too
    auto snap = report.snapshot();
    check(report.files_read_in_part().empty(), "nothing left out yet");
    check(snap.done == 3 && snap.expected == 3 && snap.current == "a.md", "counts and current file");
    auto missing = report.files_without_text();
    // A status label is kept as the reason as it stands, while a format label such as "txt"
    // becomes "no text (read as txt)".
    check(missing.size() == 2 && missing[0].path == "b.pdf" && missing[0].reason == "pdf_error: damaged",
          "status label is the reason");
    check(missing.size() == 2 && missing[1].reason == "no text (read as txt)", "format label: read, no text");
    for (const char* label : {"needs: pip install x", "read_error", "encoding_error", "unsupported", "ocr_no_text",
                              "csv_empty", "docx_error: bad zip"})
        check(is_status_label(label), label);
    check(!is_status_label("pdf") && !is_status_label("md"), "format labels");
    // What a label says was left out of a file that gave text.
    const std::vector<std::pair<std::string, std::optional<std::string>>> left_out = {
        {"csv", std::nullopt},
        {"eml; unknown charset x-mac read as UTF-8", std::nullopt},
        {"csv; left out: 1 row past the first 5,000 (the reader's cap)", "1 row past the first 5,000 (the reader's cap)"},
        {"mbox; unknown charset x read as UTF-8; left out: 2 messages past the first 5,000 (the reader's cap)",
         "2 messages past the first 5,000 (the reader's cap)"},
        {"zip; left out: 1 member over the ratio cap, 2 members over the member size cap",
         "1 member over the ratio cap, 2 members over the member size cap"},
        {"pdf_error: stopped at the read deadline after 3 of 9 pages",
         "the rest (pdf_error: stopped at the read deadline after 3 of 9 pages)"},
    };
    for (const auto& [label, note] : left_out) check(left_out_note(label) == note, "left out of " + label);
    report.finished("d.csv", std::nullopt, left_out_note(left_out[2].first));
    auto read_in_part = report.files_read_in_part();
    check(read_in_part.size() == 1 && read_in_part[0].path == "d.csv" && read_in_part[0].left_out == *left_out[2].second,
          "a file read in part");
    // A call that returns true makes an immediate second call return false.
    check(report.progress_due() && !report.progress_due(), "progress throttled");

    ProgressSnapshot s{1234, 6049, "docs/guide/install.md", 2.0};
    // 1234 files over 2.0 seconds gives 617.0 files/s, and counts get thousands separators.
    check(progress_line(s, 200) == "1,234/6,049 files  617.0 files/s  docs/guide/install.md", "full line");
    std::string cut = progress_line(s, 40);
    // The prefix takes 34 characters, so at width 40 the path keeps only its last two characters
    // behind four dots.
    check(cut == "1,234/6,049 files  617.0 files/s  ....md", "path cut from the left: " + cut);
    check(progress_line({0, 0, "", 0.0}, 80) == "0/0 files  0.0 files/s", "nothing read yet");
    // Control characters in a file name are escaped as \xNN before the line is measured.
    check(progress_line({1, 2, "a\x1b]0;x\a.md", 1.0}, 200) == "1/2 files  1.0 files/s  a\\x1b]0;x\\x07.md",
          "a file name cannot drive the terminal");
}

static void text_shown_on_terminal() {
    using vexo::text::Layout;
    using vexo::text::shown_on_terminal;
    check(shown_on_terminal("\x1b[2J\x1b]0;T\x07 ok") == "\\x1b[2J\\x1b]0;T\\x07 ok", "escape sequences");
    check(shown_on_terminal(std::string("a\0b\x7f", 4)) == "a\\x00b\\x7f", "NUL and DEL");
    check(shown_on_terminal("\xc2\x9b" "31m") == "\\x9b31m", "C1 control (CSI)");
    check(shown_on_terminal("abc\xe2\x80\xae" "cba") == "abc\\u202ecba", "right-to-left override");
    check(shown_on_terminal("caf\xc3\xa9 \xe2\x80\x8f") == "caf\xc3\xa9 \xe2\x80\x8f", "letters and plain marks kept");
    check(shown_on_terminal("a\tb\nc\rd") == "a\\x09b\\x0ac\\x0dd", "one line: line ends escaped");
    // The default layout escapes tab, newline and return. KeepLines keeps tab and newline but
    // still escapes a return.
    check(shown_on_terminal("a\tb\nc\rd", Layout::KeepLines) == "a\tb\nc\\x0dd", "lines kept, return escaped");
}

static void passed_over_files() {
    using namespace vexo::ingest;
    IngestReport report;
    check(passed_over_summary(report.files_passed_over()).empty(), "nothing passed over: no line");
    std::vector<std::string> paths = {"doc/a/copyright", "doc/a/changelog.Debian.gz", "doc/b/copyright",
                                      "doc/b/NEWS.gz", "doc/c/logo.svg", "doc/c/.hidden", "doc/c/x.GZ"};
    report.passed_over(paths);
    auto passed = report.files_passed_over();
    check(passed.total == 7 && passed.paths == paths, "every passed-over path kept in walk order");
    check(passed.by_extension.size() == 3 && passed.by_extension[0] == std::make_pair(std::string(NO_EXTENSION), std::size_t(3)) &&
              passed.by_extension[1] == std::make_pair(std::string(".gz"), std::size_t(3)),
          "grouped by lower-cased extension, most first, ties by name; a dot file has no extension");
    check(passed_over_summary(passed) == "7 files passed over, no reader for: (no extension) 3, .gz 3, .svg 1",
          "summary: " + passed_over_summary(passed));
    check(passed_over_summary(passed, 1) == "7 files passed over, no reader for: (no extension) 3, ...",
          "summary names at most `kinds` extensions");
    // Adding more paths than the list holds stops the list at PASSED_OVER_LISTED while the total
    // keeps counting.
    std::vector<std::string> many(PASSED_OVER_LISTED + 5, "x.bin");
    report.passed_over(many);
    passed = report.files_passed_over();
    check(passed.total == 7 + many.size() && passed.paths.size() == PASSED_OVER_LISTED, "listed paths capped, total kept");
    check(report.snapshot().passed_over == passed.total, "progress knows the count");
    // The fifth field is the passed-over count, printed with a thousands separator.
    ProgressSnapshot s{3, 10, "", 1.0, 3115};
    check(progress_line(s, 80) == "3/10 files  3.0 files/s  3,115 passed over", "progress line: " + progress_line(s, 80));
}

static void entered_reports() {
    using namespace vexo::ingest;
    auto everywhere = std::make_shared<IngestReport>();
    auto mine = std::make_shared<IngestReport>();
    {
        // The second argument true makes b scoped to this thread, so another thread sees only a.
        // Both leave when the block ends.
        EnteredReport a(everywhere, false), b(mine, true);
        check(reports_of_this_thread().size() == 2, "both seen by the entering thread");
        std::size_t seen_elsewhere = 0;
        std::thread([&] { seen_elsewhere = reports_of_this_thread().size(); }).join();
        check(seen_elsewhere == 1, "a thread-scoped report is not seen by other threads");
    }
    check(reports_of_this_thread().empty(), "left on scope exit");
}

int main() {
    ingest_report();
    text_shown_on_terminal();
    passed_over_files();
    entered_reports();
    chunks_of_worked_example();
    repository_names();
    process_runner();
    return native_test::finish("ingest");
}
