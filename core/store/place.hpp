// What a path names. The rule, on every road (command line, tools, the web server's guard, the
// Python API):
//
// - A path text becomes its place once, at the call, from the working folder of the call, by the
//   operating system: the real path of what exists (links and ".." resolved as the system
//   resolves them, so `link/../x` is `x` beside the link's target, not beside the link). For what
//   does not exist, the real path of the longest part that does, followed by the rest with ".",
//   ".." and repeated slashes taken out: no link can hide in a part that does not exist.
// - The place is what is checked (the web server's allowed folders) and what is read and stored;
//   no other code rewrites or compares path texts, and a stored place is never resolved again.
// - An address (http, https) has the place address_place gives it: one text for every spelling
//   of one page, without user information.
// - A walk of a folder takes each file by its place: a link to a file inside the folder is that
//   file, met once. Links to folders are not entered, links to files outside the folder not taken.
// - A data directory of this system is never a document: every walk passes it by
//   (store/data_directory.hpp).
// - Names are the system's bytes: a name that is not UTF-8 is kept, compared and opened as its
//   bytes, and only shown escaped.
#pragma once

#include <string>
#include <vector>

namespace vexo::store {

// Whether a text is an address (http, https) rather than a path of this system.
bool is_address(const std::string& path);
// The place a path text names, by the rule above.
std::string place_of(const std::string& path);

// The absolute form of a path text from the working folder of the call, with ".", ".." and
// repeated or trailing slashes taken out, without asking the system: only for texts stored by
// older versions, which named themselves.
std::string normalised_absolute(const std::string& path);

inline constexpr const char* kUnplaced = "?";
// The place recorded for a text that older versions stored without one: an address has its
// address place, an absolute path stands for itself; a relative one is unplaced (kUnplaced followed by the text, which matches
// nothing but that same text).
std::string legacy_place(const std::string& text);

}  // namespace vexo::store
