#include "crawl/fetch.hpp"

#include <algorithm>

#include "common/web_get.hpp"
#include "common/url.hpp"

namespace vexo::crawl {

namespace {

std::string too_large_message(std::size_t max_bytes) {
    return "Response exceeds " + std::to_string(max_bytes / 1048576) + " MB limit";
}

// The body up to the limit, and the final response's first Content-Type.
struct Receiver {
    std::size_t max_bytes;
    std::string body;
    std::string content_type;
    std::string content_encoding;  // the final response's, for the reason a body cannot be read
    bool content_type_seen = false;
    bool too_large = false;

    bool take(std::string_view data) {
        if (body.size() + data.size() > max_bytes) {
            too_large = true;
            return false;  // stops the transfer: the body is never held past the limit
        }
        body.append(data);
        return true;
    }

    void response_start() {
        content_type.clear();
        content_encoding.clear();
        content_type_seen = false;
    }

    void header(std::string_view name, std::string_view value) {
        if (name == "content-encoding") content_encoding = std::string(value);
        if (name != "content-type" || content_type_seen) return;
        content_type = std::string(value);
        content_type_seen = true;
    }
};

std::string status_reason(long status) {
    switch (status) {
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 408: return "Request Timeout";
        case 410: return "Gone";
        case 429: return "Too Many Requests";
        case 500: return "Internal Server Error";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        default: return "Error";
    }
}

}  // namespace

FetchResult fetch_url(const std::string& address, double timeout_seconds, std::size_t max_bytes,
                      const std::function<bool()>& stop_requested) {
    url::UrlParts parts = url::split_url(address);
    // Checked before any connection: no other scheme may ever read a local file or reach
    // another service through a URL.
    if (parts.scheme != "http" && parts.scheme != "https")
        throw FetchError(FetchError::BadUrl, "unknown url type: " + address);
    if (parts.netloc.empty()) throw FetchError(FetchError::BadUrl, "no host given: " + address);
    web::GetOptions options;
    // The request a browser makes: a character outside ASCII goes as its escaped UTF-8 bytes.
    options.url = url::with_non_ascii_escaped(address);
    options.user_agent = kUserAgent;
    options.max_redirects = kMaxRedirects;
    options.connect_ms = timeout_seconds > 0 ? static_cast<long>(timeout_seconds * 1000) : 1;
    // A server that accepts and never answers, or stalls mid-body, is given up after the timeout;
    // one that trickles is bounded by the total limit.
    options.stall_seconds = std::max(1L, static_cast<long>(timeout_seconds + 0.999));
    options.total_ms = options.connect_ms * kTotalTimeouts;
    options.max_declared_bytes = max_bytes;
    options.decode_content = true;
    options.stop_requested = stop_requested;
    Receiver receiver{max_bytes};
    web::GetOutcome outcome;
    try {
        outcome = web::get(options, {[&](std::string_view data) { return receiver.take(data); },
                                     [&] { receiver.response_start(); },
                                     [&](std::string_view name, std::string_view value) { receiver.header(name, value); }});
    } catch (const std::runtime_error& error) {
        throw FetchError(FetchError::Network, error.what());
    }
    if (outcome.result == web::GetOutcome::Interrupted) throw FetchInterrupted{};
    if (receiver.too_large || outcome.result == web::GetOutcome::TooLarge)
        throw FetchError(FetchError::TooLarge, too_large_message(max_bytes));
    if (outcome.result == web::GetOutcome::BadEncoding)
        throw FetchError(FetchError::BadEncoding, "the body's content encoding (" + receiver.content_encoding +
                                                      ") cannot be undone: " + outcome.error);
    // The receiver stops a transfer only past the size limit: a write that failed otherwise was
    // the decoder's (curl's brotli decoder reports a damaged body so).
    if (outcome.result == web::GetOutcome::Stopped && !receiver.content_encoding.empty())
        throw FetchError(FetchError::BadEncoding, "the body's content encoding (" + receiver.content_encoding +
                                                      ") cannot be undone: its data is damaged");
    switch (outcome.result) {
        case web::GetOutcome::Ok: break;
        case web::GetOutcome::HttpError:
            throw FetchError(FetchError::HttpStatus,
                             "HTTP Error " + std::to_string(outcome.status) + ": " + status_reason(outcome.status),
                             outcome.status);
        case web::GetOutcome::TimedOut: throw FetchError(FetchError::Timeout, "timed out (" + outcome.error + ")");
        default: throw FetchError(FetchError::Network, outcome.error);
    }
    FetchResult result;
    result.body = std::move(receiver.body);
    result.content_type = std::move(receiver.content_type);
    // Without a redirect the URL stays as the caller wrote it (the client's copy may be normalised).
    result.final_url = outcome.redirects > 0 && !outcome.final_url.empty() ? outcome.final_url : address;
    return result;
}

}  // namespace vexo::crawl
