// What an ingestion run did with its files: how many it expects and has read, the file being
// read now, every file that gave no text with the reason, and every file whose reader left part
// of it out (a cap, a damaged member) with what it left out. The console progress line and the
// summary are made from it; the run reads files on any thread, so every member is locked.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vexo::ingest {

struct FileWithoutText {
    std::string path;
    std::string reason;
};

// A file read in part: what its reader says it left out ("1,000 rows past the first 5,000 (the
// reader's cap)").
struct FileReadInPart {
    std::string path;
    std::string left_out;
};

// A file or folder a walk passed over for a reason of its own (a data directory, a link to a file
// outside the folder).
struct PassedBy {
    std::string path, reason;
};

// Files a run did not read because no reader takes their extension: the total, the count per
// extension (most first; "(no extension)" for names without one) and the first paths; and what it
// passed over for another reason, each with that reason.
struct PassedOver {
    std::size_t total = 0;
    std::vector<std::pair<std::string, std::size_t>> by_extension;
    std::vector<std::string> paths;  // at most PASSED_OVER_LISTED, in walk order
    std::size_t by_reason_total = 0;
    std::vector<PassedBy> by_reason;  // at most PASSED_OVER_LISTED, in walk order
    bool empty() const { return total == 0 && by_reason_total == 0; }
};

inline constexpr std::size_t PASSED_OVER_LISTED = 100;
inline constexpr const char* NO_EXTENSION = "(no extension)";

struct ProgressSnapshot {
    std::size_t done = 0;
    std::size_t expected = 0;
    std::string current;
    double seconds = 0.0;
    std::size_t passed_over = 0;
};

// How a report shows itself on the console (drawn by the binding, through Python's stderr).
struct ConsoleOptions {
    bool progress = false;                // redraw one progress line
    bool log_files_without_text = false;  // one line per file without text, as it happens
    std::size_t width = 79;
};

class IngestReport {
public:
    using Clock = std::chrono::steady_clock;

    explicit IngestReport(ConsoleOptions console = {});
    const ConsoleOptions& console() const { return console_; }
    // Whether a progress line is on the console now; returns the previous state.
    bool set_drawn(bool drawn);

    // A directory walk found `files` more files to read.
    void expect(std::size_t files);
    // A file is about to be read.
    void starting(const std::string& path);
    // A file is done; a reason means it gave no text, a note that its reader left part of it out.
    // A file read outside a walk counts as expected too, so done never exceeds expected.
    void finished(const std::string& path, std::optional<std::string> no_text_reason,
                  std::optional<std::string> left_out = std::nullopt);

    // A walk passed over these files: no reader takes them.
    void passed_over(const std::vector<std::string>& paths);
    // A walk passed over this file or folder for a reason of its own.
    void passed_by(const std::string& path, const std::string& reason);

    ProgressSnapshot snapshot() const;
    PassedOver files_passed_over() const;
    std::vector<FileWithoutText> files_without_text() const;
    std::vector<FileReadInPart> files_read_in_part() const;
    // True at most once per `interval`: a terminal redrawn on every small file would cost more
    // than reading it.
    bool progress_due(std::chrono::milliseconds interval = std::chrono::milliseconds(100));

private:
    const ConsoleOptions console_;
    mutable std::mutex mutex_;
    bool drawn_ = false;
    Clock::time_point started_;
    Clock::time_point last_progress_;
    bool shown_ = false;
    std::size_t done_ = 0;
    std::size_t expected_ = 0;
    std::string current_;
    std::vector<FileWithoutText> without_text_;
    std::vector<FileReadInPart> read_in_part_;
    std::size_t passed_over_ = 0;
    std::map<std::string, std::size_t> passed_over_by_extension_;
    std::vector<std::string> passed_over_paths_;
    std::size_t passed_by_ = 0;
    std::vector<PassedBy> passed_by_listed_;
};

// The reports entered and not yet left, process-wide: the core library exists once for every
// module, so the gateway's report of one ingest call sees the files the chunker reads. A report
// entered for one thread sees only what that thread reads (concurrent calls stay apart).
class EnteredReport {
public:
    EnteredReport(std::shared_ptr<IngestReport> report, bool this_thread_only);
    ~EnteredReport();
    EnteredReport(const EnteredReport&) = delete;
    EnteredReport& operator=(const EnteredReport&) = delete;

private:
    std::shared_ptr<IngestReport> report_;
};

// The entered reports that see the calling thread's reading, in the order they were entered.
std::vector<std::shared_ptr<IngestReport>> reports_of_this_thread();

// Why a read gave no text, from the reader's label: a status label ("needs: ...", "pdf_error: ...",
// "read_error", "unsupported", ...) is the reason itself; a format label means the file was read
// and holds no text.
std::string no_text_reason(std::string_view label);
bool is_status_label(std::string_view label);
// What a reader's label says it left out of a file that gave text: the text of its "left out"
// note ("csv; left out: 1,000 rows past ..." gives "1,000 rows past ..."), "the rest (<label>)"
// for a status label (a read cut at its deadline keeps the parts it finished); none when it read all.
std::optional<std::string> left_out_note(std::string_view label);

// The extension a passed-over file is counted under: its lower-cased extension, or NO_EXTENSION.
std::string extension_kind(std::string_view path);
// "3,115 files passed over, no reader for: .gz 1,794, (no extension) 1,060, .svg 261, ..." with at
// most `kinds` extensions named, then what was passed over for a reason ("2 passed over: /t/data (a
// data directory), /t/ln.txt (a link to a file outside the folder)", at most `kinds` named); the
// empty text when nothing was passed over.
std::string passed_over_summary(const PassedOver& passed, std::size_t kinds = 8);

// One console line, at most `width` code points: "1,234/6,049 files  35.2 files/s  <current>"
// (with "  3,115 passed over" after the rate when a walk passed files over),
// the current path cut from the left so that its end (the file name) stays visible.
std::string progress_line(const ProgressSnapshot& snapshot, std::size_t width);

}  // namespace vexo::ingest
