// The extension sets, the suffix rule of file names, and the registry through which each reader
// family (one source file per family) announces its reader and the capability it was built with.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "readers/context.hpp"

namespace vexo::readers {

// Members are lower-case with their leading dot. No suffix is in two sets.
const std::vector<std::string_view>& text_extensions();
const std::vector<std::string_view>& document_extensions();
const std::vector<std::string_view>& image_extensions();
const std::vector<std::string_view>& archive_extensions();
// Every suffix a reader takes (the four sets above, in that order): what the ingest reads.
const std::vector<std::string_view>& all_extensions();
bool is_text_extension(std::string_view lower_suffix);
// The text suffixes of HTML files: read as text by what they declare, then reduced to their words.
bool is_html_extension(std::string_view lower_suffix);

// The suffix of the final path component, as written: from its last dot on, when that dot is
// neither the first nor the last character of the component; otherwise "".
std::string path_suffix(std::string_view path);
// The suffix without its dot, letters as written.
std::string suffix_label(std::string_view path);
// The suffix lower-cased as Python lower-cases text.
std::string lower_suffix(std::string_view path);

// The generation of the reader that reads a file of this name (its suffix): a release that changes
// what a reader gives raises its line in the table (extensions.cpp), and every stored file that
// reader read before is read again by the next ingest, refresh or watcher pass. Generation 1 is
// the release before stamps named their reader's generation.
int reader_generation(std::string_view path);

// One entry of the reader table: a reader and the suffixes it serves.
struct ReaderEntry {
    std::string name;  // the public name, e.g. "read_pdf"
    std::vector<std::string> suffixes;
    ReaderFunction function;
    // Parts that stand on their own, joined by this text: a read whose worker dies in one part is
    // run again after it (resumed_read.hpp), skipping ReadContext::skip_parts. Empty: never resumed.
    std::string resume_separator = {};
};

// The order of the reader table, whether or not each reader is built yet.
const std::vector<std::string_view>& reader_table_order();

// Readers and capability flags registered by the family sources when the library loads.
const std::vector<ReaderEntry>& registered_readers();
// Whether a capability flag (e.g. "HAS_DOCX") was built in; false when no family registered it.
bool capability(std::string_view flag);
// The "needs: ..." label of a capability that is missing: names the library and what to install.
std::string needs_label(std::string_view flag);

// A family source declares one static Registration; the registry lives in function-local
// statics, so registrations are safe whatever the order of static initialisation.
struct Registration {
    Registration(ReaderEntry entry);
    Registration(std::string flag, bool built_in, std::string needs = "");
};

}  // namespace vexo::readers
