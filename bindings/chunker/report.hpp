// The chunker's hooks into the ingestion reports that are entered (chunker.IngestReport).
// Called with the GIL held; paths are file-system bytes.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include <nanobind/nanobind.h>

namespace vexo::chunker_binding {

void register_report(nanobind::module_& m);

void report_expect(std::size_t files);
void report_starting(const std::string& path);
void report_finished(const std::string& path, const std::optional<std::string>& no_text_reason);

}  // namespace vexo::chunker_binding
