// chunker.IngestReport: while a report is entered (a `with` block), every file that the chunker
// reads is counted in it, and every file that gives no text is kept with its reason. The
// progress line and the log lines go to sys.stderr: over MCP stdio, standard output carries
// the protocol. The reports themselves live in the core (ingest/report), so reports entered by
// other modules (the gateway's ingest tool) see the same files.
#include "chunker/module.hpp"
#include "chunker/report.hpp"

#include "py_string.hpp"

#include "common/name_text.hpp"
#include "ingest/report.hpp"

#include <memory>

namespace vexo::chunker_binding {

namespace {

using namespace nb::literals;
using ingest::IngestReport;

// The reports keep names as their text (common/name_text.hpp); the hooks below take the system's
// bytes and turn them into it.
void write_stderr(const std::string& text) {
    // The bytes are decoded with "replace", so a byte that is not UTF-8 becomes a replacement
    // character instead of an error. A null result means decoding failed, and the pending Python
    // error is raised.
    nb::object line = nb::steal(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
    if (!line.is_valid()) throw nb::python_error();
    // sys.stderr is looked up at every write, so a stream the caller has swapped in is the one
    // written to. The flush shows a progress line that has no newline at once.
    nb::object err = nb::module_::import_("sys").attr("stderr");
    err.attr("write")(line);
    err.attr("flush")();
}

void draw(IngestReport& report) {
    // Draws only for a report made with progress=True, and only when the report says a redraw is
    // due. "\r" returns to the start of the line, and "\x1b[K" erases whatever a longer earlier
    // line left past the new end.
    if (!report.console().progress || !report.progress_due()) return;
    write_stderr("\r" + ingest::progress_line(report.snapshot(), report.console().width) + "\x1b[K");
    // Marking the line as drawn tells the log hooks below to erase it before they write a line of
    // their own.
    report.set_drawn(true);
}

// Every file found so far is read: the line stays as the record of the reading, and what comes
// next (indexing) starts on a line of its own.
bool end_line_when_all_read(IngestReport& report) {
    ingest::ProgressSnapshot now = report.snapshot();
    // Stops while files remain (done != expected) or when no line is on screen. In both cases the
    // caller draws as usual instead.
    if (now.done != now.expected || !report.set_drawn(false)) return false;
    // The finished line names no current file, only the counts.
    now.current.clear();
    write_stderr("\r" + ingest::progress_line(now, report.console().width) + "\x1b[K\n");
    return true;
}

// Paths are already kept as text, so the bytes are taken as a Python str unchanged.
nb::object py_path(const std::string& path) { return nb::str(path.data(), path.size()); }

nb::list files_without_text_of(const IngestReport& report) {
    nb::list out;
    for (const auto& f : report.files_without_text())
        out.append(nb::make_tuple(py_path(f.path), nb::str(f.reason.data(), f.reason.size())));
    return out;
}

nb::list files_read_in_part_of(const IngestReport& report) {
    nb::list out;
    for (const auto& f : report.files_read_in_part())
        out.append(nb::make_tuple(py_path(f.path), nb::str(f.left_out.data(), f.left_out.size())));
    return out;
}

// {"total": n, "by_extension": {extension: count, ...}, "files": [first paths], "passed_by":
// [(path, reason), ...]}
nb::dict passed_over_of(const IngestReport& report) {
    // The same PassedOver value feeds both this dict and passed_over_summary, so the two always
    // agree for one report.
    ingest::PassedOver passed = report.files_passed_over();
    nb::dict by_extension;
    for (const auto& [extension, count] : passed.by_extension)
        by_extension[nb::str(extension.data(), extension.size())] = count;
    nb::list files;
    for (const auto& path : passed.paths) files.append(py_path(path));
    nb::list passed_by;
    for (const auto& entry : passed.by_reason)
        passed_by.append(nb::make_tuple(py_path(entry.path), nb::str(entry.reason.data(), entry.reason.size())));
    nb::dict out;
    out["total"] = passed.total;
    out["by_extension"] = by_extension;
    out["files"] = files;
    out["passed_by"] = passed_by;
    return out;
}

// Owns the core report through a shared_ptr, so an EnteredReport can hold it too. Entering keeps
// that EnteredReport alive until __exit__, and the hooks below act on
// ingest::reports_of_this_thread().
class PyIngestReport {
public:
    PyIngestReport(bool progress, bool log_files_without_text) {
        ingest::ConsoleOptions console;
        console.progress = progress;
        console.log_files_without_text = log_files_without_text;
        if (progress) {
            long columns = nb::cast<long>(
                nb::module_::import_("shutil").attr("get_terminal_size")().attr("columns"));
            // A terminal of 20 columns or fewer keeps the default width. Otherwise one column is
            // left free, so with 80 columns the line is 79 wide and never fills the last column.
            if (columns > 20) console.width = static_cast<std::size_t>(columns - 1);
        }
        report_ = std::make_shared<IngestReport>(console);
    }

    PyIngestReport& enter() {
        // A second __enter__ while entered reuses the existing entry instead of stacking another.
        if (!entered_) entered_ = std::make_unique<ingest::EnteredReport>(report_, false);
        return *this;
    }

    void exit(nb::args) {
        entered_.reset();
        // Runs whether or not the block raised, since the exception arguments are ignored. It
        // returns None, so an exception still propagates. A progress line still on screen is
        // erased so later output starts clean.
        if (report_->set_drawn(false)) write_stderr("\r\x1b[K");
    }

    std::size_t files_done() const { return report_->snapshot().done; }
    std::size_t files_expected() const { return report_->snapshot().expected; }
    nb::list files_without_text() const { return files_without_text_of(*report_); }
    nb::list files_read_in_part() const { return files_read_in_part_of(*report_); }
    nb::dict files_passed_over() const { return passed_over_of(*report_); }
    std::string passed_over_summary() const { return ingest::passed_over_summary(report_->files_passed_over()); }

private:
    std::shared_ptr<IngestReport> report_;
    std::unique_ptr<ingest::EnteredReport> entered_;
};

}  // namespace

void report_expect(std::size_t files) {
    // Every report entered on this thread adds the files found, so nested reports all count them.
    for (auto& report : ingest::reports_of_this_thread()) report->expect(files);
}

void report_starting(const std::string& bytes) {
    // The path is turned into text once, before it is shared by every report.
    const std::string path = names::name_text(bytes);
    for (auto& report : ingest::reports_of_this_thread()) {
        report->starting(path);
        draw(*report);
    }
}

void report_passed_over(const std::string& root_bytes, const std::vector<std::string>& bytes) {
    // An empty list produces no log line, not even a summary of zero files.
    if (bytes.empty()) return;
    const std::string root = names::name_text(root_bytes);
    std::vector<std::string> paths;
    for (const auto& path : bytes) paths.push_back(names::name_text(path));
    for (auto& report : ingest::reports_of_this_thread()) {
        report->passed_over(paths);
        if (!report->console().log_files_without_text) continue;
        // A throwaway report gathers only this walk's paths, so the log line counts this walk
        // while the entered report keeps the running total.
        IngestReport walk;  // the log line tells of this walk alone
        walk.passed_over(paths);
        // Any progress line on screen is erased first so the log line does not run into it. The
        // next draw puts it back below.
        bool drawn = report->set_drawn(false);
        write_stderr((drawn ? "\r\x1b[K" : "") + ingest::passed_over_summary(walk.files_passed_over()) + " (in " +
                     root + ")\n");
    }
}

void report_passed_by(const std::vector<store::SkippedPath>& entries) {
    if (entries.empty()) return;
    // Unlike report_passed_over, the entries reach every report even when logging is off; only the
    // log line depends on the option.
    for (auto& report : ingest::reports_of_this_thread()) {
        IngestReport walk;  // the log line tells of this walk alone
        for (const auto& entry : entries) {
            const std::string path = names::name_text(entry.path);
            report->passed_by(path, entry.reason);
            walk.passed_by(path, entry.reason);
        }
        if (!report->console().log_files_without_text) continue;
        bool drawn = report->set_drawn(false);
        write_stderr((drawn ? "\r\x1b[K" : "") + ingest::passed_over_summary(walk.files_passed_over()) + "\n");
    }
}

void report_finished(const std::string& bytes, const std::optional<std::string>& no_text_reason,
                     const std::optional<std::string>& left_out) {
    const std::string path = names::name_text(bytes);
    for (auto& report : ingest::reports_of_this_thread()) {
        report->finished(path, no_text_reason, left_out);
        // When both a reason and a left-out part are given, the log line tells only of the missing
        // text.
        if ((no_text_reason || left_out) && report->console().log_files_without_text) {
            bool drawn = report->set_drawn(false);
            write_stderr((drawn ? "\r\x1b[K" : "") +
                         (no_text_reason ? "no text from " + path + ": " + *no_text_reason
                                         : "part of " + path + " left out: " + *left_out) +
                         "\n");
        }
        // When the last expected file finishes, the line ends with a newline and stays. Otherwise
        // the progress line is redrawn below any log line just written.
        if (!end_line_when_all_read(*report)) draw(*report);
    }
}

void register_report(nb::module_& m) {
    nb::class_<PyIngestReport>(m, "IngestReport",
                               "Counts the files an ingestion reads while entered (`with`), keeps each file that "
                               "gave no text with its reason, and can draw a progress line on standard error.")
        .def(nb::init<bool, bool>(), "progress"_a = false, "log_files_without_text"_a = false)
        .def("__enter__", &PyIngestReport::enter, nb::rv_policy::reference)
        .def("__exit__", &PyIngestReport::exit)
        .def_prop_ro("files_done", &PyIngestReport::files_done, "Files read so far.")
        .def_prop_ro("files_expected", &PyIngestReport::files_expected, "Files found to read so far.")
        .def_prop_ro("files_without_text", &PyIngestReport::files_without_text,
                     "(path, reason) of every file that gave no text, in reading order.")
        .def_prop_ro("files_read_in_part", &PyIngestReport::files_read_in_part,
                     "(path, what was left out) of every file whose reader left part of it out (a cap, a "
                     "damaged member), in reading order.")
        .def_prop_ro("files_passed_over", &PyIngestReport::files_passed_over,
                     "Files passed over because no reader takes their extension: {'total', 'by_extension' "
                     "(most first), 'files' (the first 100 paths)}, and 'passed_by': (path, reason) of the first 100 "
                     "passed over for a reason of their own (a data directory, a link to a file outside the folder).")
        .def_prop_ro("passed_over_summary", &PyIngestReport::passed_over_summary,
                     "One line on what was passed over: files grouped by extension, then the rest with their reasons; "
                     "empty when nothing was.");
}

}  // namespace vexo::chunker_binding
