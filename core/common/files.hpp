// File writes that a crash cannot leave half done.
#pragma once

#include <string>
#include <string_view>

namespace vexo::files {

// Writes data to a temporary file beside path, flushes it to disk and renames it over path, so
// readers see either the old file or the whole new one. Throws std::system_error on failure and
// leaves no temporary file behind.
void write_atomic(const std::string& path, std::string_view data);

}  // namespace vexo::files
