// One page or file fetched over HTTP(S): a GET with the crawler's user agent as its only header
// of its own, redirects followed (http and https only, at most 20), a content encoding the server
// applied undone (none is asked for), the body held up to a hard limit on its decoded size, a time
// limit on connecting and on every stretch without data, and one on the whole fetch.
#pragma once

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>

namespace vexo::crawl {

inline constexpr const char* kCrawlerVersion = "0.3";
inline constexpr const char* kUserAgent = "VEXO/0.3";
inline constexpr std::size_t kMaxBodyBytes = 52428800;
inline constexpr long kMaxRedirects = 20;
// The whole fetch may take this many times the time-out (30 s gives 120 s): a server that
// drip-feeds its body is given up then.
inline constexpr long kTotalTimeouts = 4;

struct FetchResult {
    std::string body;
    std::string content_type;  // the final response's first Content-Type, "" when it has none
    std::string final_url;
};

class FetchError : public std::runtime_error {
public:
    enum Kind { Network, Timeout, HttpStatus, TooLarge, BadUrl, BadEncoding };
    FetchError(Kind kind, const std::string& message, long status = 0)
        : std::runtime_error(message), kind(kind), status(status) {}
    Kind kind;
    long status;
};

// The caller asked the fetch (or the read of what it fetched) to stop, an interrupt: no ordinary
// failure, so nothing that catches errors (std::exception) holds it up.
struct FetchInterrupted {};

// Throws FetchError, or FetchInterrupted when stop_requested answers true (asked a few times a
// second). A body over max_bytes is refused ("Response exceeds 50 MB limit") as soon as it is
// known: from its Content-Length, or when the bytes read (decoded) pass the limit.
FetchResult fetch_url(const std::string& url, double timeout_seconds, std::size_t max_bytes = kMaxBodyBytes,
                      const std::function<bool()>& stop_requested = {});

}  // namespace vexo::crawl
