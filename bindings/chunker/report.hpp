// The chunker's hooks into the ingestion reports that are entered (chunker.IngestReport).
// Called with the GIL held; paths are file-system bytes, which the reports keep as names' text.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <nanobind/nanobind.h>

#include "store/folder_walk.hpp"

namespace vexo::chunker_binding {

void register_report(nanobind::module_& m);

void report_expect(std::size_t files);
void report_starting(const std::string& path);
// A walk of `root` passed over these files (no reader for their extension).
void report_passed_over(const std::string& root, const std::vector<std::string>& paths);
// A walk passed over these files and folders for a reason of their own.
void report_passed_by(const std::vector<store::SkippedPath>& entries);
void report_finished(const std::string& path, const std::optional<std::string>& no_text_reason,
                     const std::optional<std::string>& left_out = std::nullopt);

}  // namespace vexo::chunker_binding
