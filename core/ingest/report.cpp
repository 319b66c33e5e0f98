#include "ingest/report.hpp"

#include "common/text.hpp"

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

void IngestReport::finished(const std::string& path, std::optional<std::string> no_text_reason) {
    std::lock_guard lock(mutex_);
    ++done_;
    if (done_ > expected_) expected_ = done_;
    if (no_text_reason) without_text_.push_back({path, std::move(*no_text_reason)});
}

ProgressSnapshot IngestReport::snapshot() const {
    std::lock_guard lock(mutex_);
    double seconds = std::chrono::duration<double>(Clock::now() - started_).count();
    return {done_, expected_, current_, seconds};
}

std::vector<FileWithoutText> IngestReport::files_without_text() const {
    std::lock_guard lock(mutex_);
    return without_text_;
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
    if (is_status_label(label)) return std::string(label);
    return "no text (read as " + std::string(label) + ")";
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
    std::size_t used = code_points(line);
    if (!snapshot.current.empty() && used + 2 < width) line += "  " + tail(snapshot.current, width - used - 2);
    return line;
}

}  // namespace vexo::ingest
