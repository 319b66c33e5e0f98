// What the readers can read on this machine: the status of every extension, and the texts that
// the module prints when it is run as a script.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "readers/context.hpp"

namespace vexo::readers {

// Extension -> "supported", "supported (basic)", the OCR status or a "needs: ..." text, in
// report order (plain-text members, documents, pictures, ".zip"); ".ppt" has no reader and
// no entry.
std::vector<std::pair<std::string, std::string>> supported_formats(const Flags& flags);

// The "--formats" listing: ready extensions in code-point order, then those that need something.
std::string format_listing(std::vector<std::pair<std::string, std::string>> formats);
// What reading one file gave, after its "Reading: " line: its label, length and the first 500
// characters.
std::string reading_report(const ReadResult& result);
std::string script_usage();

// The "needs: ..." labels of the readers whose hint is not one library's.
std::string legacy_word_needs_label();
std::string image_needs_label();

}  // namespace vexo::readers
