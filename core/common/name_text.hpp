// A file's name as text. On disk a name is bytes, and not every name is UTF-8 (a Latin-1 `f\xe4hre.txt`
// copied from an old disk); whatever holds text (corpus.db's columns, sources.json, the JSON of
// the tools and the web, the command line's lines) holds the name in one reversible form:
//
//   - every well-formed UTF-8 character stands for itself, but `\`, which is written `\\`;
//   - every byte that is not part of one is written `\xNN` (two lowercase hex digits), as
//     Python's "backslashreplace" shows it.
//
// The form is valid UTF-8, and a name without a backslash or a stray byte is its own text. Since
// `\` itself is escaped, no real name can look like the escape of another: `a\x41.txt` on disk
// is `a\\x41.txt`, never `aA.txt`. `name_bytes` turns the text back into the bytes the system
// opens; a backslash that starts no escape (a text typed by hand) stands for itself.
//
// Where the form applies: a name becomes text where it leaves the file system (a walk, a real
// path, a path a caller gave) and goes back to bytes where the system is asked about it (open,
// stat, a listing). Everything between (records, rows, places, stamps, manifests, messages) holds
// the text.
#pragma once

#include <string>
#include <string_view>

namespace vexo::names {

// The text of a name given as the system's bytes.
std::string name_text(std::string_view bytes);
// The text of a name that becomes a label (a source named after its folder): as name_text, and the
// characters no name a caller gives may hold (text::name_refusals: controls and invisible
// characters) are written as their bytes' escapes too, so the label shows them instead of
// obeying or hiding them, and passes the name rule. name_bytes still gives back the bytes.
std::string label_text(std::string_view bytes);
// The system's bytes of a name's text.
std::string name_bytes(std::string_view text);

}  // namespace vexo::names
