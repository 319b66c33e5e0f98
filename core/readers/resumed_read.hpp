// A read that its worker's death cut short, run again from where it stopped. A reader whose parts
// stand on their own (a mailbox's messages) reports each part as it finishes; when the worker dies
// inside one part (a signal in a library, or the memory limit), the read runs again passing over
// the parts already reported and the one it died in, so that one bad part costs only itself.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "readers/read_worker.hpp"

namespace vexo::readers {

// At most this many runs after the first: a file of many bad parts ends with the crash's label.
constexpr int kMaxResumes = 16;

// `run_once(skip)` runs the read passing over its first `skip` parts (none: no worker could be
// started; then the read runs in no worker at all). The outcome returned holds the text of every
// run, joined with `separator`.
std::optional<WorkerOutcome> read_resuming(const std::function<std::optional<WorkerOutcome>(std::uint64_t skip)>& run_once,
                                           std::string_view separator);

}  // namespace vexo::readers
