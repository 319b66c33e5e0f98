#include "readers/resumed_read.hpp"

#include <algorithm>
#include <string>

namespace vexo::readers {

namespace {

std::string joined(std::string first, std::string_view second, std::string_view separator) {
    if (first.empty()) return std::string(second);
    if (!second.empty()) first.append(separator).append(second);
    return first;
}

}  // namespace

std::optional<WorkerOutcome> read_resuming(const std::function<std::optional<WorkerOutcome>(std::uint64_t skip)>& run_once,
                                           std::string_view separator) {
    std::string earlier;  // the text of the runs that died before the last one
    std::optional<WorkerOutcome> outcome = run_once(0);
    std::uint64_t skip = 0;
    for (int resumes = 0; outcome && outcome->end == WorkerEnd::crashed && resumes < kMaxResumes; ++resumes) {
        skip = std::max(outcome->progress.done, skip) + 1;  // `done` counts from the file's first part
        std::optional<WorkerOutcome> next = run_once(skip);
        if (!next) break;  // no worker for the rest: the read ends with the death's label
        earlier = joined(std::move(earlier), outcome->progress.text, separator);
        outcome = std::move(next);
    }
    if (outcome) {
        std::string& text = outcome->end == WorkerEnd::finished ? outcome->result.text : outcome->progress.text;
        text = joined(std::move(earlier), text, separator);
    }
    return outcome;
}

}  // namespace vexo::readers
