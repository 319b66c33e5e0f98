/*
 * Downloads a file over HTTP into a locked temporary file beside the target, and installs it by
 * rename only after checking it. http_download opens the TemporaryFile, then run_transfer feeds
 * web::get's response-start, header and body callbacks into a Transfer. The Transfer buffers the
 * body into 1 MiB blocks, and as each block is flushed it writes it to the descriptor, hashes it
 * with SHA-256 and reports progress. finish flushes the last block and yields the digest, and
 * verify checks the length, the digest and the size. Only then is the file synced, renamed onto
 * the model path and marked installed, so the TemporaryFile destructor leaves it alone.
 */
#include "llm/download.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>

#include "common/hex.hpp"
#include "common/web_get.hpp"
#include "llm/model_file.hpp"

namespace vexo::llm {

namespace {

std::string lower_ascii(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::string trim(const std::string& text) {
    std::size_t begin = text.find_first_not_of(" \t\r\n");
    if (begin == std::string::npos) return "";
    std::size_t end = text.find_last_not_of(" \t\r\n");
    return text.substr(begin, end - begin + 1);
}

// Accepts only a value that stoull consumes whole. "123" gives 123, while "12ab" stops after 2 of
// 4 characters, and "" or "abc" make stoull throw; all three end in the same DownloadError.
std::uint64_t content_length(std::string_view value) {
    try {
        std::size_t used = 0;
        unsigned long long parsed = std::stoull(std::string(value), &used);
        if (used == value.size()) return parsed;
    } catch (const std::exception&) {
    }
    throw DownloadError("invalid literal for Content-Length: '" + std::string(value) + "'");
}

std::string hex(const unsigned char* bytes, unsigned length) {
    return text::hex_of(std::string_view(reinterpret_cast<const char*>(bytes), length));
}


// One download in progress: the open temporary file, the digest so far and the block being filled.
class Transfer {
public:
    // The digest context is created here and freed by the unique_ptr; a failed allocation or init
    // throws before any data arrives. hooks_ is held by reference, so the hooks must outlive the
    // Transfer.
    Transfer(const DownloadHooks& hooks, int fd) : hooks_(hooks), fd_(fd), digest_(EVP_MD_CTX_new(), EVP_MD_CTX_free) {
        if (!digest_ || EVP_DigestInit_ex(digest_.get(), EVP_sha256(), nullptr) != 1)
            throw DownloadError("cannot start SHA-256");
        block_.reserve(DOWNLOAD_BLOCK_BYTES);
    }

    // The body as it arrives, in blocks of at most 1 MiB to the file, the digest and the progress.
    void take(std::string_view data) {
        while (!data.empty()) {
            // Fills the block only up to DOWNLOAD_BLOCK_BYTES. With 1,000,000 bytes held and
            // 100,000 arriving, 48,576 complete the block and are flushed, and the remaining
            // 51,424 start the next one.
            std::size_t piece = std::min(DOWNLOAD_BLOCK_BYTES - block_.size(), data.size());
            block_.append(data.substr(0, piece));
            data.remove_prefix(piece);
            if (block_.size() == DOWNLOAD_BLOCK_BYTES) flush_block();
        }
    }

    void response_start() {  // after a redirect, only the last response's headers count
        total_ = 0;
        has_total_ = false;
        advertised_digest_.clear();
        linked_digest_seen_ = false;
    }

    // Matches only lowercase names. An x-linked-etag digest wins over an etag one whichever comes
    // first: it overwrites an earlier etag value, and once it is seen, later etag headers are
    // ignored. A value that is not a SHA-256 digest leaves the advertised digest empty.
    void header(std::string_view name, std::string_view value) {
        if (name == "content-length") {
            total_ = content_length(value);
            has_total_ = true;
        } else if (name == "x-linked-etag") {
            advertised_digest_ = digest_from_etag(std::string(value));
            linked_digest_seen_ = true;
        } else if (name == "etag" && !linked_digest_seen_) {
            advertised_digest_ = digest_from_etag(std::string(value));
        }
    }

    // Writes what is still held and returns the body's SHA-256.
    std::string finish() {
        // The tail of the body, shorter than a full block, is written and hashed only here, so
        // received() counts the whole body only after finish.
        flush_block();
        unsigned char out[EVP_MAX_MD_SIZE];
        unsigned length = 0;
        EVP_DigestFinal_ex(digest_.get(), out, &length);
        return hex(out, length);
    }

    std::uint64_t received() const { return received_; }
    std::uint64_t total() const { return total_; }
    bool has_total() const { return has_total_; }
    const std::string& advertised_digest() const { return advertised_digest_; }
private:
    // Writes the whole block, resuming after short writes and retrying on EINTR, and only then
    // hashes and counts it, so the digest and received_ cover exactly the bytes written. Progress
    // goes to on_progress when it is set, with a total of 0 when no Content-Length came. Otherwise
    // the bar is drawn only when a total is known, which keeps progress_text from dividing by
    // zero.
    void flush_block() {
        if (block_.empty()) return;
        const char* at = block_.data();
        std::size_t left = block_.size();
        while (left) {
            ssize_t written = ::write(fd_, at, left);
            if (written < 0) {
                if (errno == EINTR) continue;
                throw DownloadError(std::string("cannot write the temporary file: ") + std::strerror(errno));
            }
            at += written;
            left -= static_cast<std::size_t>(written);
        }
        EVP_DigestUpdate(digest_.get(), block_.data(), block_.size());
        received_ += block_.size();
        block_.clear();
        if (hooks_.on_progress)
            hooks_.on_progress(received_, total_);
        else if (total_ > 0 && hooks_.write)
            hooks_.write(progress_text(received_, total_), true);
    }

    const DownloadHooks& hooks_;
    int fd_;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> digest_{nullptr, EVP_MD_CTX_free};
    std::string block_;
    std::uint64_t received_ = 0;
    std::uint64_t total_ = 0;
    bool has_total_ = false;
    bool linked_digest_seen_ = false;
    std::string advertised_digest_;
};

// Holds the temporary file open and locked; removes it unless released after a successful rename.
class TemporaryFile {
public:
    // Opens without O_TRUNC and truncates only after taking the exclusive lock. A second opener
    // that finds the lock held therefore leaves the running download's bytes untouched. The file
    // is created with mode 0600.
    explicit TemporaryFile(std::string path) : path_(std::move(path)) {
        fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        if (fd_ < 0) throw DownloadError("cannot open " + path_ + ": " + std::strerror(errno));
        // One fixed temporary name per user: a second download at the same time must not share it.
        if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
            ::close(fd_);
            fd_ = -1;
            throw DownloadBusy("another download of the model is running (" + path_ + " is locked)");
        }
        if (::ftruncate(fd_, 0) != 0) throw DownloadError("cannot truncate " + path_ + ": " + std::strerror(errno));
    }
    ~TemporaryFile() {
        if (fd_ >= 0) {
            // A file that was not installed is unlinked. After a successful rename the temporary
            // name no longer exists, and installed_ skips the unlink.
            if (!installed_) ::unlink(path_.c_str());
            ::close(fd_);
        }
    }
    int fd() const { return fd_; }
    void sync() {
        if (::fsync(fd_) != 0) throw DownloadError(std::string("cannot write the temporary file: ") + std::strerror(errno));
    }
    void installed() { installed_ = true; }

private:
    std::string path_;
    int fd_ = -1;
    bool installed_ = false;
};

std::string fixed_decimals(double value, int decimals) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.*f", decimals, value);
    return buffer;
}

// The connect limit goes to web::get in milliseconds, so 30 seconds become 30000. Any
// std::runtime_error escaping web::get becomes a DownloadError with the same text. An HTTP error
// is reported by its status number, and any other non-Ok result by web::get's own error text.
void run_transfer(const DownloadRequest& request, Transfer& transfer) {
    web::GetOptions options;
    options.url = request.url;
    options.user_agent = DOWNLOAD_USER_AGENT;
    options.connect_ms = request.connect_timeout_seconds * 1000;
    options.stall_seconds = request.stall_timeout_seconds;
    web::GetOutcome outcome;
    try {
        outcome = web::get(options, {[&](std::string_view data) { transfer.take(data); return true; },
                                     [&] { transfer.response_start(); },
                                     [&](std::string_view name, std::string_view value) { transfer.header(name, value); }});
    } catch (const std::runtime_error& error) {
        throw DownloadError(error.what());
    }
    if (outcome.result == web::GetOutcome::HttpError) throw DownloadError("HTTP Error " + std::to_string(outcome.status));
    if (outcome.result != web::GetOutcome::Ok) throw DownloadError(outcome.error);
}

// The checks run in order: length, then digest, then size. The size floor uses the same strict
// comparison as model_file_present, so a file this lets through counts as present afterwards.
void verify(const DownloadRequest& request, const Transfer& transfer, const std::string& digest) {
    // Checked first, so a body shorter than its Content-Length is reported as incomplete rather
    // than as a checksum mismatch.
    if (transfer.has_total() && transfer.received() < transfer.total())
        throw DownloadError("incomplete download: received " + std::to_string(transfer.received()) +
                            " of " + std::to_string(transfer.total()) + " bytes");
    // A pinned digest takes precedence over the advertised one and is compared in lower case. When
    // neither exists, the digest is not checked at all.
    std::string expected = lower_ascii(request.pinned_sha256.empty() ? transfer.advertised_digest()
                                                                      : request.pinned_sha256);
    if (!expected.empty() && expected != digest)
        throw DownloadError("checksum mismatch: expected SHA-256 " + expected + ", got " + digest);
    // An error page served with status 200 is not a model, whatever it is called.
    if (transfer.received() <= MIN_MODEL_BYTES)
        throw DownloadError("the downloaded file is too small to be the model (" +
                            std::to_string(transfer.received()) + " bytes)");
}

}  // namespace

// Only the last extension changes: "/m/qwen.gguf" becomes "/m/qwen.tmp", and a name without an
// extension gets ".tmp" appended.
std::string temporary_path_for(const std::string& model_path) {
    std::filesystem::path path(model_path);
    path.replace_extension(".tmp");
    return path.string();
}

// Expects a total above zero. For 500 MiB of 1000 MiB, pct is 50.0, floor(50 / 2) gives 25 full
// blocks and 25 light ones, and the sizes print as "500/1000 MB".
std::string progress_text(std::uint64_t received, std::uint64_t total) {
    double pct = static_cast<double>(received) / static_cast<double>(total) * 100.0;
    long filled = static_cast<long>(std::floor(pct / 2.0));
    std::string bar;
    for (long i = 0; i < filled; ++i) bar += "\u2588";
    for (long i = filled; i < 50; ++i) bar += "\u2591";
    // Python's {:.0f} rounds half to even, as printf's %.0f does under the default rounding mode.
    return "\r  [" + bar + "] " + fixed_decimals(pct, 1) + "% (" +
           fixed_decimals(static_cast<double>(received) / 1024 / 1024, 0) + "/" +
           fixed_decimals(static_cast<double>(total) / 1024 / 1024, 0) + " MB)";
}

std::string failure_message(const std::string& error, const std::string& url, const std::string& model_path) {
    return "Failed to download model: " + error + "\nYou can manually download it from:\n  " + url +
           "\nAnd place it at:\n  " + model_path;
}

// Trims, drops a leading "W/" and then one pair of surrounding quotes, and keeps the value,
// lowercased, only when exactly 64 hex digits remain; a 32-digit MD5 ETag gives "".
std::string digest_from_etag(const std::string& header_value) {
    std::string value = trim(header_value);
    if (value.rfind("W/", 0) == 0) value = value.substr(2);
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    if (value.size() != 64) return "";
    if (!std::all_of(value.begin(), value.end(), text::is_hex_digit)) return "";
    return lower_ascii(value);
}

// Order matters here. finish must precede verify so the last partial block is counted and hashed,
// and sync precedes rename so the installed file's data is on disk. installed() follows a
// successful rename, so every earlier throw leaves the destructor to unlink the temporary file.
void http_download(const DownloadRequest& request, const DownloadHooks& hooks) {
    TemporaryFile temporary(temporary_path_for(request.model_path));
    Transfer transfer(hooks, temporary.fd());
    run_transfer(request, transfer);
    std::string digest = transfer.finish();
    verify(request, transfer, digest);
    temporary.sync();
    std::error_code error;
    // The temporary path is recomputed from the model path and names the same file TemporaryFile
    // opened.
    std::filesystem::rename(temporary_path_for(request.model_path), request.model_path, error);
    if (error) throw DownloadError("cannot install the model file: " + error.message());
    temporary.installed();
}

}  // namespace vexo::llm
