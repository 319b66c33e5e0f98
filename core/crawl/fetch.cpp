#include "crawl/fetch.hpp"

#if VEXO_HAVE_CURL
#include <curl/curl.h>
#endif

#include <algorithm>
#include <memory>
#include <mutex>

#include "crawl/url.hpp"

namespace vexo::crawl {

namespace {

std::string too_large_message(std::size_t max_bytes) {
    return "Response exceeds " + std::to_string(max_bytes / 1048576) + " MB limit";
}

#if VEXO_HAVE_CURL
struct Receiver {
    std::size_t max_bytes;
    std::string body;
    std::string content_type;
    bool content_type_seen = false;
    bool too_large = false;

    static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* self) {
        auto* r = static_cast<Receiver*>(self);
        std::size_t length = size * count;
        if (r->body.size() + length > r->max_bytes) {
            r->too_large = true;
            return 0;  // stops the transfer: the body is never held past the limit
        }
        r->body.append(data, length);
        return length;
    }

    static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* self) {
        auto* r = static_cast<Receiver*>(self);
        std::string line(data, size * count);
        if (line.rfind("HTTP/", 0) == 0) {  // a new response (after a redirect)
            r->content_type.clear();
            r->content_type_seen = false;
            return size * count;
        }
        std::size_t colon = line.find(':');
        if (colon == std::string::npos || r->content_type_seen) return size * count;
        std::string name = line.substr(0, colon);
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (name == "content-type") {
            std::string value = line.substr(colon + 1);
            std::size_t start = value.find_first_not_of(" \t");
            std::size_t end = value.find_last_not_of(" \t\r\n");
            r->content_type = start == std::string::npos ? "" : value.substr(start, end - start + 1);
            r->content_type_seen = true;
        }
        return size * count;
    }
};

void curl_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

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
#endif

}  // namespace

FetchResult fetch_url(const std::string& url, double timeout_seconds, std::size_t max_bytes) {
    UrlParts parts = split_url(url);
    // Checked before any connection: no other scheme may ever read a local file or reach
    // another service through a URL.
    if (parts.scheme != "http" && parts.scheme != "https")
        throw FetchError(FetchError::BadUrl, "unknown url type: " + url);
    if (parts.netloc.empty()) throw FetchError(FetchError::BadUrl, "no host given: " + url);
#if !VEXO_HAVE_CURL
    throw FetchError(FetchError::Network, "this build has no HTTP client (libcurl was not found when it was built)");
#else
    curl_once();
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) throw FetchError(FetchError::Network, "cannot start an HTTP client");
    CURL* h = curl.get();
    Receiver receiver{max_bytes};
    char error_text[CURL_ERROR_SIZE] = {0};
    long timeout_ms = timeout_seconds > 0 ? static_cast<long>(timeout_seconds * 1000) : 1;
    long stall_seconds = std::max(1L, static_cast<long>(timeout_seconds + 0.999));
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(curl_slist_append(nullptr, "Accept:"),
                                                                      curl_slist_free_all);
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_USERAGENT, kUserAgent);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());  // no header of ours but the user agent
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, timeout_ms);
    // A server that accepts and never answers, or stalls mid-body, is given up after the timeout;
    // one that trickles is bounded by the total limit.
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, stall_seconds);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeout_ms * 20);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(max_bytes));
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Receiver::on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &receiver);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &Receiver::on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &receiver);
    CURLcode code = curl_easy_perform(h);
    if (receiver.too_large || code == CURLE_FILESIZE_EXCEEDED)
        throw FetchError(FetchError::TooLarge, too_large_message(max_bytes));
    if (code != CURLE_OK) {
        long status = 0;
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
        if (code == CURLE_HTTP_RETURNED_ERROR && status)
            throw FetchError(FetchError::HttpStatus, "HTTP Error " + std::to_string(status) + ": " + status_reason(status),
                             status);
        std::string message = error_text[0] ? error_text : curl_easy_strerror(code);
        if (code == CURLE_OPERATION_TIMEDOUT) throw FetchError(FetchError::Timeout, "timed out (" + message + ")");
        throw FetchError(FetchError::Network, message);
    }
    FetchResult result;
    result.body = std::move(receiver.body);
    result.content_type = std::move(receiver.content_type);
    // Without a redirect the URL stays as the caller wrote it (curl's own copy may be normalised).
    long redirects = 0;
    curl_easy_getinfo(h, CURLINFO_REDIRECT_COUNT, &redirects);
    char* effective = nullptr;
    curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &effective);
    result.final_url = redirects > 0 && effective && *effective ? effective : url;
    return result;
#endif
}

}  // namespace vexo::crawl
