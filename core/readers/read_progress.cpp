/*
 * Forwards each report to one process-wide watcher, doing nothing while none is installed, and
 * holds the worker's scratch folder name.
 */
#include "readers/read_progress.hpp"

#include <atomic>

namespace vexo::readers::progress {

namespace {
// Release on store, acquire on load: a report sees the watcher fully built.
std::atomic<Watcher*> g_watcher{nullptr};
std::string g_scratch;  // set once by a worker before any read
}  // namespace

void watch(Watcher* watcher) { g_watcher.store(watcher, std::memory_order_release); }

void part_done(std::uint64_t done, std::uint64_t total, std::string_view unit, std::string_view text) {
    if (Watcher* w = g_watcher.load(std::memory_order_acquire)) w->part_done(done, total, unit, text);
}

void still_moving() {
    if (Watcher* w = g_watcher.load(std::memory_order_acquire)) w->still_moving();
}

void set_scratch_folder(std::string folder) { g_scratch = std::move(folder); }
const std::string& scratch_folder() { return g_scratch; }

}  // namespace vexo::readers::progress
