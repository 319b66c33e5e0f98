// chunker.IngestReport: while a report is entered (a `with` block), every file that the chunker
// reads is counted in it, and every file that gives no text is kept with its reason. The
// progress line and the log lines go to sys.stderr: over MCP stdio, standard output carries
// the protocol.
#include "chunker/module.hpp"
#include "chunker/report.hpp"

#include <nanobind/stl/string.h>

#include "ingest/report.hpp"

#include <memory>
#include <mutex>
#include <vector>

namespace vexo::chunker_binding {

namespace {

using namespace nb::literals;

struct ActiveReport {
    ingest::IngestReport report;
    bool progress = false;                // redraw one progress line on standard error
    bool log_files_without_text = false;  // one line per file without text, as it happens
    std::size_t width = 79;
    bool drew = false;
};

// Reports entered and not yet left. Only C++ objects: nothing Python is held past the exit.
std::mutex g_active_mutex;
std::vector<std::shared_ptr<ActiveReport>> g_active;

std::vector<std::shared_ptr<ActiveReport>> active() {
    std::lock_guard lock(g_active_mutex);
    return g_active;
}

// Paths are file-system bytes: a name that is no UTF-8 is shown with replacement characters.
void write_stderr(const std::string& text) {
    nb::object line = nb::steal(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
    if (!line.is_valid()) throw nb::python_error();
    nb::object err = nb::module_::import_("sys").attr("stderr");
    err.attr("write")(line);
    err.attr("flush")();
}

void draw(ActiveReport& a) {
    if (!a.progress || !a.report.progress_due()) return;
    write_stderr("\r" + ingest::progress_line(a.report.snapshot(), a.width) + "\x1b[K");
    a.drew = true;
}

class PyIngestReport {
public:
    PyIngestReport(bool progress, bool log_files_without_text) : state_(std::make_shared<ActiveReport>()) {
        state_->progress = progress;
        state_->log_files_without_text = log_files_without_text;
        if (progress) {
            long columns = nb::cast<long>(
                nb::module_::import_("shutil").attr("get_terminal_size")().attr("columns"));
            if (columns > 20) state_->width = static_cast<std::size_t>(columns - 1);
        }
    }

    PyIngestReport& enter() {
        std::lock_guard lock(g_active_mutex);
        g_active.push_back(state_);
        return *this;
    }

    void exit(nb::args) {
        {
            std::lock_guard lock(g_active_mutex);
            std::erase(g_active, state_);
        }
        if (state_->drew) write_stderr("\r\x1b[K");
        state_->drew = false;
    }

    std::size_t files_done() const { return state_->report.snapshot().done; }
    std::size_t files_expected() const { return state_->report.snapshot().expected; }

    nb::list files_without_text() const {
        nb::list out;
        for (const auto& f : state_->report.files_without_text())
            out.append(nb::make_tuple(py_path(f.path), nb::str(f.reason.data(), f.reason.size())));
        return out;
    }

private:
    static nb::object py_path(const std::string& path) {
        return nb::module_::import_("os").attr("fsdecode")(nb::bytes(path.data(), path.size()));
    }

    std::shared_ptr<ActiveReport> state_;
};

}  // namespace

void report_expect(std::size_t files) {
    for (auto& a : active()) a->report.expect(files);
}

void report_starting(const std::string& path) {
    for (auto& a : active()) {
        a->report.starting(path);
        draw(*a);
    }
}

void report_finished(const std::string& path, const std::optional<std::string>& no_text_reason) {
    for (auto& a : active()) {
        a->report.finished(path, no_text_reason);
        if (no_text_reason && a->log_files_without_text)
            write_stderr((a->drew ? "\r\x1b[K" : "") + std::string("no text from ") + path + ": " + *no_text_reason + "\n");
        ingest::ProgressSnapshot now = a->report.snapshot();
        if (a->drew && now.done == now.expected) {
            // Every file found so far is read: the line stays as the record of the reading, and
            // what comes next (indexing) starts on a line of its own.
            now.current.clear();
            write_stderr("\r" + ingest::progress_line(now, a->width) + "\x1b[K\n");
            a->drew = false;
            continue;
        }
        draw(*a);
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
                     "(path, reason) of every file that gave no text, in reading order.");
}

}  // namespace vexo::chunker_binding
