// Downloading the built-in model file over HTTP: streamed to a temporary file beside the model and
// installed by rename only when the body is whole and verified, so a failed download never
// replaces or damages a model file that is already there.
#pragma once

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>

namespace vexo::llm {

// Largest piece handed to the file and to the progress callback at once.
inline constexpr std::size_t DOWNLOAD_BLOCK_BYTES = 1048576;
inline constexpr const char* DOWNLOAD_USER_AGENT = "VEXO-Retrieval/0.2.2";

struct DownloadRequest {
    std::string url;
    std::string model_path;
    // Expected SHA-256 (hex); empty means "trust the digest the server advertises, if any".
    std::string pinned_sha256;
    long connect_timeout_seconds = 30;
    // A transfer that delivers nothing for this long is abandoned (a server that never answers,
    // or one that stalls mid-body).
    long stall_timeout_seconds = 60;
};

struct DownloadHooks {
    // Console text, written as given (no line end added); flush=true for the progress redraw.
    std::function<void(const std::string& text, bool flush)> write;
    // The caller's progress callback (bytes so far, total); empty draws the progress line instead.
    std::function<void(std::uint64_t received, std::uint64_t total)> on_progress;
};

class DownloadError : public std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Another download of the same file holds the temporary file.
class DownloadBusy : public DownloadError {
    using DownloadError::DownloadError;
};

// The model path with its last extension replaced by ".tmp".
std::string temporary_path_for(const std::string& model_path);
// "\r  [███░░░] 50.0% (500/1000 MB)": the redrawn progress text for one block.
std::string progress_text(std::uint64_t received, std::uint64_t total);
// The five-line message of a failed download (no line end at its close).
std::string failure_message(const std::string& error, const std::string& url, const std::string& model_path);
// A SHA-256 digest out of an ETag-like header value ("\"abc…\"", W/"abc…"), or "" when the value
// is not a 64-digit hex digest (an MD5 ETag, say).
std::string digest_from_etag(const std::string& header_value);

// Streams url into the temporary file, verifies it and renames it onto the model path. Throws
// DownloadError with the reason; the temporary file is gone afterwards on every failure.
void http_download(const DownloadRequest& request, const DownloadHooks& hooks);

}  // namespace vexo::llm
