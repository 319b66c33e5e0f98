// Ingestion: a folder, a file, a repository or a site turned into the chunk records the corpus
// store keeps.
//
// How it fits together:
// - The chunker (bindings/chunker) places each path (store/place.hpp), reads each file through
//   the readers (its text and the reader's label), and cuts the text into chunks here
//   (chunking.hpp: about 500 words at paragraph ends, 75 overlapping, and a "[Context: ...]" line
//   of the proper names the chunks just before held).
//   It gives records; the store decides what to write: a path's records replace its files' rows
//   whole (store/file_rows.hpp), and each file read gets a stamp (store/file_stamps.hpp), so the
//   next ingest of the path reads only the files its stamps no longer vouch for.
// - Which files a folder gives is the store's walk's decision (store/folder_walk.hpp), the same
//   for the ingest and the change check: selected extensions only, no dot folders and no skipped names, a link to a file
//   inside the folder taken as that file, a data directory passed by whole; what it passed over,
//   and why, is said.
// - A repository is cloned shallowly into a folder of its own (below) and ingested as a folder; a
//   site's pages come from the crawler (crawl/).
// - What a run did is its IngestReport (report.hpp): files found and read, each file without text
//   with the reader's reason, what was passed over, and the progress line.
//
// A record: doc id "<file_hash of the file's place>:<title>:<chunk number>", title (the file's
// name as text), text, source_file (the place), line (the chunk's first line), source_name.
//
// Invariants, and why:
// - Paths are the file system's bytes, never decoded on the way: a name the system can open is
//   read whatever its encoding, and shown and kept as its text (a stray byte as \xNN).
// - Doc ids and source_file come from the file's place, never from the path as typed, so every
//   spelling of one file gives the same rows and two places never share one.
// - Offsets count code points, as the host counts characters: chunking works on u32 strings.
// - Nothing here writes the store, and the gateway chunks every path of a call before it writes
//   any, so a call whose reading fails has stored nothing.
// - A clone uses no local path and runs no command as its transport, checks out nothing past its
//   bounds, and a failed or refused clone leaves nothing of itself.
//
// This header: the path hash of document ids and shallow repository clones. Paths are byte
// strings as the file system gives them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>


namespace vexo::ingest {

// First 8 hex digits of the MD5 of the path's UTF-8 bytes.
std::string file_hash(std::string_view path_utf8);

// The folder name a clone of git_url gets: the last "/" piece of the URL without trailing "/",
// without a ".git" ending.
std::string repository_name(std::string_view git_url);
// Throws std::invalid_argument for a URL that git would read as an option.
void check_repository_url(std::string_view git_url);
// Throws std::invalid_argument for a folder name that is empty, "." or "..".
void check_repository_name(std::string_view name, std::string_view git_url);

// The folder a clone of git_url gets inside a clone base: the repository name, "-" and the first
// 8 hex digits of the MD5 of the whole URL, so two repositories of one name never share a clone.
std::string clone_folder_name(std::string_view git_url);

// The only transports git may use for a clone, whatever the user's git configuration says:
// never "file" (local paths) nor "ext" (runs a command).
inline constexpr const char* ALLOWED_GIT_PROTOCOLS[] = {"https", "http", "ssh", "git"};
// The command that clones git_url into dir with that protocol policy.
std::vector<std::string> clone_command(const std::string& git_url, const std::string& dir);

// `_repos` beside the package directory that holds module_file (symbolic links resolved),
// created when missing. Throws std::system_error when it cannot be created.
std::string repos_base_dir(const std::string& module_file);

struct CloneFailure {
    int status;
    std::vector<std::string> command;
    std::string out;
    std::string err;
    bool timed_out = false;
    std::string refusal;  // the repository passed a clone bound: why it was refused (git itself may have done well)
};

// What one clone may hold: its checked-out files by number and by their bytes together. What git
// downloads is bounded alike: no file it writes (its pack among them) may pass the bytes bound by
// more than an eighth and 1 MiB, the room a repository's own records (trees, commit) take.
struct CloneBounds {
    std::uint64_t max_files = 100'000;
    std::uint64_t max_bytes = 1ULL << 30;
};
std::uint64_t clone_write_limit(const CloneBounds& bounds);

// git's own words for a failed clone, as one line: its "fatal:" and "error:" lines (else its last
// line), then the exit status. The command line, which the user did not type, stays out.
std::string clone_failure_message(int status, std::string_view git_errors);

// Clones git_url with history depth 1 into clone_dir. A folder that an earlier clone of the same
// URL made is cloned afresh and swapped in whole, so ingesting again sees the repository as it is
// now; any other existing folder is used as it stands. The files are checked out only once the
// repository's listing shows them within `bounds`. git gets timeout_seconds (0: no limit) for all
// of it before its process group is killed. Returns the failure when git exits non-zero or times
// out, or the refusal when the repository passes a bound; then nothing of the fresh clone is left.
// Throws std::system_error when git cannot be started.
std::optional<CloneFailure> clone_repository(const std::string& git_url, const std::string& clone_dir,
                                             double timeout_seconds = 0, const CloneBounds& bounds = {});

}  // namespace vexo::ingest
