// One GET of a web address: http and https only (for the address and for every redirect, so a
// URL can never reach a local file or another protocol), a bounded number of redirects, limits
// on connecting and on any stretch without data, and no header of ours but the user agent.
// The body and the headers go to the caller's callbacks as they arrive.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace vexo::web {

struct GetOptions {
    std::string url;
    std::string user_agent;
    long max_redirects = 20;
    long connect_ms = 30000;
    long stall_seconds = 60;  // abandoned after this long without a byte
    long total_ms = 0;        // 0: no limit on the whole transfer
    std::uint64_t max_declared_bytes = 0;  // 0: any Content-Length is accepted
    // Undo a content encoding the server applied (gzip, deflate, br, zstd), without asking for
    // one; a body in an encoding that cannot be undone ends the transfer (result BadEncoding).
    // The body callback then sees the decoded bytes, so its limits hold for what was inflated.
    bool decode_content = false;
    // Asked a few times a second while the transfer runs; true ends it (result Interrupted).
    std::function<bool()> stop_requested;
};

struct GetOutcome {
    enum Result { Ok, HttpError, TimedOut, TooLarge, Stopped, Failed, BadEncoding, Interrupted };
    Result result = Ok;
    long status = 0;          // the last response's status code
    long redirects = 0;
    std::string final_url;    // after redirects
    std::string error;        // the client's own message when result is not Ok
};

struct Receiver {
    // Each piece of the body; false stops the transfer (result Stopped).
    std::function<bool(std::string_view data)> body;
    // A response begins (the first, or one after a redirect): forget the headers seen so far.
    std::function<void()> response_start;
    // One header of the current response: the name lower-cased, both sides trimmed.
    std::function<void(std::string_view name, std::string_view value)> header;
};

// An exception thrown by a callback stops the transfer and is rethrown here as it was. Throws
// std::runtime_error when no client can be started.
GetOutcome get(const GetOptions& options, const Receiver& receiver);

}  // namespace vexo::web
