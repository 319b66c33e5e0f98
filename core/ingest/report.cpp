#include "ingest/report.hpp"

#include "common/terminal_text.hpp"
#include "common/text.hpp"
#include "common/path_text.hpp"
#include "readers/context.hpp"

#include <algorithm>
#include <utility>

namespace vexo::ingest {

IngestReport::IngestReport(ConsoleOptions console)
    : console_(console), started_(Clock::now()), last_progress_(started_) {}

bool IngestReport::set_drawn(bool drawn) {
    std::lock_guard lock(mutex_);
    return std::exchange(drawn_, drawn);
}

void IngestReport::expect(std::size_t files) {
    std::lock_guard lock(mutex_);
    expected_ += files;
}

void IngestReport::starting(const std::string& path) {
    std::lock_guard lock(mutex_);
    current_ = path;
}

void IngestReport::finished(const std::string& path, std::optional<std::string> no_text_reason,
                            std::optional<std::string> left_out) {
    std::lock_guard lock(mutex_);
    ++done_;
    if (done_ > expected_) expected_ = done_;
    if (no_text_reason) without_text_.push_back({path, std::move(*no_text_reason)});
    if (left_out) read_in_part_.push_back({path, std::move(*left_out)});
}

void IngestReport::passed_over(const std::vector<std::string>& paths) {
    std::lock_guard lock(mutex_);
    for (const auto& path : paths) {
        ++passed_over_;
        ++passed_over_by_extension_[extension_kind(path)];
        if (passed_over_paths_.size() < PASSED_OVER_LISTED) passed_over_paths_.push_back(path);
    }
}

void IngestReport::passed_by(const std::string& path, const std::string& reason) {
    std::lock_guard lock(mutex_);
    ++passed_by_;
    if (passed_by_listed_.size() < PASSED_OVER_LISTED) passed_by_listed_.push_back({path, reason});
}

ProgressSnapshot IngestReport::snapshot() const {
    std::lock_guard lock(mutex_);
    double seconds = std::chrono::duration<double>(Clock::now() - started_).count();
    return {done_, expected_, current_, seconds, passed_over_};
}

PassedOver IngestReport::files_passed_over() const {
    std::lock_guard lock(mutex_);
    PassedOver out{passed_over_, {passed_over_by_extension_.begin(), passed_over_by_extension_.end()},
                   passed_over_paths_, passed_by_, passed_by_listed_};
    // Most first; equal counts in name order (the map's), so the order never depends on the walk.
    std::stable_sort(out.by_extension.begin(), out.by_extension.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
    return out;
}

std::vector<FileWithoutText> IngestReport::files_without_text() const {
    std::lock_guard lock(mutex_);
    return without_text_;
}

std::vector<FileReadInPart> IngestReport::files_read_in_part() const {
    std::lock_guard lock(mutex_);
    return read_in_part_;
}

bool IngestReport::progress_due(std::chrono::milliseconds interval) {
    std::lock_guard lock(mutex_);
    auto now = Clock::now();
    if (shown_ && now - last_progress_ < interval) return false;
    shown_ = true;
    last_progress_ = now;
    return true;
}

namespace {

struct Entry {
    std::shared_ptr<IngestReport> report;
    std::optional<std::thread::id> thread;
};

std::mutex g_entered_mutex;
std::vector<Entry> g_entered;

}  // namespace

EnteredReport::EnteredReport(std::shared_ptr<IngestReport> report, bool this_thread_only) : report_(report) {
    std::optional<std::thread::id> thread;
    if (this_thread_only) thread = std::this_thread::get_id();
    std::lock_guard lock(g_entered_mutex);
    g_entered.push_back({std::move(report), thread});
}

EnteredReport::~EnteredReport() {
    std::lock_guard lock(g_entered_mutex);
    std::erase_if(g_entered, [&](const Entry& e) { return e.report == report_; });
}

std::vector<std::shared_ptr<IngestReport>> reports_of_this_thread() {
    auto me = std::this_thread::get_id();
    std::vector<std::shared_ptr<IngestReport>> out;
    std::lock_guard lock(g_entered_mutex);
    for (const auto& e : g_entered)
        if (!e.thread || *e.thread == me) out.push_back(e.report);
    return out;
}

bool is_status_label(std::string_view label) {
    if (label.starts_with("needs: ")) return true;
    if (label.find("_error") != std::string_view::npos) return true;
    if (label.ends_with("_empty")) return true;
    return label == "unsupported" || label == "ocr_no_text";
}

std::string no_text_reason(std::string_view label) {
    // A caller's own reader may return any label: it is bounded here as the readers bound theirs.
    const std::string bounded = readers::bounded_label(std::string(label));
    if (is_status_label(bounded)) return bounded;
    return "no text (read as " + bounded + ")";
}

std::optional<std::string> left_out_note(std::string_view label) {
    const std::string bounded = readers::bounded_label(std::string(label));
    // Text with a status label is a read cut at a deadline or work limit, which keeps its parts.
    if (is_status_label(bounded)) return "the rest (" + bounded + ")";
    std::size_t at = bounded.find(readers::kLeftOutNote);
    if (at == std::string::npos) return std::nullopt;
    return bounded.substr(at + readers::kLeftOutNote.size());
}

std::string extension_kind(std::string_view path) {
    std::string extension = path_text::lower_extension(path_text::base_name(path));
    return extension.empty() ? NO_EXTENSION : extension;
}

namespace {

std::string by_extension_summary(const PassedOver& passed, std::size_t kinds) {
    std::string line = text::format_thousands(static_cast<long long>(passed.total)) +
                       (passed.total == 1 ? " file" : " files") + " passed over, no reader for: ";
    for (std::size_t i = 0; i < passed.by_extension.size(); ++i) {
        if (i == kinds) return line + ", ...";
        if (i) line += ", ";
        line += passed.by_extension[i].first + " " +
                text::format_thousands(static_cast<long long>(passed.by_extension[i].second));
    }
    return line;
}

std::string by_reason_summary(const PassedOver& passed, std::size_t named) {
    std::string line = text::format_thousands(static_cast<long long>(passed.by_reason_total)) + " passed over: ";
    for (std::size_t i = 0; i < passed.by_reason.size(); ++i) {
        if (i == named) return line + ", ...";
        if (i) line += ", ";
        line += passed.by_reason[i].path + " (" + passed.by_reason[i].reason + ")";
    }
    return passed.by_reason.size() < passed.by_reason_total ? line + ", ..." : line;
}

}  // namespace

std::string passed_over_summary(const PassedOver& passed, std::size_t kinds) {
    std::vector<std::string> parts;
    if (passed.total) parts.push_back(by_extension_summary(passed, kinds));
    if (passed.by_reason_total) parts.push_back(by_reason_summary(passed, kinds));
    return text::join(parts, "; ");
}

namespace {

std::size_t code_points(std::string_view s) {
    std::size_t n = 0;
    for (unsigned char c : s)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

// The last `keep` code points of s, behind "...".
std::string tail(std::string_view s, std::size_t keep) {
    std::size_t total = code_points(s);
    if (total <= keep) return std::string(s);
    if (keep <= 3) return std::string(keep, '.');
    std::size_t skip = total - (keep - 3), seen = 0, i = 0;
    for (; i < s.size(); ++i) {
        if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
            if (seen == skip) break;
            ++seen;
        }
    }
    return "..." + std::string(s.substr(i));
}

}  // namespace

std::string progress_line(const ProgressSnapshot& snapshot, std::size_t width) {
    double rate = snapshot.seconds > 0 ? static_cast<double>(snapshot.done) / snapshot.seconds : 0.0;
    std::string line = text::format_thousands(static_cast<long long>(snapshot.done)) + "/" +
                       text::format_thousands(static_cast<long long>(snapshot.expected)) + " files  " +
                       text::format_fixed(rate, 1) + " files/s";
    if (snapshot.passed_over)
        line += "  " + text::format_thousands(static_cast<long long>(snapshot.passed_over)) + " passed over";
    std::size_t used = code_points(line);
    if (!snapshot.current.empty() && used + 2 < width)
        line += "  " + tail(text::shown_on_terminal(snapshot.current), width - used - 2);
    return line;
}

}  // namespace vexo::ingest
